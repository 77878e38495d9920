// Three views of an account's registration and one action: the time from the
// process's cold start to its first granted binding, the registrar's answer
// about push, and a refresh of the binding now.
#include "ua/agent_errors.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

void UserAgent::cold_start(util::Instant now) {
  cold_start_ = now;
  for (auto& [id, registration] : registrations_) registration.ready_after.reset();
}

std::optional<util::Duration> UserAgent::time_to_ready(AccountId id) const {
  const Registration* held = registration(id);
  if (!held || !cold_start_) return std::nullopt;
  return held->ready_after;
}

std::optional<PushEcho> UserAgent::push_echo(AccountId id) const {
  const Registration* held = registration(id);
  if (!held) return std::nullopt;
  return held->push_echo;
}

std::expected<void, AgentError> UserAgent::refresh_binding(AccountId id, util::Instant now) {
  const Account* held = account(id);
  if (!held) return std::unexpected(agent_errors::no_such_account());
  if (!held->registrar) return std::unexpected(agent_errors::no_registrar());
  auto found = registrations_.find(id);
  if (found == registrations_.end()) return std::unexpected(agent_errors::no_such_account());
  if (found->second.in_flight || found->second.state == RegistrationState::Failed) return {};
  found->second.failures = 0;
  auto sent = start_register(id, false, now);
  if (!sent) {
    if (auto again = registrations_.find(id); again != registrations_.end()) again->second.register_owed = true;
    return sent;
  }
  run_endpoint_events(now);
  return {};
}

}  // namespace tavrin::ua
