// The small helpers beside the set-up of a call's media (the set-up paths
// themselves are Engine members, in call_setup.cpp): the address and
// catalogue a description is written with, the SRTP policy's refusal of an
// offer, the processor buffers a session gives an attached frame processor,
// and which attributes survive when a description is stripped of its ICE
// attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "core/sdp/model.hpp"
#include "engine/engine_error.hpp"
#include "engine/media_options.hpp"
#include "engine/session/frame_processor.hpp"
#include "engine/sdp/call_offer.hpp"
#include "media/codec_kind.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

using call_sdp::keeps_non_ice_attribute;

// The catalogue a description is written from and the address it carries:
// an advertised address replaces the media address and asks for RTCP
// multiplexing, since the far end can reach no second port behind it.
struct Described {
  MediaOptions catalogue;
  util::SocketAddress address;
  std::optional<util::SocketAddress> advertised;
};
Described describe(MediaOptions catalogue, const util::SocketAddress& media_address,
                   const std::optional<util::SocketAddress>& advertised);

// The o= version after `version`, saturating at the largest.
inline uint64_t next_sdp_version(uint64_t version) {
  return version == std::numeric_limits<uint64_t>::max() ? version : version + 1;
}

// What the call's SRTP policy makes of the far end's offer: SrtpRequired when
// the policy requires SRTP and the offer has no secure section with a port,
// UnusableKeying when a best-effort offer's crypto lines are all unusable;
// none when the offer can be taken.
std::optional<EngineError> offer_keying_refusal(const MediaOptions& catalogue, const sdp::SessionDescription& offer);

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
