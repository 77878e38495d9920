// tavrin_stack_stun_servers: the stack's STUN servers at run time. A list
// replaces a running prober's servers, or builds the NAT block of a stack
// that asks no STUN server yet; an empty list turns STUN off, moving the
// Contacts that named a learned public address back to the socket's own.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "ffi/config_common.hpp"
#include "ffi/config_stack.hpp"
#include "ffi/frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/stack_nat_access.hpp"
#include "tavrin.h"
#include "ua/user_agent.hpp"

namespace tavrin::ffi {

namespace {

constexpr const char* kRelaysKeepStun =
    "this stack has a TURN server, and its relays are made on the media sockets STUN names: a stack that relays "
    "keeps asking STUN";

constexpr const char* kNoEngine = "this stack has no engine to seed a STUN prober from";

nat::NatStunServers stun_servers(const std::vector<SocketAddress>& list) {
  return nat::NatStunServers{list.front(), std::vector<SocketAddress>(list.begin() + 1, list.end())};
}

// The NAT block of a stack that had no prober: transport 0 mapped at once,
// and every other bound UDP transport as binding it would have, in number
// order so that the prober's draws come in a fixed order.
Outcome turn_stun_on(StackCall& call, const std::vector<SocketAddress>& list) {
  StackState& state = call.state;
  if (!state.engine) return refuse(TavrinStatus::WrongState, kNoEngine);
  const sip::TransportProtocol main_protocol = state.config ? state.config->transport : sip::TransportProtocol::Udp;
  std::unique_ptr<nat::StackNatBlock> block = nat::StackNatBlock::install(
      stun_servers(list), std::nullopt, main_protocol, state.main_local, state.engine->media_rng(), call.now);
  if (state.user_agent) {
    std::vector<uint32_t> bound;
    for (const auto& [number, protocol] : state.poll.transport_protocols) {
      if (number != 0 && protocol == TAVRIN_TRANSPORT_UDP) bound.push_back(number);
    }
    std::sort(bound.begin(), bound.end());
    for (uint32_t number : bound) {
      if (auto info = state.user_agent->endpoint().transport_info(number)) {
        block->track_signalling_socket(number, sip::TransportProtocol::Udp, info->local, call.now);
      }
    }
  }
  state.nat = std::move(block);
  forward_nat_mappings(state, call.now);
  return {};
}

// The prober goes with its sockets, skips and queued events; a signalling
// socket's accounts whose Contact named its public address name the
// socket's own again, as on a stack that never asked STUN.
Outcome turn_stun_off(StackCall& call, nat::StackNatBlock& block) {
  StackState& state = call.state;
  if (block.has_relays()) return invalid_argument(kRelaysKeepStun);
  if (!state.engine) return refuse(TavrinStatus::WrongState, kNoEngine);
  const std::vector<nat::SignallingMapping> mappings = block.signalling_mappings();
  const sip::TransportProtocol main_protocol = state.config ? state.config->transport : sip::TransportProtocol::Udp;
  state.nat = nat::StackNatBlock::install(std::nullopt, std::nullopt, main_protocol, state.main_local,
                                          state.engine->media_rng(), call.now);
  if (!state.agent) return {};
  for (const nat::SignallingMapping& mapping : mappings) {
    if (mapping.public_address == mapping.local) continue;
    state.agent->readvertise_transport(mapping.transport, mapping.local, mapping.public_address, call.now);
  }
  return {};
}

Outcome set_stun_servers(StackCall& call, const std::vector<SocketAddress>& list) {
  nat::StackNatBlock* block = nat_block(call.state);
  if (block == nullptr || !block->has_prober()) {
    if (list.empty()) return {};
    return turn_stun_on(call, list);
  }
  if (list.empty()) return turn_stun_off(call, *block);
  block->replace_stun_servers(stun_servers(list), call.now);
  return {};
}

}  // namespace

}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_stun_servers(tavrin_handle_t stack, const char* servers,
                                                            size_t servers_len, uint64_t now_ms) {
  namespace ffi = tavrin::ffi;
  return ffi::run_export([&]() -> ffi::Outcome {
    TAVRIN_TRY_READ(list, ffi::parse_address_list("servers", servers, servers_len));
    return ffi::stack_frame({stack, now_ms},
                            [&](ffi::StackCall& call) { return ffi::set_stun_servers(call, *list); });
  });
}
