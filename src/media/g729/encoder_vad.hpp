// Voice activity detection of the G.729 encoder's Annex B mode: per frame, a
// decision active (speech) or inactive (background noise) from the frame's
// energies, spectral distortion and zero-crossing rate against running means
// of the background, with the smoothing and hangover rules of Annex B.
#pragma once

#include <cstdint>

namespace tavrin::media::g729 {

struct VadState {
  uint16_t frame_counter = 0;  // Annex B frames, from 1; 32767 is followed by 256
  int16_t min_buffer[16] = {};
  int16_t running_min = 32767, previous_min = 0, next_min = 0;
  int16_t mean_lsf[10] = {};
  int16_t mean_energy = 0, mean_low_energy = 0, mean_initial_energy = 0;
  int16_t mean_zero_crossing = 0;
  int16_t previous_energy = 0;
  int16_t silence_count = 0, update_count = 0, extension_count = 0;
  uint64_t low_energy_frames = 0;
  uint8_t hangover = 1;
};

// What the detector reads of a frame's LP analysis.
struct VadInput {
  const int16_t* r_h;      // lag-windowed autocorrelations r[0..12], high halves
  const int16_t* r_l;      // and low halves
  int16_t exponent;        // the autocorrelation exponent
  int16_t rc2;             // the second reflection coefficient, Q15
  const int16_t* lsp;      // the frame's unquantised LSPs, Q15
  const int16_t* speech;   // the 240-sample pre-processed speech buffer
};

// Runs the detector on one frame; returns 1 for active, 0 for inactive.
// `previous` and `older` are the two previous decisions.
uint8_t vad_decide(VadState& state, const VadInput& in, uint8_t previous, uint8_t older);

}  // namespace tavrin::media::g729
