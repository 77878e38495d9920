// SpeechDetector: decides for each block of samples whether it is silent,
// from its energy against an adaptive noise floor and its zero-crossing rate,
// with a hangover that keeps reporting speech for a while after it stops.
#pragma once

#include <cstdint>
#include <span>

namespace tavrin::media {

struct SpeechDecision {
  bool silent = false;
  int64_t floor = 0;  // the noise floor after this block: mean energy per sample
};

class SpeechDetector {
 public:
  static constexpr int64_t kMinimumFloor = 25;

  // hangover: samples of non-speech still reported as not silent after speech.
  explicit SpeechDetector(uint32_t hangover) : hangover_(hangover) {}

  SpeechDecision process(std::span<const int16_t> block);

  int64_t floor() const { return floor_; }

 private:
  uint32_t hangover_;
  uint64_t remaining_ = 0;
  int64_t floor_ = 0;
  bool floor_set_ = false;
};

}  // namespace tavrin::media
