// The mixing local conference over real call media sessions: the far end of
// each call sends a tone as RTP, the conference ticks every 20 ms, and what
// it sends each call is decoded and measured with a Goertzel filter per tone
// (each tone's share of the energy heard).
// A member must hear every other member and never itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "engine/local_conference_mixer.hpp"
#include "engine/session/call_media_session.hpp"
#include "engine/session/codec_state.hpp"
#include "engine/session/receive_fixture.hpp"
#include "engine/session/session_fixture.hpp"
#include "media/g711.hpp"
#include "support/tone_measure.hpp"

namespace tavrin::engine {
namespace {

using media::CodecKind;
using session_test::at_ms;

constexpr double kTones[] = {400.0, 1000.0, 1600.0};

// Each tone's share of the samples' energy.
std::vector<double> tone_shares(const std::vector<int16_t>& samples, uint32_t rate) {
  std::vector<double> shares;
  for (const double tone : kTones) shares.push_back(test::tone_share(samples, tone, rate));
  return shares;
}

// One call of the conference and the far end that sends it a tone.
struct FarEnd {
  uint32_t call = 0;
  uint32_t frame_ms = 20;
  double tone = 0;
  std::shared_ptr<CallMediaSession> session;
  uint16_t sequence = 1;
  uint32_t timestamp = 0;
  uint64_t next_ms = 0;
  size_t phase = 0;
  std::vector<int16_t> heard;  // what the conference sent it, decoded
  size_t packets = 0;
};

std::shared_ptr<CallMediaSession> pcmu_session(uint32_t call, uint32_t frame_ms) {
  auto config = session_test::stream_config(0, 8000);
  config.playout.frame_ticks = 8 * frame_ms;
  auto made = make_call_media_session(call, nullptr, CallMediaSetup{.codec = CodecKind::Pcmu, .frame_ms = frame_ms},
                                      rtp::RtpStream(config, 0.5), NoSessionIce{});
  EXPECT_TRUE(made) << (made ? "" : made.error().text());
  return made ? *made : nullptr;
}

// The far end's packets due by `ms`, one frame of its tone each.
void send_due(FarEnd& far, uint64_t ms) {
  const size_t samples = 8 * far.frame_ms;
  while (far.next_ms <= ms) {
    std::vector<uint8_t> payload(samples);
    for (size_t i = 0; i < samples; ++i, ++far.phase) {
      const double value = 8000.0 * std::sin(2 * std::numbers::pi * far.tone * far.phase / 8000.0);
      payload[i] = media::mulaw_encode_sample(static_cast<int16_t>(std::lround(value)));
    }
    (void)far.session->receive_datagram(session_test::rtp_packet(far.sequence++, far.timestamp, 0, payload),
                                        session_test::far_end(), at_ms(far.next_ms));
    far.timestamp += static_cast<uint32_t>(samples);
    far.next_ms += far.frame_ms;
  }
}

// Runs `ticks` ticks from `start_ms`; packets are collected after each, and
// those after `settle` ticks are decoded into the far end's record.
void run(MixingConference& conference, std::vector<FarEnd>& ends, uint64_t start_ms, size_t ticks, size_t settle) {
  const std::vector<int16_t> silence(conference.this_end_takes_part() ? conference.frame_samples() : 0);
  for (size_t t = 0; t < ticks; ++t) {
    const uint64_t ms = start_ms + 20 * t;
    for (auto& far : ends) send_due(far, ms);
    ASSERT_TRUE(conference.tick(silence, at_ms(ms)));
    while (auto packet = conference.poll_transmit()) {
      for (auto& far : ends) {
        if (far.call != packet->call) continue;
        ++far.packets;
        if (t < settle) continue;
        const auto sent = session_test::read_sent(packet->bytes);
        for (const uint8_t code : sent.payload) far.heard.push_back(media::mulaw_decode_sample(code));
      }
    }
  }
}

std::unique_ptr<MixingConference> conference_of(LocalConferenceConfig config) {
  auto made = MixingConference::create(config, 7);
  EXPECT_TRUE(made) << (made ? "" : made.error().text());
  return made ? std::move(*made) : nullptr;
}

std::vector<FarEnd> three_calls(uint32_t first_frame_ms) {
  std::vector<FarEnd> ends;
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t frame_ms = i == 0 ? first_frame_ms : 20;
    FarEnd& far = ends.emplace_back();
    far.call = 11 + i;
    far.frame_ms = frame_ms;
    far.tone = kTones[i];
    far.session = pcmu_session(11 + i, frame_ms);
  }
  return ends;
}

TEST(LocalConferenceMix, EachCallHearsTheOtherTwoAndNotItselfWhateverItsFrameLength) {
  // Three 20 ms calls, then one of 30 ms (240 samples, mixed in pushes of
  // two 20 ms frames) beside two of 20 ms, which must still be heard and
  // hear the others, sending one packet per 30 ms.
  for (const uint32_t first_frame_ms : {20u, 30u}) {
    SCOPED_TRACE(first_frame_ms);
    auto conference = conference_of({.max_members = 0, .local = false, .sample_rate = 0});
    ASSERT_TRUE(conference);
    auto ends = three_calls(first_frame_ms);
    for (auto& far : ends) ASSERT_TRUE(conference->add_member(far.call, far.session));
    EXPECT_EQ(conference->member_count(), 3u);
    constexpr size_t kTicks = 75;  // 1.5 s
    run(*conference, ends, 1000, kTicks, 25);
    for (size_t i = 0; i < ends.size(); ++i) {
      SCOPED_TRACE(ends[i].call);
      ASSERT_GE(ends[i].heard.size(), 4000u);
      const auto shares = tone_shares(ends[i].heard, 8000);
      for (size_t j = 0; j < ends.size(); ++j) {
        if (i == j) {
          EXPECT_LT(shares[j], 0.01) << "its own tone " << kTones[j];
        } else {
          EXPECT_GT(shares[j], 0.3) << "the tone " << kTones[j];
        }
      }
      // Packets over 1.5 s at the call's own frame length, less what the
      // mixer still held at the end.
      const size_t expected = 1500 / ends[i].frame_ms;
      EXPECT_LE(ends[i].packets, expected);
      EXPECT_GE(ends[i].packets + 3, expected);
    }
  }
}

TEST(LocalConferenceMix, ThisEndHearsTheCallsAndOneTalkerQueuesOneTalkersChanged) {
  auto conference = conference_of({.max_members = 4, .local = true, .sample_rate = 16000});
  ASSERT_TRUE(conference);
  auto ends = three_calls(20);
  ends.pop_back();
  for (auto& far : ends) far.tone = 0;  // silent far ends
  for (auto& far : ends) ASSERT_TRUE(conference->add_member(far.call, far.session));
  std::vector<LocalConferenceEvent> events;
  const auto drain = [&] {
    events.clear();
    while (auto event = conference->pop_event()) events.push_back(*event);
  };
  drain();
  ASSERT_EQ(events.size(), 3u) << "this end and two calls joined";
  std::vector<int16_t> speaker(320);
  const std::vector<int16_t> quiet(320);
  for (uint64_t t = 0; t < 10; ++t) {
    for (auto& far : ends) send_due(far, 1000 + 20 * t);
    ASSERT_TRUE(conference->tick(quiet, at_ms(1000 + 20 * t)));
  }
  drain();
  EXPECT_TRUE(events.empty()) << "nobody talks";
  EXPECT_TRUE(conference->talkers().empty());
  const auto tone = session_test::sine(320, 500, 10000, 16000);
  for (uint64_t t = 10; t < 30; ++t) {
    for (auto& far : ends) send_due(far, 1000 + 20 * t);
    ASSERT_TRUE(conference->tick(tone, at_ms(1000 + 20 * t)));
    (void)conference->read_speaker(speaker);
  }
  drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<conference_events::TalkersChanged>(events[0]));
  ASSERT_EQ(conference->talkers().size(), 1u);
  EXPECT_TRUE(conference->talkers()[0].is_this_end());
  EXPECT_EQ(conference->member_talking(ConferenceMember::this_end()), true);
  // A microphone frame of the wrong length changes nothing.
  const std::vector<int16_t> short_frame(319);
  const auto refused = conference->tick(short_frame, at_ms(2000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "this end's frame in a conference is 320 samples, and 319 were given");
}

TEST(LocalConferenceMix, ACallWhoseMediaEndsLeavesAtTheNextTick) {
  auto conference = conference_of({.max_members = 0, .local = false, .sample_rate = 0});
  ASSERT_TRUE(conference);
  auto ends = three_calls(20);
  for (auto& far : ends) ASSERT_TRUE(conference->add_member(far.call, far.session));
  while (conference->pop_event()) {
  }
  ends[1].session->mark_ended();
  ends[2].session.reset();  // the conference held only a weak reference
  ASSERT_TRUE(conference->tick({}, at_ms(1000)));
  std::vector<uint32_t> left;
  while (auto event = conference->pop_event()) {
    if (auto* gone = std::get_if<conference_events::Left>(&*event)) {
      EXPECT_EQ(gone->departure, Departure::MediaEnded);
      left.push_back(gone->call);
    }
  }
  EXPECT_EQ(left, (std::vector<uint32_t>{12, 13}));
  EXPECT_EQ(conference->member_calls(), std::vector<uint32_t>{11});
}

TEST(LocalConferenceMix, ACallMovingFromPcmuToOpusKeepsItsGainsAndMutes) {
  auto conference = conference_of({.max_members = 0, .local = true, .sample_rate = 16000});
  ASSERT_TRUE(conference);
  auto session = pcmu_session(21, 20);
  ASSERT_TRUE(conference->add_member(21, session));
  const auto call = ConferenceMember::of_call(21);
  ASSERT_TRUE(conference->set_gain(call, ConferenceDirection::Input, 5000 * 128));
  ASSERT_TRUE(conference->set_gain(call, ConferenceDirection::Output, 0));
  ASSERT_TRUE(conference->set_muted(call, ConferenceDirection::Output, true));
  const std::vector<int16_t> quiet(320);
  ASSERT_TRUE(conference->tick(quiet, at_ms(1000)));

  auto opus = build_codec_state(CodecKind::Opus, 20);
  ASSERT_TRUE(opus) << opus.error().text();
  CallMediaSession::CodecChange change;
  change.codec = CodecKind::Opus;
  change.codec_state = std::move(*opus);
  change.frame_ms = 20;
  change.stream.remote = session_test::far_end();
  change.stream.clock_rate = 48000;
  change.stream.payload_type = 111;
  change.stream.accepted_payload_types.set(111);
  session->change_codec(std::move(change), at_ms(1010));

  ASSERT_TRUE(conference->tick(quiet, at_ms(1020)));
  EXPECT_EQ(conference->member_calls(), std::vector<uint32_t>{21}) << "still a member";
  EXPECT_EQ(conference->member_gain(call, ConferenceDirection::Input), 5000 * 128);
  EXPECT_EQ(conference->member_gain(call, ConferenceDirection::Output), 0);
  EXPECT_EQ(conference->member_muted(call, ConferenceDirection::Output), true);
  EXPECT_EQ(conference->member_muted(call, ConferenceDirection::Input), false);
  // It now takes 960-sample frames: a tick later the conference sends it
  // one Opus packet.
  while (conference->poll_transmit()) {
  }
  ASSERT_TRUE(conference->tick(quiet, at_ms(1040)));
  size_t sent = 0;
  while (auto packet = conference->poll_transmit()) {
    ++sent;
    EXPECT_EQ(session_test::read_sent(packet->bytes).payload_type, 111);
  }
  EXPECT_EQ(sent, 1u);
  while (auto event = conference->pop_event())
    EXPECT_FALSE(std::holds_alternative<conference_events::Left>(*event)) << "the member never left";
}

TEST(LocalConferenceMix, ACallMovingToAFrameTheMixerCannotTakeLeavesAsChanged) {
  // 70 ms at 8000 Hz is 560 samples: four 20 ms frames a push, and the mixer
  // takes one, two or three.
  auto conference = conference_of({.max_members = 0, .local = false, .sample_rate = 0});
  ASSERT_TRUE(conference);
  auto session = pcmu_session(31, 20);
  ASSERT_TRUE(conference->add_member(31, session));
  ASSERT_TRUE(conference->tick({}, at_ms(1000)));
  auto seventy = build_codec_state(CodecKind::Pcmu, 70);
  ASSERT_TRUE(seventy) << seventy.error().text();
  ASSERT_EQ(seventy->frame_samples, 560u);
  CallMediaSession::CodecChange change;
  change.codec = CodecKind::Pcmu;
  change.codec_state = std::move(*seventy);
  change.frame_ms = 70;
  change.stream.remote = session_test::far_end();
  change.stream.accepted_payload_types.set(0);
  session->change_codec(std::move(change), at_ms(1010));
  ASSERT_TRUE(conference->tick({}, at_ms(1020)));
  std::optional<conference_events::Left> left;
  while (auto event = conference->pop_event())
    if (auto* gone = std::get_if<conference_events::Left>(&*event)) left = *gone;
  ASSERT_TRUE(left);
  EXPECT_EQ(left->call, 31u);
  EXPECT_EQ(left->departure, Departure::MediaChanged);
  EXPECT_TRUE(conference->member_calls().empty());
  EXPECT_EQ(conference->member_count(), 0u) << "its mixer slot is gone too";
}

}  // namespace
}  // namespace tavrin::engine

namespace tavrin::engine {
namespace {

// A stage that silences what its member says and counts what passes it.
struct SilencingStage final : MemberStage {
  void apply_input(std::span<int16_t> frame, uint32_t rate) override {
    inputs.push_back({frame.size(), rate});
    std::fill(frame.begin(), frame.end(), int16_t{0});
  }
  void apply_output(std::span<int16_t> frame, uint32_t rate) override { outputs.push_back({frame.size(), rate}); }
  std::vector<std::pair<size_t, uint32_t>> inputs, outputs;
};

// Three PCMU calls for 50 ticks, the first behind a stage that silences
// it: the other two no longer hear its 400 Hz tone, the first still hears
// theirs, and the stage saw one 160-sample frame at 8000 Hz each way per tick.
TEST(LocalConferenceMix, AMemberStageActsBeforeAndAfterTheMix) {
  auto conference = conference_of({.max_members = 3, .local = false});
  ASSERT_TRUE(conference);
  auto ends = three_calls(20);
  for (auto& far : ends) ASSERT_TRUE(conference->add_member(far.call, far.session));
  auto stage = std::make_shared<SilencingStage>();
  ASSERT_TRUE(conference->set_member_sink(ends[0].call, stage));
  const auto absent = conference->set_member_sink(99, stage);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "that member is not in the conference");
  run(*conference, ends, 1000, 50, 25);
  ASSERT_FALSE(ends[1].heard.empty());
  EXPECT_LT(test::tone_share(ends[1].heard, 400, 8000), 0.05);
  EXPECT_LT(test::tone_share(ends[2].heard, 400, 8000), 0.05);
  EXPECT_GT(test::tone_share(ends[0].heard, 1000, 8000), 0.3) << "the first still hears the second";
  const std::vector<std::pair<size_t, uint32_t>> each_tick(50, {160, 8000});
  EXPECT_EQ(stage->inputs, each_tick);
  EXPECT_EQ(stage->outputs, each_tick);
}

}  // namespace
}  // namespace tavrin::engine
