// More of the capture path: silence suppression (only frames without tones),
// the consent tone mixed into the audio while a recording runs, the forks'
// copy of each sent packet with its payload before SRTP, an Opus frame the
// encoder refuses, and no allocation per frame once the session runs (SRTP,
// telephone events, tones, consent tone, processor; 500 frames).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "media/g711.hpp"
#include "rtp/srtp/srtp_params.hpp"
#include "session_fixture.hpp"
#include "support/allocation_counter.hpp"

namespace tavrin::engine {
namespace {

using session_test::at_ms;

// Drives a media session with 20 ms frames and checks the packets that come out, with small
// doubles in the places of the recording, the forks and the frame processor. The session takes
// ownership of each double, so the fork double writes to a log that the test also holds and reads
// afterwards. The recording double accepts all samples, so a recording runs on unless the test
// ends it. Later frames build on earlier ones: timestamps, tones and queued digits go on from the
// last capture, so the steps of a test cannot be reordered.
class SilentTap : public CaptureRecording {
 public:
  std::expected<void, EngineError> tap_playback(std::span<const int16_t>) override { return {}; }
  std::expected<void, EngineError> tap_capture(std::span<const int16_t>) override { return {}; }
  util::Duration written() const override { return {}; }
};

// The payload octets are copied beside each packet, so the comparison after the run does not
// depend on what a stored ForkPacket's payload still refers to.
struct ForkLog {
  std::vector<ForkPacket> packets;
  std::vector<std::vector<uint8_t>> payloads;
};

class ForkDouble : public RecordingForks {
 public:
  explicit ForkDouble(std::shared_ptr<ForkLog> log) : log_(std::move(log)) {}
  void send(ForkSide side, const ForkPacket& packet) override {
    // Capture carries this end's audio, so a packet for the other side would be a routing error.
    EXPECT_EQ(side, ForkSide::Local);
    log_->packets.push_back(packet);
    log_->payloads.emplace_back(packet.payload.begin(), packet.payload.end());
  }

 private:
  std::shared_ptr<ForkLog> log_;
};

// Changes the samples in place and allocates nothing itself, so it adds nothing to the allocation
// count. A sample of -32768 stays as it is: its negation, 32768, does not fit and wraps back.
class Negate : public FrameProcessor {
 public:
  void process(std::span<int16_t> near, std::span<const int16_t>) override {
    for (int16_t& s : near) s = static_cast<int16_t>(-s);
  }
  void reset() override {}
};

// Both key arguments get the same 16-octet key and 14-octet salt, the sizes this suite takes. The
// bytes are fixed, so every run encrypts alike.
rtp::RtpStream keyed_stream() {
  srtp::SrtpParams params;
  params.suite = sdp::CryptoSuite::AesCm128HmacSha1_80;
  const std::vector<uint8_t> key(16, 3), salt(14, 4);
  return rtp::RtpStream::with_srtp_session(
      session_test::stream_config(0, 8000), 0.5,
      srtp::SrtpSession(params, srtp::SrtpMasterKey(key, salt), params, srtp::SrtpMasterKey(key, salt)));
}

TEST(CapturePath, SilenceSuppressionSkipsQuietFramesButNeverTones) {
  auto session = session_test::make_session(
      CallMediaSetup{.codec = media::CodecKind::Pcmu, .silence_suppression = true},
      session_test::plain_stream(media::CodecKind::Pcmu));
  const std::vector<int16_t> quiet(160, 0);
  uint64_t clock = 0;
  // Quiet frames send nothing (the detector's hangover needs no speech first).
  auto sent = session_test::capture_frames(*session, quiet, 5, clock);
  EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const auto& p) { return p.has_value(); }));
  // Suppressed frames still move the RTP clock, here by 5 * 160 = 800 ticks, so the far end sees
  // the silence as elapsed time.
  EXPECT_EQ(session->rtp().next_timestamp(), session_test::kFirstTimestamp + 5 * 160);
  // Tones over the quiet frames are sent, their 60 ms gap included.
  ASSERT_TRUE(session->queue_dtmf_digits("4", util::Duration::from_millis(40)));
  // A 40 ms digit fills two frames and its 60 ms gap three, so frames 0 to 4 are sent and frame 5
  // is suppressed again.
  sent = session_test::capture_frames(*session, quiet, 6, clock);
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(sent[i]) << "frame " << i;
  EXPECT_FALSE(sent[5]);
  ASSERT_TRUE(sent[0]);
  // The first packet after a silence carries the marker, and its timestamp includes the five
  // frames that were not sent.
  EXPECT_TRUE(sent[0]->marker);
  EXPECT_EQ(sent[0]->timestamp, session_test::kFirstTimestamp + 5 * 160);
}

// L16 is used because a zero sample is two zero octets there, so any other octet must come from
// the tone. In mu-law, silence itself encodes to non-zero octets.
TEST(CapturePath, ConsentToneIsMixedInWhileARecordingRuns) {
  auto session = session_test::plain_session(media::CodecKind::L16_8000);
  ASSERT_TRUE(session->set_consent_tone(ConsentToneSettings{util::Duration::from_millis(200),
                                                            util::Duration::from_millis(15000), 1400, -20, false}));
  EXPECT_FALSE(session->consent_tone_playing()) << "no recording runs yet";
  const std::vector<int16_t> frame(160, 0);
  uint64_t clock = 0;
  auto sent = session_test::capture_frames(*session, frame, 1, clock);
  ASSERT_TRUE(sent[0]);
  EXPECT_TRUE(std::all_of(sent[0]->payload.begin(), sent[0]->payload.end(), [](uint8_t b) { return b == 0; }));
  // The tone was set before the recording existed; starting the recording is what makes it play.
  session->set_recording(std::make_unique<SilentTap>());
  EXPECT_TRUE(session->consent_tone_playing());
  sent = session_test::capture_frames(*session, frame, 12, clock);
  // 200 ms of tone (10 frames), then quiet until 15 s.
  for (size_t i = 0; i < 12; ++i) {
    ASSERT_TRUE(sent[i]);
    const bool loud = std::any_of(sent[i]->payload.begin(), sent[i]->payload.end(), [](uint8_t b) { return b != 0; });
    EXPECT_EQ(loud, i < 10) << "frame " << i;
  }
  session->end_recording(EngineError{.kind = EngineErrorKind::NotRecording, .sentence = "stopped"});
  EXPECT_FALSE(session->consent_tone_playing());
}

TEST(CapturePath, ForksGetEachSentPacketWithItsPayloadBeforeProtection) {
  auto session = session_test::make_session(CallMediaSetup{.codec = media::CodecKind::Pcmu}, keyed_stream());
  auto log = std::make_shared<ForkLog>();
  session->set_forks(std::make_unique<ForkDouble>(log));
  const auto audio = session_test::sine(160, 500, 8000, 8000);
  uint64_t clock = 0;
  auto sent = session_test::capture_frames(*session, audio, 3, clock);
  ASSERT_EQ(log->packets.size(), 3u);
  // The expected codes are encoded apart from the session. All three frames hold the same audio,
  // so one set of 160 codes serves for each of them.
  std::vector<uint8_t> codes(160);
  media::g711_encode(media::G711Law::MuLaw, audio, codes);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(sent[i]);
    EXPECT_EQ(log->packets[i].sequence, sent[i]->sequence);
    EXPECT_EQ(log->packets[i].timestamp, sent[i]->timestamp);
    EXPECT_EQ(log->packets[i].ssrc, session_test::kSsrc);
    EXPECT_EQ(log->packets[i].marker, i == 0);
    EXPECT_EQ(log->payloads[i], codes);
    EXPECT_NE(sent[i]->payload, codes) << "what left was encrypted";
  }
}

TEST(CapturePath, RefusedOpusFrameChangesNothing) {
  auto session = session_test::plain_session(media::CodecKind::Opus);
  // Half of the 960 samples that the later, accepted frame has.
  const std::vector<int16_t> half(480, 100);
  const uint32_t timestamp = session->rtp().next_timestamp();
  auto sent = session->capture_frame(half, at_ms(20));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, EngineErrorKind::Codec);
  EXPECT_EQ(session->packets_sent(), 0u);
  EXPECT_EQ(session->rtp().next_timestamp(), timestamp);
  const std::vector<int16_t> whole(960, 100);
  auto good = session->capture_frame(whole, at_ms(40));
  // The outer test is for an error, the inner one for a frame that was accepted but sent nothing.
  ASSERT_TRUE(good && *good);
  EXPECT_EQ(session->packets_sent(), 1u);
}

TEST(CapturePath, NoAllocationPerFrameOnceRunning) {
  auto session = session_test::make_session(
      CallMediaSetup{.codec = media::CodecKind::Pcmu, .telephone_event_payload_type = 101}, keyed_stream());
  session->attach_processor(std::make_unique<Negate>(), 80);
  session->set_recording(std::make_unique<SilentTap>());
  ASSERT_TRUE(session->set_consent_tone(ConsentToneSettings{util::Duration::from_millis(200),
                                                            util::Duration::from_millis(1000), 1400, -20, true}));
  const auto audio = session_test::sine(160, 300, 5000, 8000);
  uint64_t clock = 0;
  // Five frames run before the count is taken, so that what the session sets up on first use falls
  // outside the measurement. The digits are queued before it for the same reason.
  session_test::capture_frames(*session, audio, 5, clock);
  ASSERT_TRUE(session->send_dtmf("123", util::Duration::from_millis(100)));
  ASSERT_TRUE(session->queue_dtmf_digits("456", util::Duration::from_millis(100)));
  size_t packets = 0;
  const size_t before = ::tavrin::test::allocations_on_this_thread();
  // 500 frames are 10 s, long enough for the consent tone to come round again at its 1000 ms
  // interval and for all six digits to finish.
  for (int i = 0; i < 500; ++i) {
    session->record_played(audio);
    auto sent = session->capture(audio, at_ms(clock += 20));
    // An error or an unsent frame is not counted, so the total of 500 also proves that the
    // allocation-free path was the one that sends.
    if (sent && *sent) ++packets;
  }
  EXPECT_EQ(::tavrin::test::allocations_on_this_thread() - before, 0u);
  EXPECT_EQ(packets, 500u);
  // Nothing is left to dial, so the digits were sent to their end within the measured frames.
  EXPECT_FALSE(session->dialling().dialling);
}

}  // namespace
}  // namespace tavrin::engine
