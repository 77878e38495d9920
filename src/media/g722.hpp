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
struct G722Band {
  int32_t signal_estimate = 0;  // s: the predictor's output
  int32_t pole_estimate = 0;    // sp
  int32_t zero_estimate = 0;    // sz
  int32_t log_scale = 0;        // nb: the scale factor's logarithm
  int32_t scale = 0;            // det: the quantiser scale factor
  int32_t reconstructed[3] = {};  // r: the reconstructed signal, newest first
  int32_t partial[3] = {};        // p: the partially reconstructed signal
  int32_t pole[3] = {};           // a: pole coefficients (index 1 and 2 used)
  int32_t difference[7] = {};     // d: quantised differences, newest first
  int32_t zero[7] = {};           // b: zero coefficients (index 1..6 used)
};

struct G722Encoder {
  G722Encoder();
  int32_t qmf[24] = {};  // the transmit filter's delay line, newest last
  G722Band lower;
  G722Band higher;
};

struct G722Decoder {
  G722Decoder();
  int32_t qmf[24] = {};  // sums and differences of the bands, interleaved, newest last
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
