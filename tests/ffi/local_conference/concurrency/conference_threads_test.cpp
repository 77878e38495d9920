// Local conferences across threads: a processor callback of a member's
// media, run inside the application's tick, that calls back into the
// conference, its stack and the media functions (each refused at once with
// status 6, never waiting), and four threads that for 200 rounds each tick
// a conference and drain its packets, add and remove a call, read and set
// the members' levels, and poll the stack and hang a member's call up, with
// a watchdog against deadlock. The ThreadSanitizer build runs it as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../conference_calls.hpp"
#include "support/deadlock_watchdog.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

// Carries the handles into the callback and its results back out. The test registers this struct
// by address as the processor's user data, so it has to stay alive while ticks can still run the
// processor. The handles are filled in before the first tick; the callback writes the rest from
// inside the tick.
struct Reentry {
  tavrin_handle_t conference = TAVRIN_HANDLE_NONE;
  tavrin_handle_t other = TAVRIN_HANDLE_NONE;
  tavrin_handle_t stack = TAVRIN_HANDLE_NONE;
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  tavrin_handle_t media = TAVRIN_HANDLE_NONE;
  // Status and error text of each attempt, in call order; the test compares the whole list at
  // once, so reordering the calls means reordering its expected list.
  std::vector<std::pair<uint32_t, std::string>> seen;
  bool done = false;
};

void from_inside_the_tick(const tavrin_processor_frame_t* frame, void* user_data) {
  auto* r = static_cast<Reentry*>(user_data);
  // The processor passes the audio through. Either buffer may be absent, and the copy stops at the
  // shorter length so neither is overrun.
  if (frame->out != nullptr && frame->near_end != nullptr) {
    for (size_t i = 0; i < frame->out_len && i < frame->near_end_len; ++i) frame->out[i] = frame->near_end[i];
  }
  if (r->done) return;
  // Set before the calls below, so another run of the processor, nested or in a later tick, only
  // copies audio and the list stays at one entry per attempt.
  r->done = true;
  // The error text is fetched right after its own call, since the next export replaces it: the
  // success in second place yields an empty text although the call before it failed.
  auto note = [&](uint32_t status) { r->seen.emplace_back(status, conference_error()); };
  tavrin_local_conference_info_t info{};
  info.size = sizeof info;
  note(tavrin_local_conference_info(r->conference, &info));
  // The other conference is not being ticked, so this one succeeds: the refusal belongs to the
  // conference in the tick, not to the whole thread.
  note(tavrin_local_conference_info(r->other, &info));
  note(tavrin_local_conference_record_stop(r->conference));
  note(tavrin_local_conference_destroy(r->conference));
  // Add and remove work through the stack as well, so they get the stack's refusal rather than the
  // tick's, even for the other conference, which is not in a tick.
  note(tavrin_local_conference_remove(r->conference, r->call));
  note(tavrin_local_conference_add(r->other, r->call));
  uint32_t state = 0;
  note(tavrin_call_state(r->stack, r->call, &state));
  tavrin_media_info_t media{};
  media.size = sizeof media;
  note(tavrin_media_info(r->media, &media));
}

using LocalConferenceThreads = ConferenceCalls;

TEST_F(LocalConferenceThreads, ACallbackInsideTheTickIsRefusedNotBlocked) {
  Reentry r;
  r.conference = create(conference_config(0, 0, 16000));
  r.other = create(conference_config(0, 0, 16000));
  r.stack = pair.alice.stack;
  r.call = first;
  ASSERT_EQ(tavrin_call_media(pair.alice.stack, first, &r.media), TAVRIN_STATUS_OK) << conference_error();
  ASSERT_EQ(tavrin_media_attach_processor(r.media, from_inside_the_tick, &r), TAVRIN_STATUS_OK) << conference_error();
  ASSERT_EQ(tavrin_local_conference_add(r.conference, first), TAVRIN_STATUS_OK) << conference_error();
  // One 20 ms frame at 16000 Hz: 16000 / 50 = 320 samples, the length a tick demands for this end.
  const std::vector<int16_t> mic(320, 100);
  {
    DeadlockWatchdog watchdog(30s, "a processor calling into its own conference");
    // Ticks until the processor has run, five at most, moving the virtual clock on by one 20 ms
    // frame each time.
    for (int i = 0; i < 5 && !r.done; ++i) {
      ASSERT_EQ(tick(r.conference, mic), TAVRIN_STATUS_OK) << conference_error();
      pair.now_ms += 20;
    }
  }
  ASSERT_TRUE(r.done) << "the member's processor never ran inside the tick";
  const std::string in_tick = "this thread is inside a tick of this conference, further down its own call stack";
  const std::string in_stack =
      "this thread is inside a frame of a call on this stack, and the stack's work may need that call's media: call "
      "into the stack once the frame is done";
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {6, in_tick},
      {0, ""},
      {6, in_tick},
      {6, "this thread is inside a tick of this conference"},
      {6, in_stack},
      {6, in_stack},
      {6, in_stack},
      {6,
       "this thread is inside a frame of a call's media (a processor, or a local conference's tick), and a media "
       "entry point called from there could wait on a frame that is waiting on this one; call it once the frame has "
       "returned"},
  };
  EXPECT_EQ(r.seen, expected);
  // The two members are this end and the first call, so the destroy and the remove tried from
  // inside left both in place.
  EXPECT_EQ(conference_info(r.conference).members, 2u) << "nothing the callback tried took effect";
  tavrin_media_release(r.media);
}

// Each of the four threads runs 200 rounds; statuses outside a thread's
// allowed set fail the test. The stack exports are tried again while another
// thread holds the stack, so every tick, add and poll succeeds.
TEST_F(LocalConferenceThreads, FourThreadsTickAddRemoveAndHangUp) {
  const tavrin_handle_t conference = create(conference_config(0, 0, 16000));
  ASSERT_EQ(tavrin_local_conference_add(conference, first), TAVRIN_STATUS_OK) << conference_error();
  constexpr int kRounds = 200;
  // Each counter is raised by one thread and read after the joins; the stray flag can be set from
  // all four.
  std::atomic<int> ticked{0}, added{0}, levels{0}, polled{0};
  std::atomic<bool> stray{false};
  std::mutex stray_mutex;
  std::vector<std::string> strays;
  // A stack export tried again while another thread holds the stack.
  auto unless_busy = [](auto call) {
    uint32_t status = call();
    // The retry is bounded, so a stack that stays busy ends as a reported status instead of an
    // endless loop.
    for (int tries = 0; status == TAVRIN_STATUS_BUSY && tries < 100000; ++tries) {
      std::this_thread::yield();
      status = call();
    }
    return status;
  };
  // True only for status 0. Another allowed status gives false without failing the test, so an add
  // that returns 9 is tolerated here but leaves its counter one short. Any other status is kept
  // with its text under the mutex, because the threads share the list.
  auto check = [&](const char* what, uint32_t status, std::initializer_list<uint32_t> allowed) {
    for (uint32_t ok : allowed) {
      if (status == ok) return status == 0;
    }
    stray = true;
    std::lock_guard lock(stray_mutex);
    strays.push_back(std::string(what) + " gave " + std::to_string(status) + ": " + conference_error());
    return false;
  };
  {
    DeadlockWatchdog watchdog(120s, "conference tick, add, levels and poll threads");
    std::thread ticking([&] {
      const std::vector<int16_t> mic(320, 500);
      std::vector<int16_t> speaker(320);
      std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
      char destination[TAVRIN_ADDRESS_BYTES];
      for (int i = 0; i < kRounds; ++i) {
        // The clock runs from 2000 to 2000 + 20 * 199 = 5980 ms, one frame per round.
        if (check("tick",
                  tavrin_local_conference_tick(conference, 2000 + 20 * static_cast<uint64_t>(i), mic.data(),
                                               mic.size(), speaker.data(), speaker.size(), nullptr),
                  {0})) {
          ++ticked;
        }
        for (;;) {
          tavrin_handle_t from = TAVRIN_HANDLE_NONE;
          tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination, sizeof destination);
          // Draining stops at a refused poll or at an empty packet. The packets are discarded,
          // each poll reusing the same storage.
          if (!check("poll_transmit", tavrin_local_conference_poll_transmit(conference, &from, &p), {0}) || p.len == 0)
            break;
        }
      }
    });
    std::thread adding([&] {
      for (int i = 0; i < kRounds; ++i) {
        // 9: the call's media ended; 3: the call is gone.
        if (check("add", unless_busy([&] { return tavrin_local_conference_add(conference, second); }), {0, 9, 3})) {
          ++added;
        }
        // Add and remove share a thread, so each add comes after the previous round's remove of
        // the same call.
        check("remove", unless_busy([&] { return tavrin_local_conference_remove(conference, second); }), {0, 9, 3});
      }
    });
    std::thread setting([&] {
      for (int i = 0; i < kRounds; ++i) {
        tavrin_local_conference_member_t m{};
        m.size = sizeof m;
        // The other threads change the member list meanwhile, so index 1 may be empty at this
        // moment and status 1 is accepted.
        check("member_at", tavrin_local_conference_member_at(conference, 1, &m), {0, 1});
        tavrin_local_conference_info_t info{};
        info.size = sizeof info;
        check("info", tavrin_local_conference_info(conference, &info), {0});
        // Gains run from 128 to 327. The first call is hung up halfway by the polling thread, so
        // status 9 is accepted and only some of these need to succeed.
        if (check("set_gain", tavrin_local_conference_set_gain(conference, first, 1, 128 + i), {0, 9})) ++levels;
        // The conference's own handle names this end, which stays a member throughout, so only
        // success is allowed.
        check("set_muted", tavrin_local_conference_set_muted(conference, conference, 2, i % 2), {0});
      }
    });
    std::thread polling([&] {
      for (int i = 0; i < kRounds; ++i) {
        const uint64_t now = 2000 + 20 * static_cast<uint64_t>(i);
        if (check("poll", unless_busy([&] { return tavrin_stack_poll(pair.alice.stack, now, nullptr); }), {0})) {
          ++polled;
        }
        // The hangup happens once, in round 100 at 4000 ms, so the other threads meet the call
        // both before and after it ends.
        if (i != kRounds / 2) continue;
        check("hangup", unless_busy([&] { return tavrin_call_hangup(pair.alice.stack, first, now); }), {0});
      }
    });
    // All four are joined inside the watchdog's scope, so a deadlock is caught here, and the list
    // of strays can then be read without its mutex.
    ticking.join();
    adding.join();
    setting.join();
    polling.join();
  }
  for (const std::string& s : strays) ADD_FAILURE() << s;
  EXPECT_FALSE(stray.load());
  EXPECT_EQ(ticked.load(), kRounds);
  EXPECT_EQ(added.load(), kRounds);
  EXPECT_GT(levels.load(), 0);
  EXPECT_EQ(polled.load(), kRounds);

  // The hung-up call's media ends with its BYE: the next tick drops it.
  pair.now_ms = 6100;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pair.step(20)) << pair.failure;
  ASSERT_EQ(tick(conference, std::vector<int16_t>(320)), TAVRIN_STATUS_OK) << conference_error();
  tavrin_local_conference_member_t m{};
  m.size = sizeof m;
  // Walks the members until an index past the last one is refused.
  for (size_t i = 0; tavrin_local_conference_member_at(conference, i, &m) == TAVRIN_STATUS_OK; ++i) {
    EXPECT_NE(m.member, first) << "the ended call is still a member at " << i;
  }
}

}  // namespace
}  // namespace tavrin::test
