// TURN: relaying through coturn, and wrapping and unwrapping ChannelData.
//
// BM_turn_relay/tavrin and BM_turn_relay/turnutils_uclient move the same
// number of 160-byte messages between two allocations on one coturn over
// UDP on loopback: two clients allocate, permit each other, bind channels
// and send N messages each way as ChannelData, then release. Ours keeps at
// most 32 messages in flight each way so that no socket buffer overflows;
// coturn's client is run as `turnutils_uclient -y -c -z 0 -n N -l 160 -m 1`
// (-c: no RTCP allocations, so two allocations as ours; -z 0: no 20 ms
// pacing, so neither side waits between messages) and timed as a process,
// which includes its start-up. Both report wall time (manual time) per run,
// and the messages lost. Run inside a private network namespace:
//   unshare --net bash -c 'ip link set lo up; build/rel/bench/turn_bench'
//
// BM_channeldata_wrap/tavrin wraps a 160-byte payload as ChannelData and
// claims it back through a SharedRelay whose channel is bound, and reports
// the allocations made per wrap and claim (0 is the goal).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "coturn_peer.hpp"
#include "nat/shared_relay.hpp"
#include "support/allocation_counter.hpp"
#include "support/peer_programs.hpp"
#include "turn_endpoint.hpp"
#include "turn_test_server.hpp"

namespace tavrin::bench {
namespace {

using test::CoturnPeer;
using test::TurnEndpoint;
namespace ev = nat::turn_events;

bool installed(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// One coturn for every run of the relay cases.
CoturnPeer* coturn() {
  static std::unique_ptr<CoturnPeer> peer = [] {
    if (!installed("turnserver")) return std::unique_ptr<CoturnPeer>();
    return std::make_unique<CoturnPeer>(CoturnPeer::Turn{""});
  }();
  return peer && peer->error().empty() ? peer.get() : nullptr;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One run of ours: the messages that arrived, or -1 when the set-up failed.
int64_t relay_once(const util::SocketAddress& server, int64_t count) {
  TurnEndpoint a(server, false, 0xA0, nullptr);
  TurnEndpoint b(server, false, 0xB0, nullptr);
  auto until = [&](const std::function<bool()>& done) { return test::pump({&a, &b}, done, 10); };
  for (TurnEndpoint* e : {&a, &b}) {
    e->top_up();
    if (!e->client().allocate(e->now())) return -1;
  }
  if (!until([&] {
        return a.client().state() == nat::TurnClientState::Allocated && b.client().state() == nat::TurnClientState::Allocated;
      })) {
    return -1;
  }
  const util::SocketAddress relay_a = a.client().relayed()[0];
  const util::SocketAddress relay_b = b.client().relayed()[0];
  a.client().channel_for(relay_b, a.now());
  b.client().channel_for(relay_a, b.now());
  if (!until([&] { return test::has_event<ev::ChannelBound>(a) && test::has_event<ev::ChannelBound>(b); })) return -1;

  const std::vector<uint8_t> payload(160, 0x5A);
  std::vector<uint8_t> wrapped;
  int64_t sent_a = 0, sent_b = 0;
  const auto start = std::chrono::steady_clock::now();
  while ((int64_t(b.data.size()) < count || int64_t(a.data.size()) < count) && seconds_since(start) < 60) {
    for (auto [from, to, sent] : {std::tuple{&a, &b, &sent_a}, std::tuple{&b, &a, &sent_b}}) {
      const util::SocketAddress& peer = from == &a ? relay_b : relay_a;
      while (*sent < count && *sent - int64_t(to->data.size()) < 32) {
        wrapped.clear();
        if (!from->client().wrap_data(peer, payload, wrapped)) return -1;
        from->send_raw(wrapped);
        ++*sent;
      }
    }
    a.step(util::Duration::from_micros(200));
    b.step(util::Duration::from_micros(200));
  }
  const int64_t arrived = int64_t(a.data.size() + b.data.size());
  for (TurnEndpoint* e : {&a, &b}) (void)e->client().release(e->now());
  until([&] { return test::has_event<ev::Released>(a) && test::has_event<ev::Released>(b); });
  return arrived;
}

void BM_turn_relay_tavrin(benchmark::State& state) {
  CoturnPeer* peer = coturn();
  if (!peer) {
    state.SkipWithError("coturn (turnserver) is not installed or did not start");
    return;
  }
  const int64_t count = state.range(0);
  int64_t lost = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int64_t arrived = relay_once(peer->address(), count);
    state.SetIterationTime(seconds_since(start));
    if (arrived < 0) {
      state.SkipWithError("the allocations or channels were not made");
      return;
    }
    lost += 2 * count - arrived;
  }
  state.counters["lost"] = static_cast<double>(lost);
  state.SetItemsProcessed(2 * count * state.iterations());
}

void BM_turn_relay_uclient(benchmark::State& state) {
  CoturnPeer* peer = coturn();
  if (!peer || !installed("turnutils_uclient")) {
    state.SkipWithError("coturn's turnutils_uclient is not installed or turnserver did not start");
    return;
  }
  const int64_t count = state.range(0);
  const std::string command = "turnutils_uclient -y -c -z 0 -n " + std::to_string(count) + " -l 160 -m 1 -u " +
                              CoturnPeer::kUser + " -w " + CoturnPeer::kPassword + " -p " +
                              std::to_string(peer->address().port) + " -L 127.0.0.1 127.0.0.1 2>&1";
  int64_t lost = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const test::CommandRun run = test::run_command(command);
    state.SetIterationTime(seconds_since(start));
    const std::string sent = "tot_send_msgs=" + std::to_string(2 * count) + ", tot_recv_msgs=";
    const size_t at = run.output.find(sent);
    if (run.status != 0 || at == std::string::npos) {
      state.SkipWithError("turnutils_uclient failed");
      return;
    }
    lost += 2 * count - std::atoll(run.output.c_str() + at + sent.size());
  }
  state.counters["lost"] = static_cast<double>(lost);
  state.SetItemsProcessed(2 * count * state.iterations());
}

// N = 2000 and 20000 messages each way. turnutils_uclient's process time
// holds about 5 s that do not grow with N (6.0 s for N = 10 here), so the
// difference between the two sizes gives each client's rate per message too.
BENCHMARK(BM_turn_relay_tavrin)->Name("BM_turn_relay/tavrin")->Arg(2000)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_turn_relay_uclient)->Name("BM_turn_relay/turnutils_uclient")->Arg(2000)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_channeldata_wrap_tavrin(benchmark::State& state) {
  using namespace nat::testing;
  TestServer server;
  IdSource ids;
  auto relay = nat::SharedRelay::create(addr("192.0.2.1:3478"), allocated_client(server, ids));
  auto user = nat::SharedRelay::register_user(relay);
  const auto peer = addr("192.0.2.10:4000");
  relay->with_client(at_ms(0), [&](nat::TurnClient& c) { ids.top_up(c); });
  relay->permit(user.user_id(), peer, at_ms(0));
  while (auto request = relay->pop_transmit()) {
    relay->with_client(at_ms(0), [&](nat::TurnClient& c) { ids.top_up(c); });
    relay->receive_datagram(server.success(*request), at_ms(1));
  }
  const std::vector<uint8_t> payload(160, 0x33);
  std::vector<uint8_t> out;
  out.reserve(2048);
  size_t claimed = 0;
  const size_t before = test::allocations_on_this_thread();
  for (auto _ : state) {
    out.clear();
    const auto written = relay->wrap(peer, payload, out);
    const auto data = relay->claims(out);
    claimed += written && data && data->end - data->start == payload.size();
    benchmark::DoNotOptimize(out.data());
  }
  const size_t allocations = test::allocations_on_this_thread() - before;
  if (claimed != static_cast<size_t>(state.iterations()) || out.size() != 164) {
    state.SkipWithError("a wrap or claim failed, or it was not ChannelData");
  }
  state.counters["allocations_per_op"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_channeldata_wrap_tavrin)->Name("BM_channeldata_wrap/tavrin");

}  // namespace
}  // namespace tavrin::bench
