// Four media threads move the deadlines of eight sessions inside their media
// (2,000 moves each) while the engine's thread runs timer passes and walks
// all along. No move may be lost: once the threads are done, the engine's
// deadline follows every session's last value as the sessions are detached
// one by one, earliest first. ThreadSanitizer must see no race between the
// sessions' marks, the retime list and the passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/media_session.hpp"
#include "support/engine_doubles.hpp"

namespace tavrin::engine {
namespace {

constexpr uint32_t kSessions = 8;
constexpr uint32_t kThreads = 4;
constexpr uint64_t kMoves = 2000;

util::Instant at_ms(uint64_t ms) { return util::Instant::from_offset(util::Duration::from_millis(ms)); }

TEST(MediaTimersThreads, DeadlinesMovedByMediaThreadsDuringPassesAreNeverLost) {
  Engine engine;
  std::array<std::shared_ptr<test::TestMediaSession>, kSessions> sessions;
  for (uint32_t i = 0; i < kSessions; ++i) sessions[i] = test::attach_session(engine, i + 1);

  // Thread t moves sessions t and t + kThreads in turn; every value is at
  // least 1 s, so a pass at 0 runs nothing.
  std::array<uint64_t, kSessions> last_ms{};
  std::atomic<uint32_t> running{kThreads};
  std::atomic<uint64_t> moves{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t move = 0; move < kMoves; ++move) {
        const uint32_t index = t + (move % 2) * kThreads;
        const uint64_t ms = 1000 + (move * 7919 + index * 104729) % 90000;
        auto entry = enter_media(engine.media_weak(index + 1));
        if (!entry) continue;
        sessions[index]->timer = at_ms(ms);
        last_ms[index] = ms;
        moves.fetch_add(1, std::memory_order_relaxed);
      }
      running.fetch_sub(1);
    });
  }
  uint64_t passes = 0;
  while (running.load() > 0) {
    engine.handle_media_timers(util::Instant{});
    (void)engine.walk_media_timers();
    ++passes;
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(moves.load(), uint64_t{kThreads} * kMoves);
  EXPECT_GT(passes, 0u);

  std::array<uint32_t, kSessions> order{};
  for (uint32_t i = 0; i < kSessions; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return last_ms[a] < last_ms[b]; });
  for (uint32_t index : order) {
    EXPECT_EQ(engine.walk_media_timers(), at_ms(last_ms[index])) << "session " << index + 1;
    engine.detach_media(index + 1);
  }
  EXPECT_EQ(engine.walk_media_timers(), std::nullopt);
  for (const auto& session : sessions) EXPECT_TRUE(session->timers_run.empty());
}

}  // namespace
}  // namespace tavrin::engine
