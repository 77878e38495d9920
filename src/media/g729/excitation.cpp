// Annex B comfort-noise excitation: a random adaptive-codebook part, Gaussian
// noise and four random pulses whose gain makes the subframe's energy match
// the target; and the encoder's taming state that tracks how far the
// excitation could grow through the pitch loop.
#include <emmintrin.h>

#include <algorithm>

#include "media/g729/basic_ops.hpp"
#include "media/g729/toolkit.hpp"

namespace tavrin::media::g729 {
namespace {

constexpr int16_t kGaussScale = 19043;  // (sqrt(40) x 0.5 / 2 - 1) in Q15
constexpr int16_t kNoAdaptive = 24576;  // 1 - 0.5^2 in Q15
constexpr int16_t kPulseGainLimit = 5000;

// Integer square root of x (result >> 1 in the scale of the callers), by
// fourteen steps of bit-wise search.
int16_t square_root(int32_t x) {
  int16_t root = 0;
  int16_t bit = 0x4000;
  for (int i = 0; i < 14; ++i) {
    const int16_t trial = add(root, bit);
    if (l_sub(x, l_mult(trial, trial)) >= 0) root = trial;
    bit = static_cast<int16_t>(bit >> 1);
  }
  return root;
}

int16_t five_times(int v) { return static_cast<int16_t>(5 * v); }

}  // namespace

void mix_excitation(std::span<int16_t, 40> exc, std::span<const int16_t, 40> code, int16_t pitch_gain,
                    int16_t code_gain) {
  // The plain sum where the magnitudes keep it inside 32 bits.
  const int32_t largest_exc = largest_magnitude(exc.data(), kSubframe);
  const int32_t largest_code = largest_magnitude(code.data(), kSubframe);
  const bool plain = int64_t{largest_exc} * magnitude16(pitch_gain) + int64_t{largest_code} * magnitude16(code_gain) <
                     (int64_t{1} << 30);
  if (plain) {
    // Eight samples a step: the sum s of the two products as one 16-bit
    // multiply-add of (exc, code) pairs, and round(L_shl(2 s, 1)), the high
    // half of 4 s + 0x8000, as (s + 0x2000) >> 14 clipped to 16 bits.
    const __m128i gains = pair_lanes(pitch_gain, code_gain);
    const __m128i half = _mm_set1_epi32(0x2000);
    for (int i = 0; i < kSubframe; i += 8) {
      const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(exc.data() + i));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(code.data() + i));
      const __m128i low = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(e, c), gains), half), 14);
      const __m128i high = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(e, c), gains), half), 14);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(exc.data() + i), _mm_packs_epi32(low, high));
    }
    return;
  }
  for (int i = 0; i < kSubframe; ++i) exc[i] = round_shl(l_mac(l_mult(exc[i], pitch_gain), code[i], code_gain), 1);
}

void taming_update(TamingState& state, int16_t pitch_gain, int delay) {
  int32_t worst = -1;
  const auto grow = [&](int32_t error) { return l_add(0x4000, l_shl(mpy_32_16(error, pitch_gain), 1)); };
  if (delay < kSubframe) {
    int32_t value = grow(state.error[0]);
    if (l_sub(value, worst) > 0) worst = value;
    value = grow(value);
    if (l_sub(value, worst) > 0) worst = value;
  } else {
    const int first = std::min((delay - kSubframe) / kSubframe, 3);
    const int last = std::min((delay - 1) / kSubframe, 3);
    for (int zone = first; zone <= last; ++zone) {
      const int32_t value = grow(state.error[zone]);
      if (l_sub(value, worst) > 0) worst = value;
    }
  }
  for (int i = 3; i > 0; --i) state.error[i] = state.error[i - 1];
  state.error[0] = worst;
}

void random_excitation(int16_t gain, std::span<int16_t, kExcitationLength> excitation, int16_t& seed,
                       TamingState* taming) {
  int16_t* frame = excitation.data() + kExcitationHistory;
  if (gain == 0) {
    std::fill(frame, frame + kFrame, int16_t{0});
    if (taming != nullptr) {
      taming_update(*taming, 0, kSubframe + 1);
      taming_update(*taming, 0, kSubframe + 1);
    }
    return;
  }
  for (int subframe = 0; subframe < kFrame; subframe += kSubframe) {
    int16_t* current = frame + subframe;
    int pos[4];
    int sign[4];

    // Random adaptive-codebook delay and fraction, pulse positions and signs.
    int16_t r = random16(seed);
    int fraction = (r & 3) - 1;
    if (fraction == 2) fraction = 0;
    r = static_cast<int16_t>(r >> 2);
    const int delay = (r & 0x3f) + 40;
    r = static_cast<int16_t>(r >> 6);
    pos[0] = five_times(r & 7);
    r = static_cast<int16_t>(r >> 3);
    sign[0] = r & 1;
    r = static_cast<int16_t>(r >> 1);
    pos[1] = five_times(r & 7) + 1;
    r = static_cast<int16_t>(r >> 3);
    sign[1] = r & 1;
    r = random16(seed);
    pos[2] = five_times(r & 7) + 2;
    r = static_cast<int16_t>(r >> 3);
    sign[2] = r & 1;
    r = static_cast<int16_t>(r >> 1);
    pos[3] = (r & 1) + 3 + five_times((r >> 1) & 7);
    r = static_cast<int16_t>(r >> 4);
    sign[3] = r & 1;
    int16_t adaptive_gain = static_cast<int16_t>(random16(seed) & 0x1fff);  // below 0.5 in Q14
    const int16_t adaptive_gain_q15 = static_cast<int16_t>(adaptive_gain << 1);

    // Gaussian excitation scaled to 0.5 x gain x sqrt(40 / its energy).
    int16_t gaussian[kSubframe];
    int32_t energy = 0;
    for (int i = 0; i < kSubframe; ++i) {
      gaussian[i] = gauss16(seed);
      energy = l_mac(energy, gaussian[i], gaussian[i]);
    }
    int32_t s = inv_sqrt(l_shr(energy, 1));
    const int16_t scaled_gain = add(gain, mult_r(gain, kGaussScale));
    s = mpy_32_16(s, scaled_gain);
    int shift = norm_l(s);
    const int16_t factor = extract_h(l_shl(s, shift));
    shift -= 14;
    for (int i = 0; i < kSubframe; ++i) gaussian[i] = shr_r(mult_r(gaussian[i], factor), shift);

    // Adaptive part plus the Gaussian part.
    adaptive_codebook(current, delay, fraction, kSubframe);
    int16_t largest = 0;
    for (int i = 0; i < kSubframe; ++i) {
      current[i] = add(mult_r(current[i], adaptive_gain_q15), gaussian[i]);
      largest = std::max(largest, abs_s(current[i]));
    }
    shift = largest == 0 ? 0 : std::max(3 - norm_s(largest), 0);
    int16_t reduced[kSubframe];
    for (int i = 0; i < kSubframe; ++i) reduced[i] = shr(current[i], shift);

    // Pulse gain: the root of 4x^2 + 2bx + c = 0 nearest zero, where the
    // subframe's energy with the pulses matches the target.
    int32_t sum_energy = 0;
    for (int i = 0; i < kSubframe; ++i) sum_energy = l_mac(sum_energy, reduced[i], reduced[i]);
    int16_t cross = 0;
    for (int i = 0; i < 4; ++i) cross = sign[i] == 0 ? sub(cross, reduced[pos[i]]) : add(cross, reduced[pos[i]]);
    s = l_shr(l_mult(gain, kSubframe), 6);
    const int32_t target = l_mult(gain, extract_l(s));  // the target energy gain^2 x 40, scaled
    s = l_shr(target, 1 + 2 * shift);
    s = l_sub(s, sum_energy);
    cross = static_cast<int16_t>(cross >> 1);
    s = l_mac(s, cross, cross);
    shift += 1;
    if (s < 0) {
      // No real root: drop the adaptive part and use the Gaussian noise alone.
      std::copy(gaussian, gaussian + kSubframe, current);
      const int16_t bits = static_cast<int16_t>(abs_s(gaussian[pos[0]]) | abs_s(gaussian[pos[1]]) |
                                                abs_s(gaussian[pos[2]]) | abs_s(gaussian[pos[3]]));
      shift = (bits & 0x4000) == 0 ? 1 : 2;
      cross = 0;
      for (int i = 0; i < 4; ++i) {
        const int16_t v = shr(gaussian[pos[i]], shift);
        cross = sign[i] == 0 ? sub(cross, v) : add(cross, v);
      }
      s = mpy_32_16(target, kNoAdaptive);
      s = l_shr(s, 2 * shift - 1);
      s = l_mac(s, cross, cross);
      adaptive_gain = 0;
    }
    const int16_t root = square_root(s);
    int16_t x1 = sub(root, cross);
    const int16_t x2 = negate(add(cross, root));
    if (abs_s(x2) < abs_s(x1)) x1 = x2;
    int16_t pulse_gain = shr_r(x1, 2 - shift);
    pulse_gain = std::clamp(pulse_gain, static_cast<int16_t>(-kPulseGainLimit), kPulseGainLimit);
    for (int i = 0; i < 4; ++i) {
      current[pos[i]] = sign[i] != 0 ? add(current[pos[i]], pulse_gain) : sub(current[pos[i]], pulse_gain);
    }
    if (taming != nullptr) taming_update(*taming, adaptive_gain, delay);
  }
}

}  // namespace tavrin::media::g729
