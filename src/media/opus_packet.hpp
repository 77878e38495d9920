// Reading a received Opus packet without libopus: whether its first frame
// carries in-band forward error correction (a SILK low-bit-rate redundancy
// frame), so that a lost frame can be rebuilt from the packet after it.
#pragma once

#include <cstdint>
#include <span>

namespace tavrin::media {

// True when the packet's first Opus frame carries in-band FEC for at least one
// channel; false otherwise, and for any packet that cannot be read.
bool opus_packet_has_fec(std::span<const uint8_t> packet);

}  // namespace tavrin::media
