// The logger: level, rate limit, queue ceiling, suppressed counts, redaction
// on push, delivery with no lock held, and tavrin_stack_log.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "diag/logger.hpp"
#include "ffi/frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/stack.hpp"
#include "tavrin.h"
#include "support/time_and_address.hpp"

namespace tavrin::diag {
namespace {

constexpr std::array<uint8_t, 32> kKey{'l', 'o', 'g'};

using ::tavrin::test::at_ms;

struct Collected {
  std::vector<LogRecord> records;
  LogSink sink() {
    return std::make_shared<const LogSinkFunction>([this](const LogRecord& r) { records.push_back(r); });
  }
};

void push_text(Logger& logger, uint8_t level, util::Instant now, std::string text) {
  logger.push(level, LogTarget::Call, now, [&](std::string& m) { m = text; });
}

TEST(TokenBucket, BurstOfTwoHundredThenOneEveryTenMilliseconds) {
  TokenBucket bucket;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(bucket.take(at_ms(1000))) << i;
  EXPECT_FALSE(bucket.take(at_ms(1000)));
  EXPECT_FALSE(bucket.take(at_ms(1005)));
  EXPECT_TRUE(bucket.take(at_ms(1010)));
  EXPECT_FALSE(bucket.take(at_ms(1010)));
  // An earlier instant adds nothing and does not move the refill point back.
  EXPECT_FALSE(bucket.take(at_ms(900)));
  EXPECT_TRUE(bucket.take(at_ms(1020)));
  // A long pause refills to the burst and no further.
  int taken = 0;
  while (bucket.take(at_ms(100'000))) ++taken;
  EXPECT_EQ(taken, 200);
}

TEST(Logger, RateLimitSuppressesAndTheNextRecordCarriesTheCount) {
  Logger logger(kKey);
  Collected got;
  logger.set_sink(got.sink(), 3);
  for (int i = 0; i < 201; ++i) push_text(logger, 3, at_ms(0), "line " + std::to_string(i));
  EXPECT_EQ(logger.queued(), 200u);
  EXPECT_EQ(logger.suppressed_total(), 1u);
  push_text(logger, 3, at_ms(10), "after the pause");
  push_text(logger, 3, at_ms(10), "too soon");
  EXPECT_EQ(logger.flush(), 201u);
  ASSERT_EQ(got.records.size(), 201u);
  EXPECT_EQ(got.records[199].message, "line 199");
  EXPECT_EQ(got.records[199].suppressed, 0u);
  EXPECT_EQ(got.records[200].message, "after the pause");
  EXPECT_EQ(got.records[200].suppressed, 1u);
  EXPECT_EQ(got.records[200].target, LogTarget::Call);
  EXPECT_EQ(got.records[200].level, 3);
  EXPECT_EQ(logger.suppressed_total(), 2u);
}

TEST(Logger, QueueHoldsAtMost1024Records) {
  Logger logger(kKey);
  Collected got;
  logger.set_sink(got.sink(), 2);
  // One token every 10 ms: the bucket never refuses, the queue does.
  for (uint64_t i = 0; i < 1030; ++i) push_text(logger, 2, at_ms(10 * i), "x");
  EXPECT_EQ(logger.queued(), Logger::kQueueCapacity);
  EXPECT_EQ(logger.suppressed_total(), 6u);
  EXPECT_EQ(logger.flush(), 1024u);
  EXPECT_EQ(logger.flush(), 0u);
  push_text(logger, 2, at_ms(20'000), "next");
  logger.flush();
  EXPECT_EQ(got.records.back().suppressed, 6u);
  EXPECT_EQ(got.records.size(), 1025u);
}

TEST(Logger, LevelDecidesWhatIsMadeAndNothingElseIsCounted) {
  Logger logger(kKey);
  int written = 0;
  auto writer = [&](std::string& m) {
    ++written;
    m = "made";
  };
  // Level 0 and no sink: nothing is made or counted.
  logger.push(1, LogTarget::Api, at_ms(0), writer);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(logger.level(), 0);

  Collected got;
  logger.set_sink(got.sink(), 3);
  for (int i = 0; i < 300; ++i) logger.push(4, LogTarget::Api, at_ms(0), writer);
  logger.push(0, LogTarget::Api, at_ms(0), writer);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(logger.suppressed_total(), 0u);
  logger.push(3, LogTarget::Api, at_ms(0), writer);
  logger.push(1, LogTarget::Api, at_ms(0), writer);
  EXPECT_EQ(written, 2);
  EXPECT_TRUE(logger.enabled(3));
  EXPECT_FALSE(logger.enabled(4));

  // Without a sink a flush drops what is queued.
  logger.set_sink(nullptr, 3);
  EXPECT_EQ(logger.flush(), 0u);
  EXPECT_EQ(logger.queued(), 0u);
  EXPECT_TRUE(got.records.empty());
}

TEST(Logger, RedactsOnPushAndKeepsNamesWithDiagnosticTrace) {
  Logger logger(kKey);
  Collected got;
  logger.set_sink(got.sink(), 5);
  const std::string line = "REGISTER sip:alice@192.0.2.10 with Authorization: Digest response=\"abc\"";
  push_text(logger, 3, at_ms(0), line);
  logger.set_diagnostic_trace(true);
  EXPECT_TRUE(logger.diagnostic_trace());
  push_text(logger, 3, at_ms(0), line);
  logger.flush();
  ASSERT_EQ(got.records.size(), 2u);
  Redactor reference(kKey);
  EXPECT_EQ(got.records[0].message, reference.redact(line));
  EXPECT_EQ(got.records[0].message.find("alice"), std::string::npos);
  EXPECT_EQ(got.records[0].message.find("192.0.2.10"), std::string::npos);
  EXPECT_EQ(got.records[1].message, "REGISTER sip:alice@192.0.2.10 with Authorization: REDACTED");
}

// Through the C interface: a stack, its log callback, and a callback that
// calls back into the library.
class StackLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ffi::open_stack(at_ms(5000), kKey);
    ASSERT_TRUE(opened.has_value());
    handle_ = opened->handle;
    stack_ = opened->stack;
  }
  void TearDown() override { ASSERT_TRUE(ffi::close_stack(handle_).has_value()); }

  // An export on the stack whose operation logs `count` lines at level 3.
  uint32_t log_lines(int count) {
    return ffi::run_export([&]() -> ffi::Outcome {
      return ffi::stack_frame({handle_, 0}, [&](ffi::StackCall& call) -> ffi::Outcome {
        for (int i = 0; i < count; ++i) push_text(call.stack.logger(), 3, call.now, "line " + std::to_string(i));
        return {};
      });
    });
  }

  uint64_t handle_ = 0;
  std::shared_ptr<ffi::Stack> stack_;
};

struct CallbackState {
  tavrin_handle_t stack = 0;
  std::vector<std::string> messages;
  std::vector<tavrin_log_record_t> records;
  int reentries = 0;
  uint32_t reentry_status = 99;
};

void collect(const tavrin_log_record_t* record, void* user_data) {
  auto* state = static_cast<CallbackState*>(user_data);
  state->records.push_back(*record);
  state->messages.emplace_back(record->message, record->message_len);
}

// Calls into the same stack from inside the callback: sets the same callback
// again (which makes an "api"-free frame that ends in a flush of its own).
void reenter(const tavrin_log_record_t* record, void* user_data) {
  auto* state = static_cast<CallbackState*>(user_data);
  state->messages.emplace_back(record->message, record->message_len);
  ++state->reentries;
  state->reentry_status = tavrin_stack_log(state->stack, TAVRIN_LOG_LEVEL_INFO, reenter, user_data);
}

TEST_F(StackLogTest, RecordsReachTheCallbackAtTheEndOfTheExport) {
  CallbackState state;
  ASSERT_EQ(tavrin_stack_log(handle_, TAVRIN_LOG_LEVEL_INFO, collect, &state), TAVRIN_STATUS_OK);
  ASSERT_EQ(log_lines(2), TAVRIN_STATUS_OK);
  ASSERT_EQ(state.records.size(), 2u);
  const tavrin_log_record_t& first = state.records[0];
  EXPECT_EQ(first.size, sizeof(tavrin_log_record_t));
  EXPECT_EQ(first.stack, handle_);
  EXPECT_EQ(first.level, TAVRIN_LOG_LEVEL_INFO);
  EXPECT_EQ(std::string_view(first.target, first.target_len), "call");
  EXPECT_EQ(first.suppressed, 0u);
  EXPECT_EQ(state.messages, (std::vector<std::string>{"line 0", "line 1"}));
}

TEST_F(StackLogTest, ACallbackThatCallsBackIsServedWithoutDeadlock) {
  CallbackState state;
  state.stack = handle_;
  ASSERT_EQ(tavrin_stack_log(handle_, TAVRIN_LOG_LEVEL_INFO, reenter, &state), TAVRIN_STATUS_OK);
  ASSERT_EQ(log_lines(3), TAVRIN_STATUS_OK);
  // Each record re-entered the library, which answered at once; nothing was
  // delivered recursively.
  EXPECT_EQ(state.reentries, 3);
  EXPECT_EQ(state.reentry_status, TAVRIN_STATUS_OK);
  EXPECT_EQ(state.messages.size(), 3u);
}

TEST_F(StackLogTest, RecordsMadeDuringDeliveryWaitForTheNextFlush) {
  struct Nested {
    tavrin_handle_t stack;
    std::vector<std::string> messages;
    bool nested = false;
  } nested{handle_, {}, false};
  auto callback = [](const tavrin_log_record_t* record, void* user_data) {
    auto* n = static_cast<Nested*>(user_data);
    n->messages.emplace_back(record->message, record->message_len);
    if (n->nested) return;
    n->nested = true;
    // A refused call made from inside the callback: its "api" record is
    // queued while this flush runs, and stays queued.
    EXPECT_EQ(ffi::run_export([&]() -> ffi::Outcome {
                return ffi::stack_frame({n->stack, 0}, [](ffi::StackCall&) -> ffi::Outcome {
                  return ffi::refuse(ffi::TavrinStatus::WrongState, "not now");
                });
              }),
              TAVRIN_STATUS_WRONG_STATE);
  };
  ASSERT_EQ(tavrin_stack_log(handle_, TAVRIN_LOG_LEVEL_DEBUG, callback, &nested), TAVRIN_STATUS_OK);
  ASSERT_EQ(log_lines(1), TAVRIN_STATUS_OK);
  EXPECT_EQ(nested.messages, (std::vector<std::string>{"line 0"}));
  EXPECT_EQ(stack_->logger().queued(), 1u);
  ASSERT_EQ(log_lines(0), TAVRIN_STATUS_OK);
  EXPECT_EQ(nested.messages, (std::vector<std::string>{"line 0", "refused, WrongState: not now"}));
}

TEST_F(StackLogTest, LevelAboveTraceIsRefusedAndANullCallbackClears) {
  CallbackState state;
  ASSERT_EQ(tavrin_stack_log(handle_, TAVRIN_LOG_LEVEL_INFO, collect, &state), TAVRIN_STATUS_OK);
  EXPECT_EQ(tavrin_stack_log(handle_, 6, collect, &state), TAVRIN_STATUS_INVALID_ARGUMENT);
  std::array<char, 128> text{};
  ASSERT_EQ(tavrin_last_error_message(text.data(), text.size(), nullptr), TAVRIN_STATUS_OK);
  EXPECT_STREQ(text.data(), "6 is not a log level; TAVRIN_LOG_LEVEL_TRACE is 5, the most");
  // Nothing changed, and the refusal happened before the stack was looked
  // at: no record of it.
  EXPECT_EQ(stack_->logger().level(), TAVRIN_LOG_LEVEL_INFO);
  EXPECT_TRUE(stack_->recent_refusals().entries().empty());
  EXPECT_TRUE(state.records.empty());

  // Records queued, then level 5 with a null callback: the sink goes, the
  // queue is emptied, the level is 0.
  push_text(stack_->logger(), 3, at_ms(0), "queued");
  EXPECT_EQ(stack_->logger().queued(), 1u);
  ASSERT_EQ(tavrin_stack_log(handle_, TAVRIN_LOG_LEVEL_TRACE, nullptr, &state), TAVRIN_STATUS_OK);
  EXPECT_EQ(stack_->logger().level(), 0);
  EXPECT_EQ(stack_->logger().queued(), 0u);
  EXPECT_TRUE(state.records.empty());

  EXPECT_EQ(tavrin_stack_log(0, TAVRIN_LOG_LEVEL_INFO, collect, &state), TAVRIN_STATUS_INVALID_HANDLE);
}

}  // namespace
}  // namespace tavrin::diag
