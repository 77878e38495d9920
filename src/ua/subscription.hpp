// Client subscriptions (RFC 6665, subscriber side): what a subscription asks
// for (SubscribeRequest), the record the agent keeps for each one
// (Subscription: its phase, dialog, tags, timers, failures and the documents
// its NOTIFYs brought), and the small rules the agent applies to them: the
// end reason of a terminating Subscription-State, and the merge of a
// dialog-info document into the dialogs a subscription watches.
// The agent's operations on subscriptions live in agent_subscribe.cpp and
// agent_subscribe_notify.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dialog/dialog_handle.hpp"
#include "core/sip/raw_message.hpp"
#include "core/sip/uri.hpp"
#include "core/transaction/transaction_id.hpp"
#include "ua/agent_event.hpp"
#include "ua/documents/conference_info.hpp"
#include "ua/documents/dialog_info.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

struct MessageSummary;

// What a subscription asks for, fixed when it is made.
struct SubscribeRequest {
  static constexpr util::Duration kDefaultExpiry = util::Duration::from_secs(3600);

  // Where the SUBSCRIBE goes instead of the account's own server.
  struct Destination {
    TransportNumber transport = 0;
    util::SocketAddress address;
  };

  // The Event value and the expiry lead: every NOTIFY reads them, the
  // rest only a SUBSCRIBE.
  std::string package;                 // the Event value, sent as written
  util::Duration expires = kDefaultExpiry;  // whole seconds go out in Expires
  // Extra header fields of every SUBSCRIBE; one whose name is no header
  // name is skipped when the request is written.
  std::vector<std::pair<std::string, std::string>> headers;
  sip::SipUri target;                  // the Request-URI, and in angle brackets the To value
  std::optional<std::string> accept;   // none: no Accept field
  std::optional<Destination> destination;

  // A request for the package at the target: 3600 s, no Accept, no
  // destination, no extra fields.
  static SubscribeRequest create(sip::SipUri target, std::string_view package);
  // The same request with that Accept value, replacing any.
  SubscribeRequest with_accept(std::string_view accept) &&;
};

// What a subscription's timer does when it fires.
enum class SubscriptionTimer : uint8_t { AwaitNotify, Refresh, Resubscribe };

// The most dialogs one subscription keeps from its dialog-info documents.
inline constexpr size_t kMaxSubscriptionDialogs = 512;
// The most siblings one subscription's forked notifiers make and hold at a
// time; a NOTIFY from one more new notifier is answered 481.
inline constexpr size_t kMaxSubscriptionSiblings = 16;

// The record of one subscription. A new one is Requesting with nothing
// granted, no dialog, no timer and no documents.
struct Subscription {
  Subscription(SubscribeRequest asked, AccountId owner) : account(owner), request(std::move(asked)) {}

  // What a NOTIFY reads and writes comes first, next to the request's
  // package, so that one lands on a few cache lines of the record.
  SubscribeState phase = SubscribeState::Requesting;
  bool ending = false;  // the Expires 0 SUBSCRIBE went out
  SubscriptionTimer timer = SubscriptionTimer::AwaitNotify;
  // Made for a forked notifier. Once the subscription it was forked from is
  // gone it makes no siblings of its own, so forks never multiply.
  bool sibling = false;
  AccountId account = 0;
  uint32_t cseq = 0;      // of the last SUBSCRIBE sent outside a dialog
  uint32_t failures = 0;  // since the last success, saturating
  std::optional<dialog::DialogHandle> dialog;
  util::Duration granted;
  std::optional<util::Instant> expires_at;
  std::optional<util::Instant> timer_at;
  // Until then a NOTIFY from another notifier makes a sibling subscription.
  std::optional<util::Instant> fork_until;
  std::optional<uint32_t> dialog_version;
  std::vector<WatchedDialog> dialogs;
  std::optional<std::string> remote_tag;
  SubscribeRequest request;
  std::shared_ptr<const std::string> call_id;
  std::string local_tag;
  // The subscription whose notifier forked to make this one (siblings of a
  // sibling count against the first), while that one is held.
  std::optional<SubscriptionId> forked_from;
  std::optional<sip::RawMessage> challenge;  // the last 401 or 407, until the next SUBSCRIBE
  // A challenged SUBSCRIBE whose resend waits for a stream transport.
  std::optional<transaction::TransactionId> resend_waiting;
  ConferenceInfo conference;
  std::shared_ptr<const MessageSummary> message_summary;
  std::shared_ptr<const Presence> presence;

  // Whether its phase shows documents (Pending or Active).
  bool live() const { return phase == SubscribeState::Pending || phase == SubscribeState::Active; }
  // Forgets every document its NOTIFYs brought.
  void clear_documents();
};

// The end reason of a terminating Subscription-State by its reason
// parameter (compared ignoring ASCII case); no reason or another word is
// Unstated.
SubscriptionEnd terminated_reason(std::optional<std::string_view> reason);
// Whether a terminating reason ends the subscription for good (rejected,
// noresource, invariant) rather than retrying it.
bool reason_ends_subscription(SubscriptionEnd reason);

// What merging one dialog-info document did.
struct DialogInfoMerge {
  bool taken = false;   // false: a stale document (lower version), nothing changed
  bool missed = false;  // a partial document out of sequence: full state is wanted
};

// Merges a document into the watched dialogs: a version below the held one
// is dropped; a full document replaces the list; each dialog replaces the
// one with the same id or is appended while fewer than 512 are held; then
// terminated dialogs leave the list.
DialogInfoMerge merge_dialog_info(std::vector<WatchedDialog>& dialogs, std::optional<uint32_t>& version,
                                  const DialogInfo& document);

}  // namespace tavrin::ua
