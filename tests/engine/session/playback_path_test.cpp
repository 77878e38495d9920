// The playback path: the other G.711 law, G.729 payload lengths, an Opus loss
// rebuilt from in-band FEC (and a G.711 loss concealed), silence without
// comfort noise and noise after a comfort-noise packet, in-band digits held
// back 250 ms when telephone events were agreed (and not otherwise), an RFC
// 4733 digit dropping the same in-band digit, a buffer longer than a frame,
// the application rate, and the recording's and echo reference's copies. Streams run 20 ms frames pulled as they arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/g711.hpp"
#include "media/g729/encoder.hpp"
#include "media/opus_codec.hpp"
#include "media/opus_packet.hpp"
#include "receive_fixture.hpp"

namespace tavrin::engine {
namespace {

using session_test::at_ms;
using session_test::far_end;
using session_test::rtp_packet;

std::shared_ptr<CallMediaSession> session_taking(media::CodecKind codec, std::vector<uint8_t> payload_types,
                                                 bool other_law_taken = false) {
  auto config = session_test::stream_config(session_test::payload_type_of(codec), session_test::clock_of(codec));
  for (uint8_t pt : payload_types) config.accepted_payload_types.set(pt);
  if (codec == media::CodecKind::Opus) config.playout.frame_ticks = 960;
  return session_test::make_session(CallMediaSetup{.codec = codec, .other_law_payload_taken = other_law_taken},
                                    rtp::RtpStream(config, 0.5));
}

// Feeds the packets one per 20 ms, pulling one frame after each, then pulls
// `extra` more; gives what each pull reported and played.
struct Played {
  std::vector<PlaybackKind> kinds;
  std::vector<std::vector<int16_t>> frames;
};

Played run(CallMediaSession& session, const std::vector<std::vector<uint8_t>>& packets, size_t extra,
           uint64_t& ms) {
  Played played;
  const size_t frame = session.codec_state().frame_samples;
  std::vector<int16_t> buffer(frame);
  auto pull = [&] {
    played.kinds.push_back(session.playback(buffer));
    played.frames.push_back(buffer);
  };
  for (const auto& packet : packets) {
    if (!packet.empty()) (void)session.receive_datagram(packet, far_end(), at_ms(ms += 20));
    pull();
  }
  for (size_t i = 0; i < extra; ++i) pull();
  return played;
}

size_t count(const Played& played, PlaybackKind kind) {
  return static_cast<size_t>(std::count(played.kinds.begin(), played.kinds.end(), kind));
}

TEST(PlaybackPath, TheOtherG711LawPlaysUnlessItsNumberWasGivenAway) {
  // A-law 0xAA is +32256 and 0xD5 is +8 (G.711 table 1); the same bytes read
  // as mu-law are far from these.
  std::vector<uint8_t> payload(160);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = i % 2 == 0 ? 0xAA : 0xD5;
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "8 given to another format" : "8 is A-law");
    auto session = session_taking(media::CodecKind::Pcmu, {8}, taken);
    std::vector<std::vector<uint8_t>> packets;
    for (uint16_t seq = 1; seq <= 8; ++seq) packets.push_back(rtp_packet(seq, seq * 160u, 8, payload));
    uint64_t ms = 0;
    const Played played = run(*session, packets, 4, ms);
    if (!taken) {
      ASSERT_GE(count(played, PlaybackKind::Decoded), 6u);
      const auto at = std::find(played.kinds.begin(), played.kinds.end(), PlaybackKind::Decoded);
      const auto& frame = played.frames[static_cast<size_t>(at - played.kinds.begin())];
      EXPECT_EQ(frame[0], 32256);
      EXPECT_EQ(frame[1], 8);
      EXPECT_EQ(frame[159], 8);
    } else {
      EXPECT_EQ(count(played, PlaybackKind::Decoded), 0u);
      EXPECT_GE(count(played, PlaybackKind::Concealed), 6u);
    }
  }
}

TEST(PlaybackPath, G729PayloadLengthsDecideDecodingOrConcealment) {
  // Two speech frames of a 300 Hz tone, then a SID of two bytes.
  auto encoder = media::g729::G729Encoder::without_annex_b();
  const auto tone = session_test::sine(160, 300, 6000, 8000);
  std::vector<uint8_t> speech(20);
  ASSERT_EQ(media::g729::g729_encode(encoder, tone, speech), 20u);
  struct Row {
    size_t length;
    PlaybackKind kind;
  };
  const std::vector<Row> rows = {{20, PlaybackKind::Decoded},  {22, PlaybackKind::Decoded},
                                 {10, PlaybackKind::Decoded},  {15, PlaybackKind::Concealed},
                                 {21, PlaybackKind::Concealed}, {0, PlaybackKind::Concealed}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    auto session = session_taking(media::CodecKind::G729, {});
    std::vector<uint8_t> payload(row.length);
    for (size_t i = 0; i < row.length; ++i) payload[i] = i < speech.size() ? speech[i] : static_cast<uint8_t>(0x5a + i);
    std::vector<std::vector<uint8_t>> packets;
    for (uint16_t seq = 1; seq <= 6; ++seq) packets.push_back(rtp_packet(seq, seq * 160u, 18, payload));
    uint64_t ms = 0;
    const Played played = run(*session, packets, 4, ms);
    // Five packets pass probation and play; the rest of the pulls find nothing.
    EXPECT_EQ(count(played, row.kind), 5u);
  }
}

// A voice-like signal: a 180 Hz fundamental with falling harmonics.
std::vector<int16_t> voice(size_t count, size_t offset) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    double v = 0;
    for (int h = 1; h <= 8; ++h) {
      v += 4000.0 / h * std::sin(2 * std::numbers::pi * 180.0 * h * static_cast<double>(i + offset) / 48000.0);
    }
    out[i] = static_cast<int16_t>(v);
  }
  return out;
}

TEST(PlaybackPath, AnOpusLossIsRebuiltFromTheNextPacketsFecOnce) {
  auto encoder = media::OpusEncoderAdapter::create(4, 3);  // 48000 Hz, 20 ms
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(encoder->set_bitrate(24000));
  ASSERT_TRUE(encoder->set_inband_fec(true));
  ASSERT_TRUE(encoder->set_packet_loss_perc(30));
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> out(1500);
  for (uint16_t seq = 1; seq <= 12; ++seq) {
    auto length = encoder->encode(voice(960, seq * 960u), out);
    ASSERT_TRUE(length);
    packets.push_back(rtp_packet(seq, seq * 960u, 96, std::span(out).first(*length)));
  }
  ASSERT_TRUE(media::opus_packet_has_fec(rtp::RtpHeader::parse(packets[7])->payload));
  packets[6].clear();  // sequence 7 is lost
  auto session = session_taking(media::CodecKind::Opus, {});
  uint64_t ms = 0;
  const Played played = run(*session, packets, 4, ms);
  EXPECT_EQ(session->fec_recoveries(), 1u);
  EXPECT_EQ(count(played, PlaybackKind::Concealed), 1u);
  EXPECT_EQ(session->stream_statistics(at_ms(ms)).fec_recovered, 1u);

  // The same loss on a G.711 call is concealed by its PLC.
  auto pcmu = session_taking(media::CodecKind::Pcmu, {});
  std::vector<uint8_t> payload(160);
  std::vector<std::vector<uint8_t>> g711;
  for (uint16_t seq = 1; seq <= 12; ++seq) {
    const auto tone = session_test::sine(160, 440, 8000, 8000);
    for (size_t i = 0; i < 160; ++i) payload[i] = media::mulaw_encode_sample(tone[i]);
    g711.push_back(rtp_packet(seq, seq * 160u, 0, payload));
  }
  g711[6].clear();
  ms = 0;
  const Played concealed = run(*pcmu, g711, 4, ms);
  EXPECT_EQ(pcmu->fec_recoveries(), 0u);
  ASSERT_EQ(count(concealed, PlaybackKind::Concealed), 1u);
  const auto at = std::find(concealed.kinds.begin(), concealed.kinds.end(), PlaybackKind::Concealed);
  const auto& frame = concealed.frames[static_cast<size_t>(at - concealed.kinds.begin())];
  EXPECT_TRUE(std::any_of(frame.begin(), frame.end(), [](int16_t s) { return std::abs(s) > 1000; }));
}

TEST(PlaybackPath, WithoutComfortNoiseAnEmptyBufferPlaysSilence) {
  auto session = session_taking(media::CodecKind::Pcmu, {13});
  std::vector<int16_t> buffer(160, 1234);
  EXPECT_EQ(session->playback(buffer), PlaybackKind::Silence);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](int16_t s) { return s == 0; }));
  // After a comfort-noise packet (level 40 -dBov) pauses are filled with noise.
  std::vector<std::vector<uint8_t>> packets;
  const std::vector<uint8_t> silence(160, 0xff);
  for (uint16_t seq = 1; seq <= 4; ++seq) packets.push_back(rtp_packet(seq, seq * 160u, 0, silence));
  packets.push_back(rtp_packet(5, 5 * 160u, 13, std::vector<uint8_t>{40}));
  uint64_t ms = 0;
  const Played played = run(*session, packets, 8, ms);
  EXPECT_GE(count(played, PlaybackKind::NoiseFilled), 2u);
  EXPECT_EQ(played.kinds.back(), PlaybackKind::NoiseFilled);
  EXPECT_TRUE(std::any_of(played.frames.back().begin(), played.frames.back().end(), [](int16_t s) { return s != 0; }));
}

TEST(PlaybackPath, ABufferLongerThanAFrameGetsOneFrame) {
  auto session = session_taking(media::CodecKind::Pcmu, {});
  std::vector<int16_t> buffer(400, 1234);
  EXPECT_EQ(session->playback(buffer), PlaybackKind::Silence);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 160, [](int16_t s) { return s == 0; }));
  EXPECT_TRUE(std::all_of(buffer.begin() + 160, buffer.end(), [](int16_t s) { return s == 1234; }));
  // At an application rate of 16000 Hz a frame is 320 samples.
  ASSERT_TRUE(session->set_app_rate(true, 16000));
  EXPECT_EQ(session->playback(buffer), PlaybackKind::Silence);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 320, [](int16_t s) { return s == 0; }));
  EXPECT_TRUE(std::all_of(buffer.begin() + 320, buffer.end(), [](int16_t s) { return s == 1234; }));
}

// PCMU packets: `lead` frames of silence, a '5' (770 + 1336 Hz, about -7 dBm0
// a tone) for `tone_ms`, then silence up to `frames`.
std::vector<std::vector<uint8_t>> digit_five(size_t lead, uint32_t tone_ms, size_t frames) {
  std::vector<std::vector<uint8_t>> packets;
  const size_t first = lead * 160;
  const size_t last = first + tone_ms * 8;
  std::vector<uint8_t> payload(160);
  for (size_t k = 0; k < frames; ++k) {
    for (size_t i = 0; i < 160; ++i) {
      const size_t n = k * 160 + i;
      double v = 0;
      if (n >= first && n < last) {
        const double t = static_cast<double>(n - first) / 8000.0;
        v = 4000 * std::sin(2 * std::numbers::pi * 770 * t) + 4000 * std::sin(2 * std::numbers::pi * 1336 * t);
      }
      payload[i] = media::mulaw_encode_sample(static_cast<int16_t>(v));
    }
    packets.push_back(rtp_packet(static_cast<uint16_t>(k + 1), static_cast<uint32_t>(k * 160), 0, payload));
  }
  return packets;
}

// The pull after which the first in-band digit was queued, and the digit.
struct Heard {
  size_t pull = 0;
  std::optional<media_events::DigitReceived> digit;
};

Heard pull_until_digit(CallMediaSession& session, const std::vector<std::vector<uint8_t>>& packets, size_t extra) {
  Heard heard;
  std::vector<int16_t> buffer(160);
  uint64_t ms = 0;
  for (size_t i = 0; i < packets.size() + extra && !heard.digit; ++i) {
    if (i < packets.size()) (void)session.receive_datagram(packets[i], far_end(), at_ms(ms += 20));
    (void)session.playback(buffer);
    heard.pull = i;
    for (const auto& digit : session_test::events_of<media_events::DigitReceived>(session)) {
      if (digit.source == DigitSource::InBand && !heard.digit) heard.digit = digit;
    }
  }
  return heard;
}

TEST(PlaybackPath, InBandDigitsWait250MsWhenTelephoneEventsWereAgreed) {
  // The '5' lasts 100 ms from the start of the 11th frame: its end lies at
  // 2.2 s of received audio, a few frames later in the analysis.
  auto plain = session_taking(media::CodecKind::Pcmu, {});
  auto events = session_test::events_session(media::CodecKind::Pcmu);
  for (auto* session : {plain.get(), events.get()}) session->set_dtmf_detection(DtmfDetectionMode::Always);
  const auto packets = digit_five(10, 100, 60);
  const Heard at_once = pull_until_digit(*plain, packets, 20);
  const Heard held = pull_until_digit(*events, packets, 20);
  ASSERT_TRUE(at_once.digit && held.digit);
  EXPECT_EQ(at_once.digit->digit, '5');
  EXPECT_EQ(at_once.digit->event, 5);
  ASSERT_TRUE(at_once.digit->held);
  EXPECT_NEAR(static_cast<double>(at_once.digit->held->as_millis()), 100.0, 10.0);
  EXPECT_EQ(held.digit->digit, '5');
  // The plain call reports the digit in the pull that finds its end (a pause
  // of 25 ms to 45 ms after it); 250 ms after its end is 10 to 12 pulls later.
  EXPECT_GE(held.pull, at_once.pull + 10);
  EXPECT_LE(held.pull, at_once.pull + 12);
}

TEST(PlaybackPath, AnRfc4733DigitDropsTheSameInBandDigit) {
  struct Row {
    std::string name;
    size_t event_after_pull;  // the RFC 4733 end arrives after this pull
    uint16_t event_duration;  // clock units
    bool in_band_reported;
  };
  // The '5' plays from frame 10 + playout delay; an event reported right
  // after its tone, lasting as long, overlaps it; one that ended 200 ms and
  // more before the tone began does not.
  const std::vector<Row> rows = {{"overlapping", 20, 1600, false}, {"long before", 2, 480, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto session = session_test::events_session(media::CodecKind::Pcmu);
    session->set_dtmf_detection(DtmfDetectionMode::Always);
    const auto packets = digit_five(10, 100, 60);
    std::vector<int16_t> buffer(160);
    uint64_t ms = 0;
    size_t in_band = 0;
    size_t named = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      (void)session->receive_datagram(packets[i], far_end(), at_ms(ms += 20));
      (void)session->playback(buffer);
      if (i == row.event_after_pull) {
        for (uint16_t duration : {uint16_t(160), row.event_duration}) {
          const std::vector<uint8_t> payload = {5, static_cast<uint8_t>(duration == 160 ? 0x0a : 0x8a),
                                                static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration)};
          session->receive_telephone_event(
              rtp_packet(1000, 90000, session_test::kEventPayloadType, payload, duration == 160), util::Duration{});
        }
      }
      for (const auto& digit : session_test::events_of<media_events::DigitReceived>(*session)) {
        (digit.source == DigitSource::InBand ? in_band : named) += 1;
      }
    }
    EXPECT_EQ(named, 1u);
    EXPECT_EQ(in_band, row.in_band_reported ? 1u : 0u);
  }
}


struct PlayedLog {
  std::vector<std::vector<int16_t>> played;
  std::vector<int16_t> far;
  bool fail = false;
};

class PlayedTap : public CaptureRecording {
 public:
  explicit PlayedTap(std::shared_ptr<PlayedLog> log) : log_(std::move(log)) {}
  std::expected<void, EngineError> tap_capture(std::span<const int16_t>) override { return {}; }
  std::expected<void, EngineError> tap_playback(std::span<const int16_t> samples) override {
    log_->played.emplace_back(samples.begin(), samples.end());
    if (log_->fail) return std::unexpected(EngineError{.kind = EngineErrorKind::Recording, .sentence = "recording: full"});
    return {};
  }
  util::Duration written() const override { return util::Duration::from_millis(20 * log_->played.size()); }

 private:
  std::shared_ptr<PlayedLog> log_;
};

class FarReader : public FrameProcessor {
 public:
  explicit FarReader(std::shared_ptr<PlayedLog> log) : log_(std::move(log)) {}
  void process(std::span<int16_t>, std::span<const int16_t> far) override { log_->far.assign(far.begin(), far.end()); }
  void reset() override {}

 private:
  std::shared_ptr<PlayedLog> log_;
};

TEST(PlaybackPath, PlayedFramesReachTheRecordingAndTheEchoReference) {
  auto session = session_taking(media::CodecKind::L16_8000, {});
  auto log = std::make_shared<PlayedLog>();
  session->set_recording(std::make_unique<PlayedTap>(log));
  session->attach_processor(std::make_unique<FarReader>(log), 0);
  std::vector<uint8_t> payload(320);
  for (size_t i = 0; i < 160; ++i) {
    payload[2 * i] = static_cast<uint8_t>(i);  // big-endian sample i * 256 + 7
    payload[2 * i + 1] = 7;
  }
  std::vector<std::vector<uint8_t>> packets;
  for (uint16_t seq = 1; seq <= 6; ++seq) packets.push_back(rtp_packet(seq, seq * 160u, 96, payload));
  uint64_t ms = 0;
  const Played played = run(*session, packets, 0, ms);
  ASSERT_EQ(played.kinds.back(), PlaybackKind::Decoded);
  EXPECT_EQ(played.frames.back()[5], 5 * 256 + 7);
  ASSERT_EQ(log->played.size(), 6u);
  EXPECT_EQ(log->played.back(), played.frames.back());
  // The next captured frame's far-end reference is what was played last.
  ASSERT_TRUE(session->capture(std::vector<int16_t>(160, 0), at_ms(ms += 20)));
  EXPECT_EQ(log->far, played.frames.back());
  // A failing tap ends the recording; playback goes on.
  log->fail = true;
  std::vector<int16_t> buffer(160);
  (void)session->playback(buffer);
  (void)session->playback(buffer);
  EXPECT_EQ(log->played.size(), 7u);
  EXPECT_EQ(session_test::events_of<media_events::RecordingStopped>(*session).size(), 1u);
}

}  // namespace
}  // namespace tavrin::engine
