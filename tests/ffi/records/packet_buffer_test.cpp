// Media packet buffers: the capacity checks made before anything is produced,
// and filling the packet and its destination.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ffi/packet_buffer.hpp"

namespace {

using namespace tavrin::ffi;

struct Buffers {
  std::vector<uint8_t> data = std::vector<uint8_t>(TAVRIN_MEDIA_PACKET_BYTES, 0xEE);
  char destination[TAVRIN_ADDRESS_BYTES];
  tavrin_media_packet_t record{};
  Buffers() {
    std::memset(destination, 'x', sizeof destination);
    record.size = sizeof record;
    record.data = data.data();
    record.capacity = data.size();
    record.destination = destination;
    record.destination_capacity = sizeof destination;
  }
};

TEST(PacketBuffers, CapacityChecks) {
  struct Case {
    const char* what;
    size_t capacity;
    bool null_data;
    size_t destination_capacity;
    bool null_destination;
    const char* refusal;
  };
  const Case cases[] = {
      {"both large enough", 1500, false, 64, false, nullptr},
      {"no destination wanted", 1500, false, 0, true, nullptr},
      {"packet buffer too small", 1499, false, 64, false,
       "a packet buffer is at least 1500 bytes and there is room for 1499"},
      {"null packet buffer", 4096, true, 64, false, "a packet buffer is at least 1500 bytes and there is room for 4096"},
      {"address buffer too small", 1500, false, 63, false,
       "an address buffer is at least 64 bytes and there is room for 63"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Buffers buffers;
    buffers.record.capacity = c.capacity;
    if (c.null_data) buffers.record.data = nullptr;
    buffers.record.destination_capacity = c.destination_capacity;
    if (c.null_destination) buffers.record.destination = nullptr;
    Outcome checked = check_packet_buffers(buffers.record);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().status, tavrin::ffi::TavrinStatus::BufferTooSmall);
      EXPECT_EQ(checked.error().text, c.refusal);
    }
  }
}

TEST(PacketBuffers, FillsPacketAndDestination) {
  Buffers buffers;
  const uint8_t packet[] = {0x80, 0x00, 0x12, 0x34};
  auto destination = SocketAddress::parse("[2001:db8::7]:40000");
  ASSERT_TRUE(fill_packet_buffer(buffers.record, destination, packet, TAVRIN_TRANSPORT_UDP).has_value());
  EXPECT_EQ(buffers.record.len, 4u);
  EXPECT_EQ(std::memcmp(buffers.data.data(), packet, 4), 0);
  EXPECT_EQ(buffers.record.protocol, TAVRIN_TRANSPORT_UDP);
  EXPECT_STREQ(buffers.destination, "[2001:db8::7]:40000");
  EXPECT_EQ(buffers.record.destination_len, 19u);
}

TEST(PacketBuffers, PacketLongerThanTheBufferWritesNothing) {
  Buffers buffers;
  buffers.record.capacity = 1500;
  std::vector<uint8_t> packet(1501, 1);
  auto destination = SocketAddress::parse("192.0.2.1:5004");
  Outcome filled = fill_packet_buffer(buffers.record, destination, packet, TAVRIN_TRANSPORT_UDP);
  ASSERT_FALSE(filled.has_value());
  EXPECT_EQ(filled.error().status, tavrin::ffi::TavrinStatus::BufferTooSmall);
  EXPECT_EQ(filled.error().text, "a datagram of 1501 bytes is waiting and the packet buffer has room for 1500");
  EXPECT_EQ(buffers.record.len, 0u);
  EXPECT_EQ(buffers.data[0], 0xEE);
  EXPECT_EQ(buffers.destination[0], 'x');
}

TEST(PacketBuffers, NoDestinationBufferSkipsTheAddress) {
  Buffers buffers;
  buffers.record.destination = nullptr;
  buffers.record.destination_capacity = 0;
  const uint8_t packet[] = {1, 2, 3};
  ASSERT_TRUE(fill_packet_buffer(buffers.record, SocketAddress::parse("192.0.2.1:5004"), packet, TAVRIN_TRANSPORT_TCP)
                  .has_value());
  EXPECT_EQ(buffers.record.len, 3u);
  EXPECT_EQ(buffers.record.destination_len, 0u);
  EXPECT_EQ(buffers.record.protocol, TAVRIN_TRANSPORT_TCP);
}

}  // namespace
