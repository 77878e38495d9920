// The names of the decisions, indexed by their numbers.
#include "diag/decision_reason.hpp"

#include <array>

namespace tavrin::diag {

namespace {

constexpr std::array<std::string_view, kDecisionReasonCount> kNames = {
    "transport.selected",
    "transport.promoted.size",
    "transport.refused.size",
    "transport.kept.datagram",
    "transport.compacted.size",
    "transport.lost",
    "transport.flow.dead",
    "request.sent",
    "request.retransmitted",
    "request.refused.overload",
    "request.refused.malformed",
    "request.refused.dialog",
    "request.refused.unreadable",
    "message.dropped.unreadable",
    "response.sent",
    "response.retransmitted",
    "transaction.unacknowledged",
    "request.answered.timeout",
    "dialog.fork.dropped",
    "auth.challenge.received",
    "auth.challenge.answered",
    "auth.challenge.declined",
    "dialog.created",
    "dialog.destroyed",
    "failure.refused",
    "failure.timeout",
    "failure.transport",
    "registration.service_route.ignored",
    "registration.gruu.ignored",
    "registration.associated_uri.ignored",
};

}  // namespace

std::string_view decision_reason_name(DecisionReason reason) {
  auto index = static_cast<size_t>(reason);
  return index < kNames.size() ? kNames[index] : std::string_view("unknown");
}

}  // namespace tavrin::diag
