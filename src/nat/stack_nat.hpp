// StackNat: the stack's NAT part as the poll drives it. It holds the NAT
// prober (which asks STUN servers where each socket is seen from), the TURN
// relays of media sockets when a TURN server is configured, the table of
// bound signalling sockets, and the notices the poll turns into events.
// This is the surface the poll, the network tests and the call exports that
// give a call a media socket call; the NAT part implements it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nat/turn_error.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::nat {

// What the prober reports, oldest first.
namespace prober_events {
struct FirstMapping { util::SocketAddress local; util::SocketAddress public_address; };
struct MappingMoved { util::SocketAddress local; util::SocketAddress public_address; util::SocketAddress previous; };
struct Unanswered { util::SocketAddress local; };
struct ServerChanged { util::SocketAddress server; util::SocketAddress previous; };
struct AllServersFailed { util::SocketAddress last; };
}  // namespace prober_events
using ProberEvent = std::variant<prober_events::FirstMapping, prober_events::MappingMoved,
                                 prober_events::Unanswered, prober_events::ServerChanged,
                                 prober_events::AllServersFailed>;

struct RelayAllocated { util::SocketAddress local; util::SocketAddress relayed; std::optional<util::SocketAddress> mapped; };
struct RelayFailed { util::SocketAddress local; TurnError error; };
using RelayOutcome = std::variant<RelayAllocated, RelayFailed>;

// A TURN stream (TURN over TCP or TLS) that needs or lost its connection.
struct TurnStreamNotice {
  uint32_t state = 0;  // 2: the relay that used it went away
  util::SocketAddress local;
  util::SocketAddress server;
};

// What the stack knows of one socket's mapping and relay.
struct NatStatus {
  // 0 or 1: a public address is known (IPv4, IPv6); 2 no answer came;
  // 3 the socket is not mapped (or there is no NAT part); 4 still asking.
  uint16_t mapping = 3;
  util::SocketAddress public_address;
  // 0 no relay; 1 a relay is held; 2 no TURN server; 3 still being set up.
  uint8_t relay_state = 2;
  uint32_t relay_protocol = 0;  // TavrinTransport number, 0 without a TURN server
};

// The prober's state of one socket it tracks.
struct MappingState {
  enum class Kind : uint8_t {
    // The STUN server answered: `public_address` is where the socket is seen from.
    Mapped,
    // Still waiting for the STUN server's first answer.
    Waiting,
    // The prober gave up on an answer.
    Unanswered,
  };
  Kind kind = Kind::Waiting;
  util::SocketAddress public_address;
};

class StackNat {
 public:
  virtual ~StackNat() = default;

  // The prober's timers, then the relays' when there are any; their new
  // datagrams move to the stack's transmit queue.
  virtual void handle_timeouts(util::Instant now) = 0;
  virtual std::optional<ProberEvent> pop_prober_event() = 0;
  // The transport number of a bound signalling socket.
  virtual std::optional<uint32_t> signalling_transport(const util::SocketAddress& socket) const = 0;

  // Whether a TURN server is configured.
  virtual bool has_relays() const = 0;
  // Media sockets whose TURN server connection closed.
  virtual std::optional<util::SocketAddress> pop_closed_relay_connection() = 0;
  virtual std::optional<RelayOutcome> pop_relay_outcome() = 0;
  // The media sockets in the relay table.
  virtual std::vector<util::SocketAddress> relay_sockets() const = 0;
  // Takes a relay out of the relay table, queuing a state-2 stream notice
  // when it carried a TURN stream.
  virtual void remove_relay(const util::SocketAddress& socket) = 0;
  virtual std::optional<TurnStreamNotice> pop_turn_stream_notice() = 0;
  // The configured TURN transport as a TavrinTransport number.
  virtual uint32_t turn_protocol() const = 0;

  // The earliest timer of the prober and the relays.
  virtual std::optional<util::Instant> earliest_deadline() const = 0;

  // The network test's view of its probe socket, and its release.
  virtual NatStatus status(const util::SocketAddress& socket) const = 0;
  virtual void unmap(const util::SocketAddress& socket, util::Instant now) = 0;

  // --- A media socket given to a call ---
  // The prober's state of the socket; none for a socket it does not track.
  virtual std::optional<MappingState> mapping_state(const util::SocketAddress& socket) const = 0;
  // The socket's TURN connection over a stream is still to be opened by the
  // application (a TURN stream notice asked for it).
  virtual bool turn_stream_waiting(const util::SocketAddress& socket) const = 0;
  // The socket has a relay that has not reached its final state (still
  // allocating).
  virtual bool relay_waiting(const util::SocketAddress& socket) const = 0;
  // The socket now belongs to a call: the prober stops probing it and drops
  // its queued STUN requests, and a relay still kept for it is released.
  // Nothing changes for a socket the part does not track.
  virtual void track_socket(const util::SocketAddress& socket, util::Instant now) = 0;
  // Moves the prober's and the relays' new datagrams into the stack's queues.
  virtual void flush_outgoing() = 0;
};

}  // namespace tavrin::nat
