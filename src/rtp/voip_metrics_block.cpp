// The XR packet writer for the VoIP metrics block.
#include "rtp/voip_metrics_block.hpp"

#include "rtp/rtcp_packet.hpp"
#include "util/bytes.hpp"

namespace tavrin::rtp {


// Writes an RTCP extended report at fixed offsets in network byte order, and reads the metrics
// block back from the same layout. The size is checked before the first byte is written, so a
// short buffer stays untouched. The reader starts at the block header, so its offsets are 8 lower
// than the writer's, and a field moved in one must be moved in the other.
std::optional<size_t> write_xr(const VoipMetricsBlock* block, uint32_t sender_ssrc, std::span<uint8_t> out) {
  const size_t len = block ? kXrVoipMetricsLen : kXrEmptyLen;
  if (out.size() < len) return std::nullopt;
  uint8_t* p = out.data();
  p[0] = 0x80;
  p[1] = kRtcpExtendedReport;
  // RTCP counts length in 32-bit words minus one: 44 bytes give 10, and the empty 8-byte packet
  // gives 1.
  util::store_be16(p + 2, static_cast<uint16_t>(len / 4 - 1));
  util::store_be32(p + 4, sender_ssrc);
  if (!block) return len;
  const VoipMetricsBlock& b = *block;
  p[8] = kVoipMetricsBlockType;
  p[9] = 0;
  // Counts the words after the block's own 4-byte header, 32 bytes here.
  util::store_be16(p + 10, 8);
  util::store_be32(p + 12, b.ssrc);
  p[16] = b.loss_rate;
  p[17] = b.discard_rate;
  p[18] = b.burst_density;
  p[19] = b.gap_density;
  util::store_be16(p + 20, b.burst_duration_ms);
  util::store_be16(p + 22, b.gap_duration_ms);
  util::store_be16(p + 24, b.round_trip_delay_ms);
  util::store_be16(p + 26, b.end_system_delay_ms);
  // The cast keeps the two's complement bits, so -20 goes out as 236 and the reader's cast to
  // int8_t restores it.
  p[28] = static_cast<uint8_t>(b.signal_level_dbm0);
  p[29] = static_cast<uint8_t>(b.noise_level_dbm0);
  p[30] = b.rerl_db;
  p[31] = b.gmin;
  p[32] = b.r_factor;
  p[33] = b.ext_r_factor;
  p[34] = b.mos_lq;
  p[35] = b.mos_cq;
  p[36] = b.rx_config.to_byte();
  p[37] = 0;
  util::store_be16(p + 38, b.jb_nominal_ms);
  util::store_be16(p + 40, b.jb_maximum_ms);
  util::store_be16(p + 42, b.jb_abs_max_ms);
  return len;
}

std::optional<size_t> VoipMetricsBlock::write_xr(uint32_t sender_ssrc, std::span<uint8_t> out) const {
  // The qualifier is needed because the plain name would find this member instead of the free
  // function.
  return rtp::write_xr(this, sender_ssrc, out);
}

std::optional<VoipMetricsBlock> read_voip_metrics(std::span<const uint8_t> block) {
  // The size test comes first, so an empty span is refused before its type byte is read.
  if (block.size() < kVoipMetricsBlockLen || block[0] != kVoipMetricsBlockType) return std::nullopt;
  if (util::load_be16(block.data() + 2) < 8) return std::nullopt;
  const uint8_t* p = block.data();  // offset 0 is offset 8 of the XR packet written above
  VoipMetricsBlock b;
  b.ssrc = util::load_be32(p + 4);
  b.loss_rate = p[8];
  b.discard_rate = p[9];
  b.burst_density = p[10];
  b.gap_density = p[11];
  b.burst_duration_ms = util::load_be16(p + 12);
  b.gap_duration_ms = util::load_be16(p + 14);
  b.round_trip_delay_ms = util::load_be16(p + 16);
  b.end_system_delay_ms = util::load_be16(p + 18);
  b.signal_level_dbm0 = static_cast<int8_t>(p[20]);
  b.noise_level_dbm0 = static_cast<int8_t>(p[21]);
  b.rerl_db = p[22];
  b.gmin = p[23];
  b.r_factor = p[24];
  b.ext_r_factor = p[25];
  b.mos_lq = p[26];
  b.mos_cq = p[27];
  // Undoes to_byte(): 0xE5 splits into plc 3, jba 2 and jb_rate 5.
  b.rx_config = RxConfig{.plc = static_cast<uint8_t>(p[28] >> 6),
                         .jba = static_cast<uint8_t>((p[28] >> 4) & 3),
                         .jb_rate = static_cast<uint8_t>(p[28] & 15)};
  b.jb_nominal_ms = util::load_be16(p + 30);
  b.jb_maximum_ms = util::load_be16(p + 32);
  b.jb_abs_max_ms = util::load_be16(p + 34);
  return b;
}

}  // namespace tavrin::rtp
