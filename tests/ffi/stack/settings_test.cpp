// The stack's settings and diagnostics exports: the codec order and the
// counters with their size rules, the trace toggle (its handle is checked for
// every value), the diagnostics JSON, the INVITE limit's refusals, and what a
// monitoring thread reads while another thread holds the stack.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ffi/stack.hpp"
#include "ua/user_agent.hpp"
#include "stack_fixture.hpp"

namespace tavrin::test {
namespace {

using Settings = StackFixture;

TEST_F(Settings, TheCodecOrderIsAskedForByItsCountFirst) {
  size_t count = 0;
  EXPECT_EQ(tavrin_stack_codec_order(stack_, nullptr, 0, &count), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(last_error(), "this stack offers 4 codecs and there is room for 0");
  std::vector<uint32_t> codecs(count, 99);
  ASSERT_EQ(tavrin_stack_codec_order(stack_, codecs.data(), codecs.size(), nullptr), TAVRIN_STATUS_OK);
  EXPECT_EQ(codecs, (std::vector<uint32_t>{TAVRIN_CODEC_OPUS, TAVRIN_CODEC_G722, TAVRIN_CODEC_PCMU, TAVRIN_CODEC_PCMA}));
  EXPECT_EQ(tavrin_stack_codec_order(TAVRIN_HANDLE_NONE, nullptr, 2, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "out_codecs is null");
}

TEST_F(Settings, CountersFollowTheSizeRuleAndCountARegistration) {
  (void)registered_account();
  struct Padded {
    tavrin_counters_t counters;
    uint64_t tail;
  };
  Padded padded{};
  padded.counters.size = 231;
  EXPECT_EQ(tavrin_stack_counters(stack_, &padded.counters), TAVRIN_STATUS_UNSUPPORTED_VERSION);
  EXPECT_EQ(last_error(), "tavrin_counters says it is 231 bytes and this build needs at least 232");
  EXPECT_EQ(tavrin_stack_counters(stack_, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "tavrin_counters is null");
  padded.counters.size = sizeof padded;
  padded.tail = ~uint64_t{0};
  ASSERT_EQ(tavrin_stack_counters(stack_, &padded.counters), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(padded.counters.size, 232u);
  EXPECT_EQ(padded.tail, 0u);
  EXPECT_EQ(padded.counters.registrations_attempted, 1u);
  EXPECT_EQ(padded.counters.registrations_succeeded, 1u);
  EXPECT_EQ(padded.counters.events_dropped, 0u);
}

TEST_F(Settings, TheTraceToggleChecksItsValueThenTheHandle) {
  EXPECT_EQ(tavrin_stack_diagnostic_trace(stack_, 3), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "on is 3, and a toggle is 0 to leave it, 1 for on or 2 for off");
  tavrin_handle_t gone = stack_;
  tavrin_stack_config_t c = config();
  ASSERT_EQ(tavrin_stack_create(&c, &stack_), TAVRIN_STATUS_OK);
  ASSERT_EQ(tavrin_stack_destroy(gone), TAVRIN_STATUS_OK);
  for (uint32_t on : {TAVRIN_TOGGLE_DEFAULT, TAVRIN_TOGGLE_ON}) {
    SCOPED_TRACE(on);
    EXPECT_EQ(tavrin_stack_diagnostic_trace(gone, on), TAVRIN_STATUS_STALE_HANDLE);
    EXPECT_EQ(last_error(), "what the handle named is gone");
  }

  // With the trace on, a trace line shows the far end's address; off, a pseudonym.
  std::vector<std::string> lines;
  auto collect = [](const tavrin_log_record_t* record, void* user_data) {
    static_cast<std::vector<std::string>*>(user_data)->emplace_back(record->message, record->message_len);
  };
  ASSERT_EQ(tavrin_stack_log(stack_, TAVRIN_LOG_LEVEL_TRACE, collect, &lines), TAVRIN_STATUS_OK);
  const std::string options =
      "OPTIONS sip:alice@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bKtrace1\r\n"
      "From: <sip:bob@sip.test>;tag=1\r\nTo: <sip:alice@sip.test>\r\nCall-ID: trace-1\r\nCSeq: 1 OPTIONS\r\n"
      "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  auto mentions_peer = [&] {
    bool found = false;
    for (const std::string& line : lines) found = found || line.find("127.0.0.1:5080") != std::string::npos;
    lines.clear();
    return found;
  };
  ASSERT_EQ(receive(options, 0), TAVRIN_STATUS_OK) << last_error();
  EXPECT_FALSE(mentions_peer()) << "pseudonymised by default";
  ASSERT_EQ(tavrin_stack_diagnostic_trace(stack_, TAVRIN_TOGGLE_ON), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(receive(options, 0), TAVRIN_STATUS_OK) << last_error();
  EXPECT_TRUE(mentions_peer());
  ASSERT_EQ(tavrin_stack_diagnostic_trace(stack_, TAVRIN_TOGGLE_DEFAULT), TAVRIN_STATUS_OK);
  ASSERT_EQ(receive(options, 0), TAVRIN_STATUS_OK);
  EXPECT_TRUE(mentions_peer()) << "0 leaves the trace as it is";
  ASSERT_EQ(tavrin_stack_diagnostic_trace(stack_, TAVRIN_TOGGLE_OFF), TAVRIN_STATUS_OK);
  ASSERT_EQ(receive(options, 0), TAVRIN_STATUS_OK);
  EXPECT_FALSE(mentions_peer());
  tavrin_stack_log(stack_, TAVRIN_LOG_LEVEL_OFF, nullptr, nullptr);
}

TEST_F(Settings, TheDiagnosticsJsonNeedsRoomForItsNul) {
  (void)registered_account();
  size_t needed = 0;
  ASSERT_EQ(tavrin_stack_diagnostics_json(stack_, nullptr, 0, &needed), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  std::string text(needed - 1, '\0');
  EXPECT_EQ(tavrin_stack_diagnostics_json(stack_, text.data(), needed - 1, nullptr), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(last_error(), std::to_string(needed) + " bytes are needed to hold this and " + std::to_string(needed - 1) +
                              " were given");
  std::vector<char> buffer(needed);
  ASSERT_EQ(tavrin_stack_diagnostics_json(stack_, buffer.data(), buffer.size(), nullptr), TAVRIN_STATUS_OK);
  std::string json(buffer.data());
  EXPECT_EQ(json.size() + 1, needed);
  EXPECT_EQ(json.rfind("{\"records_dropped\":0,\"records\":[{", 0), 0u) << json;
  EXPECT_EQ(json.substr(json.size() - 2), "]}");
  EXPECT_EQ(tavrin_stack_diagnostics_json(stack_, nullptr, 3, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "buffer is null and capacity is not zero");
}

TEST_F(Settings, TheInviteLimitRefusesAZeroBurstFirst) {
  struct Case {
    uint64_t interval_ms;
    uint32_t burst;
    uint32_t status;
    std::string text;
  };
  const Case cases[] = {
      {0, 0, TAVRIN_STATUS_INVALID_ARGUMENT, "a burst of zero would refuse every call"},
      {1000, 0, TAVRIN_STATUS_INVALID_ARGUMENT, "a burst of zero would refuse every call"},
      {0, 5, TAVRIN_STATUS_INVALID_ARGUMENT, "an interval of zero is no limit; say Rate::unlimited"},
      {1000, 5, TAVRIN_STATUS_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tavrin_stack_invite_limit(stack_, c.interval_ms, c.burst), c.status);
    EXPECT_EQ(last_error(), c.text);
  }
  EXPECT_EQ(tavrin_stack_invite_limit(TAVRIN_HANDLE_NONE, 1000, 5), TAVRIN_STATUS_INVALID_HANDLE);
  // The accepted limit is the one the user agent measures INVITEs against.
  auto resolved = ffi::stack_registry().resolve(stack_);
  ASSERT_TRUE(resolved.has_value());
  const ua::InviteLimiter& limiter = (*resolved)->state().user_agent->invite_limiter();
  EXPECT_EQ(limiter.rate.interval, util::Duration::from_millis(1000));
  EXPECT_EQ(limiter.rate.burst, 5u);
}

// INVITEs past the limit are answered 480 and counted among the stack's
// counters; the other screening counters stay where they were.
TEST_F(Settings, InvitesPastTheLimitAreRefusedAndCounted) {
  ASSERT_EQ(tavrin_stack_invite_limit(stack_, 60000, 2), TAVRIN_STATUS_OK);
  auto invite = [](int n) {
    std::string number = std::to_string(n);
    return "INVITE sip:alice@127.0.0.1:5070 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5090;branch=z9hG4bK-limit" + number + "\r\n" +
           "Max-Forwards: 70\r\n"
           "From: <sip:bob@sip.test>;tag=b" + number + "\r\n" +
           "To: <sip:alice@sip.test>\r\n"
           "Call-ID: limit-" + number + "@sip.test\r\n" +
           "CSeq: 1 INVITE\r\n"
           "Contact: <sip:bob@127.0.0.1:5090>\r\n"
           "Content-Length: 0\r\n\r\n";
  };
  for (int n = 1; n <= 3; ++n) {
    ASSERT_EQ(receive(invite(n), 10, "127.0.0.1:5090"), TAVRIN_STATUS_OK) << last_error();
  }
  int refused = 0;
  for (const auto& sent : drain_transmits()) refused += sent.bytes.starts_with("SIP/2.0 480 ") ? 1 : 0;
  EXPECT_EQ(refused, 1);
  tavrin_counters_t counters{};
  counters.size = sizeof counters;
  ASSERT_EQ(tavrin_stack_counters(stack_, &counters), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(counters.screened_refused_by_rate, 1u);
  EXPECT_EQ(counters.screened_refused_by_crowding, 0u);
  EXPECT_EQ(counters.screened_refused_by_policy, 0u);
  EXPECT_EQ(counters.screened_refused_by_replaces, 0u);
}

// Takes the stack's lock on a thread of its own until released.
class HoldingThread {
 public:
  explicit HoldingThread(tavrin_handle_t stack) {
    auto resolved = ffi::stack_registry().resolve(stack);
    EXPECT_TRUE(resolved.has_value());
    stack_ = *resolved;
    std::promise<bool> taken;
    std::future<bool> taken_future = taken.get_future();
    thread_ = std::thread([this, &taken] {
      taken.set_value(stack_->try_lock());
      release_.get_future().wait();
      stack_->unlock(false);
    });
    held_ = taken_future.get();
  }
  ~HoldingThread() {
    release_.set_value();
    thread_.join();
  }
  bool held() const { return held_; }

 private:
  std::shared_ptr<ffi::Stack> stack_;
  std::promise<void> release_;
  std::thread thread_;
  bool held_ = false;
};

std::string state_text(tavrin_handle_t stack, uint32_t* status) {
  size_t needed = 0;
  *status = tavrin_stack_state_text(stack, nullptr, 0, &needed);
  if (*status != TAVRIN_STATUS_BUFFER_TOO_SMALL) return {};
  std::vector<char> buffer(needed);
  *status = tavrin_stack_state_text(stack, buffer.data(), buffer.size(), nullptr);
  return std::string(buffer.data());
}

TEST_F(Settings, WhileAnotherThreadHoldsTheStackTheStateTextAnswersAndTheRestAreBusy) {
  const std::string handle = std::to_string(stack_);
  uint32_t status = 0;
  {
    HoldingThread holder(stack_);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(state_text(stack_, &status), "stack " + handle + " was in use when asked, and no poll has kept a snapshot yet\n");
    EXPECT_EQ(status, TAVRIN_STATUS_OK);
    char json[64];
    EXPECT_EQ(tavrin_stack_diagnostics_json(stack_, json, sizeof json, nullptr), TAVRIN_STATUS_BUSY);
    EXPECT_EQ(last_error(), "this stack is in use by a call on another thread");
    tavrin_counters_t counters{};
    counters.size = sizeof counters;
    EXPECT_EQ(tavrin_stack_counters(stack_, &counters), TAVRIN_STATUS_BUSY);
  }
  ASSERT_EQ(poll(2500), TAVRIN_STATUS_OK);
  std::string held_text = state_text(stack_, &status);
  ASSERT_EQ(status, TAVRIN_STATUS_OK) << last_error();
  const std::string first_line = "stack " + handle + ", taken at 2500 ms with the stack held\n";
  ASSERT_EQ(held_text.rfind(first_line, 0), 0u) << held_text;
  // The text made with the stack held is the snapshot a busy reader gets.
  {
    HoldingThread holder(stack_);
    EXPECT_EQ(state_text(stack_, &status),
              "stack " + handle + " was in use when asked; this is the snapshot the last poll kept at 2500 ms\n" +
                  held_text.substr(first_line.size()));
  }
  // No room for the NUL.
  std::string room(held_text.size(), '\0');
  EXPECT_EQ(tavrin_stack_state_text(stack_, room.data(), room.size(), nullptr), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(tavrin_stack_state_text(TAVRIN_HANDLE_NONE, nullptr, 0, nullptr), TAVRIN_STATUS_INVALID_HANDLE);
}

}  // namespace
}  // namespace tavrin::test
