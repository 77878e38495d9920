// The small helpers beside the set-up of a call's media (the set-up paths
// themselves are Engine members, in call_setup.cpp): the processor buffers a
// session gives an attached frame processor, and which attributes survive
// when a description is stripped of its ICE attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/session/frame_processor.hpp"
#include "engine/sdp/call_offer.hpp"
#include "media/codec_kind.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

using call_sdp::keeps_non_ice_attribute;

// The render delay in samples at the rate: whole microseconds (saturating)
// times the rate (saturating), over 1000000, rounded down.
uint64_t render_delay_samples(util::Duration render_delay, uint32_t rate);

// A fresh slot for the processor of a session running the codec: near-end and
// far-end buffers of one frame, an echo reference of two frames and half a
// second at the codec's decode rate, all zero, and the render delay in
// samples at that rate.
ProcessorSlot processor_buffers(std::unique_ptr<FrameProcessor> processor, media::CodecKind codec,
                                size_t frame_samples, util::Duration render_delay);

}  // namespace tavrin::engine
