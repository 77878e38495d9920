// StackRelays: the TURN allocations a stack holds for the media sockets the
// application names, one TurnClient per socket, made before any call needs
// one so that a call on the socket can offer a relayed candidate at once.
// The relays start the allocations (over UDP, or over a TCP or TLS
// connection the application holds), feed them the server's datagrams or
// stream bytes, run their timers, keep idle ones busy with a Binding
// indication every 25 s, report what became of each, lend an allocated one
// to the call that takes its socket and take it back when the call is done
// with it, and give up those whose socket is forgotten.
//
// Sans-I/O and lock-free: the stack's lock guards it, its owner passes the
// time in and moves the queued messages and events out. Transaction ids come
// from the relays' own SeededRng, seeded by the owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/endpoint/seeded_rng.hpp"
#include "engine/nat/socket_deadlines.hpp"
#include "nat/stack_nat.hpp"
#include "nat/turn_client.hpp"
#include "util/ip_address.hpp"
#include "util/secret.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

// A message for the TURN server.
struct RelayTransmit {
  std::vector<uint8_t> payload;
  util::SocketAddress source;       // the media socket
  util::SocketAddress destination;  // the TURN server
  bool over_stream = false;         // on the socket's connection to the server, not as a datagram
};

// An allocation on its way to a call or back from one.
struct RelayHandOver {
  nat::TurnClient client;      // Allocated when handed over
  util::SocketAddress socket;  // the media socket it was made from
  util::SocketAddress server;  // its TURN server
};

inline constexpr size_t kRelayEventLimit = 256;
// How often an allocation that no call uses is kept busy.
inline constexpr util::Duration kRelayKeepalive = util::Duration::from_secs(25);

class StackRelays {
 public:
  StackRelays(const util::SocketAddress& server, std::string username, std::span<const uint8_t> password,
              bool over_stream, std::span<const uint8_t, endpoint::SeededRng::kSeedSize> seed);

  // From mapping a socket over UDP, or once the socket's connection to the
  // server is up.
  void start_allocation(const util::SocketAddress& socket, util::Instant now);
  // Whether the datagram was the relays'.
  bool receive_datagram(const util::SocketAddress& socket, const util::SocketAddress& from,
                        std::span<const uint8_t> bytes, util::Instant now);
  // Bytes read from the socket's connection to the server; the framing
  // failure that ended the connection's use, when one did.
  std::optional<nat::TurnFramingError> receive_stream_bytes(const util::SocketAddress& socket,
                                                            std::span<const uint8_t> bytes, util::Instant now);
  void on_stream_closed_for_socket(const util::SocketAddress& socket, util::Instant now);
  void handle_timeouts(util::Instant now);
  std::optional<util::Instant> earliest_deadline() const;
  std::optional<RelayTransmit> pop_transmit();
  std::optional<nat::RelayOutcome> pop_event();

  // The socket's allocation for a call that takes the socket; none unless
  // it is allocated.
  std::optional<RelayHandOver> hand_over(const util::SocketAddress& socket);
  // An allocation a call is done with: kept when it is allocated, from this
  // server and transport and the socket has none, with every peer the call
  // permitted forgotten; released otherwise.
  void take_back(RelayHandOver relay, util::Instant now);
  // The socket is no longer mapped: an allocated relay is released, one
  // still allocating is parked until its answer.
  void forget_socket(const util::SocketAddress& socket, util::Instant now);

  bool holds_relay(const util::SocketAddress& socket) const;
  bool relay_waiting(const util::SocketAddress& socket) const;

  const util::SocketAddress& server() const { return server_; }
  bool over_stream() const { return over_stream_; }
  size_t queued_events() const { return events_.size(); }
  size_t queued_transmits() const { return outgoing_.size(); }
  // The client holding the socket's allocation, for reading.
  const nat::TurnClient* client(const util::SocketAddress& socket) const;
  bool parked(const util::SocketAddress& socket) const { return releasing_.count(socket) != 0; }

 private:
  struct Relay {
    nat::TurnClient client;
    std::optional<util::Instant> keepalive_at;
  };
  using RelayMap = std::map<util::SocketAddress, Relay, SocketAddressOrder>;
  using ParkedMap = std::map<util::SocketAddress, nat::TurnClient, SocketAddressOrder>;

  nat::TurnClient new_client() const;
  void fill_pool(nat::TurnClient& client);
  void push_event(nat::RelayOutcome event);
  void send(std::vector<uint8_t> payload, const util::SocketAddress& socket);
  // Moves the entry's messages and events out; a failure removes the entry.
  void drain(RelayMap::iterator entry, util::Instant now);
  // The parked client got its answer: released when allocated, then dropped.
  void finish_parked(ParkedMap::iterator entry, util::Instant now);
  void reindex(const util::SocketAddress& socket);
  void reindex_parked(const util::SocketAddress& socket);

  std::string username_;
  util::SecretBuffer password_;
  std::deque<RelayTransmit> outgoing_;
  std::deque<nat::RelayOutcome> events_;
  util::SocketAddress server_;
  endpoint::SeededRng rng_;
  RelayMap relays_;
  ParkedMap releasing_;
  bool over_stream_ = false;
  SocketDeadlines relay_deadlines_;
  SocketDeadlines parked_deadlines_;
};

// The 12 bytes of a STUN transaction id a block gives at `offset` (0 or 12).
nat::StunTransactionId transaction_id_from(const endpoint::SeededRng::Block& block, size_t offset);

}  // namespace tavrin::engine
