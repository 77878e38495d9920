// The encoder's search kernels on inputs whose answers are known: the LSP
// root search, the second-stage LSF search's ties, the pulse search's first
// picks, the scaled differences and sums of the gain quantiser and Annex B.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "media/g729/encoder_kernels.hpp"
#include "media/g729/tables.hpp"
#include "media/g729/toolkit.hpp"

namespace tavrin::media::g729 {
namespace {

TEST(G729EncoderKernels, LspRootSearchOfTheTrivialFilterAndOfTheScaledForm) {
  // A(z) = 1: the roots of the sum and difference polynomials interleave at
  // evenly spaced frequencies, k pi / 11.
  const int16_t trivial[11] = {4096};
  const int16_t previous[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  int16_t lsp[10];
  lpc_to_lsp(trivial, previous, lsp);
  for (int k = 0; k < 10; ++k) {
    const double expected = 32768.0 * std::cos(3.14159265358979 * (k + 1) / 11.0);
    EXPECT_NEAR(lsp[k], expected, 120.0) << k;
    if (k > 0) {
      EXPECT_LT(lsp[k], lsp[k - 1]);
    }
  }

  // The halved-scale form, used when a polynomial coefficient leaves 16 bits,
  // evaluates the same polynomials: on a filter where both forms can be made
  // they agree along the whole grid within rounding.
  const int16_t lsf[10] = {2000, 2400, 5000, 5300, 9000, 9300, 14000, 14300, 20000, 20300};
  int16_t formant_lsp[10];
  lsf_to_lsp(lsf, formant_lsp);
  int16_t a[11];
  lsp_to_lpc(formant_lsp, a);
  int16_t f1[6], f2[6], g1[6], g2[6];
  ASSERT_FALSE(lsp_search_polynomials(a, 16384, 2048, f1, f2));
  ASSERT_FALSE(lsp_search_polynomials(a, 8192, 1024, g1, g2));
  for (int j = 0; j <= 50; ++j) {
    EXPECT_NEAR(chebyshev_value(kGrid[j], f1, false), chebyshev_value(kGrid[j], g1, true), 16) << j;
    EXPECT_NEAR(chebyshev_value(kGrid[j], f2, false), chebyshev_value(kGrid[j], g2, true), 16) << j;
  }
  int16_t found[10];
  lpc_to_lsp(a, previous, found);
  for (int k = 0; k < 10; ++k) EXPECT_NEAR(found[k], formant_lsp[k], 30) << k;
}

TEST(G729EncoderKernels, FewerThanTenRootsKeepsThePreviousLsps) {
  // A filter with all its zeros on one side has no interleaved roots on the grid.
  const int16_t bad[11] = {4096, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767};
  const int16_t previous[10] = {30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000};
  int16_t lsp[10];
  lpc_to_lsp(bad, previous, lsp);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(lsp[k], previous[k]);
}

TEST(G729EncoderKernels, SecondStageSearchTakesTheLowerOfEqualRows) {
  // A target exactly between rows 0 and 1 of a two-row codebook.
  int16_t half[32][5] = {};
  for (auto& row : half) {
    for (auto& v : row) v = 30000;  // far away
  }
  for (int j = 0; j < 5; ++j) {
    half[3][j] = 100;
    half[7][j] = 300;
  }
  const int16_t target[5] = {200, 200, 200, 200, 200};
  const int16_t weights[5] = {16384, 16384, 16384, 16384, 16384};
  const int16_t first[5] = {};
  EXPECT_EQ(lsf_codebook_search(target, weights, first, half), 3);
  // Every row saturating: row 0.
  const int16_t far_target[5] = {-32768, -32768, -32768, -32768, -32768};
  const int16_t heavy[5] = {32767, 32767, 32767, 32767, 32767};
  EXPECT_EQ(lsf_codebook_search(far_target, heavy, first, half), 0);
}

TEST(G729EncoderKernels, TrackMaximaWithEqualCorrelationsPicksTrackOrder) {
  AcelpCorrelations c{};
  for (int i = 0; i < 40; ++i) {
    c.dn[i] = 1000;
    c.rr[i][i] = 8000;
  }
  const PulsePair pair = acelp_track_maxima(c, 2, 3);
  EXPECT_EQ(pair.p0, 2);   // first position of track 2
  EXPECT_EQ(pair.p1, 3);   // first position of track 3: later ties never replace
  // With a larger correlation further along, that position wins.
  c.dn[27] = 3000;
  c.dn[18] = 2000;
  const PulsePair moved = acelp_track_maxima(c, 2, 3);
  EXPECT_EQ(moved.p0, 27);
  EXPECT_EQ(moved.p1, 18);
  const PulsePair rest = acelp_pulse_search(c, moved, 0, 1);
  EXPECT_EQ(rest.p0 % 5, 0);
  EXPECT_EQ(rest.p1 % 5, 1);
}

TEST(G729EncoderKernels, ScaledDifferenceAndSumOfAutocorrelations) {
  int16_t exponent = 0;
  // 2^20 at exponent 4 less 2^18 at exponent 2: equal values, difference 0.
  EXPECT_EQ(scaled_difference(1 << 20, 4, 1 << 18, 2, 0, exponent), 0);
  // 3 x 2^20 less 2^20 at one exponent: 2^21, normalised to 16384 (Q14).
  EXPECT_EQ(scaled_difference(3 << 20, 10, 1 << 20, 10, 0, exponent), 16384);
  EXPECT_EQ(exponent, 10 + 9 - 16);
  // A shift of 32 or more leaves the sign: -1, normalised.
  EXPECT_EQ(scaled_difference(-5, 40, 0, 0, 0, exponent), -32768);

  // Two equal sets of equal scale sum to the same values at a scale one lower.
  const int16_t set[11] = {16384, 8000, -4000, 0, 0, 0, 0, 0, 0, 0, 1};
  const int16_t* sets[2] = {set, set};
  const int16_t scales[2] = {12, 12};
  int16_t sum[11], sum_scale = 0;
  sum_autocorrelations(sets, scales, 2, sum, sum_scale);
  EXPECT_EQ(sum[0], 16384);
  EXPECT_EQ(sum[1], 8000);
  EXPECT_EQ(sum[2], -4000);
  EXPECT_EQ(sum_scale, 11);
}

}  // namespace
}  // namespace tavrin::media::g729
