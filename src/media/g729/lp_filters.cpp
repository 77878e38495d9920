// LP synthesis and residual filters, the LSF/LSP/LP conversions and the
// adaptive-codebook interpolation.
#include <algorithm>

#include <emmintrin.h>

#include "media/g729/basic_ops.hpp"
#include "media/g729/toolkit.hpp"

namespace tavrin::media::g729 {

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
  const bool always_plain = int64_t{32768} * (head_weight + tail_weight) < (int64_t{1} << 30);
  int32_t largest = largest_magnitude(memory.data(), 10);
  // The coefficients of the outputs two to ten samples back, oldest first, so
  // that they meet the history in memory order.
  int16_t older_taps[9];
  for (int j = 0; j < 9; ++j) older_taps[j] = a[10 - j];
  const int32_t a0 = a[0];
  const int32_t a1 = a[1];
  const __m128i taps8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(older_taps));

  // Ten outputs of history, then the outputs; longer inputs run in blocks
  // with the history carried over.
  int16_t history[10 + 64];
  std::copy(memory.begin(), memory.end(), history);
  int32_t previous = history[9];
  size_t done = 0;
  while (done < n) {
    const size_t block = std::min<size_t>(n - done, 64);
    int16_t* out = history + 10;
    // The largest output that keeps the bound for every input of the block.
    const int32_t largest_input = largest_magnitude(x.data() + done, static_cast<int>(block));
    const int64_t room = (int64_t{1} << 30) - 1 - int64_t{largest_input} * head_weight;
    const int32_t limit = always_plain || tail_weight == 0 ? kMax32
                          : room < 0                      ? -1
                                                          : static_cast<int32_t>(room / tail_weight);
    // The outputs three to ten samples back stay in a register, shifted on
    // by one each sample: read back from memory so soon after being written
    // they would wait on the stores.
    __m128i back8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out - 10));
    int32_t second = out[-2];  // the output two samples back
    for (size_t i = 0; i < block; ++i) {
      const int16_t input = x[done + i];
      int16_t output;
      if (largest <= limit ||
          int64_t{magnitude16(input)} * head_weight + int64_t{tail_weight} * largest < (int64_t{1} << 30)) {
        // The terms of the older outputs do not wait on the previous sample.
        // Eight of the nine older terms as one multiply-add of 16-bit lanes.
        const __m128i products = _mm_madd_epi16(back8, taps8);
        __m128i folded = _mm_add_epi32(products, _mm_shuffle_epi32(products, 0x4e));
        folded = _mm_add_epi32(folded, _mm_shuffle_epi32(folded, 0xb1));
        const int32_t older = input * a0 - _mm_cvtsi128_si32(folded) - int32_t{older_taps[8]} * second;
        const int32_t half = older - a1 * previous;  // below 2^30 in magnitude
        if (half < (1 << 26) && half >= -(1 << 26)) {
          // Far from every limit: the rounded high half of half << 4.
          output = static_cast<int16_t>((half * 16 + 0x8000) >> 16);
        } else {
          output = round_shl(half * 2, 3, saturated);
        }
      } else {
        int32_t s = l_mult(input, a[0], saturated);
        for (int j = 1; j <= 10; ++j) s = l_msu(s, a[j], out[static_cast<int>(i) - j], saturated);
        output = round_shl(s, 3, saturated);
      }
      largest = std::max(largest, magnitude16(output));
      back8 = _mm_insert_epi16(_mm_srli_si128(back8, 2), second, 7);
      second = previous;
      previous = output;
      out[i] = output;
      y[done + i] = output;
    }
    done += block;
    std::copy(out + block - 10, out + block, history);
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
        pairs[m] = pair_lanes(a[10 - 2 * m], a[9 - 2 * m]);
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
