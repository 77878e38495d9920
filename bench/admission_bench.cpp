// The admission decision of an INVITE that arrives outside a dialog, in a
// flood: BM_invite_admission/tavrin/invites:N runs N INVITEs from 1,000
// sources (IPv4 addresses, each picked by a seeded generator, one INVITE
// every 20 us, so a flood of 100,000 spans 2 s and reaches the first
// refills of the default rate: a burst of 10, one more every 2 s) through a
// fresh InviteLimiter with a screen installed that lets everything through.
// Each decision is what the agent does with an INVITE: set the source of the
// input being handled, then InviteLimiter::admit (the token bucket of the
// source's seat, or a seat for a new source while fewer than 64 are held, or
// the crowding rule over all 64; then the screen for what the bucket let
// through). The cost per decision should not depend on N (the seats are at
// most 64, scanned in order); the aim is 100 ns. Counters: "per_decision"
// (seconds of CPU time per decision), and per flood:
// "allocations" made by the decisions in all, "allocations_after_seats"
// made once the 64 seats were held (must be 0), and how many were admitted,
// refused for the rate and refused for crowding. No peer library keeps this
// kind of per-source INVITE limit, so the case stands alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/sip/raw_message.hpp"
#include "support/allocation_counter.hpp"
#include "ua/invite_admission.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace {

using namespace tavrin;

constexpr size_t kSources = 1000;
constexpr uint64_t kSpacingMicros = 20;

// The application's policy: everyone may call.
class AdmitAll : public ua::InviteScreen {
 public:
  ua::InviteVerdict screen(const std::optional<util::SocketAddress>&, const sip::RawMessage&) override {
    return ua::InviteVerdict::allow();
  }
};

const std::string kInvite =
    "INVITE sip:alice@192.0.2.10:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bKflood\r\n"
    "Max-Forwards: 70\r\n"
    "From: <sip:caller@example.com>;tag=f1\r\n"
    "To: <sip:alice@example.com>\r\n"
    "Call-ID: flood@example.com\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:caller@198.51.100.7:5060>\r\n"
    "Content-Length: 0\r\n\r\n";

// The 1,000 hosts of a flood: 10.0.x.y, each on its own port.
std::vector<util::SocketAddress> flood_hosts() {
  std::vector<util::SocketAddress> hosts;
  for (size_t n = 0; n < kSources; ++n) {
    hosts.push_back(*util::SocketAddress::parse("10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1) +
                                                ":" + std::to_string(5060 + n)));
  }
  return hosts;
}

// Which host sends each INVITE of a flood of `count`, drawn by a fixed
// linear congruential generator.
std::vector<uint16_t> flood_order(size_t count) {
  std::vector<uint16_t> out;
  out.reserve(count);
  uint64_t state = 0x2545F4914F6CDD1Dull;
  for (size_t n = 0; n < count; ++n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    out.push_back(static_cast<uint16_t>((state >> 33) % kSources));
  }
  return out;
}

void BM_invite_admission(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const std::vector<util::SocketAddress> hosts = flood_hosts();
  const std::vector<uint16_t> order = flood_order(count);
  std::vector<sip::HeaderField> scratch;
  const auto invite = sip::RawMessage::parse_default(kInvite, scratch);
  if (!invite) {
    state.SkipWithError("the INVITE did not parse");
    return;
  }
  const util::Instant start = util::Instant::from_offset(util::Duration::from_secs(1));
  uint64_t allocations = 0, after_seats = 0;
  uint64_t admitted = 0, rate_refused = 0, crowding_refused = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto limiter = std::make_unique<ua::InviteLimiter>();
    limiter->screen = std::make_unique<AdmitAll>();
    state.ResumeTiming();
    const size_t before = test::allocations_on_this_thread();
    size_t seated_at = before;
    bool seated = false;
    util::Instant now = start;
    for (uint16_t host : order) {
      limiter->current_source = hosts[host];
      admitted += limiter->admit(*invite, now).allowed();
      now = now.saturating_add(util::Duration::from_micros(kSpacingMicros));
      if (!seated && limiter->seats().size() == ua::InviteLimiter::kMaxSeats) {
        seated = true;
        seated_at = test::allocations_on_this_thread();
      }
    }
    const size_t after = test::allocations_on_this_thread();
    allocations += after - before;
    if (seated) after_seats += after - seated_at;
    rate_refused += limiter->rate_refusals;
    crowding_refused += limiter->crowding_refusals;
    state.PauseTiming();
    limiter.reset();
    state.ResumeTiming();
  }
  if (admitted + rate_refused + crowding_refused != count * static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("a decision went uncounted");
  }
  using benchmark::Counter;
  state.SetItemsProcessed(static_cast<int64_t>(count) * state.iterations());
  // Seconds per decision (shown with its SI prefix, "45n" for 45 ns).
  state.counters["per_decision"] =
      Counter(static_cast<double>(count), Counter::kIsIterationInvariantRate | Counter::kInvert);
  state.counters["allocations"] = Counter(static_cast<double>(allocations), Counter::kAvgIterations);
  state.counters["allocations_after_seats"] = Counter(static_cast<double>(after_seats), Counter::kAvgIterations);
  state.counters["admitted"] = Counter(static_cast<double>(admitted), Counter::kAvgIterations);
  state.counters["rate_refused"] = Counter(static_cast<double>(rate_refused), Counter::kAvgIterations);
  state.counters["crowding_refused"] = Counter(static_cast<double>(crowding_refused), Counter::kAvgIterations);
}
BENCHMARK(BM_invite_admission)
    ->Name("BM_invite_admission/tavrin")
    ->ArgName("invites")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000);

}  // namespace
