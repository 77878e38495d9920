// What the exports that set up a call whose description the stack writes
// (placing, answering and ringing with media) share around the engine's
// set-up paths: the stack's engine, the account's SRTP floor, the media
// options handed to the engine, and, once the call took its media socket,
// the socket handed from the NAT part to the call and the call entered in
// the stack's list of stack-described calls.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/engine_call.hpp"
#include "engine/media_options.hpp"
#include "ffi/arguments.hpp"
#include "ffi/media_socket_readiness.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::engine {
class Engine;
}

namespace tavrin::ffi {

struct StackState;
struct CallRequest;

// The stack's engine; status 9 "this stack has no engine" where it has none.
Read<engine::Engine*> stack_media_engine(StackState& state);

// The SRTP policy an account set for its calls, when it set one.
std::optional<engine::SrtpPolicy> account_srtp_policy(const StackState& state, uint32_t account);

// What the engine sets a call up with: `settings`, the request's media
// options (the catalogue in force with the call's codecs, srtp, ice and
// feedback over it), the mapping as the advertised address and the text
// address. None when the call changes nothing of its defaults and has no
// mapping and no text address: the engine's defaults then apply.
std::optional<engine::CallMediaOptions> call_media_options(const engine::CallMediaSettings& settings,
                                                           const CallRequest& request,
                                                           const MediaSocketReadiness& ready);

// After the call took the socket: the NAT part lets it go to the call (and
// flushes what that produced), and the call joins the stack-described list.
void hand_socket_to_call(StackState& state, uint32_t call, const util::SocketAddress& media_address,
                         util::Instant now);

}  // namespace tavrin::ffi
