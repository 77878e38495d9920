// The n-way mixer's frame loops, written once and compiled twice.
#include "media/nway/bus_loops.hpp"

#include <algorithm>

#include "media/resample_path.hpp"

#define TAVRIN_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))

namespace tavrin::media::nway {
namespace {

inline int64_t energy_of(const int16_t* samples, size_t n) {
  int64_t energy = 0;
  for (size_t i = 0; i < n; ++i) energy += int64_t{samples[i]} * samples[i];
  return energy;
}

// The 16-bit extremes give the largest magnitude (the loop vectorises).
inline int64_t widen_of(const int16_t* samples, int32_t* values, size_t n) {
  int16_t low = 0, high = 0;
  for (size_t i = 0; i < n; ++i) {
    const int16_t s = samples[i];
    values[i] = s;
    low = std::min(low, s);
    high = std::max(high, s);
  }
  return std::max<int64_t>(high, -int64_t{low});
}

inline int64_t widen_add_of(const int16_t* __restrict samples, int32_t* __restrict values, int32_t* __restrict bus,
                            size_t n) {
  int16_t low = 0, high = 0;
  for (size_t i = 0; i < n; ++i) {
    const int16_t s = samples[i];
    values[i] = s;
    bus[i] += s;
    low = std::min(low, s);
    high = std::max(high, s);
  }
  return std::max<int64_t>(high, -int64_t{low});
}

inline void add_of(int32_t* __restrict bus, const int32_t* __restrict part, size_t n) {
  for (size_t i = 0; i < n; ++i) bus[i] += part[i];
}

inline void less_of(const int32_t* __restrict bus, const int32_t* __restrict part, int32_t* __restrict out,
                    size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = bus[i] - part[i];
}

int64_t energy_portable(const int16_t* samples, size_t n) { return energy_of(samples, n); }
int64_t widen_portable(const int16_t* samples, int32_t* values, size_t n) { return widen_of(samples, values, n); }
void add_portable(int32_t* bus, const int32_t* part, size_t n) { add_of(bus, part, n); }
int64_t widen_add_portable(const int16_t* samples, int32_t* values, int32_t* bus, size_t n) {
  return widen_add_of(samples, values, bus, n);
}
void less_portable(const int32_t* bus, const int32_t* part, int32_t* out, size_t n) { less_of(bus, part, out, n); }

TAVRIN_AVX512_TARGET int64_t energy_avx512(const int16_t* samples, size_t n) { return energy_of(samples, n); }
TAVRIN_AVX512_TARGET int64_t widen_avx512(const int16_t* samples, int32_t* values, size_t n) {
  return widen_of(samples, values, n);
}
TAVRIN_AVX512_TARGET void add_avx512(int32_t* bus, const int32_t* part, size_t n) { add_of(bus, part, n); }
TAVRIN_AVX512_TARGET int64_t widen_add_avx512(const int16_t* samples, int32_t* values, int32_t* bus, size_t n) {
  return widen_add_of(samples, values, bus, n);
}
TAVRIN_AVX512_TARGET void less_avx512(const int32_t* bus, const int32_t* part, int32_t* out, size_t n) {
  less_of(bus, part, out, n);
}

constexpr BusLoops kPortable{energy_portable, widen_portable, add_portable, widen_add_portable, less_portable};
constexpr BusLoops kAvx512{energy_avx512, widen_avx512, add_avx512, widen_add_avx512, less_avx512};

}  // namespace

const BusLoops& bus_loops() { return resample_path() == ResamplePath::Avx512 ? kAvx512 : kPortable; }

}  // namespace tavrin::media::nway
