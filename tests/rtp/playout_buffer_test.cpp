// The playout buffer driven by scripted scenarios (in order, reordering,
// duplicates, late packets, loss, window push-outs, bursts, pauses, underruns,
// talkspurt starts, clock drift), with every decision and count checked, and
// its delay measurement and target rule checked on their edge rows.
#include "rtp/playout_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "playout_script.hpp"

namespace tavrin::rtp {
namespace {

using test::counts_text;
using test::run_script;

constexpr uint32_t kRate = 8000;
// What the call media session passes for 20 ms frames at 8 kHz.
constexpr PlayoutConfig kSession{.frame_ticks = 160, .capacity = 100, .min_delay = 1, .initial_delay = 2, .max_delay = 25};

std::string repeat(const std::string& format_prefix, int from, int to, const std::string& suffix) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (out.empty() ? "" : " ") + format_prefix + std::to_string(i) + suffix;
  return out;
}

std::string tokens(const std::string& token, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (out.empty() ? "" : " ") + token;
  return out;
}

struct Scenario {
  const char* name;
  PlayoutConfig config;
  std::string script;
  std::string trace;
  std::string counts;
};

TEST(PlayoutBuffer, Scenarios) {
  const PlayoutConfig small{.frame_ticks = 160, .capacity = 8, .min_delay = 1, .initial_delay = 2, .max_delay = 25};
  const Scenario scenarios[] = {
      {"in order", kSession, "i0@0 p i1@20 p i2@40 p i3@60 p i4@80 p", "ok empty ok P0 ok P1 ok P2 ok P3",
       "received=5 expected=4 run_received=4"},
      {"reordered", kSession, "i0@0 i2@20 i1@25 p p p", "ok ok ok P0 P1 P2",
       "received=3 reordered=1 expected=3 run_received=3"},
      {"duplicate and late", kSession, "i0@0 i1@20 i1@21 p p p i0@70 i1@75", "ok ok dup P0 P1 empty late late",
       "received=2 discarded_late=2 duplicates=1 expected=2 run_received=2"},
      {"one loss", kSession, "i0@0 i1@20 i3@60 i4@80 p p p p p", "ok ok ok ok P0 P1 lost P3 P4",
       "received=4 lost=1 rfc_lost=1 expected=5 c22=1 c23=1 run_lost=2 run_received=2"},
      {"a late packet counted lost becomes a discard", kSession, "i0@0 i1@20 i3@40 p p p i2@70",
       "ok ok ok P0 P1 lost late",
       "received=3 lost=1 discarded_late=1 rfc_discarded=1 expected=3 c22=1 c23=1 run_lost=2"},
      {"a late packet the window jumped over becomes a discard", small, "i0@0 i30@20 i20@40", "ok ok! late",
       "received=2 lost=22 discarded_late=1 discarded_overflow=1 rfc_lost=21 rfc_discarded=2 expected=23 c33=23 "
       "run_lost=24"},
      {"a late packet 500 behind the head still becomes a discard", kSession, "i0@0 i600@20 i1@40", "ok ok! late",
       "received=2 lost=500 discarded_late=1 discarded_overflow=1 rfc_lost=499 rfc_discarded=2 expected=501 c33=501 "
       "run_lost=502"},
      {"a late packet 600 behind the head leaves the loss of its map bit's newer owner", kSession,
       "i0@0 i600@20 i700@40 i1@60", "ok ok! ok! late",
       "received=3 lost=599 discarded_late=1 discarded_overflow=2 rfc_lost=599 rfc_discarded=2 expected=601 c33=601 "
       "run_lost=602"},
      {"three missing while playing: lost three times, then the packet", kSession,
       "i0@0 p i1@20 p i2@40 p i6@80 p p p p p", "ok empty ok P0 ok P1 ok P2 lost lost lost P6",
       "received=4 lost=3 rfc_lost=3 expected=7 c22=2 c23=1 c33=2 run_lost=4 run_received=1"},
      {"a gap longer than the target before playing starts after it", kSession, "i0@0 i1@20 i5@40 p i6@60 p",
       "ok ok ok empty ok P5",
       "received=4 lost=3 discarded_overflow=2 rfc_lost=3 rfc_discarded=2 expected=6 c33=5 run_lost=6 "
       "run_received=1"},
      {"a packet capacity + 10 ahead: filled positions overflow, empty ones are lost", kSession,
       "i0@0 i1@20 i3@40 i110@60", "ok ok ok ok!",
       "received=4 lost=8 discarded_overflow=3 rfc_lost=8 rfc_discarded=3 expected=11 c33=11 run_lost=12"},
      {"a packet beyond the window pushes the oldest out", small, "i0@0 p i1@20 p i20@40 p p p p p p p p",
       "ok empty ok P0 ok! lost lost lost lost lost lost lost P20",
       "received=3 lost=18 discarded_overflow=1 rfc_lost=18 rfc_discarded=1 expected=21 c23=1 c33=18 run_lost=20 "
       "run_received=1"},
      {"a burst in a pause: shrink, then stretch", kSession, "i0@0 i1@0 i2@0 i3@0 i4@0 q q q q q",
       "ok ok ok ok ok P1 P2 P3 stretch P4", "received=5 shrunk=1 stretched=1 expected=5 run_received=5"},
      {"a pause drops one frame per pull while above hold level + 1 + extra", kSession,
       repeat("i", 0, 7, "@0") + " q q q q q", tokens("ok", 8) + " P1 P3 P5 P6 stretch",
       "received=8 shrunk=3 stretched=1 expected=7 run_received=7"},
      {"the same burst in speech: neither", kSession, "i0@0 i1@0 i2@0 i3@0 i4@0 p p p p p",
       "ok ok ok ok ok P0 P1 P2 P3 P4", "received=5 expected=5 run_received=5"},
      {"twenty at once: the hard limit skips to hold level + 1", kSession, repeat("i", 0, 19, "@0") + " p",
       tokens("ok", 20) + " P17",
       "received=20 discarded_overflow=17 rfc_discarded=17 expected=18 c33=17 run_lost=18 run_received=1"},
      {"an underrun is counted when the next packet plays", kSession,
       "i0@0 p i1@20 p i2@40 p p p i3@80 p i4@100 p", "ok empty ok P0 ok P1 P2 empty ok empty ok P3",
       "received=5 underruns=2 expected=4 run_received=4"},
      {"empty pulls over missing sequence numbers are silence", kSession,
       "i0@0 p i1@20 p p p p i4@100 i5@120 p", "ok empty ok P0 P1 empty empty ok ok P4",
       "received=4 lost=2 silenced=2 rfc_lost=2 expected=5 c22=1 c23=1 c33=1 run_lost=3 run_received=1"},
      {"a talkspurt start with the marker", kSession, "i0@0 p i1@20 p q q i3m:16480@2000 q i4:16640@2020 q q",
       "ok empty ok P0 P1 empty ok empty ok P3 P4",
       "received=4 lost=1 rfc_lost=1 expected=5 c22=1 c23=1 run_lost=2 run_received=2"},
      {"a clean continuation after a pause", kSession, "i0@0 p i1@20 p q q i3@60 q i4@80 q q",
       "ok empty ok P0 P1 empty ok empty ok P3 P4",
       "received=4 lost=1 underruns=1 silenced=1 rfc_lost=1 expected=5 c22=1 c23=1 run_lost=2 run_received=2"},
      {"flush accounts what is held and starts over", kSession, "i0@0 i1@20 i3@40 p f p i100@60 i101@80 p",
       "ok ok ok P0 flush empty ok ok P100",
       "received=5 lost=1 discarded_overflow=2 rfc_lost=1 rfc_discarded=2 expected=5 c23=1 c33=2 run_lost=4 "
       "run_received=1"},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    PlayoutBuffer buffer(kRate, s.config);
    EXPECT_EQ(run_script(buffer, s.script), s.trace);
    EXPECT_EQ(counts_text(buffer), s.counts);
  }
}

}  // namespace
}  // namespace tavrin::rtp

namespace tavrin::rtp {
namespace {

TEST(PlayoutBuffer, ConstructionBounds) {
  struct Case {
    PlayoutConfig config;
    uint16_t capacity, min_delay, max_delay, target;
  };
  const Case cases[] = {
      {{.frame_ticks = 160, .capacity = 0, .min_delay = 0, .initial_delay = 0, .max_delay = 0}, 1, 1, 1, 1},
      {{.frame_ticks = 160, .capacity = 1, .min_delay = 1, .initial_delay = 3, .max_delay = 5}, 1, 1, 1, 1},
      {{.frame_ticks = 160, .capacity = 100, .min_delay = 1, .initial_delay = 2, .max_delay = 200}, 100, 1, 99, 2},
      {kSession, 100, 1, 25, 2},
      {{.frame_ticks = 0, .capacity = 1000, .min_delay = 30, .initial_delay = 0, .max_delay = 20}, 512, 20, 20, 20},
      {{.frame_ticks = 160, .capacity = 100, .min_delay = 4, .initial_delay = 90, .max_delay = 25}, 100, 4, 25, 25},
  };
  for (const Case& c : cases) {
    const PlayoutBuffer b(kRate, c.config);
    EXPECT_EQ(b.capacity(), c.capacity);
    EXPECT_EQ(b.min_delay(), c.min_delay);
    EXPECT_EQ(b.max_delay(), c.max_delay);
    EXPECT_EQ(b.target(), c.target) << "capacity " << c.config.capacity << " max " << c.config.max_delay;
  }
  EXPECT_EQ(PlayoutBuffer(0, kSession).clock_rate(), 1u);
  EXPECT_EQ(PlayoutBuffer(kRate, PlayoutConfig{}).frame_ticks(), 1u);
}

// n packets in order, each arriving `delay_frames` late relative to the first.
void insert_run(PlayoutBuffer& b, uint16_t& seq, int n, uint32_t delay_frames) {
  const uint8_t payload[2] = {1, 2};
  for (int i = 0; i < n; ++i, ++seq) {
    b.insert(seq, seq * 160u, false, 0, payload, util::Duration::from_millis(uint64_t{seq} * 20 + delay_frames * 20));
  }
}

TEST(PlayoutBuffer, TargetRisesAtOnceAndFallsAFrameAfter150Arrivals) {
  PlayoutBuffer b(kRate, kSession);
  uint16_t seq = 0;
  insert_run(b, seq, 1, 0);
  insert_run(b, seq, 1, 29);  // level 30, above max_delay
  EXPECT_EQ(b.target(), 25);

  PlayoutConfig slow = kSession;
  slow.capacity = 400;
  slow.initial_delay = 10;
  PlayoutBuffer c(kRate, slow);
  seq = 0;
  insert_run(c, seq, 149, 0);
  EXPECT_EQ(c.target(), 10);
  insert_run(c, seq, 1, 0);
  EXPECT_EQ(c.target(), 9);
  insert_run(c, seq, 149, 0);
  EXPECT_EQ(c.target(), 9);
  insert_run(c, seq, 1, 0);
  EXPECT_EQ(c.target(), 8);
}

TEST(PlayoutBuffer, RegularitySumsHalveAt3000Frames) {
  PlayoutConfig big = kSession;
  big.capacity = 512;
  PlayoutBuffer b(kRate, big);
  const uint8_t payload[1] = {0};
  // Five marked packets: five discontinuities.
  for (uint16_t s = 0; s < 5; ++s) b.insert(s, s * 160u, true, 0, payload, util::Duration::from_millis(s * 20u));
  EXPECT_EQ(b.discontinuities(), 5u);
  for (uint16_t s = 5; s < 3004; ++s) {
    b.next(false);
    b.insert(s, s * 160u, false, 0, payload, util::Duration::from_millis(s * 20u));
  }
  EXPECT_EQ(b.frame_sum(), 2999u);
  EXPECT_EQ(b.pull_sum(), 2999u);
  b.next(false);
  b.insert(3004, 3004 * 160u, false, 0, payload, util::Duration::from_millis(3004 * 20u));
  EXPECT_EQ(b.frame_sum(), 1500u);
  EXPECT_EQ(b.pull_sum(), 1500u);
  EXPECT_EQ(b.discontinuities(), 3u);
}

TEST(PlayoutBuffer, ExtraIsTheBatchMinimumOfPullsBetweenInsertsLessOne) {
  PlayoutBuffer b(kRate, kSession);
  const uint8_t payload[1] = {0};
  b.insert(0, 0, false, 0, payload, util::Duration::zero());
  for (uint16_t s = 1; s <= 63; ++s) {
    b.next(false);
    b.next(false);
    b.insert(s, s * 160u, false, 0, payload, util::Duration::from_millis(s * 20u));
  }
  EXPECT_EQ(b.extra(), 0);  // 63 of 64
  b.next(false);
  b.next(false);
  b.next(false);
  b.insert(64, 64 * 160u, false, 0, payload, util::Duration::from_millis(64 * 20u));
  EXPECT_EQ(b.extra(), 1);
}

TEST(PlayoutBuffer, QualityDurationsAndLossRate) {
  PlayoutBuffer b(kRate, kSession);
  EXPECT_EQ(test::run_script(b, "i0@0 i1@40 i2@40 i3@60 p"), "ok ok ok ok P0");
  const Quality q = b.quality();
  EXPECT_EQ(q.delay, util::Duration::from_millis(60));  // sequence numbers 1..3 buffered
  EXPECT_EQ(q.target_delay, util::Duration::from_millis(40));
  // Transits 0, 160, 0, 0 ticks: jitter x16 = 160, then 310, then 291 -> 18 ticks.
  EXPECT_EQ(b.arrival_stats().jitter_x16(), 291u);
  EXPECT_EQ(q.jitter, util::Duration::from_micros(2250));
  EXPECT_EQ(q.loss_rate, 0.0f);
}

TEST(ConcealmentWindow, CountsAtMost512Frames) {
  ConcealmentWindow w;
  EXPECT_EQ(w.loss_rate(), 0.0f);
  for (int i = 0; i < 507; ++i) w.enter(false);
  w.enter_bad(5);
  EXPECT_EQ(w.frames(), 512);
  EXPECT_FLOAT_EQ(w.loss_rate(), 5.0f / 512.0f);
  w.enter(false);  // overwrites the oldest frame, a good one
  EXPECT_EQ(w.frames(), 512);
  EXPECT_FLOAT_EQ(w.loss_rate(), 5.0f / 512.0f);
  w.enter_bad(2000);  // never more than the window
  EXPECT_EQ(w.loss_rate(), 1.0f);
}

TEST(BurstGapCounts, FollowRfc3611AppendixA2) {
  // 20 received, one loss (isolated after a gap: c14), 3 received, two losses
  // (a burst), 20 received, one loss (ends the burst: c13).
  BurstGapCounts c;
  for (int i = 0; i < 20; ++i) c.received();
  c.lost();
  EXPECT_EQ(c.c14, 1u);
  EXPECT_EQ(c.c11, 20u);
  for (int i = 0; i < 3; ++i) c.received();
  c.lost(2);
  EXPECT_EQ(c.c23, 1u);
  EXPECT_EQ(c.c22, 2u);
  EXPECT_EQ(c.c33, 1u);
  EXPECT_EQ(c.run_lost, 3u);
  for (int i = 0; i < 20; ++i) c.received();
  c.lost();
  EXPECT_EQ(c.c13, 1u);
  EXPECT_EQ(c.c11, 40u);
  EXPECT_EQ(c.run_lost, 1u);
  EXPECT_EQ(c.run_received, 0u);
}

TEST(PlayoutBuffer, ReconfigureKeepsTheCountsAndStartsAtTheInitialDelay) {
  PlayoutBuffer b(kRate, kSession);
  test::run_script(b, "i0@0 i1@20 i3@40 i3@41 p");
  PlayoutConfig wide = kSession;
  wide.frame_ticks = 320;
  wide.initial_delay = 4;
  b.reconfigure(16000, wide);
  EXPECT_EQ(b.target(), 4);
  EXPECT_EQ(b.clock_rate(), 16000u);
  EXPECT_EQ(b.held(), 0);
  EXPECT_EQ(test::counts_text(b),
            "received=3 lost=1 discarded_overflow=2 duplicates=1 rfc_lost=1 rfc_discarded=2 expected=4 c23=1 c33=2 "
            "run_lost=4");
  EXPECT_FALSE(b.peek());
  EXPECT_EQ(b.next(false).kind, PlayoutDecisionKind::Empty);
}

// At the largest ring, a packet up to half the sequence space ahead of the
// head moves the window over the positions before it, and one further ahead
// is taken as behind the head: late, with nothing moved.
TEST(PlayoutBuffer, AheadOrBehindAtTheLargestRing) {
  const PlayoutConfig largest{.frame_ticks = 160, .capacity = PlayoutBuffer::kMaxCapacity, .min_delay = 1,
                              .initial_delay = 2, .max_delay = 25};
  struct Case {
    uint16_t ahead;
    InsertOutcome outcome;
    uint64_t lost, discarded_late, discarded_overflow;
    uint16_t held;
  };
  const Case cases[] = {
      {511, {InsertResult::Inserted, false}, 0, 0, 0, 2},
      {512, {InsertResult::Inserted, true}, 0, 0, 1, 1},
      {32767, {InsertResult::Inserted, true}, 32255, 0, 1, 1},
      {32768, {InsertResult::Late, false}, 0, 1, 0, 1},
      {65535, {InsertResult::Late, false}, 0, 1, 0, 1},
  };
  const uint8_t payload[2] = {1, 2};
  for (const Case& c : cases) {
    PlayoutBuffer b(kRate, largest);
    ASSERT_EQ(b.capacity(), 512);
    b.insert(1000, 0, false, 0, payload, util::Duration::from_millis(0));
    const auto sequence = static_cast<uint16_t>(1000 + c.ahead);
    const InsertOutcome outcome =
        b.insert(sequence, uint32_t{c.ahead} * 160, false, 0, payload, util::Duration::from_millis(20));
    const Quality q = b.quality();
    EXPECT_EQ(outcome, c.outcome) << c.ahead;
    EXPECT_EQ(q.lost, c.lost) << c.ahead;
    EXPECT_EQ(q.discarded_late, c.discarded_late) << c.ahead;
    EXPECT_EQ(q.discarded_overflow, c.discarded_overflow) << c.ahead;
    EXPECT_EQ(b.held(), c.held) << c.ahead;
  }
}

TEST(PlayoutBuffer, PeekShowsTheHeadWithoutTakingIt) {
  PlayoutBuffer b(kRate, kSession);
  EXPECT_FALSE(b.peek());
  test::run_script(b, "i7@0 i8@20");
  ASSERT_TRUE(b.peek());
  EXPECT_EQ(b.peek()->sequence, 7);
  EXPECT_EQ(b.peek()->payload.size(), 4u);
  EXPECT_EQ(test::run_script(b, "p"), "P7");
  EXPECT_EQ(b.peek()->sequence, 8);
}

// Payloads of sizes around the shared room (640 bytes) and beyond it, each of
// its own bytes: held together (each in its own buffer) and then one at a time
// (every insert taking the buffer the pull before gave back, which is longer
// than a smaller payload), every pull gives out exactly the payload's bytes.
TEST(PlayoutBuffer, PullsGiveOutExactlyThePayloadABufferHolds) {
  const std::vector<size_t> sizes{160, 700, 20, 0, 641, 640, 33, 900, 1};
  const PlayoutConfig config{.frame_ticks = 160, .capacity = 16, .min_delay = 1, .initial_delay = 1, .max_delay = 4};
  PlayoutBuffer b(kRate, config);
  uint16_t seq = 0;
  auto payload_of = [](uint16_t s, size_t size) {
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(s * 31 + i * 7 + 1);
    return p;
  };
  auto insert = [&](size_t size) {
    const std::vector<uint8_t> p = payload_of(seq, size);
    EXPECT_EQ(b.insert(seq, seq * 160u, false, 0, p, util::Duration::from_millis(20ull * seq)).result,
              InsertResult::Inserted);
    ++seq;
  };
  size_t pulled = 0;
  auto pull = [&](uint16_t expected_seq, size_t size) {
    const PlayoutDecision d = b.next(false);
    ASSERT_EQ(d.kind, PlayoutDecisionKind::Packet) << "sequence " << expected_seq;
    EXPECT_EQ(d.packet.sequence, expected_seq);
    const std::vector<uint8_t> want = payload_of(expected_seq, size);
    EXPECT_EQ(std::vector<uint8_t>(d.packet.payload.begin(), d.packet.payload.end()), want)
        << "sequence " << expected_seq << ", " << size << " bytes";
    ++pulled;
  };
  for (size_t size : sizes) insert(size);
  for (size_t i = 0; i < sizes.size(); ++i) pull(static_cast<uint16_t>(i), sizes[i]);
  EXPECT_EQ(b.next(false).kind, PlayoutDecisionKind::Empty);
  for (size_t size : sizes) {
    insert(size);
    pull(static_cast<uint16_t>(seq - 1), size);
  }
  EXPECT_EQ(pulled, 2 * sizes.size());
}

// Sender clocks 5 % fast and 5 % slow against a 20 ms playout, with speech
// and pauses alternating every second: the buffer keeps its delay bounded by
// dropping in pauses (and at the hard limit), and it rebuffers when it runs dry.
TEST(PlayoutBuffer, ClockDrift) {
  struct Case {
    const char* name;
    uint32_t send_interval_us;
  };
  for (const Case& c : {Case{"fast sender", 19000}, Case{"slow sender", 21000}}) {
    SCOPED_TRACE(c.name);
    PlayoutBuffer b(kRate, kSession);
    const uint8_t payload[160] = {};
    uint64_t next_send = 0;
    uint16_t seq = 0;
    uint32_t max_buffered = 0;
    uint64_t packets = 0, empties = 0;
    bool pause = false;
    for (uint64_t now = 0; now < 60'000'000; now += 20'000) {
      while (next_send <= now) {
        b.insert(seq, seq * 160u, false, 0, payload, util::Duration::from_micros(next_send));
        ++seq;
        next_send += c.send_interval_us;
      }
      const PlayoutDecision d = b.next(pause);
      packets += d.kind == PlayoutDecisionKind::Packet;
      empties += d.kind == PlayoutDecisionKind::Empty;
      pause = (now / 1'000'000) % 2 == 1;
      const auto delay = b.quality().delay;
      max_buffered = std::max<uint32_t>(max_buffered, static_cast<uint32_t>(delay.as_millis() / 20));
    }
    const Quality q = b.quality();
    EXPECT_EQ(q.received, seq);
    EXPECT_EQ(q.lost, 0u);
    EXPECT_LE(max_buffered, b.hold_level() + 1u + b.extra() + 10u);
    if (c.send_interval_us < 20000) {
      EXPECT_GT(q.shrunk + q.discarded_overflow, 100u);  // about 150 surplus packets a minute
      EXPECT_EQ(q.stretched, 0u);
    } else {
      EXPECT_GT(empties, 0u);
      EXPECT_GT(q.underruns + q.silenced + q.stretched, 0u);
      EXPECT_EQ(q.shrunk, 0u);
    }
    EXPECT_EQ(packets + q.shrunk + q.discarded_overflow + b.held(), seq);
  }
}

}  // namespace
}  // namespace tavrin::rtp

namespace tavrin::rtp {
namespace {

// A talkspurt of ten frames, then a sender that falls behind: the hold level
// rises above the target, worked out from the pulls in excess of the frames
// received, the typical talkspurt and the discontinuities, and a new talkspurt
// starting in a pause waits for it.
TEST(PlayoutBuffer, PausesAimAtTheHoldLevel) {
  PlayoutBuffer b(kRate, kSession);
  std::string expected = tokens("ok", 10);
  for (int i = 0; i < 10; ++i) expected += " P" + std::to_string(i);
  EXPECT_EQ(run_script(b, repeat("i", 0, 9, "@0") + " " + tokens("p", 10) + " " + tokens("q", 11)),
            expected + " " + tokens("empty", 11));
  EXPECT_EQ(b.typical_talk(), 10);
  EXPECT_EQ(b.hold_level(), 2);  // no frame has come since the pulls

  // 21 pulls for one frame: excess 11 over 2 r + 1 = 3 (one discontinuity);
  // q = ceil(8 x 2 x 10 / 21) = 8, k = 5, g = 6, capped at 100 ms = 5 frames.
  EXPECT_EQ(run_script(b, "i10@0"), "ok");
  EXPECT_EQ(b.pull_sum(), 21u);
  EXPECT_EQ(b.frame_sum(), 10u);
  EXPECT_EQ(b.discontinuities(), 1u);
  EXPECT_EQ(b.target(), 2);
  EXPECT_EQ(b.hold_level(), 5);

  // The late frames of the same talkspurt resume at the target: two held are
  // enough although the hold level is 5 (and the missing pulls were underruns).
  EXPECT_EQ(run_script(b, "i11@0"), "ok");
  EXPECT_EQ(b.hold_level(), 5);  // excess 10: q = ceil(7 x 20 / 21) = 7, k = 4, g = 5
  EXPECT_EQ(run_script(b, "q q q q"), "P10 stretch P11 empty");

  // A new talkspurt (marker, timestamp jump) waits in the pause for the hold
  // level: one frame is not enough; four are once the level has fallen to 4.
  EXPECT_EQ(run_script(b, "i20m:4800@0 q"), "ok empty");
  EXPECT_EQ(b.discontinuities(), 2u);
  EXPECT_EQ(b.hold_level(), 5);
  EXPECT_EQ(run_script(b, "i21:4960@0 i22:5120@0 i23:5280@0"), "ok ok ok");
  EXPECT_EQ(b.hold_level(), 4);  // excess 8: q = ceil(5 x 20 / 22) = 5, k = 3, g = 4
  EXPECT_EQ(run_script(b, "q"), "P20");
  EXPECT_EQ(counts_text(b),
            "received=16 lost=8 stretched=1 underruns=11 rfc_lost=8 expected=21 c22=11 c23=1 c33=7 run_lost=9 "
            "run_received=1");
}

}  // namespace
}  // namespace tavrin::rtp
