// The export frame: busy stacks, panics, the clock check, refusal records, and
// the last-error protocol seen through the C interface.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_error.hpp"
#include "ffi/clock.hpp"
#include "ffi/error_status.hpp"
#include "ffi/frame.hpp"
#include "ffi/last_error.hpp"
#include "ffi/panic.hpp"
#include "tavrin.h"
#include "ua/agent_error.hpp"

namespace tavrin::ffi {
namespace {

// Reads the text the way a C caller would. A null buffer of size 0 must answer BUFFER_TOO_SMALL
// and report the bytes needed, and a second call then fills a buffer of exactly that size. The
// size counts the NUL, so "not now" needs 8 bytes and an empty text needs 1.
std::string read_last_error() {
  size_t needed = 0;
  EXPECT_EQ(tavrin_last_error_message(nullptr, 0, &needed), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  // The 0xff filler is not a NUL, so the check of the last byte passes only if the call wrote the
  // terminator itself.
  std::string text(needed, '\xff');
  EXPECT_EQ(tavrin_last_error_message(text.data(), text.size(), nullptr), TAVRIN_STATUS_OK);
  EXPECT_EQ(text.back(), '\0');
  // The terminator is dropped so that the result compares equal to a plain literal.
  text.pop_back();
  return text;
}

// The pseudonym key stack creation would derive.
constexpr std::array<uint8_t, 32> kPseudonymKey{};

// Gives each test a fresh stack, reached in two ways: through its handle, as an export would, and
// through a shared pointer that lets the test read the clock, lock and refusal ring directly. The
// pointer outlives TearDown, so the stack object goes when the fixture is destroyed, not when its
// handle is closed.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creation is set at 1000 s rather than at zero, so a test can tell an instant counted from
    // creation from a bare now_ms.
    auto opened = open_stack(util::Instant::from_offset(util::Duration::from_secs(1000)), kPseudonymKey);
    ASSERT_TRUE(opened.has_value());
    handle_ = opened->handle;
    stack_ = opened->stack;
  }
  // Closing has to succeed, so a test must leave the handle open and no frame of this stack
  // running.
  void TearDown() override { ASSERT_TRUE(close_stack(handle_).has_value()); }

  // An export with now_ms whose operation is `op`.
  uint32_t call(std::optional<uint64_t> now_ms, util::FunctionRef<Outcome(StackCall&)> op,
                RefusalRecord record = RefusalRecord::Remember) {
    // The nesting is the one under test: stack_frame resolves the handle, checks the clock and
    // runs op on the stack, while run_export around it turns the outcome, or an exception, into a
    // status number and sets this thread's last-error text.
    return run_export([&]() -> Outcome { return stack_frame({handle_, now_ms, record}, op); });
  }
  uint32_t succeed(uint64_t now_ms) {
    // The operation cannot fail, so a status other than OK comes from the frame around it.
    return call(now_ms, [](StackCall&) -> Outcome { return {}; });
  }

  uint64_t handle_ = 0;
  std::shared_ptr<Stack> stack_;
};

TEST_F(FrameTest, OperationRunsAtCreationPlusNowAndRaisesTheLastReading) {
  util::Instant seen;
  ASSERT_EQ(call(1500, [&](StackCall& c) -> Outcome {
              // The operation runs before call returns, so capturing seen by reference is sound
              // and the value can be compared afterwards.
              seen = c.now;
              return {};
            }),
            TAVRIN_STATUS_OK);
  // 1000 s of creation plus a now_ms of 1500 gives 1,000,000 + 1,500 = 1,001,500 ms.
  EXPECT_EQ(seen, util::Instant::from_offset(util::Duration::from_millis(1'001'500)));
  EXPECT_EQ(stack_->state().last_reading_ms, 1500u);
  EXPECT_EQ(read_last_error(), "");

  // A failing operation leaves the last reading where it was.
  ASSERT_EQ(call(2000, [](StackCall&) -> Outcome { return refuse(TavrinStatus::WrongState, "not now"); }),
            TAVRIN_STATUS_WRONG_STATE);
  // 2000 is ahead of 1500 and passes the clock check, so it is the refusal by the operation that
  // keeps the reading back. The last reading is raised after success, not on entry.
  EXPECT_EQ(stack_->state().last_reading_ms, 1500u);
  EXPECT_EQ(read_last_error(), "not now");
}

// A reading may lag the last one by up to 50 ms. A lagging reading that is accepted does not pull
// the last reading down, so small disagreements cannot add up and move the clock backwards step by
// step.
TEST_F(FrameTest, ClockCheck) {
  struct Case {
    uint64_t last;
    uint64_t now;
    uint32_t status;
    uint64_t last_after;
  };
  // With a last reading of 1000 the lowest accepted value is 1000 - 50 = 950. With 30 the same
  // subtraction would go below zero in unsigned arithmetic, so a now of 0 shows that the limit
  // stops at 0 instead of wrapping.
  const std::vector<Case> cases = {
      {1000, 950, TAVRIN_STATUS_OK, 1000},           // exactly 50 behind
      {1000, 949, TAVRIN_STATUS_CLOCK_BEHIND, 1000},  // 51 behind
      {30, 0, TAVRIN_STATUS_OK, 30},                  // the floor is 0
      {1000, 5000, TAVRIN_STATUS_OK, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "last " << c.last << " now " << c.now);
    // Written straight into the state, so a row does not depend on what the row before it left
    // behind.
    stack_->state().last_reading_ms = c.last;
    EXPECT_EQ(succeed(c.now), c.status);
    EXPECT_EQ(stack_->state().last_reading_ms, c.last_after);
  }
  stack_->state().last_reading_ms = 1000;
  // The refusal is provoked again because the last row of the table succeeded, and a success
  // empties the error text.
  ASSERT_EQ(succeed(949), TAVRIN_STATUS_CLOCK_BEHIND);
  EXPECT_EQ(read_last_error(),
            "now_ms is 949, more than 50 ms behind this stack's last reading of 1000; two threads reading one clock "
            "can disagree by a little, but not by that much");
  // The clock refusal reaches the refusal ring with the last reading.
  auto ring = stack_->recent_refusals();
  // An ASSERT, because back() on an empty container is undefined.
  ASSERT_FALSE(ring.entries().empty());
  // The record holds 1000, the stack's own last reading, and not the refused 949, which appears in
  // the text instead.
  EXPECT_EQ(ring.entries().back().now_ms, 1000u);
  EXPECT_EQ(ring.entries().back().status, TAVRIN_STATUS_CLOCK_BEHIND);
}

// A reading no monotonic millisecond clock gives (above 2^53, such as
// UINT64_MAX for "no time") is refused as beyond the clock and leaves the
// stack's clock where it was, so the next real reading is taken.
TEST_F(FrameTest, ReadingNoClockGivesIsRefusedAndTheClockStays) {
  // Gives the stack a real reading first, so the checks below can tell a clock that stayed from
  // one that was never set.
  ASSERT_EQ(succeed(1000), TAVRIN_STATUS_OK);
  struct Case {
    uint64_t now;
    const char* text;
  };
  const Case cases[] = {
      {UINT64_MAX, "now_ms is 18446744073709551615, which is further ahead than a clock reaches"},
      {9007199254740993u, "now_ms is 9007199254740993, which is further ahead than a clock reaches"},  // 2^53 + 1
  };
  // Tracks the reading the stack should hold: 1000 at first, then 1010 and 1020 as the loop's real
  // readings are taken.
  uint64_t real = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(succeed(c.now), TAVRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(read_last_error(), c.text);
    // Checked before the next good call, which would raise the reading and hide a change made by
    // the refused one.
    EXPECT_EQ(stack_->state().last_reading_ms, real);
    real += 10;
    // Had the refused value been stored, 1010 would now be far more than 50 ms behind it and would
    // be answered with CLOCK_BEHIND.
    EXPECT_EQ(succeed(real), TAVRIN_STATUS_OK);
    EXPECT_EQ(stack_->state().last_reading_ms, real);
  }
  // 2^53 itself is a reading.
  EXPECT_EQ(succeed(9007199254740992u), TAVRIN_STATUS_OK);
  EXPECT_EQ(stack_->state().last_reading_ms, 9007199254740992u);
}

// Calls check_now_ms on a bare StackState, with no handle, lock or export around it, so the
// refusal is seen before it is turned into a status number.
TEST(ClockCheck, ReadingBeyondTheClockIsRefused) {
  // A StackState needs a slot guard even when no stack is opened, so the test acquires one itself.
  auto guard = StackSlots::acquire();
  ASSERT_TRUE(guard.has_value());
  // Creation lies one second short of Duration::never(), which leaves almost no room to add a
  // reading. The caller gets the same status and wording as for a reading above 2^53.
  StackState state(util::Instant::from_offset(util::Duration::never().saturating_sub(util::Duration::from_secs(1))),
                   *guard);
  auto far = check_now_ms(state, UINT64_MAX);
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().status, TavrinStatus::InvalidArgument);
  EXPECT_EQ(far.error().text, "now_ms is 18446744073709551615, which is further ahead than a clock reaches");
}

// An exception thrown by an operation does not cross the C interface: it becomes a status and a
// text. The stack is marked poisoned, yet its lock is released, so later calls can still enter.
TEST_F(FrameTest, PanicAnswersStatusEightAndTheStackStaysUsable) {
  ASSERT_EQ(call(10, [](StackCall&) -> Outcome { throw std::runtime_error("index out of range"); }),
            TAVRIN_STATUS_PANIC);
  EXPECT_EQ(read_last_error(), "panic: index out of range");
  EXPECT_TRUE(stack_->poisoned());
  EXPECT_FALSE(stack_->locked());

  // An int carries no message, so the text says that instead of quoting one. The repeated reading
  // of 10 is fine, since an equal reading is not behind.
  ASSERT_EQ(call(10, [](StackCall&) -> Outcome { throw 42; }), TAVRIN_STATUS_PANIC);
  EXPECT_EQ(read_last_error(), "panic with a payload that is not a string");

  // A poisoned lock is taken all the same.
  EXPECT_EQ(succeed(20), TAVRIN_STATUS_OK);
  EXPECT_EQ(read_last_error(), "");
  // The two panics are recorded like refusals, and the successful call after them adds nothing.
  EXPECT_EQ(stack_->recent_refusals().entries().size(), 2u);

  // Panics outside any stack are caught by the outer guard too.
  EXPECT_EQ(run_export([]() -> Outcome { throw std::string("owned text"); }), TAVRIN_STATUS_PANIC);
  EXPECT_EQ(read_last_error(), "panic: owned text");
}

// The holder thread stays inside its operation until it is released, so the stack is certainly in
// use when the main thread calls. The two flags fix that order without relying on sleeps.
TEST_F(FrameTest, SecondThreadGetsBusyAndLeavesNoRefusalRecord) {
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    call(5, [&](StackCall&) -> Outcome {
      // Set from within the operation, so once the main thread sees it the holder already has the
      // stack.
      inside = true;
      while (!release) std::this_thread::yield();
      return {};
    });
  });
  while (!inside) std::this_thread::yield();
  // The call must answer at once. If it waited for the lock, the test would hang, because release
  // is set only after this line.
  EXPECT_EQ(succeed(5), TAVRIN_STATUS_BUSY);
  // The text is read on the main thread, which is the one that was refused.
  EXPECT_EQ(read_last_error(), "this stack is in use by a call on another thread");
  release = true;
  holder.join();
  // Read after the join, when the holder has left the stack. The holder succeeded, so an entry
  // here could only have come from the busy call.
  EXPECT_TRUE(stack_->recent_refusals().entries().empty());
  EXPECT_EQ(succeed(6), TAVRIN_STATUS_OK);
}

TEST_F(FrameTest, RefusalRingKeepsTheLastEightAndSkipsWhatMustNotBeRecorded) {
  // Nine refusals go into a ring of eight, so "refusal 0" is pushed out and 1 to 8 remain, oldest
  // at the front.
  for (int i = 0; i < 9; ++i) {
    std::string text = "refusal " + std::to_string(i);
    // Passing no now_ms leaves the clock out of it, so the refusal comes from the operation.
    call(std::nullopt, [&](StackCall&) -> Outcome { return refuse(TavrinStatus::NotSent, text); });
  }
  auto ring = stack_->recent_refusals();
  ASSERT_EQ(ring.entries().size(), 8u);
  EXPECT_EQ(ring.entries().front().text, "refusal 1");
  EXPECT_EQ(ring.entries().back().text, "refusal 8");

  call(std::nullopt, [](StackCall&) -> Outcome { return refuse(TavrinStatus::NotSent, "polled"); },
       RefusalRecord::Skip);
  // The ring is asked for again because the earlier variable was taken before this call. "refusal
  // 8" still being last shows that "polled" was not recorded.
  EXPECT_EQ(stack_->recent_refusals().entries().back().text, "refusal 8");
  // Refusals of the handle itself never reach a ring.
  EXPECT_EQ(run_export([]() -> Outcome { return stack_frame({0, 5}, [](StackCall&) -> Outcome { return {}; }); }),
            TAVRIN_STATUS_INVALID_HANDLE);
}

TEST(LastError, ProtocolOfTheReader) {
  // The text has 12 characters, which makes 13 bytes with the NUL. The sizes 12 and 13 below stand
  // on either side of that limit.
  run_export([]() -> Outcome { return refuse(TavrinStatus::InvalidArgument, "twelve bytes"); });
  size_t needed = 0;
  EXPECT_EQ(tavrin_last_error_message(nullptr, 0, &needed), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 13u);
  char small[12];
  // Twelve bytes would hold the characters but not the terminator, and the reader refuses rather
  // than cutting the text short. The refusal leaves the stored text alone, as the next read shows.
  EXPECT_EQ(tavrin_last_error_message(small, sizeof small, &needed), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  char buffer[13];
  EXPECT_EQ(tavrin_last_error_message(buffer, sizeof buffer, nullptr), TAVRIN_STATUS_OK);
  EXPECT_STREQ(buffer, "twelve bytes");
  // A second read gives the same text.
  EXPECT_EQ(tavrin_last_error_message(buffer, sizeof buffer, &needed), TAVRIN_STATUS_OK);
  EXPECT_STREQ(buffer, "twelve bytes");
  // A null buffer is a size query only together with a size of 0. With a size of 5 it is a
  // caller's mistake and gets a different status.
  EXPECT_EQ(tavrin_last_error_message(nullptr, 5, &needed), TAVRIN_STATUS_INVALID_ARGUMENT);

  // After success the text is empty: one byte for the NUL.
  run_export([]() -> Outcome { return {}; });
  EXPECT_EQ(tavrin_last_error_message(nullptr, 0, &needed), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 1u);
  // Starts as a visible character, so the NUL found afterwards must have been written by the call.
  char one = 'x';
  EXPECT_EQ(tavrin_last_error_message(&one, 1, nullptr), TAVRIN_STATUS_OK);
  EXPECT_EQ(one, '\0');
}

TEST(LastError, IsPerThread) {
  run_export([]() -> Outcome { return refuse(TavrinStatus::Busy, "main thread"); });
  std::thread other([] {
    // A new thread starts with an empty text, although the main thread already has one.
    EXPECT_EQ(last_error(), "");
    run_export([]() -> Outcome { return refuse(TavrinStatus::Busy, "other thread"); });
  });
  // The join comes before the main thread's text is read, so by then the other refusal has been
  // stored. A text shared between threads would read "other thread" here.
  other.join();
  EXPECT_EQ(last_error(), "main thread");
}

// A number without a name gives a null pointer and not a placeholder string, so a C caller must
// test the result before printing it. 17 is a gap inside the table and 27 lies just past its last
// name.
TEST(StatusNames, TableAndGaps) {
  EXPECT_STREQ(tavrin_status_name(0), "ok");
  EXPECT_STREQ(tavrin_status_name(11), "not supported in this build");
  EXPECT_STREQ(tavrin_status_name(26), "unreachable address");
  EXPECT_EQ(tavrin_status_name(17), nullptr);
  EXPECT_EQ(tavrin_status_name(27), nullptr);
  EXPECT_EQ(tavrin_status_name(UINT32_MAX), nullptr);
  // This is the identifier of the variant, as opposed to the readable sentence that
  // tavrin_status_name gives.
  EXPECT_STREQ(status_variant_name(3), "StaleHandle");
}

// The whole table of each error type, written out from the interface's own
// list of statuses, so that every variant is pinned.
TEST(ErrorStatus, EveryAgentVariant) {
  using ua::AgentErrorKind;
  using K = AgentErrorKind;
  const std::vector<std::pair<AgentErrorKind, TavrinStatus>> table = {
      {K::NoSuchAccount, TavrinStatus::StaleHandle},
      {K::NoSuchCall, TavrinStatus::StaleHandle},
      {K::NoSuchSubscription, TavrinStatus::NotSent},
      {K::WrongState, TavrinStatus::WrongState},
      {K::NoRegistrar, TavrinStatus::InvalidArgument},
      {K::Send, TavrinStatus::NotSent},
      {K::Respond, TavrinStatus::NotSent},
      {K::Ack, TavrinStatus::NotSent},
      {K::NoSession, TavrinStatus::WrongState},
      {K::ChangeInProgress, TavrinStatus::WrongState},
      {K::CannotRenegotiate, TavrinStatus::WrongState},
      {K::Sdp, TavrinStatus::InvalidArgument},
      {K::Header, TavrinStatus::InvalidArgument},
      {K::InvalidDtmf, TavrinStatus::InvalidArgument},
      {K::MessageTooLarge, TavrinStatus::InvalidArgument},
      {K::MessagePending, TavrinStatus::Busy},
      {K::InvalidKeepalive, TavrinStatus::InvalidArgument},
      {K::UnreachableAddress, TavrinStatus::UnreachableAddress},
      {K::NotLocated, TavrinStatus::WrongState},
      {K::NotARedirection, TavrinStatus::InvalidArgument},
      {K::NoWallClock, TavrinStatus::WrongState},
      {K::Signing, TavrinStatus::InvalidArgument},
      {K::NoSuchPublication, TavrinStatus::StaleHandle},
      {K::Publish, TavrinStatus::InvalidArgument},
      {K::NotAFocus, TavrinStatus::NotAFocus},
      {K::Recording, TavrinStatus::InvalidArgument},
      {K::InvalidAccessToken, TavrinStatus::NotSent},
  };
  // A variant added to the enum without a row here fails at this line, so its status has to be
  // chosen on purpose.
  ASSERT_EQ(table.size(), ua::kAgentErrorVariants);
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& [kind, status] = table[i];
    SCOPED_TRACE(i);
    // Matching each row's kind to its index, on top of the size check, rules out both a duplicated
    // row and a missing one.
    ASSERT_EQ(static_cast<size_t>(kind), i) << "the table lists the variants in their order";
    // The sentence is different for each row, so the text check shows that it is passed through
    // unchanged and is not a fixed text per kind.
    Refusal r = agent_error_status({kind, "sentence " + std::to_string(i)});
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.text, "sentence " + std::to_string(i));
  }
  // A publication error is a wrong state only when it is "nothing is published".
  EXPECT_EQ(agent_error_status({K::Publish, "nothing is published", std::nullopt, true}).status,
            TavrinStatus::WrongState);

  // Send takes its status from the endpoint error inside.
  using ua::SendErrorKind;
  using E = SendErrorKind;
  // Nearly everything stays NotSent, the status Send also has with no inner error.
  // UnknownTransport and LimitReached are the two that tell the caller something more exact.
  const std::vector<std::pair<SendErrorKind, TavrinStatus>> send = {
      {E::MissingField, TavrinStatus::NotSent},         {E::UnknownTransport, TavrinStatus::TransportDown},
      {E::Build, TavrinStatus::NotSent},                {E::NotKeyable, TavrinStatus::NotSent},
      {E::NeedsStreamTransport, TavrinStatus::NotSent}, {E::NoSuchDialog, TavrinStatus::NotSent},
      {E::Dialog, TavrinStatus::NotSent},               {E::WrongMethod, TavrinStatus::NotSent},
      {E::InviteInProgress, TavrinStatus::NotSent},     {E::LimitReached, TavrinStatus::LimitReached},
      {E::SipsNeedsTls, TavrinStatus::NotSent},
  };
  for (size_t i = 0; i < send.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(static_cast<size_t>(send[i].first), i);
    // The endpoint error travels in the third field, and the sentence stays the same throughout,
    // so the status can differ only because of that field.
    EXPECT_EQ(agent_error_status({K::Send, "cannot send it", send[i].first}).status, send[i].second);
  }
}

TEST(ErrorStatus, EveryEngineVariant) {
  using engine::EngineErrorKind;
  using K = EngineErrorKind;
  // Short names for the three statuses that fill most of the table, so the rows with a status of
  // their own stand out.
  const TavrinStatus bad = TavrinStatus::InvalidArgument;
  const TavrinStatus not_sent = TavrinStatus::NotSent;
  const TavrinStatus wrong = TavrinStatus::WrongState;
  const std::vector<std::pair<EngineErrorKind, TavrinStatus>> table = {
      {K::UnsupportedCodec, TavrinStatus::NotSupported},
      {K::NoCodecs, bad},
      {K::BadFrameLength, bad},
      {K::UnknownPayload, TavrinStatus::NotSupported},
      {K::NoPayloadType, TavrinStatus::Exhausted},
      {K::Description, bad},
      {K::NoCommonCodec, wrong},
      {K::StreamRefused, wrong},
      {K::NoDescription, wrong},
      {K::NoSuchCall, wrong},
      {K::NoDtlsSrtp, not_sent},
      {K::DtlsIdentity, not_sent},
      {K::DtlsRole, not_sent},
      {K::DtlsFingerprint, not_sent},
      {K::DtlsHandshake, not_sent},
      {K::DtlsClosed, not_sent},
      {K::DtlsProfile, not_sent},
      {K::DtlsNeedsRtcpMux, not_sent},
      {K::DtlsFingerprintChanged, not_sent},
      {K::KeyingChanged, not_sent},
      {K::DtlsRoleChanged, not_sent},
      {K::Ice, not_sent},
      {K::IceRequired, not_sent},
      {K::IceNeedsRtcpMux, not_sent},
      {K::IcePathLost, not_sent},
      {K::NoIce, not_sent},
      {K::MovesWithIce, not_sent},
      {K::SrtpRequired, TavrinStatus::SecurityPolicy},
      {K::KeysWouldTravelInClear, not_sent},
      {K::NoSrtpSuite, bad},
      {K::UnusableKeying, not_sent},
      {K::Codec, bad},
      {K::PacketTooLong, TavrinStatus::BufferTooSmall},
      {K::RenderDelayTooLong, bad},
      {K::DigitTooShort, bad},
      {K::DigitTooLong, bad},
      {K::TooManyDigits, TavrinStatus::Exhausted},
      {K::UnknownDigit, bad},
      {K::Recording, TavrinStatus::RecordingFailed},
      {K::NotRecording, wrong},
      {K::AlreadyRecording, wrong},
      {K::RecordingRate, bad},
      {K::ApplicationRate, bad},
      {K::RecordingBitrate, bad},
      {K::ConsentTone, bad},
      {K::Signalling, bad},  // only without the agent error it should carry
      {K::SameCall, bad},
      {K::AlreadyJoined, wrong},
      {K::NotJoined, wrong},
      {K::JoinIncompatible, wrong},
      {K::ConferenceFull, not_sent},
      {K::ConferenceIncompatible, not_sent},
      {K::InConference, not_sent},
      {K::NotInConference, not_sent},
      {K::ConferenceStereo, not_sent},
      {K::LocalFrame, not_sent},
      {K::NoText, TavrinStatus::NotNegotiated},
      {K::TextBufferFull, TavrinStatus::Exhausted},
      {K::NotBuilt, TavrinStatus::NotSupported},
  };
  // Together with the order check in the loop, this ties the table to the enum one to one.
  ASSERT_EQ(table.size(), engine::kEngineErrorVariants);
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& [kind, status] = table[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(static_cast<size_t>(kind), i) << "the table lists the variants in their order";
    Refusal r = engine_error_status({kind, "sentence " + std::to_string(i)});
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.text, "sentence " + std::to_string(i));
  }
  // Signalling takes the status and the sentence of the agent error inside:
  // its NoSuchCall is a stale handle while the engine's own is a wrong state.
  engine::EngineError wrapped{K::Signalling, "", ua::AgentError{ua::AgentErrorKind::NoSuchCall, "no such call"}};
  Refusal r = engine_error_status(wrapped);
  // StaleHandle appears nowhere in the engine table above, so it must come from the agent error's
  // own mapping. The wrapper's sentence is empty for the same reason: the text can only be the
  // inner one.
  EXPECT_EQ(r.status, TavrinStatus::StaleHandle);
  EXPECT_EQ(r.text, "no such call");
  // A second inner kind shows that the agent mapping is really consulted: MessagePending gives
  // Busy, which no engine row gives.
  engine::EngineError busy{K::Signalling, "", ua::AgentError{ua::AgentErrorKind::MessagePending, "pending"}};
  EXPECT_EQ(engine_error_status(busy).status, TavrinStatus::Busy);
}

// An export called while a thread is being torn down, from the destructor
// of a thread-local object made before the library's last-error text (so
// destroyed after it), skips the text instead of writing to freed storage
// (AddressSanitizer reports that write), and still answers its status.
TEST(LastError, AnExportDuringAThreadsTeardownSkipsTheText) {
  // Static, because the destructor of a local struct cannot use the enclosing function's automatic
  // variables. The 99 would still be there at the end if the destructor had not run.
  static std::atomic<uint32_t> at_teardown{99};
  std::thread([] {
    struct Late {
      ~Late() { at_teardown = tavrin_media_release(TAVRIN_HANDLE_NONE); }
    };
    // Control has to pass this line before the thread's first library call. Thread-local objects
    // are destroyed in reverse order of construction, so late, made first, is destroyed last.
    thread_local Late late;
    (void)late;
    // The first export on this thread, which brings the last-error text into being after late. The
    // next line proves that the text worked while the thread was alive.
    EXPECT_EQ(tavrin_media_release(TAVRIN_HANDLE_NONE), TAVRIN_STATUS_INVALID_HANDLE);
    EXPECT_EQ(read_last_error(), "not a handle from this library");
  }).join();
  // The join returns after the thread's thread-local objects have been destroyed, so the value
  // stored by the destructor is already there.
  EXPECT_EQ(at_teardown.load(), TAVRIN_STATUS_INVALID_HANDLE);
}

}  // namespace
}  // namespace tavrin::ffi
