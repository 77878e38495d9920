// RFC 3389 comfort noise: reading a comfort-noise payload (the noise level in
// -dBov and the spectral reflection coefficients) and generating white noise
// at the announced level while the far end sends nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tavrin::media {

enum class ComfortNoiseError : uint8_t {
  EmptyPayload,
};

std::string comfort_noise_error_text(ComfortNoiseError error);

// One received comfort-noise payload.
struct ComfortNoiseParameters {
  uint8_t level = 0;  // -dBov, 0..127
  std::array<uint8_t, 16> reflection_coefficients{};
  uint8_t coefficient_count = 0;
  bool operator==(const ComfortNoiseParameters&) const = default;
};

// Reads a payload: the level is the first byte's low seven bits and up to 16
// following bytes are reflection coefficients; further bytes are ignored.
std::expected<ComfortNoiseParameters, ComfortNoiseError> cn_decode(std::span<const uint8_t> payload);

// The noise generator of one call's playback path.
class ComfortNoise {
 public:
  // The seed a call's media session gives its generator.
  static constexpr uint64_t kSessionSeed = 0xA5A15A5EED01F00Dull;

  explicit ComfortNoise(uint64_t seed) : state_(seed) {}

  // Starts generating with the payload's level. The reflection coefficients
  // are kept, not applied: the noise is white.
  void switch_on(const ComfortNoiseParameters& parameters);

  bool on() const { return on_; }
  const ComfortNoiseParameters& parameters() const { return parameters_; }

 private:
  friend void cn_generate(ComfortNoise& noise, std::span<int16_t> out);

  bool on_ = false;
  ComfortNoiseParameters parameters_;
  uint64_t state_;
};

// Peak amplitude of the noise for a level in -dBov (levels above 127 count as 127).
int32_t comfort_noise_amplitude(uint8_t level);

// Fills out with uniform white noise whose peak is the announced level (its
// RMS lies 4.8 dB below), or with zeros while the generator is off. The
// generator's state carries over from buffer to buffer.
void cn_generate(ComfortNoise& noise, std::span<int16_t> out);

}  // namespace tavrin::media
