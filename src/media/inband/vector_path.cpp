// Run-time choice of the in-band pieces' bodies. The choice is made on first
// use, in ordinary code: a resolver run by the dynamic loader (target_clones)
// runs before the sanitizers' run-times are ready, and ThreadSanitizer's
// instrumented resolver crashes there.
#include "media/inband/vector_path.hpp"

#include "util/path_choice.hpp"

namespace tavrin::media::inband {
namespace {

InbandPath detect_best_path() {
  __builtin_cpu_init();
  // The compiler's check includes the operating system saving the AVX and
  // AVX-512 state.
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return InbandPath::Portable;
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") ? InbandPath::Avx512
                                                                                  : InbandPath::Avx2;
}

InbandPath best_path() {
  static const InbandPath best = detect_best_path();
  return best;
}

util::PathChoice<InbandPath> chosen_path;

}  // namespace

bool inband_path_supported(InbandPath path) {
  return static_cast<uint8_t>(path) <= static_cast<uint8_t>(best_path());
}

InbandPath inband_path() { return chosen_path.current(best_path); }

bool set_inband_path(InbandPath path) {
  if (!inband_path_supported(path)) return false;
  chosen_path.hold(path);
  return true;
}

}  // namespace tavrin::media::inband
