// Dialog: one SIP dialog as this end keeps it (RFC 3261 section 12): the
// local and remote sequence numbers, the local and remote URIs, the remote
// target, the id, the route set (shared, replaced whole), whether it is
// secure, and its state (Early -> Confirmed -> Ended, never back).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/dialog/dialog_error.hpp"
#include "core/dialog/dialog_id.hpp"
#include "core/sip/uri.hpp"

namespace tavrin::sip {
class RawMessage;
}

namespace tavrin::dialog {

enum class DialogState : uint8_t { Early = 0, Confirmed = 1, Ended = 2 };

std::string_view state_name(DialogState state);

using RouteSet = std::shared_ptr<const std::vector<sip::SipUri>>;

// What a request from the other end does to the dialog's sequence: OutOfOrder
// when its CSeq is below the highest taken (answered with 500).
enum class RequestCheck : uint8_t { Accepted = 0, OutOfOrder = 1 };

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

  // Made by a 101-299 response to a request this end sent (RFC 3261
  // section 12.1.2): route set the response's Record-Route reversed, tags
  // and URIs from the request, remote target from the response's Contact.
  static std::expected<Dialog, DialogError> new_uac(const sip::RawMessage& request, const sip::RawMessage& response,
                                                    bool over_tls);
  // Made by this end's 101-299 answer with `local_tag` to a received request
  // (RFC 3261 section 12.1.1): route set in the order received.
  static std::expected<Dialog, DialogError> new_uas(const sip::RawMessage& request, std::string_view local_tag,
                                                    uint16_t status, bool over_tls);
  // A response to a request this end sent in the dialog: target refresh,
  // the route set of the 2xx that confirms it, and the end of the dialog on
  // 408, 481, a final to BYE or a failed INVITE of an early dialog.
  std::expected<DialogState, DialogError> apply_response(const sip::RawMessage& response);
  // A request from the other end: CSeq order, target refresh, BYE.
  std::expected<RequestCheck, DialogError> check_request(const sip::RawMessage& request);
};

}  // namespace tavrin::dialog
