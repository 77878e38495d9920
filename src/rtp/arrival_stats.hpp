// ArrivalStats: the playout buffer's delay measurement. It follows each
// packet's transit time (arrival minus RTP timestamp) against the smallest
// transit seen over two windows of 512 packets, keeps a 64-bin histogram of the
// delay in frames (halved every 128 packets), learns the frame length from
// repeated timestamp steps, and keeps the RFC 3550 interarrival jitter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrin::rtp {

class ArrivalStats {
 public:
  static constexpr size_t kBins = 64;

  ArrivalStats(uint32_t clock_rate, uint32_t frame_ticks);

  // One arrival: sequence s, timestamp ts, arrival time in timestamp units.
  // With the marker set, a rise of the path's delay beyond limit (in timestamp
  // units) restarts the minimum windows.
  void record(uint16_t sequence, uint32_t timestamp, uint32_t arrival, bool marker, uint32_t limit);

  // The delay level in frames that 98 % of the histogram reaches (1 for an
  // empty histogram, 64 when no bin reaches it).
  uint16_t level() const;

  // Forgets the transit, the windows, the frame-length learning; keeps the
  // histogram, the frame length and the jitter.
  void restart();

  uint32_t jitter_x16() const { return jitter_; }
  uint32_t frame_len() const { return frame_len_; }
  uint32_t observations() const { return observations_; }
  void reset_observations() { observations_ = 0; }
  const std::array<uint32_t, kBins>& bins() const { return bins_; }
  uint32_t total() const { return total_; }

 private:
  // Every 128 packets: the histogram halved.
  [[gnu::cold, gnu::noinline]] void halve_bins();

  bool have_transit_ = false;
  int32_t last_transit_ = 0;
  uint32_t jitter_ = 0;
  bool current_min_valid_ = false;
  int32_t current_min_ = 0;
  bool previous_min_valid_ = false;
  int32_t previous_min_ = 0;
  uint32_t window_count_ = 0;
  uint32_t clock_rate_;
  uint32_t frame_len_;
  uint32_t candidate_step_ = 0;
  uint8_t repeats_ = 0;
  uint16_t last_sequence_ = 0;
  uint32_t last_timestamp_ = 0;
  bool have_last_ = false;
  std::array<uint32_t, kBins> bins_{};
  uint32_t total_ = 0;
  uint32_t decay_count_ = 0;
  uint32_t observations_ = 0;
};

}  // namespace tavrin::rtp
