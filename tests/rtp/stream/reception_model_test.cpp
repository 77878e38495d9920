// Reception figures against an independent model: a stream of packets with
// random loss, duplication, reordering and network jitter is fed to the
// stream and to a plain model of RFC 3550 (extended sequence numbers unwrapped
// by nearest distance, expected = highest - first + 1, jitter as the running
// mean J += (|D| - J) / 16 in floating point). The XR VoIP metrics of the
// same run are checked against the loss the link made.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "rtp/rtp_header.hpp"
#include "rtp/rtp_stream.hpp"
#include "stream_support.hpp"

namespace tavrin::rtp {
namespace {

using test::ms;

const util::SocketAddress kPeer = test::addr("192.0.2.20:5004");

struct Arrival {
  uint16_t sequence;
  uint32_t timestamp;
  double at_seconds;
};

// The independent model.
struct Rfc3550Model {
  bool started = false;
  int64_t first = 0, highest = 0, last_extended = 0;
  uint64_t received = 0;
  double jitter = 0;
  bool have_transit = false;
  double last_transit = 0;

  void take(const Arrival& a, double clock_rate) {
    int64_t extended = a.sequence;
    if (started) {
      // The extended number nearest the last one.
      const int64_t base = last_extended - (last_extended & 0xffff);
      int64_t best = base + a.sequence;
      for (int64_t candidate : {best - 65536, best + 65536}) {
        if (std::llabs(candidate - last_extended) < std::llabs(best - last_extended)) best = candidate;
      }
      extended = best;
    } else {
      first = highest = extended;
      started = true;
    }
    last_extended = extended;
    highest = std::max(highest, extended);
    ++received;
    const double transit = a.at_seconds * clock_rate - static_cast<double>(a.timestamp);
    if (have_transit) jitter += (std::fabs(transit - last_transit) - jitter) / 16.0;
    have_transit = true;
    last_transit = transit;
  }
  int64_t expected() const { return highest - first + 1; }
};

std::vector<Arrival> lossy_run(uint64_t seed, int packets, double loss, double duplicate, double reorder,
                               double jitter_ms) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Arrival> arrivals;
  const uint16_t first = 65000;  // the run wraps the sequence numbers
  for (int i = 0; i < packets; ++i) {
    const Arrival a{static_cast<uint16_t>(first + i), 0x7fff0000u + 160u * static_cast<uint32_t>(i),
                    0.020 * i + 0.040 + jitter_ms / 1000.0 * unit(rng) + (unit(rng) < reorder ? 0.045 : 0.0)};
    // The first two always arrive, so that both sides start from the same packet.
    if (i >= 2 && unit(rng) < loss) continue;
    arrivals.push_back(a);
    if (unit(rng) < duplicate) arrivals.push_back({a.sequence, a.timestamp, a.at_seconds + 0.001});
  }
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const Arrival& x, const Arrival& y) { return x.at_seconds < y.at_seconds; });
  return arrivals;
}

util::Duration seconds(double s) { return util::Duration::from_nanos(static_cast<uint64_t>(std::llround(s * 1e9))); }

void feed(RtpStream& stream, const Arrival& a) {
  const std::vector<uint8_t> payload(160, 0xd5);
  RtpHeader header{.payload = payload, .timestamp = a.timestamp, .ssrc = 0xfeed, .sequence = a.sequence};
  std::vector<uint8_t> bytes(header.encoded_len());
  header.write(bytes);
  stream.receive_rtp(bytes, bytes.size(), kPeer, seconds(a.at_seconds));
}

TEST(ReceptionModel, LossAndJitterMatchAnIndependentModel) {
  struct Case {
    double loss, duplicate, reorder, jitter_ms;
  };
  const Case cases[] = {{0.0, 0.0, 0.0, 0.0}, {0.05, 0.0, 0.0, 10.0}, {0.05, 0.03, 0.02, 30.0}, {0.2, 0.01, 0.1, 5.0}};
  uint64_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "loss " << c.loss << " dup " << c.duplicate << " reorder " << c.reorder
                                    << " jitter " << c.jitter_ms << " ms");
    const std::vector<Arrival> arrivals = lossy_run(seed++, 5000, c.loss, c.duplicate, c.reorder, c.jitter_ms);
    RtpStream stream(test::stream_config(1), 0.5);
    Rfc3550Model model;
    // The stream's first packet only starts probation: the model starts at the second.
    feed(stream, arrivals[0]);
    for (size_t i = 1; i < arrivals.size(); ++i) {
      feed(stream, arrivals[i]);
      model.take(arrivals[i], 8000);
    }
    EXPECT_EQ(stream.received(), model.received);
    EXPECT_EQ(static_cast<int64_t>(stream.expected()), model.expected());
    EXPECT_EQ(stream.cumulative_lost(), model.expected() - static_cast<int64_t>(model.received));
    EXPECT_EQ(stream.extended_max_sequence(), static_cast<uint32_t>(model.highest));
    // Integer and floating jitter agree to within a timestamp unit or two.
    EXPECT_NEAR(static_cast<double>(stream.jitter()), model.jitter, 2.0);
  }
}

TEST(VoipMetrics, FollowTheLossTheLinkMade) {
  RtpStream stream(test::stream_config(1), 0.5);
  EXPECT_FALSE(stream.voip_metrics({.present = true, .bpl = 25.1}).has_value()) << "no far end yet";
  // 1000 frames, 5 lost far apart, played as they come.
  const std::vector<int> lost = {100, 300, 500, 700, 900};
  for (int i = 0; i < 1000; ++i) {
    if (std::find(lost.begin(), lost.end(), i) == lost.end()) {
      feed(stream, {static_cast<uint16_t>(i), 160u * static_cast<uint32_t>(i), 0.020 * i});
    }
    stream.playout_next(false);
  }
  for (int i = 0; i < 10; ++i) stream.playout_next(false);
  const std::optional<VoipMetricsBlock> block = stream.voip_metrics({.present = true, .ie = 0, .bpl = 25.1});
  ASSERT_TRUE(block);
  EXPECT_EQ(block->ssrc, 0xfeedu);
  const Rfc3611Counts counts = stream.playout().rfc3611_counts();
  EXPECT_EQ(counts.rfc_lost, 5u);
  EXPECT_EQ(block->loss_rate, 5 * 256 / counts.expected);
  EXPECT_EQ(block->loss_rate, 1);
  EXPECT_EQ(block->discard_rate, 0);
  EXPECT_EQ(block->signal_level_dbm0, 127);
  EXPECT_EQ(block->rerl_db, 127);
  EXPECT_EQ(block->gmin, 16);
  EXPECT_EQ(block->rx_config, (RxConfig{0, 3, 0}));
  // No burst ended: the whole call is one gap of expected frames of 20 ms.
  EXPECT_EQ(counts.burst_gap.c13, 0u);
  EXPECT_EQ(block->burst_density, 0);
  EXPECT_EQ(block->gap_duration_ms, std::min<uint64_t>(counts.expected * 20, 65535));
  EXPECT_EQ(block->end_system_delay_ms, block->jb_nominal_ms + 20);
  EXPECT_EQ(block->jb_abs_max_ms, 25 * 20);
  // The score is the E-model's of the block's own figures.
  const CallQualityScore score = call_quality_score(
      {.present = true, .ie = 0, .bpl = 25.1, .ppl = (block->loss_rate + block->discard_rate) * 0.390625,
       .burst_r = 1, .ta_ms = block->end_system_delay_ms / 2u});
  EXPECT_EQ(block->r_factor, score.r_factor);
  EXPECT_EQ(block->mos_lq, score.mos_lq);
  EXPECT_EQ(block->mos_cq, score.mos_cq);
  EXPECT_EQ(block->ext_r_factor, 127);
  // A codec without E-model parameters: the four quality fields are unavailable.
  const std::optional<VoipMetricsBlock> other = stream.voip_metrics({.present = false});
  EXPECT_EQ(other->r_factor, 127);
  EXPECT_EQ(other->mos_cq, 127);
}

TEST(VoipMetrics, BurstsAndTheFarEndsDelayEnterTheBlock) {
  RtpStreamConfig config = test::stream_config(0x1111);
  config.voip_metrics = true;
  RtpStream stream(config, 0.5);
  // A burst of 8 losses, ended by a later loss: c13 > 0.
  for (int i = 0; i < 600; ++i) {
    if ((i < 300 || i >= 308) && i != 500) feed(stream, {static_cast<uint16_t>(i), 160u * static_cast<uint32_t>(i), 0.020 * i});
    stream.playout_next(false);
  }
  for (int i = 0; i < 10; ++i) stream.playout_next(false);
  const VoipMetricsBlock near_only = *stream.voip_metrics({.present = true, .bpl = 25.1});
  EXPECT_GT(near_only.burst_density, 0);
  EXPECT_GT(near_only.burst_duration_ms, 0);
  EXPECT_GT(near_only.gap_duration_ms, 0);
  // The far end reports an end-system delay of 400 ms: Ta grows by 200 ms.
  VoipMetricsBlock far{.ssrc = 0x1111, .end_system_delay_ms = 400};
  std::vector<uint8_t> rr(256);
  const SdesItem cname{kSdesCname, "far@192.0.2.20"};
  const SdesChunk chunk{0xfeed, {&cname, 1}};
  RtcpCompound compound;
  compound.reporter_ssrc = 0xfeed;
  compound.sdes = {&chunk, 1};
  compound.xr = XrReport{0xfeed, far};
  rr.resize(*compound.write(rr));
  ASSERT_EQ(stream.receive_rtcp(rr, rr.size(), kPeer, ms(20000), 0).kind, RtcpOutcomeKind::Processed);
  ASSERT_TRUE(stream.remote_voip_metrics());
  EXPECT_EQ(stream.remote_voip_metrics()->end_system_delay_ms, 400);
  const VoipMetricsBlock with_far = *stream.voip_metrics({.present = true, .bpl = 25.1});
  EXPECT_EQ(with_far.r_factor,
            call_quality_score({.present = true, .bpl = 25.1,
                                .ppl = (with_far.loss_rate + with_far.discard_rate) * 0.390625,
                                .ta_ms = (400u + with_far.end_system_delay_ms) / 2u})
                .r_factor);
  EXPECT_LT(with_far.r_factor, near_only.r_factor);
  // Regular reports carry the block when XR was agreed.
  std::vector<uint8_t> out(512);
  auto built = stream.build_rtcp(out, ms(20000), 0.5, 0, {.present = true, .bpl = 25.1});
  ASSERT_TRUE(built);
  bool found = false;
  for (size_t at = 0; at + 4 <= built->length; at += 4 * (size_t{out[at + 2]} << 8 | out[at + 3]) + 4) {
    if (out[at + 1] == 207) {
      found = true;
      EXPECT_EQ(read_voip_metrics(std::span(out).subspan(at + 8, 36)), with_far);
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tavrin::rtp
