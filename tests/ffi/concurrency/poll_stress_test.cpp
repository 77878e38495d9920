// Eight threads polling one stack and calling exports on it while the event
// callback re-enters the library: no deadlock, Busy (with its sentence) only
// where another thread holds the stack, never a second delivery at once, and
// every event produced is delivered exactly once or counted as dropped.
// Built again under ThreadSanitizer by scripts/test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../poll/poll_doubles.hpp"
#include "../records/support_last_error.hpp"

namespace tavrin::test {
namespace {

// Yields three events in every poll, numbered in the order made.
class GeneratingEngine : public ScriptedEngine {
 public:
  void handle_media_timers(util::Instant) override { budget = 3; }
  engine::EngineEvent next_event(ua::Agent&, util::Instant) override {
    if (budget == 0) return std::monostate{};
    --budget;
    ++produced;
    return engine::CallMediaEvent{static_cast<uint32_t>(produced % 7), engine::media_events::Unjoined{}};
  }
  int budget = 0;
  uint64_t produced = 0;
};

class PollStress : public PollFixture {
 protected:
  void SetUp() override {
    PollFixture::SetUp();
    auto engine = std::make_unique<GeneratingEngine>();
    generator_ = engine.get();
    stack_->state().engine = std::move(engine);
    engine_ = nullptr;
  }
  GeneratingEngine* generator_ = nullptr;
};

TEST_F(PollStress, EightThreadsPollAndCallInWhileCallbacksReenter) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  std::atomic<uint64_t> delivered{0};
  std::atomic<int> delivering_now{0};
  std::atomic<int> overlapping{0};
  std::atomic<uint64_t> busy{0};
  std::atomic<uint64_t> wrong_busy_text{0};
  std::atomic<uint64_t> unexpected_status{0};
  std::atomic<uint64_t> nested_delivered{0};
  uint64_t handle = handle_;

  // The callback runs with no lock held: it re-enters with a nested poll and
  // another export, each of which may find another thread inside the stack.
  during_callback_ = [&](const tavrin_event_t& event) {
    if (delivering_now.fetch_add(1) != 0) overlapping.fetch_add(1);
    // One event in eight re-enters; each nested poll makes three events, so
    // re-entry dies down instead of feeding itself.
    if (delivered.fetch_add(1) % 8 == 0 && event.kind == TAVRIN_EVENT_KIND_MEDIA_UNJOINED) {
      tavrin_poll_result_t nested{};
      nested.size = sizeof nested;
      uint32_t status = tavrin_stack_poll(handle, 1000, &nested);
      if (status == TAVRIN_STATUS_OK) {
        nested_delivered.fetch_add(nested.events_delivered);
      } else if (status != TAVRIN_STATUS_BUSY) {
        unexpected_status.fetch_add(1);
      }
      status = tavrin_stack_log(handle, TAVRIN_LOG_LEVEL_OFF, nullptr, nullptr);
      if (status != TAVRIN_STATUS_OK && status != TAVRIN_STATUS_BUSY) unexpected_status.fetch_add(1);
    }
    delivering_now.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        uint32_t status = (round + t) % 4 == 0 ? tavrin_stack_log(handle, TAVRIN_LOG_LEVEL_OFF, nullptr, nullptr)
                                               : tavrin_stack_poll(handle, 1000, nullptr);
        if (status == TAVRIN_STATUS_BUSY) {
          busy.fetch_add(1);
          if (last_error_text() != "this stack is in use by a call on another thread") wrong_busy_text.fetch_add(1);
        } else if (status != TAVRIN_STATUS_OK) {
          unexpected_status.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Whatever is still queued comes out with the next poll.
  during_callback_ = [&](const tavrin_event_t&) { delivered.fetch_add(1); };
  ASSERT_EQ(tavrin_stack_poll(handle, 1000, nullptr), TAVRIN_STATUS_OK);
  EXPECT_EQ(stack_->events().queued(), 0u);

  EXPECT_EQ(overlapping.load(), 0) << "two threads were inside the callback at once";
  EXPECT_EQ(unexpected_status.load(), 0u);
  EXPECT_EQ(wrong_busy_text.load(), 0u);
  EXPECT_EQ(nested_delivered.load(), 0u) << "a poll made inside the callback delivered";
  // "started" once, plus three events a poll that ran its body.
  uint64_t produced = generator_->produced + 1;
  EXPECT_EQ(delivered.load() + stack_->events().dropped(), produced);
  EXPECT_GT(produced, 3u);
  RecordProperty("busy", static_cast<int>(busy.load()));
}

}  // namespace
}  // namespace tavrin::test
