// Once two streams run, sending, receiving, playing out and the RTCP reports
// and feedback between them allocate nothing per packet, plain and keyed.
#include <gtest/gtest.h>

#include <vector>

#include "rtp/rtp_stream.hpp"
#include "stream_support.hpp"
#include "support/allocation_counter.hpp"

namespace tavrin::rtp {
namespace {

using test::ms;

class PerPacket : public testing::TestWithParam<bool> {};

TEST_P(PerPacket, StreamsAllocateNothingOnceRunning) {
  const bool keyed = GetParam();
  // Each config is given the address that the other stream's packets come from, matching from_b
  // and from_a below.
  RtpStreamConfig ca = test::stream_config(0xa, "192.0.2.20:5004");
  RtpStreamConfig cb = test::stream_config(0xb, "192.0.2.10:4000");
  ca.voip_metrics = cb.voip_metrics = true;
  RtpStream a = keyed ? RtpStream::with_srtp_session(ca, 0.5, test::srtp_side(true)) : RtpStream(ca, 0.5);
  RtpStream b = keyed ? RtpStream::with_srtp_session(cb, 0.5, test::srtp_side(false)) : RtpStream(cb, 0.5);
  const util::SocketAddress from_a = test::addr("192.0.2.10:4000");
  const util::SocketAddress from_b = test::addr("192.0.2.20:5004");
  a.start_rtcp({.generic_nack = true, .reduced_size = true}, {}, 0.5);
  b.start_rtcp({.generic_nack = true, .reduced_size = true}, {}, 0.5);
  const std::vector<uint8_t> payload(160, 0xd5);
  // Both buffers are made before counting starts and reused for each packet, so the test's own
  // storage does not show up in the result.
  std::vector<uint8_t> packet(256), rtcp(512);
  uint64_t rtcp_sent = 0;

  // Runs 20 ms of the call in both directions. A lost step drops the audio both ways, but playout
  // and any RTCP due still run, so concealment and feedback are exercised too.
  auto step = [&](uint64_t t, bool lose) {
    const util::Duration now = ms(t);
    for (auto [sender, receiver, from] : {std::tuple{&a, &b, &from_a}, std::tuple{&b, &a, &from_b}}) {
      const size_t n = *sender->send_audio(payload, 160, packet);
      if (!lose) receiver->receive_rtp(packet, n, *from, now);
      receiver->playout_next(false);
      if (sender->rtcp_due(now, 0.5).due) {
        auto built = sender->build_rtcp(rtcp, now, 0.5, test::ntp_at(now), {.present = true, .bpl = 25.1});
        if (built && built->length > 0) {
          ++rtcp_sent;
          receiver->receive_rtcp(rtcp, built->length, *from, now, test::ntp_at(now));
        }
      }
    }
  };
  uint64_t t = 0;
  for (; t < 10000; t += 20) step(t, false);  // every playout slot has held a full payload
  // The counter belongs to this thread, which suffices because both streams are driven from here.
  const size_t start = tavrin::test::allocations_on_this_thread();
  const uint64_t reports_before = rtcp_sent;
  // One step in 17 is lost, so the losses are single gaps with 16 good packets between them, each
  // seen as a hole when the next packet arrives.
  for (; t < 60000; t += 20) step(t, (t / 20) % 17 == 0);
  EXPECT_EQ(tavrin::test::allocations_on_this_thread() - start, 0u);
  EXPECT_GT(rtcp_sent, reports_before);
  // The warm-up loses nothing, so these NACKs come from the counted part. Without these checks, a
  // run that sent no feedback would also pass with zero allocations.
  EXPECT_GT(a.feedback()->counts().nacks_sent, 0u);
  EXPECT_GT(b.feedback()->counts().nacks_received, 0u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndKeyed, PerPacket, testing::Bool(),
                         [](const auto& info) { return info.param ? "Srtp" : "Plain"; });

}  // namespace
}  // namespace tavrin::rtp
