// The user agent's tick plus next_wakeup. Idle: accounts whose keep-alives,
// registration retries and location deadlines all lie far ahead; the cost
// must stay flat as the number of idle accounts grows (the deadlines sit in
// an index, never scanned). Busy: every account's keep-alive falls due on
// each tick, so the cost per due item shows. There is no peer library doing
// this work, so the cases stand alone.
#include <benchmark/benchmark.h>

#include <array>

#include "ua/user_agent.hpp"

namespace {

using namespace tavrin;

util::Instant at_ms(uint64_t ms) { return util::Instant::from_offset(util::Duration::from_millis(ms)); }

ua::UserAgent agent_with(size_t accounts, util::Duration keepalive, bool idle_records) {
  std::array<uint8_t, 32> entropy{};
  auto agent = ua::UserAgent::create({}, entropy);
  (void)agent->pump_input(endpoint::input::Bound{*util::SocketAddress::parse("192.0.2.10:5060"), std::nullopt, 0,
                                                 sip::TransportProtocol::Udp},
                          at_ms(0));
  for (size_t i = 0; i < accounts; ++i) {
    auto account = ua::Account::create(*sip::SipUri::parse("sip:alice@example.com"),
                                       *sip::SipUri::parse("sip:alice@192.0.2.10:5060"),
                                       *sip::SipUri::parse("sip:example.com"),
                                       *util::SocketAddress::parse("192.0.2.1:5060"), 0, std::nullopt,
                                       util::Duration::zero());
    if (idle_records && i % 2 == 0) account = std::move(account).with_server_uri(*sip::SipUri::parse("sip:example.com:5060"), false);
    ua::AccountId id = agent->add_account(std::move(account));
    agent->schedule_keepalive(id, keepalive, at_ms(0));
    if (idle_records) agent->schedule_register_retry(id, std::nullopt, std::nullopt, std::nullopt, at_ms(0));
    if (idle_records && i % 2 == 0) {
      agent->locate_server(id, at_ms(0));
      (void)agent->looked_up(id, endpoint::Query{std::make_shared<const std::string>("example.com"),
                                                 endpoint::DnsRecordType::A},
                             endpoint::DnsAnswer::failed(), at_ms(0));
    }
  }
  while (agent->pop_event()) {
  }
  return std::move(*agent);
}

void BM_agent_idle_tick(benchmark::State& state) {
  ua::UserAgent agent = agent_with(static_cast<size_t>(state.range(0)), util::Duration::from_secs(120), true);
  uint64_t now = 1;
  for (auto _ : state) {
    agent.tick(at_ms(now++ % 1000));
    benchmark::DoNotOptimize(agent.next_wakeup());
  }
  state.counters["accounts"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_agent_idle_tick)->Arg(50)->Arg(500)->Arg(5000);

void BM_agent_keepalive_tick(benchmark::State& state) {
  ua::UserAgent agent = agent_with(static_cast<size_t>(state.range(0)), util::Duration::from_secs(1), false);
  uint64_t now = 0;
  for (auto _ : state) {
    now += 1000;
    agent.tick(at_ms(now));
    benchmark::DoNotOptimize(agent.next_wakeup());
    while (auto transmit = agent.poll_transmit()) benchmark::DoNotOptimize(transmit);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_agent_keepalive_tick)->Arg(500);

}  // namespace
