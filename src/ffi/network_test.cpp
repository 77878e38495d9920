// Network tests: each poll advances every running test and reports the ones
// that finished.
#include "ffi/network_test.hpp"

#include <algorithm>

#include "engine/call_quality.hpp"
#include "engine/engine.hpp"
#include "ffi/event_fields.hpp"
#include "ffi/stack.hpp"
#include "nat/stack_nat.hpp"
#include "ua/agent.hpp"

namespace tavrin::ffi {

namespace {

EchoStatistics echo_statistics_of(const engine::StreamStatistics& statistics) {
  const rtp::Quality& quality = statistics.quality;
  uint64_t lost = quality.lost > UINT64_MAX - quality.discarded_late ? UINT64_MAX : quality.lost + quality.discarded_late;
  return EchoStatistics{statistics.round_trip, quality.received, lost, quality.jitter, quality.delay};
}

engine::QualityEstimate estimate_of(const std::optional<EchoStatistics>& kept) {
  EchoStatistics statistics = kept.value_or(EchoStatistics{});
  return engine::call_quality_estimate(
      {statistics.round_trip, statistics.received, statistics.lost, statistics.jitter, statistics.playout_delay});
}

// How the public address compares with the socket: 1 the same, 2 the same
// port on another address, 3 another port.
uint32_t nat_kind(const util::SocketAddress& public_address, const util::SocketAddress& socket) {
  if (public_address.port != socket.port) return TAVRIN_NAT_KIND_OTHER_PORT;
  return public_address.ip == socket.ip ? TAVRIN_NAT_KIND_NONE : TAVRIN_NAT_KIND_SAME_PORT;
}

struct Finished {
  NetworkTest test;
  nat::NatStatus status;
  std::optional<engine::QualityEstimate> echo;
};

// Step 1: the echo part. Answers the estimate when the echo finished now.
std::optional<engine::QualityEstimate> advance_echo(NetworkTest& test, StackState& state, util::Instant now) {
  if (test.echo_state != 1 && test.echo_state != 2) return std::nullopt;
  std::optional<engine::StreamStatistics> statistics;
  if (state.engine) statistics = state.engine->stream_statistics(test.echo_call_id, now);
  bool past_deadline = now >= test.deadline;
  if (statistics) {
    test.echo_statistics = echo_statistics_of(*statistics);
    if (test.echo_state == 1) {
      test.echo_state = 2;
      test.echo_start = now;
      return std::nullopt;
    }
    if (now < test.echo_start.saturating_add(test.echo_length) && !past_deadline) return std::nullopt;
    if (state.agent) state.agent->hangup(test.echo_call_id, now);
  } else if (test.echo_state == 1 && !past_deadline) {
    return std::nullopt;
  }
  // Measured, or never produced media (nothing received: loss 100 %).
  test.echo_state = 3;
  return estimate_of(test.echo_statistics);
}

void write_event(uint64_t stack, const Finished& finished, EventList& out) {
  const NetworkTest& test = finished.test;
  const nat::NatStatus& status = finished.status;
  QueuedEvent entry(stack, TAVRIN_EVENT_KIND_NETWORK_TEST);
  entry.record.account = test.account;
  entry.record.call = test.echo_call;
  tavrin_network_test_event_t& event = entry.record.payload.network_test;
  event.test = test.number;

  bool has_public = test.tested_socket && status.mapping <= 1;
  std::string local, mapped;
  if (test.tested_socket) {
    local = test.tested_socket->to_string();
    if (has_public) {
      event.stun = 1;
      event.nat = nat_kind(status.public_address, *test.tested_socket);
      mapped = status.public_address.to_string();
    } else if (status.mapping == 2 || status.mapping == 4) {
      event.stun = 2;
    }
  }
  if (test.probe_socket && status.relay_state != 2) {
    event.turn = status.relay_state == 1 ? 1 : 2;
    event.turn_protocol = status.relay_protocol;
  }
  if (test.probe_sent) {
    switch (test.probe_answer) {
      case NetworkTest::ProbeAnswer::Answered:
        event.server = 1;
        event.server_status = test.probe_status;
        event.server_round_trip_ms = millis32(test.probe_round_trip);
        break;
      case NetworkTest::ProbeAnswer::Waiting:
      case NetworkTest::ProbeAnswer::NoAnswer: event.server = 2; break;
      case NetworkTest::ProbeAnswer::Failed: event.server = 3; break;
    }
  }
  if (finished.echo) {
    const engine::QualityEstimate& estimate = *finished.echo;
    bool came_back = estimate.loss_percent < 100.0;
    event.echo = came_back ? 1 : 2;
    event.echo_verdict = estimate.grade;
    event.loss_percent = static_cast<float>(estimate.loss_percent);
    event.jitter_ms = static_cast<float>(static_cast<double>(estimate.jitter.as_nanos_saturating()) / 1e6);
    if (estimate.round_trip) {
      event.has_round_trip = 1;
      event.round_trip_ms = millis32(*estimate.round_trip);
    }
    event.one_way_delay_ms = estimate.one_way_delay_ms;
    event.r_factor = estimate.r_factor;
    event.mos = estimate.mos;
  }
  // The worst of the parts.
  uint32_t verdict = std::max(event.stun, event.turn);
  if (test.probe_sent) verdict = event.server == 1 ? std::max<uint32_t>(verdict, 1) : 3;
  if (finished.echo) verdict = std::max(verdict, event.echo_verdict);
  event.verdict = verdict;

  entry.place_texts({{&event.local, &event.local_len, local}, {&event.mapped, &event.mapped_len, mapped}});
  out.push_back(std::move(entry));
}

}  // namespace

bool probe_socket_in_use(const std::vector<NetworkTest>& tests, const util::SocketAddress& socket, size_t except) {
  for (size_t i = 0; i < tests.size(); ++i) {
    if (i != except && tests[i].probe_socket == socket) return true;
  }
  return false;
}

void advance_network_tests(uint64_t stack, StackState& state, util::Instant now, EventList& out) {
  std::vector<NetworkTest>& tests = state.poll.network_tests;
  for (size_t i = 0; i < tests.size();) {
    NetworkTest& test = tests[i];
    std::optional<engine::QualityEstimate> echo = advance_echo(test, state, now);
    nat::NatStatus status;
    if (test.tested_socket && state.nat) status = state.nat->status(*test.tested_socket);
    bool waiting = test.echo_state == 1 || test.echo_state == 2 ||
                   (test.probe_sent && test.probe_answer == NetworkTest::ProbeAnswer::Waiting) ||
                   (test.tested_socket && status.mapping == 4) || (test.probe_socket && status.relay_state == 3);
    if (waiting && now < test.deadline) {
      ++i;
      continue;
    }
    if (test.probe_socket && test.probe_socket_mapped && state.nat &&
        !probe_socket_in_use(tests, *test.probe_socket, i)) {
      state.nat->unmap(*test.probe_socket, now);
    }
    if (!echo && test.echo_state == 3) echo = estimate_of(test.echo_statistics);
    if (test.echo_state == 0) echo.reset();
    Finished finished{std::move(test), status, echo};
    tests.erase(tests.begin() + static_cast<std::ptrdiff_t>(i));
    write_event(stack, finished, out);
  }
}

std::optional<util::Instant> network_test_deadline(const StackState& state) {
  std::optional<util::Instant> earliest;
  for (const NetworkTest& test : state.poll.network_tests) {
    util::Instant due = test.deadline;
    if (test.echo_state == 2) due = std::min(due, test.echo_start.saturating_add(test.echo_length));
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

}  // namespace tavrin::ffi
