// RtpStream::voip_metrics: the RFC 3611 4.7 VoIP metrics of what the stream
// received, from its playout buffer's RFC 3611 counts (Appendix A.2), its
// round trip and the far end's end-system delay, scored by the E-model.
#include <algorithm>

#include "rtp/rtp_stream.hpp"

namespace tavrin::rtp {

namespace {

// The block's delay fields hold 16 bits, so a longer delay stops at 65535 instead of wrapping to a
// small one.
uint16_t ms16(uint64_t ms) { return static_cast<uint16_t>(std::min<uint64_t>(ms, 65535)); }

// A share in 256ths: 1 of 4 gives 64. A whole of 0 gives 0, and a full share gives 255, since 256
// would wrap to 0 in the byte.
uint8_t in_256ths(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  // part x 256 / whole without overflow: whole parts first, then the rest.
  const uint64_t quotient = part / whole;
  if (quotient >= 1) return 255;
  const double scaled = static_cast<double>(part) * 256.0 / static_cast<double>(whole);
  const uint64_t exact = part <= UINT64_MAX / 256 ? part * 256 / whole : static_cast<uint64_t>(scaled);
  return static_cast<uint8_t>(std::min<uint64_t>(exact, 255));
}

uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t mul_sat(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

}  // namespace

std::optional<VoipMetricsBlock> RtpStream::voip_metrics(const EmodelInput& codec) const {
  // The block names the source it describes, so there is none until a remote SSRC is known.
  if (!remote_ssrc_) return std::nullopt;
  const uint32_t clock_rate = std::max<uint32_t>(playout_.clock_rate(), 1);
  const uint64_t frame_ticks = playout_.frame_ticks();
  // Milliseconds of one frame, the unit that turns the packet counts below into durations: 160
  // ticks at 8000 Hz give 20.
  const uint64_t m = frame_ticks * 1000 / clock_rate;
  const Rfc3611Counts rfc = playout_.rfc3611_counts();
  const BurstGapCounts& c = rfc.burst_gap;
  const Quality quality = playout_.quality();

  VoipMetricsBlock block;
  block.ssrc = *remote_ssrc_;
  block.loss_rate = in_256ths(rfc.rfc_lost, rfc.expected);
  block.discard_rate = in_256ths(rfc.rfc_discarded, rfc.expected);
  block.gap_density = in_256ths(c.c14, add_sat(c.c11, c.c14));
  if (c.c13 > 0) {
    const double c13 = static_cast<double>(c.c13), c22 = static_cast<double>(c.c22);
    const double c23 = static_cast<double>(c.c23), c33 = static_cast<double>(c.c33);
    // Transition probabilities between the received and lost states inside bursts. With c13 = 1,
    // c22 = 2, c23 = 2 and c33 = 1 both are 0.5, so the density is 256 x 0.5 / 1 = 128.
    const double p32 = c13 + c23 + c33 > 0 ? c23 / (c13 + c23 + c33) : 0.0;
    const double p23 = c22 + c23 > 0 ? 1.0 - c22 / (c22 + c23) : 1.0;
    const double density = p23 + p32 > 0 ? 256.0 * p23 / (p23 + p32) : 0.0;
    block.burst_density = static_cast<uint8_t>(std::clamp(density, 0.0, 255.0));
    // c13 counts the bursts, so dividing by it gives the mean gap. With c11 = 90, c14 = 5, c13 = 5
    // and m = 20 this is 100 x 20 / 5 = 400 ms.
    const uint64_t gap = mul_sat(add_sat(add_sat(c.c11, c.c14), c.c13), m) / c.c13;
    uint64_t total = add_sat(c.c11, c.c14);
    total = add_sat(total, mul_sat(c.c13, 2));
    total = add_sat(total, c.c22);
    total = add_sat(total, mul_sat(c.c23, 2));
    total = add_sat(total, c.c33);
    // Mean length of a gap and its burst together; taking the gap away leaves the burst. A total
    // of 120 packets in the case above gives 480 ms, so a burst of 80 ms.
    const uint64_t all = mul_sat(total, m) / c.c13;
    block.gap_duration_ms = ms16(gap);
    block.burst_duration_ms = ms16(all > gap ? all - gap : 0);
  } else {
    // No burst has ended: the whole call is one gap.
    block.gap_duration_ms = c.run_lost == 1 ? ms16(mul_sat(rfc.expected, m)) : 0;
  }
  block.round_trip_delay_ms = ms16(round_trip_ ? round_trip_->as_millis() : 0);
  const uint64_t target_ms = quality.target_delay.as_millis();
  block.end_system_delay_ms = ms16(add_sat(target_ms, m));
  block.jb_nominal_ms = ms16(target_ms);
  block.jb_maximum_ms = ms16(quality.delay.as_millis());
  block.jb_abs_max_ms = ms16(mul_sat(uint64_t{playout_.max_delay()}, frame_ticks) * 1000 / clock_rate);
  block.signal_level_dbm0 = static_cast<int8_t>(kMetricUnavailable);
  block.noise_level_dbm0 = static_cast<int8_t>(kMetricUnavailable);
  block.rerl_db = kMetricUnavailable;
  block.gmin = c.gmin;
  block.rx_config = RxConfig{.plc = 0, .jba = 3, .jb_rate = 0};

  const uint32_t far_end_delay = remote_voip_metrics_ ? remote_voip_metrics_->end_system_delay_ms : 0;
  EmodelInput input = codec;
  // One-way delay as half of the full loop: 40 ms at the far end, 60 ms here and a round trip of
  // 100 ms give 100 ms. The far end's part counts as 0 until its own metrics arrive.
  input.ta_ms = (far_end_delay + block.end_system_delay_ms + block.round_trip_delay_ms) / 2;
  // 0.390625 is 100 / 256, which turns the 256ths into percent: a loss rate of 64 becomes 25.
  input.ppl = (block.loss_rate + block.discard_rate) * 0.390625;
  input.burst_r = 1.0;
  const CallQualityScore score = call_quality_score(input);
  block.r_factor = score.r_factor;
  block.ext_r_factor = score.ext_r_factor;
  block.mos_lq = score.mos_lq;
  block.mos_cq = score.mos_cq;
  return block;
}

}  // namespace tavrin::rtp
