// The debug texts of a stream's statistics records: Quality, FeedbackCounts,
// Negotiated, VoipMetricsBlock and RxConfig, fields in their documented
// order.
#pragma once

#include <string>

#include "rtp/playout_buffer.hpp"
#include "rtp/rtcp_feedback_options.hpp"
#include "rtp/voip_metrics_block.hpp"

namespace tavrin::rtp {

void debug_append(std::string& out, const Quality& value);
void debug_append(std::string& out, const FeedbackCounts& value);
void debug_append(std::string& out, const Negotiated& value);
// plc and jba by their RFC 3611 names (Unspecified, Disabled, Enhanced,
// Standard; Unknown, Reserved, NonAdaptive, Adaptive).
void debug_append(std::string& out, const RxConfig& value);
void debug_append(std::string& out, const VoipMetricsBlock& value);

}  // namespace tavrin::rtp
