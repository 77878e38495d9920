// CANCEL of an INVITE this end sent (RFC 3261 section 9.1): built from the
// INVITE (same Request-URI, top Via, From, To, Call-ID, CSeq number and
// Route), run as a non-INVITE client transaction of its own. A CANCEL asked
// for before any provisional response waits for the first one; after a
// final response it is too late. Once the CANCEL is out, the INVITE gives
// up 64 x T1 later if no final response came (timed out, as RFC 3261
// section 9.1 asks). The Reason value comes from the
// application and is refused when it holds control characters, so it can
// never add or end a header field.
#include "core/endpoint/endpoint.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/sip/serialiser.hpp"
#include "core/transaction/client_key.hpp"
#include "core/transaction/non_2xx_ack.hpp"

namespace tavrin::endpoint {

namespace {

using State = transaction::InviteClientTransaction::State;

uint64_t pack(SlotHandle handle) { return uint64_t{handle.index} << 32 | handle.generation; }

// Printable text with spaces and tabs, as a header value may carry.
bool clean_header_text(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::expected<sip::RawMessage, sip::BuildError> write_cancel(const sip::RawMessage& invite, const std::string* reason) {
  if (!invite.is_request()) return std::unexpected(sip::BuildError::missing_field("Request-URI"));
  auto via = sip::first_header_value(invite, sip::HeaderKind::Via);
  if (!via) return std::unexpected(sip::BuildError::missing_field("Via"));
  auto from = sip::first_header_value(invite, sip::HeaderKind::From);
  if (!from) return std::unexpected(sip::BuildError::missing_field("From"));
  auto to = sip::first_header_value(invite, sip::HeaderKind::To);
  if (!to) return std::unexpected(sip::BuildError::missing_field("To"));
  auto call_id = sip::first_header_value(invite, sip::HeaderKind::CallId);
  if (!call_id) return std::unexpected(sip::BuildError::missing_field("Call-ID"));
  auto cseq = invite.cseq();
  if (invite.count_headers(sip::HeaderKind::CSeq) != 1 || !cseq) {
    return std::unexpected(sip::BuildError::missing_field("CSeq"));
  }
  sip::RequestDraft draft = transaction::draft_from_invite(
      invite, sip::Method::Cancel, transaction::InviteCopy{*via, *from, *to, *call_id, cseq->number});
  if (reason != nullptr) draft.message.push_text(sip::HeaderKind::other("Reason"), *reason);
  return sip::write_request(std::move(draft));
}

}  // namespace

std::expected<void, CancelError> Endpoint::cancel(SlotHandle invite, util::Instant now) {
  now_ = now;
  const transaction::InviteClientTransaction* ict = transactions_.invite_client(invite);
  if (ict == nullptr) return std::unexpected(CancelError::NoSuchTransaction);
  switch (ict->state()) {
    case State::Calling:
      transactions_.invite_client(invite)->set_cancel_pending(true);
      return {};
    case State::Proceeding: return build_cancel(invite, now);
    case State::Accepted:
    case State::Completed:
    case State::Terminated: break;
  }
  return std::unexpected(CancelError::TooLate);
}

std::expected<void, CancelError> Endpoint::cancel_with_reason(SlotHandle invite, std::string_view reason,
                                                              util::Instant now) {
  if (!clean_header_text(reason)) return std::unexpected(CancelError::build(sip::BuildError::illegal_value("Reason")));
  if (transactions_.invite_client(invite) != nullptr) cancel_reasons_.try_emplace(pack(invite), reason);
  return cancel(invite, now);
}

std::expected<void, CancelError> Endpoint::build_cancel(SlotHandle invite, util::Instant now) {
  now_ = now;
  const transaction::InviteClientTransaction* ict = transactions_.invite_client(invite);
  if (ict == nullptr) return std::unexpected(CancelError::NoSuchTransaction);
  auto reason = cancel_reasons_.find(pack(invite));
  auto written = write_cancel(ict->request(), reason == cancel_reasons_.end() ? nullptr : &reason->second);
  if (!written) return std::unexpected(CancelError::build(written.error()));
  const RequestTarget target = ict->target();
  auto fitted = fit_to_datagram(*written, target);
  if (!fitted) return std::unexpected(CancelError::build(fitted.error().build_error()));
  auto key = transaction::ClientKey::for_request(*fitted);
  if (key && transactions_.find_client(*key)) return {};
  auto started = start_non_invite_client(*fitted, target, now);
  if (!started) return std::unexpected(CancelError::NoSuchTransaction);
  transmit_request(*fitted, target);
  // Without a final response the INVITE now gives up 64 x T1 from here.
  if (transaction::InviteClientTransaction* cancelled = transactions_.invite_client(invite)) {
    cancelled->cancel_sent(now);
  }
  cancelled_invites_.insert(pack(invite));
  push_event(events::CancelSent{invite, started->id.slot()});
  return {};
}

}  // namespace tavrin::endpoint
