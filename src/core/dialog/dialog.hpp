// Dialog: one SIP dialog as this end keeps it (RFC 3261 section 12): the
// local and remote sequence numbers, the local and remote URIs, the remote
// target, the id, the route set (shared, replaced whole), whether it is
// secure, and its state (Early -> Confirmed -> Ended, never back).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/dialog/dialog_id.hpp"
#include "core/sip/uri.hpp"

namespace tavrin::dialog {

enum class DialogState : uint8_t { Early = 0, Confirmed = 1, Ended = 2 };

std::string_view state_name(DialogState state);

using RouteSet = std::shared_ptr<const std::vector<sip::SipUri>>;

struct Dialog {
  // The CSeq of the last request this end sent in the dialog; empty in a
  // dialog created as UAS until its first request.
  std::optional<uint32_t> local_cseq;
  // The highest CSeq taken from the other end's requests.
  std::optional<uint32_t> remote_cseq;
  sip::SipUri local_uri;
  sip::SipUri remote_uri;
  sip::SipUri remote_target;
  DialogId id;
  RouteSet route_set;
  bool secure = false;
  DialogState state = DialogState::Early;
};

}  // namespace tavrin::dialog
