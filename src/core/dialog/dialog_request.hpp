// Requests built from a dialog (RFC 3261 sections 12.2.1.1 and 13.2.2.4):
// the Request-URI and Route values by the loose or strict routing rule, To,
// From, Call-ID and the next local CSeq (never above 2147483647), the ACK of
// a 2xx with the INVITE's CSeq and credentials, and the first header entries
// of the request draft that the send path completes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "core/dialog/dialog.hpp"
#include "core/dialog/dialog_error.hpp"
#include "core/sip/header_kind.hpp"
#include "core/sip/message_draft.hpp"
#include "core/sip/method.hpp"
#include "core/sip/raw_message.hpp"

namespace tavrin::dialog {

// The highest CSeq number a dialog sends (2^31 - 1).
inline constexpr uint32_t kMaxLocalCseq = 2147483647;

struct ExtraField {
  sip::HeaderKind kind;
  std::string value;
};

struct DialogRequestFields {
  std::vector<ExtraField> extra;
  sip::SipUri request_uri;
  std::string method;
  std::vector<std::string> routes;  // "<uri>" each, in wire order
  std::string to;
  std::string from;
  SharedText call_id;
  uint32_t cseq = 0;
};

struct TargetAndRoutes {
  sip::SipUri request_uri;
  std::vector<sip::SipUri> routes;
};

// Loose routing when the first route URI has an "lr" parameter (any case,
// any value): the remote target is the Request-URI and every route is kept.
// Otherwise strict: the first route is the Request-URI and the remote target
// goes last.
TargetAndRoutes target_and_routes(const Dialog& dialog);

// The dialog's part of a new request; takes the next local CSeq number.
// ACK and CANCEL are NotItsOwnRequest; past 2147483647 SequenceExhausted.
std::expected<DialogRequestFields, DialogError> prepare_request(Dialog& dialog, const sip::Method& method);

// The ACK of the INVITE's 2xx: the INVITE's CSeq number, its Authorization
// then Proxy-Authorization values; local_cseq does not move.
std::expected<DialogRequestFields, DialogError> prepare_ack(const Dialog& dialog, const sip::RawMessage& invite);

// The method, Request-URI, From, To, Call-ID, CSeq, Route and extra entries.
// The draft borrows the fields' texts.
sip::RequestDraft build_request_headers(const DialogRequestFields& fields);

}  // namespace tavrin::dialog
