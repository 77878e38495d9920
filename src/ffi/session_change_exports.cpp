// Changes of a running call's session: the application's answer to the far
// end's offer on a call whose descriptions it writes
// (tavrin_call_accept_session, tavrin_call_reject_session), and the changes
// this end offers on a call whose descriptions the stack writes
// (tavrin_call_change_codecs, tavrin_call_restart_ice,
// tavrin_call_media_readdress), each a call frame around one operation of the
// user agent or the engine.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "ffi/arguments.hpp"
#include "ffi/call_frame.hpp"
#include "ffi/config_common.hpp"
#include "ffi/config_stack.hpp"
#include "ffi/call_media_setup.hpp"
#include "ffi/error_status.hpp"
#include "ffi/media_socket_readiness.hpp"
#include "ffi/panic.hpp"
#include "ffi/stack.hpp"
#include "tavrin.h"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

constexpr const char* kStackAnswersText =
    "this stack writes the descriptions for this call and has already answered the change the far end offered";
constexpr const char* kNoOwnDescriptionText =
    "the stack writes no description for this call: it was placed or answered without media_address, so its "
    "offers are the application's";
constexpr const char* kNoIceText =
    "this call runs no ICE agent to restart: its policy offered none, or the far end answered without it";
constexpr const char* kMovesWithIceText =
    "this call runs ICE, whose candidates name the old socket: tavrin_call_restart_ice moves it, not a new address";
constexpr const char* kSdpRequiredText =
    "sdp is required: the far end's change carried an offer, and an offer is answered with a session description "
    "(RFC 3264 §5)";

// The far end's offers on a stack-described call were answered by the stack.
Outcome application_describes(const StackState& state, uint32_t id) {
  if (state.poll.owns_media(id)) return refuse(TavrinStatus::WrongState, kStackAnswersText);
  return {};
}

// An engine change's result, with the sentences of the change exports for
// a call the stack does not describe and for the ICE refusals.
Outcome change_outcome(const std::expected<void, engine::EngineError>& done) {
  if (done) return {};
  switch (done.error().kind) {
    case engine::EngineErrorKind::NoSuchCall: return refuse(TavrinStatus::WrongState, kNoOwnDescriptionText);
    case engine::EngineErrorKind::NoIce: return refuse(TavrinStatus::WrongState, kNoIceText);
    case engine::EngineErrorKind::MovesWithIce: return refuse(TavrinStatus::WrongState, kMovesWithIceText);
    default: return std::unexpected(engine_error_status(done.error()));
  }
}

// The stack's engine for a change of this end; a stack without one describes
// no call.
Read<engine::Engine*> change_engine(StackState& state) {
  if (!state.engine) return refuse(TavrinStatus::WrongState, kNoOwnDescriptionText);
  return state.engine.get();
}

}  // namespace

}  // namespace tavrin::ffi

using tavrin::ffi::call_frame;
using tavrin::ffi::Outcome;
using tavrin::ffi::StackCall;
namespace ffi = tavrin::ffi;
namespace ua = tavrin::ua;

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_accept_session(tavrin_handle_t stack, tavrin_handle_t call,
                                                            const uint8_t* sdp, size_t sdp_len, uint64_t now_ms) {
  return ffi::run_export([&] {
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      TAVRIN_TRY(ffi::application_describes(held.state, id));
      TAVRIN_TRY_READ(bytes, ffi::check_length_arg("sdp", sdp, sdp_len));
      if (!*bytes) return ffi::invalid_argument(ffi::kSdpRequiredText);
      const std::string_view description(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
      return ffi::agent_outcome(agent.accept_session(id, description, held.now));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_reject_session(tavrin_handle_t stack, tavrin_handle_t call,
                                                            uint32_t status_code, uint64_t now_ms) {
  return ffi::run_export([&] {
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      TAVRIN_TRY(ffi::application_describes(held.state, id));
      TAVRIN_TRY(ffi::check_refusal_status(status_code));
      return ffi::agent_outcome(agent.reject_session(id, static_cast<uint16_t>(status_code), held.now));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_change_codecs(tavrin_handle_t stack, tavrin_handle_t call,
                                                           const char* codecs, size_t codecs_len, uint64_t now_ms) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(text, ffi::read_text_arg("codecs", codecs, codecs_len));
    if (!*text) return ffi::invalid_argument("codecs is required and was not given");
    TAVRIN_TRY_READ(names, ffi::read_codec_list(**text));
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      TAVRIN_TRY_READ(engine, ffi::change_engine(held.state));
      return ffi::change_outcome((*engine)->change_codecs(agent, id, *names, held.now));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_restart_ice(tavrin_handle_t stack, tavrin_handle_t call,
                                                         uint64_t now_ms) {
  return ffi::run_export([&] {
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      TAVRIN_TRY_READ(engine, ffi::change_engine(held.state));
      return ffi::change_outcome((*engine)->restart_ice(agent, id, held.now));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_media_readdress(tavrin_handle_t stack, tavrin_handle_t call,
                                                             const char* media_address, size_t media_address_len,
                                                             const char* public_address, size_t public_address_len,
                                                             uint64_t now_ms) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(address, ffi::read_socket_address_arg("media_address", media_address, media_address_len));
    TAVRIN_TRY_READ(public_text, ffi::read_text_arg("public_address", public_address, public_address_len));
    std::optional<tavrin::util::SocketAddress> advertised;
    if (*public_text) {
      TAVRIN_TRY_READ(read, ffi::read_socket_address_arg("public_address", public_address, public_address_len));
      advertised = *read;
    }
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      // Only the port is checked here: the socket is the application's already.
      static const std::optional<tavrin::engine::RtpPortRange> kNoRange;
      TAVRIN_TRY_READ(fits, ffi::media_socket_readiness(held.state.config ? held.state.config->rtp_ports : kNoRange,
                                                         nullptr, *address));
      TAVRIN_TRY_READ(engine, ffi::change_engine(held.state));
      return ffi::change_outcome((*engine)->readdress_media(agent, id, *address, advertised, held.now));
    });
  });
}
