// The G.729 encoder's LP analysis: the pre-processing high-pass filter, the
// windowed autocorrelation with its lag window, the Levinson-Durbin recursion
// in double precision with its fallback for unstable filters, the weighting of
// LP coefficients, and the quantiser of the speech LSFs.
#pragma once

#include <cstdint>

namespace tavrin::media::g729 {

struct LpFallback;
struct LsfPredictor;

// Filters 80 samples in place (cut-off 140 Hz, gain 1/2); the state holds the
// last two inputs and the last two outputs.
void pre_process(int16_t samples[80], int16_t& x1, int16_t& x2, int32_t& y1, int32_t& y2);

// Autocorrelations r[0..12] of the windowed 240 samples as high and low
// halves; returns the exponent.
int16_t autocorrelation(const int16_t speech[240], int16_t r_h[13], int16_t r_l[13]);

// Multiplies r[1..12] by the lag window.
void lag_window(int16_t r_h[13], int16_t r_l[13]);

// The Levinson-Durbin recursion on r[0..10]: A(z) in Q12 and the first two
// reflection coefficients. Returns false (with the fallback filter) when the
// filter is unstable, leaving `error` untouched; a stable result becomes the
// fallback and `error` gets the prediction error.
bool levinson(const int16_t r_h[11], const int16_t r_l[11], LpFallback& fallback,
              int16_t a[11], int16_t rc[2], int16_t& error);

// a[i] * gamma^i, i = 0..10 (gamma Q15).
void weight_lpc(const int16_t a[11], int16_t gamma, int16_t out[11]);

// LSPs (Q15) to LSFs (Q13) by the table search of the speech quantiser.
void lsp_to_lsf_q13(const int16_t lsp[10], int16_t lsf[10]);

// LSPs (Q15) to normalised LSFs (Q15, 0.5 for half the sampling rate).
void lsp_to_lsf_normalised(const int16_t lsp[10], int16_t lsf[10]);

// The prediction residual of LSFs against the predictor memory for one mode.
void lsf_prediction_residual(const int16_t lsf[10], const LsfPredictor& predictor,
                             const int16_t (&fg)[4][10], const int16_t (&fg_sum_inv)[10],
                             int16_t residual[10]);

// Quantises the speech LSPs: the indices L0..L3 and the quantised LSPs; the
// predictor memory advances.
void quantise_lsp(const int16_t lsp[10], LsfPredictor& predictor, int16_t lsp_q[10],
                  uint16_t index[4]);

}  // namespace tavrin::media::g729
