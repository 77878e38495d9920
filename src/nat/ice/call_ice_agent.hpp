// The full ICE agent of a call as its media session and the engine drive it:
// ice::IceAgent behind the interface nat::IceAgent, with its datagrams,
// events and receive results in the interface's terms.
#pragma once

#include <memory>

#include "nat/ice/ice_agent.hpp"

namespace tavrin::ice {
class IceAgent;
}  // namespace tavrin::ice

namespace tavrin::nat {

std::unique_ptr<IceAgent> make_call_ice_agent(ice::IceAgent agent);

// The full agent inside one made by make_call_ice_agent; null for any other.
ice::IceAgent* full_agent_of(IceAgent& agent);

}  // namespace tavrin::nat
