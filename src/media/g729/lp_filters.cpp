// LP synthesis and residual filters, the LSF/LSP/LP conversions and the
// adaptive-codebook interpolation.
#include <algorithm>

#include "media/g729/basic_ops.hpp"
#include "media/g729/toolkit.hpp"

namespace tavrin::media::g729 {

namespace {

// Rounded high half of s << 3, saturating, as round(L_shl(s, 3)).
int16_t round_shifted(int32_t s, bool& saturated) {
  if (s > (kMax32 >> 3) || s < (kMin32 >> 3)) {
    saturated = true;
    return s > 0 ? kMax16 : kMin16;
  }
  return round16(s << 3, saturated);
}

}  // namespace

bool lp_synthesis(std::span<const int16_t, 11> a, std::span<const int16_t> x, std::span<const int16_t, 10> memory,
                  std::span<int16_t> y) {
  const size_t n = std::min(x.size(), y.size());
  bool saturated = false;
  // When no partial sum can leave 32 bits (a bound from the coefficients, the
  // input sample and the largest output so far), the plain sum equals the
  // saturating one.
  int32_t c[11];
  int32_t tail_weight = 0;
  for (int j = 0; j <= 10; ++j) c[j] = a[j];
  for (int j = 1; j <= 10; ++j) tail_weight += magnitude16(a[j]);
  const int32_t head_weight = magnitude16(a[0]);
  // The last ten outputs, newest first, held in registers across samples.
  int32_t past[10];
  int32_t largest = 0;
  for (int j = 0; j < 10; ++j) {
    past[j] = memory[9 - j];
    largest = std::max(largest, magnitude16(memory[j]));
  }
  // With weights this small, no 16-bit input or output can break the bound.
  const bool always_plain = int64_t{32768} * (head_weight + tail_weight) < (int64_t{1} << 30);
  for (size_t i = 0; i < n; ++i) {
    const int16_t input = x[i];
    int32_t s;
    if (always_plain ||
        int64_t{magnitude16(input)} * head_weight + int64_t{tail_weight} * largest < (int64_t{1} << 30)) {
      s = input * c[0];
#pragma GCC unroll 10
      for (int j = 0; j < 10; ++j) s -= c[j + 1] * past[j];
      s *= 2;
    } else {
      s = l_mult(input, a[0], saturated);
      for (int j = 0; j < 10; ++j) s = l_msu(s, a[j + 1], static_cast<int16_t>(past[j]), saturated);
    }
    const int16_t output = round_shifted(s, saturated);
    largest = std::max(largest, magnitude16(output));
#pragma GCC unroll 9
    for (int j = 9; j > 0; --j) past[j] = past[j - 1];
    past[0] = output;
    y[i] = output;
  }
  return saturated;
}

void lp_residual(std::span<const int16_t, 11> a, std::span<const int16_t> x, int start, std::span<int16_t, 40> y) {
  const int length = static_cast<int>(x.size());
  bool ignored = false;
  if (start >= 10 && start + 40 <= length) {
    int32_t weight = 0;
    for (int j = 0; j <= 10; ++j) weight += magnitude16(a[j]);
    int32_t largest = 0;
    for (int k = start - 10; k < start + 40; ++k) largest = std::max(largest, magnitude16(x[k]));
    if (int64_t{weight} * largest < (int64_t{1} << 30)) {
      const int16_t* in = x.data() + start;
      for (int i = 0; i < 40; ++i) {
        int32_t s = 0;
        for (int j = 0; j <= 10; ++j) s += int32_t{a[j]} * in[i - j];
        y[i] = round_shifted(s * 2, ignored);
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
    y[i] = round_shifted(s, ignored);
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
  const int16_t* c1 = &kInter3[phase];
  const int16_t* c2 = &kInter3[3 - phase];
  // The plain sum equals the saturating one while the filter's absolute
  // weight times the largest sample read stays below 2^30; samples this call
  // writes (delays below the length) join the bound as they are written.
  int32_t weight = 0;
  for (int k = 0; k < 3 * kInterpolation; k += 3) weight += magnitude16(c1[k]) + magnitude16(c2[k]);
  int32_t largest = 0;
  const int reach_end = std::min(length + kInterpolation, delay + 1);
  for (int k = -kInterpolation + 1; k < reach_end; ++k) largest = std::max(largest, magnitude16(x0[k]));
  for (int j = 0; j < length; ++j) {
    const int16_t* x1 = x0 + j;
    const int16_t* x2 = x1 + 1;
    int32_t s = 0;
    if (int64_t{weight} * largest < (int64_t{1} << 30)) {
      for (int i = 0, k = 0; i < kInterpolation; ++i, k += 3) s += int32_t{x1[-i]} * c1[k] + int32_t{x2[i]} * c2[k];
      at[j] = round16(s * 2);
    } else {
      for (int i = 0, k = 0; i < kInterpolation; ++i, k += 3) {
        s = l_mac(s, x1[-i], c1[k]);
        s = l_mac(s, x2[i], c2[k]);
      }
      at[j] = round16(s);
    }
    largest = std::max(largest, magnitude16(at[j]));
  }
}

}  // namespace tavrin::media::g729
