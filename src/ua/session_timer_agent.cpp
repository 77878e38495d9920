// The agent's session-timer operations on its calls: the fields of a call's
// INVITE or refresh, the answer to an incoming INVITE, the value of a 2xx to
// the far end's refresh.
#include "ua/user_agent.hpp"

namespace tavrin::ua {

std::vector<std::pair<sip::HeaderKind, std::string>> UserAgent::session_timer_fields(
    CallId id, std::optional<util::Duration> interval) const {
  const Call* found = call(id);
  if (found == nullptr) return session_timer_headers(interval, std::nullopt);
  return session_timer_headers(interval,
                               SessionTimerCall{found->session_timer, found->dialog.has_value(), !found->incoming});
}

std::optional<SessionTimerAnswer> UserAgent::session_timer_answer(CallId id, const sip::RawMessage& invite,
                                                                  util::Instant now) {
  Call* found = find_call(id);
  if (found == nullptr) return std::nullopt;
  return answer_session_timer(invite, account_session_interval(*found), now, found->session_timer);
}

std::optional<util::Duration> UserAgent::account_session_interval(const Call& held) const {
  if (!held.account) return std::nullopt;
  auto account = accounts_.find(*held.account);
  if (account == accounts_.end()) return std::nullopt;
  return account->second.session_interval;
}

std::optional<std::string> UserAgent::session_expires_value(CallId id) const {
  const Call* found = call(id);
  if (found == nullptr) return std::nullopt;
  return ua::session_expires_value(found->session_timer, !found->incoming);
}

}  // namespace tavrin::ua
