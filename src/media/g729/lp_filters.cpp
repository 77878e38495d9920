// LP synthesis and residual filters, the LSF/LSP/LP conversions and the
// adaptive-codebook interpolation.
#include <algorithm>

#include <emmintrin.h>

#include "media/g729/basic_ops.hpp"
#include "media/g729/toolkit.hpp"

namespace tavrin::media::g729 {

namespace {

// 1/A(z) sample by sample: the plain sum where the bound holds, the
// saturating steps elsewhere.
struct SynthesisSteps {
  std::span<const int16_t, 11> a;
  int32_t head_weight;
  int32_t tail_weight;

  // The output for `input` after the outputs before `out` (ten readable).
  int16_t one(int16_t input, const int16_t* out, int32_t largest, int32_t limit, bool& saturated) const {
    if (largest <= limit ||
        int64_t{magnitude16(input)} * head_weight + int64_t{tail_weight} * largest < (int64_t{1} << 30)) {
      int32_t sum = input * int32_t{a[0]};
      for (int j = 1; j <= 10; ++j) sum -= a[j] * int32_t{out[-j]};
      return rounded(sum, saturated);
    }
    int32_t s = l_mult(input, a[0], saturated);
    for (int j = 1; j <= 10; ++j) s = l_msu(s, a[j], out[-j], saturated);
    return round_shl(s, 3, saturated);
  }

  // round(L_shl(2 sum, 3)) of an exact sum below 2^30 in magnitude: far
  // from every limit the rounded high half of sum << 4.
  static int16_t rounded(int64_t sum, bool& saturated) {
    if (static_cast<uint64_t>(sum + (1 << 26)) < (uint64_t{1} << 27)) return static_cast<int16_t>((static_cast<int32_t>(sum) * 16 + 0x8000) >> 16);
    return round_shl(static_cast<int32_t>(static_cast<uint32_t>(sum) * 2u), 3, saturated);
  }
};

// Lanes (a[lo + l], a[lo - 1 + l]) for l = 0..3 as 16-bit pairs, zero past
// a[10], from the coefficients followed by zeros: the weights of two older
// outputs in four successive outputs.
__m128i tap_pairs(const int16_t* padded, int lo) {
  return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(padded + lo)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(padded + lo - 1)));
}

}  // namespace

bool lp_synthesis(std::span<const int16_t, 11> a, std::span<const int16_t> x, std::span<const int16_t, 10> memory,
                  std::span<int16_t> y) {
  const size_t n = std::min(x.size(), y.size());
  bool saturated = false;
  // When no partial sum can leave 32 bits (a bound from the coefficients, the
  // input sample and the largest output so far), the plain sum equals the
  // saturating one.
  int32_t tail_weight = 0;
  for (int j = 1; j <= 10; ++j) tail_weight += magnitude16(a[j]);
  const int32_t head_weight = magnitude16(a[0]);
  const SynthesisSteps steps{a, head_weight, tail_weight};
  const bool always_plain = int64_t{32768} * (head_weight + tail_weight) < (int64_t{1} << 30);
  int32_t largest = largest_magnitude(memory.data(), 10);
  const int32_t a1 = a[1];
  const int32_t a2 = a[2];
  const int32_t a3 = a[3];
  // Four outputs at a time: the terms of the outputs before them as 16-bit
  // multiply-adds of pairs of those outputs (kept in two registers) by the
  // pairs' weights in each of the four, then the terms of the four among
  // themselves one after the other.
  alignas(16) int16_t padded[24];
  _mm_store_si128(reinterpret_cast<__m128i*>(padded), _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data())));
  _mm_store_si128(reinterpret_cast<__m128i*>(padded + 8),
                  _mm_srli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data() + 3)), 10));
  _mm_store_si128(reinterpret_cast<__m128i*>(padded + 16), _mm_setzero_si128());
  const __m128i taps[5] = {tap_pairs(padded, 8), tap_pairs(padded, 6), tap_pairs(padded, 4), tap_pairs(padded, 2),
                           tap_pairs(padded, 10)};
  const __m128i head = _mm_set1_epi32(static_cast<uint16_t>(a[0]));

  // Sixteen outputs of history (the last ten real), then the outputs; longer
  // inputs run in blocks with the history carried over.
  int16_t history[16 + 64];
  std::fill(history, history + 6, int16_t{0});
  std::copy(memory.begin(), memory.end(), history + 6);
  size_t done = 0;
  while (done < n) {
    const size_t block = std::min<size_t>(n - done, 64);
    int16_t* out = history + 16;
    // The largest output that keeps the bound for every input of the block.
    const int32_t largest_input = largest_magnitude(x.data() + done, static_cast<int>(block));
    const int64_t room = (int64_t{1} << 30) - 1 - int64_t{largest_input} * head_weight;
    const int32_t limit = always_plain || tail_weight == 0 ? kMax32
                          : room < 0                      ? -1
                                                          : static_cast<int32_t>(room / tail_weight);
    size_t i = 0;
    // out[i - 8 .. i - 1] and out[i - 16 .. i - 9].
    __m128i recent = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out - 8));
    __m128i older = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out - 16));
    // While the four keep within +-limit (a lane limit of at most 32767),
    // the largest output so far stays within it too: the lanes' extremes
    // give its value when it is next needed.
    const int16_t lane_limit = static_cast<int16_t>(std::min(limit, int32_t{kMax16}));
    const __m128i above = _mm_set1_epi16(lane_limit);
    const __m128i below = _mm_set1_epi16(static_cast<int16_t>(-lane_limit));
    __m128i highest = _mm_setzero_si128();
    __m128i lowest = _mm_setzero_si128();
    const auto fold_extremes = [&] {
      alignas(16) int16_t high[8], low[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(high), highest);
      _mm_store_si128(reinterpret_cast<__m128i*>(low), lowest);
      for (int l = 0; l < 4; ++l) largest = std::max({largest, magnitude16(high[l]), magnitude16(low[l])});
      highest = lowest = _mm_setzero_si128();
    };
    while (i + 4 <= block && largest <= limit) {
      // The sums are exact if every output of the four keeps the bound, which
      // is checked after them; otherwise they are made again step by step.
      const __m128i inputs = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&x[done + i]));
      __m128i sums = _mm_madd_epi16(_mm_unpacklo_epi16(inputs, _mm_setzero_si128()), head);
      sums = _mm_sub_epi32(sums, _mm_madd_epi16(_mm_shuffle_epi32(recent, 0x00), taps[0]));
      sums = _mm_sub_epi32(sums, _mm_madd_epi16(_mm_shuffle_epi32(recent, 0x55), taps[1]));
      sums = _mm_sub_epi32(sums, _mm_madd_epi16(_mm_shuffle_epi32(recent, 0xaa), taps[2]));
      sums = _mm_sub_epi32(sums, _mm_madd_epi16(_mm_shuffle_epi32(recent, 0xff), taps[3]));
      sums = _mm_sub_epi32(sums, _mm_madd_epi16(_mm_shuffle_epi32(older, 0xff), taps[4]));
      alignas(16) int32_t partial[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(partial), sums);
      bool group_saturated = false;
      const int32_t y0 = SynthesisSteps::rounded(partial[0], group_saturated);
      const int32_t y1 = SynthesisSteps::rounded(int64_t{partial[1]} - a1 * y0, group_saturated);
      const int32_t y2 = SynthesisSteps::rounded(int64_t{partial[2]} - a1 * y1 - a2 * y0, group_saturated);
      const int32_t y3 = SynthesisSteps::rounded(int64_t{partial[3]} - a1 * y2 - a2 * y1 - a3 * y0, group_saturated);
      const uint64_t four = static_cast<uint16_t>(y0) | uint64_t{static_cast<uint16_t>(y1)} << 16 |
                            uint64_t{static_cast<uint16_t>(y2)} << 32 | uint64_t{static_cast<uint16_t>(y3)} << 48;
      const __m128i outputs = _mm_cvtsi64_si128(static_cast<int64_t>(four));
      if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpgt_epi16(outputs, above), _mm_cmplt_epi16(outputs, below))) != 0) {
        fold_extremes();
        for (size_t k = i; k < i + 4; ++k) {
          const int16_t output = steps.one(x[done + k], out + k, largest, limit, saturated);
          largest = std::max(largest, magnitude16(output));
          out[k] = output;
          y[done + k] = output;
        }
        i += 4;
        recent = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i - 8));
        older = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i - 16));
        continue;
      }
      highest = _mm_max_epi16(highest, outputs);
      lowest = _mm_min_epi16(lowest, outputs);
      saturated = saturated || group_saturated;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), outputs);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(&y[done + i]), outputs);
      older = _mm_unpacklo_epi64(_mm_srli_si128(older, 8), recent);
      recent = _mm_unpacklo_epi64(_mm_srli_si128(recent, 8), outputs);
      i += 4;
    }
    fold_extremes();
    for (; i < block; ++i) {
      const int16_t output = steps.one(x[done + i], out + i, largest, limit, saturated);
      largest = std::max(largest, magnitude16(output));
      out[i] = output;
      y[done + i] = output;
    }
    done += block;
    std::copy(out + block - 16, out + block, history);
  }
  return saturated;
}

void lp_residual(std::span<const int16_t, 11> a, std::span<const int16_t> x, int start, std::span<int16_t, 40> y) {
  const int length = static_cast<int>(x.size());
  if (start >= 10 && start + 40 <= length) {
    int32_t weight = 0;
    for (int j = 0; j <= 10; ++j) weight += magnitude16(a[j]);
    const int32_t largest = largest_magnitude(x.data() + start - 10, 50);
    if (int64_t{weight} * largest < (int64_t{1} << 30)) {
      // Eight outputs a step, over the samples in memory order: each pair of
      // neighbouring taps as a 16-bit multiply-add of interleaved samples
      // (the last tap alone), and round(L_shl(2 s, 3)), the high half of
      // 16 s + 0x8000, as (s + 0x800) >> 12 clipped to 16 bits.
      const int16_t* base = x.data() + start - 10;
      __m128i pairs[5];
      for (int m = 0; m < 5; ++m) {
        pairs[m] = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(a[10 - 2 * m]) |
                                                       static_cast<uint32_t>(static_cast<uint16_t>(a[9 - 2 * m])) << 16));
      }
      const __m128i last = _mm_set1_epi32(static_cast<uint16_t>(a[0]));
      const __m128i zero = _mm_setzero_si128();
      const __m128i half = _mm_set1_epi32(0x800);
      for (int i = 0; i < 40; i += 8) {
        __m128i low = half;
        __m128i high = half;
        for (int m = 0; m < 5; ++m) {
          const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + 2 * m));
          const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + 2 * m + 1));
          low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi16(first, second), pairs[m]));
          high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi16(first, second), pairs[m]));
        }
        const __m128i newest = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + 10));
        low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi16(newest, zero), last));
        high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi16(newest, zero), last));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y.data() + i),
                         _mm_packs_epi32(_mm_srai_epi32(low, 12), _mm_srai_epi32(high, 12)));
      }
      return;
    }
  }
  for (int i = 0; i < 40; ++i) {
    int32_t s = 0;
    for (int j = 0; j <= 10; ++j) {
      const int k = start + i - j;
      const int16_t sample = (k >= 0 && k < length) ? x[k] : 0;
      s = l_mac(s, a[j], sample);
    }
    y[i] = round_shl(s, 3);
  }
}

namespace {

// The fifth-order polynomial of the even (or odd) LSPs, f[0..5] in Q24.
void lsp_polynomial(const int16_t* lsp, int32_t* f) {
  f[0] = l_mult(4096, 2048);
  f[1] = l_msu(0, lsp[0], 512);
  for (int i = 2; i <= 5; ++i) {
    const int16_t x = lsp[2 * (i - 1)];
    f[i] = f[i - 2];
    for (int j = i; j >= 2; --j) {
      const DoublePrecision d = l_extract(f[j - 1]);
      int32_t t = mpy_32_16(d.hi, d.lo, x);
      t = l_shl(t, 1);
      f[j] = l_add(f[j], f[j - 2]);
      f[j] = l_sub(f[j], t);
    }
    f[1] = l_msu(f[1], x, 512);
  }
}

}  // namespace

void lsp_to_lpc(std::span<const int16_t, 10> lsp, std::span<int16_t, 11> a) {
  int32_t f1[6];
  int32_t f2[6];
  lsp_polynomial(lsp.data(), f1);
  lsp_polynomial(lsp.data() + 1, f2);
  for (int i = 5; i > 0; --i) {
    f1[i] = l_add(f1[i], f1[i - 1]);
    f2[i] = l_sub(f2[i], f2[i - 1]);
  }
  a[0] = 4096;
  for (int i = 1, j = 10; i <= 5; ++i, --j) {
    a[i] = extract_l(l_shr_r(l_add(f1[i], f2[i]), 13));
    a[j] = extract_l(l_shr_r(l_sub(f1[i], f2[i]), 13));
  }
}

void lsf_to_lsp(std::span<const int16_t, 10> lsf, std::span<int16_t, 10> lsp) {
  for (int i = 0; i < 10; ++i) {
    const int16_t frequency = mult(lsf[i], 20861);  // LSF / (2 pi), Q15
    int index = frequency >> 8;
    const int16_t offset = static_cast<int16_t>(frequency & 0xff);
    index = std::clamp(index, 0, 63);
    const int32_t step = l_mult(kSlopeCos[index], offset);
    lsp[i] = add(kCosine[index], extract_l(l_shr(step, 13)));
  }
}

void adaptive_codebook(int16_t* at, int delay, int fraction, int length) {
  const int16_t* x0 = at - delay;
  int phase = -fraction;
  if (phase < 0) {
    phase += 3;
    --x0;
  }
  // The filter as 20 taps over x0[j - 9 .. j + 10] for output j.
  constexpr int kTaps = 2 * kInterpolation;
  int16_t taps[kTaps];
  int32_t weight = 0;
  for (int i = 0; i < kInterpolation; ++i) {
    taps[kInterpolation - 1 - i] = kInter3[phase + 3 * i];
    taps[kInterpolation + i] = kInter3[3 - phase + 3 * i];
  }
  for (int16_t t : taps) weight += magnitude16(t);
  const __m128i taps_low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps));
  const __m128i taps_high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps + 8));
  // Taps 16-19 and four zeros: the last sample the zeros meet, x0[j + 14],
  // lies at least five samples before at[j] (every delay is at least 19), so
  // it is always inside the buffer.
  const __m128i taps_last = _mm_setr_epi16(taps[16], taps[17], taps[18], taps[19], 0, 0, 0, 0);
  const int16_t* base = x0 - (kInterpolation - 1);
  // Outputs are made in runs short enough that none reads a sample of its own
  // run (delays below the length reuse earlier runs' outputs). The plain sum
  // equals the saturating one while the taps' absolute weight times the
  // largest sample read stays below 2^30.
  const int run = std::max(1, static_cast<int>(at - base) - kTaps + 1);
  int32_t largest = largest_magnitude(base, std::min(length, run) + kTaps - 1);
  for (int start = 0; start < length; start += run) {
    const int end = std::min(length, start + run);
    if (start > 0) {
      const int from = start + kTaps - 1 - run;
      largest = std::max(largest, largest_magnitude(base + from, end + kTaps - 1 - from));
    }
    if (int64_t{weight} * largest < (int64_t{1} << 30)) {
      for (int j = start; j < end; ++j) {
        // The twenty taps as three 16-bit multiply-adds.
        const __m128i* samples = reinterpret_cast<const __m128i*>(base + j);
        __m128i sum = _mm_add_epi32(_mm_madd_epi16(_mm_loadu_si128(samples), taps_low),
                                    _mm_madd_epi16(_mm_loadu_si128(samples + 1), taps_high));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_loadu_si128(samples + 2), taps_last));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4e));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xb1));
        at[j] = round16(_mm_cvtsi128_si32(sum) * 2);
      }
    } else {
      for (int j = start; j < end; ++j) {
        const int16_t* x1 = x0 + j;
        const int16_t* x2 = x1 + 1;
        int32_t s = 0;
        for (int i = 0; i < kInterpolation; ++i) {
          s = l_mac(s, x1[-i], kInter3[phase + 3 * i]);
          s = l_mac(s, x2[i], kInter3[3 - phase + 3 * i]);
        }
        at[j] = round16(s);
      }
    }
  }
}

}  // namespace tavrin::media::g729
