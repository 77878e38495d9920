// Ringing and answering an incoming call: the provisional responses (sent
// reliably when the caller offered 100rel), the 200 (held back until the
// PRACK of a reliable provisional that carried this end's description), the
// answer to such a PRACK, and the takeover of a call named by Replaces.
#include "ua/call_answer.hpp"

#include <memory>
#include <utility>

#include "core/sdp/parser.hpp"
#include "core/sip/raw_message.hpp"
#include "ua/agent_errors.hpp"
#include "ua/call_header_fields.hpp"
#include "ua/call_session.hpp"
#include "ua/request_dispatch.hpp"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

using transaction::TransactionId;
using transaction::TransactionKind;

constexpr std::string_view kSdp = "application/sdp";

// This end's description as the call keeps it; nothing when none is given
// or it does not read.
std::optional<sdp::SessionDescription> read_description(std::optional<std::string_view> description,
                                                        const sdp::SdpLimits& limits) {
  // One named result on every path: the description is read where the
  // caller receives it.
  std::optional<sdp::SessionDescription> out;
  if (description) (void)read_description_into(out, *description, limits);
  return out;
}

}  // namespace

bool header_has_100rel(const sip::RawMessage& message, const sip::HeaderKind& kind) {
  return sip::has_option_tag(sip::HeaderElements(message, kind), "100rel");
}

bool UserAgent::call_offers_100rel(CallId id) const {
  const Call* held = call(id);
  if (!held || !held->request) return false;
  return sip::offers_100rel(*held->request);
}

std::expected<void, AgentError> UserAgent::ring(CallId id, std::optional<std::string_view> description,
                                                util::Instant now) {
  const Call* held = call(id);
  if (!held) return std::unexpected(agent_errors::no_such_call());
  // The application has not been shown a call whose caller is being verified.
  if (awaiting_certificate(id)) return std::unexpected(agent_errors::wrong_state(CallState::Incoming));
  if (!held->invite_server) return std::unexpected(agent_errors::wrong_state(held->state));
  std::string contact = call_contact(id, now).value_or(held->contact);
  // The description is read once, for the check and for the call.
  std::optional<sdp::SessionDescription> parsed = read_description(description, sdp_limits_);
  if (auto reachable = check_reachable(id, contact, parsed); !reachable) return std::unexpected(reachable.error());

  sip::ResponseBuilder response;
  response.status = description ? 183 : 180;
  response.contact = std::move(contact);
  response.header(sip::HeaderKind::Allow, kAllowValue);
  add_header_fields(response, held->extra_headers);
  if (call_uses_gruu(id)) response.header(sip::HeaderKind::Supported, "gruu");
  if (description) {
    response.content_type = kSdp;
    response.body = std::make_shared<const std::string>(*description);
  }

  const transaction::SlotHandle invite = *held->invite_server;
  std::optional<dialog::DialogHandle> early;
  if (call_offers_100rel(id)) {
    auto sent = endpoint_.send_reliable_provisional(invite, response, now);
    if (!sent) return std::unexpected(agent_errors::respond(sent.error()));
    note_reliable_provisional(id, *sent, parsed.has_value());
    early = endpoint_.dialog_of_server_transaction(invite);
  } else {
    auto sent = endpoint_.respond_invite(TransactionId::of(TransactionKind::InviteServer, invite), response, now);
    if (!sent) return std::unexpected(agent_errors::respond(sent.error()));
    early = *sent;
  }

  Call* ringing = find_call(id);
  ringing->state = description ? CallState::EarlyMedia : CallState::Ringing;
  if (early) {
    calls_.bind_dialog(id, *early);
  }
  if (parsed) set_local_description(*ringing, std::move(*parsed));
  run_endpoint_events(now);
  return {};
}

std::expected<void, AgentError> UserAgent::answer(CallId id, std::optional<std::string_view> description,
                                                  util::Instant now) {
  Call* held = find_call(id);
  if (!held) return std::unexpected(agent_errors::no_such_call());
  // An outgoing call answers the far end's offer of a response.
  if (!held->incoming && !held->invite_server) return answer_far_end_offer(id, description, now);
  if (awaiting_certificate(id)) return std::unexpected(agent_errors::wrong_state(CallState::Incoming));
  if (held->awaiting_ack || held->acked) return std::unexpected(agent_errors::wrong_state(held->state));
  if (!held->invite_server) return std::unexpected(agent_errors::wrong_state(held->state));
  std::string contact = call_contact(id, now).value_or(held->contact);
  // The description is read once, for the check and for the call: into the
  // call's own slot when that is empty, so that it is not moved there after
  // the 200 goes. Every way out that sends no 200 empties the slot again.
  const bool read_in_place = description && !held->local;
  std::optional<sdp::SessionDescription> aside;
  std::optional<sdp::SessionDescription>& parsed = read_in_place ? held->local : aside;
  if (description) (void)read_description_into(parsed, *description, sdp_limits_);
  auto unread = [&](Call& call) {
    if (read_in_place) call.local.reset();
  };
  if (auto reachable = check_reachable(id, contact, parsed); !reachable) {
    unread(*held);
    return std::unexpected(reachable.error());
  }
  // The 200 waits for the PRACK of a reliable provisional that carried this
  // end's description.
  if (held->reliable_provisional && held->reliable_provisional->with_description) {
    unread(*held);
    held->reliable_provisional->deferred_answer = std::string(description.value_or(""));
    return {};
  }

  sip::ResponseBuilder response;
  response.status = 200;
  response.contact = std::move(contact);
  response.header(sip::HeaderKind::Allow, kAllowValue);
  response.header(sip::HeaderKind::Supported, call_uses_gruu(id) ? "timer, gruu" : "timer");
  // The timer is negotiated on a copy: a refused send leaves the call's own as it was.
  SessionTimer timer = held->session_timer;
  std::optional<SessionTimerAnswer> negotiated;
  if (held->request) negotiated = answer_session_timer(*held->request, account_session_interval(*held), now, timer);
  if (negotiated) {
    response.header(sip::HeaderKind::SessionExpires, negotiated->value);
    if (negotiated->requires_timer()) response.header(sip::HeaderKind::Require, "timer");
  }
  add_header_fields(response, held->extra_headers);
  if (description) {
    response.content_type = kSdp;
    response.body = std::make_shared<const std::string>(*description);
  }

  const transaction::SlotHandle invite = *held->invite_server;
  auto sent = endpoint_.respond_invite(TransactionId::of(TransactionKind::InviteServer, invite), response, now);
  held = find_call(id);
  if (!sent) {
    if (held) unread(*held);
    return std::unexpected(agent_errors::respond(sent.error()));
  }
  if (*sent) {
    calls_.bind_dialog(id, **sent);
  }
  held->session_timer = timer;
  held->state = CallState::Ringing;
  held->awaiting_ack = invite;
  deadlines_.clear(DeadlineKind::RingExpiry, id);
  held->offer_in_ack = !held->remote.has_value();
  if (read_in_place) {
    if (held->local) note_local_description(*held);
  } else if (aside) {
    set_local_description(*held, std::move(*aside));
  }
  sync_call_deadlines(id);
  take_replaced(id, now);
  run_endpoint_events(now);
  return {};
}

void UserAgent::note_reliable_provisional(CallId id, endpoint::ProvisionalHandle handle, bool with_description) {
  Call* held = find_call(id);
  if (!held) return;
  if (held->reliable_provisional) calls_.unmap_provisional(held->reliable_provisional->handle);
  held->reliable_provisional = ReliableProvisionalSent{handle, with_description, std::nullopt};
  calls_.map_provisional(handle, id);
}

void UserAgent::answer_prack(CallId id, transaction::SlotHandle prack, std::optional<std::string_view> description,
                             util::Instant now) {
  const Call* held = call(id);
  if (!held) return;
  if (held->reliable_provisional) {
    sip::ResponseBuilder response;
    response.status = 200;
    response.header(sip::HeaderKind::Allow, kAllowValue);
    if (description) response.with_body(kSdp, std::make_shared<const std::string>(*description));
    (void)endpoint_.respond_prack(prack, held->reliable_provisional->handle, response, now);
  }
  send_deferred_answer(id, now);
}

void UserAgent::send_deferred_answer(CallId id, util::Instant now) {
  Call* held = find_call(id);
  if (!held || !held->reliable_provisional) return;
  std::optional<std::string> deferred = std::move(held->reliable_provisional->deferred_answer);
  calls_.unmap_provisional(held->reliable_provisional->handle);
  held->reliable_provisional.reset();
  if (!deferred) return;
  std::optional<std::string_view> description;
  if (!deferred->empty()) description = *deferred;
  auto answered = answer(id, description, now);
  if (answered) return;
  // The application was told the answer would go: a 200 that cannot is
  // logged, and the call ends.
  warn_call(id, "its 200 held back for the PRACK did not go", answered.error().text(), now);
  if (!refuse_incoming(id, 500, {}, now)) end_call(id, CallEndReason::LocalHangup, sip::StatusCode{500}, std::nullopt);
}

void UserAgent::take_replaced(CallId id, util::Instant now) {
  Call* held = find_call(id);
  if (!held || !held->replaces) return;
  CallId replaced = *held->replaces;
  held->replaces.reset();
  push_event(agent_events::CallReplaced{id, replaced});
  (void)hangup_by_stack(replaced, now);
}

}  // namespace tavrin::ua
