// A connect/close storm through the C interface: each cycle binds a fresh
// TCP transport number, receives an OPTIONS on it, closes it and polls, as
// an application accepting connections does. 100,000 cycles in an optimised
// build; 2,000 in the sanitizer build, where each costs some twenty times
// more (2 ms of CPU), to stay within a few seconds. Afterwards the state text lists the main transport alone again and
// the live heap is back where it stood before the storm.
#include <gtest/gtest.h>

#include <cstdio>

#include "stack_fixture.hpp"
#include "support/live_heap.hpp"

namespace tavrin::test {
namespace {

#if defined(NDEBUG)
constexpr uint32_t kCycles = 100'000;
#else
constexpr uint32_t kCycles = 2'000;
#endif
// Cycles run before the baseline is taken, so that every bounded store (the
// diagnostic records, the queues' rings, the tables' free lists) has grown
// to what the storm keeps it at.
constexpr uint32_t kWarmUp = 200;
// What the heap may still differ by: a container's spare capacity and the
// allocator's own bookkeeping (some hundreds of bytes measured), below even
// the smallest leftover of a cycle (a 24-byte map node) times the cycles.
constexpr uint64_t kHeapSlack = 16 * 1024;

class TransportChurn : public StackFixture {
 protected:
  uint64_t transports_listed() { return state_count("\ntransports: "); }

  // One connection: bound, one request read from it, closed, polled.
  void cycle(uint32_t n) {
    const uint32_t transport = 1000 + n;
    const std::string id = std::to_string(n);
    const uint64_t now = 1 + n;
    ASSERT_EQ(tavrin_stack_transport_bind(stack_, transport, TAVRIN_TRANSPORT_TCP, "127.0.0.1:5070", 14,
                                          "127.0.0.1:5080", 14, now, nullptr),
              TAVRIN_STATUS_OK)
        << last_error();
    const std::string request = "OPTIONS sip:alice@127.0.0.1:5070 SIP/2.0\r\n"
                                "Via: SIP/2.0/TCP 127.0.0.1:5080;branch=z9hG4bK-churn-" + id + "\r\n"
                                "Max-Forwards: 70\r\n"
                                "From: <sip:bob@sip.test>;tag=b" + id + "\r\n"
                                "To: <sip:alice@sip.test>\r\n"
                                "Call-ID: churn-" + id + "@127.0.0.1\r\n"
                                "CSeq: 1 OPTIONS\r\n"
                                "Content-Length: 0\r\n\r\n";
    ASSERT_EQ(tavrin_stack_receive_stream(stack_, transport, reinterpret_cast<const uint8_t*>(request.data()),
                                          request.size(), now),
              TAVRIN_STATUS_OK)
        << last_error();
    ASSERT_EQ(tavrin_stack_stream_closed(stack_, transport, now), TAVRIN_STATUS_OK) << last_error();
    ASSERT_EQ(poll(now), TAVRIN_STATUS_OK) << last_error();
    drain_transmits();
    ASSERT_EQ(events_of(TAVRIN_EVENT_KIND_TRANSPORT_FAILED).size(), 1u);
    events.clear();
  }

  // Past every transaction's last timer, with nothing left to send.
  void settle(uint64_t now) {
    ASSERT_EQ(poll(now), TAVRIN_STATUS_OK) << last_error();
    drain_transmits();
    events.clear();
  }
};

TEST_F(TransportChurn, ClosedTransportsLeaveNothingBehind) {
  ASSERT_EQ(transports_listed(), 1u);
  for (uint32_t n = 0; n < kWarmUp; ++n) ASSERT_NO_FATAL_FAILURE(cycle(n));
  ASSERT_NO_FATAL_FAILURE(settle(kWarmUp + 100'000));
  ASSERT_EQ(transports_listed(), 1u);
  const uint64_t heap_before = live_heap_bytes();

  for (uint32_t n = kWarmUp; n < kWarmUp + kCycles; ++n) ASSERT_NO_FATAL_FAILURE(cycle(100'000 + n));
  ASSERT_NO_FATAL_FAILURE(settle(kWarmUp + kCycles + 300'000));
  const uint64_t heap_after = live_heap_bytes();

  EXPECT_EQ(transports_listed(), 1u);
  const int64_t growth = static_cast<int64_t>(heap_after) - static_cast<int64_t>(heap_before);
  std::printf("transport churn: %u cycles, live heap %+lld bytes\n", kCycles, static_cast<long long>(growth));
  EXPECT_LE(growth, static_cast<int64_t>(kHeapSlack));
  // A closed number is forgotten: it names nothing, and binding it again
  // opens a transport afresh.
  std::string_view more = "OPTIONS";
  EXPECT_EQ(tavrin_stack_receive_stream(stack_, 1000, reinterpret_cast<const uint8_t*>(more.data()), more.size(),
                                        kWarmUp + kCycles + 300'001),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(),
            "transport 1000 is not one this stack has; tavrin_stack_transport_bind is what adds one, and 0 is "
            "TAVRIN_TRANSPORT_MAIN, which every stack has from its creation");
}

}  // namespace
}  // namespace tavrin::test
