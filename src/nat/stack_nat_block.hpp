// StackNatBlock: the stack's NAT part itself. It owns the NAT prober (absent
// on a stack that asks no STUN server) and the TURN relays (present with a
// TURN server), the queues their datagrams wait in until the application
// polls them (signalling Binding requests for tavrin_stack_poll_transmit,
// media Binding requests and relay traffic for tavrin_stack_poll_stun), the
// table of bound signalling sockets, and the bookkeeping of the TCP or TLS
// connections to the TURN server the application opens for media sockets.
//
// Sans-I/O and lock-free: it runs under the stack's lock and never reads a
// clock; every call that changes it takes the instant.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/endpoint/seeded_rng.hpp"
#include "core/sip/transport.hpp"
#include "engine/nat/nat_prober.hpp"
#include "engine/nat/stack_relays.hpp"
#include "engine/socket_address_order.hpp"
#include "nat/stack_nat.hpp"
#include "nat/turn_stream_framer.hpp"
#include "util/secret.hpp"

namespace tavrin::nat {

// What building the prober takes: the first server, then the fallbacks.
struct NatStunServers {
  util::SocketAddress server;
  std::vector<util::SocketAddress> fallbacks;
};

struct NatTurnServer {
  util::SocketAddress server;
  std::string username;
  util::SecretBuffer password;
  sip::TransportProtocol transport = sip::TransportProtocol::Udp;
};

// A Binding request of a signalling socket for tavrin_stack_poll_transmit.
struct SignallingStun {
  std::shared_ptr<const std::string> bytes;
  util::SocketAddress source;
  util::SocketAddress destination;
  uint32_t transport = 0;
};

// What tavrin_stack_poll_stun hands out next.
struct MediaStunItem {
  std::vector<uint8_t> bytes;
  util::SocketAddress source;
  util::SocketAddress destination;
  bool over_stream = false;
};

// A refusal of one of the block's services: the status number and its text.
struct NatRefusal {
  uint32_t status = 0;
  std::string text;
};

// A signalling socket whose public address the prober knows.
struct SignallingMapping {
  uint32_t transport = 0;
  util::SocketAddress local;
  util::SocketAddress public_address;
};

// What became of bytes read from a connection to the TURN server.
enum class StreamBytesTaken : uint8_t {
  Taken,     // the stack's own relay read them
  NotOurs,   // no relay of the stack's uses the connection: the calls' turn
  Framing,   // the connection cannot be read on (framing_error says why)
};

inline constexpr const char* kNoStunText =
    "this stack asks no STUN server: it was created with nat other than TAVRIN_NAT_STUN";

class StackNatBlock final : public StackNat {
 public:
  // The block of a new stack, with the main signalling socket (transport 0)
  // tracked at once when its protocol is UDP. Without STUN servers the block
  // has no prober. The prober's seed and the relays' come from `rng`.
  static std::unique_ptr<StackNatBlock> install(std::optional<NatStunServers> stun, std::optional<NatTurnServer> turn,
                                                sip::TransportProtocol main_protocol,
                                                const util::SocketAddress& bind_address,
                                                endpoint::SeededRng& rng, util::Instant now);

  bool has_prober() const { return prober_.has_value(); }
  const engine::NatProber* prober() const { return prober_ ? &*prober_ : nullptr; }
  const engine::StackRelays* relays() const { return relays_ ? &*relays_ : nullptr; }

  // --- Services of the exports ---
  // tavrin_stack_nat_map and tavrin_stack_nat_unmap.
  std::optional<NatRefusal> map(const util::SocketAddress& socket, util::Instant now);
  std::optional<NatRefusal> unmap_media(const util::SocketAddress& socket, util::Instant now);
  // A transport bound (or bound again) on `socket`; stream transports are
  // not mapped.
  void track_signalling_socket(uint32_t transport, sip::TransportProtocol protocol,
                               const util::SocketAddress& socket, util::Instant now);
  // A transport unbound.
  void forget_signalling_transport(uint32_t transport);
  // Offered to the relays, then the prober; whether either took it.
  bool receive_datagram(const util::SocketAddress& socket, const util::SocketAddress& source,
                        std::span<const uint8_t> bytes, util::Instant now);
  // The TURN stream exports' own steps.
  std::optional<NatRefusal> turn_connected(const util::SocketAddress& socket, util::Instant now);
  // Status 1 for a socket without an open connection.
  std::optional<NatRefusal> check_stream_open(const util::SocketAddress& socket) const;
  StreamBytesTaken turn_receive(const util::SocketAddress& socket, std::span<const uint8_t> bytes,
                                util::Instant now, TurnFramingError& framing_error);
  // A framing failure of the calls' reading of the connection.
  void stream_lost(const util::SocketAddress& socket);
  // True when the calls are to be told the connection closed.
  bool turn_closed(const util::SocketAddress& socket, util::Instant now);

  // --- Relays lent to calls ---
  // The socket's allocated relay for the call that takes the socket (before
  // the socket is forgotten with track_socket); none unless it is allocated.
  std::optional<engine::RelayHandOver> hand_over_relay(const util::SocketAddress& socket);
  // A relay the call is done with: kept for its socket or released.
  void take_back_relay(engine::RelayHandOver relay, util::Instant now);

  // --- The queues ---
  std::optional<SignallingStun> pop_signalling_stun();
  const SignallingStun* front_signalling_stun() const;
  // The front of the media Binding requests, else of the relay traffic.
  const MediaStunItem* front_media_stun() const;
  void pop_media_stun();
  // A datagram a call's ICE wants sent, behind the relays' traffic.
  void push_relay_out(MediaStunItem item);
  size_t queued_media_stun() const { return media_stun_.size(); }
  size_t queued_relay_out() const { return relay_out_.size(); }
  size_t queued_signalling_stun() const { return signalling_transmit_.size(); }

  // --- The STUN server list ---
  // A running prober's new list (NatProber::replace_servers). The Binding
  // requests still queued for the application go too: every socket asks
  // again at once, toward the new list.
  void replace_stun_servers(const NatStunServers& servers, util::Instant now);

  // The signalling sockets whose public address the prober knows, in the
  // table's order.
  std::vector<SignallingMapping> signalling_mappings() const;

  // --- StackNat ---
  void handle_timeouts(util::Instant now) override;
  std::optional<ProberEvent> pop_prober_event() override;
  std::optional<uint32_t> signalling_transport(const util::SocketAddress& socket) const override;
  bool has_relays() const override { return relays_.has_value(); }
  std::optional<util::SocketAddress> pop_closed_relay_connection() override;
  std::optional<RelayOutcome> pop_relay_outcome() override;
  std::vector<util::SocketAddress> relay_sockets() const override;
  void remove_relay(const util::SocketAddress& socket) override;
  std::optional<TurnStreamNotice> pop_turn_stream_notice() override;
  uint32_t turn_protocol() const override;
  std::optional<util::Instant> earliest_deadline() const override;
  NatStatus status(const util::SocketAddress& socket) const override;
  void unmap(const util::SocketAddress& socket, util::Instant now) override;
  std::optional<MappingState> mapping_state(const util::SocketAddress& socket) const override;
  bool turn_stream_waiting(const util::SocketAddress& socket) const override;
  bool relay_waiting(const util::SocketAddress& socket) const override;
  void track_socket(const util::SocketAddress& socket, util::Instant now) override;
  void flush_outgoing() override;

 private:
  using SocketSet = std::set<util::SocketAddress, engine::SocketAddressOrder>;
  struct Note {
    uint32_t state = 0;
    util::SocketAddress socket;
  };

  StackNatBlock() = default;
  void forget_media(const util::SocketAddress& socket, bool drop_relay_out, util::Instant now);
  void drop_relay_out(const util::SocketAddress& socket);
  void untrack_signalling(const util::SocketAddress& socket);

  std::optional<engine::NatProber> prober_;
  std::deque<SignallingStun> signalling_transmit_;
  std::deque<MediaStunItem> media_stun_;  // at most one per source socket
  SocketSet media_stun_sources_;          // the sources of media_stun_
  std::deque<MediaStunItem> relay_out_;
  std::deque<Note> stream_notes_;
  std::deque<util::SocketAddress> stream_refused_;
  SocketSet stream_waiting_;
  SocketSet stream_open_;
  SocketSet stream_kept_;
  std::optional<engine::StackRelays> relays_;
  sip::TransportProtocol turn_transport_ = sip::TransportProtocol::Udp;
  std::map<util::SocketAddress, uint32_t, engine::SocketAddressOrder> signalling_sockets_;
};

}  // namespace tavrin::nat
