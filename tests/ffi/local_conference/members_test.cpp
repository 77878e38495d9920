// Members and outputs of local conferences over real calls: alice's stack
// holds two calls to bob's (PCMU, 20 ms, carried on virtual time), and her
// conferences take them in. Membership, capacity, levels and talkers; the
// packets the conference sends for a member, carried to bob, with the mix
// heard at both ends; and the recording of the mix (WAV and Ogg Opus, read
// back by soxi and opusinfo).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../media/media_fixture.hpp"
#include "audio/device_engine.hpp"
#include "conference_calls.hpp"
#include "conference_fixture.hpp"
#include "engine/call_media_participant.hpp"
#include "ffi/stack.hpp"
#include "support/audio_doubles.hpp"
#include "support/peer_programs.hpp"
#include "support/run_directory.hpp"
#include "support/tone_measure.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

using LocalConferenceMembers = ConferenceCalls;

// The steps run in order on the same two conferences, so each one starts from the membership the
// earlier ones left. The order of the rows is part of the test, and moving one changes the counts
// expected after it.
TEST_F(LocalConferenceMembers, AddRemoveAndTheMemberList) {
  // The arguments are the capacity, whether this end takes part, and the sample rate. A zero in
  // the second place still puts this end in, which is why member 0 exists below.
  const tavrin_handle_t conference = create(conference_config(0, 0, 16000));
  const tavrin_handle_t other = create(conference_config(0, 0, 16000));
  struct Step {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t status;
    const char* text;
    // Steps that act on `other` are checked against `conference` too, which shows that they leave
    // its count alone.
    uint32_t members;  // of `conference` afterwards
  };
  // This end already counts as one member, so the first add gives 2 and the second call 3.
  // Removing the first goes back to 2, and adding it again at the end gives 3. Refused steps
  // repeat the previous count.
  const Step steps[] = {
      {"first call", [&] { return tavrin_local_conference_add(conference, first); }, 0, "", 2},
      {"the same call again", [&] { return tavrin_local_conference_add(conference, first); }, 23,
       "this call is already in a conference or joined into a pair, which drives it", 2},
      {"the same call to another conference", [&] { return tavrin_local_conference_add(other, first); }, 23,
       "this call is already in a conference or joined into a pair, which drives it", 2},
      {"bob's call, of another stack", [&] { return tavrin_local_conference_add(conference, pair.bob.call); }, 2,
       "the handle was minted by another stack, and a handle names something only on the stack that minted it", 2},
      {"the stack's handle as the call", [&] { return tavrin_local_conference_add(conference, pair.alice.stack); },
       2, "this handle names a stack, and that is not what was asked for here", 2},
      {"second call", [&] { return tavrin_local_conference_add(conference, second); }, 0, "", 3},
      {"remove the first", [&] { return tavrin_local_conference_remove(conference, first); }, 0, "", 2},
      {"remove it again", [&] { return tavrin_local_conference_remove(conference, first); }, 9,
       "that member is not in the conference", 2},
      {"the removed call's gain", [&] { return tavrin_local_conference_set_gain(conference, first, 1, 256); }, 9,
       "that member is not in this conference", 2},
      {"it goes to the other conference", [&] { return tavrin_local_conference_add(other, first); }, 0, "", 2},
      {"and back", [&] { return tavrin_local_conference_remove(other, first); }, 0, "", 2},
      {"added again, last", [&] { return tavrin_local_conference_add(conference, first); }, 0, "", 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.call(), step.status) << conference_error();
    if (step.status != 0) {
      // The text is compared for refusals alone, and it is read before conference_info makes a
      // call of its own.
      EXPECT_EQ(conference_error(), step.text);
    }
    EXPECT_EQ(conference_info(conference).members, step.members);
  }
  // This end first, then the calls in the order they were (last) added.
  EXPECT_EQ(conference_member(conference, 0).member, conference);
  // The second call has moved ahead of the first, because removing a call gives up its place and
  // adding it again puts it at the end. An index therefore does not stay with a member across a
  // removal.
  EXPECT_EQ(conference_member(conference, 1).member, second);
  const tavrin_local_conference_member_t last = conference_member(conference, 2);
  EXPECT_EQ(last.member, first);
  // 256 is unity gain, so a call that has just joined is passed through unchanged in both
  // directions.
  EXPECT_EQ(last.gain_input, 256u);
  EXPECT_EQ(last.gain_output, 256u);
  // The three flags are added so that a single comparison with 0 covers them all.
  EXPECT_EQ(last.muted_input + last.muted_output + last.talking, 0u);
  tavrin_local_conference_member_t past{};
  // The record has to state its own size before it is handed to the library.
  past.size = sizeof past;
  // Valid indexes run from 0 to members - 1, so with three members index 3 is the first one
  // refused.
  EXPECT_EQ(tavrin_local_conference_member_at(conference, 3, &past), 1u);
  EXPECT_EQ(conference_error(), "index is 3 and there are 3 members");

  // The poll names the members by their handles.
  pair.alice.events.clear();
  // The membership changes made by the steps above are still waiting, and this step polls them.
  // Clearing the list first drops what had been gathered earlier, so the comparison below sees one
  // batch.
  ASSERT_TRUE(pair.step(20)) << pair.failure;
  std::vector<std::pair<uint32_t, tavrin_handle_t>> seen;
  for (const PairEvent& event : pair.alice.events) {
    // `other` had a call join and leave as well, so events are kept by conference handle as well
    // as by kind.
    if (event.kind != TAVRIN_EVENT_KIND_LOCAL_CONFERENCE_CHANGED || event.payload.local_conference.conference != conference)
      continue;
    seen.emplace_back(event.payload.local_conference.change, event.payload.local_conference.member);
  }
  // Creating the conference reports this end as joined, under the conference's own handle. Four
  // successful changes to `conference` follow in the order they were made, and the refused steps
  // leave no event.
  const std::vector<std::pair<uint32_t, tavrin_handle_t>> expected = {
      {TAVRIN_LOCAL_CONFERENCE_CHANGE_JOINED, conference}, {TAVRIN_LOCAL_CONFERENCE_CHANGE_JOINED, first},
      {TAVRIN_LOCAL_CONFERENCE_CHANGE_JOINED, second},     {TAVRIN_LOCAL_CONFERENCE_CHANGE_LEFT, first},
      {TAVRIN_LOCAL_CONFERENCE_CHANGE_JOINED, first}};
  EXPECT_EQ(seen, expected);
}

TEST_F(LocalConferenceMembers, CapacityCountsThisEnd) {
  const tavrin_handle_t conference = create(conference_config(2, 0, 0));
  ASSERT_EQ(tavrin_local_conference_add(conference, first), TAVRIN_STATUS_OK) << conference_error();
  // This end and the first call fill the two places. Status 23 is also what a call that is already
  // taken gets, so the text is needed to tell the two refusals apart.
  EXPECT_EQ(tavrin_local_conference_add(conference, second), 23u);
  EXPECT_EQ(conference_error(), "the conference holds 2 members and has no place left");
  // A refused add changes nothing: the count stays at 2 and the first call keeps its place.
  EXPECT_EQ(conference_info(conference).members, 2u);
  EXPECT_EQ(conference_member(conference, 1).member, first);
}

// The accepted rows all act on one conference and their settings add up, which the check after the
// loop depends on. The refused rows then run against the state this leaves.
TEST_F(LocalConferenceMembers, GainsAndMutes) {
  const tavrin_handle_t conference = create(conference_config(0, 0, 0));
  ASSERT_EQ(tavrin_local_conference_add(conference, first), TAVRIN_STATUS_OK) << conference_error();
  struct Row {
    const char* name;
    tavrin_handle_t member;
    size_t index;
    uint32_t direction;
    bool gain;  // else mute
    uint32_t value;
    // This differs from `value` where the library limits or normalises what it was given.
    uint32_t read;  // the gain or the mute flag read back
  };
  // Gains are in 1/256 steps and stop at four times unity: 4 * 256 = 1024, so 5000 reads back as
  // 1024, while 128 is half. A mute value other than 0 reads back as 1, as the 7 shows.
  const Row rows[] = {
      {"unity", first, 1, 1, true, 256, 256},
      {"above four times", first, 1, 1, true, 5000, 1024},
      {"zero is silence", first, 1, 2, true, 0, 0},
      {"half", conference, 0, 2, true, 128, 128},
      {"mute 7", first, 1, 1, false, 7, 1},
      {"unmute", first, 1, 1, false, 0, 0},
      {"this end's output", conference, 0, 2, false, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t status = row.gain ? tavrin_local_conference_set_gain(conference, row.member, row.direction, row.value)
                                     : tavrin_local_conference_set_muted(conference, row.member, row.direction, row.value);
    ASSERT_EQ(status, TAVRIN_STATUS_OK) << conference_error();
    const tavrin_local_conference_member_t m = conference_member(conference, row.index);
    // Direction 1 selects the input field and 2 the output field, so a value stored on the wrong
    // side would show up here.
    const uint32_t read = row.gain ? (row.direction == 1 ? m.gain_input : m.gain_output)
                                   : (row.direction == 1 ? m.muted_input : m.muted_output);
    EXPECT_EQ(read, row.read);
  }
  // The second row left 1024 here. The rows after it changed the output gain and muted and unmuted
  // the input, so this shows that neither one disturbs the input gain.
  EXPECT_EQ(conference_member(conference, 1).gain_input, 1024u) << "the input gain stayed where it was set";

  struct Bad {
    const char* name;
    tavrin_handle_t conference, member;
    uint32_t direction;
    uint32_t status;
    const char* text;
  };
  // With this end switched off, the conference's own handle is not a member of it. The last row
  // below uses that, passing the same handle as conference and as member.
  const tavrin_handle_t without_me = create(conference_config(0, TAVRIN_TOGGLE_OFF, 0));
  // The first row has both a bad direction and no handle. Its status and text are about the
  // direction, which shows that the direction is checked first.
  const Bad bad[] = {
      {"direction 3 before the handle", TAVRIN_HANDLE_NONE, first, 3, 1,
       "direction is 3; it is 1 for input or 2 for output"},
      {"direction 0", conference, first, 0, 1, "direction is 0; it is 1 for input or 2 for output"},
      {"a call that never joined", conference, second, 1, 9, "that member is not in this conference"},
      {"another conference's handle", conference, without_me, 1, 9, "that member is not in this conference"},
      {"this end of a conference without it", without_me, without_me, 1, 9, "that member is not in the conference"},
  };
  for (const Bad& row : bad) {
    SCOPED_TRACE(row.name);
    // The gain of 512 and the mute value of 1 are both acceptable, so the refusal comes from the
    // other arguments. Both functions must refuse them with the same status and text.
    EXPECT_EQ(tavrin_local_conference_set_gain(row.conference, row.member, row.direction, 512), row.status);
    EXPECT_EQ(conference_error(), row.text);
    EXPECT_EQ(tavrin_local_conference_set_muted(row.conference, row.member, row.direction, 1), row.status);
    EXPECT_EQ(conference_error(), row.text);
  }
}

TEST_F(LocalConferenceMembers, TalkersOfTheLastTick) {
  const tavrin_handle_t conference = create(conference_config(0, 0, 16000));
  ASSERT_EQ(tavrin_local_conference_add(conference, first), TAVRIN_STATUS_OK) << conference_error();
  // 77 is a marker: if it is still there after a refusal, the call did not write to its output.
  tavrin_handle_t talker = 77;
  // Index 0 is out of range here as well, since nobody is talking, but the text names the null
  // pointer, so the pointer is checked before the index.
  EXPECT_EQ(tavrin_local_conference_talker_at(conference, 0, nullptr), 1u);
  EXPECT_EQ(conference_error(), "out_member is null");
  EXPECT_EQ(tavrin_local_conference_talker_at(conference, 0, &talker), 1u);
  EXPECT_EQ(conference_error(), "index is 0 and 0 members are talking");
  EXPECT_EQ(talker, 77u);

  // This end speaks a loud 500 Hz tone; the call is silent.
  const std::vector<int16_t> voice = tone(320, 500, 12000, 16000);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(tick(conference, voice), TAVRIN_STATUS_OK) << conference_error();
    // Time is virtual and moves only when the test moves it, so the ten ticks stand for 200 ms of
    // speech.
    pair.now_ms += 20;
  }
  ASSERT_EQ(conference_info(conference).talkers, 1u);
  ASSERT_EQ(tavrin_local_conference_talker_at(conference, 0, &talker), TAVRIN_STATUS_OK) << conference_error();
  EXPECT_EQ(talker, conference);
  EXPECT_EQ(conference_member(conference, 0).talking, 1u);
  EXPECT_EQ(conference_member(conference, 1).talking, 0u);
  // The index counts talkers, not members. The conference has a member 1, but with one talker
  // index 1 is already past the end.
  EXPECT_EQ(tavrin_local_conference_talker_at(conference, 1, &talker), 1u);
  EXPECT_EQ(conference_error(), "index is 1 and 1 members are talking");
}

// The same calls on a stack with an audio device engine (loopback backend,
// recording pumps): the pump stops driving a call's media while a
// conference does, and takes it back when the call is removed or the
// conference destroyed.
class LocalConferenceMembersDevice : public ConferenceCalls {
 protected:
  void SetUp() override {
    ConferenceCalls::SetUp();
    // A fatal failure in the base set-up returns from that function alone, so without this check
    // the code below would go on with a stack that may not exist.
    if (HasFatalFailure()) return;
    auto engine = std::make_shared<RigEngine>(
        audio::AudioEngineConfig{},
        std::make_shared<audio::SharedBackend>(std::make_unique<audio::LoopbackBackend>(control_)),
        pumps_.launcher(), std::make_unique<DroppingSink>());
    engine->set_call_media_boxer(engine::call_media_participant);
    // Ownership moves to the stack below, so a plain pointer is kept for the tests to look at the
    // engine. It must not be used once alice's stack is destroyed.
    engine_ = engine.get();
    auto held = ffi::stack_registry().resolve(pair.alice.stack);
    ASSERT_TRUE(held.has_value());
    (*held)->set_audio_engine(std::move(engine));
  }
  // The members of this class are destroyed before the base part that holds `pair`. Left to the
  // destructors, alice's stack would outlive pumps_, so it is destroyed by hand here.
  void TearDown() override {
    ConferenceCalls::TearDown();
    // The engine goes with alice's stack, and stops its pumps, before the
    // pumps' threads are joined.
    pair.destroy(pair.alice);
    control_->release_hangs();
  }
  // Returns the handles the pump is driving now, sorted so that a comparison does not depend on
  // the order the engine lists them in. The engine's mutex is held while they are read.
  std::vector<uint64_t> carried() {
    std::lock_guard lock(engine_->mutex());
    std::vector<uint64_t> keys = engine_->known_keys();
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  std::shared_ptr<audio::LoopbackControl> control_ = std::make_shared<audio::LoopbackControl>();
  RecordingPumps pumps_;
  audio::DeviceEngine* engine_ = nullptr;
};

TEST_F(LocalConferenceMembersDevice, ThePumpHandsCallsToTheConferenceAndBack) {
  const tavrin_handle_t conference = create(conference_config(0, 0, 0));
  // Expected lists of two handles go through the same sort as carried(), because the test cannot
  // assume which handle has the smaller value.
  auto sorted = [](std::vector<uint64_t> keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  // A conference that includes this end is itself driven by the pump from the moment it is
  // created.
  EXPECT_EQ(carried(), std::vector<uint64_t>{conference});
  struct Step {
    const char* name;
    std::function<uint32_t()> call;
    std::vector<uint64_t> carried;
  };
  // The second call was never given to the pump by hand, yet it is there after the destroy, so
  // letting go of a call hands it to the pump whether or not the pump had it before.
  const Step steps[] = {
      {"the pump carries the first call", [&] {
         // The engine's mutex is held for the add, as in carried(). A result that tests true
         // becomes 1, which fails the check for 0 in the loop.
         std::lock_guard lock(engine_->mutex());
         return engine_->add_participant(first, audio::CallMediaParticipant{}) ? 1u : 0u;
       }, sorted({conference, first})},
      {"added: the conference drives it", [&] { return tavrin_local_conference_add(conference, first); },
       {conference}},
      {"second added", [&] { return tavrin_local_conference_add(conference, second); }, {conference}},
      {"removed: back to the pump", [&] { return tavrin_local_conference_remove(conference, first); },
       sorted({conference, first})},
      {"destroyed: the pump takes the member left", [&] { return tavrin_local_conference_destroy(conference); },
       sorted({first, second})},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.call(), 0u) << conference_error();
    EXPECT_EQ(carried(), step.carried);
  }
  // The last step has already destroyed the conference, so its handle is taken off the fixture's
  // list of those it made.
  made.clear();
}

// With alice's stack destroyed, her conference keeps ticking: the calls'
// media ended with the stack, so they drop out at the next tick and only
// this end is left.
TEST_F(LocalConferenceMembers, TheCallsLeaveWhenTheirStackGoes) {
  const tavrin_handle_t conference = create(conference_config(0, 0, 16000));
  ASSERT_EQ(tavrin_local_conference_add(conference, first), TAVRIN_STATUS_OK) << conference_error();
  ASSERT_EQ(tavrin_local_conference_add(conference, second), TAVRIN_STATUS_OK) << conference_error();
  ASSERT_EQ(conference_info(conference).members, 3u);
  pair.destroy(pair.alice);
  const std::vector<int16_t> mic(320, 300);
  ASSERT_EQ(tick(conference, mic), TAVRIN_STATUS_OK) << conference_error();
  const tavrin_local_conference_info_t info = conference_info(conference);
  // The count was 3 before the stack went. Both calls are gone after one tick, while this end
  // stays because the conference does not depend on alice's stack.
  EXPECT_EQ(info.members, 1u);
  EXPECT_EQ(conference_member(conference, 0).member, conference);
  tavrin_handle_t from = 77;
  std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
  tavrin_media_packet_t p = MediaCallPair::packet_into(storage, nullptr, 0);
  ASSERT_EQ(tavrin_local_conference_poll_transmit(conference, &from, &p), TAVRIN_STATUS_OK) << conference_error();
  EXPECT_EQ(p.len, 0u) << "a call whose media ended sends nothing";
}

using LocalConferenceOutputs = ConferenceCalls;

// Nobody polls: after 1030 ticks with one call member, 1024 packets wait and
// the 6 oldest were dropped.
TEST_F(LocalConferenceOutputs, AFullQueueDropsTheOldest) {
  const tavrin_handle_t conference = create(conference_config(0, 0, 8000));
  ASSERT_EQ(tavrin_local_conference_add(conference, first), TAVRIN_STATUS_OK) << conference_error();
  // 160 samples are 20 ms at 8000 Hz.
  const std::vector<int16_t> mic(160, 300);
  for (int i = 0; i < 1030; ++i) {
    ASSERT_EQ(tick(conference, mic), TAVRIN_STATUS_OK) << conference_error();
    pair.now_ms += 20;
  }
  // The drop count is read before the queue is drained: 1030 packets less the 1024 places leaves
  // 6.
  EXPECT_EQ(conference_info(conference).packets_dropped, 6u);
  std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
  size_t waiting = 0;
  for (;;) {
    tavrin_handle_t from = TAVRIN_HANDLE_NONE;
    tavrin_media_packet_t p = MediaCallPair::packet_into(storage, nullptr, 0);
    ASSERT_EQ(tavrin_local_conference_poll_transmit(conference, &from, &p), TAVRIN_STATUS_OK) << conference_error();
    // An empty queue is reported as success with a length of 0, not as an error, so the length is
    // what ends the loop.
    if (p.len == 0) break;
    ++waiting;
  }
  EXPECT_EQ(waiting, 1024u);
}

TEST_F(LocalConferenceOutputs, PacketRecordChecks) {
  const tavrin_handle_t conference = create(conference_config(0, 0, 0));
  std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
  char destination[TAVRIN_ADDRESS_BYTES];
  tavrin_handle_t out = 77;
  struct Row {
    const char* name;
    tavrin_handle_t conference;
    size_t capacity;
    bool with_destination;
    size_t destination_capacity;
    bool out_call;
    uint32_t status;
    const char* text;
  };
  // The two size rows also pass no handle and still get status 5, so buffer sizes are checked
  // before the handle. Leaving out the destination buffer is allowed, but one that is given must
  // hold at least 64 bytes.
  const Row rows[] = {
      {"an empty queue", conference, 1500, true, 64, true, 0, ""},
      {"no destination buffer", conference, 1500, false, 0, true, 0, ""},
      {"1499 bytes, before the handle", TAVRIN_HANDLE_NONE, 1499, true, 64, true, 5,
       "a packet buffer is at least 1500 bytes and there is room for 1499"},
      {"an address buffer of 63", TAVRIN_HANDLE_NONE, 1500, true, 63, true, 5,
       "an address buffer is at least 64 bytes and there is room for 63"},
      {"no out_call", conference, 1500, true, 64, false, 1, "out_call is null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tavrin_media_packet_t p = MediaCallPair::packet_into(storage, row.with_destination ? destination : nullptr,
                                                         row.destination_capacity);
    // The buffer itself keeps its size; only the capacity stated in the record changes from row to
    // row.
    p.capacity = row.capacity;
    // The nines and the 77 are markers. A refusal must leave the ones checked below as they are,
    // while a poll of an empty queue must overwrite them all.
    p.len = 9;
    p.destination_len = 9;
    p.protocol = 9;
    out = 77;
    EXPECT_EQ(tavrin_local_conference_poll_transmit(row.conference, row.out_call ? &out : nullptr, &p), row.status);
    if (row.status != 0) {
      EXPECT_EQ(conference_error(), row.text);
      EXPECT_EQ(out, 77u);
      EXPECT_EQ(p.len, 9u);
      continue;
    }
    // With nothing to send, the lengths become 0, the protocol UDP and the call handle none, so
    // nothing stale from an earlier packet stays in the record.
    EXPECT_EQ(p.len, 0u);
    EXPECT_EQ(p.destination_len, 0u);
    EXPECT_EQ(p.protocol, TAVRIN_TRANSPORT_UDP);
    EXPECT_EQ(out, TAVRIN_HANDLE_NONE);
  }
}

// alice's conference (16 kHz, this end in) holds her first call. For a
// second of virtual time alice speaks 500 Hz into the conference and bob
// 1500 Hz into the call: each tick's packet goes to bob's media address and
// plays there as alice's tone; bob's packets, received on alice's media
// handle, come out of the conference's speaker as bob's tone.
TEST_F(LocalConferenceOutputs, TheMixReachesBothEnds) {
  const tavrin_handle_t conference = create(conference_config(0, 0, 16000));
  ASSERT_EQ(tavrin_local_conference_add(conference, first), TAVRIN_STATUS_OK) << conference_error();
  ConnectedCall media;
  ASSERT_EQ(tavrin_call_media(pair.alice.stack, first, &media.alice), TAVRIN_STATUS_OK) << conference_error();
  ASSERT_EQ(tavrin_call_media(pair.bob.stack, pair.bob.call, &media.bob), TAVRIN_STATUS_OK) << conference_error();

  // Both voices last one second, 16000 samples at 16 kHz and 8000 at 8 kHz, which the 50 frames of
  // 20 ms use up exactly. The last of bob's starts at 49 * 160 = 7840.
  const std::vector<int16_t> alice_voice = tone(16000, 500, 8000, 16000);
  const std::vector<int16_t> bob_voice = tone(8000, 1500, 8000, 8000);
  std::vector<int16_t> heard_by_alice, heard_by_bob;
  size_t packets = 0;
  for (size_t frame = 0; frame < 50; ++frame) {
    // bob speaks into his end of the call; alice's media receives it.
    std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
    char destination[TAVRIN_ADDRESS_BYTES];
    tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination, sizeof destination);
    ASSERT_EQ(tavrin_media_capture(media.bob, pair.now_ms, bob_voice.data() + frame * 160, 160, &p),
              TAVRIN_STATUS_OK)
        << conference_error();
    if (p.len != 0) {
      // The packet is copied out of `storage` because the same buffer is filled again by the poll
      // below. It is delivered before the tick, so the conference already has it when it mixes
      // this frame.
      ASSERT_TRUE(pair.deliver(pair.bob, media.alice, MediaCallPair::copy_out(p))) << pair.failure;
    }

    const std::vector<int16_t> mic(alice_voice.begin() + frame * 320, alice_voice.begin() + (frame + 1) * 320);
    std::vector<int16_t> speaker(320);
    ASSERT_EQ(tick(conference, mic, &speaker), TAVRIN_STATUS_OK) << conference_error();
    heard_by_alice.insert(heard_by_alice.end(), speaker.begin(), speaker.end());
    // The queue is emptied after each tick, so bob has received this frame's packet before he
    // plays his next 160 samples.
    for (;;) {
      tavrin_handle_t from = 77;
      tavrin_media_packet_t q = MediaCallPair::packet_into(storage, destination, sizeof destination);
      ASSERT_EQ(tavrin_local_conference_poll_transmit(conference, &from, &q), TAVRIN_STATUS_OK) << conference_error();
      if (q.len == 0) break;
      ++packets;
      EXPECT_EQ(from, first);
      const OutPacket out = MediaCallPair::copy_out(q);
      ASSERT_EQ(out.destination, pair.bob.media);
      ASSERT_EQ(out.protocol, TAVRIN_TRANSPORT_UDP);
      ASSERT_TRUE(pair.deliver(pair.alice, media.bob, out)) << pair.failure;
    }
    std::vector<int16_t> played(160);
    ASSERT_EQ(tavrin_media_playback(media.bob, played.data(), played.size(), nullptr, nullptr), TAVRIN_STATUS_OK)
        << conference_error();
    heard_by_bob.insert(heard_by_bob.end(), played.begin(), played.end());
    pair.now_ms += 20;
  }
  EXPECT_EQ(packets, 50u) << "one packet per 20 ms tick";
  // The second half, past the jitter buffers' start.
  const std::span<const int16_t> bob_tail(heard_by_bob.end() - 4000, heard_by_bob.end());
  const std::span<const int16_t> alice_tail(heard_by_alice.end() - 8000, heard_by_alice.end());
  EXPECT_GT(tone_share(bob_tail, 500, 8000), 0.8) << "bob hears alice";
  EXPECT_GT(tone_share(alice_tail, 1500, 16000), 0.8) << "alice hears bob";
  // Each member gets the mix without its own voice. The two tones differ in frequency, so alice's
  // 500 Hz would show up in her speaker if it were mixed back to her.
  EXPECT_LT(tone_share(alice_tail, 500, 16000), 0.05) << "alice does not hear herself";
}

uint32_t mode_of(const std::string& path) {
  struct stat status {};
  // A file that cannot be examined gives a value no mode can have, since the mask below never lets
  // through more than 07777. The mask removes the file type and keeps the permission bits.
  if (::stat(path.c_str(), &status) != 0) return 0xFFFFFFFF;
  return status.st_mode & 07777;
}

// Format 0 is WAV and 1 is Ogg Opus; layout 1 is stereo. A rate of 0 leaves the choice to the
// library.
tavrin_recording_options_t recording_options(uint32_t format, uint32_t layout, uint32_t rate = 0) {
  tavrin_recording_options_t o{};
  o.size = sizeof o;
  o.format = format;
  o.layout = layout;
  o.sample_rate = rate;
  return o;
}

// The path goes over as a pointer and a length, so an empty string arrives as length 0 and is
// refused as not given.
uint32_t record(tavrin_handle_t conference, const std::string& path, const tavrin_recording_options_t* options) {
  return tavrin_local_conference_record_start(conference, path.data(), path.size(), options);
}

TEST_F(LocalConferenceOutputs, RecordingRefusals) {
  RunDirectory dir("tavrin-conf-rec");
  const tavrin_handle_t conference = create(conference_config(0, 0, 0));
  const std::string path = dir.file("mix.wav");
  const tavrin_recording_options_t wav = recording_options(0, 0);
  const tavrin_recording_options_t stereo = recording_options(0, 1);
  const tavrin_recording_options_t opus_44k = recording_options(1, 0, 44100);
  tavrin_recording_options_t shorter = wav;
  // This is a full record that claims to be shorter, so the refusal rests on the stated size
  // alone.
  shorter.size = 24;
  struct Row {
    const char* name;
    tavrin_handle_t conference;
    std::string path;
    const tavrin_recording_options_t* options;
    uint32_t status;
    std::string text;
  };
  // The order matters at the end: the stop is refused because nothing has started yet, and the
  // second start because the one before it succeeded.
  const Row rows[] = {
      {"no path", conference, "", &wav, 1, "path is required and was not given"},
      {"no options", conference, path, nullptr, 1, "tavrin_recording_options is null"},
      {"a short options record", conference, path, &shorter, 4,
       "tavrin_recording_options says it is 24 bytes and this build needs at least 32"},
      {"stereo, before the handle", TAVRIN_HANDLE_NONE, path, &stereo, 1,
       "a conference is recorded as one mix, in one channel, not in stereo"},
      {"Ogg Opus at 44100 Hz", TAVRIN_HANDLE_NONE, path, &opus_44k, 1,
       "a recording in this format cannot be written at 44100 Hz"},
      {"a missing directory", conference, dir.file("none/mix.wav"), &wav, 1,
       "path is \"" + dir.file("none/mix.wav") + "\", which cannot be written: "},
      {"nothing to stop", conference, "", nullptr, 9, "nothing is being recorded on this call"},
      {"the first recording", conference, path, &wav, 0, ""},
      {"a second one", conference, dir.file("second.wav"), &wav, 9, "this conference is already being recorded"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's name decides which function is called. If it were renamed here or in the table
    // alone, the row would become a start with no path and no options.
    const uint32_t status = std::string(row.name) == "nothing to stop" ? tavrin_local_conference_record_stop(row.conference)
                                                                       : record(row.conference, row.path, row.options);
    EXPECT_EQ(status, row.status) << conference_error();
    // Only the start of the message is compared, because the text for a missing directory goes on
    // with a reason that is not spelled out here. For a successful row the empty text matches
    // anything.
    EXPECT_EQ(conference_error().substr(0, row.text.size()), row.text);
  }
  EXPECT_EQ(mode_of(dir.file("second.wav")), 0xFFFFFFFFu) << "a refused start touches no file";
  EXPECT_EQ(conference_info(conference).recording, 1u) << "the first recording goes on";
}

// Recordings of the mix at the default rate, read back by other programs:
// a 16 kHz conference as WAV at 16000 Hz, a 32 kHz one as Ogg Opus at
// 48000 Hz; 25 ticks (500 ms) each with a call member. The files are 0600
// under umask 022.
TEST_F(LocalConferenceOutputs, RecordingsOfTheMix) {
  TAVRIN_REQUIRE_PROGRAM("soxi", "sox");
  TAVRIN_REQUIRE_PROGRAM("opusinfo", "opus-tools");
  RunDirectory dir("tavrin-conf-mix");
  struct Row {
    const char* name;
    uint32_t rate;
    uint32_t format;
    const char* file;
    std::string command;
    std::string expected;
    // Of the 500 ms mixed: the resampler to 48 kHz holds a few back.
    uint64_t least_recorded_ms;
  };
  const Row rows[] = {
      {"WAV of 16 kHz", 16000, 0, "mix.wav", "soxi -r", "16000\n", 500},
      {"Ogg Opus of 32 kHz", 32000, 1, "mix.opus", "opusinfo", "Original sample rate: 48000 Hz", 490},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const tavrin_handle_t conference = create(conference_config(0, 0, row.rate));
    // The first row's conference still exists and still holds the first call, so adding that call
    // again would be refused. The second row, with two conferences made, takes the second call.
    ASSERT_EQ(tavrin_local_conference_add(conference, made.size() == 1 ? first : second), TAVRIN_STATUS_OK)
        << conference_error();
    const std::string path = dir.file(row.file);
    const tavrin_recording_options_t options = recording_options(row.format, 0);
    // The umask belongs to the whole process, so it is set for the start alone. The status is kept
    // in a variable and checked after the mask is restored, since a failed ASSERT would return
    // before that.
    const mode_t old_mask = ::umask(022);
    const uint32_t started = record(conference, path, &options);
    ::umask(old_mask);
    ASSERT_EQ(started, TAVRIN_STATUS_OK) << conference_error();
    // A fiftieth of the rate is one 20 ms tick: 320 samples at 16 kHz and 640 at 32 kHz.
    const std::vector<int16_t> voice = tone(row.rate / 50, 400, 8000, row.rate);
    for (int i = 0; i < 25; ++i) {
      ASSERT_EQ(tick(conference, voice), TAVRIN_STATUS_OK) << conference_error();
      pair.now_ms += 20;
    }
    const tavrin_local_conference_info_t info = conference_info(conference);
    EXPECT_EQ(info.recording, 1u);
    EXPECT_GE(info.recorded_ms, row.least_recorded_ms);
    EXPECT_LE(info.recorded_ms, 500u);
    // The recording is stopped before the file is read back, so the other program sees it after
    // writing has ended.
    ASSERT_EQ(tavrin_local_conference_record_stop(conference), TAVRIN_STATUS_OK) << conference_error();
    EXPECT_EQ(conference_info(conference).recording, 0u);
    EXPECT_EQ(mode_of(path), 0600u);
    const CommandRun read = run_command(row.command + " '" + path + "' 2>&1");
    // The expected text is searched for rather than compared whole, and error output is included,
    // so a failure shows what the program printed.
    EXPECT_NE(read.output.find(row.expected), std::string::npos) << read.output;
  }
}

}  // namespace
}  // namespace tavrin::test
