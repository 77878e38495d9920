// The RTP port range and its refusals.
#include "engine/rtp_port_range.hpp"

#include "diag/state_text.hpp"
#include "util/text.hpp"

namespace tavrin::engine {

std::string RtpPortRangeError::text() const {
  switch (kind) {
    case Kind::StartsAtZero: return "an RTP port range cannot start at port 0";
    case Kind::EndsBeforeStart:
      return util::format("the RTP port range {}..{} ends before it starts", {first, last});
    case Kind::NoPair:
      return util::format(
          "the RTP port range {}..{} holds no even port with the odd port above it for RTCP, so it holds no call",
          {first, last});
  }
  return {};
}

std::expected<RtpPortRange, RtpPortRangeError> RtpPortRange::make(uint16_t first, uint16_t last) {
  using Kind = RtpPortRangeError::Kind;
  if (first == 0) return std::unexpected(RtpPortRangeError{Kind::StartsAtZero, first, last});
  if (last < first) return std::unexpected(RtpPortRangeError{Kind::EndsBeforeStart, first, last});
  if (RtpPortRange(first, last).pair_count() == 0) return std::unexpected(RtpPortRangeError{Kind::NoPair, first, last});
  return RtpPortRange(first, last);
}

uint32_t RtpPortRange::pair_count() const { return static_cast<uint32_t>(diag::rtp_port_pairs(first_, last_)); }

}  // namespace tavrin::engine
