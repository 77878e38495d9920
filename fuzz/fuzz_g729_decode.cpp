// Fuzzes the G.729 decoder with payloads and frame events taken from the
// input: payloads of any length into output buffers of any size, lost and
// untransmitted frames, and parameter sets with any values in their fields.
// Checks that g729_decode reports exactly the samples it may write and
// writes nothing beyond them, that the past-speech flag follows the last
// frame's kind, and that decoding is deterministic: a second decoder fed the
// same events produces the same samples.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/g729/decoder.hpp"

namespace {

using tavrin::media::g729::G729Decoder;
using tavrin::media::g729::G729Params;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, size - at);
    std::span<const uint8_t> out(data + at, n);
    at += n;
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  G729Decoder decoder;
  G729Decoder twin;
  int events = 0;
  while (in.more() && events < 200) {
    ++events;
    const uint8_t op = in.byte();
    std::vector<int16_t> a(80 * 8 + 40, 0x5555);
    std::vector<int16_t> b(a.size(), 0x5555);
    switch (op & 3) {
      case 0: {  // a payload into a buffer of some whole and half frames
        const auto payload = in.take(in.byte() % 64);
        const size_t capacity = 80 * ((op >> 2) & 7) + ((op & 0x20) != 0 ? 40 : 0);
        const std::span<int16_t> out_a(a.data(), capacity);
        const size_t written = tavrin::media::g729::g729_decode(decoder, payload, out_a);
        const size_t frames = std::min(payload.size() / 10, capacity / 80);
        size_t expected = frames * 80;
        const bool sid = payload.size() % 10 == 2 && frames == payload.size() / 10 && capacity >= expected + 80;
        if (sid) expected += 80;
        if (written != expected) __builtin_trap();
        if (tavrin::media::g729::g729_decode(twin, payload, std::span<int16_t>(b.data(), capacity)) != written) {
          __builtin_trap();
        }
        if (written > 0 && decoder.past_speech() == sid) __builtin_trap();
        for (size_t i = written; i < a.size(); ++i) {
          if (a[i] != 0x5555) __builtin_trap();
        }
        break;
      }
      case 1:  // a lost packet
        decoder.decode_missing(std::span<int16_t, 80>(a.data(), 80));
        twin.decode_missing(std::span<int16_t, 80>(b.data(), 80));
        break;
      case 2:  // a frame time without a packet
        tavrin::media::g729::g729_conceal(decoder, std::span<int16_t, 80>(a.data(), 80));
        tavrin::media::g729::g729_conceal(twin, std::span<int16_t, 80>(b.data(), 80));
        if (decoder.past_speech()) __builtin_trap();
        break;
      default: {  // a parameter set with arbitrary values
        G729Params params;
        params.frame_present = static_cast<uint16_t>(in.byte() % 3);
        for (int f = 0; f < tavrin::media::g729::kParameterCount; ++f) {
          const uint8_t high = in.byte();
          params.set_field(f, static_cast<uint16_t>(high << 8 | in.byte()));
        }
        decoder.speech_frame(params, std::span<int16_t, 80>(a.data(), 80));
        twin.speech_frame(params, std::span<int16_t, 80>(b.data(), 80));
        if (!decoder.past_speech()) __builtin_trap();
        break;
      }
    }
    if (a != b) __builtin_trap();
  }
  return 0;
}
