// The G.729 encoder (Annex A, the reduced-complexity coder, with the voice
// activity detection and discontinuous transmission of Annex B as an option
// fixed when the encoder is made). It turns blocks of 80 samples (10 ms at
// 8000 Hz) into 10-byte speech frames, 2-byte SID frames or nothing, computing
// operator for operator as the Recommendation's fixed-point reference so that
// its bit stream is the reference's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/g729/encoder_dtx.hpp"
#include "media/g729/encoder_vad.hpp"
#include "media/g729/toolkit.hpp"

namespace tavrin::media::g729 {

// What one block of 80 samples yields.
struct G729EncodedFrame {
  enum class Kind : uint8_t { Speech, Sid, NoTransmission };
  Kind kind = Kind::NoTransmission;
  std::array<uint8_t, 10> bytes{};  // 10 bytes for Speech, the first 2 for Sid

  // The payload bytes of this frame: 10, 2 or none.
  std::span<const uint8_t> payload() const {
    switch (kind) {
      case Kind::Speech: return {bytes.data(), 10};
      case Kind::Sid: return {bytes.data(), 2};
      case Kind::NoTransmission: break;
    }
    return {};
  }
};

// The last stable LP filter, kept for frames whose Levinson-Durbin recursion
// finds an unstable filter (shared by speech analysis and the noise filters).
struct LpFallback {
  std::array<int16_t, 11> a{4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // Q12
  int16_t rc[2] = {0, 0};  // first two reflection coefficients, Q15
};

// The whole frame-to-frame state of one encoder: a plain value of fixed size.
struct G729Encoder {
  // An encoder with Annex B on (voice activity detection, SID frames).
  G729Encoder();
  // An encoder that codes every block as speech.
  static G729Encoder without_annex_b();

  // Codes one block of exactly 80 samples.
  G729EncodedFrame encode_frame(std::span<const int16_t, 80> samples);

  bool annex_b() const { return previous_decision != kAnnexBOff; }

  static constexpr uint8_t kAnnexBOff = 2;

  // Pre-processing high-pass filter: last two inputs, last two outputs (32-bit).
  int16_t pre_x1 = 0, pre_x2 = 0;
  int32_t pre_y1 = 0, pre_y2 = 0;

  std::array<int16_t, 240> speech{};          // 120..199 this frame, 200..239 look-ahead
  std::array<int16_t, 143 + 80> weighted{};   // weighted speech: 143 past + 80
  std::array<int16_t, kExcitationLength> excitation{};  // 154 past + 80
  std::array<int16_t, 10> weighted_memory{};  // 1/A'(z) memory of the weighted speech
  std::array<int16_t, 10> target_memory{};    // weighted error of the last subframe

  std::array<int16_t, 10> previous_lsp{};    // unquantised, Q15
  std::array<int16_t, 10> previous_lsp_q{};  // quantised, Q15
  LsfPredictor lsf_predictor;                // LSF predictor memory (its last-LSF fields unused)
  GainState gains;                           // past quantised code energies and last gains
  int16_t sharpening = 3277;                 // Q14
  TamingState taming;                        // excitation error per 40-sample zone
  LpFallback fallback;

  // Annex B: the previous decision (kAnnexBOff without Annex B) and the one
  // before it (1 active, 0 inactive).
  uint8_t previous_decision = 1;
  uint8_t older_decision = 1;
  int16_t noise_seed = 11111;
  VadState vad;
  DtxState dtx;
};

// Codes min(samples.size() / 80, out.size() / 10) blocks in order and appends
// each one's bytes (10, 2 or none) to `out`; returns the number of bytes
// written. Samples beyond the coded blocks never reach the encoder.
size_t g729_encode(G729Encoder& encoder, std::span<const int16_t> samples, std::span<uint8_t> out);

}  // namespace tavrin::media::g729
