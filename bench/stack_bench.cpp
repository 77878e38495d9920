// The whole stack through its C interface, as an application drives it:
// BM_register_round_trip/tavrin is one REGISTER refresh and its 200 (the
// refresh asked for, the poll that hands the REGISTER out, the 200 fed back
// in, the poll that delivers the registration's events); iterations per
// second are REGISTER plus 200 round trips per second. BM_idle_poll/tavrin is
// one poll of a stack with one registered account and nothing due: with
// finished:0 past every transaction's end, with finished:4900 right after
// 4900 round trips one millisecond apart, whose finished transactions all
// still wait out their 5 s. No peer
// library drives a SIP stack through this kind of interface, so the cases
// stand alone.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "support/c_stack_setup.hpp"
#include "tavrin.h"

namespace {

constexpr const char* kBind = tavrin::test::kStackBind;
constexpr const char* kRegistrar = "127.0.0.1:5080";
// How long a finished non-INVITE transaction over UDP waits for
// retransmissions before it ends.
constexpr int kFinishedWaitMs = 5000;

struct Counts {
  uint64_t events = 0;
};

void count_event(const tavrin_event_t*, void* user_data) { ++static_cast<Counts*>(user_data)->events; }

// The field lines of `request` named `name` (full form), each with its CRLF.
std::string field_lines(std::string_view request, std::string_view name) {
  std::string out;
  for (size_t at = 0; at < request.size();) {
    size_t end = request.find("\r\n", at);
    if (end == std::string_view::npos || end == at) break;
    std::string_view line = request.substr(at, end - at);
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      out.append(line);
      if (name == "To") out.append(";tag=bench");
      if (name == "Contact") out.append(";expires=3600");
      out.append("\r\n");
    }
    at = end + 2;
  }
  return out;
}

// The registrar's 200 to a REGISTER, granting its Contact for an hour.
std::string ok_for(std::string_view request) {
  std::string out = "SIP/2.0 200 OK\r\n";
  for (std::string_view name : {"Via", "From", "To", "Call-ID", "CSeq", "Contact"}) out += field_lines(request, name);
  out += "Content-Length: 0\r\n\r\n";
  return out;
}

// A stack with one account registered at kRegistrar; the clock in ms.
class RegisteredStack {
 public:
  RegisteredStack() {
    std::array<uint8_t, 32> entropy{}, seed{};
    entropy.fill(0x42);
    seed.fill(0x24);
    tavrin_stack_config_t config = tavrin::test::loopback_stack_config(count_event, &counts, entropy.data(), seed.data());
    if (tavrin_stack_create(&config, &stack) != TAVRIN_STATUS_OK) return;
    // Without credentials: the registrar of this benchmark challenges nothing.
    tavrin_account_config_t account_config = tavrin::test::alice_account_config();
    account_config.auth_user_len = 0;
    account_config.auth_password_len = 0;
    if (tavrin_account_add(stack, &account_config, &account) != TAVRIN_STATUS_OK) return;
    if (tavrin_account_register(stack, account, now) != TAVRIN_STATUS_OK) return;
    ready = round_trip();
  }
  ~RegisteredStack() {
    if (stack != TAVRIN_HANDLE_NONE) tavrin_stack_destroy(stack);
  }

  // Hands out the queued REGISTER, answers it 200 and polls the events out.
  bool round_trip() {
    tavrin_poll_result_t result{};
    result.size = sizeof result;
    if (tavrin_stack_poll(stack, now, &result) != TAVRIN_STATUS_OK) return false;
    tavrin_transmit_t transmit = tavrin::test::transmit_into(buffer.data(), buffer.size(), destination, sizeof destination);
    if (tavrin_stack_poll_transmit(stack, &transmit) != TAVRIN_STATUS_OK || transmit.len == 0) return false;
    std::string answer = ok_for(std::string_view(reinterpret_cast<const char*>(buffer.data()), transmit.len));
    if (tavrin_stack_receive_datagram(stack, TAVRIN_TRANSPORT_MAIN, reinterpret_cast<const uint8_t*>(answer.data()),
                                      answer.size(), kRegistrar, std::strlen(kRegistrar), kBind, std::strlen(kBind),
                                      now) != TAVRIN_STATUS_OK) {
      return false;
    }
    return tavrin_stack_poll(stack, now, &result) == TAVRIN_STATUS_OK;
  }

  Counts counts;
  tavrin_handle_t stack = TAVRIN_HANDLE_NONE;
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  uint64_t now = 1;
  bool ready = false;
  std::array<uint8_t, 65536> buffer{};
  char destination[TAVRIN_ADDRESS_BYTES] = {};
};

void BM_register_round_trip(benchmark::State& state) {
  RegisteredStack stack;
  if (!stack.ready) {
    state.SkipWithError("the stack did not register");
    return;
  }
  // One millisecond a round: the finished transactions' wait (5 s) keeps
  // about 5000 of them alive, as a busy application would. The warm-up
  // (the argument) runs before the timing: with 5100 rounds the timed ones
  // start with about 5000 finished transactions alive, with 100 they start
  // with about 100; the figure should be the same for both.
  auto one_round = [&stack] {
    ++stack.now;
    return tavrin_account_refresh_binding(stack.stack, stack.account, stack.now) == TAVRIN_STATUS_OK &&
           stack.round_trip();
  };
  for (int64_t round = 0; round < state.range(0); ++round) {
    if (!one_round()) {
      state.SkipWithError("a round trip failed before the timing");
      return;
    }
  }
  stack.counts.events = 0;
  for (auto _ : state) {
    if (!one_round()) {
      state.SkipWithError("a round trip failed");
      break;
    }
  }
  state.counters["events"] = benchmark::Counter(static_cast<double>(stack.counts.events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_register_round_trip)
    ->Name("BM_register_round_trip/tavrin")
    ->ArgName("warmup")
    ->Arg(100)
    ->Arg(kFinishedWaitMs + 100);

void BM_idle_poll(benchmark::State& state) {
  RegisteredStack stack;
  if (!stack.ready) {
    state.SkipWithError("the stack did not register");
    return;
  }
  if (state.range(0) == 0) {
    // Past the REGISTER transaction's end, well before the refresh.
    stack.now += 10000;
  }
  for (int64_t round = 0; round < state.range(0); ++round) {
    ++stack.now;
    if (tavrin_account_refresh_binding(stack.stack, stack.account, stack.now) != TAVRIN_STATUS_OK ||
        !stack.round_trip()) {
      state.SkipWithError("a round trip failed before the timing");
      return;
    }
  }
  tavrin_poll_result_t result{};
  result.size = sizeof result;
  for (auto _ : state) {
    if (tavrin_stack_poll(stack.stack, stack.now, &result) != TAVRIN_STATUS_OK) {
      state.SkipWithError("the poll failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_idle_poll)->Name("BM_idle_poll/tavrin")->ArgName("finished")->Arg(0)->Arg(kFinishedWaitMs - 100);

}  // namespace
