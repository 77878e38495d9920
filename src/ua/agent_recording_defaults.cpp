// What an agent that keeps no calls answers the recording code.
#include "ua/agent.hpp"
#include "ua/agent_errors.hpp"

namespace tavrin::ua {

std::expected<void, AgentError> Agent::update_offer(CallId, std::string_view, util::Instant) {
  return std::unexpected(agent_errors::no_such_call());
}

std::expected<void, AgentError> Agent::update_recording_metadata(CallId, const RecordingMetadata&, util::Instant) {
  return std::unexpected(agent_errors::no_such_call());
}

std::optional<CallerIdentity> Agent::caller_identity(CallId) const { return std::nullopt; }

uint8_t Agent::call_is_incoming(CallId) const { return 2; }

}  // namespace tavrin::ua
