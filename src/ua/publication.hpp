// Event state publication (RFC 3903), publisher side: the PUBLISH requests a
// publication sends (PublishRequest) and the record the agent keeps for each
// publication (Publication), with its state machine: at most one PUBLISH in
// flight, a change made meanwhile waiting for the final answer, the entity
// tag of the compositor's SIP-ETag sent back in SIP-If-Match to refresh,
// modify and remove the state, and the refresh and expiry deadlines.
//
// The record only decides; the agent sends what it queues and hands the
// events it collects to the application (agent_publish.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/sip/builders.hpp"
#include "core/sip/raw_message.hpp"
#include "core/sip/uri.hpp"
#include "core/transaction/transaction_id.hpp"
#include "ua/agent_event.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

enum class PublishKind : uint8_t {
  Initial,  // a body, no SIP-If-Match
  Refresh,  // no body, SIP-If-Match
  Modify,   // a new body, SIP-If-Match
  Remove,   // no body, SIP-If-Match, Expires 0
};

// A body handed for publication: its content type and shared bytes.
struct PublishBody {
  std::string content_type;
  std::shared_ptr<const std::string> bytes;
};

// One PUBLISH to send.
struct PublishRequest {
  PublishKind kind = PublishKind::Initial;
  std::string event;
  util::Duration expires;  // zero for Remove
  std::optional<PublishBody> body;
  std::optional<std::string> if_match;

  // Event, Expires (whole seconds), SIP-If-Match when there is an entity
  // tag, and the body with its content type, in that order.
  void write_headers(sip::OutgoingRequest& request) const;
};

// A change made to a publication: a body to publish, or none to remove
// the published state.
struct PublishChange {
  std::optional<PublishBody> body;
};

// The entity tag of a SIP-ETag value: trimmed of spaces, tabs, CR and LF,
// 1 to 128 token characters; none for anything else.
std::optional<std::string> usable_entity_tag(std::optional<std::string_view> value);

// The wait before a refresh of state granted for `granted`: the larger of
// min(granted - 30 s, 85 % of granted) and half of it, in whole seconds, at
// least 1 s.
util::Duration publication_refresh_in(util::Duration granted);

// An event of the kind with no fields set (Removed, Expired).
PublicationEvent publication_event(PublicationEvent::Kind kind);

// The record of one publication. A new one has no entity tag, nothing
// published, nothing waiting, queued or in flight, and no deadlines.
struct Publication {
  static constexpr size_t kMaxEvents = 64;
  static constexpr util::Duration kDefaultExpiry = util::Duration::from_secs(3600);

  Publication(AccountId owner, sip::SipUri to) : account(owner), target(std::move(to)) {}

  AccountId account = 0;
  bool presence = false;
  sip::SipUri target;
  std::string event;
  util::Duration expires = kDefaultExpiry;
  std::optional<std::string> entity_tag;
  std::optional<PublishBody> published;
  std::optional<PublishChange> waiting_change;
  std::deque<PublishRequest> queue;
  std::optional<PublishRequest> in_flight;
  std::optional<util::Instant> refresh_at;
  std::optional<util::Instant> expires_at;
  std::deque<PublicationEvent> events;
  // A challenged PUBLISH whose resend with credentials waits for a stream transport.
  std::optional<transaction::TransactionId> resend_waiting;
  // The status of the last 401 or 407, until the resend goes out or another outcome comes.
  std::optional<uint16_t> challenge_status;

  // Publishes the body (or removes the state with none): it waits while a
  // PUBLISH is in flight, replacing an earlier waiting change.
  void change(PublishChange wanted);
  void set_body(std::string_view content_type, std::shared_ptr<const std::string> bytes) {
    change(PublishChange{PublishBody{std::string(content_type), std::move(bytes)}});
  }
  // Queues a PUBLISH of the kind and records it as the one in flight; the
  // refresh deadline is cleared.
  void queue_request(PublishKind kind, std::optional<std::string> if_match, std::optional<PublishBody> body);
  // The final answer (200 and up) to the PUBLISH in flight.
  void handle_response(const sip::RawMessage& response, util::Instant now);
  // The PUBLISH in flight failed without an answer (or was never sent):
  // Failed with the reason and status, then the waiting change goes.
  void fail_in_flight(PublishFailure reason, std::optional<uint16_t> status);
  // Once a PUBLISH transaction is over: the change that waited goes.
  void finish_transaction();
  // The expiry ends the state; a due refresh is queued while nothing is in flight.
  void poll_deadlines(util::Instant now);
  // Appends an event, dropping the oldest beyond 64.
  void push_event(PublicationEvent event);
  // Removed, unless a waiting body is about to publish the state anew.
  void push_removed_unless_republishing();

  // The refresh deadline counts only while no PUBLISH is in flight.
  std::optional<util::Instant> refresh_deadline() const { return in_flight ? std::nullopt : refresh_at; }

 private:
  void forget_state() {
    entity_tag.reset();
    refresh_at.reset();
    expires_at.reset();
  }
  void push_failed(PublishFailure reason, std::optional<uint16_t> status);
};

}  // namespace tavrin::ua
