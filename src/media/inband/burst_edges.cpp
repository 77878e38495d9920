// Burst segmentation with level-independent edges.
#include "media/inband/burst_edges.hpp"

#include <algorithm>

namespace tavrin::media::inband {

BurstEdges::BurstEdges(size_t window, size_t hop)
    : window_(window), hop_(std::max<size_t>(1, hop)), lead_(std::min(kHistory / 2, window / hop_ + 2)) {}

std::optional<Burst> BurstEdges::hop(uint64_t t, bool present, double amplitude) {
  const Point point{t, amplitude};
  std::optional<Burst> finished;
  if (present && !in_burst_) {
    in_burst_ = true;
    presence_start_ = t;
    peak_ = amplitude;
    // The hops just before the burst lead into its opening.
    opening_count_ = 0;
    const size_t before = std::min(recent_count_, lead_);
    for (size_t i = recent_count_ - before; i < recent_count_; ++i) opening_[opening_count_++] = recent_[i % kHistory];
  }
  if (in_burst_ && opening_count_ < kHistory && (opening_count_ < 2 * lead_)) opening_[opening_count_++] = point;
  recent_[recent_count_ % kHistory] = point;
  ++recent_count_;
  if (recent_count_ >= 2 * kHistory) recent_count_ -= kHistory;  // keep the ring index bounded
  if (in_burst_ && present) peak_ = std::max(peak_, amplitude);
  if (in_burst_ && !present) {
    in_burst_ = false;
    const double start = start_edge();
    const double end = std::max(start, end_edge());
    finished = Burst{static_cast<uint64_t>(std::max(0.0, start)), static_cast<uint64_t>(std::max(0.0, end))};
  }
  return finished;
}

// Where the amplitude first rises through half the peak, less half a window:
// the hop times are the ends of their windows.
double BurstEdges::start_edge() const {
  const double half = peak_ / 2.0;
  const double offset = static_cast<double>(window_) / 2.0;
  for (size_t i = 0; i < opening_count_; ++i) {
    if (opening_[i].amplitude < half) continue;
    if (i == 0) return static_cast<double>(opening_[i].t) - offset;
    const Point& a = opening_[i - 1];
    const Point& b = opening_[i];
    const double fraction = (half - a.amplitude) / (b.amplitude - a.amplitude);
    return static_cast<double>(a.t) + fraction * static_cast<double>(b.t - a.t) - offset;
  }
  return static_cast<double>(presence_start_) - offset;
}

// Where the amplitude last falls through half the peak, less half a window.
double BurstEdges::end_edge() const {
  const double half = peak_ / 2.0;
  const double offset = static_cast<double>(window_) / 2.0;
  const size_t count = std::min(recent_count_, std::min(kHistory, 2 * lead_));
  // Chronological walk backwards from the newest hop (the first absent one).
  for (size_t back = 0; back < count; ++back) {
    const Point& b = recent_[(recent_count_ - 1 - back) % kHistory];
    if (b.amplitude < half) continue;
    if (back == 0) return static_cast<double>(b.t) - offset;
    const Point& a = recent_[(recent_count_ - back) % kHistory];  // the hop after b
    const double fraction = (b.amplitude - half) / (b.amplitude - a.amplitude);
    return static_cast<double>(b.t) + fraction * static_cast<double>(a.t - b.t) - offset;
  }
  return static_cast<double>(recent_[(recent_count_ - 1) % kHistory].t) - offset;
}

}  // namespace tavrin::media::inband
