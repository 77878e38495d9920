// Media handles: tavrin_call_media mints one for a call whose media this
// stack runs (in the call-export frame, the handle inserted after the stack
// is released), tavrin_media_release frees one (in no frame: it takes no
// session lock and passes no re-entry guard, so it may be called anywhere).
#include <memory>
#include <optional>

#include "engine/engine.hpp"
#include "engine/session/call_media_session.hpp"
#include "ffi/call_frame.hpp"
#include "ffi/config_common.hpp"
#include "ffi/media_registry.hpp"
#include "ffi/panic.hpp"
#include "tavrin.h"

namespace tavrin::ffi {

namespace {

constexpr const char* kNoMediaText =
    "this call has no media: it was not placed or answered with a media address of its own, or its negotiation "
    "has not settled yet";

uint32_t call_media(uint64_t stack, uint64_t call, uint64_t* out_media) {
  return run_export([&]() -> Outcome {
    if (out_media == nullptr) return invalid_argument("out_media is null");
    std::optional<MediaHandleEntry> entry;
    uint8_t tag = 0;
    TAVRIN_TRY(call_frame(stack, call, std::nullopt, [&](StackCall& held, ua::UserAgent&, uint32_t id) -> Outcome {
      std::weak_ptr<engine::MediaSession> session;
      if (held.state.engine) session = held.state.engine->media_weak(id);
      // Every session the engine runs for a call is a call media session;
      // anything else is not the application's to drive.
      if (!std::dynamic_pointer_cast<engine::CallMediaSession>(session.lock())) {
        return refuse(TavrinStatus::WrongState, kNoMediaText);
      }
      entry = MediaHandleEntry{std::move(session), held.state.creation, stack, held.state.audio_engine != nullptr};
      tag = held.stack.tag();
      return {};
    }));
    TAVRIN_TRY_READ(handle, mint_media_handle(std::move(*entry), tag));
    *out_media = *handle;
    return {};
  });
}

}  // namespace

}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_media(tavrin_handle_t stack, tavrin_handle_t call,
                                                   tavrin_handle_t* out_media) {
  return tavrin::ffi::call_media(stack, call, out_media);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_release(tavrin_handle_t media) {
  return tavrin::ffi::run_export([&] { return tavrin::ffi::release_media_handle(media); });
}
