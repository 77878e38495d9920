// What the owner of a full ICE agent does for it, whether the engine holds
// the agent for a call without media yet or the call's media session does:
// filling its pool of STUN transaction ids from the owner's generator, and
// retiring it (its relays released, its last datagrams taken).
#pragma once

#include <vector>

#include "core/endpoint/seeded_rng.hpp"
#include "nat/ice/ice_agent.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

// Gives the agent as many ids as it lacks: each 32-byte block drawn gives
// up to two, bytes 0 to 11 and then bytes 12 to 23 (24 to 31 unused).
void top_up_transaction_ids(nat::IceAgent& agent, endpoint::SeededRng& generator);

// Tops the ids up, releases the agent's relays at `now` (an allocation it was
// the last user of is refreshed with lifetime zero) and takes every datagram
// it then has to send, in order.
std::vector<nat::IceTransmit> retiring_agent_datagrams(nat::IceAgent& agent, endpoint::SeededRng& generator,
                                                       util::Instant now);

}  // namespace tavrin::engine
