// Cadenced multi-frequency tone synthesis.
#include "media/inband/tone_player.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin::media::inband {

TonePlayer::TonePlayer(uint32_t rate, std::vector<ToneSegment> segments, double level_dbm0)
    : rate_(rate == 0 ? 1 : rate), segments_(std::move(segments)), amplitude_(dbm0_amplitude(level_dbm0)) {
  size_t largest = 0;
  for (const ToneSegment& s : segments_) {
    largest = std::max(largest, s.frequencies.size());
    if (s.on_samples + s.off_samples > 0) silent_ = false;
  }
  oscillators_.assign(largest, PhasorOscillator{});
  if (!segments_.empty()) enter(segments_[0], false);
  if (!silent_ && segments_[0].on_samples + segments_[0].off_samples == 0) next_segment();
}

TonePlayer TonePlayer::single_tone(uint32_t rate, uint32_t on_ms, uint32_t off_ms, double frequency,
                                   double level_dbm0) {
  const size_t per_ms = (rate == 0 ? 1 : rate) / 1000;
  std::vector<ToneSegment> segments;
  segments.push_back(ToneSegment{.frequencies = {frequency},
                                 .on_samples = static_cast<size_t>(on_ms) * per_ms,
                                 .off_samples = static_cast<size_t>(off_ms) * per_ms});
  return TonePlayer(rate, std::move(segments), level_dbm0);
}

void TonePlayer::enter(const ToneSegment& segment, bool keep_continuing) {
  for (size_t i = 0; i < oscillators_.size(); ++i) {
    PhasorOscillator& o = oscillators_[i];
    if (i >= segment.frequencies.size()) {
      o = PhasorOscillator{};
      continue;
    }
    const PhasorOscillator fresh = PhasorOscillator::at(segment.frequencies[i], rate_, amplitude_);
    const bool same_rotation =
        std::fabs(fresh.step_re - o.step_re) <= 1e-12 && std::fabs(fresh.step_im - o.step_im) <= 1e-12;
    if (keep_continuing && same_rotation && o.amplitude != 0.0) continue;
    o = fresh;
  }
}

void TonePlayer::next_segment() {
  for (size_t tries = 0; tries < segments_.size(); ++tries) {
    segment_ = (segment_ + 1) % segments_.size();
    if (segments_[segment_].on_samples + segments_[segment_].off_samples > 0) break;
  }
  position_ = 0;
  enter(segments_[segment_], true);
}

void TonePlayer::render(std::span<int16_t> out) {
  if (silent_) {
    std::fill(out.begin(), out.end(), int16_t{0});
    return;
  }
  for (int16_t& sample : out) {
    const ToneSegment& segment = segments_[segment_];
    if (position_ < segment.on_samples) {
      double sum = 0.0;
      for (PhasorOscillator& o : oscillators_) sum += o.amplitude * o.im;
      sample = saturate_sample(sum);
      for (PhasorOscillator& o : oscillators_) o.advance();
    } else {
      sample = 0;
    }
    if (++position_ >= segment.on_samples + segment.off_samples) next_segment();
  }
}

}  // namespace tavrin::media::inband
