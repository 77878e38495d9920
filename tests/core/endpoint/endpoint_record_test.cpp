// The endpoint record: its configuration checks and texts, 64 x T1, the timer
// queue's order, the transmit and event queues, the transport table and its
// queries, Via values, trace capture limits and the seeded identifiers.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/endpoint/endpoint.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::endpoint {
namespace {

using util::Duration;
using util::Instant;
using util::SocketAddress;

// The same fill byte gives the same 32 bytes on each call, so two endpoints made from it draw
// equal identifiers. The Identifiers test at the end depends on this.
std::array<uint8_t, 32> entropy(uint8_t fill = 7) {
  std::array<uint8_t, 32> bytes;
  bytes.fill(fill);
  return bytes;
}

// The configuration must be one that `create` accepts: a failed EXPECT does not stop the helper,
// and the result is moved out either way.
Endpoint make(EndpointConfig config = {}) {
  auto e = entropy();
  auto endpoint = Endpoint::create(config, e);
  EXPECT_TRUE(endpoint.has_value());
  return std::move(*endpoint);
}

using ::tavrin::test::addr;
using ::tavrin::test::at_ms;

// Runs each row through `create` and compares only the kind of refusal; the texts are checked
// afterwards on errors built by hand. The row with both T1 and the keep-alive at zero fixes the
// order of the checks, since the timer error is the one reported.
TEST(EndpointConfig, RefusalsAndTheirTexts) {
  struct Case {
    const char* name;
    Duration t1, t2;
    std::optional<Duration> keepalive;
    std::optional<EndpointConfigError::Kind> refused;
  };
  const Case cases[] = {
      {"defaults", Duration::from_millis(500), Duration::from_secs(4), Duration::from_secs(25), std::nullopt},
      {"zero T1", Duration::zero(), Duration::from_secs(4), Duration::from_secs(25),
       EndpointConfigError::ZeroRetransmitTimer},
      {"zero T2", Duration::from_millis(500), Duration::zero(), std::nullopt, EndpointConfigError::ZeroRetransmitTimer},
      {"zero T1 and keep-alive", Duration::zero(), Duration::from_secs(4), Duration::zero(),
       EndpointConfigError::ZeroRetransmitTimer},
      {"zero keep-alive", Duration::from_millis(500), Duration::from_secs(4), Duration::zero(),
       EndpointConfigError::ZeroKeepalive},
      {"no keep-alive", Duration::from_millis(500), Duration::from_secs(4), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointConfig config;
    config.timers.t1 = c.t1;
    config.timers.t2 = c.t2;
    config.timers.t4 = Duration::zero();  // any T4 is accepted
    config.keepalive_interval = c.keepalive;
    auto e = entropy();
    auto endpoint = Endpoint::create(config, e);
    // The error may be read only when `create` refused, so the ASSERT guards the line below it.
    if (c.refused) {
      ASSERT_FALSE(endpoint);
      EXPECT_EQ(endpoint.error().kind(), *c.refused);
    } else {
      EXPECT_TRUE(endpoint);
    }
  }
  EXPECT_EQ(EndpointConfigError(EndpointConfigError::ZeroRetransmitTimer).text(),
            "timers.t1 and timers.t2 must both be greater than zero, or a retransmit timer re-arms at the same "
            "instant forever");
  EXPECT_EQ(EndpointConfigError(EndpointConfigError::ZeroKeepalive).text(),
            "keepalive_interval must be greater than zero, or None for no keep-alives, or a ping re-arms at the "
            "same instant forever");
}

TEST(EndpointConfig, Defaults) {
  EndpointConfig config;
  EXPECT_EQ(config.timers.t1, Duration::from_millis(500));
  EXPECT_EQ(config.timers.t2, Duration::from_secs(4));
  EXPECT_EQ(config.timers.t4, Duration::from_secs(5));
  EXPECT_EQ(config.max_server_transactions, 256u);
  EXPECT_EQ(config.max_dialogs, 128u);
  EXPECT_EQ(config.parse_limits.max_message_bytes, 65535u);
  EXPECT_EQ(config.parse_limits.max_value_bytes, 16384u);
  EXPECT_EQ(config.parse_limits.max_headers, 128u);
  EXPECT_EQ(config.datagram_headroom, 200u);
  EXPECT_EQ(config.datagram_limit_without_mtu, 1300u);
  EXPECT_EQ(config.compact_headers, CompactHeaders::WhenTooLarge);
  EXPECT_FALSE(config.strict_line_endings);
  EXPECT_TRUE(config.rport);
}

TEST(SixtyFourT1, SaturatesAtNever) {
  EXPECT_EQ(sixty_four_t1(Duration::from_millis(500)), Duration::from_secs(32));
  // The largest whole number of seconds that still fits: (2^58 - 1) x 64 is 2^64 - 64. One second
  // more gives 2^58 x 64 = 2^64, which no longer fits in 64 bits, so the result becomes `never`
  // instead of wrapping round to a short time.
  EXPECT_EQ(sixty_four_t1(Duration::from_secs((uint64_t{1} << 58) - 1)),
            Duration::from_secs(((uint64_t{1} << 58) - 1) * 64));
  EXPECT_EQ(sixty_four_t1(Duration::from_secs(uint64_t{1} << 58)), Duration::never());
}

// The 2000 ms timer is scheduled first, so a queue that went by insertion alone would give it out
// first. Deadline decides, and insertion order only breaks the tie between the three timers at
// 1000 ms.
TEST(TimerQueue, EqualDeadlinesFireInInsertionOrder) {
  Endpoint endpoint = make();
  EXPECT_FALSE(endpoint.poll_timeout());
  auto late = endpoint.schedule_timer(at_ms(2000), TimerKind::KeepAlive, 1, 0);
  auto first = endpoint.schedule_timer(at_ms(1000), TimerKind::PongWait, 2, 0);
  auto second = endpoint.schedule_timer(at_ms(1000), TimerKind::AnswerDeadline, 3, 4);
  auto third = endpoint.schedule_timer(at_ms(1000), TimerKind::ProvisionalResend, 5, 6);
  // Reports the earliest deadline and takes nothing out: the same timers are popped below.
  EXPECT_EQ(endpoint.poll_timeout(), at_ms(1000));
  endpoint.cancel_timer(third);
  endpoint.cancel_timer(third);  // a second cancel does nothing
  auto& queue = endpoint.timer_queue();
  // One millisecond short of the deadline nothing is due.
  EXPECT_FALSE(queue.pop_due(at_ms(999)));
  // Popping late, at 1500, still returns the 1000 ms timers one per call and in the order they
  // were scheduled.
  auto a = queue.pop_due(at_ms(1500));
  auto b = queue.pop_due(at_ms(1500));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first, first);
  EXPECT_EQ(b->first, second);
  // The entry hands back the kind and both numbers given to `schedule_timer`, which is how a fired
  // timer finds its owner.
  EXPECT_EQ(b->second, (TimerEntry{TimerKind::AnswerDeadline, 3, 4}));
  // Empty for two reasons: `third` was cancelled and must not surface, and `late` is not due
  // before 2000.
  EXPECT_FALSE(queue.pop_due(at_ms(1500)));
  EXPECT_EQ(endpoint.poll_timeout(), at_ms(2000));
  EXPECT_EQ(queue.pop_due(at_ms(2000))->first, late);
}

TEST(Queues, FirstInFirstOut) {
  Endpoint endpoint = make();
  EXPECT_FALSE(endpoint.poll_transmit());
  EXPECT_FALSE(endpoint.poll_event());
  // The transport number serves as a sequence number here. Pushing to both queues in turn shows
  // that neither disturbs the order of the other. The transmits carry null bytes because nothing
  // reads them.
  for (uint32_t i = 0; i < 3; ++i) {
    endpoint.push_transmit(Transmit{addr("192.0.2.1:5060"), std::nullopt, nullptr, i, sip::TransportProtocol::Udp});
    endpoint.push_event(events::FlowFailed{i});
  }
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(endpoint.poll_transmit()->transport, i);
    EXPECT_EQ(std::get<events::FlowFailed>(*endpoint.poll_event()).transport, i);
  }
  EXPECT_FALSE(endpoint.poll_transmit());
}

// Without a peer the transport can serve any destination, as the UDP ones below do; with a peer it
// serves that address only. The ASSERT leaves this helper alone, so the calling test runs on after
// a failed bind.
void bind(Endpoint& endpoint, TransportId id, sip::TransportProtocol protocol, const char* local,
          std::optional<const char*> peer = std::nullopt) {
  input::Bound bound{addr(local), peer ? std::optional(addr(*peer)) : std::nullopt, id, protocol};
  ASSERT_TRUE(endpoint.handle_input(bound, at_ms(0)));
}

TEST(Transports, Queries) {
  Endpoint endpoint = make();
  EXPECT_FALSE(endpoint.first_transport());
  EXPECT_FALSE(endpoint.transport_info(1));
  // Bound in the order 5, 3, 4 so that number order and binding order differ. The first transport
  // is then expected to be number 3, not the one bound first.
  bind(endpoint, 5, sip::TransportProtocol::Tcp, "192.0.2.10:5070", "192.0.2.99:5060");
  bind(endpoint, 3, sip::TransportProtocol::Udp, "192.0.2.10:5060");
  bind(endpoint, 4, sip::TransportProtocol::Udp, "192.0.2.11:5060");
  EXPECT_EQ(endpoint.first_transport(), addr("192.0.2.10:5060"));
  EXPECT_EQ(endpoint.transport_info(5)->protocol, sip::TransportProtocol::Tcp);
  // Two UDP transports without a peer both serve: the lower number wins.
  EXPECT_EQ(endpoint.find_transport(sip::TransportProtocol::Udp, addr("198.51.100.1:5060")), 3u);
  // A TCP transport bound to another peer does not serve.
  EXPECT_FALSE(endpoint.find_transport(sip::TransportProtocol::Tcp, addr("198.51.100.1:5060")));
  // The peer has to match in port as well as address: 5060 finds transport 5, while 5061 on the
  // same host finds nothing.
  EXPECT_EQ(endpoint.find_transport(sip::TransportProtocol::Tcp, addr("192.0.2.99:5060")), 5u);
  EXPECT_FALSE(endpoint.find_transport(sip::TransportProtocol::Tcp, addr("192.0.2.99:5061")));
  // Closing a transport takes its entry out of the table, so a later query by its number finds
  // none.
  EXPECT_TRUE(endpoint.handle_input(input::Closed{5}, at_ms(1)));
  EXPECT_FALSE(endpoint.transport_info(5));
}

TEST(Transports, CheckTransportHost) {
  Endpoint endpoint = make();
  bind(endpoint, 1, sip::TransportProtocol::Udp, "192.0.2.10:5060");
  struct Case {
    std::string host;
    bool accepted;
  };
  // The length limit is met from both sides, 253 bytes accepted and 254 refused. An underscore or
  // a port makes the host invalid, while an IPv4 literal passes like a name.
  const Case cases[] = {
      {"", false},         {std::string(254, 'a'), false}, {"a_b.example", false}, {"host:5060", false},
      {"sip.example.com", true}, {std::string(253, 'a'), true},  {"10.0.0.1", true},
  };
  for (const auto& c : cases) {
    // Long hosts are traced by their length, so a failure does not print 253 letters.
    SCOPED_TRACE(c.host.size() > 20 ? std::to_string(c.host.size()) + " bytes" : c.host);
    EXPECT_EQ(endpoint.check_transport_host(1, c.host), c.accepted);
  }
  // A valid name is still refused when no transport has that number; only 1 is bound.
  EXPECT_FALSE(endpoint.check_transport_host(2, "sip.example.com"));
}

TEST(Transports, ViaValue) {
  Endpoint endpoint = make();
  bind(endpoint, 1, sip::TransportProtocol::Udp, "192.0.2.10:5060");
  // With no host name accepted yet, the Via carries the address passed in, and an IPv6 address
  // gets its brackets.
  EXPECT_EQ(endpoint.via_value(1, sip::TransportProtocol::Udp, addr("[2001:db8::1]:5062"), "z9hG4bKx"),
            "SIP/2.0/UDP [2001:db8::1]:5062;branch=z9hG4bKx;rport");
  // The check also stores the name it accepts: from here on the Via of transport 1 shows the name
  // in place of the address and port. The next expectation rests on that, hence the ASSERT.
  ASSERT_TRUE(endpoint.check_transport_host(1, "sip.example.com"));
  EXPECT_EQ(endpoint.via_value(1, sip::TransportProtocol::Udp, addr("192.0.2.10:5060"), "z9hG4bKx"),
            "SIP/2.0/UDP sip.example.com;branch=z9hG4bKx;rport");
  EndpointConfig no_rport;
  no_rport.rport = false;
  Endpoint plain = make(no_rport);
  // This endpoint has no transport 9, so there is no stored name to use and the address passed in
  // is written. With `rport` off the parameter is left out.
  EXPECT_EQ(plain.via_value(9, sip::TransportProtocol::Tcp, addr("192.0.2.10:5060"), "z9hG4bKy"),
            "SIP/2.0/TCP 192.0.2.10:5060;branch=z9hG4bKy");
}

TEST(Identifiers, FollowTheEntropyAndReseedReproducibly) {
  Endpoint one = make();
  Endpoint two = make();
  auto e = entropy();
  // A generator built directly from the same entropy predicts what the endpoints will draw. It
  // must be asked for tags in step with them.
  SeededRng reference(e, false);
  std::string first = one.new_tag();
  EXPECT_EQ(first, reference.new_tag());
  EXPECT_EQ(two.new_tag(), first);
  // The tag that would have come second had nothing been reseeded; the endpoints must not produce
  // it after `reseed`.
  std::string next_without_reseed = reference.new_tag();
  one.reseed();
  two.reseed();
  std::string reseeded = one.new_tag();
  EXPECT_NE(reseeded, next_without_reseed);
  EXPECT_EQ(two.new_tag(), reseeded);
  // Rebuilds the reseeding by hand: a separate generator from the original entropy gives a block,
  // and that block seeds the new identifier generator. Both endpoints therefore still agree after
  // a reseed.
  SeededRng reseeder = SeededRng::for_reseeding(e);
  SeededRng expected(reseeder.next_block(), false);
  EXPECT_EQ(reseeded, expected.new_tag());
  // The counter belongs to the new generator, so it reads 1 after one tag although this endpoint
  // has handed out two.
  EXPECT_EQ(one.rng().counter(), 1u);
}

}  // namespace
}  // namespace tavrin::endpoint
