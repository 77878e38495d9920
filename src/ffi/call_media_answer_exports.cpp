// Answering and ringing an incoming call with a description the stack
// writes: tavrin_call_answer_media (a 200 for a media address),
// tavrin_call_answer_with and tavrin_call_ring_media (a 200 or a 183 from the
// media members of a call configuration, one body for both). Each checks the
// media socket before the engine writes the call's first description, and
// makes the call stack-described once the engine sent it.
#include <optional>

#include "engine/engine.hpp"
#include "ffi/call_frame.hpp"
#include "ffi/call_media_setup.hpp"
#include "ffi/config_call.hpp"
#include "ffi/error_status.hpp"
#include "ffi/panic.hpp"
#include "ffi/stack_nat_access.hpp"
#include "tavrin.h"
#include "ua/agent_focus.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ffi {

namespace {

enum class MediaResponse : uint8_t { Answer, Ring };

uint32_t answer_media(uint64_t stack, uint64_t call, const char* media_address, size_t media_address_len,
                      uint64_t now_ms) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(address, read_socket_address_arg("media_address", media_address, media_address_len));
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      TAVRIN_TRY_READ(engine, stack_media_engine(held.state));
      // The call's own options, when the engine keeps a record of it.
      std::optional<engine::CallMediaOptions> options;
      if (const engine::EngineCall* record = (*engine)->call(id)) {
        options = engine::CallMediaOptions{.media_settings = record->media_settings,
                                           .catalogue = record->catalogue,
                                           .advertised_address = std::nullopt,
                                           .text_address = std::nullopt};
      }
      // A call this end already described keeps the socket it described.
      if (options && !agent.call_has_local_sdp(id)) {
        TAVRIN_TRY_READ(ready, media_socket_readiness(held.state, *address));
        options->advertised_address = ready->mapping;
        lend_socket_relay(held.state, *address);
      }
      std::expected<void, engine::EngineError> done =
          options && options->advertised_address
              ? (*engine)->answer_with_media(agent, id, *address, *std::move(options), held.now)
              : (*engine)->answer_media_defaults(agent, id, *address, held.now);
      take_back_returned_relays(held.state, held.now);
      TAVRIN_TRY(engine_outcome(done));
      hand_socket_to_call(held.state, id, *address, held.now);
      return {};
    });
  });
}

// tavrin_call_answer_with and tavrin_call_ring_media.
uint32_t respond_with_config(uint64_t stack, uint64_t call, const tavrin_call_config_t* config, uint64_t now_ms,
                             MediaResponse response) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(request, check_call_placement(config));
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      TAVRIN_TRY_READ(engine, stack_media_engine(held.state));
      const util::SocketAddress& address = *request->media_address;
      // The call's catalogue and settings, else the stack's defaults; the
      // account's own SRTP policy is the floor, then the call's codecs and
      // toggles go over the catalogue.
      const engine::EngineCall* record = (*engine)->call(id);
      const engine::MediaOptions catalogue = record ? record->catalogue : (*engine)->call_defaults();
      const engine::CallMediaSettings settings = record ? record->media_settings : (*engine)->media_defaults();
      std::optional<ua::AccountId> account = agent.call_account(id);
      std::optional<engine::SrtpPolicy> floor = account ? account_srtp_policy(held.state, *account) : std::nullopt;
      auto no_transport = [](uint32_t) { return false; };
      CallContext context{std::nullopt, no_transport, floor.value_or(engine::SrtpPolicy::NotOffered), &catalogue};
      TAVRIN_TRY(check_call_srtp(*request, context));
      // The mark stays when a later step refuses.
      if (request->focus) {
        TAVRIN_TRY(agent_outcome(ua::set_focus(agent, id, true)));
      }

      MediaSocketReadiness ready;
      if (!agent.call_has_local_sdp(id)) {
        TAVRIN_TRY_READ(checked, media_socket_readiness(held.state, address));
        ready = *checked;
        lend_socket_relay(held.state, address);
      }
      std::optional<engine::CallMediaOptions> options = call_media_options(settings, *request, ready);
      std::expected<void, engine::EngineError> done;
      if (response == MediaResponse::Answer) {
        done = options ? (*engine)->answer_with_media(agent, id, address, *std::move(options), held.now)
                       : (*engine)->answer_media_defaults(agent, id, address, held.now);
      } else {
        done = options ? (*engine)->ring_with_media(agent, id, address, *std::move(options), held.now)
                       : (*engine)->ring_with_defaults(agent, id, address, held.now);
      }
      take_back_returned_relays(held.state, held.now);
      TAVRIN_TRY(engine_outcome(done));
      hand_socket_to_call(held.state, id, address, held.now);
      return {};
    });
  });
}

}  // namespace

}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_answer_media(tavrin_handle_t stack, tavrin_handle_t call,
                                                          const char* media_address, size_t media_address_len,
                                                          uint64_t now_ms) {
  return tavrin::ffi::answer_media(stack, call, media_address, media_address_len, now_ms);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_answer_with(tavrin_handle_t stack, tavrin_handle_t call,
                                                         const tavrin_call_config_t* config, uint64_t now_ms) {
  return tavrin::ffi::respond_with_config(stack, call, config, now_ms, tavrin::ffi::MediaResponse::Answer);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_ring_media(tavrin_handle_t stack, tavrin_handle_t call,
                                                        const tavrin_call_config_t* config, uint64_t now_ms) {
  return tavrin::ffi::respond_with_config(stack, call, config, now_ms, tavrin::ffi::MediaResponse::Ring);
}
