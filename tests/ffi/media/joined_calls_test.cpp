// tavrin_call_join and tavrin_call_leave through tavrin.h on calls between
// two stacks: alice places three calls to bob (PCMU, opus, PCMU) whose media
// runs, so the joins read real sessions. The refusals run as one table: a
// call with itself, opus with PCMU, 20 ms of PCMU with 30 ms (a session cut
// 30 ms long, entered into alice's engine under a call of its own), a member
// of a local conference of the stack, and a conference whose tick this
// thread is inside. Then a second partner, leaving, and hanging up one call
// of a pair, after which alice's next polls deliver "media unjoined" for the
// other.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/local_conference_mixer.hpp"
#include "engine/session/call_media_session.hpp"
#include "engine/session/session_fixture.hpp"
#include "ffi/conference_cell.hpp"
#include "ffi/handles.hpp"
#include "ffi/stack.hpp"
#include "media_fixture.hpp"

namespace tavrin::test {
namespace {

constexpr const char* kSameCall = "a call cannot be joined to itself";
constexpr const char* kAlreadyJoined = "this call is already joined to another";
constexpr const char* kNotJoined = "this call is not currently joined to another";
constexpr const char* kIncompatible =
    "the two calls decode at different sample rates, or cut audio into frames of different lengths, so they cannot "
    "be mixed without resampling";
constexpr const char* kInsideTick = "this thread is inside a tick of this conference, further down its own call stack";

struct Answer {
  uint32_t status;
  std::string text;
  friend bool operator==(const Answer&, const Answer&) = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << "status " << answer.status << " \"" << answer.text << "\"";
}

Answer answered(uint32_t status) { return {status, status == TAVRIN_STATUS_OK ? "" : media_error()}; }

class JoinedCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.create()) << pair.failure;
    ASSERT_TRUE(pair.connect(CallShape{})) << pair.failure;
    pcmu = pair.alice.call;
    ASSERT_NO_FATAL_FAILURE(opus = add_call(CallShape{.codec = "opus"}, "127.0.0.1:40100", "127.0.0.1:50100"));
    ASSERT_NO_FATAL_FAILURE(other = add_call(CallShape{}, "127.0.0.1:40200", "127.0.0.1:50200"));
  }

  // alice places another call of `shape` to bob, who answers it; the link
  // runs until its media started at alice's end. Its handle at alice's end.
  tavrin_handle_t add_call(const CallShape& shape, const std::string& alice_media, const std::string& bob_media) {
    const size_t incoming = pair.bob.count(TAVRIN_EVENT_KIND_INCOMING_CALL);
    const size_t started = pair.alice.count(TAVRIN_EVENT_KIND_MEDIA_STARTED);
    tavrin_handle_t placed = TAVRIN_HANDLE_NONE;
    EXPECT_TRUE(pair.place(shape, alice_media, &placed)) << pair.failure;
    EXPECT_TRUE(run_until([&] { return pair.bob.count(TAVRIN_EVENT_KIND_INCOMING_CALL) > incoming; }))
        << pair.failure;
    EXPECT_TRUE(pair.answer(pair.bob.events.back().call, shape, bob_media)) << pair.failure;
    EXPECT_TRUE(run_until([&] { return pair.alice.count(TAVRIN_EVENT_KIND_MEDIA_STARTED) > started; }))
        << pair.failure;
    return placed;
  }

  // Runs the link until `done` holds (at most four virtual seconds).
  template <class Done>
  bool run_until(Done done) {
    for (int steps = 0; steps < 200; ++steps) {
      if (!pair.step(20)) return false;
      if (done()) return true;
    }
    return false;
  }

  Answer join(tavrin_handle_t call, tavrin_handle_t with) {
    return answered(tavrin_call_join(pair.alice.stack, call, with));
  }
  Answer leave(tavrin_handle_t call) { return answered(tavrin_call_leave(pair.alice.stack, call)); }

  // Runs `use` on alice's stack state, with her stack held as an export
  // holds it.
  template <class Use>
  void with_alice_state(Use use) {
    auto stack = ffi::stack_registry().resolve(pair.alice.stack);
    ASSERT_TRUE(stack.has_value());
    ASSERT_TRUE((*stack)->try_lock());
    use((*stack)->state(), (*stack)->tag());
    (*stack)->unlock(false);
  }

  MediaCallPair pair;
  tavrin_handle_t pcmu = TAVRIN_HANDLE_NONE, opus = TAVRIN_HANDLE_NONE, other = TAVRIN_HANDLE_NONE;
};

TEST_F(JoinedCalls, EachRefusalNamesItsCauseAndChangesNothing) {
  // A call of alice's cutting 30 ms frames of PCMU: her stack cuts every
  // call it runs 20 ms long, so it is entered into her engine by hand.
  constexpr uint32_t kThirtyMsCall = 0x00ff0000;
  tavrin_handle_t thirty = TAVRIN_HANDLE_NONE;
  std::shared_ptr<engine::CallMediaSession> thirty_session;
  with_alice_state([&](ffi::StackState& state, uint8_t) {
    auto made = engine::make_call_media_session(
        kThirtyMsCall, state.engine->wake_list(), engine::CallMediaSetup{.codec = media::CodecKind::Pcmu, .frame_ms = 30},
        rtp::RtpStream(engine::session_test::stream_config(0, 8000), 0.5));
    ASSERT_TRUE(made.has_value());
    thirty_session = *made;
    state.engine->attach_media(kThirtyMsCall, thirty_session);
    thirty = *state.calls.find_or_mint(kThirtyMsCall);
  });

  struct Row {
    const char* what;
    tavrin_handle_t call, with;
    Answer want;
  };
  const std::vector<Row> rows = {
      {"two PCMU calls of 20 ms", pcmu, other, {TAVRIN_STATUS_OK, ""}},
      {"a call with itself", pcmu, pcmu, {TAVRIN_STATUS_INVALID_ARGUMENT, kSameCall}},
      {"opus with PCMU", opus, pcmu, {TAVRIN_STATUS_WRONG_STATE, kIncompatible}},
      {"20 ms of PCMU with 30 ms", pcmu, thirty, {TAVRIN_STATUS_WRONG_STATE, kIncompatible}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Answer got = join(row.call, row.with);
    EXPECT_EQ(got, row.want);
    if (got.status == TAVRIN_STATUS_OK) {
      EXPECT_EQ(leave(row.with), (Answer{TAVRIN_STATUS_OK, ""})) << "either call of a pair parts it";
    }
    for (tavrin_handle_t call : {row.call, row.with}) {
      EXPECT_EQ(leave(call), (Answer{TAVRIN_STATUS_WRONG_STATE, kNotJoined})) << "no pair was left behind";
    }
  }
  with_alice_state([&](ffi::StackState& state, uint8_t) { state.engine->detach_media(kThirtyMsCall); });

  // `other` in a local conference of alice's stack: refused before the
  // engine looks, also when named twice; and while this thread is inside
  // that conference's tick (the audio devices' step of it), the join is
  // refused rather than wait for the conference it holds.
  const uint64_t conference_handle = [&] {
    uint64_t handle = 0;
    with_alice_state([&](ffi::StackState& state, uint8_t tag) {
      auto conference = engine::MixingConference::create(engine::LocalConferenceConfig{.local = false}, 1);
      ASSERT_TRUE(conference.has_value());
      const uint32_t id = *state.calls.resolve(other);
      ASSERT_TRUE((*conference)->add_member(id, state.engine->media_weak(id)).has_value());
      auto cell = std::make_shared<ffi::ConferenceCell>();
      cell->conference = std::move(*conference);
      handle = cell->own_handle = ffi::compose_handle(1, ffi::HandleKind::LocalConference, tag, 0);
      state.conferences.push_back({cell->own_handle, cell});
    });
    return handle;
  }();
  const std::vector<Row> in_conference = {
      {"a member second", pcmu, other, {TAVRIN_STATUS_WRONG_STATE, kAlreadyJoined}},
      {"a member first", other, pcmu, {TAVRIN_STATUS_WRONG_STATE, kAlreadyJoined}},
      {"a member with itself", other, other, {TAVRIN_STATUS_WRONG_STATE, kAlreadyJoined}},
  };
  for (const Row& row : in_conference) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(join(row.call, row.with), row.want);
  }
  {
    ffi::FrameListEntry inside_tick(conference_handle);
    EXPECT_EQ(join(pcmu, opus), (Answer{TAVRIN_STATUS_BUSY, kInsideTick}));
  }
  EXPECT_EQ(leave(pcmu), (Answer{TAVRIN_STATUS_WRONG_STATE, kNotJoined})) << "the refused joins left no pair";
}

TEST_F(JoinedCalls, ACallIsInOnePairAtMostAndEitherCallPartsIt) {
  ASSERT_EQ(join(pcmu, other), (Answer{TAVRIN_STATUS_OK, ""}));
  tavrin_handle_t third = TAVRIN_HANDLE_NONE;
  ASSERT_NO_FATAL_FAILURE(third = add_call(CallShape{}, "127.0.0.1:40300", "127.0.0.1:50300"));
  EXPECT_EQ(join(pcmu, third), (Answer{TAVRIN_STATUS_WRONG_STATE, kAlreadyJoined})) << "a second partner";
  EXPECT_EQ(join(third, other), (Answer{TAVRIN_STATUS_WRONG_STATE, kAlreadyJoined})) << "the partner's second";
  EXPECT_EQ(join(other, pcmu), (Answer{TAVRIN_STATUS_WRONG_STATE, kAlreadyJoined})) << "the same pair again";
  EXPECT_EQ(leave(other), (Answer{TAVRIN_STATUS_OK, ""}));
  EXPECT_EQ(join(pcmu, third), (Answer{TAVRIN_STATUS_OK, ""})) << "free again once the pair is parted";
  EXPECT_EQ(join(other, pcmu), (Answer{TAVRIN_STATUS_WRONG_STATE, kAlreadyJoined}));
}

TEST_F(JoinedCalls, HangingUpOneCallOfAPairTellsTheOther) {
  ASSERT_EQ(join(pcmu, other), (Answer{TAVRIN_STATUS_OK, ""}));
  ASSERT_EQ(tavrin_call_hangup(pair.alice.stack, other, pair.now_ms), TAVRIN_STATUS_OK) << media_error();
  ASSERT_TRUE(run_until([&] { return pair.alice.count(TAVRIN_EVENT_KIND_MEDIA_UNJOINED) > 0; })) << pair.failure;
  ASSERT_TRUE(pair.step(200)) << pair.failure;
  ASSERT_EQ(pair.alice.count(TAVRIN_EVENT_KIND_MEDIA_UNJOINED), 1u) << "once, for the call that stays";
  for (const PairEvent& event : pair.alice.events) {
    if (event.kind == TAVRIN_EVENT_KIND_MEDIA_UNJOINED) {
      EXPECT_EQ(event.call, pcmu);
    }
  }
  EXPECT_EQ(pair.bob.count(TAVRIN_EVENT_KIND_MEDIA_UNJOINED), 0u) << "bob's calls were never joined";
  EXPECT_EQ(leave(pcmu), (Answer{TAVRIN_STATUS_WRONG_STATE, kNotJoined}));
  tavrin_handle_t third = TAVRIN_HANDLE_NONE;
  ASSERT_NO_FATAL_FAILURE(third = add_call(CallShape{}, "127.0.0.1:40300", "127.0.0.1:50300"));
  EXPECT_EQ(join(third, pcmu), (Answer{TAVRIN_STATUS_OK, ""})) << "the call that stayed can be joined again";
}

}  // namespace
}  // namespace tavrin::test
