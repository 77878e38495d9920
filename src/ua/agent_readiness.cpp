// Three views of an account's registration and one action: the time from the
// process's cold start to its first granted binding, the registrar's answer
// about push, and a refresh of the binding now.
#include "ua/agent_errors.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

void UserAgent::cold_start(util::Instant now) {
  cold_start_ = now;
  for (AccountId id : accounts_.ids()) accounts_.registration(id)->ready_after.reset();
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
  accounts_.prefetch(id);
  deadlines_.prefetch(DeadlineKind::Registration, id);
  const Account* held = account(id);
  if (!held) return std::unexpected(agent_errors::no_such_account());
  if (!held->registrar) return std::unexpected(agent_errors::no_registrar());
  auto* found = accounts_.registration(id);
  if (found == nullptr) return std::unexpected(agent_errors::no_such_account());
  if (found->in_flight || found->state == RegistrationState::Failed) return {};
  found->failures = 0;
  auto sent = start_register(id, false, now);
  if (!sent) {
    accounts_.set_register_owed(id, true);
    return sent;
  }
  run_endpoint_events(now);
  return {};
}

}  // namespace tavrin::ua
