// LP synthesis and residual filters, the LSF/LSP/LP conversions and the
// adaptive-codebook interpolation.
#include <algorithm>

#include "media/g729/basic_ops.hpp"
#include "media/g729/toolkit.hpp"

namespace tavrin::media::g729 {

bool lp_synthesis(std::span<const int16_t, 11> a, std::span<const int16_t> x, std::span<const int16_t, 10> memory,
                  std::span<int16_t> y) {
  const size_t n = std::min(x.size(), y.size());
  bool saturated = false;
  // Ten outputs of history before the first, then the outputs themselves.
  int16_t history[10 + 256];
  int16_t* out = history + 10;
  std::copy(memory.begin(), memory.end(), history);
  // Longer inputs run in blocks, the history carried over.
  size_t done = 0;
  while (done < n) {
    const size_t block = std::min<size_t>(n - done, 256);
    for (size_t i = 0; i < block; ++i) {
      const int16_t input = x[done + i];
      int32_t s = l_mult(input, a[0], saturated);
      for (int j = 1; j <= 10; ++j) s = l_msu(s, a[j], out[static_cast<int>(i) - j], saturated);
      s = l_shl(s, 3, saturated);
      out[i] = round16(s, saturated);
      y[done + i] = out[i];
    }
    done += block;
    std::copy(out + block - 10, out + block, history);
  }
  return saturated;
}

void lp_residual(std::span<const int16_t, 11> a, std::span<const int16_t> x, int start, std::span<int16_t, 40> y) {
  const int length = static_cast<int>(x.size());
  for (int i = 0; i < 40; ++i) {
    int32_t s = 0;
    for (int j = 0; j <= 10; ++j) {
      const int k = start + i - j;
      const int16_t sample = (k >= 0 && k < length) ? x[k] : 0;
      s = l_mac(s, a[j], sample);
    }
    y[i] = round16(l_shl(s, 3));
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
  for (int j = 0; j < length; ++j) {
    const int16_t* x1 = x0++;
    const int16_t* x2 = x0;
    int32_t s = 0;
    for (int i = 0, k = 0; i < kInterpolation; ++i, k += 3) {
      s = l_mac(s, x1[-i], c1[k]);
      s = l_mac(s, x2[i], c2[k]);
    }
    at[j] = round16(s);
  }
}

}  // namespace tavrin::media::g729
