// An application's audio processor in a call's capture path:
// tavrin_media_attach_processor, tavrin_media_detach_processor and
// tavrin_media_reset_processor, each in the media frame.
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/session/call_media_session.hpp"
#include "ffi/c_frame_processor.hpp"
#include "ffi/config_common.hpp"
#include "ffi/media_frame.hpp"
#include "ffi/panic.hpp"
#include "tavrin.h"

namespace tavrin::ffi {

namespace {

uint32_t attach(uint64_t media, tavrin_processor_callback_t callback, void* user_data) {
  return run_export([&]() -> Outcome {
    if (callback == nullptr) return invalid_argument("callback is null: there is nothing to attach");
    return media_frame(media, std::nullopt, [&](MediaCall& call) -> Outcome {
      // The echo reference lies no further back than the frame played last:
      // in application mode the application plays each frame as it takes it.
      call.session.attach_processor(std::make_unique<CFrameProcessor>(callback, user_data), 0);
      return {};
    });
  });
}

uint32_t detach(uint64_t media, uint32_t* out_attached) {
  return run_export([&]() -> Outcome {
    bool attached = false;
    TAVRIN_TRY(media_frame(media, std::nullopt, [&](MediaCall& call) -> Outcome {
      attached = call.session.has_processor();
      call.session.detach_processor();
      return {};
    }));
    if (out_attached != nullptr) *out_attached = attached ? 1 : 0;
    return {};
  });
}

uint32_t reset(uint64_t media, uint32_t* out_attached) {
  return run_export([&]() -> Outcome {
    bool attached = false;
    TAVRIN_TRY(media_frame(media, std::nullopt, [&](MediaCall& call) -> Outcome {
      attached = call.session.reset_processor();
      return {};
    }));
    if (out_attached != nullptr) *out_attached = attached ? 1 : 0;
    return {};
  });
}

}  // namespace

}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_attach_processor(tavrin_handle_t media,
                                                               tavrin_processor_callback_t callback,
                                                               void* user_data) {
  return tavrin::ffi::attach(media, callback, user_data);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_detach_processor(tavrin_handle_t media, uint32_t* out_attached) {
  return tavrin::ffi::detach(media, out_attached);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_reset_processor(tavrin_handle_t media, uint32_t* out_attached) {
  return tavrin::ffi::reset(media, out_attached);
}
