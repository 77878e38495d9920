// The RED payload (RFC 2198) as real-time text uses it: redundant blocks, each
// announced by a 4-byte header (F bit, payload type, 14-bit timestamp offset,
// 10-bit length), then the 1-byte header of the primary block, then the blocks'
// data in header order and the primary's last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::rtp {

inline constexpr size_t kRedMaxBlockLength = 1023;
inline constexpr uint32_t kRedMaxTimestampOffset = 16383;

struct RedBlock {
  uint8_t payload_type = 0;
  uint32_t timestamp_offset = 0;  // 0 for the primary block
  std::span<const uint8_t> data{};
};

// Appends the payload to out: the redundant blocks oldest first, then the
// primary. Nothing is appended and false returned when a redundant block is
// longer than 1023 bytes, an offset is above 16383 or a payload type is 128 or
// more.
bool write_red_payload(std::span<const RedBlock> redundant, uint8_t primary_type,
                       std::span<const uint8_t> primary, std::vector<uint8_t>& out);

// Reads a RED payload into blocks (the redundant ones in header order, the
// primary last), borrowing from it. Nothing for an empty payload, a header past
// its end, or blocks whose data does not fit. blocks is cleared first.
bool read_red_payload(std::span<const uint8_t> payload, std::vector<RedBlock>& blocks);

}  // namespace tavrin::rtp
