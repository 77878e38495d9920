// Beep detection: BeepDetector judges one 10 ms block from its running sums,
// testing how well a single sinusoid predicts it (x[t] + x[t-2] equals
// 2 cos w x[t-1] for a sine) at lag 1 and at a second lag; BeepTracker sums
// the blocks of received audio and reports a beep that holds its frequency
// for a length within the configured bounds.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace tavrin::media::inband {

// The sums of one block at lag 1 and at lag k.
struct BeepSums {
  double energy = 0.0;     // Σ x[t]²
  double lag1 = 0.0;       // Σ x[t-1]²
  double cross1 = 0.0;     // Σ (x[t] + x[t-2]) x[t-1]
  double pair1 = 0.0;      // Σ (x[t] + x[t-2])²
  double lagk = 0.0;       // Σ x[t-k]²
  double crossk = 0.0;     // Σ (x[t] + x[t-2k]) x[t-k]
  double pairk = 0.0;      // Σ (x[t] + x[t-2k])²
};

struct BeepBlock {
  bool beep = false;
  double frequency = 0.0;  // Hz, when the block passed the level and prediction tests
};

class BeepDetector {
 public:
  BeepDetector(bool wideband, double low_hz = 400.0, double high_hz = 2000.0, double minimum_dbm0 = -35.0,
               double prediction_gain_db = 15.0);
  BeepBlock process(const BeepSums& sums) const;
  size_t block_length() const { return block_length_; }
  size_t second_lag() const { return lag_; }
  uint32_t rate() const { return rate_; }

 private:
  uint32_t rate_;
  size_t block_length_;
  size_t lag_;
  double low_;
  double high_;
  double minimum_power_;
  double ratio_;
};

struct BeepConfig {
  uint32_t beep_min_ms = 120;
  uint32_t beep_max_ms = 3000;
  double stability = 0.02;  // of the first beep block's frequency
};

struct BeepConfigError {
  uint32_t minimum = 0;
  uint32_t maximum = 0;
  std::string message() const;
};

struct BeepHeard {
  double frequency = 0.0;   // the first beep block's
  uint32_t length_ms = 0;
  uint64_t time = 0;        // samples: the end of the beep
};

class BeepTracker {
 public:
  static std::expected<BeepTracker, BeepConfigError> create(bool wideband, const BeepConfig& config = {});
  // Consumes the samples; calls on_beep(const BeepHeard&) when a beep ends.
  template <typename OnBeep>
  void feed(std::span<const int16_t> samples, OnBeep&& on_beep) {
    for (const int16_t s : samples) {
      if (std::optional<BeepHeard> heard = sample(s)) on_beep(*heard);
    }
  }

 private:
  BeepTracker(bool wideband, const BeepConfig& config);
  std::optional<BeepHeard> sample(int16_t x);
  std::optional<BeepHeard> end_block();
  std::optional<BeepHeard> finish_run();

  BeepDetector detector_;
  BeepConfig config_;
  std::array<double, 9> past_{};  // x[t-1] .. x[t-8]
  BeepSums sums_;
  size_t filled_ = 0;
  uint64_t now_ = 0;
  size_t run_blocks_ = 0;
  double run_frequency_ = 0.0;
};

}  // namespace tavrin::media::inband
