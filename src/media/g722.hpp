// G.722 at 64 kbit/s: 16 kHz audio split by the quadrature mirror filter into
// two 8 kHz sub-bands, each coded by adaptive differential PCM (6 bits for the
// lower band, 2 for the higher), one byte per pair of input samples. The
// arithmetic is the Recommendation's fixed-point algorithm, bit for bit.
//
// Samples are full-range 16-bit PCM: the encoder's filter halves its input
// into the sub-band range and the decoder's filter doubles it back, which is
// the scaling every common G.722 implementation uses, so a peer hears our audio
// at the level we captured it and we play theirs at the level they sent it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin::media {

// The adaptive state of one sub-band: predictor, scale factor and delays.
// The six zero coefficients and the six differences they weigh sit in
// 16-bit lanes so that one vector operation updates them all; the two lanes
// past them are padding and stay zero in `zero`.
struct G722Band {
  int32_t signal_estimate = 0;    // s: the predictor's output
  int32_t zero_estimate = 0;      // sz: its zero section's share
  int32_t log_scale = 0;          // nb: the scale factor's logarithm
  int32_t scale = 0;              // det: the quantiser scale factor
  int32_t reconstructed[2] = {};  // r: the last two reconstructed values, newest first
  int32_t partial[2] = {};        // p: the last two partially reconstructed values
  int32_t pole[2] = {};           // a1, a2: the pole coefficients
  alignas(16) int16_t difference[8] = {};  // d: the last six quantised differences, newest first
  alignas(16) int16_t zero[8] = {};        // b: the six zero coefficients, matching `difference`
};

// The filters keep the last eleven values of each of their two phases,
// oldest first: the encoder its even-numbered and odd-numbered input
// samples, the decoder the sums and the differences of the two bands.
struct G722Encoder {
  G722Encoder();
  int16_t even_history[11] = {};
  int16_t odd_history[11] = {};
  G722Band lower;
  G722Band higher;
};

struct G722Decoder {
  G722Decoder();
  int16_t sum_history[11] = {};
  int16_t difference_history[11] = {};
  G722Band lower;
  G722Band higher;
};

// One call's encoder and decoder.
struct G722State {
  G722Encoder encoder;
  G722Decoder decoder;
};

// Codes min(samples.size() / 2, out.size()) sample pairs into as many bytes and
// returns that count. An odd last sample is not coded.
size_t g722_encode(G722Encoder& state, std::span<const int16_t> samples, std::span<uint8_t> out);

// Decodes min(payload.size(), out.size() / 2) bytes into two samples each and
// returns the number of samples written.
size_t g722_decode(G722Decoder& state, std::span<const uint8_t> payload, std::span<int16_t> out);

}  // namespace tavrin::media
