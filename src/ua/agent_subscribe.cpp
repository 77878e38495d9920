// Client subscriptions in the agent: making a subscription, its SUBSCRIBEs
// (the first, refreshes in its dialog, new ones after a failure, the Expires
// 0 that ends it), the outcomes of those SUBSCRIBEs (stage 10 of the event
// loop with the NOTIFYs of agent_subscribe_notify.cpp), the retry backoff,
// forked siblings, the tick's timers, challenged SUBSCRIBEs and the ones
// waiting for a stream transport.
#include <algorithm>

#include "core/sip/event_values.hpp"
#include "ua/agent_errors.hpp"
#include "ua/registrar_answer.hpp"
#include "ua/user_agent.hpp"
#include "ua/waiting_resend.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

namespace ev = endpoint::events;
using transaction::TransactionId;
using transaction::TransactionKind;

// SUBSCRIBE is a non-INVITE request, so events about it carry only a slot. This builds the same
// key that send_subscribe and resubscribe_in_dialog tracked, so subscription_of can find the
// owner.
TransactionId client(const transaction::SlotHandle& slot) {
  return TransactionId::of(TransactionKind::NonInviteClient, slot);
}

// Counters must not wrap to 0, because 0 has a meaning here: a cseq of 0 says nothing was sent
// under this Call-ID, and a failures count of 0 can allow a retry with no wait.
uint32_t saturating_increment(uint32_t value) { return value == UINT32_MAX ? value : value + 1; }

// Expires is capped to 32 bits: a request for 5000000000 seconds is written as 4294967295.
std::string expires_text(util::Duration expires) {
  return std::to_string(std::min<uint64_t>(expires.secs(), UINT32_MAX));
}

// The statuses that end a subscription whose refresh they answer.
bool ends_refreshed_subscription(uint16_t status) {
  // Statuses outside this set leave a refreshed subscription standing. A 503, for instance, leads
  // subscribe_answered to try the refresh again later in the same dialog.
  return status == 404 || status == 405 || status == 410 || status == 416 || (status >= 480 && status <= 485) ||
         status == 604;
}

}  // namespace

// An open stream connection to the account's address is preferred; without one, the request goes
// out on the account's own transport.
TransportId UserAgent::account_request_transport(const Account& account) const {
  if (account.stream_protocol) {
    if (auto open = endpoint_.find_transport(*account.stream_protocol, account.address)) return *open;
  }
  return account.transport;
}

// --- Making and sending ---

std::expected<SubscriptionId, AgentError> UserAgent::subscribe(AccountId id, const SubscribeRequest& request,
                                                              util::Instant now) {
  // The returned id means only that a record was made. If the SUBSCRIBE cannot be sent,
  // send_subscribe erases the record and queues SubscriptionEnded, so the id may already be
  // unknown when the caller gets it.
  auto made = add_subscription(id, request);
  if (!made) return made;
  send_subscribe(*made, now);
  run_endpoint_events(now);
  return made;
}

// The Call-ID and local tag are set before the insert because match_notify looks subscriptions up
// by that pair. Nothing is sent here.
std::expected<SubscriptionId, AgentError> UserAgent::add_subscription(AccountId id, const SubscribeRequest& request) {
  if (!accounts_.contains(id)) return std::unexpected(agent_errors::no_such_account());
  Subscription record(request, id);
  record.call_id = std::make_shared<const std::string>(endpoint_.new_tag());
  record.local_tag = endpoint_.new_tag();
  return subscriptions_.insert(std::move(record));
}

// Sends a SUBSCRIBE outside any dialog, for a first try, a retry or a stale record. The record
// changes only once the endpoint has accepted the request. Each failure on the way finishes the
// subscription instead of scheduling a retry, so callers must check that the id still exists
// afterwards.
void UserAgent::send_subscribe(SubscriptionId id, util::Instant now) {
  Subscription* found = subscriptions_.find(id);
  if (found == nullptr) return;
  Subscription& record = *found;
  const Account* owner = account(record.account);
  if (owner == nullptr) return finish_subscription(id, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt);

  TransportId transport = 0;
  util::SocketAddress destination;
  // Stays empty when the request goes to the account's own address; it is filled only for a
  // destination the application named, which takes precedence.
  std::optional<RequestDestination> asked;
  if (record.request.destination) {
    transport = record.request.destination->transport;
    destination = record.request.destination->address;
    asked = RequestDestination{transport, destination};
  } else if (owner->address_known) {
    transport = account_request_transport(*owner);
    destination = owner->address;
  } else {
    return finish_subscription(id, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt);
  }
  std::optional<RegistrarInfo> binding = live_binding(record.account, asked, now);
  const SubscribeRequest& request = record.request;

  sip::OutgoingRequest subscribe =
      sip::OutgoingRequest(sip::Method::Subscribe, request.target, transport, destination)
          .with_to("<" + std::string(request.target.text()) + ">")
          .with_from(owner->from_value() + ";tag=" + record.local_tag)
          .with_call_id(record.call_id)
          .with_contact(contact_with_gruu(*owner, binding ? &*binding : nullptr, headers_ask_privacy(request.headers)))
          .header(sip::HeaderKind::Event, request.package)
          .header(sip::HeaderKind::Expires, expires_text(request.expires));
  // The record's own count is raised only after a successful send. A new record has cseq 0, so its
  // first SUBSCRIBE carries 1 and the record then also holds 1.
  subscribe.first_cseq = saturating_increment(record.cseq);
  if (owner->instance_id) subscribe = std::move(subscribe).header(sip::HeaderKind::Supported, "gruu");
  if (binding) {
    for (const auto& route : binding->service_route) subscribe = std::move(subscribe).route(route);
  }
  if (request.accept) subscribe = std::move(subscribe).header(sip::HeaderKind::Accept, *request.accept);
  for (const auto& [name, value] : request.headers) {
    // A header whose name maps to no known kind is left out of the request.
    if (auto kind = sip::header_kind_from_name(name)) subscribe = std::move(subscribe).header(*kind, value);
  }

  auto sent = endpoint_.send_out_of_dialog_with(subscribe, owner->credentials.get(), now);
  if (!sent) return finish_subscription(id, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt);

  record.cseq = saturating_increment(record.cseq);
  record.phase = SubscribeState::Requesting;
  // The old handle is kept aside so that the record can let go of it first; the dialog itself is
  // released further down, once the record's new state is in place.
  std::optional<dialog::DialogHandle> old = record.dialog;
  subscriptions_.set_dialog(id, std::nullopt);
  record.remote_tag.reset();
  record.challenge.reset();
  record.clear_documents();
  record.expires_at.reset();
  // The NOTIFY must arrive within 64 times T1, which is 32 seconds with the usual T1 of 500 ms.
  // The 2xx alone does not stop this timer; handle_notify does, by replacing it with the refresh
  // timer.
  record.timer_at = now.saturating_add(sixty_four_t1_);
  record.timer = SubscriptionTimer::AwaitNotify;
  // The fork window closes at the same instant: until then match_notify may make a sibling for a
  // NOTIFY from another notifier.
  record.fork_until = record.timer_at;
  const AccountId account_id = record.account;
  if (old) release_subscription_dialog(id, *old);
  // Older transactions are dropped before the new one is tracked, so a late answer to an earlier
  // SUBSCRIBE cannot change this record.
  subscriptions_.untrack_all(id);
  subscriptions_.track(*sent, id);
  sync_subscription_deadlines(id);
  events_.push_back(agent_events::Subscribing{id, account_id});
}

// Sends a refresh, or an unsubscribe when expires is 0, in the existing dialog. On an error the
// record is left untouched and the caller decides: refresh_subscription parks, restarts or
// finishes, while unsubscribe finishes. The phase does not change on success, so the application
// sees no new state while a refresh is under way.
std::expected<void, AgentError> UserAgent::resubscribe_in_dialog(SubscriptionId id, dialog::DialogHandle dialog,
                                                                 uint32_t expires, util::Instant now) {
  Subscription* found = subscriptions_.find(id);
  if (found == nullptr) return std::unexpected(agent_errors::no_such_subscription());
  Subscription& record = *found;
  const Account* owner = account(record.account);
  if (owner == nullptr) return std::unexpected(agent_errors::no_such_account());
  std::optional<RequestDestination> asked;
  if (record.request.destination) {
    asked = RequestDestination{record.request.destination->transport, record.request.destination->address};
  }
  std::optional<RegistrarInfo> binding = live_binding(record.account, asked, now);
  const SubscribeRequest& request = record.request;
  sip::DialogRequest subscribe =
      sip::DialogRequest(sip::Method::Subscribe)
          .with_contact(contact_with_gruu(*owner, binding ? &*binding : nullptr, headers_ask_privacy(request.headers)))
          .header(sip::HeaderKind::Event, request.package)
          .header(sip::HeaderKind::Expires, std::to_string(expires));
  if (owner->instance_id) subscribe = std::move(subscribe).header(sip::HeaderKind::Supported, "gruu");
  if (request.accept) subscribe = std::move(subscribe).header(sip::HeaderKind::Accept, *request.accept);
  for (const auto& [name, value] : request.headers) {
    if (auto kind = sip::header_kind_from_name(name)) subscribe = std::move(subscribe).header(*kind, value);
  }
  auto sent = endpoint_.send_in_dialog(dialog, subscribe, now);
  if (!sent) return std::unexpected(agent_errors::send(sent.error()));
  // Replaces the refresh timer: a refresh also has to be confirmed by a NOTIFY, and without one
  // fire_subscriptions starts the subscription over.
  record.timer_at = now.saturating_add(sixty_four_t1_);
  record.timer = SubscriptionTimer::AwaitNotify;
  record.challenge.reset();
  subscriptions_.untrack_all(id);
  subscriptions_.track(*sent, id);
  sync_subscription_deadlines(id);
  return {};
}

// A record without a dialog has nothing to refresh in, so it gets a new SUBSCRIBE. The record may
// be gone on return, since several of the outcomes finish it.
void UserAgent::refresh_subscription(SubscriptionId id, util::Instant now) {
  const Subscription* found = subscriptions_.find(id);
  if (found == nullptr) return;
  if (!found->dialog) return send_subscribe(id, now);
  const dialog::DialogHandle dialog = *found->dialog;
  uint32_t expires = static_cast<uint32_t>(std::min<uint64_t>(found->request.expires.secs(), UINT32_MAX));
  auto sent = resubscribe_in_dialog(id, dialog, expires, now);
  if (sent) return;
  // A refresh too large for a datagram waits for a stream transport.
  if (sent.error().send == endpoint::SendErrorKind::NeedsStreamTransport) {
    // The record is not changed while the request is parked, so an expiry already set keeps
    // running.
    return park_oversize_request(
        ParkedRequest{.kind = ParkedKind::Subscribe, .dialog = dialog, .subscription = id});
  }
  // The endpoint ended the dialog (a 408 or 481 to a request in it ends its
  // usage): the subscription starts again as a new one.
  if (sent.error().send == endpoint::SendErrorKind::NoSuchDialog) {
    return subscription_failed(id, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt, std::nullopt, now);
  }
  finish_subscription(id, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt);
}

// Used when a NOTIFY shows that a document was missed or that the full state is needed again.
void UserAgent::refresh_subscription_if_idle(SubscriptionId id, util::Instant now) {
  const Subscription* found = subscriptions_.find(id);
  if (found == nullptr) return;
  // An armed AwaitNotify timer means a SUBSCRIBE is already out and its NOTIFY is still due, so a
  // second one would be redundant. Both fields are tested because timer keeps its last value after
  // timer_at is cleared.
  if (found->timer_at && found->timer == SubscriptionTimer::AwaitNotify) return;
  refresh_subscription(id, now);
}

std::expected<void, AgentError> UserAgent::end_subscription(SubscriptionId id, util::Instant now) {
  // The check is made here because unsubscribe ignores an unknown id silently, and the caller
  // needs an error.
  if (!subscriptions_.contains(id)) return std::unexpected(agent_errors::no_such_subscription());
  unsubscribe(id, now);
  run_endpoint_events(now);
  return {};
}

// With a dialog, the record outlives this call and waits for the notifier's terminating NOTIFY.
// Without one, or when the send fails, the subscription ends locally at once.
void UserAgent::unsubscribe(SubscriptionId id, util::Instant now) {
  Subscription* found = subscriptions_.find(id);
  if (found == nullptr) return;
  bool sent = false;
  if (found->dialog) {
    // Makes handle_notify report the terminating NOTIFY as Unsubscribed, whatever reason it gives,
    // instead of possibly retrying.
    found->ending = true;
    sent = resubscribe_in_dialog(id, *found->dialog, 0, now).has_value();
  }
  if (!sent) finish_subscription(id, SubscriptionEnd::Unsubscribed, std::nullopt, std::nullopt);
}

// --- Ending, failing, retrying ---

void UserAgent::finish_subscription(SubscriptionId id, SubscriptionEnd reason, std::optional<sip::StatusCode> status,
                                    std::optional<sip::RawMessage> response) {
  // The final end of a subscription: the id is not valid afterwards, and pointers or references to
  // its record must not be used.
  const Subscription* found = subscriptions_.find(id);
  if (found == nullptr) return;
  // Copied before the erase, which destroys the record holding it.
  std::optional<dialog::DialogHandle> dialog = found->dialog;
  subscriptions_.erase(id);
  // With the record gone, this clears both of its deadlines; it must therefore come after the
  // erase.
  sync_subscription_deadlines(id);
  if (dialog) release_subscription_dialog(id, *dialog);
  // The empty fourth field tells the application that no retry follows; subscription_failed puts
  // the wait there.
  events_.push_back(agent_events::SubscriptionEnded{id, reason, status, std::nullopt, std::move(response)});
}

// Ends the present subscription but keeps its id and request, and schedules a new attempt under a
// new Call-ID and local tag. Use finish_subscription when no retry is wanted, and
// schedule_subscription_retry to keep the dialog.
void UserAgent::subscription_failed(SubscriptionId id, SubscriptionEnd reason, std::optional<sip::StatusCode> status,
                                    std::optional<sip::RawMessage> response,
                                    std::optional<util::Duration> retry_after, util::Instant now) {
  // This tag is never sent: its hex digits are the draw that location_retry_delay takes for the
  // wait.
  std::string draw = endpoint_.new_tag();
  std::string call_id = endpoint_.new_tag();
  std::string local_tag = endpoint_.new_tag();
  Subscription* found = subscriptions_.find(id);
  if (found == nullptr) return;
  Subscription& record = *found;
  const uint32_t before = record.failures;
  record.failures = saturating_increment(record.failures);
  // A first failure through Deactivated or Timeout retries with no wait. If the next attempt fails
  // the same way before a 2xx or a NOTIFY has reset the count, before is 1 and the delay is
  // computed for 2 failures. Other reasons get a computed delay from the first failure on.
  util::Duration wait = before == 0 && (reason == SubscriptionEnd::Deactivated || reason == SubscriptionEnd::Timeout)
                            ? util::Duration::zero()
                            : location_retry_delay(record.failures, parse_hex_u32(draw));
  // Retry-After can only lengthen the wait: with a computed 30 s, a value of 120 gives 120 s, and
  // a value of 10 leaves 30 s.
  if (retry_after && *retry_after > wait) wait = util::Duration::from_secs(retry_after->secs());
  std::optional<dialog::DialogHandle> old = record.dialog;
  subscriptions_.set_dialog(id, std::nullopt);
  record.ending = false;
  record.phase = SubscribeState::Retrying;
  record.challenge.reset();
  record.remote_tag.reset();
  record.expires_at.reset();
  record.fork_until.reset();
  record.timer_at = now.saturating_add(wait);
  record.timer = SubscriptionTimer::Resubscribe;
  // Numbering starts again because the Call-ID is new: the next send_subscribe will use CSeq 1.
  record.cseq = 0;
  subscriptions_.set_identity(id, std::make_shared<const std::string>(std::move(call_id)), std::move(local_tag));
  record.clear_documents();
  // The SUBSCRIBE in flight answers for the old Call-ID: its outcome no longer counts.
  subscriptions_.untrack_all(id);
  sync_subscription_deadlines(id);
  if (old) release_subscription_dialog(id, *old);
  events_.push_back(agent_events::SubscriptionEnded{id, reason, status, wait, std::move(response)});
}

// Only the timer moves: dialog, Call-ID, phase and expiry stay, and no event is queued. The
// subscription still runs until expires_at, which ends it if no refresh succeeds in time.
void UserAgent::schedule_subscription_retry(SubscriptionId id, std::optional<util::Duration> retry_after,
                                            util::Instant now) {
  Subscription* found = subscriptions_.find(id);
  if (found == nullptr) return;
  Subscription& record = *found;
  record.failures = saturating_increment(record.failures);
  util::Duration wait = location_retry_delay(record.failures, parse_hex_u32(endpoint_.new_tag()));
  if (retry_after && *retry_after > wait) wait = util::Duration::from_secs(retry_after->secs());
  record.timer_at = now.saturating_add(wait);
  record.timer = SubscriptionTimer::Refresh;
  sync_subscription_deadlines(id);
}

// The sibling shares the Call-ID and local tag, so NOTIFYs for either record find both as
// candidates and the remote tag tells them apart. It starts without a dialog, which handle_notify
// then makes from the same NOTIFY. The insert changes the table, so lists taken from it earlier
// must not be read again.
std::optional<SubscriptionId> UserAgent::clone_subscription_request(SubscriptionId id) {
  const Subscription* found = subscriptions_.find(id);
  if (found == nullptr) return std::nullopt;
  const Subscription& original = *found;
  // Siblings of a sibling count against the subscription that forked first;
  // a sibling whose first is gone makes none.
  if (original.sibling && !original.forked_from) return std::nullopt;
  // If 3 forked into 7 and a further fork is found through 7, the new sibling is counted against
  // 3, so chains of forks cannot get around the limit.
  const SubscriptionId origin = original.forked_from.value_or(id);
  if (subscriptions_.siblings_of(origin) >= kMaxSubscriptionSiblings) return std::nullopt;
  Subscription sibling(original.request, original.account);
  sibling.forked_from = origin;
  sibling.sibling = true;
  sibling.call_id = original.call_id;
  sibling.local_tag = original.local_tag;
  // handle_notify passes this as the CSeq floor when it accepts the sibling's dialog, since that
  // dialog comes from a SUBSCRIBE already sent with this number.
  sibling.cseq = original.cseq;
  // Serves as the duration when the sibling's first NOTIFY carries no expires.
  sibling.granted = original.granted;
  return subscriptions_.insert(std::move(sibling));
}

// Moves the subscription from the challenged transaction to the one that carries credentials.
// Clearing the challenge keeps finish_unanswered_subscribes from ending it. The count rises
// because the resend is a new request with its own CSeq; 0 is returned when the subscription is
// gone.
uint32_t UserAgent::rekey_pending_subscribe(SubscriptionId id, TransactionId old, TransactionId fresh) {
  subscriptions_.untrack(old);
  subscriptions_.track(fresh, id);
  Subscription* found = subscriptions_.find(id);
  if (found == nullptr) return 0;
  found->challenge.reset();
  found->resend_waiting.reset();
  found->cseq = saturating_increment(found->cseq);
  return found->cseq;
}

// More than one record can hold the same dialog, so it is dropped only when no record other than
// this one still does.
void UserAgent::release_subscription_dialog(SubscriptionId id, dialog::DialogHandle dialog) {
  if (subscriptions_.dialog_held_by_other(id, dialog)) return;
  endpoint_.drop_dialog(dialog);
}

// deadlines_ mirrors expires_at and timer_at. Call this after changing either field or erasing the
// record; otherwise the tick acts on old times or misses new ones.
void UserAgent::sync_subscription_deadlines(SubscriptionId id) {
  const Subscription* found = subscriptions_.find(id);
  if (found == nullptr) {
    deadlines_.clear(DeadlineKind::SubscriptionExpiry, id);
    deadlines_.clear(DeadlineKind::SubscriptionAction, id);
    return;
  }
  deadlines_.set(DeadlineKind::SubscriptionExpiry, id, found->expires_at);
  deadlines_.set(DeadlineKind::SubscriptionAction, id, found->timer_at);
}

// --- The recovery ladder ---

uint64_t UserAgent::mark_subscriptions_stale(AccountId account) {
  uint64_t marked = 0;
  for (SubscriptionId id : subscriptions_.of_account(account)) {
    Subscription& record = *subscriptions_.find(id);
    // Retrying without a timer is the stale mark that resubscribe_stale looks for. After
    // subscription_failed the phase is also Retrying, but a timer is set, so those records keep
    // their own schedule.
    record.phase = SubscribeState::Retrying;
    record.timer_at.reset();
    record.expires_at.reset();
    record.fork_until.reset();
    sync_subscription_deadlines(id);
    ++marked;
  }
  return marked;
}

bool UserAgent::resubscribe_stale(util::Instant now) {
  // A recovery rung, not a per-event pass: it looks at every subscription.
  std::vector<SubscriptionId> stale;
  // The ids are collected before anything is sent, because send_subscribe can erase records.
  for (SubscriptionId id : subscriptions_.ids()) {
    const Subscription& record = *subscriptions_.find(id);
    if (record.phase == SubscribeState::Retrying && !record.timer_at) stale.push_back(id);
  }
  // Becomes true when at least one stale subscription is still there after its send; a failed send
  // erases the record.
  bool standing = false;
  for (SubscriptionId id : stale) {
    auto call_id = std::make_shared<const std::string>(endpoint_.new_tag());
    subscriptions_.set_identity(id, std::move(call_id), endpoint_.new_tag());
    // Goes with the new Call-ID set just above, so the SUBSCRIBE is numbered 1.
    subscriptions_.find(id)->cseq = 0;
    send_subscribe(id, now);
    standing = standing || subscriptions_.contains(id);
  }
  return standing;
}

// --- Queries ---

const Subscription* UserAgent::subscription(SubscriptionId id) const { return subscriptions_.find(id); }

// Returns the phase as a plain number, with kNoSuchRecord standing for an unknown id.
uint8_t UserAgent::subscription_state(SubscriptionId id) const {
  const Subscription* record = subscription(id);
  return record ? static_cast<uint8_t>(record->phase) : kNoSuchRecord;
}

// Null means unknown or not live, while an empty list means live with no dialogs known. The
// pointer leads into the record and is void once the record is erased.
const std::vector<WatchedDialog>* UserAgent::watched_dialogs(SubscriptionId id) const {
  const Subscription* record = subscription(id);
  return record && record->live() ? &record->dialogs : nullptr;
}

const ConferenceInfo* UserAgent::conference_of(SubscriptionId id) const {
  const Subscription* record = subscription(id);
  // Without an entity no conference document has been taken in yet, so there is nothing to show.
  if (!record || !record->live() || !record->conference.entity) return nullptr;
  return &record->conference;
}

std::optional<SubscriptionId> UserAgent::subscription_of(TransactionId transaction) const {
  return subscriptions_.of_transaction(transaction);
}

// --- Timers (the tick) ---

void UserAgent::fire_subscriptions(util::Instant now) {
  // Expiry comes first: a subscription that is both expired and due for a refresh is finished
  // here, which clears its action deadline, so no SUBSCRIBE is sent for it below.
  for (SubscriptionId id : deadlines_.due(DeadlineKind::SubscriptionExpiry, now)) {
    const Subscription* record = subscription(id);
    if (record && record->expires_at && *record->expires_at <= now) {
      finish_subscription(id, SubscriptionEnd::Expired, std::nullopt, std::nullopt);
    }
  }
  std::vector<SubscriptionId> due = deadlines_.due(DeadlineKind::SubscriptionAction, now);
  // Ascending ids give the actions a fixed order, independent of how the deadlines are stored.
  std::sort(due.begin(), due.end());
  // The timers are copied before any of them runs, so a timer armed by one action waits for a
  // later tick instead of firing in this pass.
  std::vector<std::pair<SubscriptionId, SubscriptionTimer>> actions;
  for (SubscriptionId id : due) {
    const Subscription* record = subscription(id);
    if (record && record->timer_at && *record->timer_at <= now) actions.emplace_back(id, record->timer);
  }
  for (const auto& [id, timer] : actions) {
    Subscription* found = subscriptions_.find(id);
    if (found == nullptr) continue;
    // Cleared before the action so that the same deadline cannot fire twice; the action arms
    // whatever timer comes next.
    found->timer_at.reset();
    found->fork_until.reset();
    sync_subscription_deadlines(id);
    switch (timer) {
      case SubscriptionTimer::AwaitNotify:
        subscription_failed(id, SubscriptionEnd::NoNotify, std::nullopt, std::nullopt, std::nullopt, now);
        break;
      case SubscriptionTimer::Refresh: refresh_subscription(id, now); break;
      case SubscriptionTimer::Resubscribe: send_subscribe(id, now); break;
    }
  }
}

// --- Outcomes of SUBSCRIBEs (stage 10 of the event loop, with the NOTIFYs) ---

bool UserAgent::handle_subscription_event(const endpoint::EndpointEvent& event, util::Instant now) {
  // Returns true when the event was for a subscription and has been dealt with, false when other
  // stages should look at it.
  const sip::RawMessage* notify = nullptr;
  std::optional<TransactionId> server;
  if (const auto* incoming = std::get_if<ev::IncomingOutOfDialog>(&event)) {
    notify = &incoming->request;
    server = TransactionId::of(TransactionKind::NonInviteServer, incoming->transaction);
  } else if (const auto* incoming = std::get_if<ev::IncomingInDialog>(&event)) {
    // A NOTIFY in a call's dialog belongs to the call's transfer.
    if (call_of_dialog(incoming->dialog)) return false;
    notify = &incoming->request;
    server = TransactionId::of(TransactionKind::NonInviteServer, incoming->transaction);
  }
  if (notify) {
    auto method = notify->request_method();
    if (!method || !method->is(sip::Method::Notify)) return false;
    // The Event value read once, for the match and for the handling.
    const auto event = notify->event();
    // match_notify has already answered a NOTIFY that it matches to nothing, so the event counts
    // as handled either way.
    if (std::optional<SubscriptionId> id = match_notify(*server, *notify, event, now)) {
      handle_notify(id, *server, *notify, event, now);
    }
    return true;
  }

  // Digest and token challenges are treated alike from here on. The transaction has to be tracked
  // still, which is why the response branch below keeps 401 and 407 tracked.
  std::optional<TransactionId> challenged;
  if (const auto* digest = std::get_if<ev::Challenged>(&event)) challenged = digest->transaction;
  if (const auto* token = std::get_if<ev::TokenChallenged>(&event)) challenged = token->transaction;
  if (challenged) {
    std::optional<SubscriptionId> id = subscription_of(*challenged);
    if (!id) return false;
    answer_subscribe_challenge(*id, *challenged, now);
    return true;
  }

  if (const auto* response = std::get_if<ev::Response>(&event)) {
    // Looked up before the untrack below, which removes the entry that leads to the id.
    std::optional<SubscriptionId> id = subscription_of(client(response->transaction));
    if (!id) return false;
    const uint16_t status = response->status.value;
    // A provisional response is consumed without effect, and the transaction stays tracked for its
    // final one.
    if (status < 200) return true;
    // The SUBSCRIBE is answered; a challenged one stays keyed for its resend.
    if (status != 401 && status != 407) subscriptions_.untrack(client(response->transaction));
    subscribe_answered(*id, response->response, now);
    return true;
  }

  if (const auto* failed = std::get_if<ev::RequestFailed>(&event)) {
    const TransactionId transaction = client(failed->transaction);
    std::optional<SubscriptionId> id = subscription_of(transaction);
    if (!id) return false;
    subscriptions_.untrack(transaction);
    // With a dialog, the subscription may still stand at the notifier, so only the refresh is
    // tried again. Without one there is nothing to keep, and a new attempt with a new identity is
    // scheduled.
    if (subscriptions_.find(*id)->dialog) {
      schedule_subscription_retry(*id, std::nullopt, now);
    } else {
      subscription_failed(*id, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt, std::nullopt, now);
    }
    return true;
  }

  // The event is not consumed: false is returned even when subscriptions were affected, since a
  // lost flow concerns other users of the transport too.
  if (const auto* failed = std::get_if<ev::FlowFailed>(&event)) subscriptions_lost_flow(failed->transport, now);
  return false;
}

// Handles final responses only. Phase and timer are left alone on a 2xx, because it is the NOTIFY
// that makes a subscription pending or active.
void UserAgent::subscribe_answered(SubscriptionId id, const sip::RawMessage& response, util::Instant now) {
  Subscription& record = *subscriptions_.find(id);
  // A response whose status does not read counts as a 500, which leads to a retry and not to an
  // end.
  const uint16_t status = response.status().value_or(sip::StatusCode{500}).value;
  const sip::StatusCode code{status};
  if (status < 300) {
    record.failures = 0;
    // The notifier may shorten the time: asked for 3600 and answered with 600, the subscription
    // expires 600 s from now. A missing or too large Expires means the requested time, and a
    // granted 0 leaves no expiry at all.
    auto expires = response.expires();
    record.granted = expires && expires->fits ? util::Duration::from_secs(expires->value)
                                              : util::Duration::from_secs(record.request.expires.secs());
    record.expires_at = record.granted.is_zero() ? std::nullopt : std::optional(now.saturating_add(record.granted));
    sync_subscription_deadlines(id);
    return;
  }
  if (status == 401 || status == 407) {
    // The response is kept so that, if no credentials answer it, finish_unanswered_subscribes can
    // report it to the application.
    subscriptions_.hold_challenge(id, response);
    return;
  }
  if (status == 489) return finish_subscription(id, SubscriptionEnd::BadEvent, code, response);
  // No NOTIFY has made a dialog yet, so there is no earlier state to protect. A 302 ends as
  // Redirected, a 404 or 603 as Refused, and a 503 is retried after at least its Retry-After.
  if (!record.dialog) {
    if (status < 400) return finish_subscription(id, SubscriptionEnd::Redirected, code, response);
    if (status >= 500 && status < 600) {
      return subscription_failed(id, SubscriptionEnd::Unreachable, code, response, retry_after_seconds(response), now);
    }
    return finish_subscription(id, SubscriptionEnd::Refused, code, response);
  }
  // Unlike other 5xx answers to a refresh, a 501 gives up the dialog and starts over with a new
  // subscription.
  if (status == 501) {
    return subscription_failed(id, SubscriptionEnd::Unreachable, code, response, std::nullopt, now);
  }
  if (ends_refreshed_subscription(status)) return finish_subscription(id, SubscriptionEnd::Refused, code, response);
  schedule_subscription_retry(id, retry_after_seconds(response), now);
}

void UserAgent::subscriptions_lost_flow(TransportId transport, util::Instant now) {
  // The accounts holding subscriptions, then the live subscriptions of those
  // on the transport, in ascending order.
  std::vector<SubscriptionId> lost;
  // The ids are gathered before any is failed, because subscription_failed changes the table being
  // walked.
  for (AccountId id : subscriptions_.accounts()) {
    const Account* owner = account(id);
    if (owner == nullptr || owner->transport != transport) continue;
    for (SubscriptionId held : subscriptions_.of_account(id)) {
      if (subscriptions_.find(held)->live()) lost.push_back(held);
    }
  }
  std::sort(lost.begin(), lost.end());
  for (SubscriptionId id : lost) {
    // Unreachable is not among the reasons retried at once, so even the first loss waits for the
    // computed delay.
    subscription_failed(id, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt, std::nullopt, now);
  }
}

// --- Challenges and waiting resends ---

void UserAgent::answer_subscribe_challenge(SubscriptionId id, TransactionId challenged, util::Instant now) {
  const Subscription* found = subscriptions_.find(id);
  if (found == nullptr) return;
  // Without credentials that may answer, the sweep ends the subscription with its challenge.
  ChallengeResend resend = resend_challenged(found->account, challenged, now);
  if (resend.kind == ChallengeResend::Kind::Sent) rekey_pending_subscribe(id, challenged, *resend.sent);
  // The challenged transaction is remembered for the later resend, and the waiting mark makes
  // finish_unanswered_subscribes pass this record over.
  if (resend.kind == ChallengeResend::Kind::WaitsForStream) subscriptions_.wait_for_stream(id, challenged);
}

// Ends the subscriptions whose challenge was neither answered nor left waiting for a stream. It
// must run after the challenge events have been handled, or it would end subscriptions that could
// still be answered.
void UserAgent::finish_unanswered_subscribes() {
  std::vector<SubscriptionId> unanswered;
  for (SubscriptionId id : subscriptions_.challenged()) {
    if (!subscriptions_.find(id)->resend_waiting) unanswered.push_back(id);
  }
  for (SubscriptionId id : unanswered) {
    // Moved out first, because finish_subscription erases the record that holds it.
    sip::RawMessage challenge = std::move(*subscriptions_.find(id)->challenge);
    sip::StatusCode status = challenge.status().value_or(sip::StatusCode{401});
    finish_subscription(id, SubscriptionEnd::Refused, status, std::move(challenge));
  }
}

// A resend that goes out late is rekeyed just like an immediate one, so its answer finds the
// subscription under the new transaction.
void UserAgent::resend_waiting_subscribes(util::Instant now) {
  resend_waiting(
      *this, subscriptions_, waiting_resends(subscriptions_, subscriptions_.challenged()),
      [this](SubscriptionId id, TransactionId old, TransactionId fresh) { rekey_pending_subscribe(id, old, fresh); },
      now);
}

bool UserAgent::any_subscribe_waiting() const { return subscriptions_.any_waiting(); }

// Gives up on the resends when no stream transport can be had. They end as Refused with 513,
// Message Too Large, a status set here and not received, so no response goes with it.
void UserAgent::fail_waiting_subscribes() {
  auto waiting = waiting_resends(subscriptions_, subscriptions_.challenged());
  for (const WaitingResend& item : waiting) {
    Subscription& record = *subscriptions_.find(item.owner);
    // The stored authentication state of the challenged transaction is removed too, since no
    // resend will use it any more.
    endpoint_.auth_state().remove(item.challenged);
    record.resend_waiting.reset();
    record.challenge.reset();
    finish_subscription(item.owner, SubscriptionEnd::Refused, sip::StatusCode{513}, std::nullopt);
  }
}

}  // namespace tavrin::ua
