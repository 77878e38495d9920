// The configuration check of an endpoint and the saturating 64 x T1.
#include "core/endpoint/endpoint_config.hpp"

namespace tavrin::endpoint {

std::string_view EndpointConfigError::text() const {
  switch (kind_) {
    case ZeroRetransmitTimer:
      return "timers.t1 and timers.t2 must both be greater than zero, or a retransmit timer re-arms at the same "
             "instant forever";
    case ZeroKeepalive:
      return "keepalive_interval must be greater than zero, or None for no keep-alives, or a ping re-arms at the "
             "same instant forever";
  }
  return "";
}

std::expected<void, EndpointConfigError> check_config(const EndpointConfig& config) {
  if (config.timers.t1.is_zero() || config.timers.t2.is_zero()) {
    return std::unexpected(EndpointConfigError::ZeroRetransmitTimer);
  }
  if (config.keepalive_interval && config.keepalive_interval->is_zero()) {
    return std::unexpected(EndpointConfigError::ZeroKeepalive);
  }
  return {};
}

util::Duration sixty_four_t1(util::Duration d) {
  constexpr uint64_t kLargestSecs = (uint64_t{1} << 58) - 1;
  if (d.secs() > kLargestSecs) return util::Duration::never();
  return d.saturating_mul(64);
}

}  // namespace tavrin::endpoint
