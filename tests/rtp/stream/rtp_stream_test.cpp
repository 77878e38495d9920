// RtpStream sending and receiving: the marker policy, buffer bounds, number
// wrapping, probation, sequence jumps and restarts, misordering, SSRC
// switching, address latching (at once for the remote address, after a run of
// packets for another source) and after a readdress, accept-any-source, payload
// type filtering and the keying states.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "rtp/rtp_header.hpp"
#include "rtp/rtp_stream.hpp"
#include "stream_support.hpp"

namespace tavrin::rtp {
namespace {

using test::addr;
using test::ms;
using Kind = ReceiveOutcomeKind;

const util::SocketAddress kPeer = addr("192.0.2.20:5004");

std::vector<uint8_t> packet(uint16_t sequence, uint32_t ssrc = 0xfeed, uint32_t timestamp = 0, uint8_t pt = 0) {
  std::vector<uint8_t> payload(160, 0xd5);
  RtpHeader header{.payload = payload, .timestamp = timestamp ? timestamp : sequence * 160u, .ssrc = ssrc,
                   .sequence = sequence, .payload_type = pt};
  std::vector<uint8_t> bytes(header.encoded_len());
  bytes.resize(*header.write(bytes));
  return bytes;
}

Kind feed(RtpStream& stream, uint16_t sequence, uint32_t ssrc = 0xfeed, const util::SocketAddress& from = kPeer,
          uint64_t at_ms = 0) {
  std::vector<uint8_t> bytes = packet(sequence, ssrc);
  return stream.receive_rtp(bytes, bytes.size(), from, ms(at_ms ? at_ms : 20 * uint64_t{sequence})).kind;
}

TEST(RtpStreamSend, MarksTalkspurtsAndChecksTheBufferExactly) {
  RtpStreamConfig config = test::stream_config(0x1234);
  config.first_sequence = 65535;
  config.first_timestamp = 0xffffff80u;
  RtpStream stream(config, 0.5);
  const std::vector<uint8_t> payload(160, 0x55);
  std::vector<uint8_t> buffer(172);
  EXPECT_EQ(stream.send_audio(payload, 160, std::span(buffer).first(171)).error(),
            (RtpError{.kind = RtpErrorKind::BufferTooSmall, .needed = 172, .capacity = 171}));
  EXPECT_EQ(stream.next_sequence(), 65535);

  auto first = stream.send_audio(payload, 160, buffer);
  ASSERT_EQ(first, 172u);
  auto header = RtpHeader::parse(buffer);
  EXPECT_TRUE(header->marker);
  EXPECT_EQ(header->sequence, 65535);
  EXPECT_EQ(header->timestamp, 0xffffff80u);
  EXPECT_EQ(header->ssrc, 0x1234u);
  ASSERT_TRUE(stream.send_audio(payload, 160, buffer));
  header = RtpHeader::parse(buffer);
  EXPECT_FALSE(header->marker);
  EXPECT_EQ(header->sequence, 0);
  EXPECT_EQ(header->timestamp, 0x20u);  // wrapped modulo 2^32
  EXPECT_EQ(stream.packets_sent(), 2u);
  EXPECT_EQ(stream.octets_sent(), 320u);

  // Without the talkspurt policy the marker is never set.
  config.marker_on_talkspurt = false;
  RtpStream quiet(config, 0.5);
  ASSERT_TRUE(quiet.send_audio(payload, 160, buffer));
  EXPECT_FALSE(RtpHeader::parse(buffer)->marker);
}

TEST(RtpStreamSend, KeyingStatesDecideWhatGoesOut) {
  const std::vector<uint8_t> payload(160, 0x55);
  std::vector<uint8_t> buffer(200);
  RtpStream awaiting = RtpStream::with_srtp_keys(test::stream_config(1), 0.5, test::srtp_params());
  EXPECT_EQ(awaiting.send_audio(payload, 160, buffer).error().kind, RtpErrorKind::AwaitingKeys);
  auto bytes = packet(1);
  EXPECT_EQ(awaiting.receive_rtp(bytes, bytes.size(), kPeer, ms(0)).kind, Kind::AwaitingKeys);
  std::vector<uint8_t> rtcp(200);
  EXPECT_EQ(awaiting.build_rtcp(rtcp, ms(5000), 0.5, 0, {}).error().kind, RtcpErrorKind::AwaitingKeys);

  // Keys arrive: the trailer (10-byte tag) must fit.
  EXPECT_TRUE(awaiting.set_srtp(test::srtp_side(true)));
  EXPECT_EQ(awaiting.srtp_mode(), SrtpMode::Keyed);
  EXPECT_FALSE(awaiting.set_srtp(test::srtp_side(true))) << "a keyed stream takes no second session";
  EXPECT_EQ(awaiting.send_audio(payload, 160, std::span(buffer).first(181)).error(),
            (RtpError{.kind = RtpErrorKind::BufferTooSmall, .needed = 182, .capacity = 181}));
  EXPECT_EQ(awaiting.send_audio(payload, 160, std::span(buffer).first(182)), 182u);

  RtpStream plain(test::stream_config(2), 0.5);
  EXPECT_FALSE(plain.set_srtp(test::srtp_side(true)));
  EXPECT_EQ(plain.srtp_mode(), SrtpMode::Plain);
  EXPECT_NE(feed(plain, 1), Kind::AwaitingKeys);
}

TEST(RtpStreamReceive, ProbationJumpsRestartsAndMisordering) {
  RtpStream stream(test::stream_config(1), 0.5);
  EXPECT_EQ(feed(stream, 100), Kind::Probation);
  EXPECT_EQ(feed(stream, 102), Kind::Probation) << "not the successor: probation restarts with it";
  EXPECT_EQ(feed(stream, 103), Kind::Accepted);
  EXPECT_EQ(stream.received(), 1u);
  for (uint16_t s = 104; s < 300; ++s) ASSERT_EQ(feed(stream, s), Kind::Accepted) << s;

  // 99 behind the highest is counted and handed to the buffer (late by now);
  // 100 behind is a jump candidate.
  const uint64_t before = stream.received();
  const Kind behind = feed(stream, 299 - 99, 0xfeed, kPeer, 6000);
  EXPECT_TRUE(behind == Kind::Late || behind == Kind::Duplicate) << static_cast<int>(behind);
  EXPECT_EQ(stream.received(), before + 1);
  EXPECT_EQ(feed(stream, 299 - 100, 0xfeed, kPeer, 6000), Kind::SequenceJump);

  // A jump of 3000 waits for its successor, which restarts the sequence state.
  EXPECT_EQ(feed(stream, 3299), Kind::SequenceJump);
  EXPECT_EQ(stream.extended_max_sequence(), 299u);
  EXPECT_EQ(feed(stream, 3300), Kind::Accepted);
  EXPECT_EQ(stream.received(), 1u);
  EXPECT_EQ(stream.extended_max_sequence(), 3300u);
  EXPECT_EQ(stream.expected(), 1u);
  EXPECT_EQ(stream.playout().held(), 1) << "the restart flushed the playout buffer";
  EXPECT_EQ(feed(stream, 3300), Kind::Duplicate);
}

TEST(RtpStreamReceive, CountsSequenceWrapsAsCycles) {
  RtpStream stream(test::stream_config(1), 0.5);
  uint64_t t = 20;
  for (uint32_t i = 0; i < 70000; ++i, t += 20) {
    std::vector<uint8_t> bytes = packet(static_cast<uint16_t>(65000 + i), 0xfeed, 160 * i + 1);
    stream.receive_rtp(bytes, bytes.size(), kPeer, ms(t));
  }
  EXPECT_EQ(stream.cycles(), 2u);  // 65001 to 134999 passes 65536 and 131072
  EXPECT_EQ(stream.expected(), 69999u);  // the first packet started probation
  EXPECT_EQ(stream.cumulative_lost(), 0);
}

TEST(RtpStreamReceive, FollowsANewSsrcFromTheLatchedAddressAfterThreePackets) {
  RtpStream stream(test::stream_config(1), 0.5);
  for (uint16_t s = 1; s <= 5; ++s) feed(stream, s);
  ASSERT_EQ(stream.remote_ssrc(), 0xfeedu);
  // From another address a new SSRC is always foreign (and not latched there).
  const util::SocketAddress other = addr("192.0.2.99:4000");
  EXPECT_EQ(feed(stream, 500, 0xbeef, other), Kind::WrongSource);
  EXPECT_EQ(feed(stream, 500, 0xbeef), Kind::ForeignSsrc);
  EXPECT_EQ(feed(stream, 501, 0xbeef), Kind::ForeignSsrc);
  EXPECT_EQ(feed(stream, 502, 0xbeef), Kind::Probation);
  EXPECT_EQ(stream.remote_ssrc(), 0xbeefu);
  EXPECT_EQ(feed(stream, 503, 0xbeef), Kind::Accepted);
  // A broken run starts the count again.
  EXPECT_EQ(feed(stream, 900, 0xcafe), Kind::ForeignSsrc);
  EXPECT_EQ(feed(stream, 504, 0xbeef), Kind::Accepted);
  EXPECT_EQ(feed(stream, 901, 0xcafe), Kind::ForeignSsrc);
  EXPECT_EQ(feed(stream, 902, 0xcafe), Kind::ForeignSsrc);
  EXPECT_EQ(feed(stream, 903, 0xcafe), Kind::Probation);
}

TEST(RtpStreamReceive, LatchesAfterReaddressingAndFollowsAnySourceWhenAsked) {
  RtpStream stream(test::stream_config(1), 0.5);
  for (uint16_t s = 1; s <= 3; ++s) feed(stream, s);
  ASSERT_EQ(stream.latched(), kPeer);
  const util::SocketAddress moved = addr("198.51.100.7:6000");
  stream.set_remote_address(moved);
  EXPECT_FALSE(stream.latched().has_value());
  EXPECT_EQ(stream.peer_address(), moved);
  // Up to 24 packets from the old address are taken without latching.
  for (uint16_t s = 4; s < 4 + 24; ++s) ASSERT_EQ(feed(stream, s), Kind::Accepted) << s;
  EXPECT_FALSE(stream.latched().has_value());
  // Another address latches on its third consecutive packet of one SSRC.
  const util::SocketAddress third = addr("203.0.113.5:7000");
  EXPECT_EQ(feed(stream, 28, 0xfeed, third), Kind::Probation);
  EXPECT_EQ(feed(stream, 29, 0xfeed, third), Kind::Probation);
  EXPECT_FALSE(stream.latched().has_value());
  EXPECT_EQ(feed(stream, 30, 0xfeed, third), Kind::Accepted);
  EXPECT_EQ(stream.latched(), third);
  EXPECT_EQ(feed(stream, 31, 0xfeed, kPeer), Kind::WrongSource);

  // IPv6 sources differ by flow info and scope id too.
  RtpStream v6(test::stream_config(1, "[2001:db8::1]:5004"), 0.5);
  util::SocketAddress a = addr("[2001:db8::1]:5004");
  EXPECT_EQ(feed(v6, 1, 0xfeed, a), Kind::Probation);
  util::SocketAddress scoped = a;
  scoped.scope_id = 3;
  EXPECT_EQ(feed(v6, 2, 0xfeed, scoped), Kind::WrongSource);

  // With accept_any_source every source is taken and becomes the send-to address.
  stream.set_accept_any_source(true);
  EXPECT_EQ(feed(stream, 32, 0xfeed, kPeer), Kind::Accepted);
  EXPECT_EQ(stream.peer_address(), kPeer);
}

// Before anything is latched: the remote address (192.0.2.20:5004) latches
// on its first packet; any other source, on its third consecutive packet of
// one SSRC. Packets are (source, sequence, SSRC); each row's outcomes and the
// address latched at its end.
TEST(RtpStreamReceive, OnlyTheRemoteAddressOrARunOfOneSourceIsLatched) {
  const util::SocketAddress stray = addr("192.0.2.20:40000");  // the far end's host, another port
  const util::SocketAddress nat = addr("198.51.100.9:31000");
  struct Packet {
    util::SocketAddress from;
    uint16_t sequence;
    uint32_t ssrc;
    Kind outcome;
  };
  struct Row {
    const char* name;
    std::vector<Packet> packets;
    std::optional<util::SocketAddress> latched;
  };
  const Row rows[] = {
      {"the far end from its agreed address",
       {{kPeer, 1, 0xfeed, Kind::Probation}, {kPeer, 2, 0xfeed, Kind::Accepted}},
       kPeer},
      {"a stray packet first takes nothing from the far end",
       {{stray, 900, 0x1234, Kind::Probation},
        {kPeer, 1, 0xfeed, Kind::Probation},
        {kPeer, 2, 0xfeed, Kind::Accepted},
        {stray, 901, 0x1234, Kind::WrongSource}},
       kPeer},
      {"a far end behind a NAT latches on its third packet",
       {{nat, 10, 0xfeed, Kind::Probation}, {nat, 11, 0xfeed, Kind::Probation}, {nat, 12, 0xfeed, Kind::Probation},
        {nat, 13, 0xfeed, Kind::Accepted}},
       nat},
      {"a broken run from one source starts its count again",
       {{nat, 10, 0xfeed, Kind::Probation}, {nat, 12, 0xfeed, Kind::Probation}, {nat, 13, 0xbeef, Kind::Probation},
        {nat, 14, 0xbeef, Kind::Probation}},
       std::nullopt},
      {"interleaved sources latch neither",
       {{nat, 10, 0xfeed, Kind::Probation}, {stray, 11, 0xfeed, Kind::Probation}, {nat, 11, 0xfeed, Kind::Probation},
        {stray, 12, 0xfeed, Kind::Probation}},
       std::nullopt},
      {"the agreed address wins over a source being learned",
       {{nat, 10, 0xfeed, Kind::Probation}, {nat, 11, 0xfeed, Kind::Probation}, {kPeer, 1, 0xbeef, Kind::Probation},
        {nat, 12, 0xfeed, Kind::WrongSource}},
       kPeer},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RtpStream stream(test::stream_config(1), 0.5);
    size_t index = 0;
    for (const Packet& p : row.packets) {
      EXPECT_EQ(feed(stream, p.sequence, p.ssrc, p.from), p.outcome) << "packet " << index;
      ++index;
    }
    EXPECT_EQ(stream.latched(), row.latched);
    EXPECT_EQ(stream.peer_address(), row.latched.value_or(kPeer)) << "where this end sends";
  }

  // Random datagrams from a few sources, each of a random sequence number and
  // SSRC, never latch one; the far end's packets are then taken.
  RtpStream stream(test::stream_config(1), 0.5);
  std::mt19937 rng(11);
  size_t refused = 0;
  for (int i = 0; i < 1000; ++i) {
    const util::SocketAddress from = addr("192.0.2." + std::to_string(30 + rng() % 4) + ":" + std::to_string(1000 + rng() % 4));
    refused += feed(stream, static_cast<uint16_t>(rng()), static_cast<uint32_t>(rng()), from) == Kind::Probation;
  }
  EXPECT_EQ(refused, 1000u);
  EXPECT_FALSE(stream.latched().has_value());
  EXPECT_EQ(feed(stream, 1), Kind::Probation);
  EXPECT_EQ(feed(stream, 2), Kind::Accepted);
  EXPECT_EQ(stream.latched(), kPeer);
}

TEST(RtpStreamReceive, ANewSourceAtTheReaddressedPeerRestartsTheFarEnd) {
  RtpStream stream(test::stream_config(1), 0.5);
  for (uint16_t s = 1; s <= 3; ++s) feed(stream, s);
  stream.set_remote_address(addr("198.51.100.7:6000"));
  stream.reset_receive();
  // Learned from the old address, then a different source at the new one.
  EXPECT_EQ(feed(stream, 10, 0xfeed), Kind::Probation);
  EXPECT_EQ(feed(stream, 40, 0xabcd, addr("198.51.100.7:6000")), Kind::Probation);
  EXPECT_EQ(stream.remote_ssrc(), 0xabcdu);
}

TEST(RtpStreamReceive, RefusesPayloadTypesOutsideTheAcceptedSet) {
  RtpStreamConfig config = test::stream_config(1);
  config.accepted_payload_types.reset();
  config.accepted_payload_types.set(8);
  RtpStream stream(config, 0.5);
  auto bytes = packet(1, 0xfeed, 0, 0);
  const ReceiveOutcome outcome = stream.receive_rtp(bytes, bytes.size(), kPeer, ms(0));
  EXPECT_EQ(outcome.kind, Kind::UnexpectedPayloadType);
  EXPECT_EQ(outcome.payload_type, 0);
  EXPECT_FALSE(stream.latched().has_value()) << "a refused packet latches nothing";
  std::vector<uint8_t> junk{0x40, 0, 0};
  EXPECT_EQ(stream.receive_rtp(junk, junk.size(), kPeer, ms(0)).kind, Kind::Malformed);
}

TEST(RtpStreamReceive, HostileSequencesNeverWrapTheFiguresOrGrowMemory) {
  RtpStream stream(test::stream_config(1), 0.5);
  std::mt19937 rng(7);
  const size_t slots = stream.playout().capacity();
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> bytes =
        packet(static_cast<uint16_t>(rng()), (rng() & 7) == 0 ? rng() : 0xfeed, static_cast<uint32_t>(rng()));
    stream.receive_rtp(bytes, bytes.size(), kPeer, ms(static_cast<uint64_t>(i) * 20));
    ASSERT_LE(stream.received(), static_cast<uint64_t>(i) + 1);
    ASSERT_LE(stream.cumulative_lost(), 8388607);
    ASSERT_GE(stream.cumulative_lost(), -8388608);
  }
  EXPECT_EQ(stream.playout().capacity(), slots);
  EXPECT_LE(stream.playout().held(), slots);
  EXPECT_LT(stream.jitter(), 0x80000000u);
}

// The address filter's notion of one source: IPv4 address and port; IPv6
// also flow info and scope id. Each row changes one field of the first
// address (or of an IPv6 one) and says whether the filter still sees the same
// source; every one of the 16 address bytes is tried.
TEST(RtpStreamReceive, SameSourceComparesEveryAddressByte) {
  const util::SocketAddress v4 = *util::SocketAddress::parse("192.0.2.20:5004");
  util::SocketAddress v6 = *util::SocketAddress::parse("[2001:db8::20]:5004");
  v6.flow_info = 7;
  v6.scope_id = 3;
  struct Case {
    const char* name;
    util::SocketAddress a;
    util::SocketAddress b;
    bool same;
  };
  auto changed = [](util::SocketAddress address, auto change) {
    change(address);
    return address;
  };
  std::vector<Case> cases = {
      {"IPv4 itself", v4, v4, true},
      {"IPv4 other port", v4, changed(v4, [](auto& a) { a.port = 5006; }), false},
      {"IPv4 flow info ignored", v4, changed(v4, [](auto& a) { a.flow_info = 9; }), true},
      {"IPv4 against IPv4-mapped IPv6", v4, *util::SocketAddress::parse("[::ffff:192.0.2.20]:5004"), false},
      {"IPv6 itself", v6, v6, true},
      {"IPv6 other flow info", v6, changed(v6, [](auto& a) { a.flow_info = 8; }), false},
      {"IPv6 other scope", v6, changed(v6, [](auto& a) { a.scope_id = 4; }), false},
  };
  for (size_t byte = 0; byte < 16; ++byte) {
    util::SocketAddress other = v6;
    other.ip.mutable_octets()[byte] ^= 0x80;
    cases.push_back({"IPv6 one byte differs", v6, other, false});
  }
  for (size_t byte = 0; byte < 4; ++byte) {
    util::SocketAddress other = v4;
    other.ip.mutable_octets()[byte] ^= 0x01;
    cases.push_back({"IPv4 one byte differs", v4, other, false});
  }
  size_t differing = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << c.name << " (row " << i << ")");
    EXPECT_EQ(same_source(c.a, c.b), c.same);
    EXPECT_EQ(same_source(c.b, c.a), c.same);
    differing += c.same ? 0 : 1;
  }
  EXPECT_EQ(differing, 24u);
}

}  // namespace
}  // namespace tavrin::rtp
