// Transfers through the call exports: tavrin_call_transfer (a blind REFER),
// tavrin_call_transfer_to (a REFER whose target replaces another call of
// this end), tavrin_call_consult (the consultation call of an attended
// transfer), and the answers to the far end's REFER, in a call's dialog or
// waiting as a referral under a call handle of its own:
// tavrin_call_accept_transfer (the stack places the referred call, with the
// application's description or its own media), tavrin_call_accept_transfer_placed
// (with a call the application placed) and tavrin_call_reject_transfer.
#include <memory>
#include <optional>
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
#include "ua/transfer_referral.hpp"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

using PairOperation = util::FunctionRef<Outcome(StackCall&, ua::UserAgent&, uint32_t, uint32_t)>;

// The call frame of an export that names two calls: both handles resolved,
// the first, then the second, with the same refusals.
Outcome call_pair_frame(uint64_t stack, uint64_t first, uint64_t second, uint64_t now_ms, PairOperation operation) {
  return stack_frame({stack, now_ms}, [&](StackCall& held) -> Outcome {
    auto one = held.state.calls.resolve(first);
    if (!one) return std::unexpected(handle_error_status(one.error()));
    auto other = held.state.calls.resolve(second);
    if (!other) return std::unexpected(handle_error_status(other.error()));
    TAVRIN_TRY_READ(agent, stack_user_agent(held.state));
    return operation(held, **agent, *one, *other);
  });
}

bool waiting_referral(const ua::UserAgent& agent, uint32_t id) {
  return agent.referral_state(id) == static_cast<uint8_t>(ua::ReferralState::Waiting);
}

// Once a referral's REFER is answered (or the referral has gone) nothing
// more can be done with its handle: it is released, and reads as gone.
void release_answered_referral(StackState& state, const ua::UserAgent& agent, uint32_t id, bool was_referral) {
  if (was_referral && !waiting_referral(agent, id)) state.calls.retire(id);
}

// The account a call or a referral belongs to.
std::optional<ua::AccountId> account_of(const ua::UserAgent& agent, uint32_t id) {
  if (const ua::Call* held = agent.call(id)) return held->account;
  if (const ua::Referral* referral = agent.referral(id)) return referral->account;
  return std::nullopt;
}

// The referred call placed with this stack's media: the socket checked, the
// engine writes the offer and has the agent accept the REFER with it; the
// socket goes to the new call.
Read<uint32_t> accept_stack_described(StackCall& held, ua::UserAgent& agent, uint32_t id, const CallRequest& request) {
  TAVRIN_TRY_READ(engine, stack_media_engine(held.state));
  const util::SocketAddress& media_address = *request.media_address;
  TAVRIN_TRY_READ(ready, media_socket_readiness(held.state, media_address));
  lend_socket_relay(held.state, media_address);
  const ua::PlaceRequest settings = place_request_of(request);
  std::optional<engine::CallMediaOptions> options = call_media_options((*engine)->media_defaults(), request, *ready);
  auto placed = options
                    ? (*engine)->offer_for_transfer(agent, id, settings, media_address, *std::move(options), held.now)
                    : (*engine)->accept_transfer_media(agent, id, settings, media_address, held.now);
  take_back_returned_relays(held.state, held.now);
  if (!placed) return std::unexpected(engine_error_status(placed.error()));
  hand_socket_to_call(held.state, *placed, media_address, held.now);
  return *placed;
}

Read<uint32_t> accept_transfer(StackCall& held, ua::UserAgent& agent, uint32_t id, CallRequest& request) {
  StackState& state = held.state;
  const std::optional<ua::AccountId> account = account_of(agent, id);
  auto bound = [&](uint32_t number) { return state.poll.transport_protocols.contains(number); };
  std::optional<std::string_view> user_agent;
  if (state.config && state.config->user_agent) user_agent = *state.config->user_agent;
  std::optional<engine::MediaOptions> settings;
  if (request.media_address && state.engine) {
    settings = account ? state.engine->account_media_settings(*account) : state.engine->call_defaults();
  }
  engine::SrtpPolicy floor = engine::SrtpPolicy::NotOffered;
  if (request.media_address && account) floor = account_srtp_policy(state, *account).value_or(floor);
  CallContext context{user_agent, bound, floor, settings ? &*settings : nullptr};
  TAVRIN_TRY(check_call_accept_transfer_rest(request, context));
  if (request.media_address) return accept_stack_described(held, agent, id, request);
  const ua::PlaceRequest place = place_request_of(request);
  auto placed = agent.handle_refer_accept(id, place.sdp, place, held.now);
  if (!placed) return std::unexpected(agent_error_status(placed.error()));
  return *placed;
}

}  // namespace

}  // namespace tavrin::ffi

using tavrin::ffi::call_frame;
using tavrin::ffi::Outcome;
using tavrin::ffi::StackCall;
namespace ffi = tavrin::ffi;
namespace ua = tavrin::ua;

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_transfer(tavrin_handle_t stack, tavrin_handle_t call,
                                                      const char* target, size_t target_len, uint64_t now_ms) {
  return ffi::run_export([&] {
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      TAVRIN_TRY_READ(text, ffi::read_text_arg("target", target, target_len));
      if (!*text) return ffi::invalid_argument("target is required and was not given");
      TAVRIN_TRY_READ(uri, ffi::read_uri_arg("target", **text, false));
      return ffi::agent_outcome(agent.transfer(id, uri->text(), held.now));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_transfer_to(tavrin_handle_t stack, tavrin_handle_t call,
                                                         tavrin_handle_t other, uint64_t now_ms) {
  return ffi::run_export([&] {
    return ffi::call_pair_frame(stack, call, other, now_ms,
                                [&](StackCall& held, ua::UserAgent& agent, uint32_t id, uint32_t replaced) {
                                  return ffi::agent_outcome(agent.transfer_to(id, replaced, held.now));
                                });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_consult(tavrin_handle_t stack, tavrin_handle_t call,
                                                     const tavrin_call_config_t* config,
                                                     tavrin_handle_t* out_consultation, uint64_t now_ms) {
  return ffi::run_export([&]() -> Outcome {
    if (out_consultation == nullptr) return ffi::invalid_argument("out_consultation is null");
    TAVRIN_TRY_READ(request, ffi::check_call_consult_front(config));
    uint64_t minted = 0;
    TAVRIN_TRY(call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      ffi::StackState& state = held.state;
      auto bound = [&](uint32_t number) { return state.poll.transport_protocols.contains(number); };
      std::optional<std::string_view> user_agent;
      if (state.config && state.config->user_agent) user_agent = *state.config->user_agent;
      ffi::CallContext context{user_agent, bound, tavrin::engine::SrtpPolicy::NotOffered, nullptr};
      TAVRIN_TRY(ffi::check_call_consult_rest(*request, context));
      auto placed = agent.consult(id, ffi::place_request_of(*request), held.now);
      if (!placed) return std::unexpected(ffi::agent_error_status(placed.error()));
      TAVRIN_TRY_READ(handle, ffi::name_placed_call(state, agent, *placed));
      minted = *handle;
      return {};
    }));
    *out_consultation = minted;
    return {};
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_accept_transfer(tavrin_handle_t stack, tavrin_handle_t call,
                                                             const tavrin_call_config_t* config,
                                                             tavrin_handle_t* out_placed, uint64_t now_ms) {
  return ffi::run_export([&]() -> Outcome {
    if (out_placed == nullptr) return ffi::invalid_argument("out_placed is null");
    TAVRIN_TRY_READ(request, ffi::check_call_accept_transfer_front(config));
    uint64_t minted = 0;
    TAVRIN_TRY(call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      const bool referral = agent.referral_state(id) != 0;
      auto placed = ffi::accept_transfer(held, agent, id, *request);
      ffi::release_answered_referral(held.state, agent, id, referral);
      if (!placed) return std::unexpected(std::move(placed.error()));
      TAVRIN_TRY_READ(handle, ffi::name_placed_call(held.state, agent, *placed));
      minted = *handle;
      return {};
    }));
    *out_placed = minted;
    return {};
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_accept_transfer_placed(tavrin_handle_t stack, tavrin_handle_t call,
                                                                    tavrin_handle_t placed, uint64_t now_ms) {
  return ffi::run_export([&] {
    return ffi::call_pair_frame(
        stack, call, placed, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id, uint32_t own) -> Outcome {
          if (agent.referral_state(id) != 0) {
            return ffi::refuse(ffi::TavrinStatus::WrongState,
                               "a referral asks this end to place the call it names: take it with "
                               "tavrin_call_accept_transfer");
          }
          return ffi::agent_outcome(agent.accept_transfer_placed(id, own, held.now));
        });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_reject_transfer(tavrin_handle_t stack, tavrin_handle_t call,
                                                             uint32_t status_code, uint64_t now_ms) {
  return ffi::run_export([&] {
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      TAVRIN_TRY(ffi::check_refusal_status(status_code));
      const bool referral = agent.referral_state(id) != 0;
      Outcome done = ffi::agent_outcome(agent.reject_transfer(id, static_cast<uint16_t>(status_code), held.now));
      ffi::release_answered_referral(held.state, agent, id, referral);
      return done;
    });
  });
}
