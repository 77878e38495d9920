// Which implementation of the resampler's filter loop runs: the portable one,
// or one over SSE4.1 or AVX2 integer multiply-add or AVX-512 dot products
// (VNNI), chosen at run time from what the CPU reports. All compute the same outputs bit for bit. Internal to
// the library; tests and benchmarks force a path to compare them.
#pragma once

#include <cstdint>

namespace tavrin::media {

// Avx512 also asks for the byte and word, double-word, second byte-
// manipulation and 52-bit multiply extensions, which the n-way mixer's
// limiter uses on the same path.
enum class ResamplePath : uint8_t { Portable, Sse41, Avx2, Avx512 };

// Whether this CPU (and its operating system) can run the path.
bool resample_path_supported(ResamplePath path);

// The path in force: the fastest supported one unless forced.
ResamplePath resample_path();

// Forces a path for every resampler of the process; false (and nothing
// changed) when the CPU cannot run it.
bool set_resample_path(ResamplePath path);

const char* resample_path_name(ResamplePath path);

}  // namespace tavrin::media
