// The agent's event loop: every endpoint event passes the stages below in
// their order until one claims it; what none claims reaches the engine as an
// agent event (transport wanted, next hop to resolve, failed flow, overload)
// or as Unclaimed. After the endpoint's queue is empty, a sweep settles what
// the events left behind.
//
//   stage                      claims
//   1 stream transport record  nothing (notes the size of TransportWanted)
//   2 admission                new INVITEs with no room for their IncomingCall (503), or that the
//                              rate limit (480) or the screen refuses
//   3 request checks           REGISTER (405), foreign scheme (416), Require (420), OPTIONS (200)
//   4 failover                 503s and failures of requests sent to a located server with a next one
//   5 probes, declined         probe outcomes; challenges this end declined
//   6 registration             every event of a REGISTER transaction
//   7a INVITE sent again       a 422 that raises the interval, a 401 or 407 awaiting its
//                              challenge, a 3xx followed to its next target
//   7b call requests           outcomes of a call's REFER and INFO and of a received REFER's
//                              NOTIFYs; an unanswered received REFER whose transaction ended
//   7c session changes sent    outcomes of this end's re-INVITEs and UPDATEs, their challenges
//   7d session changes taken   the far end's re-INVITEs and UPDATEs on a call; the ACK of a
//                              2xx to a re-INVITE
//   7e ending calls            the far end's BYE and CANCEL of a call; CANCEL sent, INVITE
//                              cancelled or failed; outcomes of a call's BYE; a call's
//                              dialog given up (Gone)
//   7f answers to a call       provisional responses and 2xx of a call's INVITE (forks and
//                              late branches), challenges of a call's INVITE
//   7g outcomes of calls       call outcomes and endings no call holds
//   7h incoming calls          new INVITEs (refused, or made calls); the ACK of a call's
//                              dialog; the PRACK of a reliable provisional this end sent
//   8 transfers                REFER in a call's dialog and out of dialogs (referrals); NOTIFY
//                              of this end's REFER; SUBSCRIBE of a received REFER's subscription
//   9 INFO                     INFO in a call's dialog (digits, 400, 415, 469, 200)
//   10 subscriptions           NOTIFYs outside calls' dialogs; outcomes of SUBSCRIBEs
//   11 MESSAGE                 received MESSAGEs; outcomes of the MESSAGEs this end sent
//   12 publications            outcomes of PUBLISHes: answers, challenges, failures
//   15 unserved requests       every request event still unanswered
//   16 hand-over               the rest, as agent events
//
#include "ua/call_responses.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

namespace {

namespace ev = endpoint::events;
using transaction::TransactionId;
using transaction::TransactionKind;

// The call outcomes and endings that concern no record of the agent once no
// call holds them: consumed, as the outcome handling of calls does for a
// transaction or dialog that belongs to no call.
bool is_call_outcome(const endpoint::EndpointEvent& event) {
  return std::holds_alternative<ev::Provisional>(event) || std::holds_alternative<ev::ReliableProvisional>(event) ||
         std::holds_alternative<ev::Established>(event) || std::holds_alternative<ev::Failed>(event) ||
         std::holds_alternative<ev::CancelSent>(event) || std::holds_alternative<ev::Cancelled>(event) ||
         std::holds_alternative<ev::CancelLostRace>(event) || std::holds_alternative<ev::DialogTerminated>(event) ||
         std::holds_alternative<ev::TransactionTerminated>(event);
}

}  // namespace

void UserAgent::run_endpoint_events(util::Instant now) {
  while (auto event = endpoint_.poll_event()) {
    if (const auto* wanted = std::get_if<ev::TransportWanted>(&*event)) {
      note_oversize(wanted->request_bytes, wanted->limit_bytes);
    }
    // Requests parked in a dialog that ended never go.
    if (const auto* ended = std::get_if<ev::DialogTerminated>(&*event)) drop_parked_of_dialog(ended->dialog);
    if (refuse_unadmitted_invite(*event, now)) continue;
    if (check_request(*event, now)) continue;
    if (fail_over_request(*event, now)) continue;
    if (probe_or_declined(*event, now)) continue;
    if (handle_register_response(*event, now)) {
      // Keep-alives follow the registrations they serve.
      schedule_changed_keepalives(now);
      continue;
    }
    if (retry_failed_invite(*this, *event, now)) continue;
    if (handle_call_request_outcome(*event, now)) continue;
    if (handle_session_change_outcome(*event, now)) continue;
    if (handle_far_end_change(*event, now)) continue;
    if (handle_call_ending(*event, now)) continue;
    if (handle_invite_response(*event, now)) continue;
    if (is_call_outcome(*event)) continue;
    if (handle_incoming_invite(*event, now)) continue;
    if (handle_transfer_request(*event, now)) continue;
    if (handle_info_request(*event, now)) continue;
    if (handle_subscription_event(*event, now)) continue;
    if (handle_message_event(*event, now)) continue;
    if (handle_publication_event(*event, now)) continue;
    if (handle_quality_report_event(*event, now)) continue;
    if (answer_unserved_request(*event, now)) continue;
    hand_over(std::move(*event));
  }
  sweep(now);
}

bool UserAgent::probe_or_declined(const endpoint::EndpointEvent& event, util::Instant now) {
  std::optional<TransactionId> challenged;
  if (const auto* digest = std::get_if<ev::Challenged>(&event)) challenged = digest->transaction;
  if (const auto* token = std::get_if<ev::TokenChallenged>(&event)) challenged = token->transaction;
  if (challenged) {
    if (!declined_challenges_.contains(*challenged)) return false;
    endpoint_.auth_state().remove(*challenged);
    return true;
  }
  if (const auto* response = std::get_if<ev::Response>(&event)) {
    return finish_probe(response->transaction, response->status, std::nullopt, now);
  }
  if (const auto* failed = std::get_if<ev::RequestFailed>(&event)) {
    return finish_probe(failed->transaction, std::nullopt, failed->reason, now);
  }
  // A probe whose transaction ended without a final response or failure event.
  if (const auto* ended = std::get_if<ev::TransactionTerminated>(&event)) {
    if (ended->transaction.kind != TransactionKind::NonInviteClient) return false;
    // A failure the endpoint keeps for a resend elsewhere is followed by its
    // RequestFailed, which settles the probe (or sends it to the next server).
    if (accounts_.probe(ended->transaction) != nullptr && endpoint_.failover_info(ended->transaction)) return true;
    if (ended->reason == transaction::TransactionEnd::TimedOut) {
      return finish_probe(ended->transaction.slot(), std::nullopt, endpoint::FailureReason::Timeout, now);
    }
    if (ended->reason == transaction::TransactionEnd::TransportFailed) {
      return finish_probe(ended->transaction.slot(), std::nullopt, endpoint::FailureReason::TransportFailed, now);
    }
  }
  return false;
}

void UserAgent::hand_over(endpoint::EndpointEvent event) {
  if (const auto* resolve = std::get_if<ev::ResolveNeeded>(&event)) {
    events_.push_back(agent_events::ResolveNeeded{resolve->dialog, resolve->host, resolve->port, resolve->protocol});
  } else if (const auto* failed = std::get_if<ev::FlowFailed>(&event)) {
    events_.push_back(agent_events::FlowFailed{failed->transport});
  } else if (const auto* overloaded = std::get_if<ev::Overloaded>(&event)) {
    events_.push_back(agent_events::Overloaded{overloaded->refused});
  } else if (const auto* wanted = std::get_if<ev::TransportWanted>(&event)) {
    events_.push_back(agent_events::TransportWanted{wanted->protocol, wanted->destination, wanted->request_bytes,
                                                    wanted->limit_bytes});
  } else {
    events_.push_back(agent_events::Unclaimed{std::make_shared<const endpoint::EndpointEvent>(std::move(event))});
  }
}

void UserAgent::sweep(util::Instant now) {
  // Each part below settles records some event left marked or queued; with
  // none of them held the sweep has nothing to settle, and no request waits
  // for a stream transport.
  const bool idle = accounts_.challenged().empty() && !messages_.any_marked() && !calls_.any_challenged_change() &&
                    !calls_.any_challenged_invite() && !subscriptions_.any_marked() && declined_challenges_.empty() &&
                    !publications_.any_marked() && !quality_reports_.any_marked() && calls_.arrivals().size() == 0 &&
                    !calls_.any_unpaired() && !calls_.any_waiting_hold() && accounts_.waiting_registers().empty() &&
                    flows_.parked().empty();
  if (idle) {
    if (oversize_deadline_) set_oversize_deadline(std::nullopt);
    return;
  }
  // A REGISTER whose 401 or 407 no resend with credentials answered (the
  // challenge was declined, or the account has nothing to answer with) fails
  // with that answer; one whose resend waits for a stream transport waits on.
  std::vector<AccountId> unanswered;
  const std::set<AccountId>& challenged = accounts_.challenged();
  for (auto next = challenged.begin(); next != challenged.end();) {
    const AccountId id = *next++;
    const Registration* found = accounts_.registration(id);
    if (found != nullptr && found->challenge_response && found->waiting_for_stream) continue;
    if (found != nullptr && found->challenge_response) unanswered.push_back(id);
    accounts_.forget_challenged(id);
  }
  for (AccountId id : unanswered) {
    Registration& registration = *accounts_.registration(id);
    sip::RawMessage response = std::move(*registration.challenge_response);
    registration.challenge_response.reset();
    registration_failed(id, RegistrationFailure::BadCredentials, response.status(), std::move(response));
  }
  finish_unanswered_messages();
  fail_unanswered_session_changes();
  end_unanswered_invites();
  finish_unanswered_subscribes();
  declined_challenges_.clear();
  settle_publications(now);
  settle_quality_reports(now);
  pair_announced_calls(now);
  run_waiting_holds(now);

  if (!any_request_waiting()) {
    if (oversize_deadline_) set_oversize_deadline(std::nullopt);
  } else if (!oversize_deadline_) {
    set_oversize_deadline(now.saturating_add(kOversizeWait));
  }
}

}  // namespace tavrin::ua
