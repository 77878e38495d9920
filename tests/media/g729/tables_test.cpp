// The constant tables checked against what they stand for: cosines, the
// window and grid shapes, logarithm, power and inverse-root tables, inverse
// index maps, and the noise predictor computed from the speech predictors.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "media/g729/basic_ops.hpp"
#include "media/g729/tables.hpp"

namespace tavrin::media::g729 {
namespace {

constexpr double kPi = std::numbers::pi;

TEST(G729Tables, CosineSlopeAndGridFollowTheirFormulas) {
  for (int k = 0; k < 64; ++k) {
    EXPECT_NEAR(kCosine[k], std::min(32767.0, 32768.0 * std::cos(k * kPi / 64)), 1.0) << "cosine " << k;
    // The slopes are symmetric (both halves of
    // the table are the same line read backwards).
    EXPECT_EQ(kSlopeCos[k], kSlopeCos[63 - k]) << k;
    EXPECT_EQ(kSlopeAcos[k], kSlopeAcos[63 - k]) << k;
  }
  EXPECT_EQ(kCosine[64], -32768);
  for (int k = 0; k < 63; ++k) {
    EXPECT_NEAR(kCosine[k + 1] - kCosine[k], kSlopeCos[k] / 16.0, 2.0) << k;
  }
  EXPECT_EQ(kGrid[0], 32760);
  EXPECT_EQ(kGrid[50], -32760);
  for (int i = 1; i < 50; ++i) EXPECT_NEAR(kGrid[i], 32768.0 * std::cos(i * kPi / 50), 1.0) << i;
}

TEST(G729Tables, FunctionTablesFollowTheirFormulas) {
  for (int i = 0; i <= 32; ++i) {
    EXPECT_NEAR(kTabLog[i], 32767.0 * std::log2(1.0 + i / 32.0), 1.0) << i;
    EXPECT_NEAR(kTabPow[i], std::min(32767.0, 16384.0 * std::pow(2.0, i / 32.0)), 1.0) << i;
  }
  for (int i = 0; i <= 48; ++i) {
    EXPECT_NEAR(kTabSqr[i], std::min(32767.0, 32768.0 / std::sqrt((16.0 + i) / 16.0)), 1.0) << i;
  }
}

TEST(G729Tables, WindowsMatchTheirShapes) {
  // The lag window: Gaussian bandwidth expansion of 60 Hz with the white-noise
  // correction 1.0001, as (high, low) double-precision pairs.
  for (int i = 0; i < 12; ++i) {
    const double lag = (i + 1) * 2 * kPi * 60 / 8000;
    const double expected = std::exp(-0.5 * lag * lag) / 1.0001;
    const double stored = (kLagWindow[i][0] * 65536.0 + kLagWindow[i][1] * 2.0) / 2147483648.0;
    EXPECT_NEAR(stored, expected, 2e-6) << i;
  }
  // The asymmetric analysis window: a raised-cosine rise over 200 samples and
  // a cosine fall over 40.
  for (int n = 0; n < 200; ++n) {
    EXPECT_NEAR(kHammingWindow[n], 32768 * (0.54 - 0.46 * std::cos(2 * kPi * n / 399)), 2.0) << n;
  }
  for (int n = 200; n < 240; ++n) {
    EXPECT_NEAR(kHammingWindow[n], std::min(32767.0, 32768 * std::cos(2 * kPi * (n - 200) / 159)), 2.0) << n;
  }
}

TEST(G729Tables, IndexMapsAreInversePermutations) {
  for (int i = 0; i < 8; ++i) EXPECT_EQ(kMap1[kImap1[i]], i);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(kMap2[kImap2[i]], i);
  for (int i = 0; i < 32; ++i) EXPECT_LT(kSidFirstStage[i], 128);
  for (int r = 0; r < 2; ++r) {
    for (int i = 0; i < 16; ++i) EXPECT_LT(kSidSecondStage[r][i], 32);
  }
}

TEST(G729Tables, PredictorSumsAndInversesAgree) {
  for (int mode = 0; mode < 2; ++mode) {
    for (int j = 0; j < 10; ++j) {
      int speech = 32768;
      int noise = 32768;
      for (int k = 0; k < 4; ++k) {
        speech -= kFg[mode][k][j];
        noise -= kNoiseFg[mode][k][j];
      }
      // The sums are 1 minus the predictor taps; the inverses their reciprocals (Q12).
      EXPECT_NEAR(kFgSum[mode][j], speech, 8) << mode << "," << j;
      EXPECT_NEAR(kNoiseFgSum[mode][j], noise, 8) << mode << "," << j;
      EXPECT_NEAR(kFgSum[mode][j] * double(kFgSumInv[mode][j]), 32768.0 * 4096.0, 32768.0 * 4096.0 * 0.001);
      EXPECT_NEAR(kNoiseFgSum[mode][j] * double(kNoiseFgSumInv[mode][j]), 32768.0 * 4096.0, 32768.0 * 4096.0 * 0.001);
    }
  }
  // Noise mode 0 is speech mode 0; mode 1 is 0.6 x mode 0 + 0.4 x mode 1.
  for (int k = 0; k < 4; ++k) {
    for (int j = 0; j < 10; ++j) {
      EXPECT_EQ(kNoiseFg[0][k][j], kFg[0][k][j]);
      EXPECT_EQ(kNoiseFg[1][k][j], extract_h(l_mac(l_mult(kFg[0][k][j], 19660), kFg[1][k][j], 13107)));
    }
  }
}

TEST(G729Tables, QuotedValues) {
  EXPECT_EQ(kFreqPrevReset[0], 2339);
  EXPECT_EQ(kFreqPrevReset[9], 23396);
  EXPECT_EQ(kGainPredictor[0], 5571);
  EXPECT_EQ(kGainPredictor[3], 1556);
  EXPECT_EQ(kSidGain[0], 2);
  EXPECT_EQ(kSidGain[31], 15962);
  EXPECT_EQ(kSidEnergyFactor[0], 410);
  EXPECT_EQ(kSidEnergyMargin[2], 1);
  EXPECT_EQ(kLowBandCorrelation[12], 4);
  // The first-stage rows rise; the interpolation filter peaks at phase 0.
  for (const auto& row : kLspcb1) {
    for (int j = 1; j < 10; ++j) EXPECT_LT(row[j - 1], row[j]);
  }
  EXPECT_EQ(kInter3[0], 29443);
  EXPECT_EQ(kInter3[30], 0);
}

}  // namespace
}  // namespace tavrin::media::g729
