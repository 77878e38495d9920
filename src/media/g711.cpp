// G.711 A-law and mu-law. Decoding goes through 256-entry tables built at
// compile time from the per-sample rules; encoding computes the rule directly,
// without branches. Whole buffers go through the AVX2 loops of g711_vector.cpp
// where the CPU runs them, the samples past their last block of 16 through
// these.
#include "media/g711.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "media/g711_path.hpp"

namespace tavrin::media {

namespace {

// For 128 <= value < 32768: the segment (the position of the highest set bit,
// less 7) in bits 4-6 and the four bits below the highest set bit in bits 0-3.
// The conversion to float is exact, so these are the top bits of its exponent and
// mantissa; written this way the encoding loops vectorise.
inline uint32_t segment_and_step(int32_t value) {
  return (std::bit_cast<uint32_t>(static_cast<float>(value)) >> 19) - (134u << 4);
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

Avx2PathChoice<G711Path> chosen_path;

#if defined(__x86_64__) || defined(__i386__)
bool use_avx2() { return chosen_path.current() == G711Path::Avx2; }
#endif

}  // namespace

bool cpu_runs_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
#else
  return false;
#endif
}

bool g711_path_supported(G711Path path) { return chosen_path.supported(path); }

G711Path g711_path() { return chosen_path.current(); }

bool set_g711_path(G711Path path) { return chosen_path.hold(path); }

uint8_t alaw_encode_sample(int16_t sample) {
  const int32_t x = sample;
  const int32_t absolute = x < 0 ? -x : x;
  // 32768 counts as 32767; a std::min here becomes a branch that stops the
  // loops vectorising.
  const int32_t magnitude = absolute - (absolute >> 15);
  // Segment and step are magnitude >> 4 below 512 and the float rule from 256 up,
  // where the rule never exceeds magnitude >> 4. Anything below 256 is raised to
  // 256 for the rule, whose 16 then exceeds magnitude >> 4: the smaller one is right.
  const uint32_t low = std::min(segment_and_step(std::max(magnitude, 256)), static_cast<uint32_t>(magnitude) >> 4);
  return static_cast<uint8_t>(((x >= 0 ? 0x80u : 0u) | low) ^ 0x55);
}

uint8_t mulaw_encode_sample(int16_t sample) {
  const int32_t x = sample;
  const int32_t magnitude = std::min(x < 0 ? -x : x, 32635);
  return static_cast<uint8_t>(~((x < 0 ? 0x80u : 0u) | segment_and_step(magnitude + 132)));
}

int16_t alaw_decode_sample(uint8_t code) { return kAlawTable[code]; }
int16_t mulaw_decode_sample(uint8_t code) { return kMulawTable[code]; }

size_t g711_decode(G711Law law, std::span<const uint8_t> codes, std::span<int16_t> out) {
  const size_t n = std::min(codes.size(), out.size());
  const int16_t* table = law == G711Law::MuLaw ? kMulawTable.data() : kAlawTable.data();
  const uint8_t* in = codes.data();
  int16_t* dst = out.data();
  size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
  if (use_avx2()) {
    i = law == G711Law::MuLaw ? detail::mulaw_decode_avx2(in, dst, n) : detail::alaw_decode_avx2(in, dst, n);
  }
#endif
  for (; i < n; ++i) dst[i] = table[in[i]];
  return n;
}

size_t g711_encode(G711Law law, std::span<const int16_t> samples, std::span<uint8_t> out) {
  const size_t n = std::min(samples.size(), out.size());
  size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
  if (use_avx2()) {
    i = law == G711Law::MuLaw ? detail::mulaw_encode_avx2(samples.data(), out.data(), n)
                              : detail::alaw_encode_avx2(samples.data(), out.data(), n);
  }
#endif
  if (law == G711Law::MuLaw) {
    for (; i < n; ++i) out[i] = mulaw_encode_sample(samples[i]);
  } else {
    for (; i < n; ++i) out[i] = alaw_encode_sample(samples[i]);
  }
  return n;
}

}  // namespace tavrin::media
