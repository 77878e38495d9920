// A call's media session as a pump participant: its rate and frame by codec,
// the render delay's bound and its samples at the codec's rate, gone answers
// for a released, ended or re-entered session, and packets handed to the
// sink only after the session is unlocked, through a reused buffer.
#include <gtest/gtest.h>

#include <limits>

#include "audio/audio_pump.hpp"
#include "audio/device_engine.hpp"
#include "audio/loopback_backend.hpp"
#include "engine/call_media_participant.hpp"
#include "engine/session/session_fixture.hpp"
#include "support/allocation_counter.hpp"
#include "support/audio_doubles.hpp"

namespace tavrin::engine {
namespace {

using session_test::at_ms;
using session_test::plain_session;
using session_test::sine;

class PassThrough final : public FrameProcessor {
 public:
  void process(std::span<int16_t>, std::span<const int16_t>) override {}
  void reset() override {}
};

std::unique_ptr<audio::AudioParticipant> participant_of(const std::shared_ptr<CallMediaSession>& session) {
  return call_media_participant(audio::CallMediaParticipant{session});
}

// Records what the sink receives and whether the session was free then.
class WatchingSink final : public audio::TransmitSink {
 public:
  explicit WatchingSink(std::shared_ptr<CallMediaSession> session) : session_(std::move(session)) {}
  void transmit(uint64_t key, const audio::AudioPacket& packet) override {
    keys.push_back(key);
    protocols.push_back(packet.protocol);
    destinations.push_back(packet.destination);
    sizes.push_back(packet.payload.size());
    capacities.push_back(packet.payload.capacity());
    std::unique_lock lock(session_->mutex(), std::try_to_lock);
    unlocked.push_back(lock.owns_lock() && !HeldMediaSet::holds(session_.get()));
  }
  std::vector<uint64_t> keys;
  std::vector<uint32_t> protocols;
  std::vector<std::string> destinations;
  std::vector<size_t> sizes;
  std::vector<size_t> capacities;
  std::vector<bool> unlocked;

 private:
  std::shared_ptr<CallMediaSession> session_;
};

TEST(CallMediaParticipant, RateFrameAndRenderDelaySamplesFollowTheCodec) {
  struct Case {
    media::CodecKind codec;
    uint32_t rate;
    size_t frame;
    uint64_t delay_samples_40ms;
  } cases[] = {
      {media::CodecKind::Pcmu, 8000, 160, 320},   {media::CodecKind::Pcma, 8000, 160, 320},
      {media::CodecKind::G722, 16000, 320, 640},  {media::CodecKind::Opus, 48000, 960, 1920},
      {media::CodecKind::L16_16000, 16000, 320, 640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.codec));
    auto session = plain_session(c.codec);
    ASSERT_TRUE(session);
    session->attach_processor(std::make_unique<PassThrough>(), 0);
    auto participant = participant_of(session);
    EXPECT_EQ(participant->sample_rate(), c.rate);
    EXPECT_EQ(participant->frame_samples(), c.frame);
    participant->set_render_delay(util::Duration::from_millis(40));
    EXPECT_EQ(session->render_delay(), util::Duration::from_millis(40));
    EXPECT_EQ(session->processor_render_delay(), c.delay_samples_40ms);
  }
}

TEST(CallMediaParticipant, RenderDelayAboveHalfASecondIsIgnored) {
  auto session = plain_session(media::CodecKind::Pcmu);
  ASSERT_TRUE(session);
  auto participant = participant_of(session);
  participant->set_render_delay(util::Duration::from_millis(500));
  EXPECT_EQ(session->render_delay(), util::Duration::from_millis(500)) << "half a second itself is taken";
  EXPECT_EQ(session->processor_render_delay(), std::nullopt) << "no echo reference, no samples";
  participant->set_render_delay(util::Duration::from_millis(500).saturating_add(util::Duration::from_nanos(1)));
  EXPECT_EQ(session->render_delay(), util::Duration::from_millis(500)) << "the previous delay stays";
  participant->set_render_delay(util::Duration::never());
  EXPECT_EQ(session->render_delay(), util::Duration::from_millis(500));
}

TEST(CallMediaParticipant, ReleasedEndedOrReenteredSessionsAnswerGone) {
  const std::vector<int16_t> frame(160);
  std::vector<int16_t> out(160);
  WatchingSink sink(plain_session(media::CodecKind::Pcmu));
  auto expect_gone = [&](audio::AudioParticipant& p) {
    EXPECT_EQ(p.sample_rate(), std::nullopt);
    EXPECT_EQ(p.frame_samples(), std::nullopt);
    EXPECT_TRUE(p.capture(frame, at_ms(0)).gone);
    EXPECT_TRUE(p.playback(out));
    EXPECT_TRUE(p.capture_into(1, frame, at_ms(0), sink));
    p.set_render_delay(util::Duration::from_millis(10));
  };
  {
    SCOPED_TRACE("released");
    auto session = plain_session(media::CodecKind::Pcmu);
    auto participant = participant_of(session);
    session.reset();
    expect_gone(*participant);
  }
  {
    SCOPED_TRACE("ended");
    auto session = plain_session(media::CodecKind::Pcmu);
    auto participant = participant_of(session);
    session->mark_ended();
    expect_gone(*participant);
    EXPECT_TRUE(session->render_delay().is_zero());
  }
  {
    SCOPED_TRACE("held by this thread");
    auto session = plain_session(media::CodecKind::Pcmu);
    auto participant = participant_of(session);
    auto entry = enter_media(std::weak_ptr<MediaSession>(session));
    ASSERT_TRUE(entry);
    expect_gone(*participant);
    EXPECT_TRUE(session->render_delay().is_zero());
  }
  EXPECT_TRUE(sink.keys.empty());
}

TEST(CallMediaParticipant, PacketsReachTheSinkAfterTheSessionIsUnlocked) {
  auto session = plain_session(media::CodecKind::Pcmu);
  ASSERT_TRUE(session);
  auto participant = participant_of(session);
  WatchingSink sink(session);
  const std::vector<int16_t> frame = sine(160, 1000, 8000, 8000);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(participant->capture_into(42, frame, at_ms(20 * i), sink));
  ASSERT_EQ(sink.keys, (std::vector<uint64_t>{42, 42, 42}));
  EXPECT_EQ(sink.unlocked, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(sink.destinations[0], "192.0.2.20:5004");
  EXPECT_EQ(sink.protocols[0], 1u) << "UDP";
  EXPECT_EQ(sink.sizes[0], 12u + 160u) << "an RTP header and 20 ms of PCMU";
  EXPECT_GE(sink.capacities[0], 1500u);

  const audio::CapturedPacket owned = participant->capture(frame, at_ms(60));
  ASSERT_FALSE(owned.gone);
  ASSERT_TRUE(owned.packet.has_value());
  EXPECT_EQ(owned.packet->payload.size(), 172u);
  EXPECT_EQ(owned.packet->payload.capacity(), 172u) << "an owned packet has a buffer of its own length";
  EXPECT_EQ(owned.packet->destination, "192.0.2.20:5004");
  EXPECT_EQ(session->packets_sent(), 4u);
}

TEST(CallMediaParticipant, ALongPacketGrowsTheBufferAndShorterOnesReuseIt) {
  auto wide = session_test::make_session(CallMediaSetup{.codec = media::CodecKind::L16_16000, .frame_ms = 60, .packet_buffer_size = 4000},
                                         session_test::plain_stream(media::CodecKind::L16_16000));
  auto narrow = plain_session(media::CodecKind::Pcmu);
  ASSERT_TRUE(wide && narrow);
  WatchingSink wide_sink(wide);
  WatchingSink narrow_sink(narrow);
  auto long_one = participant_of(wide);
  auto short_one = participant_of(narrow);
  ASSERT_EQ(long_one->frame_samples(), 960u);
  EXPECT_FALSE(long_one->capture_into(1, sine(960, 400, 8000, 16000), at_ms(0), wide_sink));
  ASSERT_EQ(wide_sink.sizes.size(), 1u);
  EXPECT_EQ(wide_sink.sizes[0], 12u + 1920u) << "the whole 60 ms of L16 after its RTP header";
  EXPECT_GE(wide_sink.capacities[0], wide_sink.sizes[0]);
  EXPECT_FALSE(short_one->capture_into(2, sine(160, 400, 8000, 8000), at_ms(0), narrow_sink));
  ASSERT_EQ(narrow_sink.sizes.size(), 1u);
  EXPECT_EQ(narrow_sink.sizes[0], 172u);
  EXPECT_EQ(narrow_sink.capacities[0], wide_sink.capacities[0]) << "the thread's buffer does not shrink";
  EXPECT_EQ(narrow_sink.destinations[0], "192.0.2.20:5004");
}

TEST(CallMediaParticipant, ThePumpDropsAReleasedCallAtItsNextPassAndReportsItsKey) {
  auto [sender, receiver] = audio::make_channel<audio::PumpCommand>();
  auto shared = std::make_shared<audio::PumpShared>();
  audio::PumpState pump(std::move(receiver), std::make_unique<test::DroppingSink>(), shared,
                        [] { return util::Instant::origin(); }, 48000);
  auto kept = plain_session(media::CodecKind::Pcmu);
  auto released = plain_session(media::CodecKind::G722);
  for (auto [key, session] : {std::pair{5u, kept}, std::pair{6u, released}}) {
    ASSERT_FALSE(sender
                     .send(audio::pump::Add{key, participant_of(session), std::make_shared<audio::AudioControls>(4800),
                                            std::make_shared<audio::AudioControls>(4800)})
                     .has_value());
  }
  pump.run();
  ASSERT_EQ(pump.slot_count(), 2u);
  released.reset();
  pump.run();
  EXPECT_EQ(pump.slot_count(), 1u);
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->removed, (std::vector<uint64_t>{6}));
}

TEST(CallMediaParticipant, SteadyPacketsToSeveralCallsAllocateNothing) {
  std::vector<std::shared_ptr<CallMediaSession>> sessions;
  std::vector<std::unique_ptr<audio::AudioParticipant>> participants;
  for (const char* remote : {"198.51.100.200:40000", "203.0.113.254:40002"}) {
    rtp::RtpStreamConfig config = session_test::stream_config(0, 8000);
    config.remote = ::tavrin::test::addr(remote);
    sessions.push_back(session_test::make_session(CallMediaSetup{.codec = media::CodecKind::Pcmu},
                                                  rtp::RtpStream(config, 0.5)));
    ASSERT_TRUE(sessions.back());
    participants.push_back(participant_of(sessions.back()));
  }
  test::DroppingSink sink;
  const std::vector<int16_t> frame = sine(160, 1000, 8000, 8000);
  auto round = [&](uint64_t at) {
    for (size_t i = 0; i < participants.size(); ++i) {
      EXPECT_FALSE(participants[i]->capture_into(i, frame, at_ms(at), sink));
    }
  };
  for (uint64_t at = 0; at < 200; at += 20) round(at);
  const size_t before = ::tavrin::test::allocations_on_this_thread();
  for (uint64_t at = 200; at < 1200; at += 20) round(at);
  EXPECT_EQ(::tavrin::test::allocations_on_this_thread() - before, 0u)
      << "destinations that alternate are written into the buffer's own storage";
  EXPECT_EQ(sessions[0]->packets_sent(), 60u);
}

TEST(CallMediaParticipant, TheEngineCarriesACallOnceItBoxesCallMedia) {
  auto control = std::make_shared<audio::LoopbackControl>();
  audio::AudioEngineConfig config;
  config.manual_activation = true;
  audio::DeviceEngine engine(
      config, std::make_shared<audio::SharedBackend>(std::make_unique<audio::LoopbackBackend>(control)),
      [](audio::PumpStart&) -> std::expected<audio::PumpHandles, std::string> { return std::unexpected("unused"); },
      nullptr);
  auto session = plain_session(media::CodecKind::Pcmu);
  std::lock_guard lock(engine.mutex());
  EXPECT_EQ(engine.add_participant(9, audio::CallMediaParticipant{session}),
            std::optional<std::string>("this engine cannot carry a call's media"));
  engine.set_call_media_boxer(call_media_participant);
  EXPECT_EQ(engine.add_participant(9, audio::CallMediaParticipant{session}), std::nullopt);
  EXPECT_EQ(engine.pending_keys(), (std::vector<uint64_t>{9}));
}

}  // namespace
}  // namespace tavrin::engine
