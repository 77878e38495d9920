// A flood of 100,000 INVITEs and OPTIONS from 10,000 sources over 100 s of
// virtual time, nobody answering: the server transactions never pass their
// limit, the memory the process holds stays within a bound worked out from
// the limits and the size of the flood's messages, and a legitimate request
// afterwards is still taken and answered.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/endpoint/request_test_fixture.hpp"
#include "support/endpoint_pair.hpp"
#include "support/live_heap.hpp"

namespace tavrin::endpoint {
namespace {

using namespace testing_support;

using test::live_heap_bytes;

// A line of /proc/self/status in bytes ("VmHWM", "VmRSS").
uint64_t status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

std::string flood_request(bool invite, uint32_t n, uint32_t source) {
  std::string id = std::to_string(n);
  std::string method = invite ? "INVITE" : "OPTIONS";
  return method + " sip:bob@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0." + std::to_string(source / 250) + "." +
         std::to_string(source % 250 + 1) + ":5060;branch=z9hG4bKflood" + id +
         "\r\nMax-Forwards: 70\r\nFrom: <sip:caller@example.com>;tag=f" + id +
         "\r\nTo: <sip:bob@example.com>\r\nCall-ID: flood-" + id + "\r\nCSeq: 1 " + method +
         "\r\nContact: <sip:caller@10.0.0.1:5060>\r\nContent-Length: 0\r\n\r\n";
}

class Flood : public RequestFixture {};

TEST_F(Flood, MemoryStaysWithinTheLimitsAndALegitimateRequestIsAnswered) {
  constexpr uint32_t kMessages = 100'000;
  constexpr uint32_t kSources = 10'000;
  const EndpointConfig& config = ep().config();
  // What one server transaction may hold: its request copy, its key, its
  // merged-request entry and its last response (each at most the message
  // size plus a response's own fields), and the fixed cost of its slot,
  // index entries, tag and timer.
  const uint64_t message_bytes = flood_request(false, kMessages, kSources).size();
  const uint64_t per_transaction = 4 * (message_bytes + 256) + 2048;
  const uint64_t bound = config.max_server_transactions * per_transaction + 512 * 1024;

  // Restart the peak resident size at the current one.
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  clear_refs.close();
#if defined(__SANITIZE_ADDRESS__)
  const bool rss_is_ours = false;  // the sanitizer keeps freed blocks in quarantine
#else
  const bool rss_is_ours = !clear_refs.fail();
#endif
  const uint64_t rss_before = status_kib("VmRSS");
  const uint64_t heap_before = live_heap_bytes();
  uint64_t heap_peak = heap_before;
  uint64_t refused = 0;
  for (uint32_t n = 0; n < kMessages; ++n) {
    uint32_t source = n % kSources;
    util::SocketAddress from{util::IpAddress::v4({10, 0, static_cast<uint8_t>(source / 250),
                                                  static_cast<uint8_t>(source % 250 + 1)}),
                             static_cast<uint16_t>(5060 + n % 7), 0, 0};
    util::Instant now = at_ms(n);
    (void)ep().handle_input(input::Datagram{from, addr("192.0.2.10:5060"), flood_request(n % 2 == 0, n, source), kUdp},
                            now);
    if (n % 100 == 0) test::fire_server_timers(ep(), now);
    while (auto transmit = ep().poll_transmit()) refused += transmit->bytes->starts_with("SIP/2.0 503");
    while (ep().poll_event()) {
    }
    ASSERT_LE(ep().transactions().live_servers(), config.max_server_transactions);
    ASSERT_LE(ep().server_requests().pending_invites(), config.max_dialogs);
    heap_peak = std::max(heap_peak, live_heap_bytes());
  }
  EXPECT_GT(refused, kMessages / 2);
  std::printf("flood: %llu refused, peak heap growth %llu bytes, bound %llu bytes\n",
              static_cast<unsigned long long>(refused), static_cast<unsigned long long>(heap_peak - heap_before),
              static_cast<unsigned long long>(bound));
  EXPECT_LE(heap_peak - heap_before, bound) << "bound " << bound << " per transaction " << per_transaction;
  if (rss_is_ours) {
    // The peak resident size may grow by the heap's bound and one allocator
    // arena's worth of pages freed but not yet returned.
    EXPECT_LE(status_kib("VmHWM"), rss_before + bound + 8 * 1024 * 1024);
  }

  // Past the answer deadlines and timer J: the OPTIONS are gone, the
  // unanswered INVITEs still hold the dialog limit, and an OPTIONS from a new
  // source is taken and answered.
  test::fire_server_timers(ep(), at_ms(kMessages + 70'000));
  while (ep().poll_transmit()) {
  }
  while (ep().poll_event()) {
  }
  EXPECT_EQ(ep().transactions().non_invite_servers().live(), 0u);
  EXPECT_EQ(ep().transactions().invite_servers().live(), config.max_dialogs);
  (void)ep().handle_input(input::Datagram{addr("203.0.113.9:5060"), addr("192.0.2.10:5060"),
                                          Req{}.with([](Req& r) { r.branch = "z9hG4bKlegit"; r.call_id = "legit"; }).text(),
                                          kUdp},
                          at_ms(kMessages + 70'001));
  auto incoming = events_of<events::IncomingOutOfDialog>();
  ASSERT_EQ(incoming.size(), 1u);
  sip::ResponseBuilder ok;
  ok.status = 200;
  ep().answer_server_transaction(TransactionId::of(transaction::TransactionKind::NonInviteServer,
                                                   incoming[0].transaction),
                                 ok, at_ms(kMessages + 70'002));
  auto answered = answers();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].status, 200);
  EXPECT_EQ(answered[0].transmit.destination, addr("203.0.113.9:5060"));
}

}  // namespace
}  // namespace tavrin::endpoint
