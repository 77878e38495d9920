// Eight threads take the stack, the engine and calls' media sessions in every
// order the exports can: pollers take the stack and pump (one session at a
// time, the wake list inside), read the state snapshot (try-locks only) and
// set the wall clock (each session in turn); media threads enter a call's
// media, queue events and, from inside, re-enter the same media (refused)
// and call into the stack (busy or served, never waiting), even polling it
// from inside the media; audio threads read each session's figures. Nothing
// may deadlock, ThreadSanitizer must see no race, and every queued event
// comes out of the pump exactly once.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/media_session.hpp"
#include "ffi/stack.hpp"
#include "support/engine_doubles.hpp"

namespace tavrin::engine {
namespace {

constexpr uint32_t kCalls = 4;
constexpr int kRounds = 400;

struct Shared {
  std::shared_ptr<ffi::Stack> stack;
  Engine* engine = nullptr;
  test::QueueAgent agent;
  std::array<std::weak_ptr<MediaSession>, kCalls> sessions;
  std::atomic<uint64_t> queued{0};
  std::atomic<uint64_t> refused_reentries{0};
  // Written only under the stack lock.
  std::map<uint32_t, uint64_t> yielded;
};

// Under the stack lock: drain the pump.
void drain(Shared& shared) {
  for (;;) {
    EngineEvent next = shared.engine->next_event(shared.agent, util::Instant{});
    const auto* media = std::get_if<CallMediaEvent>(&next);
    if (!media) return;
    ++shared.yielded[media->call];
  }
}

void poller(Shared& shared, int round) {
  if (!shared.stack->try_lock()) return;  // another thread has the stack: Busy, no wait
  drain(shared);
  (void)shared.engine->state_body(shared.agent, util::Instant{});
  if (round % 16 == 0) shared.engine->set_wall_clock(wall_clock_at(static_cast<uint64_t>(round), util::Instant{}));
  (void)shared.engine->stream_encryption(static_cast<uint32_t>(round) % kCalls + 1);
  shared.stack->unlock(false);
}

void media_thread(Shared& shared, uint32_t index) {
  for (int round = 0; round < kRounds; ++round) {
    auto entry = enter_media(shared.sessions[index]);
    ASSERT_TRUE(entry.has_value());
    entry->session().queue_event(media_events::Stalled{util::Duration::from_millis(static_cast<uint64_t>(round))});
    shared.queued.fetch_add(1, std::memory_order_relaxed);
    // A callback inside the media re-enters the same media: refused at once.
    auto again = enter_media(shared.sessions[index]);
    if (!again && again.error() == MediaRefusal::AlreadyInside) {
      shared.refused_reentries.fetch_add(1, std::memory_order_relaxed);
    }
    // ... and calls into the stack, which answers Busy or serves it.
    if (round % 4 == 0 && shared.stack->try_lock()) {
      drain(shared);  // the pump reaches this thread's own session without waiting on it
      (void)shared.engine->state_body(shared.agent, util::Instant{});
      shared.stack->unlock(false);
    }
  }
}

void audio_thread(Shared& shared) {
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& weak : shared.sessions) {
      auto entry = enter_media(weak);
      if (entry) (void)entry->session().stream_statistics(util::Instant{});
    }
  }
}

TEST(EngineLockOrder, EightThreadsOverStackEngineAndSessionsNeitherDeadlockNorLoseEvents) {
  auto opened = ffi::open_stack(util::Instant{}, std::array<uint8_t, 32>{});
  ASSERT_TRUE(opened.has_value());
  Shared shared;
  shared.stack = opened->stack;
  auto engine = std::make_unique<Engine>();
  shared.engine = engine.get();
  std::vector<std::shared_ptr<test::TestMediaSession>> sessions;
  for (uint32_t call = 1; call <= kCalls; ++call) {
    sessions.push_back(test::attach_session(*engine, call));
    shared.sessions[call - 1] = sessions.back();
  }
  ASSERT_TRUE(shared.stack->try_lock());
  shared.stack->state().engine = std::move(engine);
  shared.stack->unlock(false);

  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) poller(shared, round);
    });
  }
  for (uint32_t index = 0; index < kCalls; ++index) threads.emplace_back([&, index] { media_thread(shared, index); });
  for (int a = 0; a < 2; ++a) threads.emplace_back([&] { audio_thread(shared); });
  for (auto& thread : threads) thread.join();

  ASSERT_TRUE(shared.stack->try_lock());
  drain(shared);
  shared.stack->unlock(false);
  uint64_t yielded = 0;
  for (const auto& [call, count] : shared.yielded) {
    EXPECT_EQ(count, static_cast<uint64_t>(kRounds)) << "call " << call;
    yielded += count;
  }
  EXPECT_EQ(yielded, shared.queued.load());
  EXPECT_EQ(shared.refused_reentries.load(), uint64_t{kCalls} * kRounds);
  EXPECT_EQ(shared.engine->wake_list()->size(), 0u);
  (void)ffi::close_stack(opened->handle);
}

}  // namespace
}  // namespace tavrin::engine
