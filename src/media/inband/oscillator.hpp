// What the tone synthesisers share: the dBm0 level scale (a full-scale sine
// is +3.14 dBm0) and a rotating-phasor sine oscillator that renormalises its
// phasor every step so that its length stays 1 however long it runs.
#pragma once
#include <cstdint>

namespace tavrin::media::inband {

// The amplitude of a sine at this level.
double dbm0_amplitude(double level_dbm0);
// The power (mean square) of a sine at this level.
double dbm0_power(double level_dbm0);

struct PhasorOscillator {
  double re = 1.0;
  double im = 0.0;
  double step_re = 1.0;
  double step_im = 0.0;
  double amplitude = 0.0;

  // An oscillator at phase 0 for frequency at rate (zero counts as 1).
  static PhasorOscillator at(double frequency, uint32_t rate, double amplitude);
  // Rotates by one step and pulls the phasor back to unit length.
  void advance();
};

// round(sum) limited to the 16-bit range; a sum that is not a number gives 0.
int16_t saturate_sample(double sum);

}  // namespace tavrin::media::inband
