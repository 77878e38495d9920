// Checks on received RTCP datagrams: the full compound test (RFC 3550 A.2, with
// a CNAME required), the reduced-size test (RFC 5506) for streams that run
// feedback, and the RFC 5761 test that tells RTCP from RTP on a shared port.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "rtp/rtp_error.hpp"

namespace tavrin::rtp {

// A regular compound: starts with SR or RR, every packet well-formed, lengths
// adding up to the datagram, a CNAME in the first chunk of some SDES.
std::expected<void, RtcpParseError> rtcp_validate_compound(std::span<const uint8_t> datagram);

// True when the datagram is a reduced-size one (it does not start with a
// report), false when it is a regular compound.
std::expected<bool, ReducedSizeError> rtcp_validate_reduced_size(std::span<const uint8_t> datagram,
                                                                  bool reduced_size_agreed);

// RTCP when the second byte is 192..223 (RFC 5761 section 4).
inline bool looks_like_rtcp(std::span<const uint8_t> datagram) {
  return datagram.size() >= 2 && (datagram[1] & 0xe0) == 0xc0;
}

}  // namespace tavrin::rtp
