// Comfort-noise payload reading and the xorshift white-noise generator.
#include "media/comfort_noise.hpp"

#include <algorithm>

namespace tavrin::media {
namespace {

// round(32768 x 10^(-level / 20)) for each level 0..127.
constexpr int32_t kAmplitude[128] = {
    32768, 29205, 26029, 23198, 20675, 18427, 16423, 14637, 13045, 11627, 10362, 9235, 8231, 7336, 6538, 5827,
    5193,  4629,  4125,  3677,  3277,  2920,  2603,  2320,  2068,  1843,  1642,  1464, 1305, 1163, 1036, 924,
    823,   734,   654,   583,   519,   463,   413,   368,   328,   292,   260,   232,  207,  184,  164,  146,
    130,   116,   104,   92,    82,    73,    65,    58,    52,    46,    41,    37,   33,   29,   26,   23,
    21,    18,    16,    15,    13,    12,    10,    9,     8,     7,     7,     6,    5,    5,    4,    4,
    3,     3,     3,     2,     2,     2,     2,     1,     1,     1,     1,     1,    1,    1,    1,    1,
    1,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,    0,    0,    0,    0,
    0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,    0,    0,    0,    0,
};

}  // namespace

std::string comfort_noise_error_text(ComfortNoiseError error) {
  switch (error) {
    case ComfortNoiseError::EmptyPayload:
      return "an empty comfort-noise payload";
  }
  return "an empty comfort-noise payload";
}

std::expected<ComfortNoiseParameters, ComfortNoiseError> cn_decode(std::span<const uint8_t> payload) {
  if (payload.empty()) return std::unexpected(ComfortNoiseError::EmptyPayload);
  ComfortNoiseParameters p;
  p.level = payload[0] & 0x7F;
  const size_t count = std::min(payload.size() - 1, p.reflection_coefficients.size());
  std::copy_n(payload.begin() + 1, count, p.reflection_coefficients.begin());
  p.coefficient_count = static_cast<uint8_t>(count);
  return p;
}

void ComfortNoise::switch_on(const ComfortNoiseParameters& parameters) {
  on_ = true;
  parameters_ = parameters;
}

int32_t comfort_noise_amplitude(uint8_t level) { return kAmplitude[std::min<uint8_t>(level, 127)]; }

void cn_generate(ComfortNoise& noise, std::span<int16_t> out) {
  if (!noise.on_) {
    std::fill(out.begin(), out.end(), int16_t{0});
    return;
  }
  const int64_t amplitude = comfort_noise_amplitude(noise.parameters_.level);
  uint64_t s = noise.state_;
  for (auto& sample : out) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    const int64_t r = static_cast<int64_t>(s >> 48) - 32768;
    const int64_t p = amplitude * r;
    const int64_t value = p >= 0 ? (p + 16384) >> 15 : -((16384 - p) >> 15);
    sample = static_cast<int16_t>(std::clamp<int64_t>(value, -32768, 32767));
  }
  noise.state_ = s;
}

}  // namespace tavrin::media
