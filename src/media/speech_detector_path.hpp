// Which loop the speech detector measures a block with (its energy and its
// zero crossings): the portable one, or one over AVX2, chosen at run time from
// what the CPU reports. Both give the same counts for every block. Internal
// to the library; tests and benchmarks force a path to compare them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin::media {

enum class SpeechPath : uint8_t { Portable, Avx2 };

// Whether this CPU (and its operating system) can run the path.
bool speech_path_supported(SpeechPath path);

// The path in force: the fastest supported one unless forced.
SpeechPath speech_path();

// Forces a path for every later block of every detector; false (and nothing
// changed) when the CPU cannot run it.
bool set_speech_path(SpeechPath path);

namespace detail {
// What the detector measures of a block: the sum of its squared samples and
// the number of neighbouring pairs whose product is negative.
struct BlockMeasure {
  uint64_t energy_sum = 0;
  uint64_t crossings = 0;
};

// The block's measure on the path in force.
BlockMeasure measure_block(std::span<const int16_t> block);

// The AVX2 loop, for a block of at least 17 samples; run it only where
// speech_path_supported(Avx2).
BlockMeasure measure_block_avx2(const int16_t* samples, size_t n);
}  // namespace detail

}  // namespace tavrin::media
