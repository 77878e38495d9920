// The lines the C interface writes itself: the "api" record and the ring of a
// refused call, and the SIP trace lines of received and sent messages.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "diag/logger.hpp"
#include "diag/message_redaction.hpp"
#include "diag/redactor.hpp"
#include "diag/sip_trace.hpp"
#include "ffi/frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/stack.hpp"
#include "tavrin.h"

namespace tavrin::diag {
namespace {

constexpr std::array<uint8_t, 32> kKey{'t', 'r', 'a', 'c', 'e'};

constexpr std::string_view kRegister =
    "REGISTER sip:registrar.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.4:5060;branch=z9hG4bKnashds7\r\n"
    "Max-Forwards: 70\r\n"
    "From: Bob <sip:bob@example.com>;tag=456248\r\n"
    "To: Bob <sip:bob@example.com>\r\n"
    "Call-ID: 843817637684230@998sdasdh09\r\n"
    "CSeq: 1826 REGISTER\r\n"
    "Contact: <sip:bob@192.0.2.4>\r\n"
    "Authorization: Digest username=\"bob\", response=\"dfe56131d1958046689d83306477ecc\"\r\n"
    "Expires: 7200\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

struct Record {
  std::string target;
  std::string message;
  uint64_t suppressed;
  uint32_t level;
  tavrin_handle_t stack;
};

void collect(const tavrin_log_record_t* record, void* user_data) {
  static_cast<std::vector<Record>*>(user_data)->push_back(
      Record{std::string(record->target, record->target_len), std::string(record->message, record->message_len),
             record->suppressed, record->level, record->stack});
}

class RefusalLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ffi::open_stack(util::Instant::from_offset(util::Duration::from_secs(7)), kKey);
    ASSERT_TRUE(opened.has_value());
    handle_ = opened->handle;
    stack_ = opened->stack;
  }
  void TearDown() override { ASSERT_TRUE(ffi::close_stack(handle_).has_value()); }

  uint32_t refuse_with(uint64_t now_ms, ffi::TavrinStatus status, std::string text) {
    return ffi::run_export([&]() -> ffi::Outcome {
      return ffi::stack_frame({handle_, now_ms},
                              [&](ffi::StackCall&) -> ffi::Outcome { return ffi::refuse(status, text); });
    });
  }

  uint64_t handle_ = 0;
  std::shared_ptr<ffi::Stack> stack_;
  std::vector<Record> records_;
};

TEST_F(RefusalLogTest, ARefusalAtLevelFourWritesTheApiRecord) {
  ASSERT_EQ(tavrin_stack_log(handle_, TAVRIN_LOG_LEVEL_DEBUG, collect, &records_), TAVRIN_STATUS_OK);
  ASSERT_EQ(refuse_with(40, ffi::TavrinStatus::StaleHandle, "what the handle named is gone"),
            TAVRIN_STATUS_STALE_HANDLE);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].target, "api");
  EXPECT_EQ(records_[0].level, 4u);
  EXPECT_EQ(records_[0].stack, handle_);
  EXPECT_EQ(records_[0].message, "refused, StaleHandle: what the handle named is gone");

  // The record is redacted like any other: an address in the text becomes
  // its substitute.
  ASSERT_EQ(refuse_with(40, ffi::TavrinStatus::UnreachableAddress, "198.51.100.9:5060 is not reachable"),
            TAVRIN_STATUS_UNREACHABLE_ADDRESS);
  Redactor reference(kKey);
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[1].message,
            reference.redact("refused, UnreachableAddress: 198.51.100.9:5060 is not reachable"));
  EXPECT_EQ(records_[1].message.find("198.51.100.9"), std::string::npos);

  // The ring holds the texts as they were, with the last reading.
  auto ring = stack_->recent_refusals();
  ASSERT_EQ(ring.entries().size(), 2u);
  EXPECT_EQ(ring.entries()[0].status, TAVRIN_STATUS_STALE_HANDLE);
  EXPECT_EQ(ring.entries()[1].text, "198.51.100.9:5060 is not reachable");
  EXPECT_EQ(ring.entries()[1].now_ms, 0u);
}

TEST_F(RefusalLogTest, BelowLevelFourOnlyTheRingRemembers) {
  ASSERT_EQ(tavrin_stack_log(handle_, TAVRIN_LOG_LEVEL_INFO, collect, &records_), TAVRIN_STATUS_OK);
  ASSERT_EQ(refuse_with(0, ffi::TavrinStatus::StaleHandle, "what the handle named is gone"),
            TAVRIN_STATUS_STALE_HANDLE);
  EXPECT_TRUE(records_.empty());
  EXPECT_EQ(stack_->recent_refusals().entries().size(), 1u);
  EXPECT_EQ(stack_->logger().suppressed_total(), 0u);
}

TEST_F(RefusalLogTest, RefusalsBeforeTheStackIsHeldAreNotLogged) {
  ASSERT_EQ(tavrin_stack_log(handle_, TAVRIN_LOG_LEVEL_TRACE, collect, &records_), TAVRIN_STATUS_OK);
  // A wrong handle, a busy stack: neither reaches the stack's log or ring.
  EXPECT_EQ(tavrin_stack_log(0, TAVRIN_LOG_LEVEL_TRACE, collect, &records_), TAVRIN_STATUS_INVALID_HANDLE);
  ASSERT_TRUE(stack_->try_lock());
  EXPECT_EQ(refuse_with(0, ffi::TavrinStatus::WrongState, "x"), TAVRIN_STATUS_BUSY);
  stack_->unlock(false);
  // The poll, counters and settings skip the refusal record and still flush.
  stack_->logger().push(3, LogTarget::Call, util::Instant(), [](std::string& m) { m = "queued"; });
  EXPECT_EQ(ffi::run_export([&]() -> ffi::Outcome {
              return ffi::stack_frame({handle_, 0, ffi::RefusalRecord::Skip}, [](ffi::StackCall&) -> ffi::Outcome {
                return ffi::refuse(ffi::TavrinStatus::WrongState, "poll refused");
              });
            }),
            TAVRIN_STATUS_WRONG_STATE);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].message, "queued");
  EXPECT_TRUE(stack_->recent_refusals().entries().empty());
}

class TraceTest : public ::testing::Test {
 protected:
  TraceTest() {
    logger_.set_sink(std::make_shared<const LogSinkFunction>([this](const LogRecord& r) { got_.push_back(r); }),
                     kLogLevelTrace);
  }
  std::string flushed_message() {
    logger_.flush();
    EXPECT_EQ(got_.size(), 1u);
    if (got_.empty()) return {};
    EXPECT_EQ(got_[0].target, LogTarget::Sip);
    EXPECT_EQ(got_[0].level, 5);
    std::string message = got_[0].message;
    got_.clear();
    return message;
  }
  std::string substitute_of(std::string_view address) { return reference_.redact(address); }

  Logger logger_{kKey};
  Redactor reference_{kKey};
  std::vector<LogRecord> got_;
  util::Instant now_;
};

TEST_F(TraceTest, ReceivedDatagramFromAnIpv4Peer) {
  auto peer = util::SocketAddress::parse("192.0.2.4:5060");
  stack_log_line(logger_, false, *peer, kRegister, now_);
  auto body = redact_sip_message(kRegister, reference_);
  ASSERT_TRUE(body.has_value());
  std::string expected = "received from " + substitute_of("192.0.2.4") + ":5060, " +
                         std::to_string(kRegister.size()) + " bytes:\n" + *body;
  std::string line = flushed_message();
  EXPECT_EQ(line, expected);
  EXPECT_EQ(line.find("192.0.2.4"), std::string::npos);
  EXPECT_EQ(line.find("dfe56131"), std::string::npos);
}

TEST_F(TraceTest, DiagnosticTraceKeepsTheAddressAndRemovesOnlySecrets) {
  logger_.set_diagnostic_trace(true);
  auto peer = util::SocketAddress::parse("[2001:db8::7]:5061");
  stack_log_line(logger_, true, *peer, kRegister, now_);
  std::string line = flushed_message();
  EXPECT_EQ(line, "sent to [2001:db8::7]:5061, " + std::to_string(kRegister.size()) + " bytes:\n" +
                      redact_message_secrets(kRegister));
  EXPECT_NE(line.find("sip:bob@192.0.2.4"), std::string::npos);
  EXPECT_NE(line.find("Authorization: REDACTED\r\n"), std::string::npos);
}

TEST_F(TraceTest, StreamMessageWithoutAPeer) {
  stack_stream_line(logger_, false, kRegister, now_);
  EXPECT_EQ(flushed_message(), "received on a connection, " + std::to_string(kRegister.size()) + " bytes:\n" +
                                   *redact_sip_message(kRegister, reference_));
  stack_stream_line(logger_, true, kRegister, now_);
  EXPECT_TRUE(flushed_message().starts_with("sent on a connection, "));
}

TEST_F(TraceTest, BytesThatAreNotSipAreTracedByLengthOnly) {
  auto peer = util::SocketAddress::parse("203.0.113.5:5060");
  stack_log_line(logger_, false, *peer, "0123456789", now_);
  EXPECT_EQ(flushed_message(),
            "received from " + substitute_of("203.0.113.5") + ":5060, 10 bytes the parser does not read");
}

TEST_F(TraceTest, NothingIsTracedOrCountedBelowTrace) {
  logger_.set_sink(std::make_shared<const LogSinkFunction>([this](const LogRecord& r) { got_.push_back(r); }),
                   kLogLevelDebug);
  stack_stream_line(logger_, false, kRegister, now_);
  logger_.flush();
  EXPECT_TRUE(got_.empty());
  EXPECT_EQ(logger_.suppressed_total(), 0u);
}

TEST_F(TraceTest, TraceLinesShareTheRateLimit) {
  for (int i = 0; i < 201; ++i) stack_stream_line(logger_, false, "x", now_);
  EXPECT_EQ(logger_.queued(), 200u);
  EXPECT_EQ(logger_.suppressed_total(), 1u);
}

}  // namespace
}  // namespace tavrin::diag
