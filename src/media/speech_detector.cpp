// The speech/silence decision: speech is a block whose energy is at least 1.5
// times the noise floor, or above the floor with a zero-crossing rate of 3/8
// or more (fricatives). The floor follows silent blocks, falling fast and
// rising slowly, and never drops below 25.
#include "media/speech_detector.hpp"

#include <algorithm>

#include "media/g711_path.hpp"
#include "media/speech_detector_path.hpp"

namespace tavrin::media {
namespace {

Avx2PathChoice<SpeechPath> chosen_path;

// Two plain loops without branches, so that the compiler can run each over
// several samples at once: every square fits 31 bits, and a crossing is a
// pair of neighbours whose product is negative (a zero is no crossing).
detail::BlockMeasure measure_portable(std::span<const int16_t> block) {
  uint64_t sum = 0;
  for (int16_t sample : block) sum += static_cast<uint32_t>(int32_t{sample} * sample);
  uint64_t crossings = 0;
  for (size_t i = 1; i < block.size(); ++i) crossings += int32_t{block[i]} * block[i - 1] < 0 ? 1u : 0u;
  return {sum, crossings};
}

}  // namespace

detail::BlockMeasure detail::measure_block(std::span<const int16_t> block) {
#if defined(__x86_64__) || defined(__i386__)
  if (block.size() >= 17 && chosen_path.current() == SpeechPath::Avx2) {
    return measure_block_avx2(block.data(), block.size());
  }
#endif
  return measure_portable(block);
}

bool speech_path_supported(SpeechPath path) { return chosen_path.supported(path); }

SpeechPath speech_path() { return chosen_path.current(); }

bool set_speech_path(SpeechPath path) { return chosen_path.hold(path); }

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
