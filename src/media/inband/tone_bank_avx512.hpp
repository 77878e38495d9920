// The tone bank's bodies over AVX-512 for a bank of eight bins whose window
// is four whole hops (the DTMF bank's shape): the same operations, lane by
// lane, as the portable and AVX2 bodies in tone_bank.cpp, eight doubles to a
// register. Internal to the tone bank; callers check the path first.
#pragma once

#include <complex>
#include <cstddef>

#include "media/inband/tone_bank.hpp"

namespace tavrin::media::inband {

// The 24 frequencies a hop's recurrences run at (eight below the bins, eight
// at them, eight above), each value an array over them.
struct HopFrequencies24 {
  const double* two_cos;
  const double* cos_w;
  const double* sin_w;
  const double* end_re;  // e^(-jw (n - 1))
  const double* end_im;
};

// A hop's terms C_m for its four places in the window (re and im [m][8]),
// from its n samples: the rectangular coefficients at the 24 frequencies,
// then with S and D the sum and difference of those below and above and H
// half of those at the bins, C_m = H + (-c_m / 4) S + (s_m / 4) j D.
void hop_terms_8x4_avx512(const double* x, size_t n, const HopFrequencies24& f, const HopMix* mix, double* re,
                          double* im);

// The hop's terms for two hops one after the other (x and x + n), their
// recurrences side by side.
void hop_terms_8x4_twice_avx512(const double* x, size_t n, const HopFrequencies24& f, const HopMix* mix,
                                double* const re[2], double* const im[2]);

// A window's eight coefficients from its four hops' terms for their places
// (rows hop_re[m], hop_im[m]), each later place's turned by e^(-jw m n)
// (turn_re and turn_im [m][8]). With norms, also each coefficient's |X|²
// as std::norm rounds it (re² + im², each square rounded), and with powers
// that times power_scale.
void combine_8x4_avx512(const double* const* hop_re, const double* const* hop_im, const double* turn_re,
                        const double* turn_im, std::complex<double>* out, double* norms = nullptr,
                        double* powers = nullptr, double power_scale = 0.0);

// The newest hop's terms from its n samples into re and im, as
// hop_terms_8x4_avx512, and the window that it ends as combine_8x4_avx512
// with its own term for the last place (hop_re[3] and hop_im[3] unread).
void window_with_newest_8x4_avx512(const double* x, size_t n, const HopFrequencies24& f, const HopMix* mix, double* re,
                                   double* im, const double* const* hop_re, const double* const* hop_im,
                                   const double* turn_re, const double* turn_im, std::complex<double>* out,
                                   double* norms, double* powers, double power_scale);

}  // namespace tavrin::media::inband
