// CallIceSlot: what a call's media set-up leaves behind of the call's ICE
// state, for the engine to keep until the call's media starts: nothing, a
// full ICE agent waiting for its media session (with the generator of its
// STUN transaction ids), an ICE-lite responder, or a TURN relay the stack
// handed over that the call does not use and that goes back to the stack.
// The engine keeps the agents and responders in its ICE agents map, runs the
// agents' timers and retires what a slot holds when the call no longer needs
// it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <variant>

#include "core/endpoint/seeded_rng.hpp"
#include "engine/nat/stack_relays.hpp"
#include "nat/ice/ice_agent.hpp"
#include "nat/ice_lite.hpp"
#include "util/ip_address.hpp"

namespace tavrin::engine {

struct EmptyIceSlot {};

// A call's full ICE agent before its media session runs. The generator is
// the agent's own, seeded from the engine's media generator when the engine
// made the slot (Engine::pending_ice_agent); the agent draws no randomness.
struct PendingIceAgent {
  std::unique_ptr<nat::IceAgent> agent;
  endpoint::SeededRng generator;
  // The local socket the agent's host candidates are on; a retired agent's
  // datagrams over a stream leave from it.
  util::SocketAddress media_address;
  // The call's stream in the agent.
  size_t stream = 0;
  // The TURN server of a relay that talks to its server over a TCP or TLS
  // connection, by which the connection's bytes find the agent.
  std::optional<util::SocketAddress> relay_stream_server = {};
};

struct LiteIceSlot {
  std::unique_ptr<nat::IceLite> responder;
};

// A relay the stack handed over for the call's media socket that no agent
// took: it goes back to the stack.
struct ReturnRelaySlot {
  RelayHandOver relay;
};

using CallIceSlot = std::variant<EmptyIceSlot, PendingIceAgent, LiteIceSlot, ReturnRelaySlot>;

}  // namespace tavrin::engine
