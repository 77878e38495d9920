// RtcpPacket: the reader's view of one RTCP packet (RFC 3550 6.4 to 6.6, RFC
// 3611 XR), borrowed from the datagram. Report blocks, SDES chunks, BYE sources
// and XR blocks stay as bytes; the reader only checks that they fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "rtp/rtp_error.hpp"

namespace tavrin::rtp {

inline constexpr uint8_t kRtcpSenderReport = 200;
inline constexpr uint8_t kRtcpReceiverReport = 201;
inline constexpr uint8_t kRtcpSdes = 202;
inline constexpr uint8_t kRtcpBye = 203;
inline constexpr uint8_t kRtcpTransportFeedback = 205;
inline constexpr uint8_t kRtcpPayloadFeedback = 206;
inline constexpr uint8_t kRtcpExtendedReport = 207;
inline constexpr uint8_t kSdesCname = 1;

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp_timestamp = 0;
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  // RC x 24 bytes, from offset 28 of the packet.
  std::span<const uint8_t> report_blocks{};
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  // RC x 24 bytes, from offset 8 of the packet.
  std::span<const uint8_t> report_blocks{};
};

struct Sdes {
  // The chunks as walked, from offset 4 of the packet.
  std::span<const uint8_t> chunks{};
  uint8_t chunk_count = 0;
};

struct Bye {
  // SC x 4 bytes.
  std::span<const uint8_t> sources{};
  std::optional<std::string_view> reason{};
};

struct ExtendedReport {
  uint32_t ssrc = 0;
  // The report blocks that follow the sender SSRC.
  std::span<const uint8_t> blocks{};
};

// Any packet type other than 200, 201, 202, 203 and 207.
struct OtherRtcp {
  uint8_t packet_type = 0;
};

struct RtcpPacket {
  std::variant<SenderReport, ReceiverReport, Sdes, Bye, ExtendedReport, OtherRtcp> body{};

  // Reads one packet whose bytes (4 x (length field + 1)) the caller has
  // already cut from its datagram.
  static std::expected<RtcpPacket, RtcpParseError> parse(std::span<const uint8_t> packet);
};

}  // namespace tavrin::rtp
