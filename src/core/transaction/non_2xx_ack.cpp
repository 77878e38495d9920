// The ACK of a non-2xx final response.
#include "core/transaction/non_2xx_ack.hpp"

#include <string>
#include <vector>

#include "core/sip/sequence_values.hpp"
#include "core/sip/serialiser.hpp"

namespace tavrin::transaction {

// Builds the ACK for a non-2xx final response by picking fields out of two messages, laying them
// into a draft and serialising it. To comes from the response and the other fields from the
// INVITE; one missing field gives none before a draft is begun. The draft holds views of those
// texts, so both messages must stay unchanged until write_request returns.
std::optional<sip::RawMessage> build_non_2xx_ack(const sip::RawMessage& invite, const sip::RawMessage& response) {
  auto via = sip::first_header_value(invite, sip::HeaderKind::Via);
  auto from = sip::first_header_value(invite, sip::HeaderKind::From);
  auto to = sip::first_header_value(response, sip::HeaderKind::To);
  auto call_id = sip::first_header_value(invite, sip::HeaderKind::CallId);
  auto cseq = invite.cseq();
  if (!via || !from || !to || !call_id || !cseq) return std::nullopt;
  auto written = sip::write_request(
      draft_from_invite(invite, sip::Method::Ack, InviteCopy{*via, *from, *to, *call_id, cseq->number}));
  if (!written) return std::nullopt;
  return std::move(*written);
}

sip::RequestDraft draft_from_invite(const sip::RawMessage& invite, sip::Method::Known method, const InviteCopy& copy) {
  sip::RequestDraft draft;
  draft.method = method;
  draft.request_uri = invite.request_uri_text();
  auto& message = draft.message;
  message.push_text(sip::HeaderKind::Via, copy.via);
  message.push_text(sip::HeaderKind::From, copy.from);
  message.push_text(sip::HeaderKind::To, copy.to);
  message.push_text(sip::HeaderKind::CallId, copy.call_id);
  message.push(sip::HeaderKind::CSeq, sip::HeaderValue::of_cseq(copy.cseq, sip::method_wire_name(method)));
  auto hops = invite.max_forwards();
  // A Max-Forwards that is absent or does not fit becomes 70; one that fits is kept, so 69 stays
  // 69 and 0 stays 0.
  message.push_max_forwards(hops && hops->fits ? hops->value : 70);
  // Route order is the path the request takes, so elements are appended in the order they are
  // read.
  sip::HeaderElements routes(invite, sip::HeaderKind::Route);
  while (auto route = routes.next_trimmed()) message.push_text(sip::HeaderKind::Route, *route);
  return draft;
}

}  // namespace tavrin::transaction
