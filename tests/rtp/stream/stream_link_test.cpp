// Two streams joined by a seeded in-memory link with delay, loss, reordering
// and duplication, stepped on virtual time, plain and SRTP-keyed: the audio
// arrives, each side's reports reach the other, reception figures agree with
// what the link did, and the round trip measured from LSR and DLSR is the
// link's.
#include <gtest/gtest.h>

#include <vector>

#include "rtp/rtcp_packet.hpp"
#include "rtp/rtcp_validate.hpp"
#include "rtp/rtp_stream.hpp"
#include "stream_support.hpp"

namespace tavrin::rtp {
namespace {

using test::addr;
using test::ms;

// The first packet of a written compound.
std::optional<RtcpPacket> first_packet(std::span<const uint8_t> datagram) {
  // The RTCP length field counts 32-bit words less one, so a field of 6 gives 4 * (6 + 1) = 28
  // octets. Octets 2 and 3 are read directly, so the caller must pass at least four.
  const size_t len = 4 * ((size_t{datagram[2]} << 8 | datagram[3]) + 1);
  // Callers may pass a whole work buffer, so the cut at len keeps later packets and stale octets
  // out of the parse; min keeps first() inside the span when the field claims more than there is.
  auto packet = RtcpPacket::parse(datagram.first(std::min(len, datagram.size())));
  if (!packet) return std::nullopt;
  return *packet;
}

// One end of the call: its stream, the link carrying what it sends, and the source address stamped
// on those datagrams, which has to equal the remote configured at the other end.
struct Side {
  RtpStream stream;
  util::SocketAddress address;
  test::Link out;
  std::mt19937_64 rng;
  uint64_t reports_sent = 0;
  uint64_t sender_reports = 0;

  // A draw in [0, 1) for the RTCP timer. Each side has its own generator, so the draws of one
  // never shift the timing of the other.
  double x() { return std::uniform_real_distribution<double>(0, 1)(rng); }
};

struct Pair {
  Side a, b;
  bool keyed;

  // One tick for both sides: send audio, send RTCP if due, deliver what this side's link releases
  // to the other side, then play out a frame. A failed ASSERT leaves only this function, so
  // callers must check for it themselves.
  void step(util::Duration now, bool send_audio) {
    std::vector<uint8_t> buffer(1500);
    for (Side* side : {&a, &b}) {
      Side& other = side == &a ? b : a;
      if (send_audio) {
        const std::vector<uint8_t> payload(160, 0xd5);
        // This has to come before send_audio, which moves next_timestamp on by 160. Taken
        // afterwards, the capture time would be paired with the next frame's timestamp and sender
        // reports would run 20 ms ahead.
        side->stream.set_last_capture(now, side->stream.next_timestamp());
        auto length = side->stream.send_audio(payload, 160, buffer);
        ASSERT_TRUE(length);
        side->out.send(std::span(buffer).first(*length), side->address, now, false);
      }
      if (side->stream.rtcp_due(now, side->x()).due) {
        auto built = side->stream.build_rtcp(buffer, now, side->x(), test::ntp_at(now),
                                             {.present = true, .ie = 0, .bpl = 25.1});
        ASSERT_TRUE(built);
        // A build can succeed and still write nothing; such a turn is neither sent nor counted.
        if (built->length > 0) {
          ++side->reports_sent;
          if (!keyed) {
            auto first = first_packet(std::span(buffer).first(built->length));
            if (first && std::holds_alternative<SenderReport>(first->body)) ++side->sender_reports;
          }
          side->out.send(std::span(buffer).first(built->length), side->address, now, true);
        }
      }
      // Several datagrams can fall due in one tick, such as both copies of a duplicate, so the
      // link is drained until nothing more is due.
      while (auto d = side->out.take(now)) {
        if (d->rtcp) {
          const RtcpOutcome outcome = other.stream.receive_rtcp(d->bytes, d->bytes.size(), d->from, now,
                                                                test::ntp_at(now));
          // A duplicated SRTCP packet is a replay.
          if (outcome.kind == RtcpOutcomeKind::SrtpFailed) {
            ASSERT_EQ(outcome.srtp_error.kind, srtp::SrtpErrorKind::Replayed);
          } else {
            ASSERT_EQ(outcome.kind, RtcpOutcomeKind::Processed);
          }
        } else {
          const ReceiveOutcome outcome = other.stream.receive_rtp(d->bytes, d->bytes.size(), d->from, now);
          if (outcome.kind == ReceiveOutcomeKind::SrtpFailed) {
            // As with RTCP, a replay is the only SRTP failure a duplicating link can explain; an
            // authentication failure would mean the keys do not match.
            ASSERT_EQ(outcome.srtp_error.kind, srtp::SrtpErrorKind::Replayed);
          }
          ASSERT_NE(outcome.kind, ReceiveOutcomeKind::Malformed);
        }
      }
      // One frame of 160 ticks is pulled per 20 ms step, so the playout buffer drains at the pace
      // it is filled.
      side->stream.playout_next(false);
    }
  }
};

// The addresses cross over: each side's remote is the other's own address. Keyed sides take
// mirrored sessions, so one sends under the key the other receives with. Fixed and distinct seeds
// make runs repeatable while the two directions lose different packets.
Pair make_pair(bool keyed, test::LinkConditions conditions) {
  RtpStreamConfig ca = test::stream_config(0xaaaa0001, "192.0.2.20:5004", "tavrin@192.0.2.10");
  RtpStreamConfig cb = test::stream_config(0xbbbb0002, "192.0.2.10:4000", "tavrin@192.0.2.20");
  if (keyed) {
    return Pair{Side{RtpStream::with_srtp_session(ca, 0.3, test::srtp_side(true)), addr("192.0.2.10:4000"),
                     test::Link(conditions, 1), std::mt19937_64(11)},
                Side{RtpStream::with_srtp_session(cb, 0.7, test::srtp_side(false)), addr("192.0.2.20:5004"),
                     test::Link(conditions, 2), std::mt19937_64(12)},
                true};
  }
  return Pair{Side{RtpStream(ca, 0.3), addr("192.0.2.10:4000"), test::Link(conditions, 1), std::mt19937_64(11)},
              Side{RtpStream(cb, 0.7), addr("192.0.2.20:5004"), test::Link(conditions, 2), std::mt19937_64(12)},
              false};
}

class StreamLink : public testing::TestWithParam<bool> {};

TEST_P(StreamLink, AudioAndReportsCrossALossyLink) {
  test::LinkConditions conditions{.loss = 0.05, .duplicate = 0.02, .reorder = 0.03, .delay = ms(40)};
  Pair pair = make_pair(GetParam(), conditions);
  // 60 s of 20 ms frames.
  for (uint64_t t = 0; t < 60000; t += 20) {
    pair.step(ms(t), true);
    // An ASSERT inside step returns from step alone, so without this check the loop would go on
    // after a failure.
    if (HasFatalFailure()) return;
  }
  for (Side* side : {&pair.a, &pair.b}) {
    Side& other = side == &pair.a ? pair.b : pair.a;
    SCOPED_TRACE(side == &pair.a ? "side a" : "side b");
    // 3000 sent; about 5 % lost, 2 % duplicated (duplicates count as received).
    EXPECT_EQ(side->stream.remote_ssrc(), other.stream.ssrc());
    // About 150 of 3000 packets are lost. Some 57 duplicates counted as received bring the figure
    // down to about 93, or 0.031; without them it stays near 0.05. The bounds admit both.
    const double lost = static_cast<double>(side->stream.cumulative_lost()) / 3000.0;
    EXPECT_GT(lost, 0.02);
    EXPECT_LT(lost, 0.08);
    // Packets sent in the last two ticks are still in flight when the loop ends, and the final
    // arrivals may be lost too, hence the slack below 3000.
    EXPECT_GE(side->stream.expected(), 2990u);
    // Reports every few seconds, each way, all of them read; the far end knows our loss.
    EXPECT_GE(side->reports_sent, 8u);
    EXPECT_LE(side->reports_sent, 30u);
    // The link drops RTCP as well, so fewer reports are required to arrive than to be sent.
    EXPECT_GT(other.stream.reports_received(), 5u);
    EXPECT_TRUE(other.stream.have_report());
    // Round trip: 40 ms each way, measured to 1/65536 s.
    ASSERT_TRUE(side->stream.round_trip().has_value());
    // The 40 ms delay is a whole number of 20 ms ticks and RTCP is never held back for reordering,
    // so delivery adds no rounding and 2 * 40 ms is met closely.
    EXPECT_NEAR(side->stream.round_trip()->as_secs_f64(), 0.080, 0.0001);
    EXPECT_EQ(side->stream.interval().members, 2u);
    EXPECT_EQ(side->stream.interval().senders, 2u);
    // The far end's XR was not agreed, so no VoIP metrics came.
    EXPECT_FALSE(side->stream.remote_voip_metrics().has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndKeyed, StreamLink, testing::Bool(),
                         [](const auto& info) { return info.param ? "Srtp" : "Plain"; });

TEST(StreamReports, SenderReportOnlyAfterRtpWent) {
  Pair pair = make_pair(false, {});
  std::vector<uint8_t> buffer(1500);
  RtpStream& stream = pair.a.stream;
  // Builds a report at the given time and returns the index of its first packet's body: 0 for a
  // sender report, 1 for a receiver report. 99 matches neither, so an unparsable packet fails the
  // comparison.
  auto kind_of = [&](util::Duration now) {
    auto built = stream.build_rtcp(buffer, now, 0.5, test::ntp_at(now), {});
    EXPECT_TRUE(built && built->length > 0);
    auto first = first_packet(buffer);
    return first ? first->body.index() : size_t{99};
  };
  EXPECT_EQ(kind_of(ms(3000)), 1u) << "nothing sent yet: RR";
  ASSERT_TRUE(stream.send_audio(std::vector<uint8_t>(160), 160, buffer));
  // Sets the reference pair by hand: timestamp 1000 was captured at 8000 ms. Later sender reports
  // extrapolate from it.
  stream.set_last_capture(ms(8000), 1000);
  EXPECT_EQ(kind_of(ms(8100)), 0u) << "RTP went out: SR";
  // The SR's RTP timestamp is the capture's, moved on by 100 ms at 8 kHz.
  stream.build_rtcp(buffer, ms(9000), 0.5, 0, {});
  EXPECT_EQ(kind_of(ms(13000)), 1u) << "no RTP since the last report: RR again";
  // The capture pair is deliberately not renewed, so the next report must still count from 8000
  // ms.
  ASSERT_TRUE(stream.send_audio(std::vector<uint8_t>(160), 160, buffer));
  auto built = stream.build_rtcp(buffer, ms(18100), 0.5, test::ntp_at(ms(18100)), {});
  ASSERT_TRUE(built);
  auto sr = first_packet(std::span(buffer).first(built->length));
  ASSERT_TRUE(sr && std::holds_alternative<SenderReport>(sr->body));
  // From 8000 to 18100 ms is 10100 ms, at 8 ticks each 80800, so the timestamp is 81800.
  EXPECT_EQ(std::get<SenderReport>(sr->body).rtp_timestamp, 1000u + 10100u * 8u);
  // The counts run over the stream's whole life, not since the last report: two packets of 160
  // payload octets, headers left out.
  EXPECT_EQ(std::get<SenderReport>(sr->body).packet_count, 2u);
  EXPECT_EQ(std::get<SenderReport>(sr->body).octet_count, 320u);
  EXPECT_EQ(std::get<SenderReport>(sr->body).ntp_timestamp, test::ntp_at(ms(18100)));
}

}  // namespace
}  // namespace tavrin::rtp
