// The responses to this end's INVITE: provisional responses move the call
// to Ringing or EarlyMedia (a reliable one is acknowledged with a PRACK), a
// 2xx takes the far end's description, arms the session timer, is
// acknowledged and confirms the call.
#include <algorithm>

#include "core/sdp/parser.hpp"
#include "ua/agent_errors.hpp"
#include "ua/call_responses.hpp"
#include "ua/call_session.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

namespace ev = endpoint::events;

void UserAgent::apply_response_sdp(Call& call, const sip::RawMessage& response) {
  // A response without a body (a 180, most often) has no description to read.
  if (response.body().empty()) return;
  if (read_description_into(call.remote, response.body(), sdp_limits_)) note_remote_description(call);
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
  const dialog::DialogHandle dialog = *held->dialog;
  // A retransmitted 2xx: the parked ACK answers it once it can go.
  if (ack_parked(dialog)) return;
  // The ACK, without a body; one that waits for a stream transport counts as
  // sent. A refusal for another reason is logged and left for the 2xx's
  // retransmission to try again.
  auto acknowledge = [&] {
    auto acknowledged = endpoint_.acknowledge(dialog, nullptr, now);
    if (!acknowledged && needs_stream(acknowledged.error())) {
      park_oversize_request(ParkedRequest{.kind = ParkedKind::InviteAck, .dialog = dialog});
    } else if (!acknowledged) {
      warn_call(id, "the ACK of its 2xx did not go", acknowledged.error().text(), now);
    }
    held->acked = acknowledged || needs_stream(acknowledged.error());
  };
  // The same 2xx again after the call took it: only the ACK is tried again.
  if (held->answer_taken) {
    if (held->local || held->hangup_when_answered) acknowledge();
    return;
  }

  // A call given up before the answer (or a fork of one) is hung up once
  // confirmed, and its other forks end; otherwise the first answer settles
  // the other forks unless the call keeps them all.
  bool hang_up_this = held->hangup_when_answered;
  bool hang_up_others = false;
  if (held->invite_client) {
    const transaction::SlotHandle invite = *held->invite_client;
    if (!hang_up_this) {
      auto sender = call_of_invite_client(invite);
      const Call* first = sender ? call(*sender) : nullptr;
      hang_up_this = first != nullptr && first->hangup_when_answered;
    }
    if (hang_up_this) {
      calls_.note_first_answer(invite, AnsweredInvite{dialog, held->local.has_value()});
    } else if (!held->keep_all_forks) {
      note_answered_invite(id, invite, dialog, held->local.has_value());
    }
    // Forks of a call given up go with it.
    hang_up_others = hang_up_this || !held->keep_all_forks;
  }

  apply_response_sdp(*held, response);
  arm_from_success(response, now, held->session_timer);
  note_remote_focus(id, response);
  sync_call_deadlines(id);
  // A call hung up meanwhile is acknowledged even without a description:
  // the BYE follows at once.
  if (held->local || hang_up_this) acknowledge();
  held->state = held->consulting_for ? CallState::Consulting : CallState::Confirmed;
  held->answer_taken = true;
  // The application answers only an offer the 2xx made to a call that
  // described nothing, in an ACK not sent yet.
  events_.push_back(agent_events::CallConfirmed{id, response, !held->acked && !held->local});
  if (auto status = response.status()) report_transfer_progress(id, status->value, now);

  // A call that is its INVITE's only fork, as most are, has no list of forks to walk.
  if (hang_up_others && held->invite_client && calls_.has_other_fork(*held->invite_client, id)) {
    for (CallId other : calls_.calls_of_invite(*held->invite_client)) {
      if (other != id) end_call(other, CallEndReason::ForkLost, std::nullopt, std::nullopt);
    }
  }
  if (hang_up_this && !hangup_by_stack(id, now)) end_call(id, CallEndReason::LocalHangup, std::nullopt, std::nullopt);
}

void UserAgent::send_invite_again(CallId id, const sip::RawMessage& failure, util::Instant now) {
  Call* held = find_call(id);
  if (held == nullptr) return;
  leave_call_invite(id);
  if (held->invite_attempts != UINT32_MAX) ++held->invite_attempts;
  std::expected<void, AgentError> sent = std::unexpected(agent_errors::no_such_account());
  if (held->account && held->place_request) {
    PlaceRequest request = *held->place_request;
    sent = send_invite(*held->account, request, id, now);
  }
  if (!sent) end_call(id, CallEndReason::Refused, failure.status(), failure);
}

std::expected<void, AgentError> UserAgent::answer_far_end_offer(CallId id, std::optional<std::string_view> description,
                                                                util::Instant now) {
  Call* held = find_call(id);
  if (held == nullptr) return std::unexpected(agent_errors::no_such_call());
  // A call that owes the far end no answer is refused with its state
  // before its description is read.
  const bool in_prack = held->pending_prack_of.has_value();
  const bool in_ack = (held->state == CallState::Confirmed || held->state == CallState::Consulting) &&
                      held->dialog && !held->acked;
  if (!in_prack && !in_ack) return std::unexpected(agent_errors::wrong_state(held->state));
  std::optional<sdp::SessionDescription> parsed;
  sip::SharedBytes body;
  if (description) {
    auto read = sdp::sdp_parse(*description, sdp_limits_);
    if (!read) return std::unexpected(agent_errors::sdp(read.error()));
    parsed = std::move(*read);
    body = std::make_shared<const std::string>(*description);
  }
  if (in_prack) {
    // The offer came in a reliable provisional response: its PRACK carries the answer.
    auto sent = endpoint_.send_prack(*held->pending_prack_of, body, now);
    if (!sent) {
      if (sent.error().kind() == endpoint::PrackError::Send) return std::unexpected(agent_errors::send(sent.error().send_error()));
      return std::unexpected(agent_errors::wrong_state(held->state));
    }
    track_call_request(id, *sent, sip::Method::Prack);
    held->pending_prack.reset();
    held->pending_prack_of.reset();
  } else {
    // The offer came in the 2xx: the ACK carries the answer.
    auto acknowledged = endpoint_.acknowledge(*held->dialog, body, now);
    if (!acknowledged) return std::unexpected(agent_errors::ack(acknowledged.error()));
    held->acked = true;
  }
  if (parsed) set_local_description(*held, std::move(*parsed));
  run_endpoint_events(now);
  return {};
}

bool UserAgent::handle_invite_response(const endpoint::EndpointEvent& event, util::Instant now) {
  if (const auto* provisional = std::get_if<ev::Provisional>(&event)) {
    auto id = call_for_invite_dialog(provisional->invite, provisional->dialog);
    if (!id) return false;
    // A 100 Trying only tells that the next hop has the INVITE: it is no
    // progress of the call.
    if (provisional->status.value > 100) handle_provisional(*id, provisional->status, provisional->response, false);
    return true;
  }
  if (const auto* reliable = std::get_if<ev::ReliableProvisional>(&event)) {
    auto id = call_for_invite_dialog(reliable->invite, reliable->dialog);
    if (!id) return false;
    Call* held = find_call(*id);
    // An offer to a call that described nothing waits for this end's
    // answer, which its PRACK carries.
    bool offer_waits = !reliable->response.body().empty() && !held->local;
    if (offer_waits) {
      auto rseq = reliable->response.rseq();
      auto cseq = reliable->response.cseq();
      if (rseq && rseq->fits && cseq) {
        held->pending_prack = sip::RAck{rseq->value, cseq->number, sip::Method::Invite};
        held->pending_prack_of = reliable->provisional;
      }
    } else if (auto prack = endpoint_.send_prack(reliable->provisional, nullptr, now)) {
      track_call_request(*id, *prack, sip::Method::Prack);
    } else if (needs_stream(prack.error())) {
      park_oversize_request(ParkedRequest{.kind = ParkedKind::Prack, .dialog = reliable->dialog, .call = *id,
                                          .provisional = reliable->provisional});
    }
    handle_provisional(*id, reliable->status, reliable->response, offer_waits);
    return true;
  }
  if (const auto* established = std::get_if<ev::Established>(&event)) {
    if (settle_late_fork(established->invite, established->dialog, now)) return true;
    auto id = call_for_invite_dialog(established->invite, established->dialog);
    if (!id) {
      // A 2xx of an INVITE that no call owns any more (its call went on
      // with a retried INVITE, or ended): acknowledged and ended, so that
      // its dialog does not stay for good.
      acknowledge_and_end(established->dialog, std::nullopt, now);
      return true;
    }
    handle_invite_final(*id, established->response, now);
    return true;
  }
  if (const auto* challenged = std::get_if<ev::Challenged>(&event)) {
    return answer_invite_challenge(challenged->transaction, now);
  }
  if (const auto* token = std::get_if<ev::TokenChallenged>(&event)) {
    return answer_invite_challenge(token->transaction, now);
  }
  if (const auto* ended = std::get_if<ev::TransactionTerminated>(&event)) {
    // Late branches are turned away as long as the INVITE's transaction lives.
    if (ended->transaction.kind == transaction::TransactionKind::InviteClient) {
      forget_answered_invite(ended->transaction.slot());
    }
    return false;
  }
  return false;
}

}  // namespace tavrin::ua

namespace tavrin::ua {

bool retry_failed_invite(UserAgent& agent, const endpoint::EndpointEvent& event, util::Instant now) {
  const auto* failed = std::get_if<endpoint::events::Failed>(&event);
  if (failed == nullptr || !failed->response || !failed->status) return false;
  const uint16_t status = failed->status->value;
  if (status == 401 || status == 407) return agent.note_invite_challenge(failed->invite, *failed->response);
  if (status >= 300 && status <= 399) return agent.follow_redirect(failed->invite, *failed->response, now);
  if (status != 422) return false;
  auto id = agent.call_of_invite_client(failed->invite);
  Call* held = id ? agent.find_call(*id) : nullptr;
  if (held == nullptr || held->incoming || !held->account || !held->place_request ||
      held->state == CallState::Terminating || held->hangup_when_answered) {
    return false;
  }
  if (!raise_after_422(*failed->response, now, held->session_timer)) return false;
  agent.send_invite_again(*id, *failed->response, now);
  return true;
}

}  // namespace tavrin::ua
