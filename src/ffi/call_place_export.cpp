// tavrin_call_place: reads the call configuration (the checks that need no
// stack first, then those that need the stack and the account), has the user
// agent send the INVITE of a call the application describes, or the engine
// write the offer of a call the stack describes (from the account's media
// settings with the call's own over them, once its media socket is ready),
// keeps the new call's own identity for the identity views and names the
// call with a handle.
#include <string>
#include <utility>

#include "engine/engine.hpp"
#include "ffi/call_frame.hpp"
#include "ffi/call_media_setup.hpp"
#include "ffi/config_call.hpp"
#include "ffi/config_common.hpp"
#include "ffi/config_stack.hpp"
#include "ffi/error_status.hpp"
#include "ffi/panic.hpp"
#include "ffi/stack_nat_access.hpp"
#include "tavrin.h"
#include "ua/place_request.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ffi {

namespace {

// A call the stack describes: the socket checked, then the engine writes the
// offer and sends the INVITE; the socket goes to the new call.
Read<uint32_t> place_stack_described(StackCall& held, ua::UserAgent& agent, ua::AccountId account,
                                     const CallRequest& request) {
  TAVRIN_TRY_READ(engine, stack_media_engine(held.state));
  const util::SocketAddress& media_address = *request.media_address;
  TAVRIN_TRY_READ(ready, media_socket_readiness(held.state, media_address));
  lend_socket_relay(held.state, media_address);
  const ua::PlaceRequest place = place_request_of(request);
  std::optional<engine::CallMediaOptions> options = call_media_options((*engine)->media_defaults(), request, *ready);
  auto placed = options ? (*engine)->place_call_media(agent, account, place, media_address, *std::move(options), held.now)
                        : (*engine)->place_call_defaults(agent, account, place, media_address, held.now);
  take_back_returned_relays(held.state, held.now);
  if (!placed) return std::unexpected(engine_error_status(placed.error()));
  hand_socket_to_call(held.state, *placed, media_address, held.now);
  return *placed;
}

uint32_t call_place(uint64_t stack, uint64_t account, const tavrin_call_config_t* config, uint64_t* out_call,
                    uint64_t now_ms) {
  return run_export([&]() -> Outcome {
    if (out_call == nullptr) return invalid_argument("out_call is null");
    TAVRIN_TRY_READ(request, check_call_place_front(config));
    uint64_t minted = 0;
    TAVRIN_TRY(stack_frame({stack, now_ms}, [&](StackCall& held) -> Outcome {
      StackState& state = held.state;
      auto account_id = state.accounts.resolve(account);
      if (!account_id) return std::unexpected(handle_error_status(account_id.error()));
      TAVRIN_TRY_READ(agent, stack_user_agent(state));

      auto bound = [&](uint32_t number) { return state.poll.transport_protocols.contains(number); };
      std::optional<std::string_view> user_agent;
      if (state.config && state.config->user_agent) user_agent = *state.config->user_agent;
      // A stack-described call starts from the account's media settings (the
      // stack's with the account's SRTP choices).
      std::optional<engine::MediaOptions> settings;
      if (request->media_address && state.engine) settings = state.engine->account_media_settings(*account_id);
      // Only an account's own policy puts a floor under a call's; the
      // stack's default leaves the call free to ask for anything.
      CallContext context{user_agent, bound, account_srtp_policy(state, *account_id).value_or(engine::SrtpPolicy::NotOffered),
                          settings ? &*settings : nullptr};
      // An application-described call carries the application's offer as it
      // is: the SRTP setting of the call configuration is not read for it.
      if (!request->media_address) context.srtp_in_force = engine::SrtpPolicy::NotOffered;
      TAVRIN_TRY(check_call_place_rest(*request, context));

      uint32_t placed = 0;
      if (request->media_address) {
        TAVRIN_TRY_READ(described, place_stack_described(held, **agent, *account_id, *request));
        placed = *described;
      } else {
        auto sent = (*agent)->place_call(*account_id, place_request_of(*request), held.now);
        if (!sent) return std::unexpected(agent_error_status(sent.error()));
        placed = *sent;
      }
      TAVRIN_TRY_READ(handle, name_placed_call(state, **agent, placed));
      minted = *handle;
      return {};
    }));
    *out_call = minted;
    return {};
  });
}

}  // namespace

}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_place(tavrin_handle_t stack, tavrin_handle_t account,
                                                   const tavrin_call_config_t* config, tavrin_handle_t* out_call,
                                                   uint64_t now_ms) {
  return tavrin::ffi::call_place(stack, account, config, out_call, now_ms);
}
