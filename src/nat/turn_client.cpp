// The TURN client's allocation: its requests and their retransmission, the
// long-term credential challenges, the answers, refreshes and release.
#include "nat/turn_client.hpp"

#include <algorithm>
#include <type_traits>

#include "nat/stun_writer.hpp"

namespace tavrin::nat {

namespace {

// Drives one TURN allocation without doing any I/O or reading a clock. The caller passes in the
// time, received messages and transaction ids, and collects results from the outgoing and event
// queues with pop_transmit and pop_event. Each request becomes a transaction in core_, which
// receive matches to its answer and handle_timeout resends or fails. A 401 or 438 answer makes the
// client derive a key and reissue the same request under a new id. Ids must be supplied ahead of
// need, since a request cannot go out without one.
constexpr util::Duration kMaxWait = util::Duration::from_secs(600);
constexpr uint32_t kDefaultLifetime = 600;

// Used both to build a request and to check that an answer has the method of the request it claims
// to answer.
uint16_t method_of(TurnRequestKind kind) {
  switch (kind) {
    case TurnRequestKind::Allocate: return stun_method::Allocate;
    case TurnRequestKind::Refresh: return stun_method::Refresh;
    case TurnRequestKind::CreatePermission: return stun_method::CreatePermission;
    case TurnRequestKind::ChannelBind: return stun_method::ChannelBind;
  }
  return stun_method::Allocate;
}

// Reads a big-endian value. The caller must have checked that v holds at least four bytes.
uint32_t read32(std::span<const uint8_t> v) {
  return static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 | static_cast<uint32_t>(v[2]) << 8 | v[3];
}

// The LIFETIME of an answer; absent or malformed counts as 600 s.
uint32_t lifetime_of(const StunMessage& message) {
  const auto value = message.attribute(stun_attr::Lifetime);
  // The size is checked before read32 touches the bytes. An explicit lifetime of 0 is returned as
  // 0, which callers treat as the end of the allocation.
  return value && value->size() == 4 ? read32(*value) : kDefaultLifetime;
}

std::vector<uint8_t> to_vector(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

const char* turn_client_state_name(TurnClientState state) {
  switch (state) {
    case TurnClientState::Idle: return "Idle";
    case TurnClientState::Allocating: return "Allocating";
    case TurnClientState::Allocated: return "Allocated";
    case TurnClientState::Closed: return "Closed";
  }
  return "Idle";
}

// Refreshes a minute before expiry, or at half the lifetime when it is short: 600 s gives 540 s,
// 121 s gives 61 s, 120 s gives 60 s. The two rules meet at the boundary, and the subtraction
// cannot wrap below zero.
util::Duration turn_refresh_delay(uint32_t lifetime) {
  if (lifetime >= 121) return util::Duration::from_secs(lifetime - 60);
  return util::Duration::from_millis(uint64_t{lifetime} * 500);
}

TurnClient::TurnClient(TurnClientConfig config) : config_(std::move(config)) {}

TurnClient::Checkpoint TurnClient::checkpoint() const { return Checkpoint(*this); }

void TurnClient::restore(Checkpoint&& saved) noexcept {
  // restore is noexcept, so a Core whose move assignment could throw would terminate the program
  // here; the assertion turns that into a build error.
  static_assert(std::is_nothrow_move_assignable_v<Core>);
  core_ = std::move(saved.core);
  ids_ = saved.ids;
  id_count_ = saved.id_count;
}

void TurnClient::supply_transaction_id(const StunTransactionId& id) noexcept {
  // An id offered while the pool is full is dropped without notice.
  if (id_count_ < kTurnTransactionIdPool) ids_[id_count_++] = id;
}

std::optional<StunTransactionId> TurnClient::take_transaction_id() noexcept {
  if (id_count_ == 0) return std::nullopt;
  const StunTransactionId id = ids_[0];
  // Shifts the remaining ids down so that the oldest is always at index 0, where send_request and
  // reissue look at it before taking it.
  std::move(ids_.begin() + 1, ids_.begin() + static_cast<std::ptrdiff_t>(id_count_), ids_.begin());
  --id_count_;
  return id;
}

// Encodes a request from the current key, realm and nonce, changing nothing in the client. If the
// writer refuses any attribute the result is empty, and the partial message is discarded.
std::optional<std::vector<uint8_t>> TurnClient::build_request(const TurnRequest& request,
                                                              const StunTransactionId& id) const {
  StunWriter w(StunClass::Request, method_of(request.kind), id);
  bool ok = true;
  switch (request.kind) {
    case TurnRequestKind::Allocate: {
      // 17 is the IP protocol number of UDP; the other three bytes are left zero.
      static constexpr uint8_t kUdp[4] = {17, 0, 0, 0};
      ok = w.add_attribute(stun_attr::RequestedTransport, kUdp).has_value();
      break;
    }
    case TurnRequestKind::Refresh:
      // A plain refresh carries no LIFETIME and leaves the choice to the server; release sets it
      // to 0.
      if (request.lifetime) {
        const uint32_t l = *request.lifetime;
        const uint8_t value[4] = {static_cast<uint8_t>(l >> 24), static_cast<uint8_t>(l >> 16),
                                  static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)};
        ok = w.add_attribute(stun_attr::Lifetime, value).has_value();
      }
      break;
    case TurnRequestKind::CreatePermission:
      for (const util::IpAddress& peer : request.peers) {
        // A permission is for an address, not a port, so the port is sent as 0. After one refusal,
        // ok keeps the remaining peers from being written.
        ok = ok && w.add_xor_address(stun_attr::XorPeerAddress, util::SocketAddress{peer, 0}).has_value();
      }
      break;
    case TurnRequestKind::ChannelBind: {
      // The channel number fills the first two bytes, high byte first: 0x4001 is sent as 40 01 00
      // 00.
      const uint8_t number[4] = {static_cast<uint8_t>(request.channel >> 8), static_cast<uint8_t>(request.channel), 0, 0};
      ok = w.add_attribute(stun_attr::ChannelNumber, number).has_value() &&
           w.add_xor_address(stun_attr::XorPeerAddress, request.peer).has_value();
      break;
    }
  }
  // A key exists only once a challenge has been answered, so the first Allocate goes out without
  // credentials.
  if (ok && core_.key) {
    const std::string_view username = config_.credentials ? std::string_view(config_.credentials->username) : "";
    ok = w.add_attribute(stun_attr::Username,
                         std::span(reinterpret_cast<const uint8_t*>(username.data()), username.size())) &&
         w.add_attribute(stun_attr::Realm, core_.realm) && w.add_attribute(stun_attr::Nonce, core_.nonce);
    // With no algorithm negotiated the message is closed with the SHA-1 integrity. Otherwise the
    // server's list is echoed, the choice is named next to it, and the SHA-256 integrity is used,
    // even when the key itself was derived with MD5.
    if (ok && core_.password_algorithm == PasswordAlgorithm::None) {
      ok = w.add_message_integrity(core_.key->key.bytes()).has_value();
    } else if (ok) {
      // The first two bytes are the algorithm number, 2 for SHA-256 and 1 for MD5, the same
      // numbers on_challenge reads. The last two say that there are no parameters.
      const uint8_t algorithm[4] = {0, core_.password_algorithm == PasswordAlgorithm::Sha256 ? uint8_t{2} : uint8_t{1},
                                    0, 0};
      ok = w.add_attribute(stun_attr::PasswordAlgorithms, core_.server_password_algorithms
                                                              ? std::span<const uint8_t>(*core_.server_password_algorithms)
                                                              : std::span<const uint8_t>()) &&
           w.add_attribute(stun_attr::PasswordAlgorithm, algorithm) &&
           w.add_message_integrity_sha256(core_.key->key.bytes());
    }
  }
  // The fingerprint has to come last, because the writer accepts nothing after it.
  if (ok && config_.fingerprint) ok = w.add_fingerprint().has_value();
  if (!ok) return std::nullopt;
  return std::move(w).take();
}

// Sets the deadline from the number of times the request has been sent, so transmissions must be
// updated before the call. Over a stream there is one long wait and no resending.
void TurnClient::schedule_retransmission(Transaction& transaction, util::Instant now) const {
  util::Duration wait;
  const uint32_t n = transaction.transmissions;
  if (config_.over_stream) {
    wait = config_.stream_timeout;
  } else if (n < config_.rc) {
    // Doubles the wait after each send: with rto 500 ms and rc 7, the first six waits are 0.5, 1,
    // 2, 4, 8 and 16 s. The exponent stops at 16 so that the shift stays in range for a large rc.
    wait = config_.rto.saturating_mul(uint64_t{1} << std::min(n == 0 ? 0u : n - 1, 16u));
  } else {
    // After the last send the wait is rm times rto, and then handle_timeout gives up.
    wait = config_.rto.saturating_mul(config_.rm);
  }
  transaction.deadline = now.saturating_add(std::min(wait, kMaxWait));
}

std::expected<void, TurnRefusal> TurnClient::send_request(TurnRequest request, util::Instant now) {
  if (id_count_ == 0) return std::unexpected(TurnRefusal::NoTransactionId);
  // The id is only read here; it leaves the pool once the request is queued, or when encoding
  // fails.
  const StunTransactionId id = ids_[0];
  auto bytes = build_request(request, id);
  if (!bytes) {
    take_transaction_id();
    return std::unexpected(TurnRefusal::CannotEncode);
  }
  Transaction transaction;
  // A copy is kept because the original moves into the outgoing queue, and a retransmission must
  // repeat the same bytes under the same id.
  transaction.request_bytes = *bytes;
  transaction.request = std::move(request);
  transaction.transaction_id = id;
  transaction.transmissions = 1;
  // Remembered per transaction, because it decides whether the answer must verify and how a later
  // 401 is judged.
  transaction.sent_with_integrity = core_.key.has_value();
  schedule_retransmission(transaction, now);
  core_.outgoing.push_back(std::move(*bytes));
  core_.transactions.push_back(std::move(transaction));
  take_transaction_id();
  return {};
}

std::expected<void, TurnRefusal> TurnClient::allocate(util::Instant now) {
  return guarded([&]() -> std::expected<void, TurnRefusal> {
    if (core_.state != TurnClientState::Idle) return std::unexpected(TurnRefusal::NotIdle);
    auto sent = send_request(TurnRequest{}, now);
    // The state changes only if the request was queued, so after a refusal the client is still
    // Idle and allocate can be called again.
    if (sent) core_.state = TurnClientState::Allocating;
    return sent;
  });
}

std::expected<void, TurnRefusal> TurnClient::release(util::Instant now) {
  return guarded([&]() -> std::expected<void, TurnRefusal> {
    if (core_.state != TurnClientState::Allocated) return std::unexpected(TurnRefusal::NotAllocated);
    // Stops maintain from sending an ordinary refresh beside the release. The state stays
    // Allocated until the answer arrives or the request fails.
    core_.refresh_at.reset();
    TurnRequest request;
    request.kind = TurnRequestKind::Refresh;
    request.lifetime = 0;
    return send_request(std::move(request), now);
  });
}

// Sends a transaction's request again as a new one, with a new id and the current credentials.
// nonces_tried and unauthorized_count are kept, so the limits in on_challenge span all reissues of
// a request.
void TurnClient::reissue(size_t index, util::Instant now) {
  Transaction& t = core_.transactions[index];
  if (id_count_ == 0) {
    // With no id at hand the transaction is due at once. credentials_retry is still set, so the
    // next handle_timeout comes back here instead of counting a lost answer.
    t.deadline = now;
    return;
  }
  const StunTransactionId id = ids_[0];
  auto bytes = build_request(t.request, id);
  // fail_transaction erases the element t refers to, so t must not be used after this branch.
  if (!bytes) {
    take_transaction_id();
    fail_transaction(index, turn_error(TurnErrorKind::RequestTooLarge), now);
    return;
  }
  core_.outgoing.push_back(*bytes);
  t.request_bytes = std::move(*bytes);
  t.transaction_id = id;
  t.transmissions = 1;
  t.sent_with_integrity = core_.key.has_value();
  t.integrity_failed = false;
  t.credentials_retry = false;
  schedule_retransmission(t, now);
  take_transaction_id();
}

void TurnClient::handle_timeout(util::Instant now) {
  guarded([&] {
    if (core_.state == TurnClientState::Closed) return;
    // Ids are collected instead of iterators or indexes, because handling one transaction can
    // erase it or, through close, clear the whole list. Each id is looked up again before use.
    std::vector<StunTransactionId> due;
    for (const Transaction& t : core_.transactions) {
      if (t.deadline <= now) due.push_back(t.transaction_id);
    }
    for (const StunTransactionId& id : due) {
      const auto it = std::find_if(core_.transactions.begin(), core_.transactions.end(),
                                   [&](const Transaction& t) { return t.transaction_id == id; });
      if (it == core_.transactions.end()) continue;
      const size_t index = static_cast<size_t>(it - core_.transactions.begin());
      // Checked before the retransmission count: this request is waiting for a transaction id, not
      // for an answer.
      if (it->credentials_retry) {
        reissue(index, now);
      } else if (config_.over_stream || it->transmissions >= config_.rc) {
        // An answer that failed verification did not end the transaction, but it is reported here
        // if no acceptable one followed.
        fail_transaction(index, turn_error(it->integrity_failed ? TurnErrorKind::IntegrityFailed : TurnErrorKind::NoResponse),
                         now);
      } else {
        core_.outgoing.push_back(it->request_bytes);
        ++it->transmissions;
        schedule_retransmission(*it, now);
      }
    }
    maintain(now);
  });
}

std::optional<util::Instant> TurnClient::next_deadline() const {
  std::optional<util::Instant> earliest;
  auto consider = [&](util::Instant at) {
    if (!earliest || at < *earliest) earliest = at;
  };
  for (const Transaction& t : core_.transactions) consider(t.deadline);
  // Refreshes, permissions and channels matter only while allocated; in other states only the
  // transactions have deadlines.
  if (core_.state != TurnClientState::Allocated) return earliest;
  if (core_.refresh_at) consider(*core_.refresh_at);
  for (const Permission& p : core_.permissions) {
    const bool asked = std::any_of(core_.transactions.begin(), core_.transactions.end(), [&](const Transaction& t) {
      return t.request.kind == TurnRequestKind::CreatePermission &&
             std::find(t.request.peers.begin(), t.request.peers.end(), p.peer) != t.request.peers.end();
    });
    // While a request for this peer is under way, its transaction's deadline stands in for
    // refresh_at. Counting a refresh time already past would wake the caller again and again with
    // nothing to do. The expiry still counts.
    if (!asked) consider(p.refresh_at);
    if (p.expires_at) consider(*p.expires_at);
  }
  for (const Channel& c : core_.channels) {
    const bool asked = std::any_of(core_.transactions.begin(), core_.transactions.end(), [&](const Transaction& t) {
      return t.request.kind == TurnRequestKind::ChannelBind && t.request.channel == c.number;
    });
    // The same rule for channels, matched by channel number.
    if (!asked) consider(c.refresh_at);
    if (c.expires_at) consider(*c.expires_at);
  }
  return earliest;
}

// Sorts input by its first byte: 0x40 to 0x4F goes to read_data, 0 to 3 is parsed as STUN, and the
// rest is ignored. Indications also go to read_data, while requests are dropped. A parsed response
// counts as Consumed even if receive_response then disregards it.
TurnReceived TurnClient::receive(std::span<const uint8_t> message, util::Instant now) {
  if (message.empty()) return {};
  const uint8_t first = message[0];
  if (first >= 0x40 && first <= 0x4F) return read_data(message, true).value_or(TurnReceived{});
  if (first > 3) return {};
  const auto parsed = StunMessage::parse_exact(message);
  if (!parsed) return {};
  if (parsed->stun_class() == StunClass::Request) return {};
  if (parsed->stun_class() == StunClass::Indication) return read_data(message, true).value_or(TurnReceived{});
  guarded([&] { receive_response(*parsed, now); });
  return {TurnReceived::Kind::Consumed, {}, 0, 0, 0};
}

void TurnClient::receive_response(const StunMessage& message, util::Instant now) {
  const auto it = std::find_if(core_.transactions.begin(), core_.transactions.end(),
                               [&](const Transaction& t) { return t.transaction_id == message.transaction_id(); });
  if (it == core_.transactions.end()) return;
  const size_t index = static_cast<size_t>(it - core_.transactions.begin());
  // This return and the fingerprint one leave the transaction running, so a proper answer can
  // still complete it or a timeout end it.
  if (message.method() != method_of(it->request.kind)) return;
  if (message.verify_fingerprint() == IntegrityCheck::Failed) return;
  if (message.unknown_comprehension_required()) {
    fail_transaction(index, turn_error(TurnErrorKind::UnknownAttribute), now);
    return;
  }
  const bool error = message.stun_class() == StunClass::ErrorResponse;
  const auto code = message.error_code();
  const uint16_t number = code ? code->code : 0;
  // Challenges are taken before the integrity check, since they bring the realm and nonce from
  // which the key is made.
  if (error && (number == 401 || number == 438)) {
    on_challenge(index, message, number, now);
    return;
  }
  if (config_.credentials && message.is_unauthenticated_bad_request()) return;
  if (it->sent_with_integrity && (!core_.key || !message.verify_long_term(core_.key->key.bytes()))) {
    // The transaction stays open for a later answer that verifies. The flag only changes which
    // error handle_timeout reports if none comes.
    it->integrity_failed = true;
    return;
  }
  // Taken out of the list before it is handled, because the handlers may clear the list or add to
  // it, which would invalidate the iterator.
  Transaction transaction = std::move(*it);
  core_.transactions.erase(it);
  if (error) {
    on_error_response(std::move(transaction), message, number, now);
  } else {
    handle_success(std::move(transaction), message, now);
  }
}

// Answers a 401 or 438: picks a password algorithm, checks that the exchange is not going round in
// circles, derives the key and reissues the request. Each failure ends the transaction with its
// own error.
void TurnClient::on_challenge(size_t index, const StunMessage& message, uint16_t code, util::Instant now) {
  const auto realm = message.attribute(stun_attr::Realm);
  const auto nonce = message.attribute(stun_attr::Nonce);
  if (!realm || !nonce || !config_.credentials) {
    fail_transaction(index, turn_error(TurnErrorKind::CredentialsRefused), now);
    return;
  }
  const auto bits = stun_nonce_security_bits(*nonce);
  // The top bit of the nonce's first security byte announces a PASSWORD-ALGORITHMS list, so a
  // challenge with that bit but no list is refused.
  const bool promised = bits && ((*bits)[0] & 0x80) != 0;
  PasswordAlgorithm chosen = PasswordAlgorithm::None;
  const auto list = message.attribute(stun_attr::PasswordAlgorithms);
  if (!list) {
    if (promised) {
      fail_transaction(index, turn_error(TurnErrorKind::MissingPasswordAlgorithms), now);
      return;
    }
  } else {
    std::span<const uint8_t> rest = *list;
    // Each entry is a 2-byte algorithm, a 2-byte parameter length and the parameters padded to
    // four, so a length of 5 makes an entry of 12 bytes. SHA-256 wins wherever it stands in the
    // list; MD5 is taken only if SHA-256 does not appear.
    while (rest.size() >= 4 && chosen != PasswordAlgorithm::Sha256) {
      const uint16_t algorithm = static_cast<uint16_t>(rest[0] << 8 | rest[1]);
      const size_t parameters = (static_cast<size_t>(rest[2] << 8 | rest[3]) + 3) & ~size_t{3};
      if (algorithm == 2) chosen = PasswordAlgorithm::Sha256;
      if (algorithm == 1 && chosen == PasswordAlgorithm::None) chosen = PasswordAlgorithm::Md5;
      // Stops at an entry whose parameters run past the end, before subspan would go out of range.
      // Its algorithm number has already been considered.
      if (rest.size() - 4 < parameters) break;
      rest = rest.subspan(4 + parameters);
    }
    if (chosen == PasswordAlgorithm::None) {
      fail_transaction(index, turn_error(TurnErrorKind::NoCommonPasswordAlgorithm), now);
      return;
    }
  }
  Transaction& t = core_.transactions[index];
  if (code == 438) {
    const bool repeated = std::any_of(t.nonces_tried.begin(), t.nonces_tried.end(), [&](const std::vector<uint8_t>& n) {
      return std::equal(n.begin(), n.end(), nonce->begin(), nonce->end());
    });
    // Up to three different nonces from 438 answers are tried for one request; a repeat or a
    // fourth fails it.
    if (repeated || t.nonces_tried.size() > 2) {
      fail_transaction(index, turn_error(TurnErrorKind::StaleNonceLoop), now);
      return;
    }
    t.nonces_tried.push_back(to_vector(*nonce));
  } else {
    const bool same_realm = std::equal(realm->begin(), realm->end(), core_.realm.begin(), core_.realm.end());
    // A 401 to a request already signed for the same realm means the credentials were refused. One
    // to an unsigned request, or for a new realm, is answered once; a second 401 fails the
    // request.
    if ((t.sent_with_integrity && same_realm) || t.unauthorized_count != 0) {
      fail_transaction(index, turn_error(TurnErrorKind::CredentialsRefused), now);
      return;
    }
    t.unauthorized_count = 1;
  }
  const TurnCredentials& credentials = *config_.credentials;
  // The key and the copies are made before any member is touched, so an exception here leaves the
  // old credentials whole.
  HeldKey key(stun_long_term_key(credentials.username,
                                 std::string_view(reinterpret_cast<const char*>(realm->data()), realm->size()),
                                 credentials.password.view(), chosen == PasswordAlgorithm::Sha256));
  std::vector<uint8_t> new_realm = to_vector(*realm);
  std::vector<uint8_t> new_nonce = to_vector(*nonce);
  std::optional<std::vector<uint8_t>> algorithms;
  if (list) algorithms = to_vector(*list);
  // Nothing below throws: the challenge's values replace the old ones.
  if (core_.key) util::wipe(core_.key->key.key.data(), core_.key->key.key.size());
  core_.key = std::move(key);
  core_.realm = std::move(new_realm);
  core_.nonce = std::move(new_nonce);
  core_.server_password_algorithms = std::move(algorithms);
  core_.password_algorithm = chosen;
  // Set before reissue, which returns early when the id pool is empty and relies on this flag for
  // the later attempt.
  t.credentials_retry = true;
  reissue(index, now);
}

void TurnClient::handle_success(Transaction transaction, const StunMessage& message, util::Instant now) {
  const TurnRequest& request = transaction.request;
  switch (request.kind) {
    case TurnRequestKind::Allocate: {
      std::vector<util::SocketAddress> relayed = message.xor_addresses(stun_attr::XorRelayedAddress);
      const auto lifetime_value = message.attribute(stun_attr::Lifetime);
      const uint32_t lifetime = lifetime_of(message);
      // A success without a relayed address, or with an explicit lifetime of 0, gives nothing to
      // use and is reported as a failure. An absent lifetime counts as 600 s and passes.
      if (relayed.empty() || (lifetime_value && lifetime_value->size() == 4 && lifetime == 0)) {
        close();
        core_.events.push_back(turn_events::Failed{turn_error(TurnErrorKind::EmptySuccess)});
        return;
      }
      core_.state = TurnClientState::Allocated;
      core_.relayed = std::move(relayed);
      core_.mapped = message.xor_mapped_address();
      core_.refresh_at = now.saturating_add(turn_refresh_delay(lifetime));
      // The first relayed address is the main one; any further ones follow as AlsoRelayed events
      // that name it.
      core_.events.push_back(turn_events::Allocated{core_.mapped, core_.relayed[0], lifetime});
      for (size_t i = 1; i < core_.relayed.size(); ++i) {
        core_.events.push_back(turn_events::AlsoRelayed{core_.relayed[i], core_.relayed[0]});
      }
      // The value holds the family, an unused byte, the error class and the number: 2, 0, 4, 40
      // reports error 440 for IPv6. Values outside these ranges are ignored, and the allocation
      // stands.
      if (const auto refused = message.attribute(stun_attr::AddressErrorCode); refused && refused->size() >= 4) {
        const uint8_t family = (*refused)[0];
        const uint8_t error_class = (*refused)[2] & 0x07;
        const uint8_t number = (*refused)[3];
        if ((family == 1 || family == 2) && error_class >= 3 && error_class <= 6 && number <= 99) {
          core_.events.push_back(turn_events::FamilyRefused{
              static_cast<uint16_t>(error_class * 100 + number),
              family == 1 ? util::IpAddress::Family::V4 : util::IpAddress::Family::V6});
        }
      }
      maintain(now);
      return;
    }
    case TurnRequestKind::Refresh: {
      const uint32_t lifetime = lifetime_of(message);
      // An empty request.lifetime does not equal 0, so an ordinary refresh is not mistaken for a
      // release. A server that grants 0 ends the allocation all the same.
      if (request.lifetime == 0u || lifetime == 0) {
        close();
        core_.events.push_back(turn_events::Released{});
        return;
      }
      core_.refresh_at = now.saturating_add(turn_refresh_delay(lifetime));
      core_.events.push_back(turn_events::Refreshed{lifetime});
      return;
    }
    case TurnRequestKind::CreatePermission:
      for (const util::IpAddress& peer : request.peers) install_permission(peer, now);
      return;
    case TurnRequestKind::ChannelBind:
      channel_bound(request, now);
      return;
  }
}

void TurnClient::on_error_response(Transaction transaction, const StunMessage& message, uint16_t code,
                                   util::Instant now) {
  const TurnRequest& request = transaction.request;
  // 437 says that the server has no such allocation, which is what a release wanted, so it counts
  // as released.
  if (code == 437 && request.kind == TurnRequestKind::Refresh && request.lifetime == 0u) {
    close();
    core_.events.push_back(turn_events::Released{});
    return;
  }
  TurnError error;
  const auto alternate = code == 300 ? message.alternate_server() : std::nullopt;
  error = alternate ? turn_try_alternate(*alternate) : turn_error_for_code(code);
  apply_failure(request, error, now);
}

// The transaction is moved out and erased first, because apply_failure may close the client and
// clear the list. Indexes after this one shift down.
void TurnClient::fail_transaction(size_t index, const TurnError& error, util::Instant now) {
  Transaction transaction = std::move(core_.transactions[index]);
  core_.transactions.erase(core_.transactions.begin() + static_cast<std::ptrdiff_t>(index));
  apply_failure(transaction.request, error, now);
}

// A failed Allocate or Refresh ends the whole allocation, while a failed permission or channel is
// passed to its own handler.
void TurnClient::apply_failure(const TurnRequest& request, const TurnError& error, util::Instant now) {
  switch (request.kind) {
    case TurnRequestKind::Allocate:
    case TurnRequestKind::Refresh:
      close();
      core_.events.push_back(turn_events::Failed{error});
      return;
    case TurnRequestKind::CreatePermission:
      permission_failed(request, error);
      return;
    case TurnRequestKind::ChannelBind:
      channel_failed(request, error, now);
      return;
  }
}

// Leaves the outgoing and event queues alone, so what was queued can still be collected. The
// relayed and mapped addresses and the key also stay, and allocate refuses to start again from
// Closed.
void TurnClient::close() {
  core_.state = TurnClientState::Closed;
  core_.transactions.clear();
  core_.permissions.clear();
  core_.channels.clear();
  core_.released_channels.clear();
  core_.refresh_at.reset();
}

bool TurnClient::transaction_in_progress(TurnRequestKind kind) const {
  return std::any_of(core_.transactions.begin(), core_.transactions.end(),
                     [&](const Transaction& t) { return t.request.kind == kind; });
}

void TurnClient::maintain(util::Instant now) {
  if (core_.state != TurnClientState::Allocated) return;
  expire_and_request(now, false);
  if (core_.refresh_at && *core_.refresh_at <= now && !transaction_in_progress(TurnRequestKind::Refresh)) {
    TurnRequest request;
    request.kind = TurnRequestKind::Refresh;
    // refresh_at is cleared only when the refresh was queued. If no id was available it stays due,
    // and the next call tries again.
    if (send_request(std::move(request), now)) core_.refresh_at.reset();
  }
  expire_and_request(now, true);
}

std::optional<std::vector<uint8_t>> TurnClient::pop_transmit() noexcept {
  if (core_.outgoing.empty()) return std::nullopt;
  std::optional<std::vector<uint8_t>> bytes(std::move(core_.outgoing.front()));
  core_.outgoing.pop_front();
  return bytes;
}

std::optional<TurnEvent> TurnClient::pop_event() noexcept {
  if (core_.events.empty()) return std::nullopt;
  std::optional<TurnEvent> event(std::move(core_.events.front()));
  core_.events.pop_front();
  return event;
}

void TurnClient::stream_closed() {
  if (config_.over_stream) connection_lost();
}

void TurnClient::connection_lost() {
  guarded([&] {
    // A client already closed gets no second Failed event, but its unsent messages are still
    // discarded.
    if (core_.state != TurnClientState::Closed) {
      core_.events.push_back(turn_events::Failed{turn_error(TurnErrorKind::ConnectionClosed)});
      close();
    }
    core_.outgoing.clear();
  });
}

std::string TurnClient::state_text() const {
  std::string text = "TurnClient { state: ";
  text += turn_client_state_name(core_.state);
  text += ", over_stream: ";
  text += config_.over_stream ? "true" : "false";
  text += ", relayed: [";
  for (size_t i = 0; i < core_.relayed.size(); ++i) text += (i ? ", " : "") + core_.relayed[i].to_string();
  text += "], mapped: ";
  text += core_.mapped ? core_.mapped->to_string() : "none";
  text += ", key: ";
  // Says only whether a key is held, so that its bytes do not reach a log.
  text += core_.key ? "held" : "none";
  text += ", transactions: " + std::to_string(core_.transactions.size());
  text += ", permissions: " + std::to_string(core_.permissions.size());
  text += ", channels: " + std::to_string(core_.channels.size());
  text += " }";
  return text;
}

}  // namespace tavrin::nat
