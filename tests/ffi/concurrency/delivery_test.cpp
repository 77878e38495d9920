// Delivery with no lock held: a poll made from inside the callback or on
// another thread while one delivers, and a callback that destroys its stack.
// Built again under ThreadSanitizer by scripts/test.
#include <gtest/gtest.h>

#include <thread>

#include "../poll/poll_doubles.hpp"

namespace tavrin::test {
namespace {

namespace me = engine::media_events;

using Delivery = PollFixture;

TEST_F(Delivery, ANestedPollQueuesItsEventsAndTheOuterPollReportsDueAtOnce) {
  tavrin_poll_result_t inner{};
  uint32_t inner_status = 99;
  during_callback_ = [&](const tavrin_event_t& event) {
    if (event.kind != TAVRIN_EVENT_KIND_STARTED) return;
    engine_->media(2, me::Unjoined{});
    inner.size = sizeof inner;
    inner_status = poll(15, &inner);
  };
  agent_->wakeup = at(5000);
  tavrin_poll_result_t outer = poll_ok(10);
  EXPECT_EQ(inner_status, TAVRIN_STATUS_OK);
  EXPECT_EQ(inner.events_delivered, 0u);
  EXPECT_EQ(outer.events_delivered, 1u);
  EXPECT_EQ(outer.has_deadline, 1u);
  EXPECT_EQ(outer.next_poll_in_ms, 0u);
  EXPECT_EQ(kinds(), std::vector<uint32_t>{TAVRIN_EVENT_KIND_STARTED});

  // The next poll delivers what the nested one queued.
  during_callback_ = nullptr;
  tavrin_poll_result_t next = poll_ok(20);
  EXPECT_EQ(next.events_delivered, 1u);
  EXPECT_EQ(seen_.back().record.kind, TAVRIN_EVENT_KIND_MEDIA_UNJOINED);
  EXPECT_EQ(next.next_poll_in_ms, 4980u);
}

TEST_F(Delivery, APollOnAnotherThreadDuringDeliveryQueuesAndReturns) {
  tavrin_poll_result_t other{};
  uint32_t other_status = 99;
  during_callback_ = [&](const tavrin_event_t& event) {
    if (event.kind != TAVRIN_EVENT_KIND_STARTED) return;
    engine_->media(2, me::Unjoined{});
    std::thread thread([&] {
      other.size = sizeof other;
      other_status = poll(12, &other);
    });
    thread.join();
  };
  tavrin_poll_result_t outer = poll_ok(10);
  EXPECT_EQ(other_status, TAVRIN_STATUS_OK);
  EXPECT_EQ(other.events_delivered, 0u);
  EXPECT_EQ(outer.has_deadline, 1u);
  EXPECT_EQ(outer.next_poll_in_ms, 0u);
  EXPECT_EQ(stack_->events().queued(), 1u);
}

TEST_F(Delivery, ACallbackThatDestroysItsStackIsSafe) {
  for (int i = 0; i < 3; ++i) engine_->media(1, me::TextReceived{"text that lives in the entry", 0});
  std::weak_ptr<ffi::Stack> weak = stack_;
  stack_.reset();  // the registry holds the only other reference
  agent_ = nullptr;
  engine_ = nullptr;
  std::vector<std::string> texts;
  during_callback_ = [&](const tavrin_event_t& event) {
    if (event.kind == TAVRIN_EVENT_KIND_STARTED) {
      ASSERT_TRUE(ffi::close_stack(handle_).has_value());
      return;
    }
    // Entries still deliver after the destroy: the poll keeps the stack.
    texts.emplace_back(event.payload.text.text, event.payload.text.text_len);
  };
  EXPECT_EQ(poll(0), TAVRIN_STATUS_OK);
  EXPECT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts.back(), "text that lives in the entry");
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(poll(1), TAVRIN_STATUS_STALE_HANDLE);
}

}  // namespace
}  // namespace tavrin::test
