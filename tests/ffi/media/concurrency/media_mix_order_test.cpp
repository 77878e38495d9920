// tavrin_media_mix from two threads over the same two calls' media (alice's
// and bob's ends of one PCMU call), each thread with handles of its own
// whose values order the two ends oppositely: one mixes (alice, bob) with
// alice's handle the lower, the other (bob, alice) with bob's the lower,
// 500 frames each, while a third mixes alice's end with itself through two
// handles. Locked in the order of the handles' values (or of the
// arguments), the first two would each hold one end's media and wait on the
// other's; taken in the order the two sessions were made, every mix goes
// through (a watchdog aborts after 60 s) and ThreadSanitizer sees no
// lock-order inversion. The same call through two handles is refused busy
// every time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/deadlock_watchdog.hpp"
#include "support/media_call_pair.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

constexpr int kFrames = 500;

uint32_t mix_once(tavrin_handle_t a, tavrin_handle_t b, uint64_t now_ms) {
  const std::vector<int16_t> mic(160, 2500);
  std::vector<int16_t> local(160);
  std::vector<uint8_t> storage_a(TAVRIN_MEDIA_PACKET_BYTES), storage_b(TAVRIN_MEDIA_PACKET_BYTES);
  tavrin_media_packet_t pa = MediaCallPair::packet_into(storage_a, nullptr, 0);
  tavrin_media_packet_t pb = MediaCallPair::packet_into(storage_b, nullptr, 0);
  return tavrin_media_mix(a, b, now_ms, mic.data(), mic.size(), local.data(), local.size(), &pa, &pb);
}

TEST(MediaMixOrder, HandlesMintedInOppositeOrdersNeverDeadlock) {
  MediaCallPair pair;
  ASSERT_TRUE(pair.create()) << pair.failure;
  ASSERT_TRUE(pair.connect(CallShape{})) << pair.failure;
  const uint64_t now = pair.now_ms;
  auto mint = [&](const MediaEnd& end) {
    tavrin_handle_t media = TAVRIN_HANDLE_NONE;
    EXPECT_EQ(tavrin_call_media(end.stack, end.call, &media), TAVRIN_STATUS_OK) << MediaCallPair::last_error();
    return media;
  };
  // Thread one mixes (a1, b1) with a1 below b1 by value, thread two
  // (b2, a2) with b2 below a2: ordered by value, or by argument, the two
  // would take the calls' media in opposite orders. A handle's value is led
  // by its slot's generation, then its stack's tag; the handle that must be
  // the higher is released and minted again (the same slot, one generation
  // on) until it is. After other tests in the same process the table holds
  // many free slots of lower generations, and a release can hand out
  // another of them first, so the loop may have to pass through them all.
  auto above = [&](const MediaEnd& end, tavrin_handle_t below) {
    tavrin_handle_t media = mint(end);
    for (int k = 0; k < 65536 && media < below; ++k) {
      EXPECT_EQ(tavrin_media_release(media), TAVRIN_STATUS_OK);
      media = mint(end);
    }
    return media;
  };
  const tavrin_handle_t alice_1 = mint(pair.alice);
  const tavrin_handle_t bob_1 = above(pair.bob, alice_1);
  const tavrin_handle_t bob_2 = mint(pair.bob);
  const tavrin_handle_t alice_2 = above(pair.alice, bob_2);
  ASSERT_LT(alice_1, bob_1);
  ASSERT_LT(bob_2, alice_2);
  // Two handles of alice's end for the thread that names one call twice.
  const tavrin_handle_t alice_3 = mint(pair.alice), alice_4 = mint(pair.alice);

  std::atomic<int> mixed{0}, refused_self{0}, other{0};
  {
    test::DeadlockWatchdog watchdog(std::chrono::seconds(60), "media mix order");
    std::vector<std::thread> threads;
    for (auto [a, b] : {std::pair{alice_1, bob_1}, std::pair{bob_2, alice_2}}) {
      threads.emplace_back([&, a, b] {
        for (int frame = 0; frame < kFrames; ++frame) {
          (mix_once(a, b, now + 20u * static_cast<uint64_t>(frame)) == TAVRIN_STATUS_OK ? mixed : other)++;
        }
      });
    }
    threads.emplace_back([&] {
      for (int frame = 0; frame < kFrames; ++frame) {
        (mix_once(alice_3, alice_4, now) == TAVRIN_STATUS_BUSY ? refused_self : other)++;
      }
    });
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(mixed.load(), 2 * kFrames);
  EXPECT_EQ(refused_self.load(), kFrames);
  EXPECT_EQ(other.load(), 0);
  for (tavrin_handle_t media : {alice_1, bob_1, bob_2, alice_2, alice_3, alice_4}) {
    EXPECT_EQ(tavrin_media_release(media), TAVRIN_STATUS_OK);
  }
}

}  // namespace
}  // namespace tavrin::test
