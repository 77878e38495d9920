// The gain, mute, clip counter and peak meter of one stream of audio. The
// application's threads set gain and mute (under the engine's mutex); the
// thread that moves the audio applies them and updates the meter without a
// lock, so every field is a single atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace tavrin::audio {

// Gain steps of 1/256: 256 is unity, and setters store at most four times.
inline constexpr uint16_t kUnityGain = 256;
inline constexpr uint16_t kMaxGain = 1024;

// The meter window for a sample rate: about 100 ms (100 samples below 1 kHz).
constexpr uint32_t meter_window_for_rate(uint32_t rate_hz) {
  return rate_hz < 1000 ? 100 : rate_hz / 1000 * 100;
}
static_assert(meter_window_for_rate(8000) == 800 && meter_window_for_rate(44100) == 4400 &&
              meter_window_for_rate(999) == 100);

// Gain steps for a linear factor (1.0 is unity), rounded half away from
// zero; not-a-number and negative factors give 0, the result is at most 1024.
uint16_t gain_from_factor(float factor);

class AudioControls {
 public:
  explicit AudioControls(uint32_t meter_window) { set_meter_window(meter_window); }

  // Applies gain and mute to `samples` in place, counts the clamped samples,
  // updates the meter and returns the peak that stands after this call.
  uint16_t apply(std::span<int16_t> samples);

  // Stores the window length, 1 for 0.
  void set_meter_window(uint32_t samples) { meter_window_.store(samples == 0 ? 1 : samples, std::memory_order_relaxed); }
  // Clears both peaks and the window count; gain, mute and clipped stay.
  void reset_meter();
  // The larger of the current window's peak and the last complete window's.
  uint16_t peak() const;

  uint16_t gain() const { return gain_.load(std::memory_order_relaxed); }
  void set_gain(uint16_t steps) { gain_.store(steps, std::memory_order_relaxed); }
  bool muted() const { return muted_.load(std::memory_order_relaxed); }
  void set_muted(bool muted) { muted_.store(muted, std::memory_order_relaxed); }
  uint64_t clipped() const { return clipped_.load(std::memory_order_relaxed); }
  uint32_t meter_window() const { return meter_window_.load(std::memory_order_relaxed); }
  uint32_t meter_count() const { return meter_count_.load(std::memory_order_relaxed); }
  uint16_t window_peak() const { return window_peak_.load(std::memory_order_relaxed); }
  uint16_t level() const { return level_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> clipped_{0};
  std::atomic<uint32_t> meter_window_{1};
  std::atomic<uint32_t> meter_count_{0};
  std::atomic<uint16_t> gain_{kUnityGain};
  std::atomic<uint16_t> window_peak_{0};
  std::atomic<uint16_t> level_{0};
  std::atomic<bool> muted_{false};
};

// A direction's setting kept by the engine while streams come and go.
struct MasterSetting {
  uint16_t gain = kUnityGain;
  bool muted = false;
};

}  // namespace tavrin::audio
