// Transaction ids for an ICE agent and the datagrams it leaves behind.
#include "engine/ice_agent_upkeep.hpp"

#include <span>

namespace tavrin::engine {

// The number wanted is read once, before any id is supplied. With 3 wanted, the first block gives
// two ids and the second block gives one, its second half going unused.
void top_up_transaction_ids(nat::IceAgent& agent, endpoint::SeededRng& generator) {
  size_t wanted = agent.transaction_ids_wanted();
  while (wanted > 0) {
    const endpoint::SeededRng::Block block = generator.next_block();
    agent.supply_transaction_id(std::span(block).first<nat::kIceTransactionIdSize>());
    --wanted;
    if (wanted > 0) {
      agent.supply_transaction_id(std::span(block).subspan<nat::kIceTransactionIdSize, nat::kIceTransactionIdSize>());
      --wanted;
    }
  }
}

std::vector<nat::IceTransmit> retiring_agent_datagrams(nat::IceAgent& agent, endpoint::SeededRng& generator,
                                                       util::Instant now) {
  // The ids go in before the relays are released, because a release can call for a refresh request
  // and each STUN request carries a transaction id.
  top_up_transaction_ids(agent, generator);
  agent.release_relays(now);
  std::vector<nat::IceTransmit> datagrams;
  while (auto datagram = agent.poll_transmit(now)) datagrams.push_back(std::move(*datagram));
  return datagrams;
}

}  // namespace tavrin::engine
