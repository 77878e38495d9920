// Transfers by REFER in the agent. As transferor: the REFER this end sends
// on a call (blind, or attended with Replaces), the outcome of its
// transaction and the far end's NOTIFYs read into TransferProgress and
// TransferDone. As transferee or referee: the REFER received in a call's
// dialog or outside any dialog (stage 8 of the loop), the NOTIFYs that tell
// the referrer how the referred call is doing, the SUBSCRIBE that refreshes
// that subscription, and its end by expiry (the tick).
#include <algorithm>

#include "core/sip/name_addr.hpp"
#include "core/sip/params.hpp"
#include "ua/agent_errors.hpp"
#include "ua/incoming_checks.hpp"
#include "ua/registrar_answer.hpp"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

namespace ev = endpoint::events;
using transaction::TransactionId;
using transaction::TransactionKind;

// A request whose method can't be read matches no method, so the caller's branch for it is
// skipped.
bool is_method(const sip::RawMessage& request, sip::Method::Known method) {
  auto found = request.request_method();
  return found && found->is(method);
}

// The states in which a call can carry a transfer. send_refer requires one of them for the call
// being transferred, and transfer_to for the call being replaced.
bool up(CallState state) { return state == CallState::Confirmed || state == CallState::Consulting; }

// Whether the Subscription-State value, before its parameters, is "terminated".
bool ends_subscription(const sip::RawMessage& notify) {
  // A missing header counts as not ended. The parameters are cut off before the comparison, so
  // "Terminated;reason=noresource" ends the subscription while "active;expires=60" does not.
  auto state = notify.header(sip::HeaderKind::SubscriptionState);
  return state && util::equals_ignore_case(sip::trim(sip::split_params(*state).value), "terminated");
}

// Builds the Subscription-State of a live subscription: 60 gives "active;expires=60".
std::string active_state(uint64_t seconds) { return "active;expires=" + util::decimal(seconds); }

}  // namespace

// --- This end transfers ---

std::expected<void, AgentError> UserAgent::transfer(CallId id, std::string_view target, util::Instant now) {
  return send_refer(id, "<" + std::string(target) + ">", now);
}

// Attended transfer: the far end of id is asked to call the far end of other and take over that
// dialog. Other must be up, and its dialog must have a Call-ID and both tags, since Replaces
// identifies the dialog by these three values. If one is lacking, the error carries the state of
// other, not of id.
std::expected<void, AgentError> UserAgent::transfer_to(CallId id, CallId other, util::Instant now) {
  const Call* replaced = call(other);
  if (!replaced) return std::unexpected(agent_errors::no_such_call());
  std::optional<dialog::DialogSnapshot> info;
  if (up(replaced->state) && replaced->dialog) info = endpoint_.dialog_info(*replaced->dialog);
  if (!info || !info->remote_tag || info->remote_tag->empty() || !info->call_id || !info->local_tag) {
    return std::unexpected(agent_errors::wrong_state(replaced->state));
  }
  return send_refer(id, replacing_refer_to(info->remote_target, *info->call_id, *info->remote_tag, *info->local_tag),
                    now);
}

// Common end of transfer and transfer_to; refer_to is the finished header value.
// outgoing_refer.transaction doubles as the mark of a transfer under way. It stays set after the
// REFER is accepted, so a second transfer on the same call is refused until a failure, a final
// status or the end of the subscription clears it.
std::expected<void, AgentError> UserAgent::send_refer(CallId id, std::string_view refer_to, util::Instant now) {
  Call* held = find_call(id);
  if (!held) return std::unexpected(agent_errors::no_such_call());
  if (held->outgoing_refer.transaction || !held->dialog || !up(held->state)) {
    return std::unexpected(agent_errors::wrong_state(held->state));
  }
  sip::DialogRequest refer =
      sip::DialogRequest(sip::Method::Refer).header(sip::HeaderKind::ReferTo, refer_to).header(sip::HeaderKind::ReferredBy,
                                                                                             held->from);
  if (auto contact = call_contact(id, now)) refer = std::move(refer).with_contact(*contact);
  auto sent = endpoint_.send_in_dialog(*held->dialog, refer, now);
  if (!sent) return std::unexpected(agent_errors::send(sent.error()));
  // Read after the send, so that local_cseq is the number the REFER itself took. The far end may
  // name that number as the id of its NOTIFYs, and handle_transfer_request compares the two. An
  // unknown number is stored as an empty inner optional, which matches any id.
  std::optional<dialog::DialogSnapshot> info = endpoint_.dialog_info(*held->dialog);
  held->outgoing_refer.event_id = std::optional<uint32_t>(info ? info->local_cseq : std::nullopt);
  held->outgoing_refer.transaction = *sent;
  // handle_call_request_outcome finds the call of a response or failure through this entry;
  // without it a refused REFER would never be reported.
  track_call_request(id, *sent, sip::Method::Refer);
  run_endpoint_events(now);
  return {};
}

// Answers 200 before looking at the body, so a NOTIFY without a readable status is still
// acknowledged, though it raises no event. A status below 200 is progress and anything else is the
// result: 180 gives TransferProgress, 486 gives TransferDone.
void UserAgent::handle_refer_notify(CallId id, const TransactionId& notify, const sip::RawMessage& request,
                                    util::Instant now) {
  (void)endpoint_.respond_non_invite(notify, sip::ResponseBuilder::with_status(200), now);
  Call* held = find_call(id);
  if (!held) return;
  const bool terminating = ends_subscription(request);
  // Clears the transaction and the event id together, which lets the call start another transfer
  // even when the body holds no status.
  if (terminating) held->outgoing_refer = OutgoingRefer{};
  std::optional<uint16_t> status = read_sipfrag_status(request.body());
  if (!status) return;
  if (*status < 200) {
    events_.push_back(agent_events::TransferProgress{id, sip::StatusCode{*status}});
    return;
  }
  events_.push_back(agent_events::TransferDone{id, sip::StatusCode{*status}});
  // With the result known, the transfer is no longer under way: later NOTIFYs of this subscription
  // are not claimed by handle_transfer_request, and a new REFER may be sent.
  held->outgoing_refer.transaction.reset();
  // The call has served its purpose only when the transfer succeeded and the subscription is over.
  // After a 486 the call stays up, so the two parties can go on talking.
  if (terminating && *status < 300) (void)hangup_by_stack(id, now);
}

// --- The far end's REFER ---

std::optional<ReferNotify> UserAgent::referral_of(CallId handle) const {
  // A handle names either a call or a referral received outside a dialog; calls are looked up
  // first. The result is a copy, which outlives the removal of the record but can't be used to
  // change it.
  if (const Call* held = call(handle)) return held->refer_notify;
  const Referral* found = calls_.find_referral(handle);
  if (found == nullptr) return std::nullopt;
  return found->refer_notify;
}

// Like referral_of, but gives the live record for changing. The pointer dies with the record, so
// it must be fetched again after anything that may remove the call or the referral.
ReferNotify* UserAgent::referral_record(CallId handle) {
  if (Call* held = find_call(handle)) return held->refer_notify ? &*held->refer_notify : nullptr;
  Referral* found = calls_.find_referral(handle);
  return found == nullptr ? nullptr : &found->refer_notify;
}

const Referral* UserAgent::referral(CallId handle) const {
  return calls_.find_referral(handle);
}

// Looks only at referrals received outside a dialog, so the handle of a call gives None. A
// referral is Waiting as long as it still holds its refer_to, and Reporting once that has been
// taken out.
uint8_t UserAgent::referral_state(CallId handle) const {
  const Referral* found = calls_.find_referral(handle);
  if (found == nullptr) return static_cast<uint8_t>(ReferralState::None);
  const ReferralState state = found->refer_to ? ReferralState::Waiting : ReferralState::Reporting;
  return static_cast<uint8_t>(state);
}

// The dialog the NOTIFYs travel in and the Contact they carry. Without a dialog there is no route;
// a Contact that can't be built becomes an empty string, which the callers take as a sign to leave
// the header out.
std::optional<UserAgent::NotifyRoute> UserAgent::referral_dialog(CallId handle, util::Instant now) const {
  if (const Call* held = call(handle)) {
    if (!held->dialog) return std::nullopt;
    return NotifyRoute{*held->dialog, call_contact(handle, now).value_or(std::string())};
  }
  const Referral* found = referral(handle);
  if (!found || !found->dialog) return std::nullopt;
  return NotifyRoute{*found->dialog, referral_contact(found->account, now).value_or(std::string())};
}

// A referral has no call to take a Contact from, so it is built from the account, with the
// registrar's binding if a live one exists.
std::optional<std::string> UserAgent::referral_contact(AccountId id, util::Instant now) const {
  const Account* owner = account(id);
  if (!owner) return std::nullopt;
  std::optional<RegistrarInfo> binding = live_binding(id, std::nullopt, now);
  return contact_with_gruu(*owner, binding ? &*binding : nullptr, false);
}

// Entry point for news of the call placed because of a REFER: transfer_of leads from that call
// back to the handle of the referral. Calls without the link, and referrals already finished, are
// ignored, so a late status can't follow the final NOTIFY.
void UserAgent::report_transfer_progress(CallId placed, uint16_t status, util::Instant now) {
  const Call* placed_call = call(placed);
  if (!placed_call || !placed_call->transfer_of) return;
  const CallId handle = *placed_call->transfer_of;
  ReferNotify* record = referral_record(handle);
  if (!record || record->finished) return;
  if (status >= 200) {
    report_transfer_final(handle, status, kReferEndedNoResource, now);
    return;
  }
  // Kept because a refresh or the expiry repeats the last status to the referrer.
  record->last_status = status;
  uint64_t seconds = record->expires_at ? record->expires_at->saturating_since(now).secs() : kReferSubscriptionSeconds;
  // With 20 seconds left, a 180 goes out with "active;expires=20". Less than a second left is
  // raised to 1, since an active subscription with expires=0 would contradict itself.
  send_refer_notify(handle, sipfrag_status_line(status), active_state(std::max<uint64_t>(seconds, 1)), now);
}

// Ends the subscription. The closing NOTIFY goes out only if the record wasn't finished yet; the
// cleanup below runs in either case.
void UserAgent::report_transfer_final(CallId handle, uint16_t status, std::string_view subscription_state,
                                      util::Instant now) {
  ReferNotify* record = referral_record(handle);
  if (!record) return;
  if (!record->finished) {
    send_refer_notify(handle, sipfrag_status_line(status), subscription_state, now);
    // Sending may change or remove the record, so the old pointer must not be used after it.
    record = referral_record(handle);
    if (!record) return;
  }
  record->finished = true;
  record->last_status = status;
  record->expires_at.reset();
  set_refer_expiry(handle, std::nullopt);
  if (record->placed_call) {
    // The link is cut only if it still points here. Later statuses of the placed call then stop at
    // the transfer_of check in report_transfer_progress.
    Call* placed = find_call(*record->placed_call);
    if (placed && placed->transfer_of == handle) placed->transfer_of.reset();
  }
  // Must come last: it may destroy the record that the pointer above refers to.
  forget_referral(handle);
}

// Sends nothing if the handle has no dialog. A REFER with CSeq 7 gives the Event "refer;id=7",
// which lets the referrer tell apart several REFERs in one dialog.
void UserAgent::send_refer_notify(CallId handle, std::string_view sipfrag, std::string_view subscription_state,
                                  util::Instant now) {
  std::optional<NotifyRoute> route = referral_dialog(handle, now);
  if (!route) return;
  std::optional<ReferNotify> record = referral_of(handle);
  std::string event = "refer";
  if (record && record->event_id) event += ";id=" + util::decimal(uint64_t{*record->event_id});
  sip::DialogRequest notify = sip::DialogRequest(sip::Method::Notify)
                                  .header(sip::HeaderKind::Event, event)
                                  .header(sip::HeaderKind::SubscriptionState, subscription_state)
                                  .with_body(kSipfragType, std::make_shared<const std::string>(sipfrag));
  if (!route->contact.empty()) notify = std::move(notify).with_contact(route->contact);
  send_call_request_or_park(handle, route->dialog, std::move(event), std::move(notify), now);
}

// A referral may go only when both ends are settled: its result has been reported and its REFER no
// longer waits for an answer. Handles of calls are not found here, so their records stay with the
// call.
void UserAgent::forget_referral(CallId handle) {
  const Referral* found = calls_.find_referral(handle);
  if (found == nullptr) return;
  const ReferNotify& record = found->refer_notify;
  if (!record.finished || record.refer_transaction) return;
  remove_referral(handle);
}

void UserAgent::remove_referral(CallId handle) {
  const Referral* found = calls_.find_referral(handle);
  if (found == nullptr) return;
  // The dialog is dropped first because its id is stored in the record that the next line erases.
  if (found->dialog) endpoint_.drop_dialog(*found->dialog);
  calls_.erase_referral(handle);
  deadlines_.clear(DeadlineKind::ReferralRefer, handle);
  deadlines_.clear(DeadlineKind::ReferralDecision, handle);
}

// Calls and referrals keep their expiry under different kinds, chosen by whether the handle is a
// call at this moment. It must therefore run while the call is still held; an empty time removes
// the deadline.
void UserAgent::set_refer_expiry(CallId handle, std::optional<util::Instant> at) {
  deadlines_.set(calls_.contains(handle) ? DeadlineKind::CallRefer : DeadlineKind::ReferralRefer, handle, at);
}

// Clearing refer_transaction marks the REFER as answered, so the end of its transaction no longer
// drops the record in handle_call_request_outcome. Without a subscription the record is finished
// from the start, which keeps later progress from being sent; otherwise a first NOTIFY with status
// 100 goes out at once.
void UserAgent::start_refer_subscription(CallId handle, bool no_subscription, util::Instant now) {
  ReferNotify* record = referral_record(handle);
  if (!record) return;
  record->refer_transaction.reset();
  if (no_subscription) {
    record->finished = true;
    record->expires_at.reset();
    return;
  }
  record->expires_at = now.saturating_add(util::Duration::from_secs(kReferSubscriptionSeconds));
  set_refer_expiry(handle, record->expires_at);
  send_refer_notify(handle, sipfrag_status_line(100), active_state(kReferSubscriptionSeconds), now);
}

// --- Stage 8 ---

bool UserAgent::handle_transfer_request(const endpoint::EndpointEvent& event, util::Instant now) {
  if (const auto* incoming = std::get_if<ev::IncomingOutOfDialog>(&event)) {
    if (!is_method(incoming->request, sip::Method::Refer) || !referrals_enabled_) return false;
    auto to = incoming->request.to_header();
    if (to && to->tag()) return false;  // the final stage answers 481
    receive_referral(*incoming, now);
    return true;
  }
  const auto* incoming = std::get_if<ev::IncomingInDialog>(&event);
  if (!incoming) return false;
  const sip::RawMessage& request = incoming->request;
  const TransactionId server = TransactionId::of(TransactionKind::NonInviteServer, incoming->transaction);
  std::optional<CallId> id = call_of_dialog(incoming->dialog);

  if (is_method(request, sip::Method::Notify)) {
    const Call* held = id ? call(*id) : nullptr;
    // Only a call with a transfer under way takes refer NOTIFYs.
    if (!held || !is_refer_event(request) || !held->outgoing_refer.transaction) return false;
    std::optional<uint32_t> named = refer_event_id(request);
    std::optional<uint32_t> sent = held->outgoing_refer.event_id.value_or(std::nullopt);
    // The ids must agree only when both are known. If the REFER had CSeq 5, a NOTIFY with id=5 or
    // with no id is taken, and one with id=4 is passed on.
    if (named && sent && *named != *sent) return false;
    handle_refer_notify(*id, server, request, now);
    return true;
  }
  if (is_method(request, sip::Method::Subscribe) && is_refer_event(request)) {
    // The subscription may belong to a call's dialog or to the dialog of a referral that has no
    // call.
    std::optional<CallId> handle = id;
    if (!handle) {
      handle = calls_.referral_of_dialog(incoming->dialog);
    }
    if (!handle) return false;  // the final stage answers 403
    refresh_refer_subscription(*handle, *incoming, now);
    return true;
  }
  if (is_method(request, sip::Method::Refer) && id) {
    receive_refer(*id, *incoming, now);
    return true;
  }
  return false;
}

// Stores the REFER and asks the application, without answering: the server transaction stays open
// until the decision. An earlier REFER that is undecided or still being reported gives 491,
// because a call has room for one record.
void UserAgent::receive_refer(CallId id, const ev::IncomingInDialog& refer, util::Instant now) {
  const TransactionId server = TransactionId::of(TransactionKind::NonInviteServer, refer.transaction);
  Call* held = find_call(id);
  if (!held) return;
  if (held->refer_notify && !held->refer_notify->finished) {
    respond(server, sip::ResponseBuilder::with_status(491), now);
    return;
  }
  std::optional<ReferTo> refer_to = parse_refer_to(refer.request);
  if (!refer_to) {
    respond(server, sip::ResponseBuilder::with_status(400), now);
    return;
  }
  ReferNotify record;
  if (auto cseq = refer.request.cseq()) record.event_id = cseq->number;
  record.refer_transaction = server;
  held->refer_notify = record;
  // Lets the end of the transaction find its call again, should the REFER never be answered.
  calls_.note_received_refer(server, id);
  // Removes an expiry left by an earlier REFER on this call, which would otherwise end the new
  // record.
  set_refer_expiry(id, std::nullopt);
  // The text and the attended flag are taken before refer_to is moved into the call.
  std::string target(refer_to->uri.text());
  const bool attended = refer_to->replaces.has_value();
  held->pending_refer = std::move(refer_to);
  events_.push_back(agent_events::TransferRequested{id, std::move(target), attended, refer.request});
}

// The checks run from the general to the particular, and the first that fails decides the answer:
// the limiter's own status, 400 for an unreadable Refer-To, 403 for a scheme other than sip, sips
// or tel, 404 for no matching account, 486 when kMostHeld referrals are already held. A REFER that
// passes is held unanswered.
void UserAgent::receive_referral(const ev::IncomingOutOfDialog& refer, util::Instant now) {
  const TransactionId server = TransactionId::of(TransactionKind::NonInviteServer, refer.transaction);
  const sip::RawMessage& request = refer.request;
  if (InviteVerdict verdict = invite_limiter_.admit(request, now); !verdict.allowed()) {
    respond(server, sip::ResponseBuilder::with_status(*verdict.refusal), now);
    return;
  }
  std::optional<ReferTo> refer_to = parse_refer_to(request);
  if (!refer_to) {
    respond(server, sip::ResponseBuilder::with_status(400), now);
    return;
  }
  auto scheme = refer_to->uri.scheme().kind();
  if (scheme != sip::UriScheme::Sip && scheme != sip::UriScheme::Sips && scheme != sip::UriScheme::Tel) {
    respond(server, sip::ResponseBuilder::with_status(403), now);
    return;
  }
  std::optional<AccountId> owner = account_for_request(request);
  if (!owner) {
    respond(server, sip::ResponseBuilder::with_status(404), now);
    return;
  }
  if (calls_.referrals() >= Referral::kMostHeld) {
    respond(server, sip::ResponseBuilder::with_status(486), now);
    return;
  }
  Referral record;
  record.account = *owner;
  if (auto cseq = request.cseq()) record.refer_notify.event_id = cseq->number;
  record.refer_notify.refer_transaction = server;
  // The application has 64*T1 to decide, 32 seconds with the usual T1 of 500 ms. After that
  // fire_transfers answers in its place.
  record.lapse_at = now.saturating_add(sixty_four_t1_);
  std::string target(refer_to->uri.text());
  const bool attended = refer_to->replaces.has_value();
  std::optional<std::string> referred_by = refer_to->referred_by;
  record.refer_to = std::move(refer_to);
  // Copied because the record is moved into the table before the deadline can be set, the handle
  // being known only after the insertion.
  const std::optional<util::Instant> lapse_at = record.lapse_at;
  const CallId handle = calls_.insert_referral(std::move(record));
  deadlines_.set(DeadlineKind::ReferralDecision, handle, lapse_at);
  calls_.note_received_refer(server, handle);
  events_.push_back(agent_events::ReferralRequested{handle, *owner, std::move(target), attended,
                                                    std::move(referred_by), request});
}

// Only a subscription that has started and not ended can be refreshed: expires_at is empty while
// the REFER awaits its decision and after the end. An id in the Event must match the CSeq of the
// REFER; a SUBSCRIBE without an id is accepted.
void UserAgent::refresh_refer_subscription(CallId handle, const ev::IncomingInDialog& subscribe, util::Instant now) {
  const TransactionId server = TransactionId::of(TransactionKind::NonInviteServer, subscribe.transaction);
  std::optional<ReferNotify> record = referral_of(handle);
  std::optional<uint32_t> named = refer_event_id(subscribe.request);
  if (!record || !record->expires_at || record->finished || (named && named != record->event_id)) {
    respond(server, sip::ResponseBuilder::with_status(403), now);
    return;
  }
  // The period asked for can shorten the usual one but not lengthen it. With no Expires, or one
  // whose value doesn't fit, the full period is granted.
  uint64_t granted = kReferSubscriptionSeconds;
  if (auto expires = subscribe.request.expires(); expires && expires->fits) {
    granted = std::min<uint64_t>(expires->value, kReferSubscriptionSeconds);
  }
  std::optional<NotifyRoute> route = referral_dialog(handle, now);
  sip::ResponseBuilder ok = sip::ResponseBuilder::with_status(200).header(sip::HeaderKind::Expires, util::decimal(granted));
  if (route && !route->contact.empty()) ok = std::move(ok).with_contact(route->contact);
  // If the 200 can't be sent, the old expiry stands and no NOTIFY follows.
  if (!endpoint_.respond_non_invite(server, ok, now)) return;
  // Expires: 0 ends the subscription, with a closing NOTIFY that repeats the last status.
  if (granted == 0) {
    report_transfer_final(handle, record->last_status, kReferEndedTimeout, now);
    return;
  }
  // The record above is a copy, so the new expiry has to be written to the live one.
  ReferNotify* live = referral_record(handle);
  live->expires_at = now.saturating_add(util::Duration::from_secs(granted));
  set_refer_expiry(handle, live->expires_at);
  // Each refresh is followed by a NOTIFY with the present state, even if nothing has changed since
  // the last one.
  send_refer_notify(handle, sipfrag_status_line(live->last_status), active_state(granted), now);
}

// --- Outcomes of a call's REFER, INFO and NOTIFY ---

bool UserAgent::handle_call_request_outcome(const endpoint::EndpointEvent& event, util::Instant now) {
  if (const auto* ended = std::get_if<ev::TransactionTerminated>(&event)) {
    // A received REFER whose transaction ended unanswered is dropped.
    if (ended->transaction.kind != TransactionKind::NonInviteServer) return false;
    std::optional<CallId> received = calls_.take_received_refer(ended->transaction);
    if (!received) return false;
    const CallId owner = *received;
    Call* held = find_call(owner);
    // The transactions are compared because the record may by now belong to a newer REFER, or have
    // had its transaction cleared when the subscription started; in both cases it must stay.
    if (held && held->refer_notify && held->refer_notify->refer_transaction == ended->transaction) {
      held->refer_notify.reset();
      held->pending_refer.reset();
    }
    const Referral* referral = calls_.find_referral(owner);
    if (referral != nullptr && referral->refer_notify.refer_transaction == ended->transaction) {
      remove_referral(owner);
    }
    return false;
  }
  std::optional<TransactionId> transaction;
  std::optional<uint16_t> status;
  if (const auto* answered = std::get_if<ev::Response>(&event)) {
    transaction = TransactionId::of(TransactionKind::NonInviteClient, answered->transaction);
    status = answered->status.value;
  } else if (const auto* lost = std::get_if<ev::RequestFailed>(&event)) {
    transaction = TransactionId::of(TransactionKind::NonInviteClient, lost->transaction);
    // A request that got no response is treated as if answered: 408 for a timeout, 503 for other
    // failures.
    status = lost->reason == endpoint::FailureReason::Timeout ? 408 : 503;
  } else {
    return false;
  }
  std::optional<CallRequest> tracked = calls_.request(*transaction);
  if (!tracked) return false;
  const CallRequest request = *tracked;
  const bool refer = request.method == sip::Method::Refer;
  const bool info = request.method == sip::Method::Info;
  if (!refer && !info && request.method != sip::Method::Notify) return false;
  // A provisional response is consumed but leaves the request tracked, since the final one is
  // still to come.
  if (*status < 200) return true;
  untrack_call_request(request.call, *transaction);
  // A 202 only says that the REFER was accepted; the result comes with the NOTIFYs, so the
  // transfer stays under way. A 603 ends it here and is reported as TransferDone.
  if (refer && (*status < 200 || *status >= 300)) {
    Call* held = find_call(request.call);
    // A NOTIFY may already have ended this transfer, or another may have begun; the comparison
    // prevents a second TransferDone or the loss of the newer state.
    if (held && held->outgoing_refer.transaction == *transaction) {
      held->outgoing_refer = OutgoingRefer{};
      events_.push_back(agent_events::TransferDone{request.call, sip::StatusCode{*status}});
    }
  }
  if (info) dtmf_info_answered(*transaction, request.call, *status, now);
  return true;
}

// --- The tick ---

void UserAgent::fire_transfers(util::Instant now) {
  for (DeadlineKind kind : {DeadlineKind::CallRefer, DeadlineKind::ReferralRefer}) {
    for (CallId handle : deadlines_.due(kind, now)) {
      deadlines_.clear(kind, handle);
      std::optional<ReferNotify> record = referral_of(handle);
      report_transfer_final(handle, record ? record->last_status : 100, kReferEndedTimeout, now);
    }
  }
  for (CallId handle : deadlines_.due(DeadlineKind::ReferralDecision, now)) {
    deadlines_.clear(DeadlineKind::ReferralDecision, handle);
    const Referral* found = calls_.find_referral(handle);
    // A referral whose target was taken or whose REFER was answered has been decided, so its
    // deadline has no effect.
    if (found == nullptr || !found->refer_to || !found->refer_notify.refer_transaction) continue;
    // Copied out because remove_referral destroys the record. The handle in the event below then
    // names a referral that is already gone.
    TransactionId server = *found->refer_notify.refer_transaction;
    remove_referral(handle);
    respond(server, sip::ResponseBuilder::with_status(408), now);
    events_.push_back(agent_events::ReferralLapsed{handle, sip::StatusCode{408}});
  }
}

}  // namespace tavrin::ua
