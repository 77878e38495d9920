// The conference's packet queue: order, the oldest dropped at its limit
// across the growth of its slots, taking a packet against peeking and
// popping it, and storage kept for later packets (counted allocations).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/local_conference_mixer.hpp"
#include "support/allocation_counter.hpp"

namespace tavrin::engine {
namespace {

const util::SocketAddress kTo = *util::SocketAddress::parse("192.0.2.7:4000");

std::vector<uint8_t> bytes_of(uint32_t n) { return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0xab}; }

TEST(ConferencePacketQueue, KeepsTheNewestUpToItsLimitInOrder) {
  struct Row {
    size_t limit;
    uint32_t pushed;
    uint32_t dropped;
  };
  // Below, at and past the limit, with limits below, at and past the first
  // slots (8) and the doubling steps.
  const Row rows[] = {{16, 5, 0}, {16, 16, 0}, {16, 17, 1}, {5, 12, 7}, {1, 3, 2}, {1024, 1100, 76}, {9, 30, 21}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "limit " << row.limit << ", " << row.pushed << " pushed");
    ConferencePacketQueue queue(row.limit);
    uint32_t refused = 0;
    for (uint32_t n = 0; n < row.pushed; ++n) {
      refused += queue.push(n, bytes_of(n), kTo, n % 2 == 1) ? 0 : 1;
    }
    EXPECT_EQ(refused, row.dropped);
    EXPECT_EQ(queue.size(), row.pushed - row.dropped);
    for (uint32_t n = row.dropped; n < row.pushed; ++n) {
      const ConferencePacket* front = queue.front();
      ASSERT_NE(front, nullptr);
      EXPECT_EQ(front->call, n);
      EXPECT_EQ(front->bytes, bytes_of(n));
      EXPECT_EQ(front->over_stream, n % 2 == 1);
      EXPECT_EQ(front->destination, kTo);
      queue.pop();
    }
    EXPECT_EQ(queue.front(), nullptr);
    EXPECT_EQ(queue.size(), 0u);
  }
}

TEST(ConferencePacketQueue, TakenPacketsLeaveWithTheirBytesAndPoppedOnesKeepTheirStorage) {
  ConferencePacketQueue queue(32);
  const std::vector<uint8_t> payload(172, 0x5a);
  for (uint32_t n = 0; n < 4; ++n) ASSERT_TRUE(queue.push(n, payload, kTo, false));
  auto taken = queue.take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->call, 0u);
  EXPECT_EQ(taken->bytes, payload);
  EXPECT_EQ(queue.size(), 3u);
  while (queue.front() != nullptr) queue.pop();
  EXPECT_FALSE(queue.take().has_value());

  // Once every slot has held a packet as large, a tick's worth of pushes and
  // pops (32 packets, as many as the slots) allocates nothing.
  for (uint32_t n = 0; n < 32; ++n) ASSERT_TRUE(queue.push(n, payload, kTo, false));
  while (queue.front() != nullptr) queue.pop();
  const size_t before = test::allocations_on_this_thread();
  for (int round = 0; round < 10; ++round) {
    for (uint32_t n = 0; n < 32; ++n) ASSERT_TRUE(queue.push(n, payload, kTo, false));
    while (const ConferencePacket* front = queue.front()) {
      EXPECT_EQ(front->bytes.size(), payload.size());
      queue.pop();
    }
  }
  EXPECT_EQ(test::allocations_on_this_thread() - before, 0u);
}

}  // namespace
}  // namespace tavrin::engine
