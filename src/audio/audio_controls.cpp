// Gain, clamping and the windowed peak meter.
#include "audio/audio_controls.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrin::audio {

uint16_t gain_from_factor(float factor) {
  if (std::isnan(factor)) return 0;
  // std::round rounds halves away from zero.
  const double steps = std::round(static_cast<double>(factor) * 256.0);
  // Factors under half a step also end here: 0.001 gives 0.256, which rounds to 0.
  if (!(steps > 0.0)) return 0;
  // The cap comes before the cast because converting an out-of-range double is undefined; 5.0
  // gives 1280, stored as 1024.
  return static_cast<uint16_t>(std::min(steps, static_cast<double>(kMaxGain)));
}

uint16_t AudioControls::apply(std::span<int16_t> samples) {
  // Mute acts as gain 0, so muted blocks still advance the meter window. Even gain 65535 keeps the
  // product within 32 bits.
  const int32_t gain = muted_.load(std::memory_order_relaxed) ? 0 : gain_.load(std::memory_order_relaxed);
  uint64_t clamped = 0;
  uint16_t largest = 0;
  for (int16_t& sample : samples) {
    // An arithmetic shift of the product: rounds towards minus infinity.
    const int32_t scaled = (int32_t{sample} * gain) >> 8;
    const int32_t kept = std::clamp<int32_t>(scaled, -32768, 32767);
    // At gain 512, a sample of 20000 scales to 40000, is kept as 32767 and counts once.
    if (kept != scaled) ++clamped;
    sample = static_cast<int16_t>(kept);
    // Negating in 32 bits lets -32768 yield 32768, which fits the unsigned peak.
    largest = std::max(largest, static_cast<uint16_t>(kept < 0 ? -kept : kept));
  }
  if (clamped != 0) clipped_.fetch_add(clamped, std::memory_order_relaxed);
  const uint16_t peak = std::max(window_peak_.load(std::memory_order_relaxed), largest);
  const uint64_t sum = uint64_t{meter_count_.load(std::memory_order_relaxed)} + samples.size();
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
  // Windows close only between blocks: with window 800 and 320-sample blocks, the third closes it
  // at 960, and the extra 160 are not carried over.
  if (count < meter_window_.load(std::memory_order_relaxed)) {
    window_peak_.store(peak, std::memory_order_relaxed);
    meter_count_.store(count, std::memory_order_relaxed);
  } else {
    level_.store(peak, std::memory_order_relaxed);
    window_peak_.store(0, std::memory_order_relaxed);
    meter_count_.store(0, std::memory_order_relaxed);
  }
  return peak;
}

void AudioControls::reset_meter() {
  window_peak_.store(0, std::memory_order_relaxed);
  level_.store(0, std::memory_order_relaxed);
  meter_count_.store(0, std::memory_order_relaxed);
}

uint16_t AudioControls::peak() const {
  // The last level keeps the reading from dropping to 0 just after a window closes.
  return std::max(window_peak_.load(std::memory_order_relaxed), level_.load(std::memory_order_relaxed));
}

}  // namespace tavrin::audio
