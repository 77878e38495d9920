// Creating, describing, destroying and ticking local conferences on a stack
// with no calls: the config's defaults and limits, the first poll's event,
// every export's refusal of a handle that is not a live conference, a
// conference that outlives its stack, the tick's checks and a silent
// speaker, and a stack in device mode (an engine over the loopback backend
// with recording pumps) whose audio thread takes the conference.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "audio/device_engine.hpp"
#include "ffi/stack.hpp"
#include "support/audio_doubles.hpp"
#include "conference_fixture.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

using LocalConferenceExports = ConferenceStack;

// Runs a table of configs through creation and compares either the resulting info or the refusal.
// Zeros select the defaults: 16 places, this end in, 16000 Hz. The rows at 1024 and 1025 members
// sit on both sides of the limit.
TEST_F(LocalConferenceExports, CreateReadsTheConfig) {
  struct Row {
    const char* name;
    uint32_t max_members, local, sample_rate;
    uint32_t status;
    const char* text;
    // These default to zero so that the refused rows can stop after their text; they are not
    // compared for a refusal.
    uint32_t members = 0, capacity = 0, is_local = 0, rate = 0, frame = 0;
  };
  const Row rows[] = {
      {"zeros", 0, 0, 0, 0, "", 1, 16, 1, 16000, 320},
      {"1024 members", 1024, 0, 0, 0, "", 1, 1024, 1, 16000, 320},
      {"local 7 is in", 4, 7, 8000, 0, "", 1, 4, 1, 8000, 160},
      {"32 kHz", 0, TAVRIN_TOGGLE_ON, 32000, 0, "", 1, 16, 1, 32000, 640},
      {"48 kHz", 0, 0, 48000, 0, "", 1, 16, 1, 48000, 960},
      {"this end out ignores the rate", 0, TAVRIN_TOGGLE_OFF, 12345, 0, "", 0, 16, 0, 16000, 320},
      {"1025 members", 1025, 0, 0, 23, "the conference holds 1025 members and has no place left"},
      {"44100 Hz", 0, 0, 44100, 23,
       "a conference mixes 8, 16, 32 and 48 kHz with frames of up to 60 ms, and this is 44100 Hz with frames of 0 "
       "samples"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const tavrin_local_conference_config_t c = conference_config(row.max_members, row.local, row.sample_rate);
    // A marker value that shows whether a refused creation wrote to its output.
    tavrin_handle_t conference = 77;
    ASSERT_EQ(tavrin_local_conference_create(stack, &c, &conference), row.status) << conference_error();
    if (row.status != 0) {
      EXPECT_EQ(conference_error(), row.text);
      EXPECT_EQ(conference, 77u) << "a refusal leaves the output as it was";
      continue;
    }
    // The export is called directly here, so the handle has to be listed by hand for the teardown
    // to destroy it.
    made.push_back(conference);
    // The shift binds tighter than the mask, so this reads the four bits above the low 32.
    EXPECT_EQ(conference >> 32 & 0xF, 8u) << "kind 8, a local conference";
    const tavrin_local_conference_info_t info = conference_info(conference);
    EXPECT_EQ(info.size, 56u);
    EXPECT_EQ(info.members, row.members);
    EXPECT_EQ(info.capacity, row.capacity);
    EXPECT_EQ(info.local, row.is_local);
    EXPECT_EQ(info.sample_rate, row.rate);
    // A frame is 20 ms, the rate divided by 50: 8000 gives 160 samples and 48000 gives 960.
    EXPECT_EQ(info.frame_samples, row.frame);
    EXPECT_EQ(info.talkers, 0u);
    EXPECT_EQ(info.recording, 0u);
    EXPECT_EQ(info.packets_dropped, 0u);
  }
}

TEST_F(LocalConferenceExports, ConfigSizeRuleAndOutput) {
  // A 32-byte record: the 8 bytes past this build's 24 must be zero.
  alignas(8) uint8_t longer[32] = {};
  tavrin_local_conference_config_t c = conference_config(0, 0, 0);
  // The record claims 32 bytes while the copy below fills only 24, so the last 8 keep their zeros
  // and the longer record is accepted.
  c.size = sizeof longer;
  std::memcpy(longer, &c, sizeof c);
  tavrin_handle_t conference = TAVRIN_HANDLE_NONE;
  auto* record = reinterpret_cast<tavrin_local_conference_config_t*>(longer);
  ASSERT_EQ(tavrin_local_conference_create(stack, record, &conference), TAVRIN_STATUS_OK) << conference_error();
  made.push_back(conference);
  // One nonzero byte at the very end of the unknown tail is enough for the refusal.
  longer[31] = 1;
  EXPECT_EQ(tavrin_local_conference_create(stack, record, &conference), 11u);
  EXPECT_EQ(conference_error(),
            "tavrin_local_conference_config carries 8 bytes this build does not know, and they are not zero, so "
            "something was set that nothing here reads");
  // Now the opposite case: a record shorter than the 24 bytes needed is refused with its own
  // status.
  c.size = 16;
  EXPECT_EQ(tavrin_local_conference_create(stack, &c, &conference), 4u);
  EXPECT_EQ(conference_error(), "tavrin_local_conference_config says it is 16 bytes and this build needs at least 24");
  EXPECT_EQ(tavrin_local_conference_create(stack, nullptr, &conference), 1u);
  EXPECT_EQ(conference_error(), "tavrin_local_conference_config is null");
  // The size is made valid again, so that the null output is the only thing wrong with the next
  // call.
  c.size = sizeof c;
  EXPECT_EQ(tavrin_local_conference_create(stack, &c, nullptr), 1u);
  EXPECT_EQ(conference_error(), "out_conference is null");

  // The info record: the caller's bytes past 56 are zeroed, and a short
  // record is refused before the handle.
  alignas(8) uint8_t wide[64];
  // Filled with a nonzero pattern, so zeros found later past byte 56 must have been written by the
  // call.
  std::memset(wide, 0xAB, sizeof wide);
  tavrin_local_conference_info_t probe{};
  probe.size = sizeof wide;
  // Only the size field is copied in; the other bytes keep the pattern.
  std::memcpy(wide, &probe, sizeof probe.size);
  auto* info = reinterpret_cast<tavrin_local_conference_info_t*>(wide);
  ASSERT_EQ(tavrin_local_conference_info(conference, info), TAVRIN_STATUS_OK) << conference_error();
  EXPECT_EQ(info->size, 56u);
  // Bytes 56 to 63, the part of the caller's record this build has no fields for.
  for (size_t i = 56; i < sizeof wide; ++i) EXPECT_EQ(wide[i], 0) << "byte " << i;
  // Both the size and the handle are bad in the next call, and status 4 instead of 2 shows that
  // the size is checked first.
  info->size = 48;
  EXPECT_EQ(tavrin_local_conference_info(TAVRIN_HANDLE_NONE, info), 4u);
  EXPECT_EQ(conference_error(), "tavrin_local_conference_info says it is 48 bytes and this build needs at least 56");
}

TEST_F(LocalConferenceExports, FirstPollAnnouncesThisEnd) {
  // Two conferences on one stack, with and without this end, so that the single event can be
  // traced to the right one.
  const tavrin_handle_t with_me = create(conference_config(0, 0, 0));
  const tavrin_handle_t without = create(conference_config(0, TAVRIN_TOGGLE_OFF, 0));
  poll(10);
  ASSERT_EQ(conference_events.size(), 1u) << "a conference without this end has nobody to announce";
  const tavrin_local_conference_event_t& event = conference_events[0];
  EXPECT_EQ(event.conference, with_me);
  EXPECT_EQ(event.change, TAVRIN_LOCAL_CONFERENCE_CHANGE_JOINED);
  EXPECT_EQ(event.member, with_me) << "this end is named by the conference's own handle";
  EXPECT_EQ(event.members, 1u);
  // The join is announced once: a second poll adds no event.
  poll(20);
  EXPECT_EQ(conference_events.size(), 1u);
  EXPECT_NE(with_me, without);
}

// Every export given something that is not a live conference: the handle
// refusal, and nothing written.
TEST_F(LocalConferenceExports, EveryExportRefusesWhatIsNotALiveConference) {
  const tavrin_handle_t gone = create(conference_config(0, 0, 0));
  ASSERT_EQ(tavrin_local_conference_destroy(gone), TAVRIN_STATUS_OK);
  made.clear();
  // Created straight after the destroy so that it takes over the freed slot. The stale handle then
  // points at a slot in use, and only the rest of its bits can tell the two apart.
  const tavrin_handle_t live = create(conference_config(0, 0, 0));
  // The low 24 bits are the slot number, which both handles share.
  ASSERT_EQ(live & 0xFFFFFF, gone & 0xFFFFFF) << "the freed slot is reused, under a new generation";
  ASSERT_NE(live, gone);

  // Shared as the output of the talker and transmit calls; it must still hold 77 once all the
  // combinations have run.
  uint64_t out = 77;
  std::vector<int16_t> speaker(320, 1234);
  std::vector<int16_t> mic(320, 0);
  std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
  const std::string path = "/tmp/never-written-by-a-refusal.wav";
  tavrin_recording_options_t options{};
  options.size = sizeof options;
  // Wraps an export so that only the handle varies. The lambdas that use a local output record
  // also check that its marker value survived.
  struct Export {
    const char* name;
    std::function<uint32_t(tavrin_handle_t)> call;
  };
  // Add and remove get no call handle either, yet the refusal expected is the conference handle's,
  // which shows that it is looked at first.
  const std::vector<Export> exports = {
      {"destroy", [](tavrin_handle_t h) { return tavrin_local_conference_destroy(h); }},
      {"add", [&](tavrin_handle_t h) { return tavrin_local_conference_add(h, TAVRIN_HANDLE_NONE); }},
      {"remove", [&](tavrin_handle_t h) { return tavrin_local_conference_remove(h, TAVRIN_HANDLE_NONE); }},
      {"info",
       [&](tavrin_handle_t h) {
         tavrin_local_conference_info_t info{};
         info.size = sizeof info;
         info.members = 77;
         uint32_t status = tavrin_local_conference_info(h, &info);
         EXPECT_EQ(info.members, 77u);
         return status;
       }},
      {"member_at",
       [&](tavrin_handle_t h) {
         tavrin_local_conference_member_t m{};
         m.size = sizeof m;
         m.member = 77;
         uint32_t status = tavrin_local_conference_member_at(h, 0, &m);
         EXPECT_EQ(m.member, 77u);
         return status;
       }},
      {"talker_at", [&](tavrin_handle_t h) { return tavrin_local_conference_talker_at(h, 0, &out); }},
      {"set_gain", [&](tavrin_handle_t h) { return tavrin_local_conference_set_gain(h, h, 1, 256); }},
      {"set_muted", [&](tavrin_handle_t h) { return tavrin_local_conference_set_muted(h, h, 2, 1); }},
      {"poll_transmit",
       [&](tavrin_handle_t h) {
         tavrin_media_packet_t p{};
         p.size = sizeof p;
         p.data = storage.data();
         p.capacity = storage.size();
         p.len = 55;
         uint32_t status = tavrin_local_conference_poll_transmit(h, &out, &p);
         EXPECT_EQ(p.len, 55u);
         return status;
       }},
      {"record_start",
       [&](tavrin_handle_t h) { return tavrin_local_conference_record_start(h, path.data(), path.size(), &options); }},
      {"record_stop", [](tavrin_handle_t h) { return tavrin_local_conference_record_stop(h); }},
      {"tick",
       [&](tavrin_handle_t h) {
         size_t frame = 5;
         uint32_t status =
             tavrin_local_conference_tick(h, 100, mic.data(), mic.size(), speaker.data(), speaker.size(), &frame);
         EXPECT_EQ(frame, 5u);
         return status;
       }},
  };
  struct Bad {
    const char* name;
    tavrin_handle_t handle;
    uint32_t status;
    const char* text;
  };
  // The bad handles differ in what is wrong. The third keeps the upper bits of a real handle and
  // swaps in slot 0xFFFFF0; the fourth flips bit 24 of the live one. Only the destroyed handle
  // gets status 3, for something that did exist; the others get 2.
  const Bad bad[] = {
      {"none", TAVRIN_HANDLE_NONE, 2, "not a handle from this library"},
      {"a stack", stack, 2, "this handle names a stack, and that is not what was asked for here"},
      {"a slot past the registry", (gone & ~uint64_t{0xFFFFFF}) | 0xFFFFF0, 2, "not a handle from this library"},
      {"another stack tag", live ^ (uint64_t{1} << 24), 2, "not a handle from this library"},
      {"destroyed", gone, 3, "what the handle named is gone"},
  };
  // Five handles against twelve exports, 60 refusals in all. The destroy export is among them, so
  // it must also leave the stack alive when given the stack's handle.
  for (const Bad& handle : bad) {
    for (const Export& e : exports) {
      SCOPED_TRACE(std::string(e.name) + " with " + handle.name);
      EXPECT_EQ(e.call(handle.handle), handle.status);
      EXPECT_EQ(conference_error(), handle.text);
    }
  }
  EXPECT_EQ(out, 77u);
  for (int16_t s : speaker) ASSERT_EQ(s, 1234);
  // This end is still its only member, although the stale handle for the same slot went through
  // destroy.
  EXPECT_EQ(conference_info(live).members, 1u) << "the live conference in the reused slot is untouched";

  // The other direction: a conference handle where a media or call handle
  // belongs.
  EXPECT_EQ(tavrin_media_record_stop(live), 2u);
  EXPECT_EQ(conference_error(), "this handle names a local conference, and that is not what was asked for here");
  uint32_t state = 0;
  EXPECT_EQ(tavrin_call_state(stack, live, &state), 2u);
  EXPECT_EQ(conference_error(), "this handle names a local conference, and that is not what was asked for here");
}

TEST_F(LocalConferenceExports, AConferenceOutlivesItsStack) {
  const tavrin_handle_t conference = create(conference_config(0, TAVRIN_TOGGLE_OFF, 0));
  // Destroyed while the conference still exists; the tick and the info below must then work
  // without the stack.
  ASSERT_EQ(tavrin_stack_destroy(stack), TAVRIN_STATUS_OK);
  const tavrin_handle_t old_stack = stack;
  // Reset so that the teardown does not destroy the stack a second time.
  stack = TAVRIN_HANDLE_NONE;
  std::vector<int16_t> speaker(320, 1234);
  // This end is out of the conference, so the tick needs no microphone and takes a null one of
  // length 0.
  EXPECT_EQ(tavrin_local_conference_tick(conference, 20, nullptr, 0, speaker.data(), speaker.size(), nullptr),
            TAVRIN_STATUS_OK)
      << conference_error();
  EXPECT_EQ(conference_info(conference).frame_samples, 320u);
  EXPECT_EQ(tavrin_local_conference_add(conference, old_stack), 3u) << "add needs the stack, which is gone";
  EXPECT_EQ(conference_error(), "what the handle named is gone");
  EXPECT_EQ(tavrin_local_conference_destroy(conference), TAVRIN_STATUS_OK) << conference_error();
  // A second destroy is refused like any other use of a handle whose object is gone.
  EXPECT_EQ(tavrin_local_conference_destroy(conference), 3u);
  EXPECT_EQ(conference_error(), "what the handle named is gone");
  made.clear();
}

using LocalConferenceTicks = ConferenceStack;

TEST_F(LocalConferenceTicks, ChecksAndFrames) {
  const tavrin_handle_t conference = create(conference_config(0, 0, 16000));
  std::vector<int16_t> mic(320, 1000), short_mic(160, 1000);
  struct Row {
    const char* name;
    const int16_t* mic;
    size_t mic_len;
    bool speaker;
    size_t capacity;
    uint64_t now_ms;
    uint32_t status;
    const char* text;
    size_t frame;  // what out_frame_samples holds afterwards (5: untouched)
  };
  // The last column tells which refusals still report the frame size. A wrong microphone length or
  // a small speaker writes 320, so the caller can correct its buffers; null pointers and the
  // overflowing clock leave the 5 in place.
  const Row rows[] = {
      {"one frame", mic.data(), 320, true, 320, 20, 0, "", 320},
      {"a larger speaker", mic.data(), 320, true, 400, 40, 0, "", 320},
      {"speaker of 100", mic.data(), 320, true, 100, 60, 5, "a frame is 320 samples and there is room for 100", 320},
      {"mic of 160", short_mic.data(), 160, true, 320, 60, 1,
       "this end's frame in a conference is 320 samples, and 160 were given", 320},
      {"no mic", nullptr, 0, true, 320, 60, 1, "this end's frame in a conference is 320 samples, and 0 were given",
       320},
      {"null mic with a length", nullptr, 320, true, 320, 60, 1, "mic is null", 5},
      {"null speaker with a capacity", mic.data(), 320, false, 320, 60, 1, "speaker is null", 5},
      {"a clock that overflows", mic.data(), 320, true, 320, UINT64_MAX, 1,
       "now_ms is 18446744073709551615, which is further ahead than a clock reaches", 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Larger than a frame, and at least as large as each capacity in the table, so a write past
    // the allowed part lands in a marked sample and is noticed.
    std::vector<int16_t> speaker(400, 1234);
    size_t frame = 5;
    EXPECT_EQ(tavrin_local_conference_tick(conference, row.now_ms, row.mic, row.mic_len,
                                           row.speaker ? speaker.data() : nullptr, row.capacity, &frame),
              row.status)
        << conference_error();
    EXPECT_EQ(frame, row.frame);
    if (row.status != 0) {
      EXPECT_EQ(conference_error(), row.text);
      for (int16_t s : speaker) ASSERT_EQ(s, 1234) << "a refused tick writes no speaker";
    } else {
      // Alone in the mix, this end hears nobody: a frame of silence, and
      // nothing past it.
      for (size_t i = 0; i < 320; ++i) ASSERT_EQ(speaker[i], 0) << i;
      // With a capacity of 400 the samples from 320 to 399 must stay as they were: only one frame
      // is written, not the whole room.
      for (size_t i = 320; i < speaker.size(); ++i) ASSERT_EQ(speaker[i], 1234) << i;
    }
  }
}

TEST_F(LocalConferenceTicks, WithoutThisEndTheSpeakerIsSilent) {
  const tavrin_handle_t conference = create(conference_config(0, TAVRIN_TOGGLE_OFF, 0));
  // A length that fits no frame and a loud constant value: without this end the microphone's
  // length is not checked, and none of its sound may reach the speaker.
  std::vector<int16_t> ignored(999, 5000);
  for (const auto& [mic, len] : {std::pair<const int16_t*, size_t>{nullptr, 0}, {ignored.data(), ignored.size()}}) {
    std::vector<int16_t> speaker(320, 1234);
    ASSERT_EQ(tavrin_local_conference_tick(conference, 20, mic, len, speaker.data(), speaker.size(), nullptr),
              TAVRIN_STATUS_OK)
        << conference_error();
    for (int16_t s : speaker) ASSERT_EQ(s, 0);
  }
}

// A stack with an audio device engine: the engine's pump takes the
// conference as a participant under its handle, the application's tick is
// refused, and destroy takes it out. An engine whose pump cannot start
// leaves no conference behind.
class LocalConferenceDevice : public ConferenceStack {
 protected:
  void SetUp() override {
    // The stack has to exist before an engine can be attached, and the engine is attached before a
    // test creates its first conference.
    ConferenceStack::SetUp();
    audio::AudioEngineConfig config;
    auto engine = std::make_shared<RigEngine>(
        config, std::make_shared<audio::SharedBackend>(std::make_unique<audio::LoopbackBackend>(control_)),
        pumps_.launcher(), std::make_unique<DroppingSink>());
    // A plain pointer kept for inspection, taken before the ownership moves to the stack. It is
    // usable only as long as the stack holds the engine.
    engine_ = engine.get();
    // The engine is set on the C++ stack object behind the handle, so the handle is resolved in
    // the registry first.
    auto held = ffi::stack_registry().resolve(stack);
    ASSERT_TRUE(held.has_value());
    (*held)->set_audio_engine(std::move(engine));
  }
  void TearDown() override {
    // The base teardown destroys the conferences and the stack first; the loopback control is
    // released after that, and is still alive because the fixture shares its ownership.
    ConferenceStack::TearDown();
    control_->release_hangs();
  }

  std::shared_ptr<audio::LoopbackControl> control_ = std::make_shared<audio::LoopbackControl>();
  RecordingPumps pumps_;
  audio::DeviceEngine* engine_ = nullptr;
};

using LocalConferenceTicksDevice = LocalConferenceDevice;

TEST_F(LocalConferenceTicksDevice, ThePumpTicksAndTheApplicationCannot) {
  const tavrin_handle_t conference = create(conference_config(0, 0, 0));
  ASSERT_NE(conference, TAVRIN_HANDLE_NONE);
  {
    // The engine's keys are read under its mutex, and the inner scope lets go of it before the
    // test waits for the pump.
    std::lock_guard lock(engine_->mutex());
    // The key is the conference's own handle, so no separate number has to be mapped.
    EXPECT_EQ(engine_->known_keys(), std::vector<uint64_t>{conference});
  }
  ASSERT_TRUE(pumps_.wait_for_entries(1));
  std::vector<int16_t> speaker(320, 1234);
  std::vector<int16_t> mic(320, 0);
  // The buffers are a full valid frame, so device mode is the only reason left for status 9.
  EXPECT_EQ(tavrin_local_conference_tick(conference, 20, mic.data(), mic.size(), speaker.data(), speaker.size(),
                                         nullptr),
            9u);
  EXPECT_EQ(conference_error(), "the audio engine ticks a conference on a stack in device mode");
  // A null microphone with a length of 5 breaks two rules at once; status 1 instead of 9 fixes the
  // order of the checks.
  EXPECT_EQ(tavrin_local_conference_tick(conference, 20, nullptr, 5, speaker.data(), speaker.size(), nullptr), 1u)
      << "the null checks come first";
  EXPECT_EQ(tavrin_local_conference_destroy(conference), TAVRIN_STATUS_OK) << conference_error();
  made.clear();
  std::lock_guard lock(engine_->mutex());
  // Destroying the conference must also have removed its key, or the engine would keep a
  // participant that is gone.
  EXPECT_TRUE(engine_->known_keys().empty());
}

TEST_F(LocalConferenceTicksDevice, AnEngineThatCannotStartRefusesTheConference) {
  // Set before the creation, because creating a conference in device mode is what starts the pump.
  pumps_.refuse = true;
  const tavrin_local_conference_config_t c = conference_config(0, 0, 0);
  tavrin_handle_t conference = 77;
  // The export is called directly, since the fixture's helper expects a success.
  EXPECT_EQ(tavrin_local_conference_create(stack, &c, &conference), 14u);
  EXPECT_EQ(conference_error(), "the audio engine could not open its devices for the conference");
  EXPECT_EQ(conference, 77u);
  {
    std::lock_guard lock(engine_->mutex());
    // A failed start has to be undone completely: the key may remain neither among the known ones
    // nor among those still pending.
    EXPECT_TRUE(engine_->known_keys().empty());
    EXPECT_TRUE(engine_->pending_keys().empty());
  }
  // This config includes this end, so a conference that had stayed listed on the stack would
  // announce its join on this first poll.
  poll(10);
  EXPECT_TRUE(conference_events.empty()) << "a refused conference is listed nowhere";
}

}  // namespace
}  // namespace tavrin::test
