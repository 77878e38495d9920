// EndpointConfig: what an endpoint is built with and never changes afterwards
// (RFC 3261's T1, T2 and T4, the parse and SDP limits, the admission limits,
// the inputs of the datagram size rule, keep-alives and Via rport), its
// defaults, and EndpointConfigError, the refusal of a configuration whose
// timers would re-arm at the same instant forever. Also sixty_four_t1, the
// saturating 64 x T1 of timers B, F, H, J and M.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/sdp/parser.hpp"
#include "core/sip/parser.hpp"
#include "util/time.hpp"

namespace tavrin::endpoint {

struct Timers {
  util::Duration t1 = util::Duration::from_millis(500);
  util::Duration t2 = util::Duration::from_secs(4);
  util::Duration t4 = util::Duration::from_secs(5);
};

// When the send path writes the compact header names of RFC 3261.
enum class CompactHeaders : uint8_t { Never = 0, WhenTooLarge = 1, Always = 2 };

struct EndpointConfig {
  sdp::SdpLimits sdp_limits;
  uint64_t diagnostic_decisions = 64;
  uint64_t diagnostic_records = 32;
  // CRLF keep-alive interval of stream transports without their own; none
  // means no keep-alives.
  std::optional<util::Duration> keepalive_interval = util::Duration::from_secs(25);
  Timers timers;
  uint64_t max_server_transactions = 256;
  uint64_t max_dialogs = 128;
  sip::ParseLimits parse_limits = sip::ParseLimits::defaults();
  std::optional<uint32_t> path_mtu;
  std::optional<uint32_t> datagram_without_stream_bytes;
  uint32_t datagram_headroom = 200;
  uint32_t datagram_limit_without_mtu = 1300;
  CompactHeaders compact_headers = CompactHeaders::WhenTooLarge;
  bool strict_line_endings = false;
  bool rport = true;
};

class EndpointConfigError {
 public:
  enum Kind : uint8_t {
    ZeroRetransmitTimer = 0,
    ZeroKeepalive = 1,
  };

  constexpr EndpointConfigError(Kind kind) : kind_(kind) {}
  constexpr Kind kind() const { return kind_; }
  std::string_view text() const;
  friend constexpr bool operator==(const EndpointConfigError&, const EndpointConfigError&) = default;

 private:
  Kind kind_;
};

// Refuses a zero T1 or T2 (first), then a present but zero keep-alive interval.
std::expected<void, EndpointConfigError> check_config(const EndpointConfig& config);

// 64 times `d`; the largest duration ("never") once the seconds would pass 2^58 - 1.
util::Duration sixty_four_t1(util::Duration d);

}  // namespace tavrin::endpoint
