// Redirections of calls: an incoming call answered with a 3xx that names
// where to try instead (with this end's Diversion value first, then the
// INVITE's), and a 3xx to a call placed with follow_redirects, which sends
// its INVITE again, on the same call, to the next target the 3xx answers
// named (in q order, each target once, at most eight redirections, never
// from a sips: target down to sip:; see RedirectTargets).
#include "core/sip/name_addr.hpp"
#include "ua/agent_errors.hpp"
#include "ua/call_header_fields.hpp"
#include "ua/call_redirect.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

std::expected<void, AgentError> UserAgent::redirect_call(CallId id, const Redirection& redirection,
                                                         util::Instant now) {
  if (redirection.targets().empty() && redirection.status() != 380) {
    return std::unexpected(agent_errors::not_a_redirection(sip::StatusCode{redirection.status()}));
  }
  const Call* held = call(id);
  if (held == nullptr) return std::unexpected(agent_errors::no_such_call());
  if (!held->invite_server) return std::unexpected(agent_errors::wrong_state(held->state));

  sip::ResponseBuilder response;
  response.status = redirection.status();
  if (!redirection.targets().empty()) {
    response = std::move(response).with_contact(redirection_contact_value(redirection.targets()));
  }
  const sip::HeaderKind diversion = sip::HeaderKind::other("Diversion");
  if (held->request) {
    std::optional<sip::NameAddr> to;
    if (auto value = held->request->header(sip::HeaderKind::To)) {
      if (auto parsed = sip::parse_name_addr(*value)) to = *parsed;
    }
    if (to && redirection.reason()) {
      response = std::move(response).header(diversion, "<" + std::string(to->addr_spec) + ">;reason=" +
                                                           diversion_reason_text(*redirection.reason()) +
                                                           ";counter=1");
    }
    for (std::string_view received : held->request->headers_by_name("Diversion")) {
      response = std::move(response).header(diversion, received);
    }
  }
  response = with_header_fields(std::move(response), held->extra_headers);
  auto sent = endpoint_.respond_invite(
      transaction::TransactionId::of(transaction::TransactionKind::InviteServer, *held->invite_server), response, now);
  if (!sent) return std::unexpected(agent_errors::respond(sent.error()));
  end_call(id, CallEndReason::LocalHangup, sip::StatusCode{redirection.status()}, std::nullopt);
  run_endpoint_events(now);
  return {};
}

bool UserAgent::follow_redirect(transaction::SlotHandle invite, const sip::RawMessage& response, util::Instant now) {
  std::optional<sip::StatusCode> status = response.status();
  // 380 names an alternative service, not a target to call.
  if (!status || status->value < 300 || status->value > 399 || status->value == 380) return false;
  // A forked INVITE is not followed.
  std::optional<CallId> id;
  for (const auto& [call_id, held] : calls_) {
    if (held.invite_client != invite) continue;
    if (id) return false;
    id = call_id;
  }
  Call* held = id ? find_call(*id) : nullptr;
  if (held == nullptr || held->incoming || !held->place_request || !held->place_request->follow_redirects ||
      held->hangup_when_answered || held->state == CallState::Terminating) {
    return false;
  }
  const sip::SipUri current = held->redirects.current.value_or(held->place_request->target);
  held->redirects.targets.gather(response, current);
  std::optional<RedirectTarget> next = held->redirects.targets.next_target();
  if (!next) return false;
  held->redirects.current = std::move(next->uri);
  send_invite_again(*id, response, now);
  return true;
}

}  // namespace tavrin::ua
