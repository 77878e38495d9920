// The capture path: direction, hold, the processor and its echo reference,
// the application rate, G.729 Annex B packing and its timestamps, a packet
// longer than the buffer, the recording tap, and the ICE arms (full ICE with
// the agent stand-in, ICE-lite) with and without a path.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "engine/engine_error.hpp"
#include "ice_agent_double.hpp"
#include "media/g729/encoder.hpp"
#include "session_fixture.hpp"

namespace tavrin::engine {
namespace {

using session_test::at_ms;
using session_test::kFirstTimestamp;
using session_test::read_sent;

// Feeds audio frames to a media session and checks each result against values worked out in the
// test: payload, timestamp, marker, destination and the session's counters. The session owns its
// recording, processor and ICE agent doubles, so these share a log with the test, which reads it
// and in places changes it while the session runs. A capture result has two levels: an error, or
// an optional that is empty when the frame sent nothing. Many tests take one session through
// several phases, so expected timestamps count the frames captured before and the order of steps
// matters.
struct TapLog {
  std::vector<std::vector<int16_t>> frames;
  bool fail = false;
};

class TapDouble : public CaptureRecording {
 public:
  std::expected<void, EngineError> tap_playback(std::span<const int16_t>) override { return {}; }
  explicit TapDouble(std::shared_ptr<TapLog> log) : log_(std::move(log)) {}
  std::expected<void, EngineError> tap_capture(std::span<const int16_t> samples) override {
    // The frame is logged before the failure is returned, so a frame whose write fails is still in
    // the log and still counts in written().
    log_->frames.emplace_back(samples.begin(), samples.end());
    if (log_->fail) return std::unexpected(EngineError{.kind = EngineErrorKind::Recording, .sentence = "recording: write zero"});
    return {};
  }
  // Takes each logged frame as 20 ms, whatever its length, so one logged frame gives 20 ms.
  util::Duration written() const override { return util::Duration::from_millis(20 * log_->frames.size()); }

 private:
  std::shared_ptr<TapLog> log_;
};

TEST(CapturePath, ReceiveOnlyAdvancesTheTimestampAndTheNextPacketCarriesTheMarker) {
  auto session = session_test::plain_session(media::CodecKind::Pcmu);
  auto tap = std::make_shared<TapLog>();
  session->set_recording(std::make_unique<TapDouble>(tap));
  const std::vector<int16_t> frame(160, 2000);
  uint64_t clock = 0;
  auto first = session_test::capture_frames(*session, frame, 2, clock);
  session->set_direction(MediaDirection::RecvOnly);
  auto silent = session_test::capture_frames(*session, frame, 3, clock);
  EXPECT_TRUE(std::none_of(silent.begin(), silent.end(), [](const auto& p) { return p.has_value(); }));
  EXPECT_EQ(session->packets_sent(), 2u);
  // Only payload octets count: two PCMU frames of 160 samples, one octet each, make 320, without
  // the RTP headers.
  EXPECT_EQ(session->octets_sent(), 320u);
  EXPECT_TRUE(session->rtp().marker_pending());
  session->set_direction(MediaDirection::SendRecv);
  auto next = session_test::capture_frames(*session, frame, 2, clock);
  ASSERT_TRUE(first[1] && next[0] && next[1]);
  EXPECT_TRUE(first[0]->marker);
  EXPECT_FALSE(first[1]->marker);
  // The timestamp has moved by all five frames captured so far, 800 ticks, while the sequence
  // number moved only with packets sent. A gap in the sequence would look like loss to the far
  // end.
  EXPECT_EQ(next[0]->timestamp, kFirstTimestamp + 5 * 160);
  EXPECT_EQ(next[0]->sequence, first[1]->sequence + 1);
  EXPECT_TRUE(next[0]->marker);
  EXPECT_FALSE(next[1]->marker);
  // The recording heard this end's audio, and silence while it did not send.
  ASSERT_EQ(tap->frames.size(), 7u);
  for (size_t i = 0; i < tap->frames.size(); ++i) {
    // Frames 2 to 4 were captured while receiving only. The tap still gets them, as zeros, so the
    // recording keeps its length: seven frames for four packets.
    const int16_t expected = i >= 2 && i < 5 ? 0 : 2000;
    EXPECT_TRUE(std::all_of(tap->frames[i].begin(), tap->frames[i].end(), [&](int16_t s) { return s == expected; }))
        << "frame " << i;
  }
}

TEST(CapturePath, HoldingSendsSilenceUnlessTheApplicationsAudioIsAsked) {
  for (const bool application_audio : {false, true}) {
    auto session = session_test::make_session(
        CallMediaSetup{.codec = media::CodecKind::L16_8000, .held_audio_frames = application_audio},
        session_test::plain_stream(media::CodecKind::L16_8000));
    session->set_holding(true);
    // The same sample throughout, so the first and the last payload octet are enough to tell the
    // application's audio from silence.
    const std::vector<int16_t> frame(160, 1234);
    uint64_t clock = 0;
    auto sent = session_test::capture_frames(*session, frame, 1, clock);
    ASSERT_TRUE(sent[0]);
    ASSERT_EQ(sent[0]->payload.size(), 320u);
    const uint8_t high = application_audio ? 0x04 : 0x00;  // 1234 = 0x04d2
    const uint8_t low = application_audio ? 0xd2 : 0x00;
    // L16 goes out high octet first, so octet 0 is the high half of the first sample and octet 319
    // the low half of the last.
    EXPECT_EQ(sent[0]->payload[0], high);
    EXPECT_EQ(sent[0]->payload[319], low);
  }
}

// Records what the processor saw and replaces the frame with its negation.
struct ProcessorLog {
  // Holds the frames as they came in, before the negation, and their sizes show how much audio the
  // processor was given.
  std::vector<std::vector<int16_t>> near;
  std::vector<std::vector<int16_t>> far;
};

class ProcessorDouble : public FrameProcessor {
 public:
  explicit ProcessorDouble(std::shared_ptr<ProcessorLog> log) : log_(std::move(log)) {}
  void process(std::span<int16_t> near, std::span<const int16_t> far) override {
    log_->near.emplace_back(near.begin(), near.end());
    log_->far.emplace_back(far.begin(), far.end());
    // Negating makes processed audio easy to tell in the packet: a sample of 1 leaves as -1. It
    // comes after the copy above, which must keep the input.
    for (int16_t& s : near) s = static_cast<int16_t>(-s);
  }
  void reset() override {}

 private:
  std::shared_ptr<ProcessorLog> log_;
};

TEST(CapturePath, ProcessorGetsTheEchoReferenceRenderDelaySamplesBack) {
  auto session = session_test::plain_session(media::CodecKind::L16_8000);
  auto log = std::make_shared<ProcessorLog>();
  // The second argument is the render delay in samples, so the reference is expected to lag 40
  // samples behind what was played.
  session->attach_processor(std::make_unique<ProcessorDouble>(log), 40);
  std::vector<int16_t> frame(160);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<int16_t>(i + 1);
  uint64_t clock = 0;
  // Right after attaching, the reference is all zeros.
  auto sent = session_test::capture_frames(*session, frame, 1, clock);
  ASSERT_EQ(log->far.size(), 1u);
  EXPECT_TRUE(std::all_of(log->far[0].begin(), log->far[0].end(), [](int16_t s) { return s == 0; }));
  ASSERT_TRUE(sent[0]);
  // Puts the big-endian sample back together: 0xff and 0xff give 0xffff, which is -1 as a signed
  // 16-bit value.
  EXPECT_EQ(static_cast<int16_t>(sent[0]->payload[0] << 8 | sent[0]->payload[1]), -1) << "the processed frame is sent";
  // 160 samples played (values 1001..1160): with a delay of 40, sample i of the
  // next frame is played sample i - 40, and the first 40 reach too far back.
  std::vector<int16_t> played(160);
  for (size_t i = 0; i < played.size(); ++i) played[i] = static_cast<int16_t>(1001 + i);
  // Must come before the capture below, which takes its reference from what has been played by
  // then.
  session->record_played(played);
  session_test::capture_frames(*session, frame, 1, clock);
  ASSERT_EQ(log->far.size(), 2u);
  for (size_t i = 0; i < 160; ++i) {
    // Sample 40 meets the first played value, 1001, and sample 159 meets 1120. The last 40 played
    // values, 1121 to 1160, are not yet reached.
    EXPECT_EQ(log->far[1][i], i < 40 ? 0 : 1001 + static_cast<int>(i) - 40) << "sample " << i;
  }
  // A frame longer than the processor's buffers is cut to them.
  const std::vector<int16_t> long_frame(200, 7);
  auto cut = session->capture_frame(long_frame, at_ms(clock += 20));
  ASSERT_TRUE(cut && *cut);
  EXPECT_EQ(log->near.back().size(), 160u);
  // 320 octets are 160 L16 samples, so the 40 samples beyond the processor's buffer are missing
  // from the packet too.
  EXPECT_EQ(read_sent((*cut)->payload).payload.size(), 320u);
}

TEST(CapturePath, ApplicationRateConvertsToTheCodecRate) {
  auto session = session_test::plain_session(media::CodecKind::Pcmu);
  ASSERT_TRUE(session->set_app_rate(true, 16000));
  EXPECT_EQ(session->app_sample_rate(), 16000u);
  // The frame length follows the application's rate: 20 ms are 320 samples at 16 kHz, though the
  // codec still gets 160 at 8 kHz and sends 160 octets.
  EXPECT_EQ(session->frame_samples(), 320u);
  const auto frame = session_test::sine(320, 1000, 8000, 16000);
  uint64_t clock = 0;
  auto sent = session_test::capture_frames(*session, frame, 3, clock);
  for (const auto& packet : sent) {
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->payload.size(), 160u);
  }
  // Switching the application rate off brings the frame length back to the codec's own.
  ASSERT_TRUE(session->set_app_rate(false, 0));
  EXPECT_EQ(session->frame_samples(), 160u);
}

TEST(CapturePath, PacketLongerThanTheBufferIsRefusedWithoutCounting) {
  auto session = session_test::make_session(
      CallMediaSetup{.codec = media::CodecKind::Pcmu, .packet_buffer_size = 100},
      session_test::plain_stream(media::CodecKind::Pcmu));
  const std::vector<int16_t> frame(160, 100);
  const uint32_t timestamp = session->rtp().next_timestamp();
  auto sent = session->capture(frame, at_ms(20));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, EngineErrorKind::PacketTooLong);
  // The need is stated as the 160 payload octets; the RTP header is not part of the figure.
  EXPECT_EQ(sent.error().text(), "the packet needs 160 octets and there are 100");
  EXPECT_EQ(session->packets_sent(), 0u);
  EXPECT_EQ(session->octets_sent(), 0u);
  // Unlike a frame captured while receiving only, a refused frame leaves the timestamp where it
  // was.
  EXPECT_EQ(session->rtp().next_timestamp(), timestamp);
}

TEST(CapturePath, AFrameWhoseEncodingOutgrowsThePacketIsRefusedWholeNotCut) {
  // L16 at 16 kHz in 60 ms frames is 1920 octets: more than a packet holds.
  auto session = session_test::plain_session(media::CodecKind::L16_16000, 60);
  ASSERT_TRUE(session);
  const std::vector<int16_t> frame(session->frame_samples(), 100);
  ASSERT_EQ(frame.size(), 960u);
  auto sent = session->capture(frame, at_ms(60));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, EngineErrorKind::PacketTooLong);
  // Cut to 1500 octets, the packet would hold 750 of the 960 samples and pass for a complete
  // frame, so the whole frame is refused.
  EXPECT_EQ(sent.error().text(), "the packet needs 1920 octets and there are 1500");
  EXPECT_EQ(session->packets_sent(), 0u);
  EXPECT_EQ(session->octets_sent(), 0u);
}

TEST(CapturePath, FailingRecordingEndsWithAnEventWhileAudioGoesOn) {
  auto session = session_test::plain_session(media::CodecKind::Pcmu);
  auto tap = std::make_shared<TapLog>();
  tap->fail = true;
  session->set_recording(std::make_unique<TapDouble>(tap));
  const std::vector<int16_t> frame(160, 100);
  uint64_t clock = 0;
  auto sent = session_test::capture_frames(*session, frame, 2, clock);
  EXPECT_TRUE(sent[0] && sent[1]);
  // The first write fails and ends the recording, so the second frame never reaches the tap,
  // although both frames were sent.
  EXPECT_EQ(tap->frames.size(), 1u);
  auto event = session->pop_event();
  ASSERT_TRUE(event);
  const auto* stopped = std::get_if<media_events::RecordingStopped>(&*event);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->reason.text(), "recording: write zero");
  // One frame of 20 ms, because the double logs the failing frame before it reports the error.
  EXPECT_EQ(stopped->written, util::Duration::from_millis(20));
}

TEST(CapturePath, G729AnnexBPacksBlocksAndShiftsTheTimestamp) {
  // Bursts of noise and quiet of uneven lengths, so that speech starts and
  // stops in either half of a 20 ms frame. A separate encoder with Annex B
  // classifies each 80-sample block; the session's packets must follow the
  // packing: [speech, SID] 12 bytes; [nothing or SID, speech] only the speech
  // frame, 80 ticks later. Each of these cases must occur. ([speech, nothing]
  // does not: the first quiet block after speech is always a SID.)
  std::mt19937 rng(11);
  // The seed is fixed and the generator's raw output is reduced with a plain remainder, not a
  // library distribution, so the same audio comes out with every standard library.
  std::vector<int16_t> audio;
  for (int burst = 0; burst < 40; ++burst) {
    // Bursts are whole blocks of 80 samples, 4 to 12 loud and 9 to 25 quiet. An odd count moves
    // the next change into the other half of a 160-sample frame.
    const size_t loud = 80 * (4 + rng() % 9);
    const size_t quiet = 80 * (9 + rng() % 17);
    // The remainder is made an int before the subtraction; in unsigned arithmetic, small values
    // would wrap instead of going negative. The range is -8000 to 8000.
    for (size_t i = 0; i < loud; ++i) audio.push_back(static_cast<int16_t>(static_cast<int>(rng() % 16001) - 8000));
    for (size_t i = 0; i < quiet; ++i) audio.push_back(static_cast<int16_t>(static_cast<int>(rng() % 5) - 2));
  }
  // Drops a trailing half frame if the number of blocks is odd, so that every subspan below has
  // its full 160 samples.
  audio.resize(audio.size() / 160 * 160);
  auto session = session_test::make_session(
      CallMediaSetup{.codec = media::CodecKind::G729, .g729_annex_b = true},
      session_test::plain_stream(media::CodecKind::G729));
  // The encoder carries state from block to block, so it has to see the same blocks in the same
  // order as the session's own. Both halves are therefore encoded for every frame, even one that
  // sends nothing.
  media::g729::G729Encoder reference;
  using Kind = media::g729::G729EncodedFrame::Kind;
  size_t speech_then_sid = 0, nothing_then_speech = 0, sid_then_speech = 0, packets = 0;
  for (size_t start = 0, k = 0; start < audio.size(); start += 160, ++k) {
    const std::span<const int16_t> frame = std::span(audio).subspan(start, 160);
    const auto a = reference.encode_frame(frame.first<80>());
    const auto b = reference.encode_frame(frame.subspan<80, 80>());
    auto sent = session->capture(frame, at_ms(20 * (k + 1)));
    ASSERT_TRUE(sent);
    SCOPED_TRACE(testing::Message() << "frame " << k);
    std::vector<uint8_t> expected;
    uint32_t shift = 0;
    // With speech first, the packet starts at the frame's own time. Its 10 octets are followed by
    // 10 more for speech, 2 for a SID, or none.
    if (a.kind == Kind::Speech) {
      expected.assign(a.payload().begin(), a.payload().end());
      if (b.kind == Kind::Sid) expected.insert(expected.end(), b.payload().begin(), b.payload().end());
      if (b.kind == Kind::Speech) expected.insert(expected.end(), b.payload().begin(), b.payload().end());
      speech_then_sid += b.kind == Kind::Sid;
    } else if (a.kind == Kind::Sid) {
      expected.assign(a.payload().begin(), a.payload().end());
      // A SID can only be the last frame of a packet, so speech after it takes its place instead
      // of being appended. The packet then begins with the second block, 80 ticks on.
      if (b.kind == Kind::Speech) {
        expected.assign(b.payload().begin(), b.payload().end());
        shift = 80;
        ++sid_then_speech;
      }
    } else {
      // With nothing in the first half, the packet is whatever the second half gives. If that is
      // nothing too, the expected payload stays empty and the shift is not used.
      expected.assign(b.payload().begin(), b.payload().end());
      shift = 80;
      nothing_then_speech += b.kind == Kind::Speech;
    }
    if (expected.empty()) {
      // No error, just no packet for this frame.
      EXPECT_FALSE(*sent);
      continue;
    }
    ASSERT_TRUE(*sent);
    ++packets;
    const auto packet = read_sent((*sent)->payload);
    EXPECT_EQ(packet.payload, expected);
    // k counts every captured frame, sent or not. For k = 3 with speech only in the second half,
    // the packet is due at 3 * 160 + 80 = 560 ticks after the first timestamp.
    EXPECT_EQ(packet.timestamp, kFirstTimestamp + 160 * k + shift);
  }
  // The audio is random, so these counts make sure each packing case came up; otherwise the
  // comparisons could pass without having tested it.
  EXPECT_GT(speech_then_sid, 0u);
  EXPECT_GT(nothing_then_speech, 0u);
  EXPECT_GT(sid_then_speech, 0u);
  EXPECT_GT(packets, 100u);
}

TEST(CapturePath, FullIceWithoutAPathSendsCountsAndRecordsNothing) {
  auto log = std::make_shared<session_test::IceAgentLog>();
  log->ids_wanted = 3;
  std::array<uint8_t, 32> seed{};
  seed[0] = 9;
  auto session = session_test::make_session(
      CallMediaSetup{.codec = media::CodecKind::Pcmu}, session_test::plain_stream(media::CodecKind::Pcmu),
      FullSessionIce{std::make_unique<session_test::IceAgentDouble>(log), endpoint::SeededRng(seed, false), 0});
  auto tap = std::make_shared<TapLog>();
  session->set_recording(std::make_unique<TapDouble>(tap));
  const std::vector<int16_t> frame(160, 100);
  const uint32_t timestamp = session->rtp().next_timestamp();
  uint64_t clock = 0;
  auto silent = session_test::capture_frames(*session, frame, 3, clock);
  EXPECT_TRUE(std::none_of(silent.begin(), silent.end(), [](const auto& p) { return p.has_value(); }));
  EXPECT_EQ(session->packets_sent(), 0u);
  // Without a path the RTP clock stands still, unlike in receive-only operation, where unsent
  // frames advance it. The recording gets no frames either, not even silence.
  EXPECT_EQ(session->rtp().next_timestamp(), timestamp);
  EXPECT_TRUE(tap->frames.empty());
  EXPECT_EQ(log->wraps, 0u);

  // With a path the packet leaves wrapped, to the path's far end; the agent
  // was first given the three ids it lacked, two from one block.
  log->path = nat::IcePath{::tavrin::test::addr("10.0.0.1:4000"), ::tavrin::test::addr("203.0.113.5:6000")};
  log->over_stream = true;
  auto sent = session->capture(frame, at_ms(clock += 20));
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ((*sent)->destination, ::tavrin::test::addr("203.0.113.5:6000"));
  EXPECT_TRUE((*sent)->over_stream);
  // The agent double's wrapping puts 4 octets before the 12-octet RTP header and the 160 PCMU
  // codes, 176 in all. They have to be skipped before the packet can be parsed.
  ASSERT_EQ((*sent)->payload.size(), 4u + 12 + 160);
  EXPECT_EQ((*sent)->payload[0], 0x40);
  // The first packet on the path carries the timestamp read at the start: the three frames without
  // a path used up no ticks.
  EXPECT_EQ(read_sent((*sent)->payload.subspan(4)).timestamp, timestamp);
  ASSERT_EQ(log->ids.size(), 3u);
  // Neighbours are compared, so an id handed out twice in a row, for instance from the same block,
  // would show here.
  EXPECT_NE(log->ids[0], log->ids[1]);
  EXPECT_NE(log->ids[1], log->ids[2]);
  EXPECT_EQ(session->packets_sent(), 1u);
  EXPECT_EQ(tap->frames.size(), 1u);

  // The agent's own datagrams leave through poll_transmit.
  log->datagrams.push_back(nat::IceTransmit{::tavrin::test::addr("203.0.113.5:6000"), {1, 2, 3}, false});
  auto datagram = session->poll_transmit(at_ms(clock));
  ASSERT_TRUE(datagram);
  EXPECT_EQ(std::vector<uint8_t>(datagram->payload.begin(), datagram->payload.end()), (std::vector<uint8_t>{1, 2, 3}));
  // The single queued datagram was taken by the first poll, so the second finds nothing.
  EXPECT_FALSE(session->poll_transmit(at_ms(clock)));
}

TEST(CapturePath, IceLiteSendsToTheNominatedAddressOnly) {
  auto session = session_test::make_session(
      CallMediaSetup{.codec = media::CodecKind::Pcmu}, session_test::plain_stream(media::CodecKind::Pcmu),
      LiteSessionIce{std::make_unique<nat::IceLite>("lite", "lite-password", 77)});
  const auto local = ::tavrin::test::addr("10.0.0.1:4000");
  const auto far = ::tavrin::test::addr("198.51.100.1:5000");
  session->set_media_socket(local);
  const std::vector<int16_t> frame(160, 100);
  auto sent = session->capture(frame, at_ms(20));
  ASSERT_TRUE(sent);
  // Before any nomination a frame is accepted but sends nothing; this is an empty result, not an
  // error.
  EXPECT_FALSE(*sent);
  EXPECT_EQ(session->packets_sent(), 0u);
  EXPECT_FALSE(session->poll_transmit(at_ms(20)));

  // The far end's nominating check: its answer leaves first, then audio goes
  // to the nominated address, not to the address the description gave.
  nat::IceLite& responder = *std::get<LiteSessionIce>(session->ice()).responder;
  const auto outcome = session_test::nominating_check(responder, local, far);
  ASSERT_EQ(outcome.kind, nat::IceLiteOutcome::Kind::Answered);
  // The check was run on the responder directly, so its answer has to be queued by hand before
  // poll_transmit can hand it out.
  responder.queue_outcome(outcome, far);
  auto answer = session->poll_transmit(at_ms(40));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->destination, far);
  EXPECT_EQ(std::vector<uint8_t>(answer->payload.begin(), answer->payload.end()), outcome.datagram);
  sent = session->capture(frame, at_ms(40));
  ASSERT_TRUE(sent && *sent);
  // No destination was set on the session by the test: the far address is known only from the
  // nominating check.
  EXPECT_EQ((*sent)->destination, far);
  EXPECT_FALSE((*sent)->over_stream);
  EXPECT_EQ(read_sent((*sent)->payload).payload.size(), 160u);
}

}  // namespace
}  // namespace tavrin::engine
