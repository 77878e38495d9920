// StreamStatistics: what one call's media stream has cost and is costing now,
// as the call media session reports it, and the headroom score the interface
// shows for it.
#pragma once

#include <cstdint>
#include <optional>

#include "media/codec_kind.hpp"
#include "rtp/playout_buffer.hpp"
#include "rtp/rtcp_feedback_options.hpp"
#include "rtp/voip_metrics_block.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

struct StreamStatistics {
  media::CodecKind codec = media::CodecKind::Pcmu;
  rtp::Quality quality{};
  std::optional<util::Duration> round_trip;  // absent until RTCP measured one
  uint64_t packets_sent = 0;
  uint64_t octets_sent = 0;
  uint64_t fec_recovered = 0;
  util::Duration silent_for{};
  std::optional<rtp::VoipMetricsBlock> voip_metrics;
  std::optional<rtp::Negotiated> feedback;  // present when RTP/AVPF was agreed
  rtp::FeedbackCounts feedback_counts{};
};

// 100 for a flawless stream down to 0 for an unusable one (not a MOS):
// 100 x (1 - min(1, max(loss % / 20, 2 x playout delay in s, round trip in s / 0.8))),
// the round-trip term 0 while no round trip is known.
float headroom_score(const StreamStatistics& statistics);

}  // namespace tavrin::engine
