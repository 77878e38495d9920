// The decision records the send path builds: a size measured against a
// limit, with the address and transport it concerns when there is one, and
// the reason a sent message is recorded under.
#pragma once

#include <cstdint>
#include <optional>

#include "core/endpoint/request_target.hpp"
#include "diag/diagnostic_store.hpp"

namespace tavrin::endpoint {

inline diag::DiagnosticEvent size_decision(diag::DecisionReason reason, uint64_t size, uint32_t limit,
                                           std::optional<util::SocketAddress> address = std::nullopt,
                                           std::optional<sip::TransportProtocol> protocol = std::nullopt) {
  diag::DiagnosticEvent event = diag::DiagnosticEvent::of(reason);
  event.size = diag::SizeCheck{size, limit};
  event.address = address;
  event.protocol = protocol;
  return event;
}

// "request.sent", "response.sent", "request.retransmitted", "response.retransmitted".
inline diag::DecisionReason sent_reason(bool request, bool retransmission) {
  if (request) return retransmission ? diag::DecisionReason::RequestRetransmitted : diag::DecisionReason::RequestSent;
  return retransmission ? diag::DecisionReason::ResponseRetransmitted : diag::DecisionReason::ResponseSent;
}

}  // namespace tavrin::endpoint
