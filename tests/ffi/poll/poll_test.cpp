// tavrin_stack_poll: the order of one poll's events, the queue's ceiling,
// the result record's size rule, deadlines, and a panic inside the body.
#include <gtest/gtest.h>

#include <stdexcept>

#include "../records/support_last_error.hpp"
#include "ffi/event_queue.hpp"
#include "poll_doubles.hpp"

namespace tavrin::test {
namespace {

namespace me = engine::media_events;
namespace ae = ua::agent_events;

using PollTest = PollFixture;

TEST_F(PollTest, OnePollDeliversStartedThenFailuresThenEngineEventsInOrder) {
  stack_->state().poll.transport_failures.push_back({3, TAVRIN_TRANSPORT_TCP, 2, 0, "reset by peer"});
  engine_->media(7, me::Unjoined{});
  engine_->agent(ae::Unregistered{4});
  engine_->media(7, me::QualityReportSent{true});
  tavrin_poll_result_t result = poll_ok(10);
  EXPECT_EQ(kinds(), (std::vector<uint32_t>{TAVRIN_EVENT_KIND_STARTED, TAVRIN_EVENT_KIND_TRANSPORT_FAILED,
                                            TAVRIN_EVENT_KIND_MEDIA_UNJOINED, TAVRIN_EVENT_KIND_REGISTRATION_CHANGED,
                                            TAVRIN_EVENT_KIND_QUALITY_REPORT_SENT}));
  EXPECT_EQ(result.size, 48u);
  EXPECT_EQ(result.events_delivered, 5u);
  EXPECT_EQ(result.events_unclaimed, 0u);
  EXPECT_EQ(agent_->ticks, std::vector<util::Instant>{at(10)});
  EXPECT_EQ(engine_->timer_runs, 1);
  EXPECT_TRUE(stack_->state().poll.transport_failures.empty());

  // "started" comes once in a stack's life.
  seen_.clear();
  engine_->agent(ae::Overloaded{3});
  result = poll_ok(20);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(result.events_delivered, 0u);
  EXPECT_EQ(result.events_unclaimed, 1u);
}

TEST_F(PollTest, TheQueueHolds4096AndCountsTheRestAsDropped) {
  for (int i = 0; i < 4096; ++i) engine_->media(1, me::Unjoined{});  // with "started": 4097
  tavrin_poll_result_t result = poll_ok(0);
  EXPECT_EQ(result.events_delivered, 4096u);
  EXPECT_EQ(seen_.front().record.kind, TAVRIN_EVENT_KIND_STARTED);
  EXPECT_EQ(stack_->events().dropped(), 1u);
  EXPECT_EQ(stack_->events().queued(), 0u);
}

TEST(EventQueue, AFullQueueKeepsWhatItHadAndDropsTheNewest) {
  ffi::EventQueue queue;
  ffi::EventList first(4095);
  for (auto& entry : first) entry.record.kind = 1;
  ASSERT_TRUE(queue.append(first));  // this caller delivers; the next one does not
  ffi::EventList second(3);
  for (auto& entry : second) entry.record.kind = 2;
  EXPECT_FALSE(queue.append(second));
  EXPECT_EQ(queue.queued(), 4096u);
  EXPECT_EQ(queue.dropped(), 2u);
  ffi::EventList taken = queue.take_all();
  EXPECT_EQ(taken.back().record.kind, 2u);
  EXPECT_EQ(taken[4094].record.kind, 1u);
  EXPECT_FALSE(queue.finish_delivery());
}

// An "incoming call" keeps its room: the calls of a batch and the calls a
// later batch brings (still owed) come before other events, whose newest
// are dropped instead.
TEST(EventQueue, RoomIsKeptForIncomingCalls) {
  auto batch = [](std::initializer_list<uint32_t> kinds) {
    ffi::EventList list;
    for (uint32_t kind : kinds) list.emplace_back(1, kind);
    return list;
  };
  constexpr uint32_t kCall = TAVRIN_EVENT_KIND_INCOMING_CALL;
  constexpr uint32_t kOther = TAVRIN_EVENT_KIND_MEDIA_UNJOINED;
  ffi::EventQueue queue;
  ffi::EventList first(4090);
  ASSERT_TRUE(queue.append(first));
  // Room 6: two calls here and one owed leave three for the others.
  ffi::EventList second = batch({kOther, kOther, kOther, kOther, kOther, kCall, kCall});
  queue.append(second, 1);
  EXPECT_EQ(queue.queued(), 4095u);
  EXPECT_EQ(queue.dropped(), 2u);
  // The owed call comes with another event: the call takes the last place.
  ffi::EventList third = batch({kOther, kCall});
  queue.append(third, 0);
  EXPECT_EQ(queue.queued(), 4096u);
  EXPECT_EQ(queue.dropped(), 3u);
  ffi::EventList taken = queue.take_all();
  std::vector<uint32_t> tail;
  for (size_t i = 4090; i < taken.size(); ++i) tail.push_back(taken[i].record.kind);
  EXPECT_EQ(tail, (std::vector<uint32_t>{kOther, kOther, kOther, kCall, kCall, kCall}));
  EXPECT_FALSE(queue.finish_delivery());

  // With room for everything, calls owed still keep theirs.
  ffi::EventList filler(4094);
  ASSERT_TRUE(queue.append(filler));
  ffi::EventList others = batch({kOther, kOther});
  queue.append(others, 1);
  EXPECT_EQ(queue.queued(), 4095u);
  EXPECT_EQ(queue.dropped(), 4u);
}

TEST_F(PollTest, TheResultSizeIsCheckedOnceBeforeAnythingRuns) {
  struct Case {
    size_t size;
    uint32_t status;
    const char* text;
  };
  const Case cases[] = {
      {47, TAVRIN_STATUS_UNSUPPORTED_VERSION,
       "tavrin_poll_result says it is 47 bytes and this build needs at least 48"},
      {0, TAVRIN_STATUS_UNSUPPORTED_VERSION, "tavrin_poll_result says it is 0 bytes and this build needs at least 48"},
      {65537, TAVRIN_STATUS_UNSUPPORTED_VERSION,
       "tavrin_poll_result says it is 65537 bytes, which is not a size any version of it has"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    tavrin_poll_result_t result{};
    result.size = c.size;
    EXPECT_EQ(poll(0, &result), c.status);
    EXPECT_EQ(last_error_text(), c.text);
    EXPECT_TRUE(seen_.empty());
    EXPECT_TRUE(agent_->ticks.empty());
  }

  // A larger caller's record: 48 bytes filled, the rest zeroed, size 48.
  struct Larger {
    tavrin_poll_result_t result;
    unsigned char tail[16];
  } larger;
  std::memset(&larger, 0xAB, sizeof larger);
  larger.result.size = sizeof larger;
  agent_->wakeup = at(250);
  ASSERT_EQ(poll(0, &larger.result), TAVRIN_STATUS_OK);
  EXPECT_EQ(larger.result.size, 48u);
  EXPECT_EQ(larger.result.events_delivered, 1u);
  EXPECT_EQ(larger.result.has_deadline, 1u);
  EXPECT_EQ(larger.result.next_poll_in_ms, 250u);
  for (unsigned char byte : larger.tail) EXPECT_EQ(byte, 0);

  // The size is not read again after delivery: a callback that spoils it
  // does not turn a poll that ran into a refusal, and the result is filled
  // from the first reading.
  tavrin_poll_result_t result{};
  result.size = sizeof result;
  engine_->media(1, me::Unjoined{});
  during_callback_ = [&](const tavrin_event_t&) { result.size = 3; };
  EXPECT_EQ(poll(10, &result), TAVRIN_STATUS_OK);
  EXPECT_EQ(result.size, 48u);
  EXPECT_EQ(result.events_delivered, 1u);
  EXPECT_EQ(result.next_poll_in_ms, 240u);

  // A null result is allowed.
  engine_->media(1, me::Unjoined{});
  during_callback_ = nullptr;
  EXPECT_EQ(poll(11), TAVRIN_STATUS_OK);
  EXPECT_EQ(seen_.size(), 3u);
}

TEST_F(PollTest, AClockRefusalLeavesQueueAndTimersAlone) {
  poll_ok(1000);
  engine_->media(1, me::Unjoined{});
  EXPECT_EQ(poll(900), TAVRIN_STATUS_CLOCK_BEHIND);
  EXPECT_EQ(agent_->ticks.size(), 1u);
  EXPECT_EQ(engine_->script.size(), 1u);
  EXPECT_EQ(seen_.size(), 1u);
  EXPECT_EQ(stack_->clock_record().now_ms, 1000u);
}

TEST_F(PollTest, TheDeadlineIsTheEarliestCandidate) {
  struct Case {
    const char* name;
    std::optional<uint64_t> agent_ms, media_ms, nat_ms;
    uint32_t has_deadline;
    uint64_t next_ms;
  };
  const Case cases[] = {
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, 0, 0},
      {"agent only", 3500, std::nullopt, std::nullopt, 1, 2500},
      {"media earlier", 3500, 1200, std::nullopt, 1, 200},
      {"nat earliest", 3500, 1200, 1001, 1, 1},
      {"already due", 400, std::nullopt, std::nullopt, 1, 0},
      {"fraction dropped", std::nullopt, std::nullopt, std::nullopt, 1, 0},
  };
  FakeNat& nat = install_nat();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_->wakeup = c.agent_ms ? std::optional(at(*c.agent_ms)) : std::nullopt;
    engine_->media_timer = c.media_ms ? std::optional(at(*c.media_ms)) : std::nullopt;
    nat.deadline = c.nat_ms ? std::optional(at(*c.nat_ms)) : std::nullopt;
    if (std::string_view(c.name) == "fraction dropped") {
      agent_->wakeup = at(1000).saturating_add(util::Duration::from_micros(999));
    }
    tavrin_poll_result_t result = poll_ok(1000);
    EXPECT_EQ(result.has_deadline, c.has_deadline);
    EXPECT_EQ(result.next_poll_in_ms, c.next_ms);
  }
  // A deadline at "never" saturates rather than wraps.
  agent_->wakeup = util::Instant::never();
  engine_->media_timer.reset();
  nat.deadline.reset();
  EXPECT_GT(poll_ok(1000).next_poll_in_ms, uint64_t{1} << 60);
}

TEST_F(PollTest, APanicInsideTheBodyLosesNothingAndTheStackStaysUsable) {
  engine_->media(1, me::Unjoined{});
  engine_->media(1, me::QualityReportSent{false});
  engine_->agent(ae::MessageSent{9, sip::StatusCode{200}, std::nullopt});
  int calls = 0;
  engine_->before_next = [&] {
    if (++calls == 2) throw std::runtime_error("the engine fell over");
  };
  tavrin_poll_result_t result{};
  result.size = sizeof result;
  EXPECT_EQ(poll(10, &result), TAVRIN_STATUS_PANIC);
  EXPECT_EQ(last_error_text(), "panic: the engine fell over");
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(result.events_delivered, 0u);  // nothing written on a refusal
  EXPECT_TRUE(stack_->poisoned());

  // The next poll enters the poisoned lock and delivers what was made before
  // the panic, then the rest, each once, with "started" first and once.
  ASSERT_EQ(poll(20), TAVRIN_STATUS_OK);
  EXPECT_EQ(kinds(), (std::vector<uint32_t>{TAVRIN_EVENT_KIND_STARTED, TAVRIN_EVENT_KIND_MEDIA_UNJOINED,
                                            TAVRIN_EVENT_KIND_QUALITY_REPORT_SENT, TAVRIN_EVENT_KIND_MESSAGE_SENT}));
  // The message send's handle went stale after the poll that reported it.
  uint64_t send = seen_.back().record.payload.message.message;
  EXPECT_FALSE(stack_->state().message_sends.resolve(send).has_value());
  ASSERT_EQ(poll(30), TAVRIN_STATUS_OK);
  EXPECT_EQ(seen_.size(), 4u);
}

TEST_F(PollTest, AThrowingCallbackLeavesDeliveryOpenForTheNextPoll) {
  engine_->media(1, me::Unjoined{});
  engine_->media(1, me::Unjoined{});
  during_callback_ = [&](const tavrin_event_t& event) {
    if (event.kind == TAVRIN_EVENT_KIND_STARTED) throw std::runtime_error("application fault");
  };
  EXPECT_EQ(poll(0), TAVRIN_STATUS_PANIC);
  during_callback_ = nullptr;
  engine_->media(1, me::Unjoined{});
  tavrin_poll_result_t result = poll_ok(1);
  EXPECT_EQ(result.events_delivered, 1u);  // the entries of the failed delivery went with it
}

}  // namespace
}  // namespace tavrin::test
