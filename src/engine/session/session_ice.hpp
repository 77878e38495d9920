// SessionIce: how a running call's media reaches the far end, as the session
// holds it: no ICE, the ICE-lite responder (the path is the far end's
// nomination), or the full ICE agent with the generator that feeds its
// transaction ids and the number of the call's stream in it. This is the
// session's own arm, apart from the ICE setting a stack or call is
// configured with.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <variant>

#include "core/endpoint/seeded_rng.hpp"
#include "nat/ice/ice_agent.hpp"
#include "nat/ice_lite.hpp"
#include "util/ip_address.hpp"

namespace tavrin::engine {

struct NoSessionIce {};

struct LiteSessionIce {
  std::unique_ptr<nat::IceLite> responder;
};

struct FullSessionIce {
  std::unique_ptr<nat::IceAgent> agent;
  endpoint::SeededRng generator;
  size_t stream = 0;
  // This end's credentials the agent runs under; none until the session
  // took the call's parameters, so that a later change is a restart.
  std::optional<nat::IceCredentialsText> credentials = {};
  // The TURN server of a relay that talks to its server over a TCP or TLS
  // connection, as the call's ICE slot named it; none for relays over UDP,
  // whose server's datagrams the agent routes to them itself.
  std::optional<util::SocketAddress> relay_stream_server = {};
};

using SessionIce = std::variant<NoSessionIce, LiteSessionIce, FullSessionIce>;

}  // namespace tavrin::engine
