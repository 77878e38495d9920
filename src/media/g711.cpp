// G.711 A-law and mu-law. Decoding goes through 256-entry tables built at
// compile time from the per-sample rules; encoding computes the rule directly.
#include "media/g711.hpp"

#include <algorithm>
#include <array>

namespace tavrin::media {

namespace {

constexpr uint8_t segment_of(uint32_t magnitude) {
  if (magnitude > 16383) return 7;
  if (magnitude > 8191) return 6;
  if (magnitude > 4095) return 5;
  if (magnitude >= 2048) return 4;
  if (magnitude >= 1024) return 3;
  if (magnitude >= 512) return 2;
  if (magnitude >= 256) return 1;
  return 0;
}

constexpr int16_t alaw_rule(uint8_t code) {
  const uint8_t t = code ^ 0x55;
  const uint32_t segment = (t >> 4) & 7;
  const uint32_t step = t & 15;
  const uint32_t magnitude = segment == 0 ? (step << 4) + 8 : ((step << 4) + 264) << (segment - 1);
  return static_cast<int16_t>((code & 0x80) ? static_cast<int32_t>(magnitude) : -static_cast<int32_t>(magnitude));
}

constexpr int16_t mulaw_rule(uint8_t code) {
  const uint8_t t = static_cast<uint8_t>(~code);
  const uint32_t segment = (t >> 4) & 7;
  const uint32_t step = t & 15;
  const int32_t v = static_cast<int32_t>(((step << 3) + 132) << segment);
  return static_cast<int16_t>((code & 0x80) ? v - 132 : 132 - v);
}

template <int16_t (*Rule)(uint8_t)>
constexpr std::array<int16_t, 256> make_table() {
  std::array<int16_t, 256> table{};
  for (unsigned code = 0; code < 256; ++code) table[code] = Rule(static_cast<uint8_t>(code));
  return table;
}

constexpr auto kAlawTable = make_table<alaw_rule>();
constexpr auto kMulawTable = make_table<mulaw_rule>();

}  // namespace

uint8_t alaw_encode_sample(int16_t sample) {
  const int32_t x = sample;
  uint32_t magnitude = static_cast<uint32_t>(x < 0 ? -x : x);
  const uint32_t sign = x >= 0 ? 1 : 0;
  const uint32_t segment = segment_of(magnitude);
  magnitude = std::min<uint32_t>(magnitude, 32767);
  const uint32_t step = segment == 0 ? (magnitude >> 4) & 15 : (magnitude >> (segment + 3)) & 15;
  return static_cast<uint8_t>(((sign << 7) | (segment << 4) | step) ^ 0x55);
}

uint8_t mulaw_encode_sample(int16_t sample) {
  const int32_t x = sample;
  const uint32_t sign = x < 0 ? 1 : 0;
  uint32_t magnitude = static_cast<uint32_t>(x < 0 ? std::min(-x, 32767) : x);
  const uint32_t biased = std::min<uint32_t>(magnitude, 32635) + 132;
  const uint32_t segment = segment_of(biased);
  const uint32_t step = (biased >> (segment + 3)) & 15;
  return static_cast<uint8_t>(~((sign << 7) | (segment << 4) | step));
}

int16_t alaw_decode_sample(uint8_t code) { return kAlawTable[code]; }
int16_t mulaw_decode_sample(uint8_t code) { return kMulawTable[code]; }

size_t g711_decode(G711Law law, std::span<const uint8_t> codes, std::span<int16_t> out) {
  const size_t n = std::min(codes.size(), out.size());
  const int16_t* table = law == G711Law::MuLaw ? kMulawTable.data() : kAlawTable.data();
  const uint8_t* in = codes.data();
  int16_t* dst = out.data();
  for (size_t i = 0; i < n; ++i) dst[i] = table[in[i]];
  return n;
}

size_t g711_encode(G711Law law, std::span<const int16_t> samples, std::span<uint8_t> out) {
  const size_t n = std::min(samples.size(), out.size());
  if (law == G711Law::MuLaw) {
    for (size_t i = 0; i < n; ++i) out[i] = mulaw_encode_sample(samples[i]);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = alaw_encode_sample(samples[i]);
  }
  return n;
}

}  // namespace tavrin::media
