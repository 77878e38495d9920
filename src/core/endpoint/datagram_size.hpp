// The datagram size rule of RFC 3261 section 18.1.1: a request fits a UDP
// datagram when it stays below the path MTU less the headroom (200 bytes)
// by at least one byte, or, with the MTU unknown, when it is at most 1300
// bytes. datagram_limit is the largest size that fits, as decisions and the
// TransportWanted event report it (0 when the MTU leaves no room at all).
#pragma once

#include <cstdint>

#include "core/endpoint/endpoint_config.hpp"

namespace tavrin::endpoint {

inline uint32_t datagram_limit(const EndpointConfig& config) {
  if (!config.path_mtu) return config.datagram_limit_without_mtu;
  if (*config.path_mtu <= config.datagram_headroom) return 0;
  return *config.path_mtu - config.datagram_headroom - 1;
}

inline bool fits_datagram(const EndpointConfig& config, uint64_t size) {
  if (size >= (uint64_t{1} << 32)) return false;
  if (config.path_mtu && *config.path_mtu <= config.datagram_headroom) return false;
  return size <= datagram_limit(config);
}

}  // namespace tavrin::endpoint
