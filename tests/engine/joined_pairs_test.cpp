// Joined calls and the mixing of two calls: the pair table, the engine's
// join and leave with each refusal in one running table, the end of a paired
// call's media, mix_weighted on hand-computed samples, and Engine::mix_media
// over two L16 calls whose far ends send constant frames (L16 decodes
// exactly, so every sample mixed can be worked out by hand).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/joined_pairs.hpp"
#include "engine/session/call_media_session.hpp"
#include "engine/session/receive_fixture.hpp"
#include "engine/session/session_fixture.hpp"
#include "media/nway/mix_weighted.hpp"
#include "support/engine_doubles.hpp"

namespace tavrin::engine {
namespace {

using media::CodecKind;
using media::nway::MixClipping;
using session_test::at_ms;

// The refusal texts are compared in full with what EngineError::text() gives, so a change to the
// engine's wording must be made here too.
constexpr const char* kSameCall = "a call cannot be joined to itself";
constexpr const char* kAlreadyJoined = "this call is already joined to another";
constexpr const char* kNotJoined = "this call is not currently joined to another";
constexpr const char* kNoSuchCall = "no such call";
constexpr const char* kIncompatible =
    "the two calls decode at different sample rates, or cut audio into frames of different lengths, so they cannot "
    "be mixed without resampling";

// Makes a call's media for one codec and frame length and attaches it to the engine under the
// call's number. The engine keeps its own reference, so a test that needs nothing from the session
// can drop the returned pointer. When the session can't be made, the failure is recorded without
// stopping the test and null comes back, with nothing attached.
std::shared_ptr<CallMediaSession> call_session(Engine& engine, uint32_t call, CodecKind codec, uint32_t frame_ms) {
  auto config = session_test::stream_config(session_test::payload_type_of(codec), session_test::clock_of(codec));
  // The session is made with the engine's own wake list and with no ICE, so the tests can feed it
  // datagrams directly.
  auto made = make_call_media_session(call, engine.wake_list(), CallMediaSetup{.codec = codec, .frame_ms = frame_ms},
                                      rtp::RtpStream(config, 0.5), NoSessionIce{});
  EXPECT_TRUE(made) << (made ? "" : made.error().text());
  if (!made) return nullptr;
  engine.attach_media(call, *made);
  return *made;
}

// The table is tried without an engine, so its own rules show: a pair is found from either side,
// and a refused join leaves the existing pairs as they were. Calls 4 and 9 pair first, then 12 and
// 13; 12 is still free for the second pair because its attempt with 4 was refused.
TEST(JoinedPairs, TheTableHoldsEachPairBothWaysAndOneCallInOnePairAtMost) {
  JoinedPairs pairs;
  EXPECT_FALSE(pairs.join(4, 4)) << "a call with itself";
  EXPECT_TRUE(pairs.join(4, 9));
  EXPECT_EQ(pairs.partner(4), 9u);
  EXPECT_EQ(pairs.partner(9), 4u);
  EXPECT_FALSE(pairs.join(9, 12)) << "9 is paired on the b side of the first pair";
  EXPECT_FALSE(pairs.join(12, 4)) << "4 is paired on the a side";
  EXPECT_TRUE(pairs.join(12, 13));
  // The size counts calls, not pairs: two pairs give 4, and 2 remain once one pair is dissolved.
  EXPECT_EQ(pairs.size(), 4u);
  EXPECT_TRUE(pairs.consistent());
  EXPECT_EQ(pairs.leave(9), 4u) << "leaving either side dissolves the pair";
  EXPECT_EQ(pairs.partner(4), std::nullopt);
  // The first leave removed both entries, so the former partner has nothing left to leave.
  EXPECT_EQ(pairs.leave(4), std::nullopt);
  EXPECT_EQ(pairs.partner(13), 12u);
  EXPECT_EQ(pairs.size(), 2u);
  EXPECT_TRUE(pairs.consistent());
}

// One engine, one sequence of operations: each row runs after the rows
// before it, and after each the partners of both calls are as listed.
TEST(JoinedCallsEngine, JoinAndLeaveRefuseEachCaseAndChangeNothingWhenTheyDo) {
  Engine engine;
  // The sessions differ in one property at a time where possible, so that a row can be refused for
  // one reason. Call 5 is the plain PCMU partner in most refusals and must stay unpaired until the
  // last row.
  call_session(engine, 1, CodecKind::Pcmu, 20);
  call_session(engine, 2, CodecKind::Pcmu, 20);
  call_session(engine, 3, CodecKind::G722, 20);  // 16000 Hz, 320 samples
  call_session(engine, 4, CodecKind::Pcmu, 30);  // 240 samples
  auto five = call_session(engine, 5, CodecKind::Pcmu, 20);
  call_session(engine, 6, CodecKind::Pcmu, 40);   // 320 samples at 8000 Hz
  test::attach_session(engine, 7);                // media that is not a call's audio
  auto ended = call_session(engine, 8, CodecKind::Pcmu, 20);
  // The ended session stays attached, which makes call 8 differ from call 99, for which the engine
  // has no session; both are refused with the same text.
  ended->mark_ended();

  enum class Op { Join, Leave };
  struct Row {
    const char* what;
    Op op;
    uint32_t a;
    // A leave row passes just `a` to the engine; `b` is there so that the former partner's state
    // can be checked afterwards.
    uint32_t b;
    const char* refusal;                 // nullptr: succeeds
    std::optional<uint32_t> returned;    // what leave gives on success
    std::optional<uint32_t> partner_a;
    std::optional<uint32_t> partner_b;
  };
  // The rows also fix which refusal wins when two apply. Joining 2 with 99 says "already joined"
  // although 99 is unknown, so the pair check comes before the media lookup. Calls 6 and 3 both
  // have 320 samples per frame, but 40 ms at 8000 Hz against 20 ms at 16000 Hz, so comparing
  // sample counts alone would let them through. Calls 5 and 4 share a rate and differ in length,
  // 160 samples against 240.
  const std::vector<Row> rows = {
      {"two PCMU calls of 20 ms", Op::Join, 1, 2, nullptr, std::nullopt, 2, 1},
      {"a call with itself", Op::Join, 5, 5, kSameCall, std::nullopt, std::nullopt, std::nullopt},
      {"a paired call on the a side", Op::Join, 1, 5, kAlreadyJoined, std::nullopt, 2, std::nullopt},
      {"a paired call on the b side", Op::Join, 5, 2, kAlreadyJoined, std::nullopt, std::nullopt, 1},
      {"paired before it is known", Op::Join, 2, 99, kAlreadyJoined, std::nullopt, 1, std::nullopt},
      {"a call with no media", Op::Join, 5, 99, kNoSuchCall, std::nullopt, std::nullopt, std::nullopt},
      {"media that ended", Op::Join, 8, 5, kNoSuchCall, std::nullopt, std::nullopt, std::nullopt},
      {"media that carries no call audio", Op::Join, 5, 7, kNoSuchCall, std::nullopt, std::nullopt, std::nullopt},
      {"G.722 with PCMU", Op::Join, 3, 5, kIncompatible, std::nullopt, std::nullopt, std::nullopt},
      {"20 ms with 30 ms", Op::Join, 5, 4, kIncompatible, std::nullopt, std::nullopt, std::nullopt},
      {"40 ms of PCMU with 20 ms of G.722, 320 samples each", Op::Join, 6, 3, kIncompatible, std::nullopt,
       std::nullopt, std::nullopt},
      {"leaving an unpaired call", Op::Leave, 5, 0, kNotJoined, std::nullopt, std::nullopt, std::nullopt},
      {"leaving the b side", Op::Leave, 2, 1, nullptr, 1, std::nullopt, std::nullopt},
      {"leaving it again", Op::Leave, 1, 2, kNotJoined, std::nullopt, std::nullopt, std::nullopt},
      {"joined again with another", Op::Join, 5, 1, nullptr, std::nullopt, 1, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Both start empty for each row, so a refusal that also returned a partner, or a success that
    // left an error, would show in the checks below.
    std::optional<EngineError> refusal;
    std::optional<uint32_t> returned;
    if (row.op == Op::Join) {
      auto joined = engine.join_calls(row.a, row.b);
      if (!joined) refusal = joined.error();
    } else {
      auto left = engine.leave_call(row.a);
      if (left) {
        returned = *left;
      } else {
        refusal = left.error();
      }
    }
    if (row.refusal) {
      // A fatal check, since the next line reads the error and the later rows build on this one's
      // outcome.
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->text(), row.refusal);
    } else {
      // The message is evaluated when the check fails, and then the optional holds an error, so
      // the dereference is valid.
      EXPECT_FALSE(refusal.has_value()) << refusal->text();
    }
    EXPECT_EQ(returned, row.returned);
    EXPECT_EQ(engine.joined_partner(row.a), row.partner_a);
    EXPECT_EQ(engine.joined_partner(row.b), row.partner_b);
    EXPECT_TRUE(engine.joined_pairs().consistent());
  }
  // The last row's pair, calls 5 and 1, is all that remains: two entries.
  EXPECT_EQ(engine.joined_pairs().size(), 2u);
  // One reference is this test's and the other is the engine's from attach_media. A third would
  // mean that the pair keeps a session alive after its call is gone.
  EXPECT_EQ(five.use_count(), 2) << "the join holds no reference of its own";
}

// Two ways out of a pair are tried: unjoin_ended_call directly, then the agent's CallEnded event.
// Either way the surviving call must be told by an Unjoined event and be free for another join.
TEST(JoinedCallsEngine, TheEndOfAPairedCallsMediaTellsThePartnerWhichCanBeJoinedAgain) {
  Engine engine;
  for (uint32_t call : {1u, 2u, 3u}) call_session(engine, call, CodecKind::Pcmu, 20);
  ASSERT_TRUE(engine.join_calls(1, 2));

  EXPECT_EQ(engine.unjoin_ended_call(3), std::nullopt) << "a call in no pair";
  EXPECT_EQ(engine.queued_media_events(), 0u);
  // The return value is the partner that was left behind, the same call that the queued event
  // names.
  EXPECT_EQ(engine.unjoin_ended_call(1), 2u);
  EXPECT_EQ(engine.joined_partner(2), std::nullopt);
  EXPECT_EQ(engine.joined_pairs().size(), 0u);
  ASSERT_EQ(engine.queued_media_events(), 1u);

  test::QueueAgent agent;
  EngineEvent next = engine.next_event(agent, util::Instant{});
  const auto* media = std::get_if<CallMediaEvent>(&next);
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(media->call, 2u) << "the partner hears of it, not the call that ended";
  EXPECT_TRUE(std::holds_alternative<media_events::Unjoined>(media->event));

  // The agent's report of a call's end takes it out of its pair the same way.
  ASSERT_TRUE(engine.join_calls(1, 3));
  engine.handle_call_session_event(
      ua::agent_events::CallEnded{3, ua::CallEndReason::RemoteHangup, std::nullopt, std::nullopt, std::nullopt, {}},
      agent, util::Instant{});
  EXPECT_EQ(engine.joined_partner(1), std::nullopt);
  bool partner_told = false;
  // The queue is drained until the engine has nothing more to give, because the end of the call
  // may put other events before the one looked for.
  for (EngineEvent event = engine.next_event(agent, util::Instant{});
       !std::holds_alternative<std::monostate>(event); event = engine.next_event(agent, util::Instant{})) {
    const auto* told = std::get_if<CallMediaEvent>(&event);
    if (told != nullptr && told->call == 1 && std::holds_alternative<media_events::Unjoined>(told->event)) {
      partner_told = true;
    }
  }
  EXPECT_TRUE(partner_told);
  // A join needs live media, so call 3 gets a new session after its end was reported. Joining it
  // with 2 then shows that no trace of the old pairs blocks either number.
  call_session(engine, 3, CodecKind::Pcmu, 20);

  EXPECT_TRUE(engine.join_calls(2, 3));
}

// Gains are fixed point with 32768 as unity, so 16384 is one half. Each input is scaled and
// rounded by itself before the sum, and the sum is then limited to 16 bits. `clipped` counts the
// limited samples and `largest` is the greatest magnitude before that limit.
TEST(MixWeighted, SumsScaledStreamsRoundingHalfAwayFromZeroAndCountsWhatItLimits) {
  using Stream = std::vector<int16_t>;
  struct Row {
    const char* what;
    std::vector<Stream> inputs;
    std::vector<int32_t> gains;
    size_t out_len;
    Stream expected;
    MixClipping clipping;
  };
  // The largest gain pushes a single full-scale sample close to the 32-bit limit, so that two of
  // them exceed it.
  constexpr int32_t kMost = std::numeric_limits<int32_t>::max();
  // In the full-scale row, 32767 halves to 16383.5 and rounds to 16384, so two make 32768: one
  // sample is limited and the largest is 32768. The negative side gives exactly -32768, which fits
  // and isn't counted. With one gain for three inputs, the other two run at unity: 50 + 100 + 100
  // = 250. With both gains at the maximum, the sum of about 4.29 billion is held at 2147483647
  // before the 16-bit limit. A gain of -32768 turns each -32768 into 32768, and the sum is 65536.
  const std::vector<Row> rows = {
      {"halves of a microphone and a far end", {{20000, 10000}, {-6000, 10000}}, {16384, 16384}, 2, {7000, 10000},
       {}},
      {"halves round half away from zero", {{1, -1, 3, -3, 0}}, {16384}, 5, {1, -1, 2, -2, 0}, {}},
      {"two full-scale halves", {{32767, -32768}, {32767, -32768}}, {16384, 16384}, 2, {32767, -32768}, {1, 32768}},
      {"unity where no gain is given", {{30000}, {30000}}, {}, 1, {32767}, {1, 60000}},
      {"a gain list shorter than the inputs", {{100}, {100}, {100}}, {16384}, 1, {250}, {}},
      {"a short input counts as zeros", {{1000, 1000, 1000}, {500}}, {}, 3, {1500, 1000, 1000}, {}},
      {"the sum is limited to 32 bits first", {{32767}, {32767}}, {kMost, kMost}, 1, {32767}, {1, 2147483647u}},
      {"negative gains", {{-32768}, {-32768}}, {-32768, -32768}, 1, {32767}, {1, 65536}},
      {"no inputs", {}, {}, 3, {0, 0, 0}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::span<const int16_t>> inputs(row.inputs.begin(), row.inputs.end());
    // The output starts with a value that no row expects, so a sample the mixer skipped, or added
    // to instead of overwriting, would show. This matters most for the row without inputs, which
    // must write zeros.
    Stream out(row.out_len, 12345);
    const MixClipping clipping = media::nway::mix_weighted(out, inputs, row.gains);
    EXPECT_EQ(out, row.expected);
    EXPECT_EQ(clipping.clipped, row.clipping.clipped);
    EXPECT_EQ(clipping.largest, row.clipping.largest);
  }
}

// An L16 payload of `count` samples of `value`, network byte order.
std::vector<uint8_t> l16_payload(size_t count, int16_t value) {
  std::vector<uint8_t> out;
  // Going through the unsigned type keeps the two's complement bits for the shift: -6000 is 0xe890
  // and is sent as 0xe8, 0x90.
  const auto bits = static_cast<uint16_t>(value);
  for (size_t i = 0; i < count; ++i) {
    out.push_back(static_cast<uint8_t>(bits >> 8));
    out.push_back(static_cast<uint8_t>(bits & 0xff));
  }
  return out;
}

// The samples of a sent L16 packet, read by hand.
std::vector<int16_t> l16_samples(const MediaTransmit& sent) {
  const auto payload = sent.payload.subspan(12);  // a plain RTP header without CSRCs or extension
  std::vector<int16_t> out;
  for (size_t i = 0; i + 1 < payload.size(); i += 2) {
    // Joins the high and low byte and reads the result as signed, the reverse of l16_payload:
    // 0x1b, 0x58 gives 7000.
    out.push_back(static_cast<int16_t>(static_cast<uint16_t>(payload[i] << 8 | payload[i + 1])));
  }
  return out;
}

// One mixed frame: what this end heard and what each call was sent.
struct MixedFrame {
  std::vector<int16_t> speaker;
  std::vector<int16_t> to_a;
  std::vector<int16_t> to_b;
};

// Feeds each far end one packet of its value per 20 ms and mixes a frame of
// the microphone after each, `frames` times.
std::vector<MixedFrame> mix_constant_far_ends(int16_t mic_value, int16_t far_a, int16_t far_b, size_t frames) {
  // A fresh engine for each run means that both playout buffers start empty, so the opening
  // silence appears every time.
  Engine engine;
  auto a = call_session(engine, 1, CodecKind::L16_8000, 20);
  auto b = call_session(engine, 2, CodecKind::L16_8000, 20);
  std::vector<MixedFrame> out;
  const std::vector<int16_t> mic(160, mic_value);
  uint64_t ms = 0;
  for (size_t i = 0; i < frames; ++i) {
    const auto seq = static_cast<uint16_t>(i + 1);
    // A 20 ms frame at 8000 Hz is 160 samples, so the timestamp moves by 160 per packet: the third
    // packet has sequence number 3, timestamp 480, and arrives at 60 ms.
    const auto stamp = static_cast<uint32_t>(160 * (i + 1));
    ms += 20;
    (void)a->receive_datagram(session_test::rtp_packet(seq, stamp, 96, l16_payload(160, far_a)),
                              session_test::far_end(), at_ms(ms));
    (void)b->receive_datagram(session_test::rtp_packet(seq, stamp, 96, l16_payload(160, far_b)),
                              session_test::far_end(), at_ms(ms));
    // The speaker buffer is filled with 777, which is neither silence nor a sum any row expects,
    // so a frame left unwritten fails the caller's comparison.
    MixedFrame frame{std::vector<int16_t>(160, 777), {}, {}};
    auto mixed = Engine::mix_media(*a, *b, mic, frame.speaker, at_ms(ms));
    EXPECT_TRUE(mixed) << (mixed ? "" : mixed.error().text());
    // A failed mix ends the run early with fewer frames, and the caller's check on their number
    // then stops the test.
    if (!mixed || !mixed->a || !mixed->b) return out;
    // The sent payloads are views, so the samples are copied out before the next frame is mixed
    // and the sessions go away.
    frame.to_a = l16_samples(*mixed->a);
    frame.to_b = l16_samples(*mixed->b);
    out.push_back(std::move(frame));
  }
  return out;
}

// The speaker gets half of each far end, and each call gets half of the microphone plus half of
// the other call, not its own audio back. Constant inputs make each frame uniform, so a frame can
// be classed as silence or full mix by comparing its samples with one value.
TEST(MixMedia, EachPartyHearsTheOtherTwoAtHalfLevel) {
  // 12 frames; the playout buffer holds the first packets back, so the
  // opening frames play silence before the far ends come through.
  struct Row {
    const char* what;
    int16_t mic, far_a, far_b;
    int16_t speaker, to_a, to_b;           // once both far ends play
    int16_t silent_to_a, silent_to_b;      // while neither plays yet
  };
  // In the first row the speaker gets 5000 - 3000 = 2000, call a gets 10000 - 3000 = 7000 and call
  // b 10000 + 5000 = 15000. In the second, two halves of 16384 make 32768, limited to 32767. The
  // third depends on rounding before the sum: -1 and -3 halve to -1 and -2, so the speaker gets
  // -3, where halving the sum would give -2.
  const std::vector<Row> rows = {
      {"microphone 20000, far ends 10000 and -6000", 20000, 10000, -6000, 2000, 7000, 15000, 10000, 10000},
      {"both far ends at full scale", 0, 32767, 32767, 32767, 16384, 16384, 0, 0},
      {"negative halves round away from zero", -3, -1, -3, -3, -4, -3, -2, -2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto frames = mix_constant_far_ends(row.mic, row.far_a, row.far_b, 12);
    ASSERT_EQ(frames.size(), 12u);
    size_t both_playing = 0, silent = 0;
    for (const MixedFrame& frame : frames) {
      // The sizes are checked first, because an empty frame would match any value and the failure
      // message reads the first sample.
      ASSERT_EQ(frame.speaker.size(), 160u);
      ASSERT_EQ(frame.to_a.size(), 160u);
      ASSERT_EQ(frame.to_b.size(), 160u);
      const auto all = [](const std::vector<int16_t>& samples, int16_t value) {
        return std::all_of(samples.begin(), samples.end(), [&](int16_t s) { return s == value; });
      };
      // The far ends start together, so a frame in which just one of them plays matches neither
      // case and is reported.
      if (all(frame.speaker, row.speaker) && all(frame.to_a, row.to_a) && all(frame.to_b, row.to_b)) {
        ++both_playing;
      } else if (all(frame.speaker, 0) && all(frame.to_a, row.silent_to_a) && all(frame.to_b, row.silent_to_b)) {
        EXPECT_EQ(both_playing, 0u) << "silence only before the far ends come through";
        ++silent;
      } else {
        ADD_FAILURE() << "a frame that is neither silence nor the full mix: speaker " << frame.speaker[0]
                      << ", to a " << frame.to_a[0] << ", to b " << frame.to_b[0];
      }
    }
    // At most four of the twelve frames may be silent, while at least one must be, which shows
    // that the playout buffer did hold the first packets back.
    EXPECT_GE(both_playing, 8u);
    EXPECT_GE(silent, 1u);
    EXPECT_EQ(both_playing + silent, 12u);
  }
}

TEST(MixMedia, CallsThatDecodeAtDifferentRatesAreRefusedBeforeAnythingPlays) {
  Engine engine;
  // 40 ms of PCMU and 20 ms of G.722 are both 320 samples, at 8000 and 16000 Hz.
  auto pcmu_40 = call_session(engine, 1, CodecKind::Pcmu, 40);
  auto g722 = call_session(engine, 2, CodecKind::G722, 20);
  auto pcmu_a = call_session(engine, 3, CodecKind::Pcmu, 20);
  auto pcmu_b = call_session(engine, 4, CodecKind::Pcmu, 20);
  ASSERT_EQ(pcmu_40->frame_samples(), 320u);
  ASSERT_EQ(g722->frame_samples(), 320u);

  // Both buffers have the 320 samples that either call needs, so the refusal can't come from a
  // wrong length. The 555 marks the speaker as untouched.
  std::vector<int16_t> mic(320, 1000), speaker(320, 555);
  auto refused = Engine::mix_media(*pcmu_40, *g722, mic, speaker, at_ms(20));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineErrorKind::JoinIncompatible);
  EXPECT_EQ(refused.error().text(), kIncompatible);
  EXPECT_TRUE(std::all_of(speaker.begin(), speaker.end(), [](int16_t s) { return s == 555; }));
  // Had one call sent its packet before the rates were compared, its count would be 1 here.
  EXPECT_EQ(pcmu_40->packets_sent(), 0u);
  EXPECT_EQ(g722->packets_sent(), 0u);

  // The same kind of request between two matching calls goes through, although neither has
  // received anything: the microphone alone is enough for one packet each. PCMU has one byte per
  // sample, hence 160 after the 12-byte RTP header.
  std::vector<int16_t> mic_160(160, 1000), speaker_160(160, 555);
  auto mixed = Engine::mix_media(*pcmu_a, *pcmu_b, mic_160, speaker_160, at_ms(20));
  ASSERT_TRUE(mixed) << mixed.error().text();
  ASSERT_TRUE(mixed->a && mixed->b);
  EXPECT_EQ(mixed->a->payload.size(), 12u + 160u) << "one PCMU frame each";
  EXPECT_EQ(mixed->b->payload.size(), 12u + 160u);
  EXPECT_EQ(pcmu_a->packets_sent(), 1u);
  EXPECT_EQ(pcmu_b->packets_sent(), 1u);
}

}  // namespace
}  // namespace tavrin::engine
