// Test doubles around the stack engine: a media session whose figures the
// test sets, and an agent that hands out a queue of events, answers its
// records from tables and writes down the session operations the engine asks
// of it (each refused with a set error when the test says so).
#pragma once

#include <algorithm>
#include <cstdio>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diag/diagnostic_store.hpp"
#include "engine/engine.hpp"
#include "engine/media_session.hpp"
#include "ua/agent.hpp"
#include "ua/agent_errors.hpp"
#include "ua/quality_report.hpp"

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

  // A description sent or a status given, for one call.
  struct Sent {
    uint32_t call = 0;
    std::string description;
  };
  struct Refused {
    uint32_t call = 0;
    uint16_t status = 0;
  };
  struct HungUp {
    uint32_t call = 0;
    std::vector<ua::ReasonValue> reasons;
  };
  struct Reported {
    uint32_t call = 0;
    ua::QualityReport report;
  };
  std::expected<void, ua::AgentError> reoffer(ua::CallId call, std::string_view description, util::Instant) override {
    reoffers.push_back({call, std::string(description)});
    return outcome(refuse_reoffer);
  }
  std::expected<void, ua::AgentError> accept_session(ua::CallId call, std::string_view description,
                                                     util::Instant) override {
    accepted.push_back({call, std::string(description)});
    return outcome(refuse_accept);
  }
  std::expected<void, ua::AgentError> reject_session(ua::CallId call, uint16_t status, util::Instant) override {
    rejected.push_back({call, status});
    return {};
  }
  std::expected<void, ua::AgentError> hangup_with_reason(ua::CallId call, const std::vector<ua::ReasonValue>& reasons,
                                                         util::Instant) override {
    hung_up_with_reason.push_back({call, reasons});
    return {};
  }
  std::expected<ua::QualityReportOutcome, ua::AgentError> send_quality_report(ua::CallId call,
                                                                              const ua::QualityReport& report,
                                                                              util::Instant) override {
    reports.push_back({call, report});
    if (refuse_report) return std::unexpected(*refuse_report);
    return report_outcome;
  }
  // Tokens of 32 hexadecimal digits: the n-th is n times 0x1111111111111111
  // in 16 digits, then those digits reversed (the first fifteen tokens give
  // fifteen distinct SSRCs: 0x11111111, 0x22222222, ...).
  std::string new_tag() override {
    ++tags_drawn;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(tags_drawn * 0x1111111111111111ull));
    std::string reversed(digits);
    std::reverse(reversed.begin(), reversed.end());
    return std::string(digits) + reversed;
  }

  uint8_t registration_state(ua::AccountId account) const override { return find(registrations, account); }
  uint8_t call_state(ua::CallId call) const override {
    ++call_states_read;
    return find(calls, call);
  }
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
  // How many times call_state was asked.
  mutable size_t call_states_read = 0;
  std::vector<uint32_t> hung_up;
  diag::DiagnosticStore store;
  std::vector<Sent> reoffers, accepted;
  std::vector<Refused> rejected;
  std::vector<HungUp> hung_up_with_reason;
  std::vector<Reported> reports;
  // Set: the operation is refused with this error (after being written down).
  std::optional<ua::AgentError> refuse_reoffer, refuse_accept, refuse_report;
  ua::QualityReportOutcome report_outcome = ua::QualityReportOutcome::NowhereToSend;
  uint64_t tags_drawn = 0;

 private:
  static std::expected<void, ua::AgentError> outcome(const std::optional<ua::AgentError>& refusal) {
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  static uint8_t find(const std::map<uint32_t, uint8_t>& table, uint32_t id) {
    auto found = table.find(id);
    return found == table.end() ? ua::kNoSuchRecord : found->second;
  }
};

}  // namespace tavrin::test
