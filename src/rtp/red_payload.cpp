// RED headers written and read.
#include "rtp/red_payload.hpp"

namespace tavrin::rtp {

bool write_red_payload(std::span<const RedBlock> redundant, uint8_t primary_type,
                       std::span<const uint8_t> primary, std::vector<uint8_t>& out) {
  if (primary_type >= 128) return false;
  for (const RedBlock& b : redundant) {
    if (b.payload_type >= 128 || b.timestamp_offset > kRedMaxTimestampOffset ||
        b.data.size() > kRedMaxBlockLength) {
      return false;
    }
  }
  for (const RedBlock& b : redundant) {
    const auto length = static_cast<uint32_t>(b.data.size());
    out.push_back(static_cast<uint8_t>(0x80 | b.payload_type));
    out.push_back(static_cast<uint8_t>(b.timestamp_offset >> 6));
    out.push_back(static_cast<uint8_t>(((b.timestamp_offset & 0x3F) << 2) | (length >> 8)));
    out.push_back(static_cast<uint8_t>(length & 0xFF));
  }
  out.push_back(primary_type);
  for (const RedBlock& b : redundant) out.insert(out.end(), b.data.begin(), b.data.end());
  out.insert(out.end(), primary.begin(), primary.end());
  return true;
}

bool read_red_payload(std::span<const uint8_t> payload, std::vector<RedBlock>& blocks) {
  blocks.clear();
  if (payload.empty()) return false;
  // First pass: the headers must lie inside the payload and the data fit after them.
  size_t at = 0;
  size_t data_length = 0;
  while (at < payload.size() && (payload[at] & 0x80) != 0) {
    if (payload.size() - at < 4) return false;
    data_length += (static_cast<size_t>(payload[at + 2] & 0x03) << 8) | payload[at + 3];
    at += 4;
  }
  if (at >= payload.size()) return false;
  const size_t headers = at;
  const uint8_t primary_type = payload[at] & 0x7F;
  ++at;
  if (payload.size() - at < data_length) return false;
  for (size_t h = 0; h < headers; h += 4) {
    const size_t length = (static_cast<size_t>(payload[h + 2] & 0x03) << 8) | payload[h + 3];
    blocks.push_back(RedBlock{static_cast<uint8_t>(payload[h] & 0x7F),
                              (uint32_t{payload[h + 1]} << 6) | (payload[h + 2] >> 2), payload.subspan(at, length)});
    at += length;
  }
  blocks.push_back(RedBlock{primary_type, 0, payload.subspan(at)});
  return true;
}

}  // namespace tavrin::rtp
