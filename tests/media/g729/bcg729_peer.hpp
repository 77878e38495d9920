// bcg729 (an independent G.729 Annex A/B coder) as the peer of the decoder
// tests, with the test signals they feed it. Without the library the peer is
// absent and the tests that need it skip.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#if TAVRIN_HAVE_BCG729
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#endif

namespace tavrin::media::g729::test {

inline constexpr bool kHaveBcg729 = TAVRIN_HAVE_BCG729 + 0 != 0;

// One coded frame time: a speech frame (10 bytes), a SID frame (2 bytes) or
// nothing sent (empty).
using CodedFrame = std::vector<uint8_t>;

#if TAVRIN_HAVE_BCG729
class Bcg729Encoder {
 public:
  explicit Bcg729Encoder(bool vad) : context_(initBcg729EncoderChannel(vad ? 1 : 0)) {}
  ~Bcg729Encoder() { closeBcg729EncoderChannel(context_); }
  Bcg729Encoder(const Bcg729Encoder&) = delete;
  Bcg729Encoder& operator=(const Bcg729Encoder&) = delete;
  CodedFrame encode(std::span<const int16_t, 80> samples) {
    uint8_t out[10] = {};
    uint8_t length = 0;
    bcg729Encoder(context_, samples.data(), out, &length);
    return CodedFrame(out, out + length);
  }

 private:
  bcg729EncoderChannelContextStruct* context_;
};

class Bcg729Decoder {
 public:
  Bcg729Decoder() : context_(initBcg729DecoderChannel()) {}
  ~Bcg729Decoder() { closeBcg729DecoderChannel(context_); }
  Bcg729Decoder(const Bcg729Decoder&) = delete;
  Bcg729Decoder& operator=(const Bcg729Decoder&) = delete;
  // A received speech or SID frame, or (empty) a frame time without one.
  void decode(const CodedFrame& frame, std::span<int16_t, 80> out) {
    const bool erased = frame.empty();
    const bool sid = frame.size() == 2;
    bcg729Decoder(context_, erased ? nullptr : frame.data(), static_cast<uint8_t>(frame.size()), erased ? 1 : 0,
                  sid ? 1 : 0, 0, out.data());
  }

 private:
  bcg729DecoderChannelContextStruct* context_;
};
#endif

// ---- test signals, 8000 Hz ----

// A speech-like signal: voiced syllables (a glottal pulse train at a gliding
// pitch through two moving formant resonators) with unvoiced noise bursts and
// short pauses between words.
inline std::vector<int16_t> speech_like(size_t count, double level, uint32_t seed) {
  std::vector<int16_t> out(count);
  double y1 = 0, y2 = 0, z1 = 0, z2 = 0, phase = 0;
  uint32_t s = seed;
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 8000.0;
    const double syllable = std::fmod(t, 0.45);
    const bool pause = syllable > 0.38;
    const bool unvoiced = syllable < 0.05;
    const double pitch = 110 + 40 * std::sin(2 * std::numbers::pi * 1.3 * t) + 30 * (seed % 3);
    phase += pitch / 8000.0;
    double excitation = 0;
    if (phase >= 1.0) {
      phase -= 1.0;
      excitation = 1.0;
    }
    s = s * 1664525u + 1013904223u;
    const double white = (static_cast<double>(s >> 8) / 8388608.0) - 1.0;
    if (unvoiced) excitation = 0.15 * white;
    // Two resonators whose frequencies move with the syllable.
    const double f1 = 500 + 300 * std::sin(2 * std::numbers::pi * 2.2 * t);
    const double f2 = 1500 + 700 * std::cos(2 * std::numbers::pi * 1.7 * t);
    const double r = 0.97;
    const double c1 = 2 * r * std::cos(2 * std::numbers::pi * f1 / 8000);
    const double c2 = 2 * r * std::cos(2 * std::numbers::pi * f2 / 8000);
    const double a = c1 * y1 - r * r * y2 + excitation;
    y2 = y1;
    y1 = a;
    const double b = c2 * z1 - r * r * z2 + a;
    z2 = z1;
    z1 = b;
    const double envelope = pause ? 0.0 : std::sin(std::numbers::pi * syllable / 0.38);
    out[i] = static_cast<int16_t>(std::lround(std::clamp(level * envelope * b / 40.0, -32768.0, 32767.0)));
  }
  return out;
}

// Tones stepping across the band, 50 Hz to 3950 Hz, 100 ms each.
inline std::vector<int16_t> tone_sweep(double amplitude) {
  std::vector<int16_t> out;
  for (double f = 50; f < 4000; f += 150) {
    for (int i = 0; i < 800; ++i) {
      out.push_back(static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * f * i / 8000))));
    }
  }
  return out;
}

// A sine driven far past full scale and clipped: square-like, at the limits.
inline std::vector<int16_t> clipped(size_t count) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    const double v = 4.0 * 32767 * std::sin(2 * std::numbers::pi * 300 * static_cast<double>(i) / 8000);
    out[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  return out;
}

// White noise of the given peak.
inline std::vector<int16_t> white_noise(size_t count, int peak, uint32_t seed) {
  std::vector<int16_t> out(count);
  uint32_t s = seed;
  for (auto& v : out) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<int16_t>(static_cast<int32_t>(s >> 16) % (2 * peak + 1) - peak);
  }
  return out;
}

inline std::vector<int16_t> concat(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace tavrin::media::g729::test
