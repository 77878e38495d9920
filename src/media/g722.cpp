// G.722 sub-band ADPCM: the quadrature mirror filters, the quantisers and
// inverse quantisers of both bands, scale-factor adaptation and the adaptive
// pole/zero predictor, in the Recommendation's fixed-point arithmetic.
//
// A call is coded in passes of up to kPass sample pairs. Nothing in the
// encoder's filter depends on the bands' state, and nothing in the bands
// depends on the decoder's filter, so each filter runs over a whole pass at
// once, eight outputs a step with 16-bit multiply-adds. The two bands run
// side by side in one loop with their state in registers; the six-zero part of
// each predictor is one vector of 16-bit lanes, and the lower band's quantiser
// compares against all its decision levels at once instead of searching.
#include "media/g722.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace tavrin::media {
namespace {

// The 24-tap filter is symmetric; these are its even-numbered taps. The
// odd-numbered taps are the same values in reverse order.
constexpr int32_t kQmf[12] = {3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11};

// Lower band: decision levels of the 6-bit quantiser (the first and the last
// two are padding), and the codes chosen for a non-negative and a negative
// difference in each interval. The quantiser takes the levels times 16, as
// 16-bit lanes.
constexpr int32_t kQ6[32] = {0,    35,   72,   110,  150,  190,  233,  276,  323,  370,  422,
                             473,  530,  587,  650,  714,  786,  858,  940,  1023, 1121, 1219,
                             1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 0,    0};
alignas(16) constexpr auto kQ6Times16 = [] {
  std::array<uint16_t, 32> levels{};
  for (size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<uint16_t>(kQ6[i] * 16);
  return levels;
}();
constexpr int32_t kCodePositive[32] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52,
                                       51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
                                       40, 39, 38, 37, 36, 35, 34, 33, 32, 0};
constexpr int32_t kCodeNegative[32] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24,
                                       23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
                                       12, 11, 10, 9,  8,  7,  6,  5,  4,  0};

// Inverse quantiser outputs: 4-bit (predictor path) and 6-bit (output path)
// of the lower band, 2-bit of the higher band.
constexpr int32_t kQm4[16] = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                              20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
constexpr int32_t kQm6[64] = {
    -136,   -136,   -136,   -136,   -24808, -21904, -19008, -16704, -14984, -13512, -12280,
    -11192, -10232, -9360,  -8576,  -7856,  -7192,  -6576,  -6000,  -5456,  -4944,  -4464,
    -4008,  -3576,  -3168,  -2776,  -2400,  -2032,  -1688,  -1360,  -1040,  -728,   24808,
    21904,  19008,  16704,  14984,  13512,  12280,  11192,  10232,  9360,   8576,   7856,
    7192,   6576,   6000,   5456,   4944,   4464,   4008,   3576,   3168,   2776,   2400,
    2032,   1688,   1360,   1040,   728,    432,    136,    -432,   -136};
constexpr int32_t kQm2[4] = {-7408, -1616, 7408, 1616};

// Scale-factor adaptation: log-domain multipliers indexed by magnitude
// class, and from them the step after each code (the lower band's 4-bit code).
constexpr int32_t kLowerMagnitude[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr int32_t kLowerLogStep[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
constexpr int32_t kHigherMagnitude[4] = {2, 1, 2, 1};
constexpr int32_t kHigherLogStep[3] = {0, -214, 798};
constexpr auto kLowerStepByCode4 = [] {
  std::array<int32_t, 16> steps{};
  for (size_t i = 0; i < steps.size(); ++i) steps[i] = kLowerLogStep[kLowerMagnitude[i]];
  return steps;
}();
constexpr auto kHigherStepByCode = [] {
  std::array<int32_t, 4> steps{};
  for (size_t i = 0; i < steps.size(); ++i) steps[i] = kHigherLogStep[kHigherMagnitude[i]];
  return steps;
}();

// The antilogarithm table of the scale factor.
constexpr int32_t kAntilog[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383,
                                  2435, 2489, 2543, 2599, 2656, 2714, 2774, 2834,
                                  2896, 2960, 3025, 3091, 3158, 3228, 3298, 3371,
                                  3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};

constexpr int32_t kLowerLogLimit = 18432;
constexpr int32_t kHigherLogLimit = 22528;

// The scale factor for each value of log_scale >> 6: the antilogarithm of
// the mantissa, shifted by the exponent against the band's base.
template <size_t Count>
constexpr std::array<int32_t, Count> scale_table(int32_t shift_base) {
  std::array<int32_t, Count> table{};
  for (size_t i = 0; i < Count; ++i) {
    const int32_t shift = shift_base - static_cast<int32_t>(i >> 5);
    const int32_t antilog = kAntilog[i & 31];
    table[i] = (shift < 0 ? antilog << -shift : antilog >> shift) << 2;
  }
  return table;
}
constexpr auto kLowerScale = scale_table<kLowerLogLimit / 64 + 1>(8);
constexpr auto kHigherScale = scale_table<kHigherLogLimit / 64 + 1>(10);
// The vector arithmetic below relies on this bound: a scale factor fits a
// 16-bit lane, and the quantised differences it gives stay within +-10240,
// so twice a difference fits one too.
static_assert(*std::max_element(kLowerScale.begin(), kLowerScale.end()) <= 16384);
static_assert(*std::max_element(kHigherScale.begin(), kHigherScale.end()) <= 16384);

// For the lower band's quantiser: by interval (and 32 + interval for a
// negative difference), the code, and the 4-bit inverse quantiser's output
// and the log step that code leads to.
struct LowerChoice {
  std::array<int32_t, 64> code;
  std::array<int32_t, 64> qm4;
  std::array<int32_t, 64> log_step;
};
constexpr LowerChoice lower_choices() {
  LowerChoice c{};
  for (size_t i = 0; i < 64; ++i) {
    const int32_t code = i < 32 ? kCodePositive[i] : kCodeNegative[i - 32];
    c.code[i] = code;
    c.qm4[i] = kQm4[code >> 2];
    c.log_step[i] = kLowerStepByCode4[code >> 2];
  }
  return c;
}
constexpr LowerChoice kLowerChoice = lower_choices();

// Saturation to 16 bits of a 32-bit value.
int32_t sat16(int32_t v) { return std::clamp<int32_t>(v, -32768, 32767); }
int32_t limit_band(int32_t v) { return std::clamp<int32_t>(v, -16384, 16383); }

// --- The adaptive predictor ----------------------------------------------------

// One band's state while a pass runs, held in registers.
struct Band {
  int32_t s;      // signal estimate
  int32_t sz;     // zero section's estimate
  int32_t log;    // log scale
  int32_t scale;  // scale factor
  int32_t r1, r2;
  int32_t p1, p2;
  int32_t a1, a2;
  __m128i d;  // the last six differences, newest in lane 0; lanes 6 and 7 unused
  __m128i b;  // the zero coefficients of the same lanes; lanes 6 and 7 stay zero
};

Band load(const G722Band& g) {
  return Band{g.signal_estimate, g.zero_estimate, g.log_scale, g.scale,
              g.reconstructed[0], g.reconstructed[1], g.partial[0], g.partial[1],
              g.pole[0], g.pole[1],
              _mm_load_si128(reinterpret_cast<const __m128i*>(g.difference)),
              _mm_load_si128(reinterpret_cast<const __m128i*>(g.zero))};
}

void store(const Band& band, G722Band& g) {
  g.signal_estimate = band.s;
  g.zero_estimate = band.sz;
  g.log_scale = band.log;
  g.scale = band.scale;
  g.reconstructed[0] = band.r1;
  g.reconstructed[1] = band.r2;
  g.partial[0] = band.p1;
  g.partial[1] = band.p2;
  g.pole[0] = band.a1;
  g.pole[1] = band.a2;
  _mm_store_si128(reinterpret_cast<__m128i*>(g.difference), band.d);
  _mm_store_si128(reinterpret_cast<__m128i*>(g.zero), band.b);
}

// Logarithmic scale-factor update (leakage 127/128) and its antilogarithm.
template <size_t Count>
[[gnu::always_inline]] inline void adapt_scale(Band& band, int32_t log_step, const std::array<int32_t, Count>& scales) {
  constexpr int32_t kLimit = static_cast<int32_t>(Count - 1) * 64;
  band.log = std::clamp<int32_t>(((band.log * 127) >> 7) + log_step, 0, kLimit);
  band.scale = scales[static_cast<size_t>(band.log >> 6)];
}

// Updates the two-pole, six-zero predictor with a quantised difference and
// forms the next signal estimate.
[[gnu::always_inline]] inline void update_predictor(Band& band, int32_t d) {
  const int32_t r0 = sat16(band.s + d);
  const int32_t p0 = sat16(band.sz + d);

  // Second pole coefficient. The signs of the partial values decide
  // between opposite steps; they change unpredictably, so each choice is made
  // with masks (`differ` is -1 where two signs differ, else 0), not branches.
  const int32_t sign0 = p0 >> 15;
  const int32_t differ1 = sign0 ^ (band.p1 >> 15);
  const int32_t differ2 = sign0 ^ (band.p2 >> 15);
  const int32_t wd1 = sat16(band.a1 * 4);
  const int32_t wd2 = std::min<int32_t>((wd1 ^ ~differ1) - ~differ1, 32767);  // -wd1 when the signs agree
  const int32_t wd3 = (wd2 >> 7) + (128 + (differ2 & -256)) + ((band.a2 * 32512) >> 15);
  const int32_t a2 = std::clamp<int32_t>(wd3, -12288, 12288);

  // First pole coefficient, bounded by the second. Neither sum needs
  // saturation: a1 is within +-27648 and a2 within +-12288.
  const int32_t bound = 15360 - a2;
  const int32_t a1 = std::clamp<int32_t>((192 + (differ1 & -384)) + ((band.a1 * 32640) >> 15), -bound, bound);

  // Zero coefficients, each moved by 128 towards agreeing in sign with the
  // new difference (not at all when it is zero) after leakage of 1/256:
  // (b * 32640) >> 15 from the high and low halves of the 16-bit product.
  const __m128i zero = _mm_setzero_si128();
  const __m128i d_all = _mm_set1_epi16(static_cast<int16_t>(d));
  const __m128i kSteps = _mm_setr_epi16(128, 128, 128, 128, 128, 128, 0, 0);
  const __m128i step = _mm_andnot_si128(_mm_cmpeq_epi16(d_all, zero), kSteps);
  const __m128i differ = _mm_xor_si128(_mm_srai_epi16(band.d, 15), _mm_srai_epi16(d_all, 15));
  const __m128i towards = _mm_sub_epi16(_mm_xor_si128(step, differ), differ);
  const __m128i kLeak = _mm_set1_epi16(32640);
  const __m128i leaked = _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(band.b, kLeak), 1),
                                      _mm_srli_epi16(_mm_mullo_epi16(band.b, kLeak), 15));
  band.b = _mm_adds_epi16(towards, leaked);
  band.d = _mm_insert_epi16(_mm_slli_si128(band.d, 2), d, 0);

  // Delays.
  band.r2 = band.r1;
  band.r1 = r0;
  band.p2 = band.p1;
  band.p1 = p0;
  band.a1 = a1;
  band.a2 = a2;

  // Pole section.
  const int32_t sp = sat16(((a1 * sat16(band.r1 * 2)) >> 15) + ((a2 * sat16(band.r2 * 2)) >> 15));

  // Zero section: each 32-bit product of a coefficient and twice its
  // difference (which cannot saturate: differences stay within +-10240)
  // shifted before the sum.
  const __m128i twice = _mm_adds_epi16(band.d, band.d);
  const __m128i low = _mm_mullo_epi16(band.b, twice);
  const __m128i high = _mm_mulhi_epi16(band.b, twice);
  __m128i sum = _mm_add_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(low, high), 15),
                              _mm_srai_epi32(_mm_unpackhi_epi16(low, high), 15));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  band.sz = sat16(_mm_cvtsi128_si32(sum));

  band.s = sat16(sp + band.sz);
}

// --- The bands ------------------------------------------------------------------

// Lower band: quantises one sample to 6 bits and adapts. The decision levels
// scaled by the scale factor rise with the interval, so the interval is the
// first level above the magnitude: all 29 are compared at once and the first
// set bit of the comparison's mask is it (30 when none is above).
[[gnu::always_inline]] inline int32_t encode_lower(Band& band, int32_t x) {
  // (kQ6 * scale) >> 12 is the high half of the unsigned product of
  // kQ6 * 16 (below 2^16) and the scale factor.
  const __m128i scale = _mm_set1_epi16(static_cast<int16_t>(band.scale));
  const auto level = [&](int k) {
    return _mm_mulhi_epu16(_mm_load_si128(reinterpret_cast<const __m128i*>(kQ6Times16.data()) + k), scale);
  };
  const int32_t el = sat16(x - band.s);
  const int32_t magnitude = el ^ (el >> 31);
  const __m128i m = _mm_set1_epi16(static_cast<int16_t>(magnitude));
  const uint32_t below = static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpgt_epi16(level(0), m), _mm_cmpgt_epi16(level(1), m))));
  const uint32_t above = static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpgt_epi16(level(2), m), _mm_cmpgt_epi16(level(3), m))));
  const auto interval = static_cast<size_t>(std::countr_zero(below | (above << 16) | (1u << 30)));
  const size_t choice = interval + static_cast<size_t>((el >> 31) & 32);
  const int32_t d = (band.scale * kLowerChoice.qm4[choice]) >> 15;
  adapt_scale(band, kLowerChoice.log_step[choice], kLowerScale);
  update_predictor(band, d);
  return kLowerChoice.code[choice];
}

// Higher band: quantises one sample to 2 bits and adapts.
[[gnu::always_inline]] inline int32_t encode_higher(Band& band, int32_t x) {
  const int32_t eh = sat16(x - band.s);
  const int32_t magnitude = eh ^ (eh >> 31);
  const bool outer = magnitude >= ((564 * band.scale) >> 12);
  const int32_t code = ((~eh >> 31) & 2) | (outer ? 0 : 1);  // 0 or 1 below zero, 2 or 3 above
  const int32_t d = (band.scale * kQm2[code]) >> 15;
  adapt_scale(band, kHigherStepByCode[static_cast<size_t>(code)], kHigherScale);
  update_predictor(band, d);
  return code;
}

// Lower band: the reconstructed signal for a 6-bit code; the predictor sees
// only the code's top four bits.
[[gnu::always_inline]] inline int32_t decode_lower(Band& band, uint32_t code) {
  const int32_t reconstructed = limit_band(band.s + ((band.scale * kQm6[code]) >> 15));
  const int32_t d = (band.scale * kQm4[code >> 2]) >> 15;
  adapt_scale(band, kLowerStepByCode4[code >> 2], kLowerScale);
  update_predictor(band, d);
  return reconstructed;
}

[[gnu::always_inline]] inline int32_t decode_higher(Band& band, uint32_t code) {
  const int32_t d = (band.scale * kQm2[code]) >> 15;
  const int32_t reconstructed = limit_band(band.s + d);
  adapt_scale(band, kHigherStepByCode[static_cast<size_t>(code)], kHigherScale);
  update_predictor(band, d);
  return reconstructed;
}

// --- The filters ------------------------------------------------------------------

constexpr size_t kPass = 256;     // sample pairs per pass
constexpr size_t kHistory = 11;  // values kept of each phase of the filters

// Pairs of adjacent taps as the 32-bit lanes _mm_madd_epi16 takes.
constexpr int32_t tap_pair(int32_t first, int32_t second) {
  return static_cast<int32_t>((static_cast<uint32_t>(second) << 16) | (static_cast<uint32_t>(first) & 0xFFFF));
}

// For n in [0, count): forward[n] = sum of x[n + i] * kQmf[i] and
// backward[n] = sum of y[n + i] * kQmf[11 - i], i = 0..11. x and y hold
// count + 11 values. Each 32-bit lane of a multiply-add takes two adjacent
// taps: loads at n + 2k serve outputs n, n+2, n+4, n+6 and loads at
// n + 2k + 1 the odd ones. The sums cannot overflow: the taps' magnitudes
// add up to 6482.
void filter_pass(const int16_t* x, const int16_t* y, size_t count, int32_t* forward, int32_t* backward) {
  size_t n = 0;
  for (; n + 8 <= count; n += 8) {
    __m128i f_even = _mm_setzero_si128();
    __m128i f_odd = _mm_setzero_si128();
    __m128i b_even = _mm_setzero_si128();
    __m128i b_odd = _mm_setzero_si128();
    for (size_t k = 0; k < 6; ++k) {
      const __m128i f_taps = _mm_set1_epi32(tap_pair(kQmf[2 * k], kQmf[2 * k + 1]));
      const __m128i b_taps = _mm_set1_epi32(tap_pair(kQmf[11 - 2 * k], kQmf[10 - 2 * k]));
      const auto at = [](const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
      f_even = _mm_add_epi32(f_even, _mm_madd_epi16(at(x + n + 2 * k), f_taps));
      f_odd = _mm_add_epi32(f_odd, _mm_madd_epi16(at(x + n + 2 * k + 1), f_taps));
      b_even = _mm_add_epi32(b_even, _mm_madd_epi16(at(y + n + 2 * k), b_taps));
      b_odd = _mm_add_epi32(b_odd, _mm_madd_epi16(at(y + n + 2 * k + 1), b_taps));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(forward + n), _mm_unpacklo_epi32(f_even, f_odd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(forward + n + 4), _mm_unpackhi_epi32(f_even, f_odd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(backward + n), _mm_unpacklo_epi32(b_even, b_odd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(backward + n + 4), _mm_unpackhi_epi32(b_even, b_odd));
  }
  for (; n < count; ++n) {
    int32_t f = 0;
    int32_t b = 0;
    for (size_t i = 0; i < 12; ++i) {
      f += x[n + i] * kQmf[i];
      b += y[n + i] * kQmf[11 - i];
    }
    forward[n] = f;
    backward[n] = b;
  }
}

// A pass's buffers: each phase's history followed by the pass's values, and
// the filter's outputs.
struct PassBuffers {
  alignas(16) int16_t x[kHistory + kPass];
  alignas(16) int16_t y[kHistory + kPass];
  alignas(16) int32_t forward[kPass];
  alignas(16) int32_t backward[kPass];

  void start(const int16_t (&x_history)[kHistory], const int16_t (&y_history)[kHistory]) {
    std::memcpy(x, x_history, sizeof x_history);
    std::memcpy(y, y_history, sizeof y_history);
  }
  // Keeps the last kHistory values of each phase for the next pass.
  void carry(size_t count) {
    std::memmove(x, x + count, kHistory * sizeof x[0]);
    std::memmove(y, y + count, kHistory * sizeof y[0]);
  }
  void finish(int16_t (&x_history)[kHistory], int16_t (&y_history)[kHistory]) const {
    std::memcpy(x_history, x, sizeof x_history);
    std::memcpy(y_history, y, sizeof y_history);
  }
};

// Splits n sample pairs into their even-numbered and odd-numbered samples.
void split_phases(const int16_t* in, size_t n, int16_t* even, int16_t* odd) {
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * k));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * k + 8));
    const __m128i evens = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(first, 16), 16),
                                          _mm_srai_epi32(_mm_slli_epi32(second, 16), 16));
    const __m128i odds = _mm_packs_epi32(_mm_srai_epi32(first, 16), _mm_srai_epi32(second, 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(even + k), evens);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(odd + k), odds);
  }
  for (; k < n; ++k) {
    even[k] = in[2 * k];
    odd[k] = in[2 * k + 1];
  }
}

// Runs a coder over `count` sample pairs in passes of up to kPass:
// pass(done, n, buffers, lower, higher) codes pairs [done, done + n) with the
// bands in registers and the filters' history in front of the pass's values
// in `buffers`; the state is read once before and written once after.
template <typename Pass>
[[gnu::always_inline]] inline void run_passes(G722Band& lower_state, G722Band& higher_state,
                                              int16_t (&x_history)[kHistory], int16_t (&y_history)[kHistory],
                                              size_t count, Pass&& pass) {
  PassBuffers buffers;
  buffers.start(x_history, y_history);
  Band lower = load(lower_state);
  Band higher = load(higher_state);
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(kPass, count - done);
    pass(done, n, buffers, lower, higher);
    buffers.carry(n);
    done += n;
  }
  store(lower, lower_state);
  store(higher, higher_state);
  buffers.finish(x_history, y_history);
}

void init_bands(G722Band& lower, G722Band& higher) {
  lower = G722Band{};
  higher = G722Band{};
  lower.scale = 32;
  higher.scale = 8;
}

}  // namespace

G722Encoder::G722Encoder() { init_bands(lower, higher); }
G722Decoder::G722Decoder() { init_bands(lower, higher); }

size_t g722_encode(G722Encoder& state, std::span<const int16_t> samples, std::span<uint8_t> out) {
  const size_t count = std::min(samples.size() / 2, out.size());
  run_passes(state.lower, state.higher, state.even_history, state.odd_history, count,
             [&](size_t done, size_t n, PassBuffers& buffers, Band& lower, Band& higher) {
               split_phases(samples.data() + 2 * done, n, buffers.x + kHistory, buffers.y + kHistory);
               filter_pass(buffers.x, buffers.y, n, buffers.forward, buffers.backward);
               for (size_t k = 0; k < n; ++k) {
                 // The filter's gain is 2^13; one more halving maps 16-bit
                 // samples into the sub-band range, and the result is held
                 // inside that range as the Recommendation's encoder does.
                 // spandsp's encoder does not hold it: where the filter
                 // overshoots (full-scale input with sharp edges, such as a
                 // full-scale square wave) its sub-band values leave the range
                 // and its bytes differ from ours in most positions, while
                 // below that level the two are byte for byte the same.
                 // Likewise our decoder saturates an output sample that
                 // overflows where spandsp's wraps to the other sign; the
                 // tests pin both.
                 const int32_t even_sum = buffers.forward[k];
                 const int32_t odd_sum = buffers.backward[k];
                 const int32_t low_code = encode_lower(lower, limit_band((odd_sum + even_sum) >> 14));
                 const int32_t high_code = encode_higher(higher, limit_band((odd_sum - even_sum) >> 14));
                 out[done + k] = static_cast<uint8_t>((high_code << 6) | low_code);
               }
             });
  return count;
}

size_t g722_decode(G722Decoder& state, std::span<const uint8_t> payload, std::span<int16_t> out) {
  const size_t count = std::min(payload.size(), out.size() / 2);
  run_passes(state.lower, state.higher, state.sum_history, state.difference_history, count,
             [&](size_t done, size_t n, PassBuffers& buffers, Band& lower, Band& higher) {
               int16_t* sums = buffers.x + kHistory;
               int16_t* differences = buffers.y + kHistory;
               for (size_t k = 0; k < n; ++k) {
                 const uint32_t byte = payload[done + k];
                 const int32_t low = decode_lower(lower, byte & 0x3F);
                 const int32_t high = decode_higher(higher, byte >> 6);
                 // Both bands lie within +-16384: the sum and the difference fit 16 bits.
                 sums[k] = static_cast<int16_t>(low + high);
                 differences[k] = static_cast<int16_t>(low - high);
               }
               filter_pass(buffers.x, buffers.y, n, buffers.forward, buffers.backward);
               // The filter's gain is 2^12 per output; one more doubling
               // restores the 16-bit range the encoder halved.
               int16_t* samples = out.data() + 2 * done;
               for (size_t k = 0; k < n; ++k) {
                 samples[2 * k] = static_cast<int16_t>(sat16(buffers.backward[k] >> 11));
                 samples[2 * k + 1] = static_cast<int16_t>(sat16(buffers.forward[k] >> 11));
               }
             });
  return count * 2;
}

}  // namespace tavrin::media
