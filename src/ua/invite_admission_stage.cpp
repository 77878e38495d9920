// The admission stage of the agent's event loop: every new INVITE passes the
// INVITE limiter before any other stage reads it.
#include "ua/user_agent.hpp"

namespace tavrin::ua {

bool UserAgent::refuse_unadmitted_invite(const endpoint::EndpointEvent& event, util::Instant now) {
  const auto* incoming = std::get_if<endpoint::events::IncomingInvite>(&event);
  if (incoming == nullptr) return false;
  InviteVerdict verdict = invite_limiter_.admit(incoming->request, now);
  if (verdict.allowed()) return false;
  sip::ResponseBuilder refusal;
  refusal.status = *verdict.refusal;
  respond(transaction::TransactionId::of(transaction::TransactionKind::InviteServer, incoming->transaction),
          std::move(refusal), now);
  return true;
}

}  // namespace tavrin::ua
