// The media socket of a call whose description the stack writes, checked
// before the description is written: whether the socket the application
// named is ready (its port fits the stack's RTP range, and the NAT part waits
// for no STUN or TURN answer about it) and what the NAT part learned of it.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/rtp_port_range.hpp"
#include "ffi/arguments.hpp"
#include "util/ip_address.hpp"

namespace tavrin::nat {
class StackNat;
}

namespace tavrin::ffi {

struct StackState;

struct MediaSocketReadiness {
  // Where the far end sees the socket, when the STUN server told the prober.
  std::optional<util::SocketAddress> mapping;
};

// The checks in order: the port against `rtp_ports` (status 1), then, with a
// NAT part, the STUN mapping still awaited, the TURN stream still to be
// opened and the relay still allocating (status 9 each). A mapping that
// failed, a socket the prober does not track and a missing NAT part give no
// mapping. Changes nothing.
Read<MediaSocketReadiness> media_socket_readiness(const std::optional<engine::RtpPortRange>& rtp_ports,
                                                  const nat::StackNat* nat,
                                                  const util::SocketAddress& media_address);
// The same with the stack's configured RTP range and its NAT part.
Read<MediaSocketReadiness> media_socket_readiness(const StackState& state, const util::SocketAddress& media_address);

}  // namespace tavrin::ffi
