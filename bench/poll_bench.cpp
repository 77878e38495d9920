// The cost of tavrin_stack_poll: an idle poll of a stack whose agent, engine
// and NAT part have nothing to say (which must allocate nothing), and the
// conversion and delivery of events per event: a media event, and an agent
// event carrying a SIP message and a call's presentation. Every case reports
// "allocations" per iteration. No peer library polls a SIP stack this way, so
// these cases stand alone.
#include <benchmark/benchmark.h>

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "diag/diagnostic_store.hpp"
#include "engine/engine.hpp"
#include "ffi/stack.hpp"
#include "support/allocation_report.hpp"
#include "tavrin.h"
#include "ua/agent.hpp"
#include "ua/agent_errors.hpp"

namespace {

using namespace tavrin;
using tavrin::test::AllocationReport;

// An agent with no deadline and no records.
class IdleAgent : public ua::Agent {
 public:
  void tick(util::Instant) override {}
  std::optional<util::Instant> next_wakeup() const override { return wakeup; }
  uint64_t readvertise_transport(ua::TransportNumber, const util::SocketAddress&, const util::SocketAddress&,
                                 util::Instant) override {
    return 0;
  }
  void hangup(ua::CallId, util::Instant) override {}
  // The engine of this benchmark runs no call's session operations.
  std::expected<void, ua::AgentError> reoffer(ua::CallId, std::string_view, util::Instant) override {
    return std::unexpected(ua::agent_errors::no_such_call());
  }
  std::expected<void, ua::AgentError> accept_session(ua::CallId, std::string_view, util::Instant) override {
    return std::unexpected(ua::agent_errors::no_such_call());
  }
  std::expected<void, ua::AgentError> reject_session(ua::CallId, uint16_t, util::Instant) override {
    return std::unexpected(ua::agent_errors::no_such_call());
  }
  std::expected<void, ua::AgentError> hangup_with_reason(ua::CallId, const std::vector<ua::ReasonValue>&,
                                                         util::Instant) override {
    return std::unexpected(ua::agent_errors::no_such_call());
  }
  std::expected<ua::QualityReportOutcome, ua::AgentError> send_quality_report(ua::CallId, const ua::QualityReport&,
                                                                              util::Instant) override {
    return ua::QualityReportOutcome::NowhereToSend;
  }
  std::string new_tag() override { return "0123456789abcdef0123456789abcdef"; }
  uint8_t registration_state(ua::AccountId) const override { return 2; }
  uint8_t call_state(ua::CallId) const override { return 4; }
  uint8_t subscription_state(ua::SubscriptionId) const override { return ua::kNoSuchRecord; }
  const ua::ConferenceInfo* conference_of(ua::SubscriptionId) const override { return nullptr; }
  std::optional<dialog::DialogHandle> call_dialog(ua::CallId) const override { return std::nullopt; }
  std::optional<ua::FlowFailure> flow_failure_reason(ua::TransportNumber) const override { return std::nullopt; }
  std::optional<ua::AgentEvent> pop_event() override { return std::nullopt; }
  std::vector<ua::AccountId> account_handles() const override { return {}; }
  std::vector<ua::CallId> call_handles() const override { return {}; }
  std::optional<std::string> address_of_record(ua::AccountId) const override { return std::nullopt; }
  const diag::DiagnosticStore& diagnostics() const override { return store; }
  std::optional<util::Instant> wakeup;
  diag::DiagnosticStore store;
};

// An engine that hands out `per_poll` copies of one prepared event a poll.
class RepeatingEngine : public engine::Engine {
 public:
  engine::EngineEvent next_event(ua::Agent&, util::Instant) override {
    if (left == 0) return std::monostate{};
    --left;
    return event;
  }
  void handle_media_timers(util::Instant) override { left = per_poll; }
  std::optional<util::Instant> walk_media_timers() const override { return std::nullopt; }
  std::vector<engine::StreamEncryption> stream_encryption(uint32_t) const override { return {}; }
  std::optional<engine::Farewell> pop_farewell() override { return std::nullopt; }
  std::optional<engine::Farewell> pop_stream_farewell() override { return std::nullopt; }
  std::weak_ptr<engine::MediaSession> media_weak(uint32_t) const override { return {}; }
  std::optional<engine::StreamStatistics> stream_statistics(uint32_t, util::Instant) override {
    return std::nullopt;
  }
  bool call_uses_socket(const util::SocketAddress&) const override { return false; }

  engine::EngineEvent event;
  size_t per_poll = 0;
  size_t left = 0;
};

void count_event(const tavrin_event_t* event, void* user_data) {
  *static_cast<uint64_t*>(user_data) += event->kind;
}

struct PolledStack {
  uint64_t handle = 0;
  std::shared_ptr<ffi::Stack> stack;
  RepeatingEngine* engine = nullptr;
  uint64_t sink = 0;

  PolledStack() {
    auto opened = ffi::open_stack(util::monotonic_now(), std::array<uint8_t, 32>{}, ffi::EventSink{count_event, &sink});
    handle = opened->handle;
    stack = opened->stack;
    auto agent = std::make_unique<IdleAgent>();
    agent->wakeup = util::Instant::never();
    auto repeating = std::make_unique<RepeatingEngine>();
    engine = repeating.get();
    stack->state().agent = std::move(agent);
    stack->state().engine = std::move(repeating);
    tavrin_stack_poll(handle, 0, nullptr);  // "started"
  }
  ~PolledStack() { (void)ffi::close_stack(handle); }
};

void BM_poll_idle(benchmark::State& state) {
  PolledStack polled;
  tavrin_poll_result_t result{};
  uint64_t now_ms = 1;
  AllocationReport report(state);
  for (auto _ : state) {
    result.size = sizeof result;
    benchmark::DoNotOptimize(tavrin_stack_poll(polled.handle, now_ms++, &result));
  }
}
BENCHMARK(BM_poll_idle)->Name("BM_poll_idle/tavrin");

constexpr size_t kBatch = 64;

void BM_convert_media_event(benchmark::State& state) {
  PolledStack polled;
  polled.engine->event = engine::CallMediaEvent{7, engine::media_events::Stalled{util::Duration::from_millis(10000)}};
  polled.engine->per_poll = kBatch;
  uint64_t now_ms = 1;
  AllocationReport report(state);
  for (auto _ : state) benchmark::DoNotOptimize(tavrin_stack_poll(polled.handle, now_ms++, nullptr));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_convert_media_event)->Name("BM_convert_media_event/tavrin");

void BM_convert_agent_event(benchmark::State& state) {
  PolledStack polled;
  constexpr std::string_view kRinging =
      "SIP/2.0 180 Ringing\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1\r\n"
      "From: <sip:alice@example.com>;tag=1\r\nTo: <sip:bob@example.com>;tag=2\r\nCall-ID: c1\r\n"
      "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
  std::vector<sip::HeaderField> fields;
  auto ringing = sip::RawMessage::parse_default(kRinging, fields);
  auto identity = std::make_shared<ua::CallerIdentity>();
  identity->from_uri = "sip:alice@example.com";
  identity->to_uri = "sip:bob@example.com";
  identity->call_id = "c1";
  polled.stack->state().poll.presentations[7] = identity;
  polled.engine->event = std::make_shared<const ua::AgentEvent>(
      ua::agent_events::CallProgress{7, ua::CallState::Ringing, sip::StatusCode{180}, *ringing, false});
  polled.engine->per_poll = kBatch;
  uint64_t now_ms = 1;
  AllocationReport report(state);
  for (auto _ : state) benchmark::DoNotOptimize(tavrin_stack_poll(polled.handle, now_ms++, nullptr));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_convert_agent_event)->Name("BM_convert_agent_event/tavrin");

}  // namespace
