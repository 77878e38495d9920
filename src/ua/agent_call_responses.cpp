// The responses to this end's INVITE: provisional responses move the call
// to Ringing or EarlyMedia (a reliable one is acknowledged with a PRACK), a
// 2xx takes the far end's description, arms the session timer, is
// acknowledged and confirms the call.
#include "core/sdp/parser.hpp"
#include "ua/call_responses.hpp"
#include "ua/call_session.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

namespace ev = endpoint::events;

void UserAgent::apply_response_sdp(Call& call, const sip::RawMessage& response) {
  if (auto parsed = sdp::sdp_parse(response.body(), sdp_limits_)) set_remote_description(call, std::move(*parsed));
}

void UserAgent::handle_provisional(CallId id, sip::StatusCode status, const sip::RawMessage& response,
                                   bool answer_wanted) {
  Call* held = find_call(id);
  if (held == nullptr) return;
  apply_response_sdp(*held, response);
  note_remote_focus(id, response);
  CallState next = !response.body().empty() ? CallState::EarlyMedia
                   : status.value < 180    ? CallState::Calling
                                            : CallState::Ringing;
  if (held->state != CallState::Terminating) held->state = next;
  events_.push_back(agent_events::CallProgress{id, held->state, status, response, answer_wanted});
  report_transfer_progress(id, status.value, endpoint_.now().value_or(util::Instant{}));
}

void UserAgent::handle_invite_final(CallId id, const sip::RawMessage& response, util::Instant now) {
  Call* held = find_call(id);
  if (held == nullptr || held->acked || !held->dialog) return;
  apply_response_sdp(*held, response);
  arm_from_success(response, now, held->session_timer);
  note_remote_focus(id, response);
  sync_call_deadlines(id);
  if (held->local) held->acked = endpoint_.acknowledge(*held->dialog, nullptr, now).has_value();
  held->state = held->consulting_for ? CallState::Consulting : CallState::Confirmed;
  events_.push_back(agent_events::CallConfirmed{id, response, !held->acked});
  if (auto status = response.status()) report_transfer_progress(id, status->value, now);
}

bool UserAgent::handle_invite_response(const endpoint::EndpointEvent& event, util::Instant now) {
  // The call of the INVITE, with the dialog the response made entered on it.
  auto call_for = [&](transaction::SlotHandle invite, std::optional<dialog::DialogHandle> dialog) -> std::optional<CallId> {
    auto id = call_of_invite_client(invite);
    if (!id) return std::nullopt;
    Call* held = find_call(*id);
    if (held == nullptr || held->incoming) return std::nullopt;
    if (dialog && !held->dialog) {
      held->dialog = dialog;
      map_dialog(*dialog, *id);
    }
    return id;
  };
  if (const auto* provisional = std::get_if<ev::Provisional>(&event)) {
    auto id = call_for(provisional->invite, provisional->dialog);
    if (!id) return false;
    handle_provisional(*id, provisional->status, provisional->response, false);
    return true;
  }
  if (const auto* reliable = std::get_if<ev::ReliableProvisional>(&event)) {
    auto id = call_for(reliable->invite, reliable->dialog);
    if (!id) return false;
    Call* held = find_call(*id);
    bool offer_waits = !reliable->response.body().empty() && !held->local;
    if (offer_waits) {
      auto rseq = reliable->response.rseq();
      auto cseq = reliable->response.cseq();
      if (rseq && rseq->fits && cseq) held->pending_prack = sip::RAck{rseq->value, cseq->number, sip::Method::Invite};
    } else if (auto prack = endpoint_.send_prack(reliable->provisional, nullptr, now)) {
      track_call_request(*id, *prack, sip::Method::Prack);
    }
    handle_provisional(*id, reliable->status, reliable->response, offer_waits);
    return true;
  }
  if (const auto* established = std::get_if<ev::Established>(&event)) {
    auto id = call_for(established->invite, established->dialog);
    if (!id) return false;
    handle_invite_final(*id, established->response, now);
    return true;
  }
  return false;
}

}  // namespace tavrin::ua

namespace tavrin::ua {

bool retry_after_422(UserAgent& agent, const endpoint::EndpointEvent& event, util::Instant now) {
  const auto* failed = std::get_if<endpoint::events::Failed>(&event);
  if (failed == nullptr || !failed->response || failed->status != sip::StatusCode{422}) return false;
  auto id = agent.call_of_invite_client(failed->invite);
  Call* held = id ? agent.find_call(*id) : nullptr;
  if (held == nullptr || held->incoming || !held->account || !held->place_request ||
      held->state == CallState::Terminating || held->hangup_when_answered) {
    return false;
  }
  if (!raise_after_422(*failed->response, now, held->session_timer)) return false;
  held->invite_attempts += 1;
  PlaceRequest request = *held->place_request;
  return agent.send_invite(*held->account, request, *id, now).has_value();
}

}  // namespace tavrin::ua
