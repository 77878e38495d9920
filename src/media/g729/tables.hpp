// The constant tables of the G.729 codec (Annex A with Annex B), shared by the
// decoder and the encoder. Every value is that of ITU-T G.729 and its annexes;
// the tables keep the Recommendation's names, spelled in this library's style.
#pragma once

#include <cstdint>

namespace tavrin::media::g729 {

inline constexpr int kOrder = 10;          // LP order
inline constexpr int kSubframe = 40;       // samples per subframe
inline constexpr int kFrame = 80;          // samples per frame
inline constexpr int kMaxPitch = 143;      // largest pitch delay
inline constexpr int kMinPitch = 20;       // smallest pitch delay
inline constexpr int kInterpolation = 10;  // taps on each side of the 1/3 interpolation

// LSF quantiser: first stage (128 rows of 10, Q13) and second stage (32 rows),
// the second kept as its lower five and upper five columns.
extern const int16_t kLspcb1[128][10];
extern const int16_t kLspcb2Low[32][5];
extern const int16_t kLspcb2High[32][5];

// Moving-average LSF predictors of the two modes (Q15), their sums (Q15) and
// the inverses of the sums (Q12).
extern const int16_t kFg[2][4][10];
extern const int16_t kFgSum[2][10];
extern const int16_t kFgSumInv[2][10];

// Annex B: the noise LSF predictors (mode 0 is the speech mode 0, mode 1 is
// 0.6 x speech mode 0 + 0.4 x speech mode 1), their sums and inverse sums.
extern const int16_t kNoiseFg[2][4][10];
extern const int16_t kNoiseFgSum[2][10];
extern const int16_t kNoiseFgSumInv[2][10];
// Annex B: weights of the noise quantiser's first-stage error per mode.
extern const int16_t kNoiseModeWeight[2];

// Annex B: SID index maps onto the first-stage rows and onto the second-stage
// lower-half [0] and upper-half [1] rows.
extern const uint8_t kSidFirstStage[32];
extern const uint8_t kSidSecondStage[2][16];
// Annex B: SID energy index to gain.
extern const int16_t kSidGain[32];
// Annex B: energy quantiser factors and margins by number of energies averaged.
extern const int16_t kSidEnergyFactor[3];
extern const int16_t kSidEnergyMargin[3];

// Gain quantiser: the two codebooks (pitch gain Q14, code gain Q13), the index
// maps of the decoder and the encoder, the encoder's preselection thresholds
// and the coefficients of its gain computation.
extern const int16_t kGbk1[8][2];
extern const int16_t kGbk2[16][2];
extern const uint8_t kImap1[8];
extern const uint8_t kImap2[16];
extern const uint8_t kMap1[8];
extern const uint8_t kMap2[16];
extern const int16_t kThr1[4];
extern const int16_t kThr2[8];
extern const int16_t kGainCoef[2][2];
extern const int32_t kGainCoefL[2][2];
// MA gain prediction coefficients (Q13).
extern const int16_t kGainPredictor[4];

// cos(k pi / 64) in Q15 for k = 0..64 (the last entry -32768); the slopes of
// the LSF-to-LSP conversion (Q19) and of the LSP-to-LSF conversion (Q12).
extern const int16_t kCosine[65];
extern const int16_t kSlopeCos[64];
extern const int16_t kSlopeAcos[64];

// Tables of Log2, Pow2 and Inv_sqrt.
extern const int16_t kTabLog[33];
extern const int16_t kTabPow[33];
extern const int16_t kTabSqr[49];

// 1/3-resolution interpolation filter of the adaptive codebook (Q15).
extern const int16_t kInter3[31];

// The LSF predictor's initial memory (Q13) and the initial LSP vector (Q15).
extern const int16_t kFreqPrevReset[10];
extern const int16_t kInitialLsp[10];

// Encoder only: the 240-point LP analysis window, the lag window for 12 lags
// as (high, low) pairs, the 51-point cosine grid of the LSP root search, the
// Annex B low-band filter autocorrelation and the factor and shift tables of
// the detector's initial means, the pre-processing high-pass filter
// (numerator halved, Q12) and the output high-pass filter (Q13).
extern const int16_t kHammingWindow[240];
extern const int16_t kLagWindow[12][2];
extern const int16_t kGrid[51];
extern const int16_t kLowBandCorrelation[13];
extern const int16_t kVadFactor[33];
extern const int16_t kVadShift[33];
extern const int16_t kPreFilterB[3];
extern const int16_t kPreFilterA[3];
extern const int16_t kPostFilterB[3];
extern const int16_t kPostFilterA[3];

}  // namespace tavrin::media::g729
