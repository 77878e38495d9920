// The decoder's output stage: the Annex A post-filter (long-term pitch
// emphasis on the residual, short-term formant emphasis, tilt compensation,
// gain control) and the 100 Hz output high-pass that also doubles the level.
#include <emmintrin.h>

#include <algorithm>

#include "media/g729/basic_ops.hpp"
#include "media/g729/decoder.hpp"

namespace tavrin::media::g729 {
namespace {

// Powers of 0.55 and 0.70 (Q15) for the numerator and denominator of the
// formant post-filter.
constexpr int16_t kNumeratorWeights[10] = {18022, 9912, 5451, 2998, 1649, 907, 499, 274, 151, 83};
constexpr int16_t kDenominatorWeights[10] = {22938, 16057, 11240, 7868, 5508, 3856, 2699, 1889, 1322, 925};
constexpr int kImpulseLength = 22;
constexpr int16_t kTiltFactor = 26214;   // 0.8 in Q15
constexpr int16_t kAgcDecay = 29491;     // 0.9 in Q15
constexpr int16_t kAgcShare = 3276;      // 0.1 in Q15
constexpr int16_t kPitchGainLarge = 21845;
constexpr int16_t kPitchGainSmall = 10923;

// mult(k, v) in each lane for a factor 0 <= k <= 32767, which never
// saturates: the low half of (k v) >> 15 from the product's two halves.
inline __m128i mult_lanes(__m128i k, __m128i v) {
  return _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(k, v), 1), _mm_srli_epi16(_mm_mullo_epi16(k, v), 15));
}

void weight(const int16_t (&a)[11], const int16_t (&factors)[10], int16_t (&out)[11]) {
  out[0] = a[0];
  for (int i = 1; i <= 10; ++i) out[i] = mult_r(a[i], factors[i - 1]);
}

// Long-term post-filter of one subframe of residual (the current subframe at
// residual[kMaxPitch..]) into out.
void pitch_post_filter(const int16_t* residual, const int16_t* scaled, int delay, int16_t* out) {
  const int centre = std::min(delay, kMaxPitch - 3);
  int32_t best = kMin32;
  int best_delay = centre - 3;
  const int16_t* current = scaled + kMaxPitch;
  // Below 5180 in magnitude no sum of 40 doubled products (plus 1) can
  // saturate: one look at the region read spares each sum its own.
  const int32_t largest = largest_magnitude(current - (centre + 3), kSubframe + centre + 3);
  const bool bounded = largest < 5180;
  const auto dot = [bounded](int32_t start, const int16_t* u, const int16_t* v) {
    if (!bounded) return l_mac_sum(start, u, v, kSubframe);
    int32_t sum = 0;
    for (int j = 0; j < kSubframe; ++j) sum += int32_t{u[j]} * v[j];
    return start + 2 * sum;
  };
  for (int d = centre - 3; d <= centre + 3; ++d) {
    const int32_t correlation = dot(0, current, current - d);
    if (l_sub(correlation, best) > 0) {
      best = correlation;
      best_delay = d;
    }
  }
  const int32_t delayed_energy = dot(1, current - best_delay, current - best_delay);
  const int32_t energy = dot(1, current, current);
  const int shift = norm_l(std::max({best, delayed_energy, energy}));
  int16_t cmax = round16(l_shl(best, shift));
  const int16_t en = round16(l_shl(delayed_energy, shift));
  const int16_t en0 = round16(l_shl(energy, shift));

  const int16_t* signal = residual + kMaxPitch;
  if (l_sub(l_mult(cmax, cmax), l_shr(l_mult(en, en0), 1)) < 0) {
    // Prediction gain below 3 dB: no pitch emphasis.
    std::copy(signal, signal + kSubframe, out);
    return;
  }
  int16_t g0;
  int16_t gain;
  if (cmax > en) {
    g0 = kPitchGainLarge;
    gain = kPitchGainSmall;
  } else {
    cmax = static_cast<int16_t>(cmax >> 2);
    gain = div_q15(cmax, add(cmax, static_cast<int16_t>(en >> 1)));
    g0 = static_cast<int16_t>(32767 - gain);
  }
  // Both gains are at least 0.
  const __m128i g0_lanes = _mm_set1_epi16(g0);
  const __m128i gain_lanes = _mm_set1_epi16(gain);
  for (int i = 0; i < kSubframe; i += 8) {
    const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(signal + i));
    const __m128i then = _mm_loadu_si128(reinterpret_cast<const __m128i*>(signal + i - best_delay));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_adds_epi16(mult_lanes(g0_lanes, now), mult_lanes(gain_lanes, then)));
  }
}

}  // namespace

void G729Decoder::post_filter(const int16_t (&lp)[2][11], std::span<const int16_t, 10 + kFrame> synthesis,
                              const std::optional<int> (&delays)[2], std::span<int16_t, kFrame> out) {
  int16_t filtered[kFrame];
  for (int s = 0; s < 2; ++s) {
    int16_t numerator[11];
    int16_t denominator[11];
    weight(lp[s], kNumeratorWeights, numerator);
    weight(lp[s], kDenominatorWeights, denominator);

    // Residual of the synthesis through A(z/0.55), as the newest subframe of the history.
    int16_t* residual = residual_ + kMaxPitch;
    int16_t* scaled = scaled_residual_ + kMaxPitch;
    std::span<int16_t, kSubframe> current(residual, kSubframe);
    lp_residual(numerator, synthesis.subspan(s * kSubframe, 10 + kSubframe), 10, current);
    for (int i = 0; i < kSubframe; ++i) scaled[i] = static_cast<int16_t>(residual[i] >> 2);

    // The pitch-emphasised subframe after the last sample of the one before.
    int16_t emphasised_after[1 + kSubframe];
    emphasised_after[0] = preemphasis_memory_;
    int16_t* const emphasised_in = emphasised_after + 1;
    if (delays[s]) {
      pitch_post_filter(residual_, scaled_residual_, *delays[s], emphasised_in);
    } else {
      std::copy(residual, residual + kSubframe, emphasised_in);
    }

    // Tilt compensation from the first two correlations of the impulse
    // response of A(z/0.55) / A(z/0.70).
    int16_t impulse[kImpulseLength] = {};
    std::copy(std::begin(numerator), std::end(numerator), impulse);
    const int16_t zeros[10] = {};
    lp_synthesis(denominator, impulse, zeros, impulse);
    const int16_t r0 = extract_h(l_mac_sum(0, impulse, impulse, kImpulseLength));
    const int16_t r1 = extract_h(l_mac_sum(0, impulse, impulse + 1, kImpulseLength - 1));
    const int16_t tilt = r1 <= 0 ? int16_t{0} : div_q15(mult(r1, kTiltFactor), r0);
    // The tilt is at least 0.
    int16_t emphasised[kSubframe];
    const __m128i tilt_lanes = _mm_set1_epi16(tilt);
    for (int i = 0; i < kSubframe; i += 8) {
      const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(emphasised_in + i));
      const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(emphasised_after + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(emphasised + i), _mm_subs_epi16(now, mult_lanes(tilt_lanes, before)));
    }
    preemphasis_memory_ = emphasised_in[kSubframe - 1];

    // Formant post-filter 1/A(z/0.70).
    int16_t* sub_out = filtered + s * kSubframe;
    lp_synthesis(denominator, emphasised, post_memory_, std::span<int16_t>(sub_out, kSubframe));
    std::copy(sub_out + kSubframe - 10, sub_out + kSubframe, post_memory_);

    // Gain control: match the output's energy to the synthesis.
    const int16_t* sub_in = synthesis.data() + 10 + s * kSubframe;
    int16_t quarter[kSubframe];
    for (int i = 0; i < kSubframe; ++i) quarter[i] = static_cast<int16_t>(sub_out[i] >> 2);
    const int32_t out_energy = l_mac_sum(0, quarter, quarter, kSubframe);
    if (out_energy == 0) {
      agc_gain_ = 0;
    } else {
      int exponent = norm_l(out_energy) - 1;
      const int16_t gain_out = round16(l_shl(out_energy, exponent));
      for (int i = 0; i < kSubframe; ++i) quarter[i] = static_cast<int16_t>(sub_in[i] >> 2);
      const int32_t in_energy = l_mac_sum(0, quarter, quarter, kSubframe);
      int16_t g0 = 0;
      if (in_energy != 0) {
        const int in_shift = norm_l(in_energy);
        const int16_t gain_in = round16(l_shl(in_energy, in_shift));
        exponent -= in_shift;
        int32_t ratio = l_shl(div_q15(gain_out, gain_in), 7);
        ratio = l_shr(ratio, exponent);
        g0 = mult(round16(l_shl(inv_sqrt(ratio), 9)), kAgcShare);
      }
      // The gain stays within 0..32766 (0.9 of it plus g0 <= 3276), so its
      // recursion needs no saturation. The scaled sample, the high half of
      // L_shl(sample x gain, 4), is the product (below 2^30 in magnitude)
      // shifted right by 12 and clipped to 16 bits once.
      int32_t gain = agc_gain_;
      alignas(16) int16_t gains[kSubframe];
      for (int i = 0; i < kSubframe; ++i) {
        gain = ((gain * kAgcDecay) >> 15) + g0;
        gains[i] = static_cast<int16_t>(gain);
      }
      agc_gain_ = static_cast<int16_t>(gain);
      for (int i = 0; i < kSubframe; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sub_out + i));
        const __m128i g = _mm_load_si128(reinterpret_cast<const __m128i*>(gains + i));
        const __m128i low = _mm_mullo_epi16(v, g);
        const __m128i high = _mm_mulhi_epi16(v, g);
        const __m128i first = _mm_srai_epi32(_mm_unpacklo_epi16(low, high), 12);
        const __m128i second = _mm_srai_epi32(_mm_unpackhi_epi16(low, high), 12);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sub_out + i), _mm_packs_epi32(first, second));
      }
    }

    // The residual history moves on by a subframe.
    std::copy(residual_ + kSubframe, residual_ + kResidualHistory, residual_);
    std::copy(scaled_residual_ + kSubframe, scaled_residual_ + kResidualHistory, scaled_residual_);
  }

  // Output high-pass at 100 Hz with a gain of 2. The filter state lives in
  // locals: the output samples could otherwise be taken to overwrite it.
  int16_t x1 = highpass_x_[0], x2 = highpass_x_[1];
  int32_t y1 = highpass_y_[0], y2 = highpass_y_[1];
  // The halves of the two outputs the feedback multiplies, each split once.
  int32_t hi1 = y1 >> 16, lo1 = (y1 >> 1) & 0x7fff;
  int32_t hi2 = y2 >> 16, lo2 = (y2 >> 1) & 0x7fff;
  const int32_t a1 = kPostFilterA[1], a2 = kPostFilterA[2];
  const int32_t b0 = kPostFilterB[0], b1 = kPostFilterB[1], b2 = kPostFilterB[2];
  for (int n = 0; n < kFrame; ++n) {
    const int16_t x0 = filtered[n];
    // The two feedback products (Mpy_32_16 by a coefficient other than
    // -32768, which cannot saturate) stay below 1.6 x 2^30 in magnitude; the
    // sum can only saturate through the input terms. No input coefficient is
    // -32768, so each L_mult is the doubled product; the three L_mac steps
    // give the exact sum unless a partial sum leaves 32 bits.
    const int32_t back = 2 * (hi1 * a1) + 2 * ((lo1 * a1) >> 15) + 2 * (hi2 * a2) + 2 * ((lo2 * a2) >> 15);
    const int32_t p0 = 2 * (x0 * b0);
    const int32_t p1 = 2 * (x1 * b1);
    const int32_t p2 = 2 * (x2 * b2);
    int32_t t;
    if (__builtin_add_overflow(back, p0, &t) || __builtin_add_overflow(t, p1, &t) ||
        __builtin_add_overflow(t, p2, &t)) [[unlikely]] {
      t = l_mac(back, x0, kPostFilterB[0]);
      t = l_mac(t, x1, kPostFilterB[1]);
      t = l_mac(t, x2, kPostFilterB[2]);
    }
    t = t < (1 << 29) && t >= -(1 << 29) ? t * 4 : saturate32(int64_t{t} * 4);
    out[n] = round_shl(t, 1);
    x2 = x1;
    x1 = x0;
    y2 = y1;
    y1 = t;
    hi2 = hi1;
    lo2 = lo1;
    hi1 = t >> 16;
    lo1 = (t >> 1) & 0x7fff;
  }
  highpass_x_[0] = x1;
  highpass_x_[1] = x2;
  highpass_y_[0] = y1;
  highpass_y_[1] = y2;

  // The excitation history moves on by a frame.
  std::copy(excitation_ + kFrame, excitation_ + kExcitationLength, excitation_);
}

}  // namespace tavrin::media::g729
