// Discontinuous transmission of the G.729 encoder's Annex B mode: the history
// of autocorrelations, the choice between a SID frame and no transmission for
// inactive frames, the SID parameters (noise filter and energy) and the
// comfort-noise excitation that keeps the encoder in step with the far end.
#pragma once

#include <cstdint>

namespace tavrin::media::g729 {

// A set of autocorrelations r[0..10] with its scale.
struct ScaledAutocorrelation {
  int16_t r[11] = {};
  int16_t scale = 40;
};

struct DtxState {
  ScaledAutocorrelation recent[2];  // newest first, without lag window
  ScaledAutocorrelation summed[3];  // sums of pairs of recent sets, newest first
  uint8_t phase = 0;                // 0 or 1: which frame of a pair this is
  int16_t energy[2] = {0, 0};       // residual energies of inactive frames, newest first
  int16_t energy_scale[2] = {40, 40};
  uint16_t energy_count = 0;        // 1 or 2 once set
  int16_t reference[11] = {16384, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // last SID filter's autocorrelation
  int16_t reference_scale = 5;
  int16_t sid_lsp[10] = {30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000};
  int16_t sid_energy = 0;           // quantised energy of the last SID, dB steps
  int16_t sid_gain = 0;
  int16_t current_gain = 0;
  int16_t frames_since_sid = 0;
  uint8_t changed = 0;
};

struct G729Encoder;

// Enters the frame's autocorrelations r[0..10] (without lag window) with their
// exponent into the history; runs for every frame, active or inactive.
void dtx_record(DtxState& state, const int16_t r_h[11], int16_t exponent, uint8_t decision);

// The inactive-frame path: decides between a SID frame and no transmission,
// computes the SID parameters and the comfort-noise excitation into the
// encoder's excitation buffer, and gives the two subframes' LP filters.
// Returns true with the packed SID word when a SID frame is sent.
bool dtx_inactive_frame(G729Encoder& encoder, int16_t aq[2][11], uint16_t& sid_word);

}  // namespace tavrin::media::g729
