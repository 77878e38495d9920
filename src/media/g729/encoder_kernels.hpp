// The fixed-point kernels only the G.729 encoder uses: LP coefficients to LSPs
// by the root search over the cosine grid, the LSF quantiser's weights and
// second-stage search, the target correlation and the depth-first pulse search
// of the fixed codebook, the scaled differences of the gain quantiser and the
// sum of scaled autocorrelations of Annex B. Each computes exactly as the
// Recommendation's fixed-point reference.
#pragma once

#include <cstdint>

namespace tavrin::media::g729 {

// Ten LSPs (Q15) from 11 LP coefficients (Q12); `previous` when fewer than ten
// roots are found.
void lpc_to_lsp(const int16_t a[11], const int16_t previous[10], int16_t lsp[10]);

// The sum (f1) and difference (f2) polynomials of A(z), six coefficients each,
// f[0] = `f0`; returns true when a coefficient saturated.
bool lsp_search_polynomials(const int16_t a[11], int16_t scale, int16_t f0, int16_t f1[6],
                            int16_t f2[6]);

// The polynomial f (six coefficients) at grid point x (Q15), Q14; `scaled`
// for polynomials made with the halved scale.
int16_t chebyshev_value(int16_t x, const int16_t f[6], bool scaled);

// Weights of the LSF quantiser's distances from ten LSFs (Q13), normalised.
void lsf_weights(const int16_t lsf[10], int16_t weights[10]);

// The first of `count` codebook rows with the smallest distance, each row's
// distance being twice its exact half (at least 0) clipped to 2^31 - 1 as the
// saturating sum of its positive terms is.
int first_closest(const int64_t* halves, int count);

// A 32 x 5 half of the second-stage codebook as pairs of neighbouring
// columns (the fifth with a zero), row after row.
struct SecondStageLayout {
  alignas(16) int16_t pairs[3][32][2];
};
SecondStageLayout second_stage_layout(const int16_t (*half)[5]);

// The row of a 32 x 5 half of the second-stage codebook closest, in weighted
// squared error, to target - first_stage (five values each); the weights are
// at least 0. The first of equal rows wins.
int lsf_codebook_search(const int16_t target[5], const int16_t weights[5],
                        const int16_t first_stage[5], const SecondStageLayout& half);
int lsf_codebook_search(const int16_t target[5], const int16_t weights[5],
                        const int16_t first_stage[5], const int16_t (*half)[5]);

// Correlations of the target x with the impulse response h (40 each),
// normalised to 13 bits.
void target_correlation(const int16_t h[40], const int16_t x[40], int16_t out[40]);

// The fixed-codebook search's correlations: the 40 x 40 matrix of impulse
// response correlations with the pulse signs folded in, then the 40 target
// correlations with their signs removed.
struct AcelpCorrelations {
  alignas(32) int16_t rr[40][40];
  alignas(32) int16_t dn[40];
};

struct PulsePair {
  int p0 = 0, p1 = 0;
  int16_t correlation = 0;  // summed target correlation (phase A) or its square (phase B)
  int16_t energy = 1;
};

// Phase A of the depth-first search: the first pulse from the two largest
// target correlations of track t1, the second over all of track t2.
PulsePair acelp_track_maxima(const AcelpCorrelations& c, int t1, int t2);

// Phase B: the third and fourth pulses over tracks t3 and t4 with the pulses
// of `placed` fixed; gives the best positions, squared correlation and energy.
PulsePair acelp_pulse_search(const AcelpCorrelations& c, const PulsePair& placed, int t3, int t4);

// (x1 >> (max(e1 - e2, 0) + s)) - (x2 >> (max(e2 - e1, 0) + s)), normalised to
// 16 bits; `exponent` gets min(e1, e2) - s + n - 16.
int16_t scaled_difference(int32_t x1, int16_t e1, int32_t x2, int16_t e2, int16_t s,
                          int16_t& exponent);

// The sum of `count` (2 or 3) autocorrelation sets of 11 values with their
// scales, normalised; `sum_scale` gets the sum's scale.
void sum_autocorrelations(const int16_t* const sets[], const int16_t scales[], int count,
                          int16_t sum[11], int16_t& sum_scale);

}  // namespace tavrin::media::g729
