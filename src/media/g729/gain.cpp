// Gain prediction and decoding of the two-stage gain codebook, and the SID
// energy quantiser of Annex B.
#include "media/g729/basic_ops.hpp"
#include "media/g729/toolkit.hpp"

namespace tavrin::media::g729 {

// Rebuilds the code gain as a prediction times a decoded correction, and quantises SID energy.
// gain_predict combines the code vector's energy with four past corrections in dB, newest first.
// gain_decode applies the new correction and only then records it, while gain_erasure_update
// records a lowered average instead.
GainPrediction gain_predict(std::span<const int16_t, 4> past_energy, std::span<const int16_t, 40> code) {
  const int32_t energy = l_mac_sum(0, code.data(), code.data(), 40);
  const Log2Result log = fixed_log2(energy);
  int32_t s = mpy_32_16(log.exponent, log.fraction, -24660);  // -10 log10(energy / 40) in Q13 steps
  s = l_mac(s, 32588, 32);                                   // plus the mean energy
  s = l_shl(s, 10);
  for (int i = 0; i < 4; ++i) s = l_mac(s, kGainPredictor[i], past_energy[i]);
  const int16_t predicted = extract_h(s);  // Q10, in dB
  s = l_mult(predicted, 5439);             // to log2, Q8
  // Leaves 16 fraction bits, so l_extract separates whole and fractional powers of two: predicted
  // = 1541 gives 65480, just under 2^16, a gain of nearly 2.
  s = l_shr(s, 8);
  const DoublePrecision split = l_extract(s);
  return {extract_l(fixed_pow2(14, split.lo)), static_cast<int16_t>(14 - split.hi)};
}

void gain_decode(GainState& state, uint16_t ga, uint16_t gb, std::span<const int16_t, 40> code) {
  const GainPrediction prediction = gain_predict(state.past_energy, code);
  const int index1 = kImap1[ga & 7];
  const int index2 = kImap2[gb & 15];
  state.pitch_gain = add(kGbk1[index1][0], kGbk2[index2][0]);
  const int32_t sum = int32_t{kGbk1[index1][1]} + kGbk2[index2][1];  // Q13
  const int16_t half = extract_l(sum >> 1);                             // Q12
  // The shift cancels the prediction's exponent and leaves one fraction bit: half 4096, gain 16384
  // and exponent 9 give 64, meaning 32.
  state.code_gain = extract_h(l_shl(l_mult(half, prediction.gain), 4 - prediction.exponent));
  for (int i = 3; i > 0; --i) state.past_energy[i] = state.past_energy[i - 1];
  const Log2Result log = fixed_log2(sum);
  const int32_t composed = l_comp(static_cast<int16_t>(log.exponent - 13), log.fraction);
  // The correction in dB, Q10: a sum of 16384 is 2.0 and stores 6165, about 6.02 dB.
  state.past_energy[0] = mult(extract_h(l_shl(composed, 13)), 24660);
}

void gain_erasure_update(GainState& state) {
  int32_t sum = 0;
  for (int i = 0; i < 4; ++i) sum += state.past_energy[i];
  // In Q10 each erasure takes 4 dB off the average, with a floor of -14 dB.
  int16_t mean = static_cast<int16_t>((sum >> 2) - 4096);
  if (mean < -14336) mean = -14336;
  for (int i = 3; i > 0; --i) state.past_energy[i] = state.past_energy[i - 1];
  state.past_energy[0] = mean;
}

SidEnergy sid_gain_index(int32_t energy, int16_t exponent) {
  const Log2Result log = fixed_log2(energy);
  int16_t e = shl(sub(log.exponent, exponent), 10);
  e = add(e, mult_r(log.fraction, 1024));
  if (e <= -2721) return {0, -12};
  if (e > 22111) return {31, 66};
  if (e <= 4762) {
    // Steps of 4 dB for indexes 1 to 5: e = 4762 gives index 5 and level 12.
    int16_t index = mult(add(e, 3401), 24);
    if (index < 1) index = 1;
    return {index, static_cast<int16_t>(4 * index - 8)};
  }
  // Steps of 2 dB from index 6 up: e = 22111 gives (128 >> 2) - 1 = 31 and level 66.
  int16_t index = static_cast<int16_t>(shr(mult(sub(e, 340), 193), 2) - 1);
  if (index < 6) index = 6;
  return {index, static_cast<int16_t>(2 * index + 4)};
}

}  // namespace tavrin::media::g729
