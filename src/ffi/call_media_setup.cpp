// The shared steps of setting up a call whose description the stack writes.
#include "ffi/call_media_setup.hpp"

#include "engine/engine.hpp"
#include "ffi/config_call.hpp"
#include "ffi/stack.hpp"
#include "nat/stack_nat.hpp"

namespace tavrin::ffi {

// No engine, no media record and a record without a policy all give none; respond_with_config then
// takes NotOffered as the floor.
std::optional<engine::SrtpPolicy> account_srtp_policy(const StackState& state, uint32_t account) {
  if (!state.engine) return std::nullopt;
  const engine::AccountMedia* media = state.engine->account_media(account);
  return media ? media->srtp : std::nullopt;
}

std::optional<engine::CallMediaOptions> call_media_options(const engine::CallMediaSettings& settings,
                                                           const CallRequest& request,
                                                           const MediaSocketReadiness& ready) {
  const bool changes = request.codecs || request.toggles.srtp || request.toggles.ice || request.record.feedback != 0;
  // None sends the caller to the engine's defaults path. A mapping alone is enough to need
  // options, because the defaults path is given no advertised address.
  if (!changes && !ready.mapping && !request.text_address) return std::nullopt;
  if (!request.media) return std::nullopt;
  return engine::CallMediaOptions{.media_settings = settings,
                                  .catalogue = *request.media,
                                  .advertised_address = ready.mapping,
                                  .text_address = request.text_address};
}

// The pointer is borrowed from the stack's state, so use it only while the stack is held.
Read<engine::Engine*> stack_media_engine(StackState& state) {
  if (!state.engine) return refuse(TavrinStatus::WrongState, "this stack has no engine");
  return state.engine.get();
}

// Called only after the engine has succeeded, so a refused answer leaves the socket untracked and
// the call unmarked.
void hand_socket_to_call(StackState& state, uint32_t call, const util::SocketAddress& media_address,
                         util::Instant now) {
  if (state.nat) {
    state.nat->track_socket(media_address, now);
    state.nat->flush_outgoing();
  }
  // The call is marked whether or not the stack has NAT handling.
  state.poll.own_media_calls.insert(call);
}

}  // namespace tavrin::ffi
