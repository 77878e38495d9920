// Writers of the RTCP packets this library sends: the compound (SR or RR, SDES,
// an optional XR and an optional BYE, in that order; RFC 3550, RFC 3611) and the
// generic NACK (RFC 4585 6.2.1). Every check runs before the first byte is
// written; the compound is described by views, so writing never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "rtp/rtp_error.hpp"
#include "rtp/rtcp_packet.hpp"  // packet types and SDES item types
#include "rtp/voip_metrics_block.hpp"

namespace tavrin::rtp {

// One reception report (RFC 3550 6.4.1), 24 bytes on the wire.
struct ReportBlock {
  uint32_t ssrc = 0;
  // Clamped to -8388608..8388607 and written as 24-bit two's complement.
  int32_t cumulative_lost = 0;
  uint32_t extended_highest_sequence = 0;
  uint32_t jitter = 0;
  uint32_t last_sr = 0;
  uint32_t delay_since_last_sr = 0;
  uint8_t fraction_lost = 0;
};

struct SenderInfo {
  uint64_t ntp_timestamp = 0;  // 32.32 fixed point
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
};

struct SdesItem {
  uint8_t type = 0;
  std::string_view text{};  // at most 255 bytes
};

struct SdesChunk {
  uint32_t ssrc = 0;
  std::span<const SdesItem> items{};
};

struct XrReport {
  uint32_t sender_ssrc = 0;
  // With no block the XR packet is its 8-byte header alone.
  std::optional<VoipMetricsBlock> block{};
};

struct ByeReport {
  std::span<const uint32_t> ssrcs{};  // at most 31
  std::optional<std::string_view> reason{};  // at most 255 bytes
};

struct RtcpCompound {
  // Present: the compound starts with an SR; absent: with an RR.
  std::optional<SenderInfo> sender{};
  uint32_t reporter_ssrc = 0;
  std::span<const ReportBlock> report_blocks{};  // at most 31
  std::span<const SdesChunk> sdes{};             // at most 31; one must hold a CNAME
  std::optional<XrReport> xr{};
  std::optional<ByeReport> bye{};

  size_t encoded_len() const;
  std::expected<size_t, RtcpError> write(std::span<uint8_t> out) const;
};

struct NackEntry {
  uint16_t pid = 0;
  uint16_t blp = 0;
  friend bool operator==(const NackEntry&, const NackEntry&) = default;
};

struct GenericNack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::span<const NackEntry> entries{};  // not empty
};

std::expected<size_t, RtcpError> write_generic_nack(const GenericNack& nack, std::span<uint8_t> out);

}  // namespace tavrin::rtp
