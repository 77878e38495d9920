// The n-way mixer's loops over a frame of samples and bus sums, each in a
// portable form and in one compiled for AVX-512, which runs with the media
// filters' AVX-512 path. Both forms give the same results: integer sums
// that cannot wrap at the sizes the mixer passes (at most 960 values).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::media::nway {

struct BusLoops {
  // The sum of the samples' squares.
  int64_t (*energy)(const int16_t* samples, size_t n);
  // Copies the samples into 32-bit values; returns their largest magnitude.
  int64_t (*widen)(const int16_t* samples, int32_t* values, size_t n);
  // bus[i] += part[i].
  void (*add)(int32_t* bus, const int32_t* part, size_t n);
  // widen() and then add() in one pass: the same values, bus and largest
  // magnitude.
  int64_t (*widen_add)(const int16_t* samples, int32_t* values, int32_t* bus, size_t n);
  // out[i] = bus[i] - part[i].
  void (*less)(const int32_t* bus, const int32_t* part, int32_t* out, size_t n);
};

// The loops for the filter path in force.
const BusLoops& bus_loops();

}  // namespace tavrin::media::nway
