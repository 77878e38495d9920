// The resampler's filter loop, one function per implementation: each runs the
// polyphase filter over the buffered history from a read position and phase
// until the history or the output room runs out. Internal to the media folder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "media/resample_path.hpp"

namespace tavrin::media::detail {

// The filter as the loops see it. `table` holds `stride` coefficients per
// phase: the `taps` of the filter, then zeros up to a multiple of 16, so the
// vector loops need no tail; the history must be readable `stride` samples
// past every read position.
struct FilterShape {
  const int16_t* table = nullptr;
  size_t stride = 0;
  size_t taps = 0;
  uint32_t phases = 1;
  uint32_t whole_steps = 0;  // input step / phases
  uint32_t remainder = 0;    // input step % phases
  // A one-phase table whose taps split by (k / (2 x step)) mod 2 into two
  // halves of absolute sums at most 65535 each (resample_avx512.cpp says why).
  bool streams_exact = false;
  // Such a table whose streams' first and last pairs of taps are zeros and
  // whose pairs, taken one tap back for the odd outputs, also split into
  // two exact halves (resample_avx512.cpp's window_blocks).
  bool stream_windows = false;
};

struct FilterCursor {
  size_t position = 0;  // into the history
  uint32_t phase = 0;
};

// Writes outputs while position + taps <= filled and room remains; returns
// the count and leaves the cursor after the last output.
using FilterLoop = size_t (*)(const FilterShape& shape, const int16_t* history, size_t filled, int16_t* out,
                              size_t room, FilterCursor& cursor);

size_t filter_portable(const FilterShape&, const int16_t*, size_t, int16_t*, size_t, FilterCursor&);
size_t filter_sse41(const FilterShape&, const int16_t*, size_t, int16_t*, size_t, FilterCursor&);
size_t filter_avx2(const FilterShape&, const int16_t*, size_t, int16_t*, size_t, FilterCursor&);
size_t filter_avx512(const FilterShape&, const int16_t*, size_t, int16_t*, size_t, FilterCursor&);

FilterLoop filter_loop(ResamplePath path);

// Up-sampling by a whole factor (an input step of one) with the 64 taps of
// every up-sampling filter: each read position gives one output per phase.
inline bool whole_factor_up(const FilterShape& shape) {
  return shape.stride == 64 && shape.whole_steps == 0 && shape.remainder == 1;
}

// A Q15 sum rounded half away from zero and saturated to 16 bits:
// (sum + 16384) >> 15 when sum >= 0, -((16384 - sum) >> 15) otherwise,
// written without a branch.
inline int16_t round_q15(int64_t sum) {
  const int64_t value = (sum + 16383 + static_cast<int64_t>(sum >= 0)) >> 15;
  return static_cast<int16_t>(std::clamp<int64_t>(value, -32768, 32767));
}

// Moves the cursor one output on: position grows by (phase + step) / phases
// and phase becomes (phase + step) % phases.
inline void advance(const FilterShape& shape, FilterCursor& cursor) {
  cursor.position += shape.whole_steps;
  cursor.phase += shape.remainder;
  if (cursor.phase >= shape.phases) {
    cursor.phase -= shape.phases;
    ++cursor.position;
  }
}

}  // namespace tavrin::media::detail
