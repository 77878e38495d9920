// VoipMetricsBlock: the RFC 3611 4.7 VoIP metrics report block as the stream
// fills it, and its writer, which puts it (or no block at all) into one XR
// packet. The fields are held in this order in memory; the wire order is the
// RFC's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tavrin::rtp {

// The receiver configuration byte (RFC 3611 4.7.6).
struct RxConfig {
  uint8_t plc = 0;      // 2 bits
  uint8_t jba = 0;      // 2 bits
  uint8_t jb_rate = 0;  // 4 bits

  uint8_t to_byte() const {
    return static_cast<uint8_t>(((plc & 3u) << 6) | ((jba & 3u) << 4) | (jb_rate & 15u));
  }
  friend bool operator==(const RxConfig&, const RxConfig&) = default;
};

// A value of 127 in the level, RERL, R factor and MOS fields means unavailable.
inline constexpr uint8_t kMetricUnavailable = 127;

struct VoipMetricsBlock {
  uint32_t ssrc = 0;
  uint16_t burst_duration_ms = 0;
  uint16_t gap_duration_ms = 0;
  uint16_t round_trip_delay_ms = 0;
  uint16_t end_system_delay_ms = 0;
  uint16_t jb_nominal_ms = 0;
  uint16_t jb_maximum_ms = 0;
  uint16_t jb_abs_max_ms = 0;
  uint8_t loss_rate = 0;      // in 1/256
  uint8_t discard_rate = 0;   // in 1/256
  uint8_t burst_density = 0;  // in 1/256
  uint8_t gap_density = 0;    // in 1/256
  int8_t signal_level_dbm0 = 0;
  int8_t noise_level_dbm0 = 0;
  uint8_t rerl_db = 0;
  uint8_t gmin = 0;
  uint8_t r_factor = 0;
  uint8_t ext_r_factor = 0;
  uint8_t mos_lq = 0;
  uint8_t mos_cq = 0;
  RxConfig rx_config{};

  friend bool operator==(const VoipMetricsBlock&, const VoipMetricsBlock&) = default;

  // An XR packet from sender_ssrc carrying this block: 44 bytes, or nothing
  // (and nothing written) when out is shorter.
  std::optional<size_t> write_xr(uint32_t sender_ssrc, std::span<uint8_t> out) const;
};

inline constexpr size_t kXrVoipMetricsLen = 44;
inline constexpr uint8_t kVoipMetricsBlockType = 7;
inline constexpr size_t kVoipMetricsBlockLen = 36;  // its 4-byte header and 8 words
inline constexpr size_t kXrEmptyLen = 8;

// An XR packet from sender_ssrc with the block, or with no block (8 bytes) when
// none is given; nothing when out is too short.
std::optional<size_t> write_xr(const VoipMetricsBlock* block, uint32_t sender_ssrc, std::span<uint8_t> out);

// One VoIP metrics block of an XR packet, from its block header on; none when
// it is not type 7, is shorter than 8 words, or runs past the bytes given.
std::optional<VoipMetricsBlock> read_voip_metrics(std::span<const uint8_t> block);

}  // namespace tavrin::rtp
