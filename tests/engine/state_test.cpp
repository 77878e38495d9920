// The engine's state snapshot (accounts, calls, media sessions, counters,
// without waiting on a session another thread holds), the per-account media
// choices and the wall clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "diag/pseudonym_key.hpp"
#include "diag/redactor.hpp"
#include "diag/state_text.hpp"
#include "engine/engine.hpp"
#include "support/engine_doubles.hpp"

namespace tavrin::engine {
namespace {

TEST(EngineState, ListsAccountsCallsAndSessionsAndReportsAHeldSessionBusyAtOnce) {
  Engine engine;
  test::QueueAgent agent;
  agent.accounts = {{1, "sip:alice@example.com"}, {2, std::nullopt}};
  agent.registrations = {{1, 2}};
  agent.calls = {{4, 4}, {6, 1}};
  auto media_address = *util::SocketAddress::parse("192.0.2.10:40000");
  engine.set_call(4, EngineCall{.media_address = media_address});
  auto idle = test::attach_session(engine, 4);
  idle->statistics.codec = media::CodecKind::G722;
  idle->statistics.packets_sent = 10;
  idle->statistics.quality.received = 9;
  idle->statistics.quality.lost = 1;
  idle->remote = *util::SocketAddress::parse("198.51.100.7:30000");
  auto held = test::attach_session(engine, 6);

  std::atomic<bool> locked{false}, release{false};
  std::thread holder([&] {
    MediaSessionGuard guard = lock_media_session(*held);
    locked = true;
    while (!release) std::this_thread::yield();
  });
  while (!locked) std::this_thread::yield();
  diag::EngineSnapshot snapshot = engine.state_body(agent, util::Instant{});
  release = true;
  holder.join();

  ASSERT_EQ(snapshot.accounts.size(), 2u);
  EXPECT_EQ(snapshot.accounts[0].aor, "sip:alice@example.com");
  EXPECT_EQ(snapshot.accounts[0].registration_state, 2);
  EXPECT_EQ(snapshot.accounts[1].aor, "") << "a missing account record reads as an empty address of record";
  EXPECT_EQ(snapshot.accounts[1].registration_state, 255) << "no registration record";
  ASSERT_EQ(snapshot.calls.size(), 2u);
  EXPECT_EQ(snapshot.calls[0].media, media_address);
  EXPECT_EQ(snapshot.calls[1].media, std::nullopt);
  EXPECT_EQ(snapshot.calls[1].state, 1);
  ASSERT_EQ(snapshot.media_sessions.size(), 2u);
  EXPECT_FALSE(snapshot.media_sessions[0].busy);
  EXPECT_EQ(snapshot.media_sessions[0].codec, media::CodecKind::G722);
  EXPECT_EQ(snapshot.media_sessions[0].far_end, *idle->remote);
  EXPECT_EQ(snapshot.media_sessions[0].packets_lost, 1u);
  EXPECT_TRUE(snapshot.media_sessions[1].busy);

  // A poisoned session, and one this thread is inside, are busy too.
  held->poison();
  auto inside = enter_media(engine.media_weak(4));
  ASSERT_TRUE(inside.has_value());
  snapshot = engine.state_body(agent, util::Instant{});
  EXPECT_TRUE(snapshot.media_sessions[0].busy);
  EXPECT_TRUE(snapshot.media_sessions[1].busy);

  auto key = diag::pseudonym_key(std::array<uint8_t, 32>{});
  std::string text = diag::stack_state_text(1, 0, snapshot, diag::StackSnapshot{}, key.view());
  EXPECT_NE(text.find("busy on another thread, not waited for"), std::string::npos) << text;
}

// 40 accounts, 40 calls and 40 media sessions: the snapshot takes the 32
// lowest of each, reads the state of those calls and the statistics of those
// sessions only, and counts the 8 others; the text says so.
TEST(EngineState, TakesOnlyTheListedRecordsAndCountsTheRest) {
  Engine engine;
  test::QueueAgent agent;
  std::vector<std::shared_ptr<test::TestMediaSession>> sessions;
  size_t statistics_read = 0;
  // Filed from the highest id down, so that the order taken is the ids' own.
  for (uint32_t id = 40; id >= 1; --id) {
    agent.accounts[id] = "sip:user@example.com";
    agent.calls[id] = 4;
    sessions.push_back(test::attach_session(engine, id));
    sessions.back()->on_read = [&statistics_read] { ++statistics_read; };
  }

  diag::EngineSnapshot snapshot = engine.state_body(agent, util::Instant{});
  ASSERT_EQ(snapshot.accounts.size(), 32u);
  ASSERT_EQ(snapshot.calls.size(), 32u);
  ASSERT_EQ(snapshot.media_sessions.size(), 32u);
  EXPECT_EQ(snapshot.accounts_not_listed, 8u);
  EXPECT_EQ(snapshot.calls_not_listed, 8u);
  EXPECT_EQ(snapshot.media_sessions_not_listed, 8u);
  EXPECT_EQ(snapshot.calls.front().call, 1u);
  EXPECT_EQ(snapshot.calls.back().call, 32u);
  EXPECT_EQ(snapshot.media_sessions.front().call, 1u);
  EXPECT_EQ(snapshot.media_sessions.back().call, 32u);
  EXPECT_EQ(agent.call_states_read, 32u) << "only the listed calls are read";
  EXPECT_EQ(statistics_read, 32u) << "only the listed sessions are read";

  auto key = diag::pseudonym_key(std::array<uint8_t, 32>{});
  std::string text = diag::stack_state_text(1, 0, snapshot, diag::StackSnapshot{}, key.view());
  EXPECT_NE(text.find("\ncalls: 40\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nmedia sessions: 40\n"), std::string::npos) << text;
  size_t more = 0;
  for (size_t at = text.find("  ... and 8 more\n"); at != std::string::npos; at = text.find("  ... and 8 more\n", at + 1)) {
    ++more;
  }
  EXPECT_EQ(more, 3u) << "accounts, calls and sessions each end with the count left out\n" << text;
}

TEST(EngineAccounts, KeepsOnlyAccountsThatChoseSomethingAndRefusesABadSuiteList) {
  Engine engine;
  EXPECT_TRUE(engine.set_account_media(1, AccountMedia{std::nullopt, true, std::nullopt}).has_value());
  EXPECT_NE(engine.account_media(1), nullptr);
  EXPECT_TRUE(engine.set_account_media(2, AccountMedia{}).has_value());
  EXPECT_EQ(engine.account_media(2), nullptr);

  using S = sdp::CryptoSuite;
  for (const auto& suites : {std::vector<S>{}, std::vector<S>{S::AeadAes256Gcm, S::AesCm128HmacSha1_80, S::AeadAes256Gcm}}) {
    auto refused = engine.set_account_media(3, AccountMedia{suites, false, std::nullopt});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, EngineErrorKind::NoSrtpSuite);
    EXPECT_EQ(refused.error().sentence, "a list of SRTP suites must name each suite once, and at least one");
    EXPECT_EQ(engine.account_media(3), nullptr);
  }
  ASSERT_TRUE(engine.set_account_media(3, AccountMedia{std::vector<S>{S::AesCm128HmacSha1_80}, false, SrtpPolicy::Required}));
  EXPECT_EQ(engine.account_media(3)->srtp, SrtpPolicy::Required);
  // Removal passes no choices.
  ASSERT_TRUE(engine.set_account_media(3, AccountMedia{}));
  EXPECT_EQ(engine.account_media(3), nullptr);
}

TEST(EngineWallClock, ReachesEverySessionAndConvertsUnixSeconds) {
  util::Instant at = util::Instant::from_offset(util::Duration::from_secs(9));
  WallClock clock = wall_clock_at(1700000000, at);
  EXPECT_EQ(clock.ntp >> 32, 1700000000u + 2208988800u);
  EXPECT_EQ(clock.ntp & 0xffffffffu, 0u);
  EXPECT_EQ(wall_clock_at(0, at).ntp, uint64_t{2208988800u} << 32);

  Engine engine;
  std::vector<std::shared_ptr<test::TestMediaSession>> sessions;
  for (uint32_t call : {3, 1, 2}) sessions.push_back(test::attach_session(engine, call));
  engine.set_wall_clock(clock);
  EXPECT_EQ(engine.wall_clock(), clock);
  for (const auto& session : sessions) EXPECT_EQ(session->wall_clock, clock) << "call " << session->call();
}

}  // namespace
}  // namespace tavrin::engine
