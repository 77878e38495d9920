// FeedbackState: what a stream running RTP/AVPF (RFC 4585) keeps: the agreed
// options, the report timing, the sequence numbers it waits for and will ask
// for in a generic NACK, and the counts of feedback sent and received.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "rtp/rtcp_feedback_options.hpp"
#include "rtp/rtcp_interval.hpp"
#include "rtp/rtcp_writer.hpp"

namespace tavrin::rtp {

inline constexpr size_t kMaxMissing = 64;

// The generic NACK entries built from the missing list: at most one per number.
struct NackList {
  std::array<NackEntry, kMaxMissing> entries{};
  size_t count = 0;
  std::span<const NackEntry> view() const { return {entries.data(), count}; }
  // The packets named: each entry 1 plus the set bits of its BLP.
  uint64_t packets() const;
};

class FeedbackState {
 public:
  FeedbackState(const Negotiated& options, FeedbackTiming timing) : options_(options), timing_(timing) {}

  // Each sequence number the stream accepts. True when it asked for an early report.
  bool track_loss(uint16_t sequence, util::Duration now);
  // The entries for the missing list, which it empties (RFC 4585 6.2.1).
  NackList build_nack();
  // After a datagram went out: whether it was reduced-size, and its NACK.
  void count_sent(bool reduced_size, const NackList& nack);
  // Forgets the loss tracking (a far end that restarted its sequence).
  void reset_loss_tracking();
  // New options; an end to generic NACK empties the missing list.
  void update(const Negotiated& options);

  std::span<const uint16_t> missing() const { return {missing_.data(), missing_count_}; }
  const Negotiated& options() const { return options_; }
  FeedbackTiming& timing() { return timing_; }
  const FeedbackTiming& timing() const { return timing_; }
  FeedbackCounts& counts() { return counts_; }
  const FeedbackCounts& counts() const { return counts_; }
  bool compound_sent() const { return compound_sent_; }

 private:
  std::array<uint16_t, kMaxMissing> missing_{};
  size_t missing_count_ = 0;
  Negotiated options_;
  FeedbackTiming timing_;
  FeedbackCounts counts_{};
  std::optional<uint16_t> last_seen_;
  bool compound_sent_ = false;
};

// Counts the generic NACKs in a received datagram that ask this stream
// (media SSRC = ssrc) for packets.
void count_received_nacks(uint32_t ssrc, FeedbackCounts& counts, std::span<const uint8_t> datagram);

}  // namespace tavrin::rtp
