// The stack's NAT block on virtual time: what install builds, the status of
// a socket as its mapping and relay progress, the connection states of a
// TURN server reached over a stream, and the one-per-socket media queue.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "nat/stack_nat_block.hpp"
#include "nat/stun_writer.hpp"
#include "nat/turn_test_server.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::nat {
namespace {

using test::addr;
using test::at_ms;

// The first two are STUN servers, the third the TURN server, and the last two are local sockets:
// the signalling one given to install and a media one that the tests map themselves.
const auto kStunA = addr("192.0.2.1:3478");
const auto kStunB = addr("192.0.2.2:3478");
const auto kTurn = addr("192.0.2.50:3478");
const auto kMain = addr("10.0.0.1:5060");
const auto kMedia = addr("10.0.0.1:4000");

// Owns a block together with the random source it is installed with. The member order matters: rng
// is built before the constructor body hands it to install, and it is destroyed after nat.
struct Block {
  endpoint::SeededRng rng = endpoint::SeededRng(std::array<uint8_t, 32>{9}, false);
  std::unique_ptr<StackNatBlock> nat;

  // An empty turn installs no TURN server; otherwise its value is the transport the server is
  // reached over. With stun false the fallbacks are dropped along with kStunA. Installation
  // happens at 0 ms, so the times in the tests count from there.
  explicit Block(std::optional<sip::TransportProtocol> turn, bool stun = true,
                 sip::TransportProtocol main = sip::TransportProtocol::Udp,
                 std::vector<util::SocketAddress> fallbacks = {}) {
    std::optional<NatStunServers> servers;
    if (stun) servers = NatStunServers{kStunA, std::move(fallbacks)};
    std::optional<NatTurnServer> relay;
    if (turn) relay = NatTurnServer{kTurn, "alice", util::SecretBuffer(std::string_view("wonderland")), *turn};
    nat = StackNatBlock::install(std::move(servers), std::move(relay), main, kMain, rng, at_ms(0));
  }

  // Empties the media queue in order, so a second call returns only what was queued since the
  // first. The tests rely on this to tell a follow-up request from the one it replaces.
  std::vector<MediaStunItem> media_out() {
    std::vector<MediaStunItem> out;
    while (const MediaStunItem* item = nat->front_media_stun()) {
      // The item is copied before the pop, because the pointer refers to the queue's own front
      // element.
      out.push_back(*item);
      nat->pop_media_stun();
    }
    return out;
  }
  std::vector<TurnStreamNotice> notices() {
    std::vector<TurnStreamNotice> out;
    while (auto notice = nat->pop_turn_stream_notice()) out.push_back(*notice);
    return out;
  }
};

// The answer a STUN server would give to request, reporting mapped as the public address. It
// repeats the request's transaction id, which is how a STUN client matches a response to what it
// asked. The request must parse as a whole STUN message, since the parse result is dereferenced
// directly.
std::vector<uint8_t> binding_success(const std::vector<uint8_t>& request, const util::SocketAddress& mapped) {
  StunWriter writer(StunClass::SuccessResponse, stun_method::Binding,
                    StunMessage::parse_exact(request)->transaction_id());
  EXPECT_TRUE(writer.add_xor_address(stun_attr::XorMappedAddress, mapped));
  return std::move(writer).take();
}

TEST(StackNatInstall, BuildsWhatItsSettingsName) {
  struct Case {
    const char* name;
    bool stun;
    sip::TransportProtocol main;
    std::vector<util::SocketAddress> fallbacks;
    std::vector<util::SocketAddress> servers;  // the prober's list; empty without a prober
    size_t signalling_requests;
  };
  // In the second case kStunA is the first server and the fallbacks are A, B, B: the repeats fall
  // away and the prober lists A, B. Two servers still mean one signalling request, sent to the
  // first.
  const std::vector<Case> cases = {
      {"no STUN", false, sip::TransportProtocol::Udp, {}, {}, 0},
      {"fallbacks repeating the first and each other", true, sip::TransportProtocol::Udp,
       {kStunA, kStunB, kStunB}, {kStunA, kStunB}, 1},
      {"a TCP main transport is not mapped", true, sip::TransportProtocol::Tcp, {}, {kStunA}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block block(std::nullopt, c.stun, c.main, c.fallbacks);
    EXPECT_EQ(block.nat->has_prober(), c.stun);
    std::vector<util::SocketAddress> servers;
    if (block.nat->prober()) {
      for (const auto& entry : block.nat->prober()->servers()) servers.push_back(entry.address);
    }
    EXPECT_EQ(servers, c.servers);
    EXPECT_EQ(block.nat->queued_signalling_stun(), c.signalling_requests);
    // The front request is read only when one is expected, as the pointer is dereferenced without
    // a check of its own.
    if (c.signalling_requests != 0) {
      const SignallingStun* request = block.nat->front_signalling_stun();
      EXPECT_EQ(request->source, kMain);
      EXPECT_EQ(request->destination, kStunA);
      EXPECT_EQ(request->transport, 0u);
      EXPECT_EQ(block.nat->signalling_transport(kMain), 0u);
    } else {
      // Reached without STUN and also with a TCP main transport. The latter does have a prober, so
      // a prober alone does not mean that the signalling socket is being mapped.
      EXPECT_FALSE(block.nat->signalling_transport(kMain).has_value());
    }
  }
  // With neither server the relay state is 2, unlike the 0 of a socket whose relay has gone while
  // a TURN server is configured. Mapping then fails with status 9.
  Block none(std::nullopt, false);
  const NatStatus status = none.nat->status(kMedia);
  EXPECT_EQ(status.mapping, 3);
  EXPECT_EQ(status.relay_state, 2);
  // The protocol follows the TURN transport given to install: 0 without a server, 1 for UDP, 2 for
  // TCP.
  EXPECT_EQ(status.relay_protocol, 0u);
  EXPECT_EQ(none.nat->map(kMedia, at_ms(0))->status, 9u);
}

// The prober's codes become the status's: still asking 4, unanswered 2,
// mapped 0 with the address; the relay goes 3 (allocating), 1 (held), 0.
TEST(StackNatStatus, FollowsTheMappingAndTheRelay) {
  Block block(sip::TransportProtocol::Udp);
  tavrin::nat::testing::TestServer server;
  EXPECT_EQ(block.nat->status(kMedia).mapping, 3) << "not mapped";
  // map returns an error or nothing, so an empty result is the success here.
  ASSERT_FALSE(block.nat->map(kMedia, at_ms(0)).has_value());
  NatStatus asking = block.nat->status(kMedia);
  EXPECT_EQ(asking.mapping, 4);
  EXPECT_EQ(asking.relay_state, 3);
  EXPECT_EQ(asking.relay_protocol, 1u);

  std::vector<MediaStunItem> out = block.media_out();
  ASSERT_EQ(out.size(), 2u) << "the Binding request, then the Allocate";
  EXPECT_EQ(out[0].destination, kStunA);
  EXPECT_EQ(out[1].destination, kTurn);
  // The 401 makes the relay send a second Allocate. The success has to be built from that one,
  // again[0], not from out[1], whose transaction is over. The Binding request in out[0] is
  // deliberately left unanswered.
  ASSERT_TRUE(block.nat->receive_datagram(kMedia, kTurn, server.challenge(out[1].bytes, 401), at_ms(10)));
  std::vector<MediaStunItem> again = block.media_out();
  ASSERT_EQ(again.size(), 1u);
  ASSERT_TRUE(block.nat->receive_datagram(kMedia, kTurn, server.allocated(again[0].bytes), at_ms(20)));
  EXPECT_EQ(block.nat->status(kMedia).relay_state, 1);

  // No answer from the STUN server for 5.5 s: unanswered.
  for (uint64_t ms = 500; ms <= 6000; ms += 500) block.nat->handle_timeouts(at_ms(ms));
  // The loop's twelve steps run from 500 to 6000 ms, past the 5.5 s counted from the mapping at 0
  // ms. Time moves only through these calls.
  EXPECT_EQ(block.nat->status(kMedia).mapping, 2);

  ASSERT_FALSE(block.nat->unmap_media(kMedia, at_ms(7000)).has_value());
  const NatStatus gone = block.nat->status(kMedia);
  EXPECT_EQ(gone.mapping, 3);
  EXPECT_EQ(gone.relay_state, 0);

  // Mapped again and answered: 0 with the public address.
  ASSERT_FALSE(block.nat->map(kMedia, at_ms(8000)).has_value());
  // The first item must be the Binding request of this second mapping, since the answer below
  // takes its transaction id and comes from kStunA.
  std::vector<MediaStunItem> fresh = block.media_out();
  ASSERT_FALSE(fresh.empty());
  ASSERT_TRUE(block.nat->receive_datagram(kMedia, kStunA, binding_success(fresh[0].bytes, addr("203.0.113.4:7000")),
                                          at_ms(8010)));
  const NatStatus mapped = block.nat->status(kMedia);
  EXPECT_EQ(mapped.mapping, 0);
  EXPECT_EQ(mapped.public_address, addr("203.0.113.4:7000"));
}

TEST(StackNatStreams, ConnectionsCloseWhenTheirRelayGoes) {
  Block block(sip::TransportProtocol::Tcp);
  tavrin::nat::testing::TestServer server;
  ASSERT_FALSE(block.nat->map(kMedia, at_ms(0)).has_value());
  // A notice with state 1 asks the application to open a connection to the server; state 2 tells
  // it to close one.
  std::vector<TurnStreamNotice> asked = block.notices();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].state, 1u);
  EXPECT_EQ(asked[0].server, kTurn);
  EXPECT_TRUE(block.nat->turn_stream_waiting(kMedia));
  EXPECT_EQ(block.nat->status(kMedia).relay_state, 3) << "a connection is asked for";
  EXPECT_EQ(block.nat->status(kMedia).relay_protocol, 2u);

  // Unmapped while asked for: closed again (note 2).
  ASSERT_FALSE(block.nat->unmap_media(kMedia, at_ms(1)).has_value());
  std::vector<TurnStreamNotice> dropped = block.notices();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].state, 2u);
  EXPECT_EQ(block.nat->turn_connected(kMedia, at_ms(2))->status, 1u) << "no longer asked for";

  // Mapped, connected and allocated over the stream; unmapped while the
  // stack holds the relay: note 2, and the connection is no longer open.
  ASSERT_FALSE(block.nat->map(kMedia, at_ms(3)).has_value());
  // Throws away the notice asking for the new connection, so that the later count of one covers
  // the closing alone.
  block.notices();
  ASSERT_FALSE(block.nat->turn_connected(kMedia, at_ms(4)).has_value());
  // Once connected, the queue holds the Binding request and then the Allocate, which is marked for
  // the stream. The request from the mapping dropped at 1 ms adds no third item.
  std::vector<MediaStunItem> out = block.media_out();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[1].over_stream);
  TurnFramingError framing;
  EXPECT_EQ(block.nat->turn_receive(kMedia, server.challenge(out[1].bytes, 401), at_ms(5), framing),
            StreamBytesTaken::Taken);
  std::vector<MediaStunItem> second = block.media_out();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(block.nat->turn_receive(kMedia, server.allocated(second[0].bytes), at_ms(6), framing),
            StreamBytesTaken::Taken);
  EXPECT_EQ(block.nat->status(kMedia).relay_state, 1);
  ASSERT_FALSE(block.nat->unmap_media(kMedia, at_ms(7)).has_value());
  std::vector<TurnStreamNotice> closed = block.notices();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].state, 2u);
  // check_stream_open returns an error when the connection is not open and nothing when it is, so
  // a value here means closed.
  EXPECT_TRUE(block.nat->check_stream_open(kMedia).has_value());
  EXPECT_FALSE(block.nat->turn_closed(kMedia, at_ms(8))) << "nothing left to tell the calls";
}

// A connection whose relay a call holds outlives the socket's mapping until
// the poll finds no call on the socket; its closing tells the calls.
TEST(StackNatStreams, AConnectionCarryingALentRelayIsKeptUntilNoCallUsesIt) {
  Block block(sip::TransportProtocol::Tcp);
  tavrin::nat::testing::TestServer server;
  ASSERT_FALSE(block.nat->map(kMedia, at_ms(0)).has_value());
  block.notices();
  ASSERT_FALSE(block.nat->turn_connected(kMedia, at_ms(1)).has_value());
  TurnFramingError framing;
  std::vector<MediaStunItem> out = block.media_out();
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(block.nat->turn_receive(kMedia, server.challenge(out[1].bytes, 401), at_ms(2), framing),
            StreamBytesTaken::Taken);
  // out is reused, so from here out[0] is the second Allocate, the one the success answers.
  out = block.media_out();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(block.nat->turn_receive(kMedia, server.allocated(out[0].bytes), at_ms(3), framing),
            StreamBytesTaken::Taken);

  // A call takes the socket and its relay.
  std::optional<engine::RelayHandOver> lent = block.nat->hand_over_relay(kMedia);
  // The hand-over comes before track_socket, so the stack's relays have already given up the relay
  // by then. A relay they still hold has its connection closed when the socket is unmapped.
  ASSERT_TRUE(lent.has_value());
  block.nat->track_socket(kMedia, at_ms(4));
  EXPECT_TRUE(block.notices().empty()) << "the connection stays open for the call";
  EXPECT_EQ(block.nat->relay_sockets(), std::vector<util::SocketAddress>{kMedia});
  EXPECT_FALSE(block.nat->check_stream_open(kMedia).has_value());
  // The stack's relays no longer read the connection: the call's turn.
  EXPECT_EQ(block.nat->turn_receive(kMedia, server.allocated(out[0].bytes), at_ms(5), framing),
            StreamBytesTaken::NotOurs);

  // The poll finds no call on the socket any more: closed (note 2).
  block.nat->remove_relay(kMedia);
  std::vector<TurnStreamNotice> closed = block.notices();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].state, 2u);
  EXPECT_TRUE(block.nat->relay_sockets().empty());
  EXPECT_FALSE(block.nat->turn_closed(kMedia, at_ms(6)));
}

// A media socket's Binding request that the application has not taken is
// replaced by its retransmission; relay traffic is not.
TEST(StackNatQueues, OneBindingRequestWaitsPerMediaSocket) {
  // Without a TURN server no Allocate is queued, so the counts below concern the Binding request
  // alone.
  Block block(std::nullopt);
  ASSERT_FALSE(block.nat->map(kMedia, at_ms(0)).has_value());
  EXPECT_EQ(block.nat->queued_media_stun(), 1u);
  // The bytes are copied because the timeouts below may replace the front item.
  const std::vector<uint8_t> first = block.nat->front_media_stun()->bytes;
  block.nat->handle_timeouts(at_ms(500));
  block.nat->handle_timeouts(at_ms(1500));
  ASSERT_EQ(block.nat->queued_media_stun(), 1u);
  EXPECT_EQ(block.nat->front_media_stun()->bytes.size(), first.size());
  // Both items share source and destination and still both stay queued: with the one Binding
  // request that makes three.
  block.nat->push_relay_out({{1, 2, 3}, kMedia, addr("198.51.100.1:9"), false});
  block.nat->push_relay_out({{4, 5, 6}, kMedia, addr("198.51.100.1:9"), false});
  EXPECT_EQ(block.media_out().size(), 3u);
}

}  // namespace
}  // namespace tavrin::nat
