// The ACK an INVITE client transaction sends itself for a 300-699 final
// response (RFC 3261 section 17.1.1.3): the INVITE's Request-URI, its first
// Via, From and Call-ID fields, the response's To (with its tag), the
// INVITE's CSeq number with method ACK, its Max-Forwards (70 without one)
// and every element of its Route fields in order.
#pragma once

#include <optional>

#include "core/sip/raw_message.hpp"

namespace tavrin::transaction {

// None when a field it needs is missing, the INVITE has other than one CSeq,
// or the ACK cannot be written.
std::optional<sip::RawMessage> build_non_2xx_ack(const sip::RawMessage& invite, const sip::RawMessage& response);

}  // namespace tavrin::transaction
