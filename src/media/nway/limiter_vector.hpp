// The limiters' AVX-512 loop, up to sixteen limiters side by side. Internal
// to the n-way folder: limiter.cpp runs it on the media filters' AVX-512 path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::media::nway {

inline constexpr size_t kVectorLanes = 8;   // per register
inline constexpr size_t kVectorGroup = 16;  // per call
inline constexpr size_t kVectorStretch = 16;  // samples per lane per step of the loop

// Runs `lanes` (1 to 16) limiters, their envelopes in envelopes[k], each
// below 2^40, over in[k][0 .. n) into out[k][0 .. n), n being `length`
// rounded down to a multiple of 16; returns n. Same results as the plain
// steps, envelopes included. With `less` (else null), over the differences
// in[k][i] - less[k][i] instead, each inside the 32-bit range.
size_t limit_lanes_avx512(uint64_t* envelopes, const int32_t* const* in, const int32_t* const* less,
                          int16_t* const* out, size_t lanes, size_t length);

}  // namespace tavrin::media::nway
