// tavrin_stack_create and tavrin_stack_destroy: a stack comes into being from
// a checked configuration (engine, logger, agent with its endpoint, transport
// 0 bound, a stack slot and its handle tables, then the handle), and leaves
// the registry again without waiting for its lock; the last reference to go
// releases it.
#include <cstring>

#include "engine/engine.hpp"
#include "ffi/config_common.hpp"
#include "ffi/config_stack.hpp"
#include "ffi/error_status.hpp"
#include "ffi/panic.hpp"
#include "ffi/stack.hpp"
#include "ffi/stack_engine.hpp"
#include "nat/stack_nat_block.hpp"
#include "tavrin.h"
#include "ua/user_agent.hpp"

namespace tavrin::ffi {

namespace {

// The agent of a new stack: its endpoint seeded from `entropy`, the
// referral and keep-alive choices applied, and transport 0 bound at the
// creation instant.
Read<std::unique_ptr<ua::UserAgent>> build_agent(const StackConfig& config, util::Instant creation) {
  auto agent = ua::UserAgent::create(
      config.endpoint, std::span<const uint8_t, endpoint::Endpoint::kEntropySize>(config.entropy.data(),
                                                                                   endpoint::Endpoint::kEntropySize));
  if (!agent) return invalid_argument(std::string(agent.error().text()));
  auto owned = std::make_unique<ua::UserAgent>(std::move(*agent));
  owned->set_referrals(config.referrals);
  if (auto interval = owned->set_keepalive_interval(config.registrar_keepalive, creation); !interval) {
    return std::unexpected(agent_error_status(interval.error()));
  }
  endpoint::input::Bound bound{config.bind_address, std::nullopt, 0, config.transport};
  if (!owned->pump_input(bound, creation)) return invalid_argument("the transport could not be bound");
  return owned;
}

// The NAT block: a prober with TAVRIN_NAT_STUN, relays with a TURN server
// as well, both seeded from the engine's generator; transport 0 is mapped
// from the start when it speaks UDP.
std::unique_ptr<nat::StackNatBlock> build_nat(const StackConfig& config, engine::Engine& engine,
                                              util::Instant creation) {
  std::optional<nat::NatStunServers> stun;
  std::optional<nat::NatTurnServer> turn;
  if (config.stun) {
    stun = nat::NatStunServers{config.stun->server, config.stun->fallbacks};
    if (config.turn) {
      turn = nat::NatTurnServer{config.turn->server, config.turn->username, config.turn->password.clone(),
                                config.turn->transport};
    }
  }
  return nat::StackNatBlock::install(std::move(stun), std::move(turn), config.transport, config.bind_address,
                                     engine.media_rng(), creation);
}

Outcome create_stack(const tavrin_stack_config_t* record, uint64_t* out_stack) {
  if (out_stack == nullptr) return invalid_argument("out_stack is null");
  TAVRIN_TRY_READ(read, read_stack_config(record));
  auto config = std::make_unique<StackConfig>(std::move(*read));
  // The clock origin: every later now_ms counts from here.
  const util::Instant creation = util::monotonic_now();

  std::unique_ptr<engine::Engine> engine = build_stack_engine(*config, creation);
  TAVRIN_TRY_READ(agent, build_agent(*config, creation));

  EventSink sink{config->event_callback, config->event_user_data};
  auto opened = open_stack(creation, config->pseudonym_key.view(), sink, [&](Stack& stack) -> Outcome {
    stack.logger().set_diagnostic_trace(config->diagnostic_trace);
    StackState& state = stack.state();
    engine->set_logger(stack.shared_logger());
    state.user_agent = agent->get();
    state.user_agent->set_logger(stack.shared_logger());
    // An admitted call's "incoming call" must find room in the event queue
    // behind everything queued there and in the engine.
    state.user_agent->set_event_room([&queue = stack.events(), &media = *engine] {
      size_t held = queue.queued() + media.queued_media_events();
      return held >= kEventQueueCapacity ? size_t{0} : kEventQueueCapacity - held;
    });
    state.agent = std::move(*agent);
    state.nat = build_nat(*config, *engine, creation);
    state.engine = std::move(engine);
    state.main_local = config->bind_address;
    state.poll.transport_protocols[0] = transport_number(config->transport);
    state.config = std::move(config);
    return {};
  });
  if (!opened) return std::unexpected(std::move(opened.error()));
  *out_stack = opened->handle;
  return {};
}

}  // namespace

}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_create(const tavrin_stack_config_t* config, tavrin_handle_t* out_stack) {
  return tavrin::ffi::run_export([&] { return tavrin::ffi::create_stack(config, out_stack); });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_destroy(tavrin_handle_t stack) {
  return tavrin::ffi::run_export([&] { return tavrin::ffi::close_stack(stack); });
}
