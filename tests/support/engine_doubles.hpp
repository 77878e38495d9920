// Test doubles around the stack engine: a media session whose figures the
// test sets, and an agent that hands out a queue of events and answers its
// records from tables.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diag/diagnostic_store.hpp"
#include "engine/engine.hpp"
#include "engine/media_session.hpp"
#include "ua/agent.hpp"

namespace tavrin::test {

class TestMediaSession : public engine::MediaSession {
 public:
  using engine::MediaSession::MediaSession;

  engine::StreamStatistics stream_statistics(util::Instant) const override {
    if (on_read) on_read();
    return statistics;
  }
  std::optional<util::SocketAddress> remote_address() const override { return remote; }
  std::vector<engine::StreamEncryption> encryption_report() const override { return {encryption_state}; }
  void set_wall_clock(const engine::WallClock& clock) override { wall_clock = clock; }
  void handle_timers(util::Instant now) override { timers_run.push_back(now); }
  std::optional<util::Instant> next_timer() const override { return timer; }

  engine::StreamStatistics statistics;
  std::optional<util::SocketAddress> remote;
  engine::StreamEncryption encryption_state;
  std::optional<engine::WallClock> wall_clock;
  std::vector<util::Instant> timers_run;
  std::optional<util::Instant> timer;
  std::function<void()> on_read;
};

// A session of `engine`'s call, entered into the engine.
inline std::shared_ptr<TestMediaSession> attach_session(engine::Engine& engine, uint32_t call) {
  auto session = std::make_shared<TestMediaSession>(call, engine.wake_list());
  engine.attach_media(call, session);
  return session;
}

// Queues an event the way a session's own thread does: under its lock.
inline void queue_under_lock(engine::MediaSession& session, engine::MediaEvent event) {
  engine::MediaSessionGuard guard = engine::lock_media_session(session);
  session.queue_event(std::move(event));
}

class QueueAgent : public ua::Agent {
 public:
  void tick(util::Instant) override {}
  std::optional<util::Instant> next_wakeup() const override { return std::nullopt; }
  uint64_t readvertise_transport(ua::TransportNumber, const util::SocketAddress&, const util::SocketAddress&,
                                 util::Instant) override {
    return 0;
  }
  void hangup(ua::CallId call, util::Instant) override { hung_up.push_back(call); }
  uint8_t registration_state(ua::AccountId account) const override { return find(registrations, account); }
  uint8_t call_state(ua::CallId call) const override { return find(calls, call); }
  uint8_t subscription_state(ua::SubscriptionId) const override { return ua::kNoSuchRecord; }
  const ua::ConferenceInfo* conference_of(ua::SubscriptionId) const override { return nullptr; }
  std::optional<dialog::DialogHandle> call_dialog(ua::CallId) const override { return std::nullopt; }
  std::optional<ua::FlowFailure> flow_failure_reason(ua::TransportNumber) const override { return std::nullopt; }
  std::optional<ua::AgentEvent> pop_event() override {
    if (events.empty()) return std::nullopt;
    ua::AgentEvent next = std::move(events.front());
    events.pop_front();
    return next;
  }
  std::vector<ua::AccountId> account_handles() const override {
    std::vector<ua::AccountId> out;
    for (const auto& [id, aor] : accounts) out.push_back(id);
    return out;
  }
  std::vector<ua::CallId> call_handles() const override {
    std::vector<ua::CallId> out;
    for (const auto& [id, state] : calls) out.push_back(id);
    return out;
  }
  std::optional<std::string> address_of_record(ua::AccountId account) const override {
    auto found = accounts.find(account);
    if (found == accounts.end() || !found->second) return std::nullopt;
    return *found->second;
  }
  const diag::DiagnosticStore& diagnostics() const override { return store; }

  std::deque<ua::AgentEvent> events;
  // Account id -> its address of record (none: the record went missing).
  std::map<uint32_t, std::optional<std::string>> accounts;
  std::map<uint32_t, uint8_t> registrations, calls;
  std::vector<uint32_t> hung_up;
  diag::DiagnosticStore store;

 private:
  static uint8_t find(const std::map<uint32_t, uint8_t>& table, uint32_t id) {
    auto found = table.find(id);
    return found == table.end() ? ua::kNoSuchRecord : found->second;
  }
};

}  // namespace tavrin::test
