// The ACK an INVITE client transaction sends itself for a 300-699 final
// response (RFC 3261 section 17.1.1.3): the INVITE's Request-URI, its first
// Via, From and Call-ID fields, the response's To (with its tag), the
// INVITE's CSeq number with method ACK, its Max-Forwards (70 without one)
// and every element of its Route fields in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/sip/message_draft.hpp"
#include "core/sip/raw_message.hpp"

namespace tavrin::transaction {

// The fields of an INVITE that an ACK or CANCEL built from it repeats.
struct InviteCopy {
  std::string_view via;
  std::string_view from;
  std::string_view to;
  std::string_view call_id;
  uint32_t cseq = 0;
};

// A request draft of `method` on the INVITE's Request-URI with the copied
// Via, From, To and Call-ID, CSeq with the INVITE's number and `method`, the
// INVITE's Max-Forwards (70 when it has none) and its Route elements. The
// draft borrows the texts; `method` is a known one (ACK, CANCEL), whose wire
// name outlives any draft.
sip::RequestDraft draft_from_invite(const sip::RawMessage& invite, sip::Method::Known method, const InviteCopy& copy);

// None when a field it needs is missing, the INVITE has other than one CSeq,
// or the ACK cannot be written.
std::optional<sip::RawMessage> build_non_2xx_ack(const sip::RawMessage& invite, const sip::RawMessage& response);

}  // namespace tavrin::transaction
