// The endpoint record: construction, queues, timers, transports, identifiers
// and the transaction look-ups it offers.
#include "core/endpoint/endpoint.hpp"

#include <algorithm>

#include "core/sip/name_addr.hpp"
#include "core/sip/uri.hpp"
#include "core/sip/via.hpp"
#include "util/text.hpp"

namespace tavrin::endpoint {

// Builds an endpoint from a checked configuration and provides the state operations the other
// endpoint code relies on. The constructor is private, so create is the way in and a refused
// configuration yields no object. The owner drains poll_transmit and poll_event until they return
// nothing, and uses poll_timeout to learn when to call back. Client transactions are created,
// asked for their first action and then stored; the caller has to send that action. Look-ups by id
// or transport return copies or an empty result for something unknown.
std::expected<Endpoint, EndpointConfigError> Endpoint::create(const EndpointConfig& config,
                                                             std::span<const uint8_t, kEntropySize> entropy) {
  auto checked = check_config(config);
  if (!checked) return std::unexpected(checked.error());
  return Endpoint(config, entropy);
}

// Both generators start from the same entropy, so equal entropy gives equal tags and branches.
// diagnostics_ is initialised from config_, which therefore has to stay declared before it.
Endpoint::Endpoint(const EndpointConfig& config, std::span<const uint8_t, kEntropySize> entropy)
    : config_(config), rng_(entropy, false), reseed_rng_(SeededRng::for_reseeding(entropy)) {}

Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&&) noexcept = default;
Endpoint::~Endpoint() = default;

std::optional<Transmit> Endpoint::poll_transmit() { return transmits_.pop(); }

std::optional<EndpointEvent> Endpoint::poll_event() {
  // Calling front() on an empty deque is undefined, so emptiness is tested first.
  if (events_.empty()) return std::nullopt;
  EndpointEvent first = std::move(events_.front());
  events_.pop_front();
  return first;
}

std::optional<util::Instant> Endpoint::poll_timeout() const {
  std::optional<util::Instant> earliest = timer_queue_.next_deadline();
  std::optional<util::Instant> transaction = transactions_.earliest_deadline();
  // An absent deadline must not win the comparison. With the queue due at 500 ms and a transaction
  // at 300 ms the result is 300; with one side empty the other is returned, and with both empty
  // there is nothing to wait for.
  if (transaction && (!earliest || *transaction < *earliest)) earliest = transaction;
  return earliest;
}

// The presence of trace_ is itself the switch. Turning capture off discards messages not yet
// taken; turning it on twice keeps what was captured.
void Endpoint::set_trace_capture(bool on) {
  if (!on) {
    trace_.reset();
  } else if (!trace_) {
    trace_.emplace();
  }
}

std::vector<CapturedMessage> Endpoint::take_trace() {
  std::vector<CapturedMessage> taken;
  if (!trace_) return taken;
  taken.assign(std::make_move_iterator(trace_->begin()), std::make_move_iterator(trace_->end()));
  // The elements were moved from and must go, but the deque itself stays so that capture
  // continues.
  trace_->clear();
  return taken;
}

std::optional<Endpoint::TransportInfo> Endpoint::transport_info(TransportId transport) const {
  auto found = transports_.find(transport);
  if (found == transports_.end()) return std::nullopt;
  return TransportInfo{found->second.protocol, found->second.local};
}

std::optional<util::SocketAddress> Endpoint::first_transport() const {
  if (transports_.empty()) return std::nullopt;
  // The map is ordered by id, so this is the lowest-numbered transport, not the first one bound.
  return transports_.begin()->second.local;
}

std::optional<TransportId> Endpoint::find_transport(sip::TransportProtocol protocol,
                                                    const util::SocketAddress& destination) const {
  // Ascending id decides, not the closeness of the match. If transport 2 has no peer and transport
  // 5 has exactly this destination as its peer, both of the wanted protocol, 2 is returned.
  for (const auto& [id, transport] : transports_) {
    if (transport.protocol != protocol) continue;
    if (!transport.peer || *transport.peer == destination) return id;
  }
  return std::nullopt;
}

// The host is written into Via headers, so the allowed set keeps out line breaks, semicolons and
// spaces. A colon is refused as well, which rules out a port or an IPv6 literal. Nothing is stored
// unless both the text and the transport pass.
bool Endpoint::check_transport_host(TransportId transport, std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return false;
  }
  auto found = transports_.find(transport);
  if (found == transports_.end()) return false;
  found->second.sent_by = std::string(host);
  return true;
}

std::string Endpoint::via_value(TransportId transport, sip::TransportProtocol protocol,
                                const util::SocketAddress& fallback, std::string_view branch) const {
  auto found = transports_.find(transport);
  // A configured host wins; an unknown transport or one without a host uses the text of the
  // fallback address.
  std::string sent_by = found != transports_.end() && found->second.sent_by ? *found->second.sent_by
                                                                           : fallback.to_string();
  return sip::Via::write(protocol, sent_by, branch, config_.rport);
}

SeededRng::Seed Endpoint::reseed() { return rng_.reseed_from(reseed_rng_); }

std::expected<Endpoint::Started, sip::HeaderError> Endpoint::start_non_invite_client(sip::RawMessage request,
                                                                                   RequestTarget target,
                                                                                   util::Instant now,
                                                                                   std::string_view written_branch) {
  auto created = transaction::NonInviteClientTransaction::create(std::move(request), target, timer_values(), now,
                                                                 written_branch);
  if (!created) return std::unexpected(created.error());
  // Must be read before the insert below, which moves the transaction away. A failed create
  // returns earlier, with nothing stored.
  auto action = created->initial_action();
  return Started{transactions_.insert(std::move(*created)), std::move(action)};
}

std::expected<Endpoint::Started, sip::HeaderError> Endpoint::start_invite_client(sip::RawMessage invite,
                                                                               RequestTarget target,
                                                                               util::Instant now,
                                                                               std::string_view written_branch) {
  auto created = transaction::InviteClientTransaction::create(std::move(invite), target, timer_values(), now,
                                                              written_branch);
  if (!created) return std::unexpected(created.error());
  // Taken before the move into the table, as in start_non_invite_client.
  auto action = created->initial_action();
  return Started{transactions_.insert(std::move(*created)), std::move(action)};
}

std::string Endpoint::local_tag_for(const TransactionId& id) {
  if (const std::string* stored = transactions_.local_tag(id)) return *stored;
  std::string tag = rng_.new_tag();
  // Remembering the tag keeps it the same for later responses of this transaction: a 180 and the
  // 200 after it must not show the peer two different To tags.
  transactions_.remember_local_tag(id, tag);
  return tag;
}

std::optional<RequestTarget> Endpoint::transaction_target(const TransactionId& id) const {
  const RequestTarget* target = transactions_.target(id);
  if (target == nullptr) return std::nullopt;
  return *target;
}

std::shared_ptr<const std::string> Endpoint::transaction_call_id(const TransactionId& id) const {
  const sip::RawMessage* request = transactions_.request(id);
  if (request == nullptr) return nullptr;
  auto call_id = request->call_id();
  if (!call_id) return nullptr;
  // Copies the text, so the result outlives the transaction and its stored request.
  return std::make_shared<const std::string>(*call_id);
}

std::optional<DialogHandle> Endpoint::transaction_dialog(const TransactionId& id) const {
  return transaction_dialogs_.find(id);
}

// The flag picks the endpoint-wide total and the id's kind picks the transaction table. A stale id
// still raises the total, but no transaction's own count.
void Endpoint::count_retransmission(bool request, const TransactionId& id) {
  uint64_t& counter = request ? requests_retransmitted_ : responses_retransmitted_;
  // Stops at the maximum instead of wrapping to 0.
  if (counter != UINT64_MAX) ++counter;
  switch (id.kind) {
    case transaction::TransactionKind::InviteClient:
      if (auto* t = transactions_.invite_client(id.slot())) t->count_retransmission();
      break;
    case transaction::TransactionKind::NonInviteClient:
      if (auto* t = transactions_.non_invite_client(id.slot())) t->count_retransmission();
      break;
    case transaction::TransactionKind::InviteServer:
      if (auto* t = transactions_.invite_server(id.slot())) t->count_retransmission();
      break;
    case transaction::TransactionKind::NonInviteServer:
      if (auto* t = transactions_.non_invite_server(id.slot())) t->count_retransmission();
      break;
  }
}

bool Endpoint::knows_dialog(const sip::RawMessage& request) const {
  auto to = request.to_header();
  // A To tag means the request already names a dialog, so it cannot be a merged copy of an initial
  // request.
  if (!to || to->tag()) return false;
  const std::vector<std::string_view> stored = pending_requests_.find_for(request);
  if (stored.empty()) return false;
  std::string_view uri_text = request.request_uri_text();
  // The outer optional says whether parsing was tried, the inner result whether it worked. The
  // request's URI is thus parsed at most once, and not at all when the first stored text is
  // identical.
  std::optional<std::expected<sip::SipUri, sip::UriError>> uri;
  for (std::string_view text : stored) {
    if (text == uri_text) return true;
    if (!uri) uri = util::is_utf8(uri_text) ? sip::SipUri::parse(uri_text) : std::unexpected(sip::UriError::NotUtf8);
    // Goes on to the next text even when the request's own URI is unreadable, because a later
    // stored text may still match it exactly.
    if (!*uri || !util::is_utf8(text)) continue;
    auto other = sip::SipUri::parse(text);
    if (other && sip::SipUri::equivalent(**uri, *other)) return true;
  }
  return false;
}

std::optional<sip::TransportProtocol> Endpoint::transaction_route(std::optional<DialogHandle> dialog,
                                                                 std::optional<TransactionId> transaction) const {
  if (dialog) {
    const dialog::DialogSlot* slot = dialogs_.slot(*dialog);
    // A stale dialog handle or a slot without a next hop falls through to the transaction. When
    // the dialog sends over TLS and the transaction went over UDP, TLS is returned.
    if (slot != nullptr && slot->next_hop) return slot->next_hop->protocol;
  }
  if (transaction) {
    if (const RequestTarget* target = transactions_.target(*transaction)) return target->protocol;
  }
  return std::nullopt;
}

}  // namespace tavrin::endpoint
