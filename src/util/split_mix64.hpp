// SplitMix64: the small seeded generator a call's media session draws its
// RTCP interval factors and its text stream's identity from. One step adds
// the golden-ratio increment to the state and mixes the new state.
#pragma once

#include <cstdint>

namespace tavrin::util {

// The generator's output function: mixes one 64-bit word into another with
// every input bit reaching every output bit (also a hash finaliser).
inline uint64_t split_mix64_mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

inline uint64_t split_mix64_next(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  return split_mix64_mix(state);
}

// The next output's upper 32 bits divided by 2^32: a number in [0, 1).
inline double split_mix64_unit(uint64_t& state) {
  return static_cast<double>(split_mix64_next(state) >> 32) / 4294967296.0;
}

}  // namespace tavrin::util
