// Two calls' media taken together: two threads mix the same two PCMU calls
// 1000 times each, one naming them (a, b) and the other (b, a), while a third
// joins and leaves them 1000 times as (b, a) and a fourth mixes a call with
// itself. Each thread that holds both sessions took them in creation order,
// so nothing may deadlock (a watchdog aborts after 60 s) and
// ThreadSanitizer must see no lock-order inversion; the same call twice is
// refused every time without waiting on itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/joined_pairs.hpp"
#include "engine/session/call_media_session.hpp"
#include "engine/session/session_fixture.hpp"
#include "support/deadlock_watchdog.hpp"

namespace tavrin::engine {
namespace {

constexpr int kRounds = 1000;

std::shared_ptr<CallMediaSession> pcmu_call(Engine& engine, uint32_t call) {
  auto config = session_test::stream_config(0, 8000);
  auto made = make_call_media_session(call, engine.wake_list(), CallMediaSetup{.codec = media::CodecKind::Pcmu},
                                      rtp::RtpStream(config, 0.5), NoSessionIce{});
  EXPECT_TRUE(made);
  if (!made) return nullptr;
  engine.attach_media(call, *made);
  return *made;
}

TEST(MixLockOrder, OppositeOrdersOfTheSameTwoCallsNeverDeadlock) {
  Engine engine;
  // b is made first, so naming the calls (a, b) takes them against the order
  // they were named in.
  auto b = pcmu_call(engine, 2);
  auto a = pcmu_call(engine, 1);
  ASSERT_LT(b->creation_number(), a->creation_number());
  const std::weak_ptr<MediaSession> weak_a = a, weak_b = b;

  std::atomic<int> mixed{0}, refused_self{0}, joins{0};
  std::mutex stack;  // stands in for the stack's lock over the engine's pairs
  auto mixer = [&](const std::weak_ptr<MediaSession>& first, const std::weak_ptr<MediaSession>& second) {
    const std::vector<int16_t> mic(160, 1200);
    std::vector<int16_t> speaker(160);
    for (int round = 0; round < kRounds; ++round) {
      auto entered = enter_media_pair(first, second);
      ASSERT_TRUE(entered.has_value());
      auto& x = static_cast<CallMediaSession&>(entered->first.session());
      auto& y = static_cast<CallMediaSession&>(entered->second.session());
      auto outcome = Engine::mix_media(x, y, mic, speaker, session_test::at_ms(20u * static_cast<uint64_t>(round)));
      ASSERT_TRUE(outcome.has_value());
      mixed.fetch_add(1, std::memory_order_relaxed);
    }
  };
  {
    test::DeadlockWatchdog watchdog(std::chrono::seconds(60), "mix lock order");
    std::vector<std::thread> threads;
    threads.emplace_back(mixer, std::cref(weak_a), std::cref(weak_b));
    threads.emplace_back(mixer, std::cref(weak_b), std::cref(weak_a));
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        std::lock_guard lock(stack);
        ASSERT_TRUE(engine.join_calls(2, 1));
        ASSERT_TRUE(engine.leave_call(1));
        joins.fetch_add(1, std::memory_order_relaxed);
      }
    });
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        auto entered = enter_media_pair(weak_a, weak_a);
        if (!entered && entered.error() == MediaRefusal::AlreadyInside) refused_self.fetch_add(1);
        EXPECT_EQ(HeldMediaSet::size(), 0u) << "the refused pair left nothing held";
      }
    });
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(mixed.load(), 2 * kRounds);
  EXPECT_EQ(joins.load(), kRounds);
  EXPECT_EQ(refused_self.load(), kRounds);
  EXPECT_EQ(a->packets_sent() + b->packets_sent(), uint64_t{4} * kRounds) << "every mix sent to both calls";
}

}  // namespace
}  // namespace tavrin::engine
