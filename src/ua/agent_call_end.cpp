// Ending calls: hang-up by state (BYE, CANCEL, refusal), the stack's own
// BYE, and end_call, the one way a call leaves the table, which queues its
// CallEnded first. Also the far end's BYE and CANCEL of a call, the
// outcomes of the BYE and CANCEL this end sent, and a 2xx that still comes
// for a call this end gave up; the end of an incoming call's INVITE
// transaction, with the call a missing ACK ends. An incoming call ended
// before its final response answers its INVITE 487 here, in end_call, on
// every path.
#include <algorithm>

#include "core/sip/header_kind.hpp"
#include "ua/agent_errors.hpp"
#include "ua/call_header_fields.hpp"
#include "ua/parked_request.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

namespace {

namespace ev = endpoint::events;
using transaction::TransactionId;
using transaction::TransactionKind;

std::vector<ReasonValue> q850_only(const std::vector<ReasonValue>& values) {
  std::vector<ReasonValue> out;
  for (const ReasonValue& value : values) {
    if (value.protocol == ReasonProtocol::Q850) out.push_back(value);
  }
  return out;
}

// Answers 487 to what an ending call leaves waiting: its INVITE when
// `invite` is set, then a far-end offer still waiting for this end's answer.
// Out of line: a call that ends after its final response has neither.
[[gnu::noinline]] void answer_terminated(endpoint::Endpoint& endpoint, const Call& ending, bool invite,
                                         util::Instant now) {
  sip::ResponseBuilder terminated;
  terminated.status = 487;
  if (invite) {
    (void)endpoint.respond_invite(TransactionId::of(TransactionKind::InviteServer, *ending.invite_server), terminated,
                                  now);
  }
  if (ending.session_change.far_end_offer) {
    const TransactionId& offer = ending.session_change.far_end_offer->server_transaction;
    if (offer.kind == TransactionKind::InviteServer) {
      (void)endpoint.respond_invite(offer, terminated, now);
    } else {
      (void)endpoint.respond_non_invite(offer, terminated, now);
    }
  }
}

}  // namespace

void UserAgent::hangup(CallId id, util::Instant now) {
  const Call* held = call(id);
  if (!held) return;
  HeaderFields fields = held->extra_headers;
  (void)hangup_call(id, fields, {}, now);
}

std::expected<void, AgentError> UserAgent::hangup_with_reason(CallId id, const std::vector<ReasonValue>& reasons,
                                                              util::Instant now) {
  const Call* held = call(id);
  if (!held) return std::unexpected(agent_errors::no_such_call());
  HeaderFields fields = held->extra_headers;
  return hangup_call(id, fields, reasons, now);
}

std::expected<void, AgentError> UserAgent::hangup_call(CallId id, const HeaderFields& fields,
                                                       const std::vector<ReasonValue>& reasons, util::Instant now) {
  Call* held = find_call(id);
  if (!held) return std::unexpected(agent_errors::no_such_call());
  switch (held->state) {
    case CallState::Terminating:
    case CallState::Terminated:
      return {};
    case CallState::Confirmed:
    case CallState::Consulting: {
      if (!held->dialog) return std::unexpected(agent_errors::wrong_state(held->state));
      // The dialog ended under the call (a request in it timed out, or the
      // far end no longer knew it): nothing can go in it, the call ends here.
      if (endpoint_.dialogs().get(*held->dialog) == nullptr) {
        end_call(id, CallEndReason::LocalHangup, std::nullopt, std::nullopt);
        return {};
      }
      sip::DialogRequest bye(sip::Method::Bye);
      add_header_fields(bye, headers_with_reason(fields, reasons));
      auto sent = endpoint_.send_bye(*held->dialog, bye, now);
      if (!sent) return std::unexpected(agent_errors::send(sent.error()));
      track_call_request(id, *sent, sip::Method::Bye);
      held->state = CallState::Terminating;
      run_endpoint_events(now);
      return {};
    }
    case CallState::Incoming:
    case CallState::Ringing:
    case CallState::EarlyMedia:
      // Answered and not yet acknowledged: the BYE waits for the ACK.
      if (held->incoming && held->awaiting_ack) return hold_bye_for_ack(id, fields, reasons, now);
      if (held->incoming) return refuse_incoming(id, 486, headers_with_reason(fields, q850_only(reasons)), now);
      [[fallthrough]];
    case CallState::Calling: {
      if (!held->invite_client) return std::unexpected(agent_errors::wrong_state(held->state));
      std::optional<std::string> reason = reason_header_value(reasons);
      // The call is given up whatever the endpoint answers: a CANCEL that is
      // too late leaves the 2xx to be acknowledged and ended.
      if (reason) {
        (void)endpoint_.cancel_with_reason(*held->invite_client, *reason, now);
      } else {
        (void)endpoint_.cancel(*held->invite_client, now);
      }
      held->hangup_when_answered = true;
      held->state = CallState::Terminating;
      run_endpoint_events(now);
      return {};
    }
  }
  return {};
}

std::expected<void, AgentError> UserAgent::hold_bye_for_ack(CallId id, const HeaderFields& fields,
                                                            const std::vector<ReasonValue>& reasons,
                                                            util::Instant now) {
  Call* held = find_call(id);
  held->bye_when_acked = HeldBye{fields, reasons};
  held->state = CallState::Terminating;
  // The BYE may not overtake the 2xx (RFC 3261 section 15): it waits while
  // the INVITE's transaction still waits for the ACK of that 2xx.
  if (held->invite_server) {
    const transaction::InviteServerTransaction* invite = endpoint_.transactions().invite_server(*held->invite_server);
    if (invite && invite->state() == transaction::InviteServerTransaction::State::Accepted && !invite->ack_received()) {
      return {};
    }
  }
  send_held_bye(id, true, now);
  run_endpoint_events(now);
  return {};
}

void UserAgent::send_held_bye(CallId id, bool acked, util::Instant now) {
  Call* held = find_call(id);
  if (!held || !held->bye_when_acked) return;
  HeldBye bye = std::move(*held->bye_when_acked);
  held->bye_when_acked.reset();
  if (held->dialog) {
    sip::DialogRequest request(sip::Method::Bye);
    add_header_fields(request, headers_with_reason(bye.fields, bye.reasons));
    auto sent = endpoint_.send_bye(*held->dialog, request, now);
    if (sent && acked) {
      // Its outcome ends the call, as for any hang-up's BYE.
      track_call_request(id, *sent, sip::Method::Bye);
      return;
    }
    if (!sent && needs_stream(sent.error())) {
      std::optional<ReasonValue> reason;
      if (!bye.reasons.empty()) reason = bye.reasons.front();
      park_oversize_request(ParkedRequest{.kind = ParkedKind::Bye, .dialog = *held->dialog, .reason = reason});
    }
  }
  end_call(id, CallEndReason::LocalHangup, std::nullopt, std::nullopt);
}

std::expected<void, AgentError> UserAgent::reject_call(CallId id, uint16_t status, util::Instant now) {
  const Call* held = call(id);
  if (!held) return std::unexpected(agent_errors::no_such_call());
  HeaderFields fields = held->extra_headers;
  return refuse_incoming(id, status, fields, now);
}

std::expected<void, AgentError> UserAgent::refuse_incoming(CallId id, uint16_t status, const HeaderFields& fields,
                                                           util::Instant now) {
  const Call* held = call(id);
  if (!held) return std::unexpected(agent_errors::no_such_call());
  if (!held->invite_server) return std::unexpected(agent_errors::wrong_state(held->state));
  sip::ResponseBuilder response;
  add_header_fields(response, fields);
  response.status = status;
  auto sent = endpoint_.respond_invite(TransactionId::of(TransactionKind::InviteServer, *held->invite_server),
                                       response, now);
  if (!sent) return std::unexpected(agent_errors::respond(sent.error()));
  end_call(id, CallEndReason::LocalHangup, sip::StatusCode{status}, std::nullopt);
  run_endpoint_events(now);
  return {};
}

std::expected<void, AgentError> UserAgent::hangup_by_stack(CallId id, util::Instant now) {
  auto done = hangup_call(id, {}, {}, now);
  if (done || done.error().send != endpoint::SendErrorKind::NeedsStreamTransport) return done;
  const Call* held = call(id);
  if (!held || !held->dialog) return done;
  // The BYE waits for a stream transport and goes by this path again.
  park_oversize_request(ParkedRequest{.kind = ParkedKind::Hangup, .dialog = *held->dialog, .call = id});
  return {};
}

void UserAgent::send_bye(dialog::DialogHandle dialog, std::optional<ReasonValue> reason, util::Instant now) {
  sip::DialogRequest bye(sip::Method::Bye);
  if (reason) bye.header(sip::HeaderKind::other("Reason"), reason->write());
  auto sent = endpoint_.send_bye(dialog, bye, now);
  // Sent again later, with the same Reason.
  if (!sent && needs_stream(sent.error())) {
    park_oversize_request(ParkedRequest{.kind = ParkedKind::Bye, .dialog = dialog, .reason = std::move(reason)});
  }
}

void UserAgent::track_call_request(CallId id, const TransactionId& transaction, const sip::Method& method) {
  calls_.track_request(id, transaction, method);
}

void UserAgent::untrack_call_request(CallId id, const TransactionId& transaction) {
  calls_.untrack_request(id, transaction);
}

void UserAgent::note_ending_request(CallId id, const sip::RawMessage& request) {
  Call* held = find_call(id);
  if (!held) return;
  held->reasons = reasons_of(request);
  held->ending_request = request;
}

void UserAgent::end_call(CallId id, CallEndReason reason, std::optional<sip::StatusCode> status,
                         std::optional<sip::RawMessage> response) {
  Call* found = calls_.find(id);
  if (found == nullptr || found->state == CallState::Terminated) return;
  Call& ending = *found;
  const util::Instant now = endpoint_.now().value_or(util::Instant{});

  // An incoming call that ends before its final response answers its INVITE
  // 487, whatever ended it, so that the INVITE's server transaction runs to
  // its end and frees its slot. (A refusal, a redirection or the far end's
  // CANCEL already gave it its final response.) A far-end offer still
  // waiting for this end's answer is answered 487 too.
  const bool unanswered = invite_unanswered(ending);
  if (unanswered || ending.session_change.far_end_offer) answer_terminated(endpoint_, ending, unanswered, now);

  // The referrer of a call placed for a REFER hears how it ended (this
  // sends at most a NOTIFY and leaves the table as it is).
  report_transfer_progress(id, status ? status->value : 408, now);
  ending.state = CallState::Terminated;
  std::vector<ReasonValue> causes = std::move(ending.reasons);
  std::optional<sip::RawMessage> request = std::move(ending.ending_request);
  if (causes.empty() && response) causes = reasons_of(*response);
  events_.emplace_back<agent_events::CallEnded>(id, reason, status, std::move(response), std::move(request),
                                               std::move(causes));

  // The end-of-call report needs the parties once the record is gone
  // (unless it went while the call was held).
  if (ending.account && !ending.quality_reported) {
    const Account* owner = account(*ending.account);
    if (owner && owner->quality_report_uri) {
      if (auto identity = caller_identity(id)) {
        if (quality_parties_.size() >= kQualityPartiesKept) quality_parties_.pop_front();
        quality_parties_.push_back(QualityReportParty{id, *ending.account, ending.incoming, std::move(*identity)});
      }
    }
  }

  // The calls that were linked to this one as its consultation or as the
  // call it consults for (some of them maybe since unlinked or gone).
  for (CallId other_id : calls_.take_links(id)) {
    Call* other = other_id == id ? nullptr : find_call(other_id);
    if (other == nullptr) continue;
    if (other->consultation == id) other->consultation.reset();
    if (other->consulting_for == id) {
      other->consulting_for.reset();
      if (other->state == CallState::Consulting) other->state = CallState::Confirmed;
    }
  }

  // The table drops every entry that names the call; a fork of the same
  // INVITE takes the transaction over. What the call parked for a stream
  // and the timer of a REFER it accepted go with it.
  forget_certificate_wait(id);
  deadlines_.clear(DeadlineKind::RingExpiry, id);
  deadlines_.clear(DeadlineKind::CallRefer, id);
  forget_session_changes(id);
  flows_.parked().drop_call(id);
  calls_.erase(id);
}

bool UserAgent::invite_unanswered(const Call& held) const {
  if (!held.incoming || !held.invite_server) return false;
  const transaction::InviteServerTransaction* invite = endpoint_.transactions().invite_server(*held.invite_server);
  return invite && invite->state() == transaction::InviteServerTransaction::State::Proceeding;
}

void UserAgent::end_calls_of_invite(transaction::SlotHandle invite, CallEndReason reason,
                                    std::optional<sip::StatusCode> status, std::optional<sip::RawMessage> response) {
  for (CallId id : calls_.calls_of_invite(invite)) end_call(id, reason, status, response);
}

void UserAgent::end_unanswered_forks(transaction::SlotHandle invite) {
  // A challenged INVITE's call waits for its resend, which the sweep settles.
  if (calls_.challenged_invite(invite) != nullptr) return;
  for (CallId id : calls_.calls_of_invite(invite)) {
    const Call* held = call(id);
    if (!held || held->answer_taken || held->acked || held->state == CallState::Confirmed ||
        held->state == CallState::Consulting) {
      continue;
    }
    end_call(id, held->hangup_when_answered ? CallEndReason::Cancelled : CallEndReason::Abandoned, std::nullopt,
             std::nullopt);
  }
}

bool UserAgent::handle_call_ending(const endpoint::EndpointEvent& event, util::Instant now) {
  if (const auto* bye = std::get_if<ev::IncomingBye>(&event)) {
    std::optional<CallId> id = call_of_dialog(bye->dialog);
    if (!id) return false;
    note_ending_request(*id, bye->request);
    sip::ResponseBuilder ok;
    ok.status = 200;
    (void)endpoint_.respond_non_invite(TransactionId::of(TransactionKind::NonInviteServer, bye->transaction), ok,
                                       now);
    end_call(*id, CallEndReason::RemoteHangup, std::nullopt, std::nullopt);
    return true;
  }
  if (const auto* cancel = std::get_if<ev::IncomingCancel>(&event)) {
    std::optional<CallId> id = call_of_invite_server(cancel->invite);
    if (!id) return false;
    note_ending_request(*id, cancel->request);
    end_call(*id, CallEndReason::Cancelled, std::nullopt, std::nullopt);
    return true;
  }
  if (const auto* ended = std::get_if<ev::TransactionTerminated>(&event)) {
    if (ended->transaction.kind == TransactionKind::InviteClient) {
      // This end's INVITE closed its answer window after a final response:
      // its calls that no 2xx answered (forks still ringing, forks hung up
      // too late for a CANCEL) end now. Later stages still see the event.
      if (ended->reason == transaction::TransactionEnd::Completed) end_unanswered_forks(ended->transaction.slot());
      return false;
    }
    // An incoming call's INVITE transaction ended: the call no longer
    // answers through it, and a 2xx that no ACK confirmed ends the call.
    if (ended->transaction.kind != TransactionKind::InviteServer) return false;
    std::optional<CallId> id = call_of_invite_server(ended->transaction.slot());
    if (!id) return false;
    calls_.unmap_invite_server(ended->transaction.slot());
    Call* held = find_call(*id);
    if (held->invite_server == ended->transaction.slot()) held->invite_server.reset();
    // A BYE held for the ACK goes now, whether or not the ACK came.
    if (held->bye_when_acked) {
      send_held_bye(*id, false, now);
    } else if (ended->reason == transaction::TransactionEnd::TimedOut && !held->acked) {
      end_call_of_unacknowledged_answer(*id, now);
    }
    return true;
  }
  if (const auto* sent = std::get_if<ev::CancelSent>(&event)) {
    std::optional<CallId> id = call_of_invite_client(sent->invite);
    if (!id) return false;
    track_call_request(*id, TransactionId::of(TransactionKind::NonInviteClient, sent->cancel), sip::Method::Cancel);
    if (Call* held = find_call(*id)) held->state = CallState::Terminating;
    return true;
  }
  if (const auto* cancelled = std::get_if<ev::Cancelled>(&event)) {
    if (!call_of_invite_client(cancelled->invite)) return false;
    end_calls_of_invite(cancelled->invite, CallEndReason::Cancelled, std::nullopt, std::nullopt);
    return true;
  }
  if (const auto* failed = std::get_if<ev::Failed>(&event)) {
    std::optional<CallId> id = call_of_invite_client(failed->invite);
    if (!id) return false;
    CallEndReason reason = failed->response ? CallEndReason::Refused : CallEndReason::Unreachable;
    // An INVITE this end gave up (its CANCEL out or waiting) that no final
    // response ever answered.
    const Call* held = call(*id);
    if (!failed->response && held && held->hangup_when_answered) reason = CallEndReason::Cancelled;
    end_calls_of_invite(failed->invite, reason, failed->status, failed->response);
    return true;
  }
  if (const auto* gone = std::get_if<ev::DialogTerminated>(&event)) {
    // The endpoint gave the dialog up under the call (a request in it timed
    // out, or was answered 408 or 481): nothing can go in it any more, so
    // the call ends with it. An incoming call's early dialog refused under
    // it was refused with its INVITE: by this end's own answer or a CANCEL,
    // whose paths have ended the call already, or by the endpoint alone (a
    // reliable provisional no PRACK acknowledged), which leaves the call no
    // INVITE to answer through, so it ends here. Dialogs ended otherwise end
    // their calls by their own paths, and an outgoing call's early dialog
    // leaves its call to the INVITE.
    if (gone->reason == endpoint::DialogEnd::Refused) {
      std::optional<CallId> id = call_of_dialog(gone->dialog);
      const Call* held = id ? call(*id) : nullptr;
      if (!held || !held->incoming) return false;
      end_call(*id, CallEndReason::Refused, std::nullopt, std::nullopt);
      return true;
    }
    if (gone->reason != endpoint::DialogEnd::Gone) return false;
    std::optional<CallId> id = call_of_dialog(gone->dialog);
    const Call* held = id ? call(*id) : nullptr;
    if (!held) return false;
    const bool confirmed = held->state == CallState::Confirmed || held->state == CallState::Consulting ||
                           (held->state == CallState::Terminating && !held->hangup_when_answered);
    if (confirmed) end_call(*id, CallEndReason::Unreachable, std::nullopt, std::nullopt);
    return true;
  }
  // The outcome of a BYE or CANCEL this end sent.
  std::optional<TransactionId> transaction;
  std::optional<sip::StatusCode> status;
  std::optional<sip::RawMessage> response;
  if (const auto* answered = std::get_if<ev::Response>(&event)) {
    if (answered->status.value < 200) return false;
    transaction = TransactionId::of(TransactionKind::NonInviteClient, answered->transaction);
    status = answered->status;
    response = answered->response;
  } else if (const auto* lost = std::get_if<ev::RequestFailed>(&event)) {
    transaction = TransactionId::of(TransactionKind::NonInviteClient, lost->transaction);
  } else {
    return false;
  }
  std::optional<CallRequest> tracked = calls_.request(*transaction);
  if (!tracked) return false;
  CallRequest request = *tracked;
  untrack_call_request(request.call, *transaction);
  if (request.method == sip::Method::Bye) {
    end_call(request.call, CallEndReason::LocalHangup, status, std::move(response));
  }
  return true;
}

}  // namespace tavrin::ua
