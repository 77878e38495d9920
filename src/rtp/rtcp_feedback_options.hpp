// The RTCP feedback options two ends agreed for a stream running RTP/AVPF
// (RFC 4585), and the stream's feedback counters.
#pragma once

#include <cstdint>

#include "util/time.hpp"

namespace tavrin::rtp {

struct Negotiated {
  util::Duration trr_interval{};  // zero when no trr-int was agreed
  bool generic_nack = false;
  bool reduced_size = false;
};

// Saturating counters of the feedback a stream sent and received.
struct FeedbackCounts {
  uint64_t nacks_sent = 0;
  uint64_t packets_nacked = 0;
  uint64_t nacks_received = 0;
  uint64_t packets_asked_for = 0;
  uint64_t early_packets = 0;
  uint64_t reduced_size_packets = 0;
  uint64_t suppressed = 0;
};

}  // namespace tavrin::rtp
