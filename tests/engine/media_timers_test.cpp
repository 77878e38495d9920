// The engine's media timers: the earliest deadline over media sessions and
// the ICE agents it holds for calls without media yet, the timer steps of the
// due ones, the transaction ids an agent is given, and how much a pass visits
// (500 idle sessions; a seeded random schedule of 3,000 steps over 48 calls
// checked against the minimum worked out by brute force).
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/media_session.hpp"
#include "engine/session/ice_agent_double.hpp"
#include "support/engine_doubles.hpp"
#include "support/seeded_draws.hpp"

namespace tavrin::engine {
namespace {

using session_test::IceAgentDouble;
using session_test::IceAgentLog;
using test::TestMediaSession;

util::Instant at_ms(uint64_t ms) { return util::Instant::from_offset(util::Duration::from_millis(ms)); }

const util::SocketAddress kMediaAddress = *util::SocketAddress::parse("192.0.2.10:40000");

// A session whose timer step moves its deadline to `after_run`.
class SteppedSession : public TestMediaSession {
 public:
  using TestMediaSession::TestMediaSession;
  void handle_timers(util::Instant now) override {
    TestMediaSession::handle_timers(now);
    timer = after_run;
  }
  std::optional<util::Instant> after_run;
  // The test's model of the session's mark on the retime list.
  bool modelled_mark = false;
};

// An agent whose timer step moves its deadline to `after_run`.
class SteppedAgent : public IceAgentDouble {
 public:
  explicit SteppedAgent(std::shared_ptr<IceAgentLog> log) : IceAgentDouble(log), log_(std::move(log)) {}
  void handle_timeout(util::Instant now) override {
    IceAgentDouble::handle_timeout(now);
    log_->timeout = after_run;
  }
  std::optional<util::Instant> after_run;

 private:
  std::shared_ptr<IceAgentLog> log_;
};

std::shared_ptr<SteppedSession> attach(Engine& engine, uint32_t call, std::optional<util::Instant> deadline) {
  auto session = std::make_shared<SteppedSession>(call, engine.wake_list());
  session->timer = deadline;
  engine.attach_media(call, session);
  return session;
}

// Keeps a full agent for the call whose timer is at `deadline`; its log.
std::shared_ptr<IceAgentLog> keep_agent(Engine& engine, uint32_t call, std::optional<util::Instant> deadline,
                                        SteppedAgent** agent_out = nullptr) {
  auto log = std::make_shared<IceAgentLog>();
  log->timeout = deadline;
  auto agent = std::make_unique<SteppedAgent>(log);
  if (agent_out != nullptr) *agent_out = agent.get();
  engine.keep_call_transport(call, engine.pending_ice_agent(std::move(agent), kMediaAddress, 0), at_ms(0));
  return log;
}

void keep_lite(Engine& engine, uint32_t call) {
  engine.keep_call_transport(call, LiteIceSlot{std::make_unique<nat::IceLite>("ufra", "passwordpasswordpasswo", 7)},
                             at_ms(0));
}

// Changes a session's deadline as another thread does: inside its media.
void retime_inside(Engine& engine, uint32_t call, std::optional<util::Instant> deadline) {
  auto entry = enter_media(engine.media_weak(call));
  ASSERT_TRUE(entry.has_value());
  static_cast<SteppedSession&>(entry->session()).timer = deadline;
}

// The same as the engine's own work on a session does it.
void retime_held(Engine& engine, uint32_t call, std::optional<util::Instant> deadline) {
  auto session = engine.media_weak(call).lock();
  ASSERT_NE(session, nullptr);
  EngineHold hold(*session);
  ASSERT_TRUE(hold.usable());
  static_cast<SteppedSession&>(*session).timer = deadline;
}

TEST(MediaTimers, WithNoCallsThereIsNoDeadlineAndNothingRuns) {
  Engine engine;
  engine.handle_media_timers(at_ms(1000));
  EXPECT_EQ(engine.last_media_timer_pass().sessions_visited, 0u);
  EXPECT_EQ(engine.last_media_timer_pass().agents_visited, 0u);
  EXPECT_EQ(engine.walk_media_timers(), std::nullopt);
}

TEST(MediaTimers, TheDeadlineIsTheEarliestOverSessionsAndAgents) {
  struct Case {
    const char* name;
    std::vector<std::optional<uint64_t>> sessions;  // deadlines in ms, calls 1, 2, ...
    std::vector<std::optional<uint64_t>> agents;    // calls 101, 102, ...
    bool lite = false;                              // a lite slot under call 200 too
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {"a session alone", {4000}, {}, false, 4000},
      {"equal deadlines give that instant", {5000, 5000}, {5000}, false, 5000},
      {"a session without one does not hide an agent's", {std::nullopt}, {3000}, false, 3000},
      {"the earlier of session and agent", {2500, 9000}, {2600}, false, 2500},
      {"an agent earlier than every session", {9000}, {7000, 1200}, false, 1200},
      {"a slot without an agent is passed over", {}, {}, true, std::nullopt},
      {"nobody has a deadline", {std::nullopt}, {std::nullopt}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    std::vector<std::shared_ptr<SteppedSession>> sessions;
    std::vector<std::shared_ptr<IceAgentLog>> logs;
    for (size_t i = 0; i < c.sessions.size(); ++i) {
      const auto& ms = c.sessions[i];
      sessions.push_back(attach(engine, uint32_t(1 + i), ms ? std::optional(at_ms(*ms)) : std::nullopt));
    }
    for (size_t i = 0; i < c.agents.size(); ++i) {
      const auto& ms = c.agents[i];
      logs.push_back(keep_agent(engine, uint32_t(101 + i), ms ? std::optional(at_ms(*ms)) : std::nullopt));
    }
    if (c.lite) keep_lite(engine, 200);
    const std::optional<util::Instant> expected = c.expected ? std::optional(at_ms(*c.expected)) : std::nullopt;
    EXPECT_EQ(engine.walk_media_timers(), expected);

    // At the earliest deadline exactly the due ones run, once; nothing when
    // none is due.
    const util::Instant now = expected.value_or(at_ms(60000));
    engine.handle_media_timers(now);
    size_t due = 0;
    for (size_t i = 0; i < c.sessions.size(); ++i) {
      const bool is_due = c.sessions[i] && at_ms(*c.sessions[i]) <= now;
      due += is_due;
      EXPECT_EQ(sessions[i]->timers_run, is_due ? std::vector<util::Instant>{now} : std::vector<util::Instant>{})
          << "session " << i + 1;
    }
    for (size_t i = 0; i < c.agents.size(); ++i) {
      const bool is_due = c.agents[i] && at_ms(*c.agents[i]) <= now;
      due += is_due;
      EXPECT_EQ(logs[i]->timeouts_run, is_due ? std::vector<util::Instant>{now} : std::vector<util::Instant>{})
          << "agent " << i + 101;
    }
    const auto& pass = engine.last_media_timer_pass();
    EXPECT_EQ(pass.sessions_visited + pass.agents_visited, due);
  }
}

TEST(MediaTimers, AnAgentLackingFiveIdsGetsThemFromThreeBlocksOfItsOwnGenerator) {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(0xA0 + i);
  EngineSettings settings;
  settings.media_seed = util::SecretBuffer(seed);
  Engine engine(std::move(settings));
  auto log = keep_agent(engine, 9, at_ms(500));
  log->ids_wanted = 5;

  // The agent's generator is seeded with the media generator's first block
  // (forward erasure on); its own draws go without.
  endpoint::SeededRng media(seed, true);
  endpoint::SeededRng own(media.next_block(), false);
  std::vector<std::array<uint8_t, 12>> expected;
  for (size_t block = 0; block < 3; ++block) {
    const endpoint::SeededRng::Block bytes = own.next_block();
    for (size_t half = 0; half < 2 && expected.size() < 5; ++half) {
      std::array<uint8_t, 12> id{};
      std::copy_n(bytes.begin() + long(half * 12), 12, id.begin());
      expected.push_back(id);
    }
  }

  engine.handle_media_timers(at_ms(400));
  EXPECT_TRUE(log->ids.empty()) << "an agent that is not due is left alone";
  engine.handle_media_timers(at_ms(500));
  EXPECT_EQ(log->ids, expected);
  EXPECT_EQ(log->timeouts_run, std::vector<util::Instant>{at_ms(500)});
  EXPECT_EQ(engine.last_media_timer_pass().agents_visited, 1u);
}

TEST(MediaTimers, APassOverFiveHundredIdleSessionsVisitsNoneOfThem) {
  Engine engine;
  std::vector<std::shared_ptr<SteppedSession>> sessions;
  for (uint32_t call = 1; call <= 500; ++call) {
    sessions.push_back(attach(engine, call, call % 2 ? std::optional(at_ms(60000 + call)) : std::nullopt));
  }
  engine.handle_media_timers(at_ms(1000));
  EXPECT_EQ(engine.last_media_timer_pass().sessions_visited, 0u);
  EXPECT_EQ(engine.walk_media_timers(), at_ms(60001));
  EXPECT_EQ(engine.last_media_timer_pass().sessions_visited, 0u);

  // Three touched ones are read again, once each however often they were
  // touched; one of them is due and runs.
  retime_inside(engine, 7, at_ms(2000));
  retime_held(engine, 7, at_ms(900));
  retime_inside(engine, 250, std::nullopt);
  retime_held(engine, 499, at_ms(70000));
  engine.handle_media_timers(at_ms(1000));
  EXPECT_EQ(engine.last_media_timer_pass().sessions_visited, 3u + 1u);
  EXPECT_EQ(sessions[6]->timers_run, std::vector<util::Instant>{at_ms(1000)});
  EXPECT_EQ(engine.walk_media_timers(), at_ms(60001));
  EXPECT_EQ(engine.last_media_timer_pass().sessions_visited, 0u);
}

TEST(MediaTimers, ADetachedSessionAndAReleasedAgentLeaveTheDeadline) {
  Engine engine;
  auto session = attach(engine, 1, at_ms(100));
  auto log = keep_agent(engine, 2, at_ms(50));
  EXPECT_EQ(engine.walk_media_timers(), at_ms(50));
  engine.release_call_ice(2, at_ms(10));
  EXPECT_EQ(engine.walk_media_timers(), at_ms(100));
  // Touched once more before it goes: its id on the retime list names no
  // session any more.
  retime_held(engine, 1, at_ms(80));
  engine.detach_media(1);
  EXPECT_EQ(engine.walk_media_timers(), std::nullopt);
  engine.handle_media_timers(at_ms(1000));
  EXPECT_TRUE(session->timers_run.empty());
  EXPECT_TRUE(log->timeouts_run.empty());
}

// The engine's answer against the brute-force minimum over every session's
// and agent's current deadline, through attachments, detachments, sessions
// touched inside their media or by the engine (deadlines moved earlier,
// later, or cleared), agents kept, replaced and released, and timer passes
// whose steps move deadlines on.
TEST(MediaTimers, TheIndexedDeadlineIsTheTrueMinimumOverRandomSchedules) {
  const uint64_t seed = test_support::SeededDraws::announce_seed(0x7133);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVRIN_TEST_SEED repeats it)");
  test_support::SeededDraws draws(seed);
  constexpr uint32_t kCalls = 48;
  constexpr size_t kSteps = 3000;

  Engine engine;
  std::map<uint32_t, std::shared_ptr<SteppedSession>> sessions;
  struct Agent {
    std::shared_ptr<IceAgentLog> log;
    SteppedAgent* agent;
  };
  std::map<uint32_t, Agent> agents;
  uint64_t now_ms = 1000;
  auto deadline = [&]() -> std::optional<util::Instant> {
    if (draws.percent(15)) return std::nullopt;
    // Some are already due.
    return at_ms(now_ms + draws.below(3000) - std::min<uint64_t>(now_ms, 200));
  };
  struct Counts {
    size_t attached = 0, detached = 0, earlier = 0, later = 0, cleared = 0, inside = 0, held = 0;
    size_t agents_kept = 0, agents_replaced = 0, agents_released = 0, passes = 0, runs = 0;
    size_t walks_with_deadline = 0, walks_without = 0;
  } counts;
  // The test's model of the retime list: a touched session's id goes on it
  // unless the session is marked already; a pass visits each listed id that
  // names a session, and clears its mark.
  std::vector<uint32_t> listed;
  auto listed_visits = [&] {
    size_t visits = 0;
    for (uint32_t id : listed) {
      auto found = sessions.find(id);
      if (found == sessions.end()) continue;
      ++visits;
      found->second->modelled_mark = false;
    }
    listed.clear();
    return visits;
  };

  for (size_t step = 0; step < kSteps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const uint32_t call = uint32_t(1 + draws.below(kCalls));
    const uint64_t op = draws.below(100);
    if (op < 12) {
      sessions[call] = attach(engine, call, deadline());
      ++counts.attached;
    } else if (op < 18) {
      if (sessions.erase(call) > 0) ++counts.detached;
      engine.detach_media(call);
    } else if (op < 55) {
      auto found = sessions.find(call);
      if (found == sessions.end()) continue;
      const std::optional<util::Instant> before = found->second->timer;
      std::optional<util::Instant> after;
      switch (before ? draws.below(4) : 3) {
        case 0: after = before->saturating_sub(util::Duration::from_millis(draws.between(1, 800))); break;
        case 1: after = before->saturating_add(util::Duration::from_millis(draws.between(1, 2000))); break;
        case 2: break;
        default: after = deadline(); break;
      }
      if (!after) {
        counts.cleared += before.has_value();
      } else if (before && *after < *before) {
        ++counts.earlier;
      } else if (before && *after > *before) {
        ++counts.later;
      }
      if (draws.percent(50)) {
        retime_inside(engine, call, after);
        ++counts.inside;
      } else {
        retime_held(engine, call, after);
        ++counts.held;
      }
      found->second->after_run = deadline();
      if (!found->second->modelled_mark) {
        found->second->modelled_mark = true;
        listed.push_back(call);
      }
    } else if (op < 65) {
      const uint32_t agent_call = call + 1000;
      Agent kept{};
      kept.log = keep_agent(engine, agent_call, deadline(), &kept.agent);
      kept.agent->after_run = deadline();
      ++(agents.count(agent_call) ? counts.agents_replaced : counts.agents_kept);
      agents[agent_call] = kept;
    } else if (op < 70) {
      const uint32_t agent_call = call + 1000;
      if (agents.erase(agent_call) > 0) ++counts.agents_released;
      engine.release_call_ice(agent_call, at_ms(now_ms));
    } else if (op < 85) {
      now_ms += draws.below(600);
      const util::Instant now = at_ms(now_ms);
      // Call id -> (runs so far, due now).
      std::map<uint32_t, std::pair<size_t, bool>> before;
      size_t due_sessions = 0, due_agents = 0;
      const size_t rereads = listed_visits();
      for (const auto& [id, session] : sessions) {
        const bool due = session->timer && *session->timer <= now;
        before[id] = {session->timers_run.size(), due};
        due_sessions += due;
      }
      for (const auto& [id, agent] : agents) {
        const bool due = agent.log->timeout && *agent.log->timeout <= now;
        before[id] = {agent.log->timeouts_run.size(), due};
        due_agents += due;
      }
      engine.handle_media_timers(now);
      ++counts.passes;
      for (const auto& [id, session] : sessions) {
        ASSERT_EQ(session->timers_run.size() - before[id].first, before[id].second ? 1u : 0u) << "session " << id;
        counts.runs += before[id].second;
      }
      for (const auto& [id, agent] : agents) {
        ASSERT_EQ(agent.log->timeouts_run.size() - before[id].first, before[id].second ? 1u : 0u) << "agent " << id;
        counts.runs += before[id].second;
      }
      const auto& pass = engine.last_media_timer_pass();
      ASSERT_EQ(pass.sessions_visited, rereads + due_sessions);
      ASSERT_EQ(pass.agents_visited, due_agents);
    } else {
      // The walk re-reads the touched ones too.
      std::optional<util::Instant> brute;
      for (const auto& [id, session] : sessions) {
        if (session->timer && (!brute || *session->timer < *brute)) brute = session->timer;
      }
      for (const auto& [id, agent] : agents) {
        if (agent.log->timeout && (!brute || *agent.log->timeout < *brute)) brute = agent.log->timeout;
      }
      ASSERT_EQ(engine.walk_media_timers(), brute);
      ASSERT_EQ(engine.last_media_timer_pass().sessions_visited, listed_visits());
      ++(brute ? counts.walks_with_deadline : counts.walks_without);
    }
  }
  EXPECT_GT(counts.attached, 200u);
  EXPECT_GT(counts.detached, 50u);
  EXPECT_GT(counts.earlier, 50u);
  EXPECT_GT(counts.later, 80u);
  EXPECT_GT(counts.cleared, 50u);
  EXPECT_GT(counts.inside, 200u);
  EXPECT_GT(counts.held, 200u);
  EXPECT_GT(counts.agents_kept, 60u);
  EXPECT_GT(counts.agents_replaced, 100u);
  EXPECT_GT(counts.agents_released, 40u);
  EXPECT_GT(counts.passes, 300u);
  EXPECT_GT(counts.runs, 3000u);
  EXPECT_GT(counts.walks_with_deadline, 300u);
}

}  // namespace
}  // namespace tavrin::engine
