// Burst bookkeeping around the call-progress detector.
#include "media/inband/progress_tracker.hpp"

#include <cmath>

namespace tavrin::media::inband {

// Turns received audio into tone reports by running two banks over the same samples and timing
// what they detect on one sample clock. Each step stops at a hop boundary of the SIT bank, then
// lets the completed hops update one burst cutter per tone set and per SIT frequency. Finished
// bursts go back to the detector for cadence and sequence checks, and matches wait in a queue that
// is emptied after each step.
ProgressToneTracker::ProgressToneTracker(bool wideband, ToneRegion region, const ProgressParameters& parameters)
    : detector_(wideband, region, parameters) {
  const ToneBank& tones = detector_.tone_bank();
  set_bursts_.assign(detector_.set_count(), BurstEdges(tones.window_length(), tones.hop_length()));
  continuous_reported_.assign(detector_.set_count(), false);
  const ToneBank& sit = detector_.sit_bank();
  sit_bursts_.assign(kSitFrequencies.size(), BurstEdges(sit.window_length(), sit.hop_length()));
  pending_.reserve(8);
}

size_t ProgressToneTracker::step(std::span<const int16_t> samples) {
  const PushResult sit = detector_.sit_bank().push(samples);
  // The tone bank's hop is a whole number of SIT hops, so these samples end
  // at most at its hop boundary.
  const PushResult tones = detector_.tone_bank().push(samples.first(sit.consumed));
  // The clock must advance before the hop handlers run, since they take it as the hop's end.
  now_ += sit.consumed;
  if (sit.hop_completed) sit_hop();
  if (tones.hop_completed) tone_hop();
  return sit.consumed;
}

void ProgressToneTracker::tone_hop() {
  const std::optional<PresentSet> present = detector_.detect_tones();
  for (size_t s = 0; s < set_bursts_.size(); ++s) {
    const bool here = present && present->set == s;
    BurstEdges& bursts = set_bursts_[s];
    // A sine of power P has amplitude sqrt(2P), so 0.5 gives 1. Absent sets are passed too, so
    // that their bursts can end.
    const std::optional<Burst> burst = bursts.hop(now_, here, std::sqrt(2.0 * detector_.set_power(s)));
    if (burst) {
      continuous_reported_[s] = false;
      // The pause goes in before the burst that ended it, keeping the history in time order.
      detector_.record_interval(s, burst->start);
      for (ProgressToneKind kind : detector_.track_cadence(s, burst->start, burst->end)) {
        pending_.push_back(ProgressReport{kind, now_, std::nullopt});
      }
    }
    ProgressToneKind kind{};
    const uint64_t continuous = uint64_t{detector_.parameters().continuous_ms} * detector_.samples_per_ms();
    if (here && !continuous_reported_[s] && now_ - bursts.presence_start() >= continuous &&
        detector_.set_has_continuous_tone(s, &kind)) {
      // Holds the report to one per presence; the burst's end rearms it.
      continuous_reported_[s] = true;
      pending_.push_back(ProgressReport{kind, now_, std::nullopt});
    }
  }
}

void ProgressToneTracker::sit_hop() {
  const std::optional<PresentSit> present = detector_.detect_sit();
  const ToneBank& bank = detector_.sit_bank();
  // 40 ms at 8 samples per ms is 320 samples; a pause of exactly 320 still continues the sequence.
  const uint64_t gap = uint64_t{detector_.parameters().sit_gap_ms} * detector_.samples_per_ms();
  for (size_t f = 0; f < sit_bursts_.size(); ++f) {
    const bool here = present && present->frequency == f;
    const double amplitude =
        bank.window_sum() > 0.0 ? 2.0 * std::abs(bank.measure(f)->coefficient) / bank.window_sum() : 0.0;
    const std::optional<Burst> segment = sit_bursts_[f].hop(now_, here, amplitude);
    if (!segment) continue;
    // Segments of one SIT follow each other closely; a longer pause starts over.
    if (last_sit_end_ && segment->start > *last_sit_end_ + gap) detector_.reset_cadence();
    last_sit_end_ = segment->end;
    if (const std::optional<SitReport> sit = detector_.check_cadence(f, segment->start, segment->end)) {
      pending_.push_back(ProgressReport{ProgressToneKind::SpecialInformation, now_, sit});
    }
  }
}

}  // namespace tavrin::media::inband
