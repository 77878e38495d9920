// BurstEdges cuts bursts of one tone out of per-hop presence decisions and
// places each edge where the tone filled half the analysis window, found by
// interpolating the hop amplitudes around half the burst's peak. The edge is
// then independent of the tone's level, where the first and last present hop
// are not: a loud tone is present as soon as a sliver of it is in the window.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavrin::media::inband {

struct Burst {
  uint64_t start = 0;  // samples
  uint64_t end = 0;
};

class BurstEdges {
 public:
  // window and hop in samples.
  BurstEdges(size_t window, size_t hop);
  // One hop ending at sample time t: whether the tone was present and its
  // amplitude. Returns the burst that the hop finished, if any.
  std::optional<Burst> hop(uint64_t t, bool present, double amplitude);
  // The time of the first present hop of the running burst.
  uint64_t presence_start() const { return presence_start_; }

 private:
  static constexpr size_t kHistory = 16;
  struct Point {
    uint64_t t = 0;
    double amplitude = 0.0;
  };
  double start_edge() const;
  double end_edge() const;

  size_t window_;
  size_t hop_;
  size_t lead_;  // hops kept at either end of a burst
  std::array<Point, kHistory> recent_{};  // ring of the last hops
  size_t recent_count_ = 0;
  std::array<Point, kHistory> opening_{};  // hops before and at the start of the burst
  size_t opening_count_ = 0;
  bool in_burst_ = false;
  uint64_t presence_start_ = 0;
  double peak_ = 0.0;
};

}  // namespace tavrin::media::inband
