// Run-time choice of the resampler's filter loop, and the portable loop.
#include "media/resample_path.hpp"

#include "media/resample_kernels.hpp"
#include "util/path_choice.hpp"

namespace tavrin::media {
namespace {

ResamplePath detect_best_path() {
  __builtin_cpu_init();
  // The compiler's check includes the operating system saving the AVX and
  // AVX-512 state.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vbmi2") &&
      __builtin_cpu_supports("avx512ifma") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    return ResamplePath::Avx512;
  }
  if (__builtin_cpu_supports("avx2")) return ResamplePath::Avx2;
  if (__builtin_cpu_supports("sse4.1")) return ResamplePath::Sse41;
  return ResamplePath::Portable;
}

ResamplePath best_path() {
  static const ResamplePath best = detect_best_path();
  return best;
}

util::PathChoice<ResamplePath> chosen_path;

}  // namespace

bool resample_path_supported(ResamplePath path) {
  switch (path) {
    case ResamplePath::Portable:
      return true;
    case ResamplePath::Sse41:
      return best_path() != ResamplePath::Portable;
    case ResamplePath::Avx2:
      return best_path() == ResamplePath::Avx2 || best_path() == ResamplePath::Avx512;
    case ResamplePath::Avx512:
      return best_path() == ResamplePath::Avx512;
  }
  return false;
}

ResamplePath resample_path() { return chosen_path.current(best_path); }

bool set_resample_path(ResamplePath path) {
  if (!resample_path_supported(path)) return false;
  chosen_path.hold(path);
  return true;
}

const char* resample_path_name(ResamplePath path) {
  switch (path) {
    case ResamplePath::Portable:
      return "portable";
    case ResamplePath::Sse41:
      return "sse4.1";
    case ResamplePath::Avx2:
      return "avx2";
    case ResamplePath::Avx512:
      return "avx512vnni";
  }
  return "unknown";
}

namespace detail {

// The inner product four taps at a time in 64 bits: exact, so the grouping
// does not change the result.
size_t filter_portable(const FilterShape& shape, const int16_t* history, size_t filled, int16_t* out, size_t room,
                       FilterCursor& cursor) {
  const size_t taps = shape.taps;
  size_t written = 0;
  while (cursor.position + taps <= filled && written < room) {
    const int16_t* c = shape.table + size_t{cursor.phase} * shape.stride;
    const int16_t* x = history + cursor.position;
    int64_t sum = 0;
    size_t k = 0;
    for (; k + 4 <= taps; k += 4) {
      sum += int64_t{c[k]} * x[k] + int64_t{c[k + 1]} * x[k + 1] + int64_t{c[k + 2]} * x[k + 2] +
             int64_t{c[k + 3]} * x[k + 3];
    }
    for (; k < taps; ++k) sum += int64_t{c[k]} * x[k];
    out[written++] = round_q15(sum);
    advance(shape, cursor);
  }
  return written;
}

FilterLoop filter_loop(ResamplePath path) {
  switch (path) {
    case ResamplePath::Avx512:
      return filter_avx512;
    case ResamplePath::Avx2:
      return filter_avx2;
    case ResamplePath::Sse41:
      return filter_sse41;
    case ResamplePath::Portable:
      break;
  }
  return filter_portable;
}

}  // namespace detail
}  // namespace tavrin::media
