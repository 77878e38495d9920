// The G.729 encoder's per-subframe searches: the open-loop pitch of Annex A,
// the closed-loop fractional pitch, the pitch gain, the fixed (algebraic)
// codebook and the two-stage gain quantiser, with the taming check.
#pragma once

#include <cstdint>

namespace tavrin::media::g729 {

// The open-loop pitch lag from the weighted speech: `weighted` points at the
// frame's first sample, with 143 past samples before it.
int16_t open_loop_pitch(const int16_t* weighted);

// The closed-loop pitch search over [t_min, t_max] on the excitation at `exc`
// (the subframe's first sample, with 154 past samples before it); leaves the
// chosen adaptive codebook vector in exc[0..39] and gives the integer lag and
// the fraction (-1, 0, 1).
int16_t closed_loop_pitch(int16_t* exc, const int16_t xn[40], const int16_t h[40], int16_t t_min,
                          int16_t t_max, bool first_subframe, int16_t& fraction);

// The pitch gain (Q14, 0..1.2) of the filtered adaptive vector y against the
// target x; coeff gets <y,y>, its exponent, <x,y> and its exponent as the gain
// quantiser reads them.
int16_t pitch_gain(const int16_t xn[40], const int16_t y1[40], int16_t coeff[4]);

// Whether the pitch gain must be tamed for this lag.
bool taming_needed(const int32_t errors[4], int16_t t0, int16_t fraction);

// The fixed codebook search on target x with impulse response h (sharpened in
// place when t0 < 40): the 13-bit positions index, the 4-bit signs, the code
// vector (Q13) and its filtered version (Q12).
int16_t fixed_codebook(const int16_t x[40], int16_t h[40], int16_t t0, int16_t sharpening,
                       int16_t code[40], int16_t y[40], int16_t& signs);

// The gain quantiser: the 7-bit index (GA << 4 | GB) of the best pair for the
// correlations of x, the filtered adaptive vector y1 and the filtered code y2.
int16_t quantise_gains(const int16_t xn[40], const int16_t y1[40], const int16_t y2[40],
                       const int16_t code[40], const int16_t pitch_coeff[4],
                       const int16_t past_energies[4], bool tamed);

}  // namespace tavrin::media::g729
