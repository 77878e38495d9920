// The resampler's filter table and the fixed-point trigonometry it is built
// with. Angles and results are Q30 (2^30 = 1.0); every division truncates
// toward zero and every right shift is arithmetic, so the table is the same
// on every machine.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrin::media {

// cos(pi * a / b) and sin(pi * a / b) in Q30, for b > 0.
int64_t cos_q30(int64_t a, int64_t b);
int64_t sin_q30(int64_t a, int64_t b);

// The phase-major Q15 coefficients of a polyphase low-pass filter with the
// given phases (L), input step (M) and taps per phase (N). Each phase sums to
// 32768 unless one of its taps saturates.
std::vector<int16_t> build_resample_table(uint32_t phases, uint32_t step, uint32_t taps);

}  // namespace tavrin::media
