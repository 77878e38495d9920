// TurnClient: the client side of one TURN allocation (RFC 8656) made from one
// local socket at one TURN server, sans-I/O. The owner supplies transaction
// ids, received messages and the time; the client queues the messages it
// wants sent to the server and the events it reports. It answers long-term
// credential challenges (401, 438) by re-issuing the request, refreshes the
// allocation, keeps the permissions and channel bindings its owner asks for,
// wraps and unwraps peer data (Send and Data indications, ChannelData) and
// frames TURN over a TCP or TLS connection the application holds.
//
// Every operation gives the strong guarantee: when it throws (an allocation
// failed), the client is as it was before the call.
//
// The queues of messages to send and of events have no limit of their own:
// each entry comes from an operation of the owner (a request, its
// retransmission, an answer to one), so what they hold is bounded by what
// the owner did since it last drained them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "nat/stun_credentials.hpp"
#include "nat/stun_message.hpp"
#include "nat/turn_error.hpp"
#include "nat/turn_stream_framer.hpp"
#include "util/ip_address.hpp"
#include "util/secret.hpp"
#include "util/time.hpp"

namespace tavrin::nat {

struct TurnCredentials {
  std::string username;
  util::SecretBuffer password;
};

// Fixed at creation; the defaults are those of the stack's relays.
struct TurnClientConfig {
  std::optional<TurnCredentials> credentials;
  util::Duration rto = util::Duration::from_millis(500);             // first wait over UDP
  util::Duration stream_timeout = util::Duration::from_millis(39'500);  // a transaction over a stream
  uint32_t rc = 7;                                                   // transmissions over UDP
  uint32_t rm = 16;                                                  // rto multiple after the last one
  bool fingerprint = true;                                           // requests end with FINGERPRINT
  bool over_stream = false;  // the server is reached over a TCP or TLS connection
};

enum class TurnClientState : uint8_t { Idle = 0, Allocating = 1, Allocated = 2, Closed = 3 };
const char* turn_client_state_name(TurnClientState state);

namespace turn_events {
struct Allocated {
  std::optional<util::SocketAddress> mapped;
  util::SocketAddress relayed;
  uint32_t lifetime = 0;
  friend bool operator==(const Allocated&, const Allocated&) = default;
};
struct AlsoRelayed {
  util::SocketAddress relayed;
  util::SocketAddress first;
  friend bool operator==(const AlsoRelayed&, const AlsoRelayed&) = default;
};
struct FamilyRefused {
  uint16_t code = 0;
  util::IpAddress::Family family = util::IpAddress::Family::V4;
  friend bool operator==(const FamilyRefused&, const FamilyRefused&) = default;
};
struct Refreshed {
  uint32_t lifetime = 0;
  friend bool operator==(const Refreshed&, const Refreshed&) = default;
};
struct PermissionCreated {
  util::IpAddress peer;
  friend bool operator==(const PermissionCreated&, const PermissionCreated&) = default;
};
struct PermissionFailed {
  TurnError error;
  util::IpAddress peer;
  friend bool operator==(const PermissionFailed&, const PermissionFailed&) = default;
};
struct ChannelBound {
  util::SocketAddress peer;
  uint16_t channel = 0;
  friend bool operator==(const ChannelBound&, const ChannelBound&) = default;
};
struct ChannelFailed {
  util::SocketAddress peer;
  TurnError error;
  uint16_t channel = 0;
  friend bool operator==(const ChannelFailed&, const ChannelFailed&) = default;
};
// The allocation ended in failure; the client is Closed.
struct Failed {
  TurnError error;
  friend bool operator==(const Failed&, const Failed&) = default;
};
// The allocation ended at the server (released, or lifetime 0); Closed.
struct Released {
  friend bool operator==(const Released&, const Released&) = default;
};
}  // namespace turn_events

using TurnEvent = std::variant<turn_events::Allocated, turn_events::AlsoRelayed, turn_events::FamilyRefused,
                               turn_events::Refreshed, turn_events::PermissionCreated, turn_events::PermissionFailed,
                               turn_events::ChannelBound, turn_events::ChannelFailed, turn_events::Failed,
                               turn_events::Released>;

// Why a request was not sent.
enum class TurnRefusal : uint8_t { NotIdle, NotAllocated, NoTransactionId, CannotEncode };

// Why data was not wrapped for a peer.
enum class TurnWrapRefusal : uint8_t { NotAllocated, NoPermission, NoTransactionId, CannotWrite };

// Relayed data: from `peer`, the bytes start..end of the message.
struct TurnData {
  util::SocketAddress peer;
  size_t start = 0;
  size_t end = 0;
  friend bool operator==(const TurnData&, const TurnData&) = default;
};

// What the client made of a message from its server.
struct TurnReceived {
  enum class Kind : uint8_t { Data, Icmp, Consumed, NotMine };
  Kind kind = Kind::NotMine;
  TurnData data;            // Data; Icmp: the peer only
  uint8_t icmp_type = 0;    // Icmp
  uint8_t icmp_code = 0;    // Icmp
  uint32_t icmp_error = 0;  // Icmp: the four error-data bytes
};

enum class TurnRequestKind : uint8_t { Allocate, Refresh, CreatePermission, ChannelBind };

struct TurnRequest {
  TurnRequestKind kind = TurnRequestKind::Allocate;
  std::optional<uint32_t> lifetime;     // Refresh: LIFETIME; only a release carries one (0)
  std::vector<util::IpAddress> peers;   // CreatePermission
  uint16_t channel = 0;                 // ChannelBind
  util::SocketAddress peer;             // ChannelBind
};

inline constexpr size_t kTurnTransactionIdPool = 8;
inline constexpr uint16_t kTurnFirstChannel = 0x4000;
inline constexpr uint16_t kTurnLastChannel = 0x4FFF;

class TurnClient {
 public:
  struct Permission {
    util::IpAddress peer;
    util::Instant refresh_at;
    std::optional<util::Instant> expires_at;  // none: not installed at the server
  };
  struct Channel {
    util::SocketAddress peer;
    uint16_t number = 0;
    util::Instant refresh_at;
    std::optional<util::Instant> expires_at;  // none: not bound yet
  };
  struct ReleasedChannel {
    util::SocketAddress peer;
    uint16_t number = 0;
    util::Instant reusable_at;
  };

  explicit TurnClient(TurnClientConfig config);

  // --- Transaction ids ---
  // Ignored when the pool already holds 8.
  void supply_transaction_id(const StunTransactionId& id) noexcept;
  // 8 minus the ids held; the owner supplies that many before every
  // operation that may send.
  size_t transaction_ids_wanted() const noexcept { return kTurnTransactionIdPool - id_count_; }

  // --- The allocation ---
  // Queues the Allocate; the client becomes Allocating.
  std::expected<void, TurnRefusal> allocate(util::Instant now);
  // Sends a Refresh with LIFETIME 0 and stops refreshing; NotAllocated
  // unless Allocated.
  std::expected<void, TurnRefusal> release(util::Instant now);
  // The timer step: retransmissions, failures, re-issues, refreshes and the
  // housekeeping of permissions and channels.
  void handle_timeout(util::Instant now);
  std::optional<util::Instant> next_deadline() const;
  // A message from the server (over a stream: one frame).
  TurnReceived receive(std::span<const uint8_t> message, util::Instant now);
  std::optional<std::vector<uint8_t>> pop_transmit() noexcept;
  std::optional<TurnEvent> pop_event() noexcept;
  // The TCP or TLS connection closed: as connection_lost when over a stream.
  void stream_closed();
  // Queued messages are dropped; unless Closed, the client closes with
  // Failed (ConnectionClosed).
  void connection_lost();

  // --- Permissions, channels and data ---
  // Both do nothing on a Closed client (channel_for answers none).
  void add_permission(const util::IpAddress& peer, util::Instant now);
  // The channel number for the peer, made (and asked for) when new; none
  // when all 4096 numbers are taken.
  std::optional<uint16_t> channel_for(const util::SocketAddress& peer, util::Instant now);
  // Gives up the peer's permission and every channel to its IP.
  void forget_peer(const util::IpAddress& peer, util::Instant now);
  // Appends ChannelData (when a channel is bound) or a Send indication for
  // the payload to `out`; the bytes written.
  std::expected<size_t, TurnWrapRefusal> wrap_data(const util::SocketAddress& peer, std::span<const uint8_t> payload,
                                                   std::vector<uint8_t>& out);
  // Relayed data in a datagram from the server; touches no transaction.
  std::optional<TurnData> unwrap_datagram(std::span<const uint8_t> bytes) const;

  // --- TURN over a stream ---
  // Bytes read from the connection; ignored unless over a stream, open and
  // still framed.
  void push_stream_bytes(std::span<const uint8_t> bytes);
  // The next buffered frame handed to receive (its Data range is in
  // stream_frame()); none when no whole frame is buffered. A framing
  // failure loses the connection and is answered again on every call.
  std::expected<std::optional<TurnReceived>, TurnFramingError> receive_stream(util::Instant now);
  // The frame the last receive_stream handed to receive.
  std::span<const uint8_t> stream_frame() const { return frame_; }

  // --- Reading ---
  TurnClientState state() const { return core_.state; }
  bool over_stream() const { return config_.over_stream; }
  const std::vector<util::SocketAddress>& relayed() const { return core_.relayed; }
  const std::optional<util::SocketAddress>& mapped() const { return core_.mapped; }
  const std::vector<Permission>& permissions() const { return core_.permissions; }
  const std::vector<Channel>& channels() const { return core_.channels; }
  const std::vector<ReleasedChannel>& released_channels() const { return core_.released_channels; }
  const std::vector<util::IpAddress>& withdrawn_peers() const { return core_.withdrawn_peers; }
  std::optional<util::Instant> refresh_at() const { return core_.refresh_at; }
  size_t transactions_in_progress() const { return core_.transactions.size(); }
  size_t queued_transmits() const { return core_.outgoing.size(); }
  size_t queued_events() const { return core_.events.size(); }
  // The client's state for logs: no credential, key or nonce appears in it.
  std::string state_text() const;

  // A copy of everything an operation can change, and its return. A
  // holder that runs several operations as one step restores the copy when
  // the step throws.
  class Checkpoint;
  Checkpoint checkpoint() const;
  void restore(Checkpoint&& saved) noexcept;

 private:
  enum class PasswordAlgorithm : uint8_t { None, Md5, Sha256 };

  struct Transaction {
    std::vector<uint8_t> request_bytes;
    TurnRequest request;
    StunTransactionId transaction_id{};
    util::Instant deadline;
    uint32_t transmissions = 0;
    uint32_t unauthorized_count = 0;
    std::vector<std::vector<uint8_t>> nonces_tried;
    bool sent_with_integrity = false;
    bool integrity_failed = false;
    bool credentials_retry = false;
  };

  // The long-term key, copied with the rest of the state by name.
  struct HeldKey {
    StunLongTermKey key;
    HeldKey() = default;
    explicit HeldKey(StunLongTermKey k) : key(std::move(k)) {}
    HeldKey(const HeldKey& other) : key{other.key.algorithm, other.key.key.clone()} {}
    HeldKey(HeldKey&&) noexcept = default;
    HeldKey& operator=(HeldKey&&) noexcept = default;
    HeldKey& operator=(const HeldKey&) = delete;
  };

  struct Core {
    TurnClientState state = TurnClientState::Idle;
    std::deque<std::vector<uint8_t>> outgoing;
    std::deque<TurnEvent> events;
    std::vector<uint8_t> realm;
    std::vector<uint8_t> nonce;
    std::optional<std::vector<uint8_t>> server_password_algorithms;
    PasswordAlgorithm password_algorithm = PasswordAlgorithm::None;
    std::optional<HeldKey> key;
    std::vector<Transaction> transactions;
    std::vector<util::SocketAddress> relayed;
    std::optional<util::SocketAddress> mapped;
    std::optional<util::Instant> refresh_at;
    std::vector<Permission> permissions;
    std::vector<Channel> channels;
    std::vector<ReleasedChannel> released_channels;
    std::vector<util::IpAddress> withdrawn_peers;
  };

  // Runs `step` on the state; when it throws, the state is put back.
  template <typename Step>
  decltype(auto) guarded(Step&& step);

  // Requests and transactions (turn_client.cpp).
  std::optional<StunTransactionId> take_transaction_id() noexcept;
  std::optional<std::vector<uint8_t>> build_request(const TurnRequest& request, const StunTransactionId& id) const;
  std::expected<void, TurnRefusal> send_request(TurnRequest request, util::Instant now);
  void schedule_retransmission(Transaction& transaction, util::Instant now) const;
  void reissue(size_t index, util::Instant now);
  void receive_response(const StunMessage& message, util::Instant now);
  void on_challenge(size_t index, const StunMessage& message, uint16_t code, util::Instant now);
  void handle_success(Transaction transaction, const StunMessage& message, util::Instant now);
  void on_error_response(Transaction transaction, const StunMessage& message, uint16_t code, util::Instant now);
  void fail_transaction(size_t index, const TurnError& error, util::Instant now);
  void apply_failure(const TurnRequest& request, const TurnError& error, util::Instant now);
  void close();
  void maintain(util::Instant now);
  bool transaction_in_progress(TurnRequestKind kind) const;

  // Permissions, channels and data (turn_peers.cpp).
  void install_permission(const util::IpAddress& peer, util::Instant now);
  void channel_bound(const TurnRequest& request, util::Instant now);
  void permission_failed(const TurnRequest& request, const TurnError& error);
  void channel_failed(const TurnRequest& request, const TurnError& error, util::Instant now);
  void expire_and_request(util::Instant now, bool after_refresh);
  bool permission_installed(const util::IpAddress& peer) const;
  std::optional<TurnReceived> read_data(std::span<const uint8_t> bytes, bool allow_icmp) const;
  void add_permission_entry(const util::IpAddress& peer, util::Instant now);

  TurnClientConfig config_;
  std::array<StunTransactionId, kTurnTransactionIdPool> ids_{};
  size_t id_count_ = 0;
  Core core_;
  StreamFramer framer_;
  std::vector<uint8_t> frame_;
};

class TurnClient::Checkpoint {
 private:
  friend class TurnClient;
  explicit Checkpoint(const TurnClient& client)
      : core(client.core_), ids(client.ids_), id_count(client.id_count_) {}
  Core core;
  std::array<StunTransactionId, kTurnTransactionIdPool> ids;
  size_t id_count;
};

template <typename Step>
inline decltype(auto) TurnClient::guarded(Step&& step) {
  Checkpoint saved = checkpoint();
  try {
    return step();
  } catch (...) {
    restore(std::move(saved));
    throw;
  }
}

// The wait of a refresh for a lifetime of L seconds: L - 60 s from 121 s,
// else L / 2 (an odd L adds half a second).
util::Duration turn_refresh_delay(uint32_t lifetime);

}  // namespace tavrin::nat
