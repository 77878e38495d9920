// The stack's relays on virtual time against a scripted TURN server: the
// family check, the 25 s keep-alive, an Allocate in progress when its socket
// is forgotten (released once on success, dropped at 39.5 s, resumed when
// mapped again), the mapped address over UDP and over a stream, hand-over
// and take-back, what is not the relays' from the server's address, the
// 256-event queue, and garbage on a stream.
#include <gtest/gtest.h>

#include "nat/shared_relay.hpp"
#include "relays_fixture.hpp"

namespace tavrin::engine {
namespace {

using namespace testing;
using util::Duration;

// Runs StackRelays through allocation, keep-alive, loss of a socket, hand-over to a call and
// stream failure, with the test supplying each time, so deadlines minutes away are checked without
// waiting. A Link carries the relays' packets to a scripted TURN server and brings its answers
// back. The tests then drain sent() for packets and events() for outcomes, and ask holds_relay,
// relay_waiting and earliest_deadline what is left. Both drains empty their queue, so an
// expectation sees only what came after the previous drain. The two helpers here give one
// alternative of an outcome, or null when it holds the other.
const nat::RelayAllocated* allocated(const nat::RelayOutcome& event) { return std::get_if<nat::RelayAllocated>(&event); }
const nat::RelayFailed* failed(const nat::RelayOutcome& event) { return std::get_if<nat::RelayFailed>(&event); }

// The family mismatch is found inside start_allocation itself: the refusal is already queued when
// the call returns, with no packet sent and no answer awaited. The matching row is the reverse,
// one Allocate out and no event until the server replies.
TEST(StackRelays, StartingChecksTheSocketsFamily) {
  struct Case {
    const char* name;
    const char* socket;
    bool allocate_sent;
    std::optional<uint16_t> failure_code;
  };
  const Case cases[] = {
      {"IPv4 socket, IPv4 server", "10.0.0.1:4000", true, std::nullopt},
      {"IPv6 socket, IPv4 server", "[2001:db8::1]:4000", false, 440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StackRelays relays = make_relays();
    relays.start_allocation(addr(c.socket), at_ms(0));
    const auto out = sent(relays);
    const auto queued = events(relays);
    // A relay counts as held from the moment its Allocate is sent, well before the server grants
    // anything.
    EXPECT_EQ(relays.holds_relay(addr(c.socket)), c.allocate_sent);
    if (c.allocate_sent) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_TRUE(is_request(out[0].payload, nat::stun_method::Allocate));
      EXPECT_EQ(out[0].source, addr(c.socket));
      EXPECT_EQ(out[0].destination, kTurnServer);
      EXPECT_TRUE(queued.empty());
    } else {
      EXPECT_TRUE(out.empty());
      ASSERT_EQ(queued.size(), 1u);
      ASSERT_NE(failed(queued[0]), nullptr);
      EXPECT_EQ(failed(queued[0])->local, addr(c.socket));
      EXPECT_EQ(failed(queued[0])->error.code, c.failure_code);
      // A refused socket must leave no client behind, or the stack would keep waking for a relay
      // that cannot exist.
      EXPECT_EQ(relays.earliest_deadline(), std::nullopt);
    }
  }
}

// An allocation made at 1 s that no call uses, run for 100 s: a Binding
// indication at 26, 51 and 76 s, 28 bytes each with its own transaction id.
TEST(StackRelays, IdleAllocationSendsABindingIndicationEvery25Seconds) {
  for (const bool over_stream : {false, true}) {
    SCOPED_TRACE(over_stream ? "over a stream" : "over UDP");
    StackRelays relays = make_relays(over_stream);
    Link link(relays, over_stream);
    // The first keep-alive is counted from here: 1 s + 25 s = 26 s, then 51 s and 76 s. The fourth
    // would fall at 101 s, past the end of the run.
    link.allocate(kMedia, at_ms(1000));
    const auto out = link.run_until(at_ms(100'000));
    std::vector<uint64_t> times;
    std::vector<std::vector<uint8_t>> ids;
    for (const auto& s : out) {
      ASSERT_EQ(kind_of(s.transmit.payload), (MessageKind{nat::stun_method::Binding, nat::StunClass::Indication}));
      // A 20-byte STUN header plus one FINGERPRINT attribute, 4 bytes of attribute header and 4 of
      // CRC: 28 in all, so there is no room for any other attribute.
      EXPECT_EQ(s.transmit.payload.size(), 28u);
      // These two bytes are the message type 0x0011: method Binding (0x001) with the indication
      // class bit (0x010). They are checked raw as well, so the test does not rest on the parser
      // alone.
      EXPECT_EQ(s.transmit.payload[0], 0x00);
      EXPECT_EQ(s.transmit.payload[1], 0x11);
      const auto message = nat::StunMessage::parse_exact(s.transmit.payload);
      EXPECT_TRUE(message->attribute(nat::stun_attr::Fingerprint).has_value());
      EXPECT_EQ(s.transmit.over_stream, over_stream);
      EXPECT_EQ(s.transmit.destination, kTurnServer);
      times.push_back(s.at.since_origin().as_millis());
      ids.emplace_back(message->transaction_id().begin(), message->transaction_id().end());
    }
    EXPECT_EQ(times, (std::vector<uint64_t>{26'000, 51'000, 76'000}));
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
  }
}

// The socket is forgotten at 1 s while its Allocate (sent at 0 s, after a
// challenge) is in progress.
TEST(StackRelays, AllocateInProgressWhenTheSocketIsForgotten) {
  enum class Then { Success, NoAnswer, MappedAgain };
  struct Case {
    const char* name;
    Then then;
  };
  const Case cases[] = {
      {"the success arrives at 2 s", Then::Success},
      {"no answer comes", Then::NoAnswer},
      {"the socket is mapped again at 1.5 s", Then::MappedAgain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StackRelays relays = make_relays();
    Link link(relays);
    relays.start_allocation(kMedia, at_ms(0));
    // The inner sent() drains the first Allocate, and the 401 makes the client send another. The
    // next line must therefore find that second request at index 0, since the server's later
    // answer has to match it.
    link.deliver(kMedia, link.server.challenge(sent(relays).at(0).payload, 401), at_ms(0));
    const auto allocate = sent(relays).at(0).payload;
    relays.forget_socket(kMedia, at_ms(1000));
    EXPECT_TRUE(sent(relays).empty());
    // The server may still grant the request, and somebody has to be there to give the allocation
    // back, so the client stays. It no longer counts as waiting, because the socket's owner has
    // gone.
    EXPECT_TRUE(relays.holds_relay(kMedia));
    EXPECT_FALSE(relays.relay_waiting(kMedia));
    if (c.then == Then::Success) {
      EXPECT_TRUE(link.deliver(kMedia, link.server.allocated(allocate), at_ms(2000)));
      const auto out = sent(relays);
      ASSERT_EQ(out.size(), 1u);
      // A Refresh with lifetime 0 is how TURN deletes an allocation. It goes out once, and the
      // client is dropped without waiting for the reply, which is why neither a relay nor a
      // deadline remains.
      EXPECT_TRUE(is_request(out[0].payload, nat::stun_method::Refresh));
      EXPECT_EQ(lifetime_of(out[0].payload), 0u);
      EXPECT_FALSE(relays.holds_relay(kMedia));
      EXPECT_EQ(relays.earliest_deadline(), std::nullopt);
    } else if (c.then == Then::NoAnswer) {
      // The parked client retransmits nothing and is gone 39.5 s after its
      // Allocate was first sent.
      EXPECT_TRUE(link.run_until(at_ms(39'499)).empty());
      // The last millisecond before the limit. STUN's default UDP schedule sends at 0, 0.5, 1.5,
      // 3.5, 7.5, 15.5 and 31.5 s and then waits 16 x 500 ms = 8 s, which makes 39.5 s.
      EXPECT_TRUE(relays.holds_relay(kMedia));
      EXPECT_TRUE(link.run_until(at_ms(39'500)).empty());
      EXPECT_FALSE(relays.holds_relay(kMedia));
      EXPECT_EQ(relays.earliest_deadline(), std::nullopt);
    } else {
      // Mapping the socket again adopts the parked client with its request still open, so the
      // answer to the Allocate sent before the socket was forgotten completes it.
      relays.start_allocation(kMedia, at_ms(1500));
      EXPECT_TRUE(sent(relays).empty());  // no second Allocate
      EXPECT_TRUE(relays.relay_waiting(kMedia));
      EXPECT_TRUE(link.deliver(kMedia, link.server.allocated(allocate), at_ms(2000)));
      // No Refresh with lifetime 0 may follow here: the release planned for a forgotten socket has
      // to be cancelled by the second start.
      EXPECT_TRUE(sent(relays).empty());
      const auto queued = events(relays);
      ASSERT_EQ(queued.size(), 1u);
      ASSERT_NE(allocated(queued[0]), nullptr);
      EXPECT_EQ(allocated(queued[0])->relayed, addr("198.51.100.7:50000"));
    }
    // Without a new mapping nobody is left to tell, so neither the late success nor the timeout
    // may surface as an event.
    if (c.then != Then::MappedAgain) {
      EXPECT_TRUE(events(relays).empty());
    }
  }
}

// Over a stream the server sees the address of the connection, which is no UDP mapping of the
// media socket and would mislead whoever offered it as a candidate. The relayed address is
// reported either way.
TEST(StackRelays, TheMappedAddressIsReportedOnlyOverUdp) {
  struct Case {
    const char* name;
    bool over_stream;
    std::optional<util::SocketAddress> mapped;
  };
  const Case cases[] = {
      {"over UDP", false, addr("203.0.113.9:6002")},
      {"over a stream", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StackRelays relays = make_relays(c.over_stream);
    Link link(relays, c.over_stream);
    link.allocate(kMedia, at_ms(0));
    const auto queued = events(relays);
    ASSERT_EQ(queued.size(), 1u);
    ASSERT_NE(allocated(queued[0]), nullptr);
    EXPECT_EQ(allocated(queued[0])->local, kMedia);
    EXPECT_EQ(allocated(queued[0])->relayed, addr("198.51.100.7:50000"));
    EXPECT_EQ(allocated(queued[0])->mapped, c.mapped);
  }
}

TEST(StackRelays, OnlyAnAllocatedRelayIsHandedOver) {
  StackRelays relays = make_relays();
  Link link(relays);
  relays.start_allocation(kMedia, at_ms(0));
  const auto allocate = sent(relays).at(0).payload;
  EXPECT_TRUE(relays.relay_waiting(kMedia));
  // An Allocate still in flight cannot be given to a call. The refusal must also change nothing,
  // so the relay is still waiting afterwards.
  EXPECT_FALSE(relays.hand_over(kMedia).has_value());
  EXPECT_TRUE(relays.relay_waiting(kMedia));
  EXPECT_FALSE(relays.hand_over(addr("10.0.0.2:4000")).has_value());

  link.deliver(kMedia, link.server.challenge(allocate, 401), at_ms(0));
  // The argument drains the Allocate sent in reply to the challenge, so it must be evaluated after
  // the line above has delivered that challenge.
  link.deliver(kMedia, link.server.allocated(sent(relays).at(0).payload), at_ms(0));
  auto handed = relays.hand_over(kMedia);
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->socket, kMedia);
  EXPECT_EQ(handed->server, kTurnServer);
  EXPECT_EQ(handed->client.state(), nat::TurnClientState::Allocated);
  // The client leaves with its transaction ids filled, so the new owner can use it before
  // supplying any of its own.
  EXPECT_EQ(handed->client.transaction_ids_wanted(), 0u);
  EXPECT_FALSE(relays.holds_relay(kMedia));
  // The relays no longer keep it busy: nothing is due.
  EXPECT_EQ(relays.earliest_deadline(), std::nullopt);
}

// A returned allocation is kept only if it matches the taker's server and transport and the socket
// has no relay by then. Otherwise it is released, because an allocation nobody refreshes would
// still occupy the server until its lifetime runs out.
TEST(StackRelays, TakeBackKeepsOnlyAnAllocationItCouldHaveMade) {
  enum class Change { None, OtherServer, OtherTransport, SocketRelayedAgain };
  struct Case {
    const char* name;
    Change change;
    bool kept;
  };
  const Case cases[] = {
      {"same server and transport", Change::None, true},
      {"another server", Change::OtherServer, false},
      {"another transport", Change::OtherTransport, false},
      {"the socket has a relay again", Change::SocketRelayedAgain, false},
  };
  const auto other_server = addr("192.0.2.51:3478");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StackRelays relays = make_relays();
    Link link(relays);
    link.allocate(kMedia, at_ms(0));
    auto handed = relays.hand_over(kMedia);
    ASSERT_TRUE(handed.has_value());
    // Discards the Allocated event of the setup, so that the check for no events at the end is
    // about take_back alone.
    events(relays);
    util::SocketAddress server = kTurnServer;
    bool over_stream = false;
    if (c.change == Change::OtherServer) server = other_server;
    if (c.change == Change::OtherTransport) over_stream = true;
    // A second StackRelays, set up for the row's server and transport, stands for a stack whose
    // configuration differs from the one that made the allocation. The rows without such a change
    // go back to the original.
    StackRelays taker = make_relays(over_stream, server);
    // Occupies the socket with a new Allocate while the old allocation is out with the call, so
    // the returned one finds its place taken.
    if (c.change == Change::SocketRelayedAgain) relays.start_allocation(kMedia, at_ms(5000));
    StackRelays& target = c.change == Change::None || c.change == Change::SocketRelayedAgain ? relays : taker;
    // Clears that second Allocate from the output; what is read after take_back is then only what
    // take_back sent.
    sent(target);
    target.take_back(std::move(*handed), at_ms(10'000));
    const auto out = sent(target);
    if (c.kept) {
      EXPECT_TRUE(out.empty());
      EXPECT_TRUE(target.holds_relay(kMedia));
      // The keep-alive restarts at the take-back: 10 s + 25 s = 35 s, not 25 s as counted from the
      // allocation at 0 s.
      EXPECT_EQ(target.earliest_deadline(), at_ms(35'000));  // its keep-alive
    } else {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_TRUE(is_request(out[0].payload, nat::stun_method::Refresh));
      EXPECT_EQ(lifetime_of(out[0].payload), 0u);
      EXPECT_EQ(out[0].source, kMedia);
      EXPECT_EQ(out[0].destination, kTurnServer);  // where the allocation lives
      // The release travels as the allocation was made, over UDP, even when the taker itself is
      // set up for a stream.
      EXPECT_FALSE(out[0].over_stream);
    }
    EXPECT_TRUE(events(target).empty());
  }
}

// A call permits a peer and binds a channel to it through the shared relay;
// the relay comes back and runs for 10 minutes without a call.
TEST(StackRelays, TakenBackRelayPermitsNobody) {
  StackRelays relays = make_relays();
  Link link(relays);
  link.allocate(kMedia, at_ms(0));
  auto handed = relays.hand_over(kMedia);
  ASSERT_TRUE(handed.has_value());
  auto shared = nat::SharedRelay::create(handed->server, std::move(handed->client));
  // A ChannelData message: channel 0x4000, length 4, then four bytes of payload. The same bytes
  // are claimed while the call is using the relay and must be refused once it has come back.
  std::vector<uint8_t> channel_data = {0x40, 0x00, 0x00, 0x04, 1, 2, 3, 4};
  {
    // The registration lives only in this block, so the call's use of the relay has ended before
    // into_client is asked for the bare client.
    auto user = nat::SharedRelay::register_user(shared);
    shared->permit(user.user_id(), kPeer, at_ms(1000));
    int requests = 0;
    // Each request is answered as it is popped, and the loop goes on until none is left, so a
    // request set off by an earlier success is answered too.
    while (auto request = shared->pop_transmit()) {
      ++requests;
      shared->receive_datagram(link.server.success(*request), at_ms(1100));
    }
    EXPECT_GE(requests, 1);
    EXPECT_TRUE(shared->claims(channel_data).has_value());  // the call's peer is heard
  }
  auto bare = nat::SharedRelay::into_client(std::move(shared));
  ASSERT_TRUE(std::holds_alternative<nat::BareRelay>(bare));
  auto& back = std::get<nat::BareRelay>(bare);
  relays.take_back(RelayHandOver{std::move(back.client), kMedia, back.server}, at_ms(2000));

  // Runs exactly 600 s past the take-back at 2 s, long enough for the permission and the channel
  // to come up for renewal if the client still kept them.
  const auto out = link.run_until(at_ms(602'000));
  size_t permissions = 0, binds = 0, refreshes = 0, indications = 0;
  for (const auto& s : out) {
    if (is_request(s.transmit.payload, nat::stun_method::CreatePermission)) ++permissions;
    if (is_request(s.transmit.payload, nat::stun_method::ChannelBind)) ++binds;
    if (is_request(s.transmit.payload, nat::stun_method::Refresh)) ++refreshes;
    if (kind_of(s.transmit.payload) == MessageKind{nat::stun_method::Binding, nat::StunClass::Indication}) {
      ++indications;
    }
  }
  EXPECT_EQ(permissions, 0u);
  EXPECT_EQ(binds, 0u);
  EXPECT_EQ(refreshes, 1u);      // at 540 s of the 600 s lifetime
  // The last indication falls on the final instant, 2 s + 24 x 25 s = 602 s, so the run has to
  // include its end. The Refresh at 540 s must not push the keep-alive back, or one fewer would
  // fit.
  EXPECT_EQ(indications, 24u);   // 27 s, 52 s, ... 602 s
  ASSERT_NE(relays.client(kMedia), nullptr);
  EXPECT_TRUE(relays.client(kMedia)->permissions().empty());
  EXPECT_TRUE(relays.client(kMedia)->channels().empty());
  EXPECT_FALSE(relays.client(kMedia)->unwrap_datagram(channel_data).has_value());
  // The peer's data through the relay reaches no one.
  EXPECT_FALSE(relays.receive_datagram(kMedia, kTurnServer, channel_data, at_ms(602'001)));
}

// From the server's address, to a socket with a relay still allocating.
TEST(StackRelays, WhatIsNotTheRelaysIsLeftAlone) {
  StackRelays relays = make_relays();
  Link link(relays);
  relays.start_allocation(kMedia, at_ms(0));
  const auto allocate = sent(relays).at(0).payload;
  // The Binding messages below reuse the Allocate's transaction id, so it is their method or class
  // that gets them refused and not an unknown id.
  const auto parsed = nat::StunMessage::parse_exact(allocate);
  nat::StunWriter binding_success(nat::StunClass::SuccessResponse, nat::stun_method::Binding,
                                  parsed->transaction_id());
  ASSERT_TRUE(binding_success.add_xor_address(nat::stun_attr::XorMappedAddress, addr("203.0.113.9:6002")));
  const auto binding_answer = std::move(binding_success).take();
  nat::StunWriter binding_request(nat::StunClass::Request, nat::stun_method::Binding, parsed->transaction_id());
  const auto request = std::move(binding_request).take();
  const auto answer = link.server.allocated(allocate);
  // Drops the last four bytes while the header still states the full length, so the message no
  // longer parses as a whole.
  const std::vector<uint8_t> truncated(answer.begin(), answer.end() - 4);
  struct Case {
    const char* name;
    util::SocketAddress from;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"a Binding success", kTurnServer, binding_answer},
      {"a Binding request", kTurnServer, request},
      {"a truncated answer", kTurnServer, truncated},
      {"the answer from another port of the server's host", addr("192.0.2.50:3479"), answer},
      {"the answer from another host", addr("192.0.2.99:3478"), answer},
      {"the answer to another socket", kTurnServer, answer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This row is told apart by its name, so renaming it in the table means changing the string
    // here as well. Its socket has no relay at all.
    const auto socket = std::string(c.name) == "the answer to another socket" ? addr("10.0.0.9:4000") : kMedia;
    EXPECT_FALSE(relays.receive_datagram(socket, c.from, c.bytes, at_ms(100)));
    EXPECT_TRUE(sent(relays).empty());
    EXPECT_TRUE(events(relays).empty());
    // All rows share one StackRelays, so each must leave the Allocate waiting or the rows after it
    // would test a different state.
    EXPECT_TRUE(relays.relay_waiting(kMedia));
  }
  // An Allocate answer with another transaction id is read by the client,
  // which ignores it.
  nat::StunTransactionId foreign = parsed->transaction_id();
  // Flipping one byte is enough to make the id foreign, while the message stays a well-formed
  // Allocate success from the right server.
  foreign[0] ^= 0xFF;
  nat::StunWriter stray(nat::StunClass::SuccessResponse, nat::stun_method::Allocate, foreign);
  ASSERT_TRUE(stray.add_xor_address(nat::stun_attr::XorRelayedAddress, addr("198.51.100.7:50000")));
  ASSERT_TRUE(stray.add_fingerprint());
  (void)relays.receive_datagram(kMedia, kTurnServer, std::move(stray).take(), at_ms(100));
  EXPECT_TRUE(sent(relays).empty());
  EXPECT_TRUE(events(relays).empty());
  EXPECT_TRUE(relays.relay_waiting(kMedia));
  // The control: the answer itself, from the server, is taken.
  EXPECT_TRUE(relays.receive_datagram(kMedia, kTurnServer, answer, at_ms(100)));
  // Taking the real answer shows that the rows above were refused for their address, socket or
  // form, and that none of them had used up the transaction.
  EXPECT_FALSE(relays.relay_waiting(kMedia));
  EXPECT_EQ(events(relays).size(), 1u);
}

TEST(StackRelays, FullEventQueueLosesTheOldest) {
  StackRelays relays = make_relays();
  // Each IPv6 socket is refused at once and queues one failure, so 257 starts overfill the queue
  // by one without any server traffic. The port, 1000 + i, marks the order.
  for (uint16_t i = 0; i < 257; ++i) {
    util::SocketAddress socket = addr("[2001:db8::1]:1");
    socket.port = static_cast<uint16_t>(1000 + i);
    relays.start_allocation(socket, at_ms(0));
  }
  EXPECT_EQ(relays.queued_events(), 256u);
  const auto queued = events(relays);
  ASSERT_EQ(queued.size(), 256u);
  // Ports 1000 to 1256 went in and the first was pushed out, so the queue runs from 1001 to 1256,
  // still oldest first.
  EXPECT_EQ(failed(queued.front())->local, addr("[2001:db8::1]:1001"));
  EXPECT_EQ(failed(queued.back())->local, addr("[2001:db8::1]:1256"));
}

// A connection that carries something no TURN message starts with: the
// relay ends with ConnectionClosed and the framing failure is returned.
TEST(StackRelays, GarbageOnTheStreamEndsTheRelay) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    nat::TurnFramingError::Kind kind;
    // Its meaning follows the kind: the byte itself for a bad first byte, the stated length for a
    // length that is no multiple of four.
    uint32_t value;
  };
  // The second row is a complete 20-byte header with STUN's magic cookie, so only its length is at
  // fault: attributes are padded to four bytes, and 6 cannot be a sum of such sizes.
  const Case cases[] = {
      {"a TLS record", {0x16, 0x03, 0x01, 0x00, 0x10}, nat::TurnFramingError::Kind::BadFirstByte, 0x16},
      {"a STUN header with length 6",
       {0x01, 0x01, 0x00, 0x06, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       nat::TurnFramingError::Kind::LengthNotMultipleOfFour, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StackRelays relays = make_relays(true);
    Link link(relays, true);
    link.allocate(kMedia, at_ms(0));
    events(relays);
    const auto error = relays.receive_stream_bytes(kMedia, c.bytes, at_ms(1000));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, c.kind);
    EXPECT_EQ(error->value, c.value);
    const auto queued = events(relays);
    // The failure leaves by two ways: the return value tells the connection's owner why framing
    // broke, and the event tells whoever waits on the relay that it is gone.
    ASSERT_EQ(queued.size(), 1u);
    ASSERT_NE(failed(queued[0]), nullptr);
    EXPECT_EQ(failed(queued[0])->error, nat::turn_error(nat::TurnErrorKind::ConnectionClosed));
    EXPECT_FALSE(relays.holds_relay(kMedia));
    EXPECT_EQ(relays.earliest_deadline(), std::nullopt);
  }
}

// An orderly close ends the relay just as a framing failure does, with a single event. The relay
// is dropped at once, since its allocation was reached over that connection.
TEST(StackRelays, ClosedStreamEndsTheRelay) {
  StackRelays relays = make_relays(true);
  Link link(relays, true);
  link.allocate(kMedia, at_ms(0));
  events(relays);
  relays.on_stream_closed_for_socket(kMedia, at_ms(1000));
  const auto queued = events(relays);
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_NE(failed(queued[0]), nullptr);
  EXPECT_EQ(failed(queued[0])->error.sentence, "the connection to the server closed");
  EXPECT_FALSE(relays.holds_relay(kMedia));
}

}  // namespace
}  // namespace tavrin::engine
