// Fuzzes the Opus FEC reader with arbitrary packets: it must never read out
// of bounds, and its answer must not depend on bytes past the packet's end.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/opus_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy, so the sanitizer sees any read past the end.
  const std::vector<uint8_t> packet(data, data + size);
  const bool first = tavrin::media::opus_packet_has_fec(packet);
  std::vector<uint8_t> padded(packet);
  padded.resize(padded.size() + 16, 0xFF);
  // The same bytes inside a longer buffer answer the same way when only the
  // original span is passed.
  const bool again = tavrin::media::opus_packet_has_fec(std::span(padded).first(size));
  if (first != again) __builtin_trap();
  return 0;
}
