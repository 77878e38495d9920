// Media exports from many threads at once: two pairs of stacks, each with a
// PCMU call, and eight threads that mint media handles of the two calls
// (half of them alice's end first, half bob's), capture and carry frames to
// the other end, play frames, poll RTCP, mix alice's ends of the two calls
// (half of them as this call and the other, half the other way round, so
// that the two calls' media are held in both orders of their handles) and
// release and mint their handles again, while the main thread polls the four stacks and carries their
// signalling, and hangs up one call after about a second and the other
// after about two. Every status a thread sees is one the interface allows
// at that point (the ended text once a call is over, busy while the stack
// is being polled when it mints); no thread waits for ever (a watchdog
// fails the test after 60 s); ThreadSanitizer runs it for races. Runs about
// three seconds of wall time.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/media_call_pair.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

// What a thread needs of one call, copied before the threads start.
struct SharedCall {
  tavrin_handle_t alice_stack, alice_call, bob_stack, bob_call;
  std::string alice_media, bob_media;
};

struct Tally {
  uint64_t captured = 0;   // captures that sent a packet
  uint64_t carried = 0;    // packets the other end took
  uint64_t played = 0;
  uint64_t mixed = 0;
  uint64_t minted = 0;
  uint64_t ended = 0;      // refusals with the ended text
  uint64_t busy_mints = 0;
  std::vector<std::string> unexpected;
};

std::string error_text() { return MediaCallPair::last_error(); }

constexpr const char* kEnded =
    "this call's media has ended: the call is over or its stack was destroyed, and all that is left to do with the "
    "handle is release it";

// A mint of a media handle; busy while the stack is being polled is tried
// again; a call that ended gives none.
tavrin_handle_t mint(tavrin_handle_t stack, tavrin_handle_t call, Tally& tally) {
  for (;;) {
    tavrin_handle_t media = TAVRIN_HANDLE_NONE;
    const uint32_t status = tavrin_call_media(stack, call, &media);
    if (status == TAVRIN_STATUS_OK) {
      ++tally.minted;
      return media;
    }
    if (status == TAVRIN_STATUS_BUSY) {
      ++tally.busy_mints;
      std::this_thread::yield();
      continue;
    }
    // The call is over: its handle is gone, or its media is.
    if (status != TAVRIN_STATUS_STALE_HANDLE && status != TAVRIN_STATUS_WRONG_STATE) {
      tally.unexpected.push_back("mint: " + std::to_string(status) + " " + error_text());
    }
    return TAVRIN_HANDLE_NONE;
  }
}

// Refusals a frame export may give once its call is over; anything else is
// noted.
bool note(uint32_t status, const char* what, Tally& tally) {
  if (status == TAVRIN_STATUS_OK) return true;
  if (status == TAVRIN_STATUS_WRONG_STATE && error_text() == kEnded) {
    ++tally.ended;
  } else {
    tally.unexpected.push_back(std::string(what) + ": " + std::to_string(status) + " " + error_text());
  }
  return false;
}

void run_thread(const SharedCall& call, const SharedCall& other, bool alice_first, const std::atomic<uint64_t>& now,
                const std::atomic<bool>& stop, Tally& tally) {
  std::vector<int16_t> frame(160);
  for (size_t k = 0; k < frame.size(); ++k) frame[k] = static_cast<int16_t>((k % 8) * 1000 - 4000);
  std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
  std::vector<int16_t> played(160);
  std::vector<uint8_t> storage_other(TAVRIN_MEDIA_PACKET_BYTES);
  char destination[TAVRIN_ADDRESS_BYTES];
  bool over = false;
  while (!stop.load() && !over) {
    // Opposite orders in different threads.
    tavrin_handle_t first = alice_first ? mint(call.alice_stack, call.alice_call, tally)
                                        : mint(call.bob_stack, call.bob_call, tally);
    tavrin_handle_t second = alice_first ? mint(call.bob_stack, call.bob_call, tally)
                                         : mint(call.alice_stack, call.alice_call, tally);
    const tavrin_handle_t at_alice = alice_first ? first : second;
    const tavrin_handle_t at_bob = alice_first ? second : first;
    if (at_alice == TAVRIN_HANDLE_NONE || at_bob == TAVRIN_HANDLE_NONE) over = true;
    // alice's end of the other call, for the mix; none once that call ended.
    tavrin_handle_t mixer = over ? TAVRIN_HANDLE_NONE : mint(other.alice_stack, other.alice_call, tally);
    for (int round = 0; round < 20 && !over && !stop.load(); ++round) {
      const uint64_t at = now.load();
      for (bool from_alice : {true, false}) {
        tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination, sizeof destination);
        if (!note(tavrin_media_capture(from_alice ? at_alice : at_bob, at, frame.data(), frame.size(), &p), "capture",
                  tally)) {
          over = true;
          break;
        }
        if (p.len > 0) {
          ++tally.captured;
          const std::string& source = from_alice ? call.alice_media : call.bob_media;
          uint32_t outcome = 99;
          if (!note(tavrin_media_receive(from_alice ? at_bob : at_alice, p.data, p.len, source.c_str(), source.size(),
                                         at, &outcome),
                    "receive", tally)) {
            over = true;
            break;
          }
          if (outcome == 1) ++tally.carried;
        }
        if (!note(tavrin_media_playback(from_alice ? at_alice : at_bob, played.data(), played.size(), nullptr, nullptr),
                  "playback", tally)) {
          over = true;
          break;
        }
        ++tally.played;
        tavrin_media_packet_t r = MediaCallPair::packet_into(storage, nullptr, 0);
        if (!note(tavrin_media_poll_rtcp(from_alice ? at_alice : at_bob, at, &r), "poll_rtcp", tally)) {
          over = true;
          break;
        }
      }
      if (!over && mixer != TAVRIN_HANDLE_NONE) {
        tavrin_media_packet_t pa = MediaCallPair::packet_into(storage, destination, sizeof destination);
        tavrin_media_packet_t pb = MediaCallPair::packet_into(storage_other, nullptr, 0);
        const tavrin_handle_t a = alice_first ? at_alice : mixer;
        const tavrin_handle_t b = alice_first ? mixer : at_alice;
        if (note(tavrin_media_mix(a, b, at, frame.data(), frame.size(), played.data(), played.size(), &pa, &pb), "mix",
                 tally)) {
          ++tally.mixed;
        } else {
          // One of the two calls is over; without the other one the mix is.
          tavrin_media_release(mixer);
          mixer = TAVRIN_HANDLE_NONE;
        }
      }
    }
    for (tavrin_handle_t media : {first, second, mixer}) {
      if (media == TAVRIN_HANDLE_NONE) continue;
      const uint32_t status = tavrin_media_release(media);
      if (status != TAVRIN_STATUS_OK) tally.unexpected.push_back("release: " + std::to_string(status));
    }
  }
}

TEST(MediaExportsStress, EightThreadsDriveSharedCallsWhileTheStacksArePolledAndTheCallsEnd) {
  std::array<std::unique_ptr<MediaCallPair>, 2> pairs;
  std::vector<SharedCall> calls;
  for (auto& pair : pairs) {
    pair = std::make_unique<MediaCallPair>();
    ASSERT_TRUE(pair->create()) << pair->failure;
    ASSERT_TRUE(pair->connect(CallShape{})) << pair->failure;
    calls.push_back({pair->alice.stack, pair->alice.call, pair->bob.stack, pair->bob.call, pair->alice.media,
                     pair->bob.media});
  }
  std::atomic<uint64_t> now{pairs[0]->now_ms};
  std::atomic<bool> stop{false};
  std::array<Tally, 8> tallies;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < tallies.size(); ++t) {
    threads.emplace_back(run_thread, std::cref(calls[t % 2]), std::cref(calls[(t + 1) % 2]), (t / 2) % 2 == 0,
                         std::cref(now), std::cref(stop), std::ref(tallies[t]));
  }

  // The main thread: the stacks polled and their signalling carried in
  // virtual steps of 20 ms, paced to real time; one call hung up after 50
  // steps, the other after 100; 150 steps in all.
  std::promise<void> done;
  std::thread watchdog([future = done.get_future()]() mutable {
    if (future.wait_for(60s) != std::future_status::ready) {
      std::fprintf(stderr, "MediaExportsStress: no progress for 60 s, a deadlock\n");
      std::abort();
    }
  });
  // A failure here stops the threads before the test returns.
  bool going = true;
  for (int step = 1; step <= 150 && going; ++step) {
    for (auto& pair : pairs) {
      pair->now_ms = now.load() + 20;
      if (!pair->step(0)) {
        ADD_FAILURE() << pair->failure;
        going = false;
      }
    }
    now.store(now.load() + 20);
    if (step == 50 || step == 100) {
      MediaCallPair& ending = *pairs[step == 50 ? 0 : 1];
      uint32_t status = TAVRIN_STATUS_BUSY;
      while (status == TAVRIN_STATUS_BUSY) status = tavrin_call_hangup(ending.alice.stack, ending.alice.call, now.load());
      EXPECT_EQ(status, TAVRIN_STATUS_OK) << error_text();
    }
    std::this_thread::sleep_for(20ms);
  }
  // The BYE's answer and the ends of both calls.
  for (int step = 0; step < 25 && going; ++step) {
    for (auto& pair : pairs) going = going && pair->step(20);
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  done.set_value();
  watchdog.join();

  for (auto& pair : pairs) {
    EXPECT_EQ(pair->alice.count(TAVRIN_EVENT_KIND_CALL_ENDED), 1u);
    EXPECT_EQ(pair->bob.count(TAVRIN_EVENT_KIND_CALL_ENDED), 1u);
  }
  uint64_t captured = 0, carried = 0, ended = 0, mixed = 0;
  for (size_t t = 0; t < tallies.size(); ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const Tally& tally = tallies[t];
    EXPECT_TRUE(tally.unexpected.empty()) << tally.unexpected.front();
    EXPECT_GT(tally.minted, 2u);
    EXPECT_GT(tally.played, 0u);
    captured += tally.captured;
    carried += tally.carried;
    ended += tally.ended;
    mixed += tally.mixed;
  }
  // Work got done on every call, and the threads saw the calls end.
  EXPECT_GT(captured, 100u);
  EXPECT_GT(carried, 50u);
  EXPECT_GT(ended, 0u);
  EXPECT_GT(mixed, 50u);
  std::printf("captured %llu, carried %llu, mixed %llu, ended refusals %llu\n",
              static_cast<unsigned long long>(captured), static_cast<unsigned long long>(carried),
              static_cast<unsigned long long>(mixed), static_cast<unsigned long long>(ended));
}

}  // namespace
}  // namespace tavrin::test
