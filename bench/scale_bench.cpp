// How the whole stack's costs grow with what it holds, through its C
// interface on virtual time, at three sizes each:
//
// - calls:N holds N confirmed incoming calls (bob's INVITE, answered with a
//   description, his ACK; every transaction of the set-up ended).
//   BM_incoming_call/tavrin is one more such call set up and torn down by
//   bob's BYE, with the polls that deliver its events and the transmits
//   drained; BM_idle_poll_calls/tavrin is one poll with nothing due.
// - accounts:N holds N accounts registered at one registrar.
//   BM_refresh_round_trip/tavrin is one REGISTER refresh and its 200 (the
//   accounts take turns); BM_idle_poll_accounts/tavrin is one poll with
//   nothing due.
//
// Every case reports the heap each held call or account takes
// (heap_per_call, heap_per_account: bytes in use by malloc after the set-up,
// less before, over N). The virtual clock moves 1 ms per round, so the
// transactions of the last 32 s of rounds stay alive as in a busy
// application; they are the same at every size. The figure at the largest
// size should be within 1.3x of the one at the smallest. The set-up of a
// size is kept between the cases and repetitions that use it; the idle polls
// run right after the rounds of their size, with those rounds' transactions
// still waiting out their time.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/c_stack_setup.hpp"
#include "tavrin.h"

namespace {

constexpr const char* kBind = tavrin::test::kStackBind;
constexpr const char* kRegistrar = "127.0.0.1:5080";
constexpr const char* kBob = "127.0.0.1:5090";
constexpr std::string_view kOffer =
    "v=0\r\no=bob 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
constexpr std::string_view kAnswer =
    "v=0\r\no=alice 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n";
// Past every transaction of a set-up: an INVITE server transaction waits
// 64 x T1 (32 s) after its 2xx.
constexpr uint64_t kSettleMs = 40000;

size_t heap_in_use() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The value of the first header field `name` of a message, or "".
std::string field(std::string_view message, std::string_view name) {
  std::string key = "\r\n" + std::string(name) + ": ";
  size_t at = message.find(key);
  if (at == std::string_view::npos) return {};
  at += key.size();
  return std::string(message.substr(at, message.find("\r\n", at) - at));
}

// A stack on virtual time, with room for `records` calls and transactions.
class Stack {
 public:
  explicit Stack(uint32_t records) {
    entropy_.fill(0x42);
    seed_.fill(0x24);
    tavrin_stack_config_t config =
        tavrin::test::loopback_stack_config(&Stack::on_event, this, entropy_.data(), seed_.data());
    config.max_dialogs = records;
    config.max_server_transactions = records;
    ok = tavrin_stack_create(&config, &handle) == TAVRIN_STATUS_OK &&
         // Bob calls far faster than the default limit of incoming INVITEs.
         tavrin_stack_invite_limit(handle, 1, UINT32_MAX) == TAVRIN_STATUS_OK;
  }
  ~Stack() {
    if (handle != TAVRIN_HANDLE_NONE) tavrin_stack_destroy(handle);
  }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  bool poll() {
    tavrin_poll_result_t result{};
    result.size = sizeof result;
    return tavrin_stack_poll(handle, now, &result) == TAVRIN_STATUS_OK;
  }
  bool receive(std::string_view datagram, const char* from) {
    return tavrin_stack_receive_datagram(handle, TAVRIN_TRANSPORT_MAIN, reinterpret_cast<const uint8_t*>(datagram.data()),
                                         datagram.size(), from, std::strlen(from), kBind, std::strlen(kBind),
                                         now) == TAVRIN_STATUS_OK;
  }
  // Hands out every queued transmit; the last that starts with `prefix`
  // stays in `kept`.
  bool drain(std::string_view prefix = {}, std::string* kept = nullptr) {
    for (;;) {
      tavrin_transmit_t transmit =
          tavrin::test::transmit_into(buffer_.data(), buffer_.size(), destination_, sizeof destination_);
      if (tavrin_stack_poll_transmit(handle, &transmit) != TAVRIN_STATUS_OK) return false;
      if (transmit.len == 0) return true;
      std::string_view sent(reinterpret_cast<const char*>(buffer_.data()), transmit.len);
      if (kept != nullptr && !prefix.empty() && sent.substr(0, prefix.size()) == prefix) kept->assign(sent);
    }
  }

  tavrin_handle_t handle = TAVRIN_HANDLE_NONE;
  bool ok = false;
  uint64_t now = 1;
  tavrin_handle_t incoming = TAVRIN_HANDLE_NONE;
  uint64_t calls_ended = 0;

 private:
  static void on_event(const tavrin_event_t* event, void* user_data) {
    auto* self = static_cast<Stack*>(user_data);
    if (event->kind == TAVRIN_EVENT_KIND_INCOMING_CALL) self->incoming = event->call;
    if (event->kind == TAVRIN_EVENT_KIND_CALL_ENDED) ++self->calls_ended;
  }

  std::array<uint8_t, 32> entropy_{};
  std::array<uint8_t, 32> seed_{};
  std::array<uint8_t, 65536> buffer_{};
  char destination_[TAVRIN_ADDRESS_BYTES] = {};
};

// --- Calls ---

std::string bob_request(std::string_view method, uint32_t cseq, uint64_t call, std::string_view to,
                        std::string_view branch, std::string_view body) {
  std::string id = std::to_string(call);
  std::string out = std::string(method) + " sip:alice@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP " + kBob +
                    ";branch=z9hG4bK-" + std::string(branch) + id + "\r\nMax-Forwards: 70\r\n" +
                    "From: \"Bob\" <sip:bob@example.com>;tag=b" + id + "\r\nTo: " + std::string(to) +
                    "\r\nCall-ID: scale-" + id + "\r\nCSeq: " + std::to_string(cseq) + " " + std::string(method) +
                    "\r\nContact: <sip:bob@" + kBob + ">\r\n";
  if (!body.empty()) out += "Content-Type: application/sdp\r\n";
  return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A stack whose account alice holds `count` confirmed incoming calls.
class CallStack {
 public:
  explicit CallStack(uint32_t count) : stack(count + 100000) {
    if (!stack.ok) return;
    tavrin_account_config_t account = tavrin::test::alice_account_config();
    account.auth_user_len = 0;
    account.auth_password_len = 0;
    if (tavrin_account_add(stack.handle, &account, &alice) != TAVRIN_STATUS_OK) return;
    if (!stack.poll()) return;
    const size_t before = heap_in_use();
    for (uint32_t i = 0; i < count; ++i) {
      if (!set_up()) return;
      // Past every INVITE server transaction now and then, as time passes
      // for an application, so the set-up leaves only the calls.
      if (i % 20000 == 19999) {
        stack.now += kSettleMs;
        if (!stack.poll()) return;
      }
    }
    stack.now += kSettleMs;
    if (!stack.poll() || !stack.drain()) return;
    heap_per_record = count == 0 ? 0.0 : static_cast<double>(heap_in_use() - before) / count;
    ready = true;
  }

  // Bob's call: INVITE, the answer, his ACK; true when it is confirmed.
  bool set_up() {
    const uint64_t call = next_call_++;
    stack.incoming = TAVRIN_HANDLE_NONE;
    if (!stack.receive(bob_request("INVITE", 1, call, "<sip:alice@sip.test>", "i", kOffer), kBob) || !stack.poll() ||
        stack.incoming == TAVRIN_HANDLE_NONE || !stack.drain()) {
      return false;
    }
    if (tavrin_call_answer(stack.handle, stack.incoming, reinterpret_cast<const uint8_t*>(kAnswer.data()),
                           kAnswer.size(), stack.now) != TAVRIN_STATUS_OK) {
      return false;
    }
    std::string ok;
    if (!stack.drain("SIP/2.0 200 ", &ok) || ok.empty()) return false;
    last_to_ = field(ok, "To");
    last_call_ = call;
    return stack.receive(bob_request("ACK", 1, call, last_to_, "a", {}), kBob) && stack.poll() && stack.drain();
  }

  // Bob's BYE of the call set up last.
  bool tear_down() {
    const uint64_t ended = stack.calls_ended;
    return stack.receive(bob_request("BYE", 2, last_call_, last_to_, "b", {}), kBob) && stack.poll() &&
           stack.drain() && stack.calls_ended == ended + 1;
  }

  static constexpr const char* kHeapCounter = "heap_per_call";
  Stack stack;
  tavrin_handle_t alice = TAVRIN_HANDLE_NONE;
  double heap_per_record = 0;
  bool ready = false;

 private:
  uint64_t next_call_ = 0;
  uint64_t last_call_ = 0;
  std::string last_to_;
};

// --- Accounts ---

// The registrar's 200 to a REGISTER, granting its Contact for an hour.
std::string ok_for(std::string_view request) {
  std::string out = "SIP/2.0 200 OK\r\n";
  for (std::string_view name : {"Via", "From", "To", "Call-ID", "CSeq", "Contact"}) {
    std::string value = field(request, name);
    if (value.empty()) continue;
    out += std::string(name) + ": " + value;
    if (name == "To") out += ";tag=scale";
    if (name == "Contact") out += ";expires=3600";
    out += "\r\n";
  }
  return out + "Content-Length: 0\r\n\r\n";
}

// A stack with `count` accounts, each registered at kRegistrar.
class AccountStack {
 public:
  explicit AccountStack(uint32_t count) : stack(256) {
    if (!stack.ok) return;
    const size_t before = heap_in_use();
    for (uint32_t i = 0; i < count; ++i) {
      std::string aor = "sip:user" + std::to_string(i) + "@sip.test";
      std::string contact = "sip:user" + std::to_string(i) + "@127.0.0.1:5070";
      tavrin_account_config_t config = tavrin::test::alice_account_config();
      config.aor = aor.c_str();
      config.aor_len = aor.size();
      config.contact = contact.c_str();
      config.contact_len = contact.size();
      config.auth_user_len = 0;
      config.auth_password_len = 0;
      tavrin_handle_t account = TAVRIN_HANDLE_NONE;
      if (tavrin_account_add(stack.handle, &config, &account) != TAVRIN_STATUS_OK) return;
      accounts.push_back(account);
      if (tavrin_account_register(stack.handle, account, stack.now) != TAVRIN_STATUS_OK || !answer()) return;
      if (i % 1000 == 999) ++stack.now;
    }
    // Past the REGISTER transactions' end, well before any refresh.
    stack.now += 10000;
    if (!stack.poll() || !stack.drain()) return;
    heap_per_record = count == 0 ? 0.0 : static_cast<double>(heap_in_use() - before) / count;
    ready = true;
  }

  // Answers the REGISTER that is queued with a 200 and polls its events out.
  bool answer() {
    std::string request;
    if (!stack.poll() || !stack.drain("REGISTER ", &request) || request.empty()) return false;
    return stack.receive(ok_for(request), kRegistrar) && stack.poll();
  }

  bool refresh(tavrin_handle_t account) {
    return tavrin_account_refresh_binding(stack.handle, account, stack.now) == TAVRIN_STATUS_OK && answer();
  }

  static constexpr const char* kHeapCounter = "heap_per_account";
  Stack stack;
  std::vector<tavrin_handle_t> accounts;
  double heap_per_record = 0;
  bool ready = false;
};

// The set-up of the size in use, kept while the cases of that size run.
template <class Held>
Held& held(uint32_t count) {
  // The library's own state made first, so that it outlives what is kept
  // below when the program ends.
  [[maybe_unused]] static const bool library_ready = Stack(1).ok;
  static std::unique_ptr<Held> kept;
  static uint32_t kept_count = 0;
  if (!kept || kept_count != count) {
    kept.reset();
    kept = std::make_unique<Held>(count);
    kept_count = count;
  }
  return *kept;
}

// The set-up of the size, or none after reporting that it failed.
template <class Held>
Held* ready(benchmark::State& state, uint32_t count) {
  Held& records = held<Held>(count);
  if (records.ready) return &records;
  state.SkipWithError("the set-up failed");
  return nullptr;
}

void BM_incoming_call(benchmark::State& state, uint32_t count) {
  CallStack* calls = ready<CallStack>(state, count);
  if (calls == nullptr) return;
  for (auto _ : state) {
    ++calls->stack.now;
    if (!calls->set_up() || !calls->tear_down()) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  state.counters[CallStack::kHeapCounter] = calls->heap_per_record;
}

void BM_refresh_round_trip(benchmark::State& state, uint32_t count) {
  AccountStack* accounts = ready<AccountStack>(state, count);
  if (accounts == nullptr) return;
  size_t turn = 0;
  for (auto _ : state) {
    ++accounts->stack.now;
    if (!accounts->refresh(accounts->accounts[turn])) {
      state.SkipWithError("a round trip failed");
      break;
    }
    if (++turn == accounts->accounts.size()) turn = 0;
  }
  state.counters[AccountStack::kHeapCounter] = accounts->heap_per_record;
}

template <class Held>
void BM_idle_poll(benchmark::State& state, uint32_t count) {
  Held* records = ready<Held>(state, count);
  if (records == nullptr) return;
  // The transactions of the rounds timed before still wait out their time.
  if (!records->stack.poll()) state.SkipWithError("the poll failed");
  for (auto _ : state) {
    if (!records->stack.poll()) {
      state.SkipWithError("the poll failed");
      break;
    }
  }
  state.counters[Held::kHeapCounter] = records->heap_per_record;
}

// The cases of one size run together, so each set-up is made once.
[[maybe_unused]] const bool registered = [] {
  for (uint32_t count : {1000u, 10000u, 100000u}) {
    const std::string size = "/calls:" + std::to_string(count);
    benchmark::RegisterBenchmark(("BM_incoming_call/tavrin" + size).c_str(), BM_incoming_call, count);
    benchmark::RegisterBenchmark(("BM_idle_poll_calls/tavrin" + size).c_str(), BM_idle_poll<CallStack>, count);
  }
  for (uint32_t count : {100u, 1000u, 10000u}) {
    const std::string size = "/accounts:" + std::to_string(count);
    benchmark::RegisterBenchmark(("BM_refresh_round_trip/tavrin" + size).c_str(), BM_refresh_round_trip, count);
    benchmark::RegisterBenchmark(("BM_idle_poll_accounts/tavrin" + size).c_str(), BM_idle_poll<AccountStack>, count);
  }
  return true;
}();

}  // namespace
