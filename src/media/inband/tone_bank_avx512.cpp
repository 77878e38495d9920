// The tone bank's AVX-512 bodies for the DTMF bank's shape.
#include "media/inband/tone_bank_avx512.hpp"

#include <immintrin.h>

#include <utility>

namespace tavrin::media::inband {

namespace {

// The recurrences of H hops at the 24 frequencies, three registers a hop:
// each step is fma(c, a, -(b - x)) lane by lane, as fmsub(c, a, b - x).
template <size_t H>
[[gnu::target("avx512f,avx512vl,fma"), gnu::always_inline]] inline void hop_recurrences(const double* x, size_t n,
                                                                                       const double* two_cos,
                                                                                       __m512d (&a)[H][3],
                                                                                       __m512d (&b)[H][3]) {
  // The 24 frequencies lie in three registers of eight lanes: k = 0 one bin spacing below the
  // bins, k = 1 at them, k = 2 above. The same order holds for every array read with a stride of 8
  // * k below.
  __m512d c[3];
  for (size_t k = 0; k < 3; ++k) c[k] = _mm512_loadu_pd(two_cos + 8 * k);
  for (size_t h = 0; h < H; ++h) {
    // Each hop starts from zero state, so its coefficients depend on its own n samples alone and
    // can be reused at whatever place the hop later takes in a window.
    for (size_t k = 0; k < 3; ++k) a[h][k] = b[h][k] = _mm512_setzero_pd();
  }
  size_t i = 0;
  // Two samples a turn let a and b trade roles without a register move: the older value is
  // overwritten by the newer, and a is the newer again when the turn ends. With c = 1 and samples
  // 1, 2 from zero, b becomes 1 * 0 - (0 - 1) = 1 and a becomes 1 * 1 - (0 - 2) = 3.
  for (; i + 2 <= n; i += 2) {
    for (size_t h = 0; h < H; ++h) {
      // The hops lie back to back, so hop h reads its samples from h * n on. Their chains share
      // nothing but the constants and advance side by side.
      const __m512d x0 = _mm512_set1_pd(x[h * n + i]);
      for (size_t k = 0; k < 3; ++k) b[h][k] = _mm512_fmsub_pd(c[k], a[h][k], _mm512_sub_pd(b[h][k], x0));
    }
    for (size_t h = 0; h < H; ++h) {
      const __m512d x1 = _mm512_set1_pd(x[h * n + i + 1]);
      for (size_t k = 0; k < 3; ++k) a[h][k] = _mm512_fmsub_pd(c[k], b[h][k], _mm512_sub_pd(a[h][k], x1));
    }
  }
  // For n = 5 the loop above takes samples 0 to 3 and this step takes sample 4. Without the swap
  // hop_terms_from_ends would receive the two end values in the wrong order.
  if (i < n) {  // an odd step: the newer value lands in b, so swap the names back
    for (size_t h = 0; h < H; ++h) {
      const __m512d x0 = _mm512_set1_pd(x[h * n + i]);
      for (size_t k = 0; k < 3; ++k) {
        b[h][k] = _mm512_fmsub_pd(c[k], a[h][k], _mm512_sub_pd(b[h][k], x0));
        std::swap(a[h][k], b[h][k]);
      }
    }
  }
}

// One hop's end values (a the newer) turned into its rectangular
// coefficients e^(-jw (n - 1)) (a - e^(-jw) b), then into its terms.
[[gnu::target("avx512f,avx512vl,fma"), gnu::always_inline]] inline void hop_terms_from_ends(const __m512d (&a)[3],
                                                                                           const __m512d (&b)[3],
                                                                                           const HopFrequencies24& f,
                                                                                           const HopMix* mix,
                                                                                           double* re, double* im,
                                                                                           __m512d* last_re = nullptr,
                                                                                           __m512d* last_im = nullptr) {
  __m512d rect_re[3], rect_im[3];
  for (size_t k = 0; k < 3; ++k) {
    // With e^(-jw) = cos w - j sin w and real a and b, a - e^(-jw) b has real part a - b cos w and
    // imaginary part +b sin w, hence the negated product here and the plain one below.
    const __m512d e_re = _mm512_fnmadd_pd(_mm512_loadu_pd(f.cos_w + 8 * k), b[k], a[k]);
    const __m512d e_im = _mm512_mul_pd(_mm512_loadu_pd(f.sin_w + 8 * k), b[k]);
    const __m512d t_re = _mm512_loadu_pd(f.end_re + 8 * k), t_im = _mm512_loadu_pd(f.end_im + 8 * k);
    // Complex product with e^(-jw (n - 1)), which refers the result to the hop's first sample.
    rect_re[k] = _mm512_fnmadd_pd(e_im, t_im, _mm512_mul_pd(e_re, t_re));
    rect_im[k] = _mm512_fmadd_pd(e_im, t_re, _mm512_mul_pd(e_re, t_im));
  }
  const __m512d s_re = _mm512_add_pd(rect_re[0], rect_re[2]), s_im = _mm512_add_pd(rect_im[0], rect_im[2]);
  // The difference is below minus above; the sign of HopMix::difference relies on that order.
  const __m512d d_re = _mm512_sub_pd(rect_re[0], rect_re[2]), d_im = _mm512_sub_pd(rect_im[0], rect_im[2]);
  const __m512d half = _mm512_set1_pd(0.5);
  const __m512d h_re = _mm512_mul_pd(half, rect_re[1]), h_im = _mm512_mul_pd(half, rect_im[1]);
  // A hop moves from place 3 to place 0 as the window slides, so the terms for all four places are
  // stored now and the recurrences need not run again for it.
  for (size_t m = 0; m < 4; ++m) {
    const __m512d sum = _mm512_set1_pd(mix[m].sum), difference = _mm512_set1_pd(mix[m].difference);
    // Multiplying the difference by -j s_m / 4 swaps its parts: its imaginary part enters the real
    // term with a plus, its real part the imaginary term with a minus. At m = 1 of four, z^m = j,
    // so sum is 0 and difference 1/4, giving R/2 - jD/4; at m = 2, z^m = -1 gives R/2 + S/4.
    const __m512d term_re = _mm512_fmadd_pd(sum, s_re, _mm512_fmadd_pd(difference, d_im, h_re));
    const __m512d term_im = _mm512_fmadd_pd(sum, s_im, _mm512_fnmadd_pd(difference, d_re, h_im));
    _mm512_storeu_pd(re + 8 * m, term_re);
    _mm512_storeu_pd(im + 8 * m, term_im);
    // Place 3 is the newest hop's, the one row a caller combining at once needs in registers.
    if (m == 3 && last_re != nullptr) {
      *last_re = term_re;
      *last_im = term_im;
    }
  }
}

}  // namespace

[[gnu::target("avx512f,avx512vl,fma")]] void hop_terms_8x4_avx512(const double* x, size_t n,
                                                                  const HopFrequencies24& f, const HopMix* mix,
                                                                  double* re, double* im) {
  __m512d a[1][3], b[1][3];
  hop_recurrences<1>(x, n, f.two_cos, a, b);
  hop_terms_from_ends(a[0], b[0], f, mix, re, im);
}

// x holds 2n samples, the earlier hop first; re[0] and im[0] take its terms, re[1] and im[1] the
// later hop's.
[[gnu::target("avx512f,avx512vl,fma")]] void hop_terms_8x4_twice_avx512(const double* x, size_t n,
                                                                        const HopFrequencies24& f, const HopMix* mix,
                                                                        double* const re[2], double* const im[2]) {
  __m512d a[2][3], b[2][3];
  hop_recurrences<2>(x, n, f.two_cos, a, b);
  for (size_t h = 0; h < 2; ++h) hop_terms_from_ends(a[h], b[h], f, mix, re[h], im[h]);
}

namespace {

// The window sum of combine_8x4_avx512 with the last place's row given in
// registers.
[[gnu::target("avx512f,avx512vl,fma"), gnu::always_inline]] inline void combine_body(
    const double* const* hop_re, const double* const* hop_im, __m512d last_re, __m512d last_im,
    const double* turn_re, const double* turn_im, std::complex<double>* out, double* norms, double* powers,
    double power_scale) {
  // Place 0 starts at the window's first sample, where the turn is 1, so its row is taken as it
  // stands and row 0 of the turns is not read.
  __m512d r = _mm512_loadu_pd(hop_re[0]), i = _mm512_loadu_pd(hop_im[0]);
  for (size_t m = 1; m < 4; ++m) {
    const __m512d c_re = _mm512_loadu_pd(turn_re + 8 * m), c_im = _mm512_loadu_pd(turn_im + 8 * m);
    // Row 3 comes only from the registers; hop_re[3] and hop_im[3] are not read in this body.
    const __m512d p_re = m == 3 ? last_re : _mm512_loadu_pd(hop_re[m]);
    const __m512d p_im = m == 3 ? last_im : _mm512_loadu_pd(hop_im[m]);
    r = _mm512_fmadd_pd(c_re, p_re, r);
    r = _mm512_fnmadd_pd(c_im, p_im, r);
    i = _mm512_fmadd_pd(c_re, p_im, i);
    i = _mm512_fmadd_pd(c_im, p_re, i);
  }
  // Interleaved as std::complex lays them out.
  const __m512i low = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11), high = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
  double* o = reinterpret_cast<double*>(out);
  _mm512_storeu_pd(o, _mm512_permutex2var_pd(r, low, i));
  _mm512_storeu_pd(o + 8, _mm512_permutex2var_pd(r, high, i));
  // Without norms the powers are not written either, even if a place for them is given.
  if (norms == nullptr) return;
  __m512d r2 = _mm512_mul_pd(r, r), i2 = _mm512_mul_pd(i, i);
  // Each square is rounded before the sum, as std::norm does: the empty
  // statement keeps the compiler from fusing a product into the add.
  asm("" : "+v"(r2), "+v"(i2));
  const __m512d norm = _mm512_add_pd(r2, i2);
  _mm512_storeu_pd(norms, norm);
  if (powers != nullptr) _mm512_storeu_pd(powers, _mm512_mul_pd(norm, _mm512_set1_pd(power_scale)));
}

}  // namespace

[[gnu::target("avx512f,avx512vl,fma")]] void combine_8x4_avx512(const double* const* hop_re,
                                                                const double* const* hop_im, const double* turn_re,
                                                                const double* turn_im, std::complex<double>* out,
                                                                double* norms, double* powers, double power_scale) {
  // Here every hop's terms are already stored, so the last row is loaded from memory like the
  // others.
  combine_body(hop_re, hop_im, _mm512_loadu_pd(hop_re[3]), _mm512_loadu_pd(hop_im[3]), turn_re, turn_im, out, norms,
               powers, power_scale);
}

[[gnu::target("avx512f,avx512vl,fma")]] void window_with_newest_8x4_avx512(
    const double* x, size_t n, const HopFrequencies24& f, const HopMix* mix, double* re, double* im,
    const double* const* hop_re, const double* const* hop_im, const double* turn_re, const double* turn_im,
    std::complex<double>* out, double* norms, double* powers, double power_scale) {
  __m512d a[1][3], b[1][3];
  hop_recurrences<1>(x, n, f.two_cos, a, b);
  __m512d last_re, last_im;
  // Stores the newest hop's four rows for later windows and keeps its place 3 row in registers, so
  // the combination below needs only the three older hops' rows through hop_re and hop_im.
  hop_terms_from_ends(a[0], b[0], f, mix, re, im, &last_re, &last_im);
  combine_body(hop_re, hop_im, last_re, last_im, turn_re, turn_im, out, norms, powers, power_scale);
}

}  // namespace tavrin::media::inband
