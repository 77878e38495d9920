// The calls' side of the stack's STUN switch: which call takes a STUN
// datagram that none of the stack's own NAT components took, and what the
// calls' ICE state wants sent before their media sessions exist.
//
// A call's ICE state lives in the engine's ICE map (CallIceSlot) until its
// media session runs; a running session answers through SessionStunPort.
// Binding requests that arrive for a call answered but without media yet
// are held (HeldStunMap) until its media starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/call_ice_slot.hpp"
#include "engine/nat/session_stun_port.hpp"
#include "engine/socket_address_order.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

// A Binding request held for a call whose media has not started.
struct HeldStun {
  std::vector<uint8_t> bytes;
  util::Instant received_at;
  util::SocketAddress source;
};

inline constexpr size_t kHeldStunPerSocket = 16;
// Held requests this old when the media starts are stale.
inline constexpr util::Duration kHeldStunLife = util::Duration::from_millis(39'500);

class HeldStunMap {
 public:
  // A retransmission (same transaction id) replaces its earlier copy; the
  // oldest goes when 16 are held.
  void hold(const util::SocketAddress& socket, std::span<const uint8_t> bytes, const util::SocketAddress& source,
            util::Instant now);
  // The socket's held requests younger than 39.5 s, oldest first; the
  // socket's queue leaves the map.
  std::vector<HeldStun> take(const util::SocketAddress& socket, util::Instant now);
  size_t held(const util::SocketAddress& socket) const;
  // Drops the socket's held requests (no call names the socket any more).
  void forget(const util::SocketAddress& socket) { held_.erase(socket); }
  size_t sockets() const { return held_.size(); }

 private:
  std::map<util::SocketAddress, std::deque<HeldStun>, SocketAddressOrder> held_;
};

// Hands a session that starts on the socket the requests held there for its
// call, in the order given (HeldStunMap::take's, oldest first): a request
// held for another call on the socket, not sent to these credentials, is
// not the session's to answer.
void hand_held_stun(std::span<const HeldStun> held, std::string_view ufrag, std::string_view password,
                    SessionStunPort& session, util::Instant now);

// Whether the datagram is exactly one Binding request whose USERNAME is the
// local ufrag, ":" and a non-empty remote part, and whose integrity passes
// with the local password (MESSAGE-INTEGRITY-SHA256 decides when present).
bool stun_request_for_credentials(std::span<const uint8_t> bytes, std::string_view ufrag,
                                  std::string_view password);

// One slot of the ICE map, with the call's media socket.
struct IceSlotRef {
  uint32_t call = 0;
  CallIceSlot* slot = nullptr;
  util::SocketAddress media_address;
};

// An ICE-lite responder's claim: a request for credentials of a restart not
// yet applied, or one from the remote end of its selected path (`path`).
StunClaim lite_claim(const nat::IceLite& responder, const std::optional<nat::IceLitePath>& path,
                     const util::SocketAddress& source, std::span<const uint8_t> bytes);
// A full agent's claim of a datagram on its host socket `local`.
StunClaim agent_claim(const nat::IceAgent& agent, const util::SocketAddress& local, const util::SocketAddress& source,
                      std::span<const uint8_t> bytes);
// A slot's claim: the responder's, or its agent's on the slot's socket.
StunClaim slot_claim(const IceSlotRef& slot, const util::SocketAddress& source, std::span<const uint8_t> bytes);

// The first session, in order, whose claim is `level`.
SessionStunPort* route_stun_to_media_session(std::span<SessionStunPort* const> sessions, StunClaim level,
                                             const util::SocketAddress& source, std::span<const uint8_t> bytes);

struct StunTarget {
  enum class Kind : uint8_t { Session, IceMap, Nobody };
  Kind kind = Kind::Nobody;
  SessionStunPort* session = nullptr;
};
// `sessions` and `slots` are those on the datagram's socket, in call order.
StunTarget classify_stun(std::span<SessionStunPort* const> sessions, std::span<const IceSlotRef> slots,
                         const util::SocketAddress& source, std::span<const uint8_t> bytes);

// The first slot that consumes the datagram ends the search: true.
bool offer_stun_to_ice_slots(std::span<const IceSlotRef> slots, const util::SocketAddress& source,
                             std::span<const uint8_t> bytes, util::Instant now);

// A datagram a call's ICE state wants sent before its media session runs.
struct CallStunDatagram {
  uint32_t call = 0;
  std::vector<uint8_t> bytes;
  util::SocketAddress source;
  util::SocketAddress destination;
  bool over_stream = false;
};

// The first slot, in call order, that has a datagram to send.
std::optional<CallStunDatagram> poll_ice_slots(std::span<const IceSlotRef> slots, util::Instant now);

}  // namespace tavrin::engine
