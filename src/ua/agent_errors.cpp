// The sentences of the account, registration, location and probe errors.
#include "ua/agent_errors.hpp"

#include <string>

#include "util/text.hpp"

namespace tavrin::ua::agent_errors {

AgentError no_such_account() { return {AgentErrorKind::NoSuchAccount, "no such account"}; }

AgentError no_registrar() {
  return {AgentErrorKind::NoRegistrar, "the account has no registrar and never registers"};
}

AgentError send(SendErrorKind kind, std::string_view sentence) {
  return {AgentErrorKind::Send, util::format("cannot send it: {}", {sentence}), kind};
}

AgentError header(const HeaderFieldError& error) {
  return {AgentErrorKind::Header, util::format("cannot take the header field: {}", {error.text()})};
}

AgentError invalid_keepalive(util::Duration interval) {
  return {AgentErrorKind::InvalidKeepalive,
          util::format("a registrar keep-alive every {} ms is outside 1 000 to 120 000 ms", {interval.as_millis()})};
}

AgentError unreachable_address(const UnreachableContact& unreachable) {
  return {AgentErrorKind::UnreachableAddress,
          util::format("{} is not an address {} can reach this end at: bind to the address of the interface that "
                       "routes to it",
                       {unreachable.advertised, unreachable.peer.to_string()})};
}

AgentError not_located() {
  return {AgentErrorKind::NotLocated,
          "the account's server has not been located yet: no DNS answer has named an address"};
}

AgentError invalid_access_token() {
  return {AgentErrorKind::InvalidAccessToken,
          "not an access token: RFC 6750 section 2.1 allows A-Z a-z 0-9 - . _ ~ + / and '=' padding"};
}

}  // namespace tavrin::ua::agent_errors
