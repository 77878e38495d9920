// Unit turns e^(j angle) and their products, as the in-band analysis uses
// them: the product written out, because the operator of std::complex guards
// against infinities through a library call these finite values never need.
#pragma once
#include <cmath>
#include <complex>

namespace tavrin::media::inband {

inline std::complex<double> unit(double angle) { return {std::cos(angle), std::sin(angle)}; }

inline std::complex<double> times(std::complex<double> a, std::complex<double> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

}  // namespace tavrin::media::inband
