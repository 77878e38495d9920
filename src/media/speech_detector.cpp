// The speech/silence decision: speech is a block whose energy is at least 1.5
// times the noise floor, or above the floor with a zero-crossing rate of 3/8
// or more (fricatives). The floor follows silent blocks, falling fast and
// rising slowly, and never drops below 25.
#include "media/speech_detector.hpp"

#include <algorithm>

#include "media/speech_detector_path.hpp"
#include "util/path_choice.hpp"

namespace tavrin::media {
namespace {

SpeechPath detect_best_path() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // The compiler's check includes the operating system saving the AVX state.
  if (__builtin_cpu_supports("avx2")) return SpeechPath::Avx2;
#endif
  return SpeechPath::Portable;
}

SpeechPath best_path() {
  static const SpeechPath best = detect_best_path();
  return best;
}

util::PathChoice<SpeechPath> chosen_path;

// The squares of samples from..n-1 and the pairs (k, k + 1) for from <= k < n - 1,
// in two plain loops without branches, so that the compiler can run each over
// several samples at once: every square fits 31 bits, and a crossing is a
// pair of neighbours whose product is negative (a zero is no crossing).
void measure_from(std::span<const int16_t> block, size_t from, detail::BlockMeasure& measure) {
  uint64_t sum = 0;
  for (size_t i = from; i < block.size(); ++i) sum += static_cast<uint32_t>(int32_t{block[i]} * block[i]);
  uint64_t crossings = 0;
  for (size_t i = from + 1; i < block.size(); ++i) crossings += int32_t{block[i]} * block[i - 1] < 0 ? 1u : 0u;
  measure.energy_sum += sum;
  measure.crossings += crossings;
}

}  // namespace

detail::BlockMeasure detail::measure_block(std::span<const int16_t> block) {
  BlockMeasure measure;
  size_t from = 0;
#if defined(__x86_64__) || defined(__i386__)
  if (chosen_path.current(best_path) == SpeechPath::Avx2) from = measure_blocks_avx2(block.data(), block.size(), measure);
#endif
  measure_from(block, from, measure);
  return measure;
}

bool speech_path_supported(SpeechPath path) { return path == SpeechPath::Portable || best_path() == SpeechPath::Avx2; }

SpeechPath speech_path() { return chosen_path.current(best_path); }

bool set_speech_path(SpeechPath path) {
  if (!speech_path_supported(path)) return false;
  chosen_path.hold(path);
  return true;
}

SpeechDecision SpeechDetector::process(std::span<const int16_t> block) {
  const uint64_t n = block.size();
  if (n < 2) return {false, floor_};

  const detail::BlockMeasure measure = detail::measure_block(block);
  const uint64_t crossings = measure.crossings;
  const auto energy = static_cast<int64_t>(measure.energy_sum / n);
  const int64_t floor = std::max(floor_, kMinimumFloor);

  const bool loud = 2 * energy >= 3 * floor;
  const bool noisy = energy > floor && 8 * crossings >= 3 * (n - 1);
  if (loud || noisy) {
    remaining_ = hangover_;
    if (!floor_set_) {
      floor_ = std::max(energy, kMinimumFloor);
      floor_set_ = true;
    }
    return {false, floor_};
  }

  const uint64_t old = remaining_;
  remaining_ = old > n ? old - n : 0;
  if (!floor_set_) {
    floor_ = std::max(energy, kMinimumFloor);
    floor_set_ = true;
    return {n >= old, floor_};
  }
  if (n < old) return {false, floor_};  // the hangover is still running

  if (energy != floor_) {
    const int64_t difference = energy - floor_;
    int64_t move = energy < floor_ ? difference / 8 : difference / 32;
    if (move == 0) move = difference > 0 ? 1 : -1;
    floor_ += move;
  }
  floor_ = std::max(floor_, kMinimumFloor);
  return {true, floor_};
}

}  // namespace tavrin::media
