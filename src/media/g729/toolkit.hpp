// Signal-processing routines shared by the G.729 decoder and encoder: the LP
// synthesis and residual filters, the LSF/LSP/LP conversions, the two-stage
// LSF dequantiser with its moving-average predictor and its erasure and SID
// forms, the gain predictor and gain decoding, the SID energy quantiser, the
// adaptive-codebook interpolation and the Annex B comfort-noise excitation
// with the encoder's taming state. All work on caller-owned fixed-size data.
#pragma once

#include <cstdint>
#include <span>

#include "media/g729/tables.hpp"

namespace tavrin::media::g729 {

// Excitation buffers: 154 past samples (largest delay plus the interpolation
// reach) followed by the 80 samples of the frame.
inline constexpr int kExcitationHistory = kMaxPitch + kInterpolation + 1;
inline constexpr int kExcitationLength = kExcitationHistory + kFrame;

// The LSF predictor: the last four first-stage residual vectors (Q13), newest
// first, and what the decoder keeps for erased frames.
struct LsfPredictor {
  LsfPredictor();
  int16_t memory[4][10];
  uint16_t last_switch = 0;
  int16_t last_lsf[10];
};

// The gain quantiser's state: the four past quantised code energies (Q10),
// newest first, and the last decoded gains.
struct GainState {
  int16_t past_energy[4] = {-14336, -14336, -14336, -14336};
  int16_t pitch_gain = 0;  // Q14
  int16_t code_gain = 0;   // Q1
};

// The encoder's taming state: one excitation error per 40-sample zone of the
// past excitation (Q14, 32-bit), newest first.
struct TamingState {
  int32_t error[4] = {0x4000, 0x4000, 0x4000, 0x4000};
};

// Filters x through 1/A(z) into y (n = the shorter length); memory[9] is the
// output just before the first. The memory is not written. Returns whether any
// operation saturated. x and y may be the same buffer.
bool lp_synthesis(std::span<const int16_t, 11> a, std::span<const int16_t> x, std::span<const int16_t, 10> memory,
                  std::span<int16_t> y);

// 40 samples of x filtered through A(z), from x[start]; samples outside x
// count as zero.
void lp_residual(std::span<const int16_t, 11> a, std::span<const int16_t> x, int start, std::span<int16_t, 40> y);

// LSPs (Q15) to LP coefficients (Q12, a[0] = 4096).
void lsp_to_lpc(std::span<const int16_t, 10> lsp, std::span<int16_t, 11> a);
// LSFs (Q13) to LSPs (Q15).
void lsf_to_lsp(std::span<const int16_t, 10> lsf, std::span<int16_t, 10> lsp);

// Pushes neighbouring LSFs apart to at least `gap`, one pass.
void lsf_spread(std::span<int16_t, 10> lsf, int16_t gap);
// Orders the LSFs, bounds them to 41..25682 and spaces them by at least 321.
void lsf_stabilise(std::span<int16_t, 10> lsf);
// The newest residual enters the predictor memory; the oldest drops.
void lsf_push_residual(LsfPredictor& predictor, std::span<const int16_t, 10> residual);

// Dequantises a frame's LSFs; updates the memory, the last LSFs and switch.
void lsf_decode(LsfPredictor& predictor, uint16_t l0, uint16_t l1, uint16_t l2, uint16_t l3,
                std::span<int16_t, 10> lsf);
// The first-stage residual that, pushed into the memory, reproduces the last
// LSFs under the given predictor (Q15) and inverse sums (Q12).
void lsf_erasure(const LsfPredictor& predictor, const int16_t (&fg)[4][10], const int16_t (&fg_sum_inv)[10],
                 std::span<int16_t, 10> residual);
// Dequantises the noise LSFs of a SID frame; updates the memory only.
void sid_lsf_decode(LsfPredictor& predictor, uint16_t predictor_switch, uint16_t first_stage,
                    uint16_t second_stage, std::span<int16_t, 10> lsf);

// The predicted code gain of a fixed codevector and its exponent.
struct GainPrediction {
  int16_t gain;
  int16_t exponent;
};
GainPrediction gain_predict(std::span<const int16_t, 4> past_energy, std::span<const int16_t, 40> code);
// Decodes the gains of a received subframe into the state.
void gain_decode(GainState& state, uint16_t ga, uint16_t gb, std::span<const int16_t, 40> code);
// The erased-subframe update of the past energies: their mean less 4096,
// never below -14336, enters as the newest.
void gain_erasure_update(GainState& state);

// Quantises an energy with its exponent for a SID frame: the index (0..31) and
// the quantised energy in dB.
struct SidEnergy {
  int16_t index;
  int16_t energy_db;
};
SidEnergy sid_gain_index(int32_t energy, int16_t exponent);

// Adaptive codebook: `length` samples at `at` interpolated from the signal
// `delay` samples back at 1/3 resolution (fraction -1, 0 or 1), in place, so
// that a delay below `length` reuses samples it wrote. Reads up to
// delay + 11 samples before `at`.
void adaptive_codebook(int16_t* at, int delay, int fraction, int length);

// A subframe's excitation from its two parts: the adaptive part in `exc`
// (replaced) times the pitch gain (Q14) plus the fixed codevector times the
// code gain (Q1), rounded.
void mix_excitation(std::span<int16_t, 40> exc, std::span<const int16_t, 40> code, int16_t pitch_gain,
                    int16_t code_gain);

// Fills samples 154..233 of the excitation buffer with comfort noise of the
// target gain, advancing the seed; updates the taming state when one is given.
void random_excitation(int16_t gain, std::span<int16_t, kExcitationLength> excitation, int16_t& seed,
                       TamingState* taming);
// The taming state after a subframe coded with this pitch gain (Q14) and
// integer delay.
void taming_update(TamingState& state, int16_t pitch_gain, int delay);

}  // namespace tavrin::media::g729
