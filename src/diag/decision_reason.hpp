// DecisionReason: the named decisions the SIP core records in its diagnostic
// records, numbered as the JSON documents and the decision log read them, with
// their names ("transport.selected" ... "registration.associated_uri.ignored").
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin::diag {

enum class DecisionReason : uint8_t {
  TransportSelected = 0,
  TransportPromotedSize = 1,
  TransportRefusedSize = 2,
  TransportKeptDatagram = 3,
  TransportCompactedSize = 4,
  TransportLost = 5,
  TransportFlowDead = 6,
  RequestSent = 7,
  RequestRetransmitted = 8,
  RequestRefusedOverload = 9,
  RequestRefusedMalformed = 10,
  RequestRefusedDialog = 11,
  RequestRefusedUnreadable = 12,
  MessageDroppedUnreadable = 13,
  ResponseSent = 14,
  ResponseRetransmitted = 15,
  TransactionUnacknowledged = 16,
  RequestAnsweredTimeout = 17,
  DialogForkDropped = 18,
  AuthChallengeReceived = 19,
  AuthChallengeAnswered = 20,
  AuthChallengeDeclined = 21,
  DialogCreated = 22,
  DialogDestroyed = 23,
  FailureRefused = 24,
  FailureTimeout = 25,
  FailureTransport = 26,
  RegistrationServiceRouteIgnored = 27,
  RegistrationGruuIgnored = 28,
  RegistrationAssociatedUriIgnored = 29,
};

inline constexpr uint8_t kDecisionReasonCount = 30;

// "transport.selected", "request.refused.malformed", ...
std::string_view decision_reason_name(DecisionReason reason);

}  // namespace tavrin::diag
