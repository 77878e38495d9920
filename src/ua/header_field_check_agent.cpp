// Agent::set_headers: the application's header fields of a call, checked as
// a whole before any replaces the call's own.
#include "ua/agent_errors.hpp"
#include "ua/header_field_check.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

std::expected<void, AgentError> UserAgent::set_headers(
    CallId id, const std::vector<std::pair<sip::HeaderKind, std::string>>& fields) {
  Call* found = find_call(id);
  if (found == nullptr) return std::unexpected(agent_errors::no_such_call());
  HeaderFields checked;
  checked.reserve(fields.size());
  for (const auto& [kind, value] : fields) {
    std::string_view name = kind.name();
    auto taken = check_extra_header_field(HeaderFieldMode::Call, name, value);
    if (!taken) return std::unexpected(agent_errors::header(taken.error()));
    checked.emplace_back(std::string(name), value);
  }
  found->extra_headers = std::move(checked);
  return {};
}

}  // namespace tavrin::ua
