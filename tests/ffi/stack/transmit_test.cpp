// The output polls: a REGISTER that does not fit stays queued and comes out
// whole with room; address buffers under 64 bytes are refused before
// anything is taken; a stack without a NAT part has no STUN; the farewell
// poll's buffer rules.
#include <gtest/gtest.h>

#include "stack_fixture.hpp"

namespace tavrin::test {
namespace {

// Checks the buffer rules of the polls that hand out waiting output. SetUp registers an account at
// time 0, so each test begins with one REGISTER queued and not yet taken. Except in the farewell
// test, the proof is the same: a poll that is refused or finds nothing comes first, and
// drain_transmits must then still yield that one message.
class Transmit : public StackFixture {
 protected:
  void SetUp() override {
    StackFixture::SetUp();
    tavrin_account_config_t config = account_config();
    ASSERT_EQ(tavrin_account_add(stack_, &config, &account_), TAVRIN_STATUS_OK) << last_error();
    ASSERT_EQ(tavrin_account_register(stack_, account_, 0), TAVRIN_STATUS_OK) << last_error();
  }
  tavrin_handle_t account_ = TAVRIN_HANDLE_NONE;
};

TEST_F(Transmit, AMessageWithoutRoomStaysQueuedAndComesOutWhole) {
  tavrin_transmit_t probe{};
  probe.size = sizeof probe;
  // No buffer and no capacity is a valid way to ask for the size: the poll refuses but fills in
  // len, which is compared with the delivered message below.
  ASSERT_EQ(tavrin_stack_poll_transmit(stack_, &probe), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  EXPECT_GT(probe.len, 100u);
  EXPECT_NE(last_error().find("it is still here, and the next call with room for it takes it"), std::string::npos);

  std::vector<OutgoingMessage> sent = drain_transmits();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), probe.len);
  // rfind from position 0 matches at the start of the message only.
  EXPECT_EQ(sent[0].bytes.rfind("REGISTER sip:sip.test SIP/2.0\r\n", 0), 0u);
  EXPECT_EQ(sent[0].transport, TAVRIN_TRANSPORT_MAIN);
  EXPECT_EQ(sent[0].protocol, TAVRIN_TRANSPORT_UDP);
  EXPECT_EQ(sent[0].destination, "127.0.0.1:5080");
}

TEST_F(Transmit, ShortAddressBuffersAreRefusedBeforeAnythingIsTaken) {
  char small[32];
  for (bool source : {false, true}) {
    SCOPED_TRACE(source ? "source" : "destination");
    tavrin_transmit_t transmit{};
    transmit.size = sizeof transmit;
    (source ? transmit.source : transmit.destination) = small;
    (source ? transmit.source_capacity : transmit.destination_capacity) = sizeof small;
    // The data capacity is zero here too, which has the same status, so it is the text that shows
    // the address buffer is checked first.
    EXPECT_EQ(tavrin_stack_poll_transmit(stack_, &transmit), TAVRIN_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(last_error(), std::string("an address buffer is at least 64 bytes and ") +
                                (source ? "source" : "destination") + " has room for 32");
  }
  tavrin_transmit_t null_data{};
  null_data.size = sizeof null_data;
  null_data.capacity = 10;
  EXPECT_EQ(tavrin_stack_poll_transmit(stack_, &null_data), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "data is null and says it has room for 10");
  // Three polls were refused above, and the REGISTER is still there exactly once.
  EXPECT_EQ(drain_transmits().size(), 1u);
}

TEST_F(Transmit, WithoutANatPartThereIsNoStun) {
  uint8_t buffer[1500];
  tavrin_transmit_t transmit{};
  transmit.size = sizeof transmit;
  transmit.data = buffer;
  transmit.capacity = sizeof buffer;
  // A value other than 0, so that the 0 read below was written by the poll.
  transmit.len = 77;
  EXPECT_EQ(tavrin_stack_poll_stun(stack_, &transmit), TAVRIN_STATUS_OK);
  EXPECT_EQ(transmit.len, 0u);
  EXPECT_EQ(drain_transmits().size(), 1u) << "the STUN poll takes no SIP message";
}

TEST_F(Transmit, TheFarewellPollNeedsAFullPacketBufferAndSaysWhenNothingWaits) {
  std::vector<uint8_t> buffer(1500);
  tavrin_media_packet_t packet{};
  packet.size = sizeof packet;
  packet.data = buffer.data();
  packet.capacity = 1499;
  tavrin_handle_t call = 99;
  EXPECT_EQ(tavrin_stack_poll_farewell(stack_, &call, &packet), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(last_error(), "a packet buffer is at least 1500 bytes and there is room for 1499");
  // The capacity is still 1499, so this answer shows that out_call is checked before the room in
  // the packet.
  EXPECT_EQ(tavrin_stack_poll_farewell(stack_, nullptr, &packet), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "out_call is null");
  // The least size accepted; len and call hold 5 and 99 beforehand, so the empty answer has to
  // overwrite both.
  packet.capacity = 1500;
  packet.len = 5;
  ASSERT_EQ(tavrin_stack_poll_farewell(stack_, &call, &packet), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(packet.len, 0u);
  EXPECT_EQ(packet.protocol, TAVRIN_TRANSPORT_UDP);
  EXPECT_EQ(call, TAVRIN_HANDLE_NONE);
}

}  // namespace
}  // namespace tavrin::test
