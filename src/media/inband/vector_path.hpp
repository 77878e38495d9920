// Which bodies the in-band pieces run (the tone bank's recurrences and
// windowing, the tone player's synthesis): the portable ones, ones over AVX2
// and FMA, or those with some of the tone bank's bodies over AVX-512 eight
// lanes to a register, chosen at run time from what the CPU reports. All
// compute the same numbers bit for bit. Internal to the library; tests and
// benchmarks force a path to compare them.
#pragma once

#include <cstdint>

namespace tavrin::media::inband {

// Each path runs on a CPU that runs the one after it in this order, and
// every body of a path is that of the path before it where it has none of
// its own.
enum class InbandPath : uint8_t { Portable, Avx2, Avx512 };

// Every path, in that order, for tests and benchmarks that force each.
inline constexpr InbandPath kInbandPaths[] = {InbandPath::Portable, InbandPath::Avx2, InbandPath::Avx512};

// Whether this CPU (and its operating system) can run the path.
bool inband_path_supported(InbandPath path);

// The path in force: the fastest supported one unless forced.
InbandPath inband_path();

// Whether the path in force runs the AVX2 bodies (or wider ones over them).
inline bool inband_vector_path() { return inband_path() != InbandPath::Portable; }

// Forces a path for every tone bank and tone player of the process; false
// (and nothing changed) when the CPU cannot run it.
bool set_inband_path(InbandPath path);

}  // namespace tavrin::media::inband
