// What a call's media session receives and plays, judged by independent
// peers: a stream protected by libsrtp2 crosses a seeded in-memory link with
// 5 % loss, reordering and duplication, and tshark's RTP stream analysis of
// the datagrams as they arrived agrees with the session's loss, sequence and
// jitter figures (4,000 packets of 20 ms); spandsp's DTMF generator dials
// digits into PCMU and the session's in-band analysis reports each of them,
// in order, from what it plays.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "engine/session/receive_fixture.hpp"
#include "interop/libsrtp2/libsrtp2_peer.hpp"
#include "media/g711.hpp"
#include "support/pcap_file.hpp"
#include "support/peer_programs.hpp"
#include "support/peers.hpp"
#include "support/run_directory.hpp"

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/logging.h>
#include <spandsp/super_tone_rx.h>
#include <spandsp/tone_generate.h>
#include <spandsp/dtmf.h>
}

namespace tavrin::engine {
namespace {

using session_test::at_ms;
using session_test::far_end;
using session_test::srtp_master;
using session_test::srtp_params;

constexpr uint16_t kPort = 40320;
constexpr uint32_t kEpochSeconds = 1700000000;

struct Arrival {
  std::vector<uint8_t> bytes;
  uint64_t micros = 0;
};

TEST(MediaReceiveOracles, TsharkAgreesOnLossSequenceAndJitterOfALossyLink) {
  TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
  ::tavrin::test::RunDirectory dir("tavrin-session-receive");
  ASSERT_TRUE(dir.made());
  // The far end: libsrtp2 protects 4,000 PCMU packets, sequence numbers
  // wrapping within the run.
  srtp::peer::LibSrtp far(srtp_params(), srtp_master(), /*inbound=*/false);
  std::mt19937_64 rng(63);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Arrival> link;
  size_t lost = 0, duplicated = 0, reordered = 0;
  std::vector<uint8_t> packet(12 + 160 + 64);
  const std::vector<uint8_t> payload(160, 0xd5);
  for (uint32_t i = 0; i < 4000; ++i) {
    const auto sequence = static_cast<uint16_t>(63000 + i);
    auto bytes = session_test::rtp_packet(sequence, 5000 + 160 * i, 0, payload);
    std::copy(bytes.begin(), bytes.end(), packet.begin());
    size_t length = bytes.size();
    ASSERT_EQ(far.protect(packet, length), srtp_err_status_ok);
    // The link: 5 % lost (never the first two), up to 6 ms of jitter, 2 %
    // duplicated 1 ms later, 3 % held back behind the next packet.
    if (i >= 2 && unit(rng) < 0.05) {
      ++lost;
      continue;
    }
    const uint64_t at = 20000ull * i + static_cast<uint64_t>(unit(rng) * 6000);
    link.push_back({{packet.begin(), packet.begin() + static_cast<ptrdiff_t>(length)}, at});
    if (unit(rng) < 0.02) {
      link.push_back({link.back().bytes, at + 1000});
      ++duplicated;
    }
    if (link.size() >= 3 && i >= 2 && unit(rng) < 0.03) {
      auto& later = link[link.size() - 1];
      auto& earlier = link[link.size() - 2];
      if (earlier.bytes != later.bytes) {
        std::swap(earlier.bytes, later.bytes);
        ++reordered;
      }
    }
  }
  ASSERT_GT(lost, 100u);
  ASSERT_GT(duplicated, 40u);
  ASSERT_GT(reordered, 60u);

  auto config = session_test::stream_config(0, 8000);
  config.playout.capacity = 200;
  auto session = session_test::make_session(CallMediaSetup{.codec = media::CodecKind::Pcmu},
                                            rtp::RtpStream::with_srtp_session(
                                                config, 0.5,
                                                session_test::srtp_session()));
  ASSERT_TRUE(session);
  const std::string path = dir.file("received.pcap");
  rtp::test::PcapFile pcap(path);
  std::vector<int16_t> frame(160);
  size_t replays = 0, taken = 0;
  double jitter_sum = 0, jitter_max = 0;
  size_t jitter_count = 0;
  for (const Arrival& arrival : link) {
    pcap.add_udp_at(arrival.bytes, kPort, kPort + 2, kEpochSeconds + static_cast<uint32_t>(arrival.micros / 1000000),
                    static_cast<uint32_t>(arrival.micros % 1000000));
    const auto now = util::Instant::from_offset(util::Duration::from_micros(arrival.micros));
    const MediaInput input = session->receive_datagram(arrival.bytes, far_end(), now);
    if (input == MediaInput::SrtpFailed) ++replays;
    if (media_input_taken(input) || input == MediaInput::Late || input == MediaInput::Probation) ++taken;
    if (input == MediaInput::Accepted || input == MediaInput::Late) {
      const double jitter_ms = session->rtp().jitter() / 8.0;
      jitter_sum += jitter_ms;
      jitter_max = std::max(jitter_max, jitter_ms);
      ++jitter_count;
    }
    (void)session->playback(frame);
  }
  pcap.close();
  // libsrtp2's protection makes every copy a replay our SRTP refuses.
  EXPECT_EQ(replays, duplicated);
  EXPECT_EQ(taken + replays, link.size());

  const auto report = ::tavrin::test::command_output("tshark -n -r '" + path + "' -d udp.port==" +
                                                     std::to_string(kPort) + ",rtp -q -z rtp,streams 2>/dev/null");
  ASSERT_TRUE(report);
  std::string row;
  for (const std::string& line : ::tavrin::test::lines_of(*report)) {
    if (line.find("0x11223344") != std::string::npos) row = line;
  }
  ASSERT_FALSE(row.empty()) << *report;
  std::stringstream cells(row.substr(row.find("0x11223344")));
  std::string ssrc, codec, lost_percent;
  uint64_t packets = 0;
  int64_t tshark_lost = 0;
  double min_delta, mean_delta, max_delta, min_jitter, mean_jitter, max_jitter;
  cells >> ssrc >> codec >> packets >> tshark_lost >> lost_percent >> min_delta >> mean_delta >> max_delta >>
      min_jitter >> mean_jitter >> max_jitter;
  ASSERT_FALSE(cells.fail()) << row;
  const rtp::RtpStream& stream = session->rtp();
  // tshark counts every datagram, the first (which starts our probation) and
  // the replays our SRTP refused included; its loss is what is left.
  EXPECT_EQ(packets, link.size());
  EXPECT_EQ(packets, stream.received() + 1 + replays);
  EXPECT_EQ(stream.cumulative_lost(), static_cast<int64_t>(lost));
  EXPECT_EQ(tshark_lost, stream.cumulative_lost() - static_cast<int64_t>(replays));
  // The sequence: one wrap, and the highest number tshark and we saw.
  EXPECT_EQ(stream.cycles(), 1u);
  EXPECT_EQ(stream.extended_max_sequence(), 65536u + static_cast<uint16_t>(63000 + 3999));
  // Jitter in timestamp units (1/8 ms) against tshark's figure, which the
  // replays 1 ms after their originals move a little.
  EXPECT_NEAR(jitter_max, max_jitter, 0.5);
  EXPECT_NEAR(jitter_sum / static_cast<double>(jitter_count), mean_jitter, 0.3);
  const auto statistics = session->stream_statistics(at_ms(80000));
  EXPECT_GT(statistics.quality.received, 3700u);
}

TEST(MediaReceiveOracles, SpandspDigitsAreHeardInWhatIsPlayed) {
  // spandsp dials "159#*D0" at -10 dBm0 a tone, 80 ms on and 80 ms off,
  // after 200 ms of silence; the PCMU packets arrive every 20 ms.
  dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
  ASSERT_NE(tx, nullptr);
  dtmf_tx_set_level(tx, -10, 0);
  dtmf_tx_set_timing(tx, 80, 80);
  const std::string dialled = "159#*D0";
  // spandsp gives the count of digits that did not fit.
  EXPECT_EQ(dtmf_tx_put(tx, dialled.c_str(), -1), 0);
  std::vector<int16_t> audio(1600, 0);
  std::vector<int16_t> chunk(160);
  for (int got = 0; (got = dtmf_tx(tx, chunk.data(), 160)) > 0;) audio.insert(audio.end(), chunk.begin(), chunk.begin() + got);
  dtmf_tx_free(tx);
  audio.resize(audio.size() + 8000, 0);
  audio.resize(audio.size() / 160 * 160);

  auto session = session_test::plain_session(media::CodecKind::Pcmu);
  session->setup_detectors(8000, false);
  std::vector<uint8_t> payload(160);
  std::vector<int16_t> frame(160);
  std::string heard;
  uint64_t ms = 0;
  for (size_t k = 0; k * 160 < audio.size(); ++k) {
    for (size_t i = 0; i < 160; ++i) payload[i] = media::mulaw_encode_sample(audio[k * 160 + i]);
    (void)session->receive_datagram(session_test::rtp_packet(static_cast<uint16_t>(k + 1), static_cast<uint32_t>(k * 160), 0, payload),
                                    far_end(), at_ms(ms += 20));
    (void)session->playback(frame);
    for (const auto& digit : session_test::events_of<media_events::DigitReceived>(*session)) {
      EXPECT_EQ(digit.source, DigitSource::InBand);
      ASSERT_TRUE(digit.digit && digit.held);
      EXPECT_NEAR(static_cast<double>(digit.held->as_millis()), 80.0, 15.0);
      heard += *digit.digit;
    }
  }
  EXPECT_EQ(heard, dialled);
}

}  // namespace
}  // namespace tavrin::engine
