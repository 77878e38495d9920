// The playout buffer against an independent model of what it must hand out,
// over hundreds of seeded random scenarios (tens of thousands of inserts and
// pulls) with hostile input: random sequence numbers, jumps and wraps, random
// timestamps, arrival times, payload sizes and pause flags, random
// configurations, flushes.
//
// The model does not decide when the buffer plays, waits, shrinks or
// stretches: that is the adaptive part. It keeps the ring as a map from
// sequence number to packet and a head, answers every insert itself (Late,
// Duplicate, Inserted, with push-outs), and holds every pull to account: the
// positions a pull consumed are exactly the ones its counters say
// (lost + shrunk + discarded_overflow, plus the packet played), a played
// packet is the one inserted at its position with its own bytes, a Lost
// answer stands on an empty position, and nothing is played twice or out of
// order. Counters, held and the RFC 3611 expected count follow the model.
// The target rule is held to its statement on every insert that measures an
// arrival.
#include "rtp/playout_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/allocation_counter.hpp"
#include "support/seeded_draws.hpp"

namespace tavrin::rtp {
namespace {

using test_support::SeededDraws;

struct ModelPacket {
  std::vector<uint8_t> payload;
  uint32_t timestamp = 0;
  uint8_t payload_type = 0;
  bool marker = false;
};

class PlayoutModel {
 public:
  explicit PlayoutModel(uint16_t capacity) : capacity_(capacity) {}

  struct InsertAnswer {
    InsertResult result;
    bool pushed_out = false;
    uint64_t lost = 0;      // positions passed over empty
    uint64_t overflow = 0;  // packets pushed out
  };

  InsertAnswer insert(uint16_t sequence, ModelPacket packet) {
    InsertAnswer answer{InsertResult::Inserted};
    if (!started_) {
      started_ = true;
      head_ = sequence;
      highest_ = static_cast<uint16_t>(sequence - 1);
    } else if (static_cast<int16_t>(static_cast<uint16_t>(sequence - head_)) < 0) {
      answer.result = InsertResult::Late;
      return answer;
    }
    const uint16_t offset = static_cast<uint16_t>(sequence - head_);
    if (offset >= capacity_) {
      const uint32_t end = offset - (capacity_ - 1u);
      answer.overflow = consume_held(end);
      answer.lost = end - answer.overflow;
      answer.pushed_out = answer.overflow > 0;
      head_ = static_cast<uint16_t>(head_ + end);
    }
    if (held_.contains(sequence)) {
      answer.result = InsertResult::Duplicate;
      return answer;
    }
    held_.emplace(sequence, std::move(packet));
    if (static_cast<int16_t>(static_cast<uint16_t>(sequence - highest_)) >= 0) highest_ = sequence;
    return answer;
  }

  // Consumes `count` positions from the head; how many of them held a packet.
  uint64_t consume(uint64_t count) {
    const uint64_t filled = consume_held(count);
    head_ = static_cast<uint16_t>(head_ + count);
    return filled;
  }

  // What a flush accounts: (packets held, empty positions) up to the highest.
  std::pair<uint64_t, uint64_t> flush() {
    std::pair<uint64_t, uint64_t> counted{0, 0};
    if (started_) {
      const int16_t span = static_cast<int16_t>(static_cast<uint16_t>(highest_ - head_));
      for (int32_t i = 0; i <= span; ++i) {
        (held_.contains(static_cast<uint16_t>(head_ + i)) ? counted.first : counted.second) += 1;
      }
    }
    held_.clear();
    started_ = false;
    return counted;
  }

  bool started() const { return started_; }
  uint16_t head() const { return head_; }
  size_t held() const { return held_.size(); }
  const ModelPacket* at(uint16_t sequence) const {
    const auto it = held_.find(sequence);
    return it == held_.end() ? nullptr : &it->second;
  }

 private:
  // Drops the packets held in the `count` positions from the head (all held
  // packets lie within the window after it); how many there were.
  uint64_t consume_held(uint64_t count) {
    uint64_t dropped = 0;
    for (auto it = held_.begin(); it != held_.end();) {
      if (static_cast<uint16_t>(it->first - head_) < count) {
        it = held_.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
    return dropped;
  }

  uint16_t capacity_;
  bool started_ = false;
  uint16_t head_ = 0;
  uint16_t highest_ = 0;
  std::map<uint16_t, ModelPacket> held_;
};

PlayoutConfig random_config(SeededDraws& draws) {
  return PlayoutConfig{.frame_ticks = static_cast<uint32_t>(draws.percent(80) ? draws.between(80, 960) : draws.next()),
                       .capacity = static_cast<uint16_t>(draws.percent(80) ? draws.between(0, 120) : draws.between(0, 700)),
                       .min_delay = static_cast<uint16_t>(draws.below(6)),
                       .initial_delay = static_cast<uint16_t>(draws.below(10)),
                       .max_delay = static_cast<uint16_t>(draws.percent(90) ? draws.below(40) : draws.next())};
}

// Extreme values for the hostile run: zero, one, the largest, and random.
uint32_t extreme32(SeededDraws& draws) {
  const uint64_t pick = draws.below(4);
  return pick == 0 ? 0 : pick == 1 ? 1 : pick == 2 ? UINT32_MAX : static_cast<uint32_t>(draws.next());
}
uint16_t extreme16(SeededDraws& draws) {
  const uint64_t pick = draws.below(5);
  return pick == 0 ? 0 : pick == 1 ? 1 : pick == 2 ? UINT16_MAX : pick == 3 ? 512 : static_cast<uint16_t>(draws.next());
}

long allocations() { return static_cast<long>(test::allocations_on_this_thread()); }

// What the target rule did on an insert.
struct TargetCounts {
  uint64_t checked = 0;
  uint64_t raised = 0;
  uint64_t lowered = 0;
};

// The target after an insert that measured its arrival (any but a
// duplicate): raised at once to the 98 % level within the delay bounds, or
// lowered by one frame once 150 arrivals have been observed since the last
// change, the observations then starting again; otherwise unchanged.
void check_target_rule(const PlayoutBuffer& buffer, InsertResult result, uint16_t target_before,
                       uint32_t observed_before, TargetCounts& counts) {
  if (result == InsertResult::Duplicate) {
    ASSERT_EQ(buffer.target(), target_before) << "a duplicate moved the target";
    return;
  }
  const uint32_t observed = observed_before == UINT32_MAX ? observed_before : observed_before + 1;
  const uint16_t level = std::clamp(buffer.arrival_stats().level(), buffer.min_delay(), buffer.max_delay());
  uint16_t want = target_before;
  if (level > target_before) {
    want = level;
    ++counts.raised;
  } else if (level < target_before && observed >= 150) {
    want = std::max<uint16_t>(static_cast<uint16_t>(target_before - 1), buffer.min_delay());
    ++counts.lowered;
  }
  ASSERT_EQ(buffer.target(), want) << "level " << level << ", " << observed << " observed";
  ASSERT_EQ(buffer.arrival_stats().observations(), want != target_before ? 0u : observed);
  ++counts.checked;
}

// One scenario; stops at the first disagreement (a fatal failure). Hostile:
// extreme configurations and clock rates, arrival times anywhere (backwards,
// near the largest duration), timestamps anywhere, payloads up to 1500 bytes,
// and, once every slot has held a 1500-byte payload, no allocation at all.
void run_scenario(uint64_t scenario, SeededDraws& draws, bool hostile, TargetCounts& counts) {
  SCOPED_TRACE("scenario " + std::to_string(scenario));
  const uint32_t clock_rate = hostile                ? extreme32(draws)
                              : draws.percent(90) ? 8000 * static_cast<uint32_t>(draws.between(1, 6))
                                                  : static_cast<uint32_t>(draws.next());
  const PlayoutConfig config = hostile ? PlayoutConfig{.frame_ticks = extreme32(draws),
                                                       .capacity = extreme16(draws),
                                                       .min_delay = extreme16(draws),
                                                       .initial_delay = extreme16(draws),
                                                       .max_delay = extreme16(draws)}
                                       : random_config(draws);
  PlayoutBuffer buffer(clock_rate, config);
  PlayoutModel model(buffer.capacity());
  ASSERT_LE(buffer.capacity(), PlayoutBuffer::kMaxCapacity);
  if (hostile) {
    // Every slot's buffer grows to the largest payload once.
    const uint16_t start = static_cast<uint16_t>(draws.next());
    const std::vector<uint8_t> large(1500, 0x5a);
    for (uint16_t i = 0; i < buffer.capacity(); ++i) {
      const uint16_t s = static_cast<uint16_t>(start + i);
      model.insert(s, ModelPacket{large, 0, 0, false});
      buffer.insert(s, 0, false, 0, large, util::Duration::from_millis(i));
    }
    ASSERT_EQ(buffer.held(), model.held());
  }

  // A talker: mostly in order with occasional gaps, reordering, repeats and
  // wild jumps; the timestamp follows the sequence with some randomness.
  uint16_t sequence = static_cast<uint16_t>(draws.next());
  uint32_t timestamp = static_cast<uint32_t>(draws.next());
  uint64_t arrival_ms = draws.below(1u << 20);
  Quality before = buffer.quality();
  uint64_t expected_before = buffer.rfc3611_counts().expected;
  bool any_played = false;
  uint64_t last_played = 0;  // extended position of the last packet played
  uint64_t epoch = 0;        // positions consumed, the model's extended head

  const size_t steps = draws.between(50, 300);
  for (size_t step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const uint64_t action = draws.below(100);
    if (action < 55) {
      uint16_t s = sequence;
      const uint64_t kind = draws.below(100);
      if (kind < 70) {
        sequence = static_cast<uint16_t>(sequence + 1);
        s = sequence;
      } else if (kind < 80) {
        sequence = static_cast<uint16_t>(sequence + draws.between(2, 20));
        s = sequence;
      } else if (kind < 90) {
        s = static_cast<uint16_t>(sequence - draws.below(30));  // late, repeated or reordered
      } else if (kind < 97) {
        sequence = static_cast<uint16_t>(sequence + draws.between(20, 1200));
        s = sequence;
      } else {
        sequence = static_cast<uint16_t>(draws.next());
        s = sequence;
      }
      timestamp += draws.percent(hostile ? 50 : 90) ? config.frame_ticks : static_cast<uint32_t>(draws.next());
      arrival_ms += draws.below(60);
      const util::Duration arrival =
          hostile && draws.percent(50) ? util::Duration::from_nanos(draws.next()) : util::Duration::from_millis(arrival_ms);
      ModelPacket packet{std::vector<uint8_t>(hostile ? draws.below(1501) : draws.percent(95) ? draws.below(320) : draws.below(1500)),
                         timestamp, static_cast<uint8_t>(draws.below(128)), draws.percent(5)};
      uint64_t fill = draws.next() | 1;  // a cheap generator for the payload bytes
      for (auto& b : packet.payload) {
        fill ^= fill << 13, fill ^= fill >> 7, fill ^= fill << 17;
        b = static_cast<uint8_t>(fill);
      }
      const auto want = model.insert(s, packet);
      const uint16_t target_before = buffer.target();
      const uint32_t observed_before = buffer.arrival_stats().observations();
      const long allocated = allocations();
      const auto got = buffer.insert(s, packet.timestamp, packet.marker, packet.payload_type, packet.payload, arrival);
      if (hostile) {
        ASSERT_EQ(allocations() - allocated, 0) << "an insert allocated";
      }
      ASSERT_EQ(static_cast<int>(got.result), static_cast<int>(want.result)) << "insert " << s;
      ASSERT_EQ(got.pushed_out, want.pushed_out) << "insert " << s;
      const Quality after = buffer.quality();
      ASSERT_EQ(after.discarded_overflow - before.discarded_overflow, want.overflow);
      ASSERT_EQ(after.lost - before.lost, want.lost);
      ASSERT_EQ(after.discarded_late - before.discarded_late, want.result == InsertResult::Late ? 1u : 0u);
      ASSERT_EQ(after.duplicates - before.duplicates, want.result == InsertResult::Duplicate ? 1u : 0u);
      ASSERT_EQ(after.received - before.received, want.result == InsertResult::Inserted ? 1u : 0u);
      ASSERT_EQ(buffer.rfc3611_counts().expected - expected_before, want.overflow + want.lost);
      check_target_rule(buffer, got.result, target_before, observed_before, counts);
      epoch += want.overflow + want.lost;
      before = after;
    } else if (action < 97) {
      const bool pause = draws.percent(30);
      const uint16_t head = model.head();
      const long allocated = allocations();
      const auto decision = buffer.next(pause);
      if (hostile) {
        ASSERT_EQ(allocations() - allocated, 0) << "a pull allocated";
      }
      const Quality after = buffer.quality();
      const uint64_t lost = after.lost - before.lost;
      const uint64_t shrunk = after.shrunk - before.shrunk;
      const uint64_t overflow = after.discarded_overflow - before.discarded_overflow;
      const bool played = decision.kind == PlayoutDecisionKind::Packet;
      const uint64_t positions = lost + shrunk + overflow + (played ? 1 : 0);
      if (!model.started() || model.held() == 0) {
        ASSERT_EQ(decision.kind, PlayoutDecisionKind::Empty) << "nothing held";
      }
      ASSERT_EQ(buffer.rfc3611_counts().expected - expected_before, positions);
      // Positions passed over before the answer (a waiting buffer skipping
      // a gap, the hard limit, a shrink): their held packets are the ones
      // counted shrunk or discarded, the rest were lost.
      const bool answer_consumes = played || decision.kind == PlayoutDecisionKind::Lost;
      ASSERT_GE(positions, answer_consumes ? 1u : 0u);
      const uint64_t passed = positions - (answer_consumes ? 1 : 0);
      const uint16_t position = static_cast<uint16_t>(head + passed);
      if (played) {
        ASSERT_EQ(decision.packet.sequence, position) << "the packet played sits where the counts say";
        const ModelPacket* inserted = model.at(position);
        ASSERT_NE(inserted, nullptr) << "played a packet never inserted at " << position;
        ASSERT_TRUE(std::equal(decision.packet.payload.begin(), decision.packet.payload.end(),
                               inserted->payload.begin(), inserted->payload.end()));
        ASSERT_EQ(decision.packet.timestamp, inserted->timestamp);
        ASSERT_EQ(decision.packet.payload_type, inserted->payload_type);
        ASSERT_EQ(decision.packet.marker, inserted->marker);
        const uint64_t extended = epoch + passed;
        ASSERT_TRUE(!any_played || extended > last_played) << "played out of order";
        any_played = true;
        last_played = extended;
      } else if (decision.kind == PlayoutDecisionKind::Lost) {
        ASSERT_EQ(model.at(position), nullptr) << "Lost over a held packet at " << position;
      }
      ASSERT_EQ(model.consume(passed), shrunk + overflow) << "held packets among the positions passed over";
      if (answer_consumes) model.consume(1);
      epoch += positions;
      before = after;
    } else {
      const auto [held, empty] = model.flush();
      const long allocated = allocations();
      buffer.flush();
      if (hostile) {
        ASSERT_EQ(allocations() - allocated, 0) << "a flush allocated";
      }
      const Quality after = buffer.quality();
      ASSERT_EQ(after.discarded_overflow - before.discarded_overflow, held) << "flush";
      ASSERT_EQ(after.lost - before.lost, empty) << "flush";
      epoch += held + empty + 70000;  // a new sequence space
      any_played = false;
      before = after;
    }
    expected_before = buffer.rfc3611_counts().expected;
    ASSERT_EQ(buffer.held(), model.held());
    ASSERT_LE(buffer.held(), buffer.capacity());
    ASSERT_LE(buffer.target(), buffer.max_delay());
    ASSERT_GE(buffer.target(), buffer.min_delay());
    const float loss_rate = before.loss_rate;
    ASSERT_TRUE(loss_rate >= 0.0f && loss_rate <= 1.0f);
  }
}

void run_scenarios(uint64_t fallback_seed, uint64_t count, bool hostile) {
  const uint64_t seed = SeededDraws::announce_seed(fallback_seed);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVRIN_TEST_SEED repeats it)");
  SeededDraws draws(seed);
  TargetCounts counts;
  for (uint64_t scenario = 0; scenario < count && !testing::Test::HasFatalFailure(); ++scenario) {
    run_scenario(scenario, draws, hostile, counts);
  }
  if (testing::Test::HasFatalFailure()) return;
  std::printf("[ counts   ] target rule checked on %llu inserts: %llu raises, %llu lowerings\n",
              static_cast<unsigned long long>(counts.checked), static_cast<unsigned long long>(counts.raised),
              static_cast<unsigned long long>(counts.lowered));
  // Lowerings need 150 arrivals at a lower level, which few of these short
  // scenarios reach; the buffer's own tests run them.
  EXPECT_GT(counts.checked, count * 20);
  if (!hostile) {
    EXPECT_GT(counts.raised, count);
  }
}

TEST(PlayoutModel, BufferFollowsTheModelOverRandomHostileScenarios) { run_scenarios(0x9147, 500, false); }

// The adversarial run: extreme configurations and any sequence number,
// timestamp, arrival time and size, under the sanitizers in the test build.
TEST(PlayoutModel, HostileInputKeepsTheModelAndAllocatesNothing) { run_scenarios(0x9148, 80, true); }

}  // namespace
}  // namespace tavrin::rtp

