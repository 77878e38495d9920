// ProgressToneTracker runs a ProgressToneDetector over received audio: it
// feeds both tone banks, cuts each tone set's bursts and each SIT segment out
// of the per-hop decisions, and reports recognised tones: a cadenced tone when
// its cadence matches, a continuous tone once its set has been present for the
// continuous-tone time, and a complete SIT.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/inband/burst_edges.hpp"
#include "media/inband/progress_tones.hpp"

namespace tavrin::media::inband {

struct ProgressReport {
  ProgressToneKind kind = ProgressToneKind::Dial;
  uint64_t time = 0;              // samples at the analysis rate: the hop that decided
  std::optional<SitReport> sit;   // for SpecialInformation
};

class ProgressToneTracker {
 public:
  ProgressToneTracker(bool wideband, ToneRegion region, const ProgressParameters& parameters = {});

  // Consumes the samples; calls on_report(const ProgressReport&) per report.
  template <typename OnReport>
  void feed(std::span<const int16_t> samples, OnReport&& on_report) {
    while (!samples.empty()) {
      const size_t consumed = step(samples);
      samples = samples.subspan(consumed);
      for (const ProgressReport& r : pending_) on_report(r);
      pending_.clear();
    }
  }

 private:
  // Feeds up to one SIT hop of samples; returns how many were taken.
  size_t step(std::span<const int16_t> samples);
  void tone_hop();
  void sit_hop();

  ProgressToneDetector detector_;
  std::vector<BurstEdges> set_bursts_;
  std::vector<bool> continuous_reported_;
  std::vector<BurstEdges> sit_bursts_;
  std::optional<uint64_t> last_sit_end_;
  uint64_t now_ = 0;
  std::vector<ProgressReport> pending_;
};

}  // namespace tavrin::media::inband
