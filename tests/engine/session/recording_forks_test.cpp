// The recording server's forks of a call's RTP: each copy rewritten into the
// fork's own stream (SSRC, sequence numbers and timestamps that run on
// across a far-end SSRC change), only the call's audio payload type, no
// packet older than one written, SRTP copies that a receiver with the
// fork's keys opens, and the queue of 100 that drops its oldest.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "engine/session/recording_forks.hpp"
#include "rtp/srtp/receive_state.hpp"
#include "rtp/srtp/srtp_context.hpp"
#include "rtp/srtp/srtp_params.hpp"
#include "support/allocation_counter.hpp"

namespace tavrin::engine {
namespace {

constexpr uint8_t kSent = 0;       // PCMU as this end sends it
constexpr uint8_t kReceived = 0;   // and as the far end does
constexpr uint8_t kOffered = 0;
constexpr uint32_t kForkSsrc = 0xF0F0F0F0;

const std::array<uint8_t, 16> kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::array<uint8_t, 14> kSalt{21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34};

srtp::SrtpParams sha1_80() {
  srtp::SrtpParams params;
  params.suite = sdp::CryptoSuite::AesCm128HmacSha1_80;
  return params;
}

RecordingFork fork_to(uint16_t port, bool keyed) {
  RecordingFork fork{.id = port,
                     .destination = *util::SocketAddress::parse("192.0.2.9:" + std::to_string(port)),
                     .ssrc = kForkSsrc,
                     .first_sequence = 1000,
                     .first_timestamp = 5000,
                     .srtp = std::nullopt};
  if (keyed) fork.srtp.emplace(sha1_80(), srtp::SrtpMasterKey(kKey, kSalt));
  return fork;
}

struct Sent {
  uint32_t ssrc;
  uint16_t sequence;
  uint32_t timestamp;
  uint8_t payload_type = 0;
};

// The RTP header fields read straight off the wire (RFC 3550 5.1).
struct Wire {
  uint8_t payload_type;
  uint16_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
};
Wire read_wire(const std::vector<uint8_t>& bytes) {
  auto u32 = [&](size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
  };
  return Wire{static_cast<uint8_t>(bytes[1] & 0x7f), static_cast<uint16_t>(bytes[2] << 8 | bytes[3]), u32(4), u32(8)};
}

const std::array<uint8_t, 160> kPayload = [] {
  std::array<uint8_t, 160> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x55 ^ i);
  return out;
}();

void send_all(ServerForks& forks, ForkSide side, const std::vector<Sent>& packets) {
  for (const Sent& p : packets) {
    forks.send(side, ForkPacket{.timestamp = p.timestamp,
                                .ssrc = p.ssrc,
                                .sequence = p.sequence,
                                .payload_type = p.payload_type,
                                .marker = false,
                                .payload = kPayload});
  }
}

std::vector<ForkCopy> drain(ServerForks& forks) {
  std::vector<ForkCopy> out;
  while (auto copy = forks.pop_copy()) out.push_back(std::move(*copy));
  return out;
}

TEST(RecordingForks, FarEndSsrcSwitchContinuesTheForkStream) {
  ServerForks forks(kSent, kReceived, kOffered);
  forks.attach(std::nullopt, fork_to(40002, false));
  send_all(forks, ForkSide::Remote,
           {{0xAAAA, 40, 100}, {0xAAAA, 41, 260}, {0xAAAA, 42, 420}, {0xBBBB, 9000, 77777}, {0xBBBB, 9001, 77937}});
  std::vector<ForkCopy> copies = drain(forks);
  ASSERT_EQ(copies.size(), 5u);
  const std::array<uint16_t, 5> sequences{1000, 1001, 1002, 1003, 1004};
  // After the switch the stream goes on one tick after the last copy.
  const std::array<uint32_t, 5> timestamps{5000, 5160, 5320, 5321, 5481};
  for (size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(i);
    const Wire wire = read_wire(copies[i].bytes);
    EXPECT_EQ(wire.ssrc, kForkSsrc);
    EXPECT_EQ(wire.sequence, sequences[i]);
    EXPECT_EQ(wire.timestamp, timestamps[i]);
    EXPECT_EQ(copies[i].side, ForkSide::Remote);
    EXPECT_EQ(copies[i].destination.port, 40002);
    ASSERT_EQ(copies[i].bytes.size(), 12 + kPayload.size());
    EXPECT_TRUE(std::equal(kPayload.begin(), kPayload.end(), copies[i].bytes.begin() + 12));
  }
}

TEST(RecordingForks, WhatIsNotCopied) {
  struct Case {
    const char* name;
    bool keyed;
    bool far_end_fork;  // the side sent on has a fork
    std::vector<Sent> packets;
    std::vector<uint16_t> copied;  // the fork's sequence numbers, in order
  };
  const std::vector<Case> cases = {
      {"in order, plain (control)", false, true, {{7, 10, 0}, {7, 11, 160}, {7, 12, 320}}, {1000, 1001, 1002}},
      {"in order, SRTP (control)", true, true, {{7, 10, 0}, {7, 11, 160}, {7, 12, 320}}, {1000, 1001, 1002}},
      {"reordered into an SRTP fork", true, true, {{7, 10, 0}, {7, 12, 320}, {7, 11, 160}, {7, 13, 480}},
       {1000, 1002, 1003}},
      {"a duplicate into an SRTP fork", true, true, {{7, 10, 0}, {7, 10, 0}, {7, 11, 160}}, {1000, 1001}},
      {"comfort noise and telephone events", false, true, {{7, 10, 0}, {7, 11, 160, 13}, {7, 12, 320, 101}, {7, 13, 480}},
       {1000, 1003}},
      {"a side with no fork", false, false, {{7, 10, 0}, {7, 11, 160}}, {}},
      {"sequence numbers that wrap", true, true, {{7, 65535, 0}, {7, 0, 160}, {7, 1, 320}}, {1000, 1001, 1002}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerForks forks(kSent, kReceived, kOffered);
    forks.attach(fork_to(40000, c.keyed), c.far_end_fork ? std::optional(fork_to(40002, c.keyed)) : std::nullopt);
    send_all(forks, ForkSide::Remote, c.packets);
    std::vector<ForkCopy> copies = drain(forks);
    std::vector<uint16_t> sequences;
    for (const ForkCopy& copy : copies) sequences.push_back(read_wire(copy.bytes).sequence);
    EXPECT_EQ(sequences, c.copied);
    EXPECT_EQ(forks.passed_over(), c.packets.size() - c.copied.size());
  }
}

TEST(RecordingForks, SrtpCopiesOpenWithTheForkKeysAndCarryTheOfferedPayloadType) {
  // This end sends dynamic type 96; the server was offered 111.
  ServerForks forks(96, 97, 111);
  forks.attach(fork_to(40000, true), std::nullopt);
  send_all(forks, ForkSide::Local, {{0x1234, 500, 0, 96}, {0x1234, 501, 960, 96}, {0x1234, 502, 1920, 97}});
  std::vector<ForkCopy> copies = drain(forks);
  ASSERT_EQ(copies.size(), 2u);
  srtp::SrtpReceiveState receiver(sha1_80(), srtp::SrtpMasterKey(kKey, kSalt));
  for (size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> packet = copies[i].bytes;
    // 12-byte header, the payload, the 10-byte tag of AES_CM_128_HMAC_SHA1_80.
    ASSERT_EQ(packet.size(), 12 + kPayload.size() + 10);
    EXPECT_FALSE(std::equal(kPayload.begin(), kPayload.end(), packet.begin() + 12)) << "the payload is encrypted";
    auto opened = srtp::srtp_unprotect(receiver, packet);
    ASSERT_TRUE(opened.has_value());
    ASSERT_EQ(*opened, 12 + kPayload.size());
    EXPECT_TRUE(std::equal(kPayload.begin(), kPayload.end(), packet.begin() + 12));
    const Wire wire = read_wire(packet);
    EXPECT_EQ(wire.payload_type, 111);
    EXPECT_EQ(wire.ssrc, kForkSsrc);
    EXPECT_EQ(wire.sequence, 1000 + i);
    EXPECT_EQ(wire.timestamp, 5000 + 960 * i);
    EXPECT_EQ(copies[i].side, ForkSide::Local);
  }
}

TEST(RecordingForks, TheQueueKeepsTheNewestHundred) {
  ServerForks forks(kSent, kReceived, kOffered);
  forks.attach(fork_to(40000, false), fork_to(40002, false));
  std::vector<Sent> packets;
  for (uint16_t i = 0; i < 101; ++i) packets.push_back({9, static_cast<uint16_t>(20 + i), 160u * i});
  send_all(forks, ForkSide::Local, std::vector<Sent>(packets.begin(), packets.begin() + 100));
  EXPECT_EQ(forks.waiting(), 100u);
  EXPECT_EQ(forks.dropped(), 0u);
  send_all(forks, ForkSide::Local, {packets.back()});
  EXPECT_EQ(forks.waiting(), 100u);
  EXPECT_EQ(forks.dropped(), 1u);
  std::vector<ForkCopy> copies = drain(forks);
  ASSERT_EQ(copies.size(), 100u);
  EXPECT_EQ(read_wire(copies.front().bytes).sequence, 1001) << "the first copy was dropped";
  EXPECT_EQ(read_wire(copies.back().bytes).sequence, 1100);
}

TEST(RecordingForks, TheSameStreamAnsweredAgainKeepsItsNumberingANewOneStartsAfresh) {
  ServerForks forks(kSent, kReceived, kOffered);
  forks.attach(fork_to(40000, true), std::nullopt);
  send_all(forks, ForkSide::Local, {{5, 10, 0}, {5, 11, 160}});
  // The server answers again with the same stream at another port.
  RecordingFork moved = fork_to(41000, true);
  moved.id = 40000;
  forks.attach(std::move(moved), std::nullopt);
  send_all(forks, ForkSide::Local, {{5, 12, 320}});
  // Another stream (another key tag) starts from its own first values.
  RecordingFork fresh = fork_to(40000, true);
  fresh.id = 77;
  fresh.first_sequence = 3000;
  forks.attach(std::move(fresh), std::nullopt);
  send_all(forks, ForkSide::Local, {{5, 13, 480}});
  std::vector<ForkCopy> copies = drain(forks);
  ASSERT_EQ(copies.size(), 4u);
  EXPECT_EQ(read_wire(copies[2].bytes).sequence, 1002);
  EXPECT_EQ(copies[2].destination.port, 41000);
  EXPECT_EQ(read_wire(copies[3].bytes).sequence, 3000);
}

TEST(RecordingForks, ARunningForkAllocatesNothingPerPacket) {
  ServerForks forks(kSent, kReceived, kOffered);
  forks.attach(fork_to(40000, true), fork_to(40002, false));
  auto one_round = [&](uint16_t i) {
    for (ForkSide side : {ForkSide::Local, ForkSide::Remote}) {
      forks.send(side, ForkPacket{.timestamp = 160u * i,
                                  .ssrc = side == ForkSide::Local ? 5u : 6u,
                                  .sequence = i,
                                  .payload_type = kSent,
                                  .marker = false,
                                  .payload = kPayload});
    }
    // One copy polled, the other left to the queue, which fills and drops.
    EXPECT_NE(forks.pop_copy(), nullptr);
  };
  for (uint16_t i = 0; i < 150; ++i) one_round(i);
  // Two copies in and one out a round: the queue is full from round 100 on,
  // and each round from then drops one (rounds 100 to 150).
  EXPECT_EQ(forks.dropped(), 51u);
  const size_t before = ::tavrin::test::allocations_on_this_thread();
  for (uint16_t i = 150; i < 650; ++i) one_round(i);
  EXPECT_EQ(::tavrin::test::allocations_on_this_thread() - before, 0u);
  EXPECT_EQ(forks.waiting(), 99u);
}

}  // namespace
}  // namespace tavrin::engine
