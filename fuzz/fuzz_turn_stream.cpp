// Fuzz target for the framing of TURN over a byte stream. The input is fed
// whole, and then in two pieces split at every offset (inputs up to 512
// bytes), and in pieces whose sizes the input's own first bytes choose: every
// way gives the same frames and the same failure. Each frame lies within the
// input, is a STUN message of 20 + length bytes or ChannelData of 4 + length
// bytes, and the frames with their padding use the input's bytes in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "nat/turn_stream_framer.hpp"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Cut {
  std::vector<std::vector<uint8_t>> frames;
  std::optional<nat::TurnFramingError> failure;
  bool operator==(const Cut&) const = default;
};

void drain(nat::StreamFramer& framer, Cut& cut) {
  while (!cut.failure) {
    const auto frame = framer.next_frame();
    if (!frame) {
      cut.failure = frame.error();
      // Remembered, and the buffer is gone.
      check(framer.next_frame().error() == frame.error());
      check(framer.pending() == 0);
      return;
    }
    if (!*frame) return;
    cut.frames.emplace_back((*frame)->begin(), (*frame)->end());
  }
}

Cut feed(std::span<const uint8_t> input, const std::vector<size_t>& sizes) {
  nat::StreamFramer framer;
  Cut cut;
  size_t at = 0;
  for (size_t size : sizes) {
    const size_t n = std::min(size, input.size() - at);
    framer.push(input.subspan(at, n));
    at += n;
    drain(framer, cut);
  }
  framer.push(input.subspan(at));
  drain(framer, cut);
  return cut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  const Cut whole = feed(input, {});

  // The frames are the input's messages in order, each followed by its padding.
  size_t at = 0;
  for (const auto& frame : whole.frames) {
    check(frame.size() >= 4);
    check(at + frame.size() <= size);
    check(std::equal(frame.begin(), frame.end(), input.begin() + static_cast<std::ptrdiff_t>(at)));
    const size_t length = static_cast<size_t>(frame[2]) << 8 | frame[3];
    if (frame[0] <= 3) {
      check(frame.size() == 20 + length && length % 4 == 0);
      at += frame.size();
    } else {
      check(frame[0] >= 0x40 && frame[0] <= 0x4F && frame.size() == 4 + length);
      at += (frame.size() + 3) & ~size_t{3};
    }
  }
  check(at <= size);

  if (size <= 512) {
    for (size_t split = 0; split <= size; ++split) check(feed(input, {split}) == whole);
  }
  std::vector<size_t> sizes;
  for (size_t i = 0; i < std::min<size_t>(size, 16); ++i) sizes.push_back(data[i] % 37);
  check(feed(input, sizes) == whole);
  return 0;
}
