// An OPTIONS flood at the transaction limit while the application polls but
// never takes what the stack wants sent: 300,000 requests in an optimised
// build, 6,000 in the sanitizer build (0.7 ms of CPU each there), to stay
// within a few seconds. With time standing still the first
// eight are taken and every later one is refused with a 503 written without
// a transaction; of those only the newest 1024 wait, the state text counts
// each one dropped, and the live heap grows by no more than the waiting
// answers, the eight transactions and the stack's bounded stores.
#include <gtest/gtest.h>

#include <cstdio>

#include "stack_fixture.hpp"
#include "support/live_heap.hpp"

namespace tavrin::test {
namespace {

#if defined(NDEBUG)
constexpr uint32_t kRequests = 300'000;
#else
constexpr uint32_t kRequests = 6'000;
#endif
constexpr uint32_t kTransactions = 8;
// The most stateless answers left waiting for the application.
constexpr uint64_t kWaitingAnswers = 1024;
// A waiting 503 holds its bytes (under 512 here: the request's Via, From,
// To, Call-ID and CSeq and a status line) and its queue record; a taken
// request its copy, its answer and its indexes; the diagnostic records at
// most 32 calls of 64 decisions. Each figure is rounded well up.
constexpr uint64_t kPerAnswer = 1024;
constexpr uint64_t kPerTransaction = 16 * 1024;
constexpr uint64_t kFixed = 512 * 1024;
constexpr uint64_t kHeapBound = kWaitingAnswers * kPerAnswer + kTransactions * kPerTransaction + kFixed;

std::string options(uint32_t n) {
  const std::string id = std::to_string(n);
  return "OPTIONS sip:alice@127.0.0.1:5070 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-flood-" + id + "\r\n"
         "Max-Forwards: 70\r\n"
         "From: <sip:bob@sip.test>;tag=f" + id + "\r\n"
         "To: <sip:alice@sip.test>\r\n"
         "Call-ID: flood-" + id + "@127.0.0.1\r\n"
         "CSeq: 1 OPTIONS\r\n"
         "Content-Length: 0\r\n\r\n";
}

class StatelessFlood : public StackFixture {
 protected:
  void SetUp() override {
    StackFixture::SetUp();
    ASSERT_EQ(tavrin_stack_destroy(stack_), TAVRIN_STATUS_OK);
    tavrin_stack_config_t c = config();
    c.max_server_transactions = kTransactions;
    ASSERT_EQ(tavrin_stack_create(&c, &stack_), TAVRIN_STATUS_OK) << last_error();
  }
};

TEST_F(StatelessFlood, OnlyTheNewestAnswersWaitAndEveryDropIsCounted) {
  ASSERT_EQ(poll(1), TAVRIN_STATUS_OK);
  events.clear();
  const uint64_t heap_before = live_heap_bytes();
  uint64_t heap_peak = heap_before;
  for (uint32_t n = 0; n < kRequests; ++n) {
    ASSERT_EQ(receive(options(n), 1), TAVRIN_STATUS_OK) << last_error();
    if (n % 100 == 99) {
      ASSERT_EQ(poll(1), TAVRIN_STATUS_OK);
      events.clear();
      heap_peak = std::max(heap_peak, live_heap_bytes());
    }
  }
  ASSERT_EQ(poll(1), TAVRIN_STATUS_OK);
  events.clear();
  heap_peak = std::max(heap_peak, live_heap_bytes());
  std::printf("stateless flood: %u requests, peak live heap growth %llu bytes, bound %llu\n", kRequests,
              static_cast<unsigned long long>(heap_peak - heap_before),
              static_cast<unsigned long long>(kHeapBound));
  EXPECT_LE(heap_peak - heap_before, kHeapBound);

  const uint64_t refused = kRequests - kTransactions;
  EXPECT_EQ(state_count("refused at a limit "), refused);
  EXPECT_EQ(state_count("stateless answers dropped "), refused - kWaitingAnswers);

  // What waits: the taken requests' answers first, as they were queued, then
  // the 503s of the newest 1024 requests in order.
  std::vector<OutgoingMessage> sent = drain_transmits();
  std::vector<std::string> refusals;
  for (const OutgoingMessage& message : sent) {
    if (message.bytes.starts_with("SIP/2.0 503")) {
      size_t at = message.bytes.find("Call-ID: ");
      refusals.push_back(message.bytes.substr(at + 9, message.bytes.find("\r\n", at) - at - 9));
    } else {
      EXPECT_TRUE(refusals.empty()) << "a transaction's answer after a 503: " << message.bytes;
    }
  }
  ASSERT_EQ(refusals.size(), kWaitingAnswers);
  for (uint64_t i = 0; i < kWaitingAnswers; ++i) {
    EXPECT_EQ(refusals[i], "flood-" + std::to_string(kRequests - kWaitingAnswers + i) + "@127.0.0.1");
  }
}

}  // namespace
}  // namespace tavrin::test
