// NOTIFYs of client subscriptions: which subscription a NOTIFY belongs to
// (its own notifier, a subscription still without a dialog, or a sibling
// made for another notifier inside the fork window), the answer (481, 489,
// 400 or 200), the subscriber's dialog made by the first NOTIFY, the
// Subscription-State applied to the phase and timers, and the documents the
// body carries (dialog-info, message summary, conference-info, presence)
// told to the application.
#include <atomic>

#include "core/sip/event_values.hpp"
#include "core/sip/media_type.hpp"
#include "core/sip/name_addr.hpp"
#include "ua/documents/message_summary.hpp"
#include "ua/documents/presence.hpp"
#include "ua/registrar_answer.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

namespace {

using transaction::TransactionId;

bool package_matches(std::string_view package, const sip::EventHeader& event) {
  // A package written exactly as the Event value reads as that same value,
  // and a value matches itself: no second reading.
  if (package == event.text) return true;
  auto own = sip::parse_event(package);
  return own && own->matches(event);
}

// The packages whose documents are read by package, as Event values read once.
const sip::EventHeader& conference_package() {
  static const sip::EventHeader package = *sip::parse_event("conference");
  return package;
}
const sip::EventHeader& presence_package() {
  static const sip::EventHeader package = *sip::parse_event("presence");
  return package;
}

// From or To as the message read it: the reading a received message noted
// as it was parsed, without a copy; else read again into `held`.
[[gnu::noinline, gnu::cold]] const std::expected<sip::NameAddr, sip::HeaderError>& read_address(
    const sip::RawMessage& message, bool to, std::optional<std::expected<sip::NameAddr, sip::HeaderError>>& held) {
  held.emplace(to ? message.to_header() : message.from_header());
  return *held;
}
const std::expected<sip::NameAddr, sip::HeaderError>& address_of(
    const sip::RawMessage& message, bool to, std::optional<std::expected<sip::NameAddr, sip::HeaderError>>& held) {
  if (const sip::NotedAddresses* noted = message.noted_addresses()) [[likely]] {
    return to ? noted->to : noted->from;
  }
  return read_address(message, to, held);
}

// What the address's tag() gives, as a view. A tag found by the reading
// and written with no quote or white space around it is its own unquoted
// text, taken as it stands; any other is unquoted by tag() into `owned`.
[[gnu::noinline, gnu::cold]] std::optional<std::string_view> unquoted_tag(const sip::NameAddr& address,
                                                                         std::optional<sip::MaybeOwned>& owned) {
  owned = address.tag();
  if (!owned) return std::nullopt;
  return owned->view();
}
std::optional<std::string_view> tag_of(const sip::NameAddr& address, std::optional<sip::MaybeOwned>& owned) {
  if (address.tag_looked_up) [[likely]] {
    if (!address.first_tag) return std::nullopt;
    const std::string_view value = address.first_tag->value.value_or(std::string_view{});
    if (value.empty() ||
        (value.front() != '"' && !sip::is_sip_whitespace(value.front()) && !sip::is_sip_whitespace(value.back())))
        [[likely]] {
      return value;
    }
  }
  return unquoted_tag(address, owned);
}

// The body types read here, by the NOTIFY's Content-Type (Other also
// without one, with two, or with one that does not read).
enum class BodyType : uint8_t { Other, DialogInfo, MessageSummary, Pidf };

BodyType body_type(const sip::RawMessage& notify) {
  auto value = notify.single_header(sip::HeaderKind::ContentType);
  if (!value) return BodyType::Other;
  // The value nearly every dialog NOTIFY carries, written exactly so, reads
  // as that type: no parse for it.
  if (*value == "application/dialog-info+xml") return BodyType::DialogInfo;
  auto media = sip::MediaType::parse(*value);
  if (!media) return BodyType::Other;
  if (media->matches("application", "dialog-info+xml")) return BodyType::DialogInfo;
  if (media->matches("application", "simple-message-summary")) return BodyType::MessageSummary;
  if (media->matches("application", "pidf+xml")) return BodyType::Pidf;
  return BodyType::Other;
}

}  // namespace

void UserAgent::respond_status(const TransactionId& transaction, uint16_t status, util::Instant now) {
  sip::ResponseBuilder builder;
  builder.status = status;
  respond(transaction, std::move(builder), now);
}

bool UserAgent::event_matches_package(SubscriptionId id, std::string_view token) const {
  const Subscription* record = subscription(id);
  if (!record) return false;
  auto other = sip::parse_event(token);
  return other && package_matches(record->request.package, *other);
}

std::optional<SubscriptionId> UserAgent::match_notify(TransactionId transaction, const sip::RawMessage& notify,
                                                      const std::expected<sip::EventHeader, sip::HeaderError>& event,
                                                      util::Instant now) {
  auto call_id = notify.call_id();
  std::optional<std::expected<sip::NameAddr, sip::HeaderError>> held_to;
  const auto& to = address_of(notify, true, held_to);
  std::optional<sip::MaybeOwned> owned_to_tag;
  const std::optional<std::string_view> to_tag = to ? tag_of(*to, owned_to_tag) : std::nullopt;
  if (!call_id || !to_tag || to_tag->empty()) {
    respond_status(transaction, 481, now);
    return std::nullopt;
  }
  // The index's own list: every entry already has the NOTIFY's Call-ID and
  // local tag. Nothing below changes the table before the list's last use.
  const std::span<const SubscriptionId> candidates = subscriptions_.named_by_view(*call_id, *to_tag);
  if (candidates.empty()) {
    respond_status(transaction, 481, now);
    return std::nullopt;
  }
  if (!event) {
    respond_status(transaction, 481, now);
    return std::nullopt;
  }
  // Only candidates whose package matches the NOTIFY's Event count; each
  // pass tests its own condition first and the package only then.
  const auto matching = [&](const Subscription& record) { return package_matches(record.request.package, *event); };

  // Its own notifier first, then a subscription still without a dialog.
  std::optional<std::expected<sip::NameAddr, sip::HeaderError>> held_from;
  const auto& from = address_of(notify, false, held_from);
  std::optional<sip::MaybeOwned> owned_from_tag;
  const std::optional<std::string_view> from_tag = from ? tag_of(*from, owned_from_tag) : std::nullopt;
  if (from_tag) {
    for (SubscriptionId id : candidates) {
      const Subscription& record = *subscriptions_.find(id);
      if (record.remote_tag && *record.remote_tag == *from_tag && matching(record)) return id;
    }
  }
  for (SubscriptionId id : candidates) {
    const Subscription& record = *subscriptions_.find(id);
    if (!record.dialog && matching(record)) return id;
  }
  // Another notifier answering the same SUBSCRIBE (a forking proxy). Only a
  // NOTIFY that starts a subscription makes a sibling: a terminating one
  // would make a subscription that at once retries as a new one.
  for (SubscriptionId id : candidates) {
    const Subscription& record = *subscriptions_.find(id);
    if (!record.fork_until || !(*record.fork_until > now) || !matching(record)) continue;
    auto state = notify.subscription_state();
    if (!state) {
      respond_status(transaction, 400, now);
      return std::nullopt;
    }
    if (state->state == sip::SubscriptionState::Terminated) {
      respond_status(transaction, 481, now);
      return std::nullopt;
    }
    // Makes a record: the candidates' list is not read after this.
    std::optional<SubscriptionId> sibling = clone_subscription_request(id);
    if (!sibling) {
      respond_status(transaction, 481, now);
      return std::nullopt;
    }
    events_.push_back(agent_events::SubscriptionForked{id, *sibling});
    return sibling;
  }
  respond_status(transaction, 489, now);
  return std::nullopt;
}

void UserAgent::handle_notify(std::optional<SubscriptionId> id, TransactionId transaction,
                              const sip::RawMessage& notify,
                              const std::expected<sip::EventHeader, sip::HeaderError>& event, util::Instant now) {
  if (!id) return respond_status(transaction, 481, now);
  Subscription* found = subscriptions_.find(*id);
  // The package read as an Event value once, for the match and for the
  // documents read by package below (the record's request never changes).
  std::expected<sip::EventHeader, sip::HeaderError> package;
  // A package written exactly as the NOTIFY's Event value reads as that
  // value (over the NOTIFY's bytes, which outlive this call) and matches it.
  const bool same_text = found != nullptr && event && found->request.package == event->text;
  if (same_text) {
    package = *event;
  } else if (found != nullptr) {
    package = sip::parse_event(found->request.package);
  }
  if (found == nullptr || !event || !package || (!same_text && !package->matches(*event))) {
    return respond_status(transaction, 489, now);
  }
  auto state = notify.subscription_state();
  if (!state) return respond_status(transaction, 400, now);

  Subscription* record = found;
  // The rare turns (the first NOTIFY's dialog, a terminating state, a
  // changed phase, the documents other than dialog-info, a conference's
  // update) are kept out of line, so that a NOTIFY of an active
  // subscription runs through a short stretch of code.
  bool dialog_failed = false;
  if (state->state != sip::SubscriptionState::Terminated && !record->dialog) [[unlikely]] {
    dialog_failed = [&]() __attribute__((noinline, cold)) {
      std::optional<uint32_t> floor;
      if (record->cseq != 0) floor = record->cseq;
      auto dialog = endpoint_.accept_subscription(transaction, floor);
      if (!dialog) return true;
      subscriptions_.set_dialog(*id, *dialog);
      record->remote_tag.reset();
      if (auto from = notify.from_header()) {
        if (auto tag = from->tag()) record->remote_tag = tag->into_string();
      }
      return false;
    }();
  }
  respond_status(transaction, 200, now);
  if (dialog_failed) [[unlikely]] {
    return finish_subscription(*id, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt);
  }

  if (state->state == sip::SubscriptionState::Terminated) [[unlikely]] {
    return [&]() __attribute__((noinline, cold)) {
      if (record->ending) return finish_subscription(*id, SubscriptionEnd::Unsubscribed, std::nullopt, std::nullopt);
      std::optional<sip::MaybeOwned> word = state->reason();
      SubscriptionEnd reason = terminated_reason(word ? std::optional(word->view()) : std::nullopt);
      if (reason_ends_subscription(reason)) return finish_subscription(*id, reason, std::nullopt, std::nullopt);
      std::optional<util::Duration> retry_after;
      if (auto seconds = state->retry_after(); seconds && seconds->fits) {
        retry_after = util::Duration::from_secs(seconds->value);
      }
      return subscription_failed(*id, reason, std::nullopt, std::nullopt, retry_after, now);
    }();
  }

  // Pending, active, or a state this end does not know (taken as active).
  util::Duration granted = record->granted;
  if (auto expires = state->expires(); expires && expires->fits) granted = util::Duration::from_secs(expires->value);
  if (granted.is_zero()) granted = util::Duration::from_secs(record->request.expires.secs());
  const SubscribeState before = record->phase;
  record->granted = granted;
  record->failures = 0;
  record->phase = state->state == sip::SubscriptionState::Pending ? SubscribeState::Pending : SubscribeState::Active;
  const util::Duration refresh_in = util::Duration::from_secs(refresh_in_seconds(granted.secs(), std::nullopt));
  record->expires_at = now.saturating_add(granted);
  record->timer_at = now.saturating_add(refresh_in);
  record->timer = SubscriptionTimer::Refresh;
  sync_subscription_deadlines(*id);
  if (record->phase != before) [[unlikely]] {
    [&]() __attribute__((noinline, cold)) {
      events_.push_back(agent_events::Subscribed{*id, record->phase, granted, refresh_in});
    }();
  }

  std::shared_ptr<const DialogInfo> info;
  bool missed = false;
  const std::string_view body = notify.body();
  // The Content-Type read once for every body type below.
  const BodyType type = body_type(notify);
  if (!body.empty()) {
    if (type == BodyType::DialogInfo) [[likely]] {
      // The document the last NOTIFY was read into serves again once no
      // event shares it (the fence orders its last holder's reads before
      // the writes here); else a new one is made. ThreadSanitizer models no
      // fence and refuses to build one: there it checks the ordering the
      // callers' own locks give.
      if (dialog_document_ && dialog_document_.use_count() == 1) [[likely]] {
#if !defined(__SANITIZE_THREAD__)
        std::atomic_thread_fence(std::memory_order_acquire);
#endif
      } else {
        dialog_document_ = std::make_shared<DialogInfo>();
      }
      if (read_dialog_info_into(body, *dialog_document_)) [[likely]] {
        DialogInfoMerge merged = merge_dialog_info(record->dialogs, record->dialog_version, *dialog_document_);
        missed = merged.missed;
        if (merged.taken) info = dialog_document_;
      }
    } else if (type == BodyType::MessageSummary) {
      [&]() __attribute__((noinline, cold)) {
        auto summary = read_message_summary(body);
        if (!summary) return;
        auto shared = std::make_shared<const MessageSummary>(std::move(*summary));
        record->message_summary = shared;
        MessageClass voice;
        if (const MessageClass* found_class = shared->voice_message()) voice = *found_class;
        events_.push_back(agent_events::MessagesWaiting{*id, shared->waiting, shared->account, voice.new_count,
                                                        voice.old_count, voice.urgent_new, voice.urgent_old});
      }();
    }
  }
  events_.push_back(agent_events::Notified{*id, notify, info});

  // A conference's or presence's document; what follows may send a
  // SUBSCRIBE or end the subscription: the record is not touched after it.
  const bool conference = package->matches(conference_package());
  const bool presence = !conference && type == BodyType::Pidf && package->matches(presence_package());
  if (conference || presence) [[unlikely]] {
    return [&]() __attribute__((noinline, cold)) {
      std::optional<ConferenceUpdate> update;
      if (conference) {
        if (auto handled = handle_conference_notify(record->conference, notify); handled && *handled) update = **handled;
      } else if (auto read = read_pidf(body)) {
        record->presence = std::make_shared<const Presence>(std::move(*read));
        events_.push_back(agent_events::PresenceChanged{*id, record->presence});
      }
      if (missed) refresh_subscription_if_idle(*id, now);
      if (!update) return;
      switch (*update) {
        case ConferenceUpdate::Applied:
          events_.push_back(agent_events::ConferenceChanged{*id, ConferenceUpdate::Applied});
          break;
        case ConferenceUpdate::Resubscribe: refresh_subscription_if_idle(*id, now); break;
        case ConferenceUpdate::Ended:
          events_.push_back(agent_events::ConferenceChanged{*id, ConferenceUpdate::Ended});
          unsubscribe(*id, now);
          break;
        case ConferenceUpdate::Stale:
        case ConferenceUpdate::AwaitingFullState: break;
      }
    }();
  }
  if (missed) refresh_subscription_if_idle(*id, now);
}

}  // namespace tavrin::ua
