// The poll's last two sources of events: the audio device engine (the
// participant changes it is handed, its notices as "audio devices changed",
// the 20 ms deadline while it has work) and the stack's local conferences
// (their changes as "local conference changed"), byte by byte and in order.
#include <gtest/gtest.h>

#include <stdexcept>

#include "poll_doubles.hpp"

namespace tavrin::test {
namespace {

namespace me = engine::media_events;
namespace ce = engine::conference_events;

// Packs a notice the way the poll reads it: device id in bits 0 to 31, kind in bits 32 to 39, role
// or direction in bits 40 to 47, and bit 48 set when the engine itself is the origin. notice(3, 1,
// 0, true) gives 0x0001000100000003. Each operand is widened to 64 bits before its shift, because
// shifting a promoted 32-bit int by 32 or more is undefined.
uint64_t notice(uint32_t device, uint8_t kind, uint8_t role_or_direction, bool from_engine) {
  return uint64_t{device} | uint64_t{kind} << 32 | uint64_t{role_or_direction} << 40 |
         (from_engine ? uint64_t{1} << 48 : 0);
}

// Gives each test a stack with a fake audio engine whose record of requests starts empty, so that
// tests can compare the whole of `seen_` and `asked` and not just search them.
class DeviceModePoll : public PollFixture {
 protected:
  void SetUp() override {
    // Made before the base SetUp runs, so that the engine is already there for the stack that is
    // set up with it.
    audio_ = std::make_shared<FakeAudioEngine>();
    PollFixture::SetUp();
    // A first poll at time 0 takes out whatever the setup itself left to report; the two clears
    // then drop its events and its requests to the engine.
    poll_ok(0);
    seen_.clear();
    audio_->asked.clear();
  }
};

// One byte of the notice has three readings: a direction for kind 1, a role for kinds 2 to 5, and
// nothing for kind 0. The rows check that it lands in the matching field and leaves the other at
// 0.
TEST_F(DeviceModePoll, EachNoticeBecomesOneAudioEventByteForByte) {
  struct Case {
    const char* name;
    uint64_t notice;
    tavrin_audio_event_t want;
  };
  // The expected values run change, origin, role, direction, device. Direction byte 2 is neither
  // input (0) nor output (1) and must come out as 0, while the same value as a role is the ringer.
  const Case cases[] = {
      {"device list, role byte ignored", notice(42, 0, 7, false),
       {TAVRIN_AUDIO_CHANGE_DEVICES_CHANGED, TAVRIN_AUDIO_ORIGIN_PLATFORM, 0, 0, 42}},
      {"default input", notice(3, 1, 0, true),
       {TAVRIN_AUDIO_CHANGE_DEFAULT_CHANGED, TAVRIN_AUDIO_ORIGIN_ENGINE, 0, TAVRIN_AUDIO_DIRECTION_INPUT, 3}},
      {"default output", notice(4, 1, 1, false),
       {TAVRIN_AUDIO_CHANGE_DEFAULT_CHANGED, TAVRIN_AUDIO_ORIGIN_PLATFORM, 0, TAVRIN_AUDIO_DIRECTION_OUTPUT, 4}},
      {"default with no direction", notice(5, 1, 2, false),
       {TAVRIN_AUDIO_CHANGE_DEFAULT_CHANGED, TAVRIN_AUDIO_ORIGIN_PLATFORM, 0, 0, 5}},
      {"selection of the microphone", notice(6, 2, 0, true),
       {TAVRIN_AUDIO_CHANGE_SELECTION_CHANGED, TAVRIN_AUDIO_ORIGIN_ENGINE, TAVRIN_AUDIO_ROLE_MICROPHONE, 0, 6}},
      {"speaker lost, widest device id", notice(UINT32_MAX, 3, 1, false),
       {TAVRIN_AUDIO_CHANGE_DEVICE_LOST, TAVRIN_AUDIO_ORIGIN_PLATFORM, TAVRIN_AUDIO_ROLE_SPEAKER, 0, UINT32_MAX}},
      {"ringer opened", notice(0, 4, 2, true),
       {TAVRIN_AUDIO_CHANGE_ROLE_OPENED, TAVRIN_AUDIO_ORIGIN_ENGINE, TAVRIN_AUDIO_ROLE_RINGER, 0, 0}},
      {"ringer failed", notice(9, 5, 2, false),
       {TAVRIN_AUDIO_CHANGE_ROLE_FAILED, TAVRIN_AUDIO_ORIGIN_PLATFORM, TAVRIN_AUDIO_ROLE_RINGER, 0, 9}},
  };
  // All notices are queued before a single poll, so the test also shows that one poll drains the
  // queue and keeps its order.
  for (const Case& c : cases) audio_->notices.push_back(c.notice);
  poll_ok(10);
  ASSERT_EQ(seen_.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    tavrin_event_t want = blank(TAVRIN_EVENT_KIND_AUDIO_DEVICES_CHANGED);
    want.payload.audio = cases[i].want;
    // Compares the whole record, including fields the row leaves at 0 and any padding, so a stray
    // byte fails the test.
    EXPECT_EQ(std::memcmp(&seen_[i].record, &want, sizeof want), 0);
  }
  // The engine is serviced once per poll, not once per notice.
  EXPECT_EQ(audio_->asked, std::vector<std::string>{"service"});
}

TEST_F(DeviceModePoll, EachConferenceChangeBecomesOneEventByteForByte) {
  Attached conference = attach_conference(4);
  uint64_t seven = call_handle(7);
  // Calls 7 and 8 are listed and call 9 is left out on purpose: an event about a call without an
  // entry here must carry handle 0.
  conference.cell->member_handles = {{7, seven}, {8, call_handle(8)}};
  using Member = engine::ConferenceMember;
  // `members` and `talking` are what the fake conference holds when polled; the fields from
  // `change` on are what the event must say.
  struct Case {
    const char* name;
    engine::LocalConferenceEvent event;
    uint64_t members;
    std::vector<Member> talking;
    uint32_t change, departure;
    uint64_t member;
    uint32_t members_out, talkers_out;
    uint64_t loudest;
  };
  // This end has no call, so it is named by the conference's own handle. The loudest is the first
  // entry of `talking`: {call 7, this end} gives two talkers and call 7's handle. The last row
  // holds 2^32 + 5 members, which must be capped at UINT32_MAX; plain truncation would report 5.
  const Case cases[] = {
      {"this end joins", ce::Joined{Member::this_end()}, 1, {}, 1, 0, conference.handle, 1, 0, 0},
      {"a listed call joins", ce::Joined{Member::of_call(7)}, 2, {}, 1, 0, seven, 2, 0, 0},
      {"an unlisted call joins", ce::Joined{Member::of_call(9)}, 3, {}, 1, 0, 0, 3, 0, 0},
      {"removed", ce::Left{7, engine::Departure::Removed}, 2, {}, 2, 1, seven, 2, 0, 0},
      {"media ended", ce::Left{7, engine::Departure::MediaEnded}, 2, {}, 2, 2, seven, 2, 0, 0},
      {"media changed", ce::Left{7, engine::Departure::MediaChanged}, 2, {}, 2, 3, seven, 2, 0, 0},
      {"a call is loudest", ce::TalkersChanged{}, 3, {Member::of_call(7), Member::this_end()}, 3, 0, 0, 3, 2, seven},
      {"this end is loudest", ce::TalkersChanged{}, 3, {Member::this_end()}, 3, 0, 0, 3, 1, conference.handle},
      {"an unlisted talker", ce::TalkersChanged{}, 3, {Member::of_call(9)}, 3, 0, 0, 3, 1, 0},
      {"recording stopped, counts capped", ce::RecordingStopped{}, (uint64_t{1} << 32) + 5, {}, 4, 0, 0, UINT32_MAX,
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    // The event carries no counts. They are read from the conference during the poll, so setting
    // them after queueing the event still works.
    conference.conference->events.push_back(c.event);
    conference.conference->members = c.members;
    conference.conference->talking = c.talking;
    poll_ok(10);
    // Exactly one event also shows that the previous row's event was drained and is not reported
    // again.
    ASSERT_EQ(seen_.size(), 1u);
    tavrin_event_t want = blank(TAVRIN_EVENT_KIND_LOCAL_CONFERENCE_CHANGED);
    tavrin_local_conference_event_t& out = want.payload.local_conference;
    out.conference = conference.handle;
    out.change = c.change;
    out.departure = c.departure;
    out.member = c.member;
    out.members = c.members_out;
    out.talkers = c.talkers_out;
    out.loudest = c.loudest;
    EXPECT_EQ(std::memcmp(&seen_[0].record, &want, sizeof want), 0);
  }
}

// The sources are filled in nearly the reverse of the order expected out, and the second
// conference before the first, so the result can't simply follow the order of queueing.
TEST_F(DeviceModePoll, AudioAndConferenceEventsComeLastInTheirOrder) {
  Attached first = attach_conference(1);
  Attached second = attach_conference(2);
  second.conference->events.push_back(ce::TalkersChanged{});
  first.conference->events.push_back(ce::Joined{engine::ConferenceMember::this_end()});
  first.conference->events.push_back(ce::TalkersChanged{});
  audio_->notices.push_back(notice(1, 0, 0, false));
  audio_->notices.push_back(notice(2, 0, 0, false));
  FakeNat& nat = install_nat();
  nat.prober_events.push_back(nat::prober_events::Unanswered{address("10.0.0.2:7000")});
  ffi::NetworkTest test;
  test.number = 1;
  test.deadline = at(5000);
  stack_->state().poll.network_tests.push_back(test);
  engine_->media(3, me::Unjoined{});
  stack_->state().poll.transport_failures.push_back({1, TAVRIN_TRANSPORT_TCP, 2, 0, ""});

  poll_ok(10);
  EXPECT_EQ(kinds(), (std::vector<uint32_t>{
                         TAVRIN_EVENT_KIND_TRANSPORT_FAILED, TAVRIN_EVENT_KIND_MEDIA_UNJOINED,
                         TAVRIN_EVENT_KIND_NAT_MAPPING, TAVRIN_EVENT_KIND_NETWORK_TEST,
                         TAVRIN_EVENT_KIND_AUDIO_DEVICES_CHANGED, TAVRIN_EVENT_KIND_AUDIO_DEVICES_CHANGED,
                         TAVRIN_EVENT_KIND_LOCAL_CONFERENCE_CHANGED, TAVRIN_EVENT_KIND_LOCAL_CONFERENCE_CHANGED,
                         TAVRIN_EVENT_KIND_LOCAL_CONFERENCE_CHANGED}));
  // Within one source the queue order holds: device 1 was noted before device 2.
  EXPECT_EQ(seen_[4].record.payload.audio.device, 1u);
  EXPECT_EQ(seen_[5].record.payload.audio.device, 2u);
  // The conferences in the order the stack lists them, each drained whole.
  EXPECT_EQ(seen_[6].record.payload.local_conference.conference, first.handle);
  EXPECT_EQ(seen_[6].record.payload.local_conference.change, TAVRIN_LOCAL_CONFERENCE_CHANGE_JOINED);
  EXPECT_EQ(seen_[7].record.payload.local_conference.conference, first.handle);
  EXPECT_EQ(seen_[8].record.payload.local_conference.conference, second.handle);
}

// Started asks the engine to add the call's session. Ended asks for a removal and then for the
// call's controls. The requests must keep the order of the media events, since call 2 ends and
// starts again within one poll: swapped, it would finish outside the pump.
TEST_F(DeviceModePoll, StartedAndEndedMediaJoinAndLeaveThePumpInOrder) {
  auto one = session_of(1);
  session_of(2);
  engine_->media(1, me::Started{});
  engine_->media(2, me::Ended{});
  engine_->media(3, me::Started{});  // no media session: nothing joins
  engine_->media(2, me::Started{});
  poll_ok(10);
  uint64_t h1 = call_handle(1);
  uint64_t h2 = call_handle(2);
  EXPECT_EQ(audio_->asked, (std::vector<std::string>{"add " + std::to_string(h1), "remove " + std::to_string(h2),
                                                      "controls " + std::to_string(h2), "add " + std::to_string(h2),
                                                      "service"}));
  ASSERT_EQ(audio_->joined.size(), 2u);
  // The engine must be given the very session of call 1, not merely some session under its handle.
  EXPECT_EQ(audio_->joined[0].lock(), one);
  EXPECT_TRUE(stack_->state().poll.participant_changes.empty());

  // A pump that could not start costs nothing here: the poll goes on.
  audio_->asked.clear();
  // With a refusal set, the add is asked once and fails, yet the same poll still services the
  // engine and reports its notice.
  audio_->refusal = "the pump's thread could not start";
  engine_->media(1, me::Started{});
  audio_->notices.push_back(notice(1, 0, 0, false));
  poll_ok(20);
  EXPECT_EQ(audio_->asked, (std::vector<std::string>{"add " + std::to_string(h1), "service"}));
  EXPECT_EQ(kinds().back(), TAVRIN_EVENT_KIND_AUDIO_DEVICES_CHANGED);
}

// A change may leave the queue only once the engine has taken it. Calls 2 and 3 have no session
// here: unlike a start, an end is handed over without one.
TEST_F(DeviceModePoll, AnExceptionInTheEngineKeepsTheChangesNotYetHandedOver) {
  session_of(1);
  engine_->media(1, me::Started{});
  engine_->media(2, me::Ended{});
  engine_->media(3, me::Ended{});
  audio_->notices.push_back(notice(1, 0, 0, false));
  std::string h1 = std::to_string(call_handle(1));
  std::string h2 = std::to_string(call_handle(2));
  std::string h3 = std::to_string(call_handle(3));
  audio_->on_ask = [&](const std::string& what) {
    if (what == "remove " + h2) throw std::runtime_error("the pump went away");
  };
  EXPECT_EQ(poll(10), TAVRIN_STATUS_PANIC);
  EXPECT_EQ(audio_->asked, (std::vector<std::string>{"add " + h1, "remove " + h2}));
  // Of three changes only the add was completed. The removal that threw stays at the front with
  // the one behind it, which makes two.
  EXPECT_EQ(stack_->state().poll.participant_changes.size(), 2u);

  // The next poll enters the poisoned lock and hands over the rest, once.
  audio_->on_ask = nullptr;
  audio_->asked.clear();
  ASSERT_EQ(poll(20), TAVRIN_STATUS_OK);
  // The removal of call 2 is tried again from its beginning, and the add of call 1 is not
  // repeated.
  EXPECT_EQ(audio_->asked, (std::vector<std::string>{"remove " + h2, "controls " + h2, "remove " + h3,
                                                      "controls " + h3, "service"}));
  EXPECT_TRUE(stack_->state().poll.participant_changes.empty());
  // What the first poll made before the panic comes first.
  EXPECT_EQ(kinds(), (std::vector<uint32_t>{TAVRIN_EVENT_KIND_MEDIA_STARTED, TAVRIN_EVENT_KIND_MEDIA_STATISTICS,
                                            TAVRIN_EVENT_KIND_MEDIA_STATISTICS, TAVRIN_EVENT_KIND_AUDIO_DEVICES_CHANGED}));
}

// The deadline is the sooner of the agent's wakeup and 20 ms while the engine has work.
TEST_F(DeviceModePoll, AnEngineWithWorkWantsAPollWithin20Ms) {
  struct Case {
    const char* name;
    bool work;
    std::optional<uint64_t> agent_ms;
    uint32_t has_deadline;
    uint64_t next_ms;
  };
  // Every poll is at 1000 ms, so a wakeup at 1005 is 5 ms away and beats the 20, while one at 1500
  // is 500 ms away and counts only when the engine is idle. With neither there is no deadline and
  // the wait reads 0.
  const Case cases[] = {
      {"idle engine, nothing else", false, std::nullopt, 0, 0},
      {"busy engine alone", true, std::nullopt, 1, 20},
      {"agent later", true, 1500, 1, 20},
      {"agent sooner", true, 1005, 1, 5},
      {"idle engine, agent later", false, 1500, 1, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audio_->work = c.work;
    agent_->wakeup = c.agent_ms ? std::optional(at(*c.agent_ms)) : std::nullopt;
    tavrin_poll_result_t result = poll_ok(1000);
    EXPECT_EQ(result.has_deadline, c.has_deadline);
    EXPECT_EQ(result.next_poll_in_ms, c.next_ms);
  }
}

TEST_F(DeviceModePoll, AConferenceDestroyedBetweenPollsIsNoLongerRead) {
  Attached gone = attach_conference(1);
  Attached kept = attach_conference(2);
  gone.conference->events.push_back(ce::TalkersChanged{});
  kept.conference->events.push_back(ce::TalkersChanged{});
  // Shows that both conferences are read while listed, so the later silence of the first comes
  // from its removal.
  poll_ok(10);
  ASSERT_EQ(seen_.size(), 2u);
  seen_.clear();

  // What destroying a conference does to the stack: its entry leaves the
  // conference list, and with the last reference the conference goes.
  gone.conference->events.push_back(ce::TalkersChanged{});
  std::erase_if(stack_->state().conferences,
                [&](const ffi::AttachedConference& entry) { return entry.handle == gone.handle; });
  // Once the stack's entry is erased, the test's own reference should be the last. If the poll had
  // kept one from its earlier pass, the cell would outlive the reset and `watch` would not expire.
  std::weak_ptr<ffi::ConferenceCell> watch = gone.cell;
  gone.cell.reset();
  EXPECT_TRUE(watch.expired());
  kept.conference->events.push_back(ce::Left{4, engine::Departure::MediaEnded});
  poll_ok(20);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].record.payload.local_conference.conference, kept.handle);
}

TEST_F(DeviceModePoll, APollFromInsideAConferenceTickLeavesThatConferenceForLater) {
  Attached ticking = attach_conference(1);
  Attached other = attach_conference(2);
  ticking.conference->events.push_back(ce::TalkersChanged{});
  other.conference->events.push_back(ce::TalkersChanged{});
  {
    // As a tick holds it: the conference's lock, and its handle in this
    // thread's frame list. Waiting on the lock here would never end.
    std::lock_guard lock(ticking.cell->mutex);
    // The handle stays in this thread's frame list until the block ends, and leaves it before the
    // lock is released, as locals are destroyed in reverse order.
    ffi::FrameListEntry inside(ticking.handle);
    tavrin_poll_result_t result = poll_ok(10);
    // The skipped conference still has an event waiting, so the poll asks to be called again at
    // once: a deadline of 0 ms, not the absence of one.
    EXPECT_EQ(result.has_deadline, 1u);
    EXPECT_EQ(result.next_poll_in_ms, 0u);
  }
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].record.payload.local_conference.conference, other.handle);
  // Outside the tick the skipped event arrives. `seen_` was not cleared, so it is the second
  // entry, and nothing was lost or reported twice.
  poll_ok(20);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].record.payload.local_conference.conference, ticking.handle);
}

using ApplicationModePoll = PollFixture;

// Without an engine nobody would take the participant changes, so queueing them would let the list
// grow with every call.
TEST_F(ApplicationModePoll, NoAudioEngineKeepsNoParticipantChanges) {
  session_of(1);
  engine_->media(1, me::Started{});
  engine_->media(1, me::Ended{});
  tavrin_poll_result_t result = poll_ok(10);
  EXPECT_TRUE(stack_->state().poll.participant_changes.empty());
  // The 20 ms deadline belongs to the audio engine; without one, started and ended media set no
  // deadline here.
  EXPECT_EQ(result.has_deadline, 0u);
}

}  // namespace
}  // namespace tavrin::test
