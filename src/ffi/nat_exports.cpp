// The stack's NAT exports: naming media sockets to map
// (tavrin_stack_nat_map, tavrin_stack_nat_unmap) and the connections to the
// TURN server the application holds for them (tavrin_stack_turn_connected,
// tavrin_stack_turn_receive, tavrin_stack_turn_closed).
#include <string>

#include "engine/engine.hpp"
#include "ffi/config_common.hpp"
#include "ffi/frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/stack_nat_access.hpp"
#include "tavrin.h"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {

nat::StackNatBlock* nat_block(StackState& state) { return dynamic_cast<nat::StackNatBlock*>(state.nat.get()); }

std::expected<nat::StackNatBlock*, Refusal> stun_block(StackState& state) {
  nat::StackNatBlock* block = nat_block(state);
  if (block == nullptr || !block->has_prober()) return refuse(TavrinStatus::WrongState, nat::kNoStunText);
  return block;
}

Outcome nat_outcome(const std::optional<nat::NatRefusal>& refusal) {
  if (!refusal) return {};
  return refuse(static_cast<TavrinStatus>(refusal->status), refusal->text);
}

void forward_nat_mappings(StackState& state, util::Instant now) {
  nat::StackNatBlock* block = nat_block(state);
  if (block == nullptr || !state.agent) return;
  for (const nat::SignallingMapping& mapping : block->signalling_mappings()) {
    state.agent->readvertise_transport(mapping.transport, mapping.public_address, mapping.local, now);
  }
}

void lend_socket_relay(StackState& state, const util::SocketAddress& socket) {
  nat::StackNatBlock* block = nat_block(state);
  if (block == nullptr || !state.engine) return;
  if (std::optional<engine::RelayHandOver> relay = block->hand_over_relay(socket)) {
    state.engine->lend_relay(std::move(*relay));
  }
}

void take_back_returned_relays(StackState& state, util::Instant now) {
  if (!state.engine) return;
  state.engine->return_lent_relay();
  nat::StackNatBlock* block = nat_block(state);
  while (std::optional<engine::RelayHandOver> relay = state.engine->pop_returned_relay()) {
    // Only the block lends relays: a stack without one has none to take back.
    if (block != nullptr) block->take_back_relay(std::move(*relay), now);
  }
}

// The application maps the socket itself: the network tests running on it
// leave it mapped when they end.
void claim_probe_socket(StackState& state, const util::SocketAddress& socket) {
  for (NetworkTest& test : state.poll.network_tests) {
    if (test.probe_socket == socket) test.probe_socket_mapped = false;
  }
}

namespace {

constexpr size_t kLargestRead = 65535;

// The frame of an export about one media socket of the NAT block.
uint32_t socket_export(uint64_t handle, const char* local, size_t local_len, uint64_t now_ms,
                       util::FunctionRef<Outcome(StackCall&, nat::StackNatBlock&, const util::SocketAddress&)> step) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(socket, read_socket_address_arg("local", local, local_len));
    return stack_frame({handle, now_ms}, [&](StackCall& call) -> Outcome {
      TAVRIN_TRY_READ(block, stun_block(call.state));
      return step(call, **block, *socket);
    });
  });
}

}  // namespace

}  // namespace tavrin::ffi

using tavrin::ffi::Outcome;
using tavrin::ffi::StackCall;
namespace nat = tavrin::nat;
namespace util = tavrin::util;

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_nat_map(tavrin_handle_t stack, const char* local, size_t local_len,
                                                       uint64_t now_ms) {
  return tavrin::ffi::socket_export(stack, local, local_len, now_ms,
                                    [](StackCall& call, nat::StackNatBlock& block, const util::SocketAddress& socket) {
                                      Outcome mapped = tavrin::ffi::nat_outcome(block.map(socket, call.now));
                                      if (mapped) tavrin::ffi::claim_probe_socket(call.state, socket);
                                      return mapped;
                                    });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_nat_unmap(tavrin_handle_t stack, const char* local, size_t local_len,
                                                         uint64_t now_ms) {
  return tavrin::ffi::socket_export(stack, local, local_len, now_ms,
                                    [](StackCall& call, nat::StackNatBlock& block, const util::SocketAddress& socket) {
                                      return tavrin::ffi::nat_outcome(block.unmap_media(socket, call.now));
                                    });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_turn_connected(tavrin_handle_t stack, const char* local,
                                                              size_t local_len, uint64_t now_ms) {
  return tavrin::ffi::socket_export(stack, local, local_len, now_ms,
                                    [](StackCall& call, nat::StackNatBlock& block, const util::SocketAddress& socket) {
                                      return tavrin::ffi::nat_outcome(block.turn_connected(socket, call.now));
                                    });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_turn_receive(tavrin_handle_t stack, const uint8_t* data,
                                                            size_t data_len, const char* local, size_t local_len,
                                                            uint64_t now_ms) {
  namespace ffi = tavrin::ffi;
  return ffi::run_export([&]() -> Outcome {
    if (data == nullptr) return ffi::invalid_argument("data is null");
    if (data_len == 0 || data_len > ffi::kLargestRead) {
      return ffi::invalid_argument(
          util::format("data says it is {} bytes, and the bytes is 1 to 65535", {data_len}));
    }
    TAVRIN_TRY_READ(socket, ffi::read_socket_address_arg("local", local, local_len));
    return ffi::stack_frame({stack, now_ms}, [&](StackCall& call) -> Outcome {
      TAVRIN_TRY_READ(block, ffi::stun_block(call.state));
      TAVRIN_TRY(ffi::nat_outcome((*block)->check_stream_open(*socket)));
      const std::span<const uint8_t> bytes(data, data_len);
      nat::TurnFramingError framing;
      nat::StreamBytesTaken taken = (*block)->turn_receive(*socket, bytes, call.now, framing);
      if (taken == nat::StreamBytesTaken::Taken) return {};
      // Bytes no relay of the stack's reads are the calls'.
      if (taken == nat::StreamBytesTaken::NotOurs) {
        std::optional<nat::TurnFramingError> lost;
        if (call.state.engine) lost = call.state.engine->receive_turn_data(*socket, bytes, call.now);
        if (!lost) return {};
        framing = *lost;
        (*block)->stream_lost(*socket);
      }
      if (call.state.engine) call.state.engine->relay_stream_closed(*socket, call.now);
      return ffi::refuse(ffi::TavrinStatus::StreamBroken,
                         util::format("the connection from {} to the TURN server carried {}, and no TURN message "
                                      "starts that way: close it; its relay is lost",
                                      {socket->to_string(), framing.text()}));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_turn_closed(tavrin_handle_t stack, const char* local, size_t local_len,
                                                           uint64_t now_ms) {
  return tavrin::ffi::socket_export(stack, local, local_len, now_ms,
                                    [](StackCall& call, nat::StackNatBlock& block, const util::SocketAddress& socket) {
                                      if (block.turn_closed(socket, call.now) && call.state.engine) {
                                        call.state.engine->relay_stream_closed(socket, call.now);
                                      }
                                      return Outcome{};
                                    });
}
