// Timer dispatch and flows: late polls, slab order, timeouts and their
// events, the death of a flow, the keep-alive schedule and pong waits.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/endpoint/endpoint.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::endpoint {
namespace {

using util::Duration;
using util::Instant;
using util::SocketAddress;

using ::tavrin::test::addr;
using ::tavrin::test::at_ms;

constexpr TransportId kUdp = 1;
constexpr TransportId kTcp = 2;
const SocketAddress kPeer = addr("198.51.100.7:5060");

Endpoint make_endpoint(EndpointConfig config = {}) {
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 7;
  auto endpoint = Endpoint::create(config, entropy);
  EXPECT_TRUE(endpoint);
  EXPECT_TRUE(endpoint->handle_input(
      input::Bound{addr("192.0.2.10:5060"), std::nullopt, kUdp, sip::TransportProtocol::Udp}, at_ms(0)));
  EXPECT_TRUE(endpoint->handle_input(
      input::Bound{addr("192.0.2.10:5061"), kPeer, kTcp, sip::TransportProtocol::Tcp}, at_ms(0)));
  return std::move(*endpoint);
}

EndpointConfig no_keepalives() {
  EndpointConfig config;
  config.keepalive_interval.reset();
  return config;
}

RequestTarget target_on(TransportId transport) {
  return {kPeer, std::nullopt, transport,
          transport == kTcp ? sip::TransportProtocol::Tcp : sip::TransportProtocol::Udp};
}

TransactionId send(Endpoint& endpoint, const char* method, TransportId transport, uint64_t ms) {
  const std::string m(method);
  std::string text = m + " sip:bob@198.51.100.7 SIP/2.0\r\nVia: SIP/2.0/" +
                     (transport == kTcp ? "TCP" : "UDP") + " 192.0.2.10;branch=" + endpoint.new_branch() +
                     "\r\nFrom: <sip:alice@192.0.2.10>;tag=a1\r\nTo: <sip:bob@198.51.100.7>\r\nCall-ID: " + m +
                     std::to_string(ms) + "\r\nCSeq: 1 " + m + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  std::vector<sip::HeaderField> scratch;
  auto message = sip::RawMessage::parse(std::make_shared<const std::string>(text), sip::ParseLimits{},
                                        sip::LineEndings::Strict, scratch);
  EXPECT_TRUE(message);
  auto id = endpoint.send_request(m != "INVITE", *message, target_on(transport), std::nullopt, at_ms(ms));
  EXPECT_TRUE(id);
  return *id;
}

std::vector<std::string> drain_transmits(Endpoint& endpoint) {
  std::vector<std::string> out;
  while (auto transmit = endpoint.poll_transmit()) out.emplace_back(*transmit->bytes);
  return out;
}

// Each event as a short text: its kind and reason.
std::vector<std::string> drain_events(Endpoint& endpoint) {
  std::vector<std::string> out;
  while (auto event = endpoint.poll_event()) {
    if (auto* e = std::get_if<events::TransactionTerminated>(&*event)) {
      out.push_back("Terminated " + e->transaction.debug_text() + " " +
                    std::to_string(static_cast<int>(e->reason)));
    } else if (auto* f = std::get_if<events::Failed>(&*event)) {
      out.push_back("Failed " + std::to_string(static_cast<int>(f->reason)) + (f->status ? " status" : ""));
    } else if (auto* r = std::get_if<events::RequestFailed>(&*event)) {
      out.push_back("RequestFailed " + std::to_string(static_cast<int>(r->reason)));
    } else if (std::holds_alternative<events::FlowFailed>(*event)) {
      out.push_back("FlowFailed");
    } else {
      out.push_back("other");
    }
  }
  return out;
}

TEST(TimerDispatch, LatePollSendsOneRetransmissionThenTheTimeout) {
  Endpoint endpoint = make_endpoint(no_keepalives());
  TransactionId options = send(endpoint, "OPTIONS", kUdp, 0);
  drain_transmits(endpoint);
  // Timer E was due at 0.5 s, 1.5 s, 3.5 s...: a poll at 5 s sends one resend.
  endpoint.handle_timeout(at_ms(5000));
  EXPECT_EQ(drain_transmits(endpoint).size(), 1u);
  EXPECT_EQ(endpoint.requests_retransmitted(), 1u);
  // Re-armed from the late instant: nothing more before 5 s + 2 T1.
  endpoint.handle_timeout(at_ms(5999));
  EXPECT_TRUE(drain_transmits(endpoint).empty());
  EXPECT_TRUE(drain_events(endpoint).empty());
  // A poll past timer F fires the overdue resend once, then the timeout.
  endpoint.handle_timeout(at_ms(40000));
  EXPECT_EQ(drain_transmits(endpoint).size(), 1u);
  EXPECT_EQ(drain_events(endpoint),
            (std::vector<std::string>{"Terminated " + options.debug_text() + " 1", "RequestFailed 0"}));
  EXPECT_EQ(endpoint.transactions_timed_out(), 1u);
  EXPECT_FALSE(endpoint.transactions().is_live(options));
  EXPECT_FALSE(endpoint.poll_timeout().has_value() && *endpoint.poll_timeout() <= at_ms(40000));
}

TEST(TimerDispatch, DueTransactionsFireInSlabOrderAndInviteTimesOut) {
  Endpoint endpoint = make_endpoint(no_keepalives());
  TransactionId options = send(endpoint, "OPTIONS", kUdp, 0);  // timer E at 0.5 s
  TransactionId invite = send(endpoint, "INVITE", kUdp, 100);  // timer A at 0.6 s
  drain_transmits(endpoint);
  ASSERT_EQ(endpoint.poll_timeout(), at_ms(500));
  endpoint.handle_timeout(at_ms(600));
  auto sent = drain_transmits(endpoint);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].starts_with("INVITE "));  // INVITE client slab first, whatever the deadlines
  EXPECT_TRUE(sent[1].starts_with("OPTIONS "));
  // Timers B (32.1 s) and F (32 s) in one poll: the INVITE first again;
  // each TransactionTerminated (TimedOut) before its failure event.
  endpoint.handle_timeout(at_ms(32100));
  EXPECT_EQ(drain_events(endpoint),
            (std::vector<std::string>{"Terminated " + invite.debug_text() + " 1", "Failed 0",
                                      "Terminated " + options.debug_text() + " 1", "RequestFailed 0"}));
  EXPECT_EQ(endpoint.transactions_timed_out(), 2u);
}

TEST(FlowDeath, EndsClientTransactionsOnTheFlowOnly) {
  Endpoint endpoint = make_endpoint(no_keepalives());
  TransactionId registration = send(endpoint, "REGISTER", kTcp, 0);
  TransactionId invite = send(endpoint, "INVITE", kTcp, 0);
  TransactionId elsewhere = send(endpoint, "OPTIONS", kUdp, 0);
  drain_transmits(endpoint);
  ASSERT_TRUE(endpoint.handle_input(input::Closed{kTcp}, at_ms(100)));
  EXPECT_EQ(drain_events(endpoint),
            (std::vector<std::string>{"Terminated " + invite.debug_text() + " 2", "Failed 1",
                                      "Terminated " + registration.debug_text() + " 2", "RequestFailed 1"}));
  EXPECT_TRUE(endpoint.transactions().is_live(elsewhere));
  EXPECT_FALSE(endpoint.transport_info(kTcp));
  EXPECT_TRUE(drain_transmits(endpoint).empty());
  // A second report of the same death changes nothing.
  ASSERT_TRUE(endpoint.handle_input(input::Failed{kTcp}, at_ms(200)));
  EXPECT_TRUE(drain_events(endpoint).empty());
}

TEST(KeepAlive, DelayDraws) {
  struct Case {
    Duration interval;
    uint32_t draw;
    Duration delay;
  };
  const Case cases[] = {
      {Duration::from_secs(25), 0, Duration::from_secs(25)},
      {Duration::from_secs(25), UINT32_MAX, Duration::from_secs(20)},
      // floor(2^31 * 5e9 / (2^32 - 1)) = floor(2.5e9 + 0.58).
      {Duration::from_secs(25), 1u << 31, Duration::from_millis(22'500)},
      // The product exceeds 64 bits: 10^19 ns / 5 times 2^32 - 1.
      {Duration::from_secs(10'000'000'000), UINT32_MAX, Duration::from_secs(8'000'000'000)},
      {Duration::never(), 0, Duration::from_nanos(UINT64_MAX)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Endpoint::keepalive_delay(c.interval, c.draw), c.delay) << c.interval.as_secs_f64() << " " << c.draw;
  }
}

TEST(KeepAlive, PingScheduleAndPongWait) {
  Endpoint endpoint = make_endpoint();
  // One ping timer: the TCP transport's, not the UDP one's.
  EXPECT_EQ(endpoint.timer_queue().size(), 1u);
  Instant last = at_ms(0);
  for (int ping = 0; ping < 3; ++ping) {
    auto due = endpoint.poll_timeout();
    ASSERT_TRUE(due);
    EXPECT_GE(*due, last.saturating_add(Duration::from_secs(20)));
    EXPECT_LE(*due, last.saturating_add(Duration::from_secs(25)));
    endpoint.handle_timeout(*due);
    EXPECT_EQ(drain_transmits(endpoint), std::vector<std::string>{"\r\n\r\n"});
    if (ping == 0) {
      // Never answered a ping yet: no pong wait.
      EXPECT_EQ(endpoint.timer_queue().size(), 1u);
      ASSERT_TRUE(endpoint.handle_input(input::Stream{"\r\n", kTcp}, *due));
      EXPECT_TRUE(endpoint.transports().at(kTcp).answers_pings);
    } else if (ping == 1) {
      // After the first pong every ping arms a 10 s wait; a pong cancels it.
      EXPECT_EQ(endpoint.timer_queue().size(), 2u);
      ASSERT_TRUE(endpoint.handle_input(input::Stream{"\r\n", kTcp}, *due));
      EXPECT_EQ(endpoint.timer_queue().size(), 1u);
    } else {
      EXPECT_EQ(endpoint.timer_queue().size(), 2u);
      endpoint.handle_timeout(due->saturating_add(Duration::from_secs(10)));
      EXPECT_EQ(drain_events(endpoint), std::vector<std::string>{"FlowFailed"});
      EXPECT_FALSE(endpoint.transport_info(kTcp));
      EXPECT_EQ(endpoint.timer_queue().size(), 0u);
    }
    last = *due;
  }
}

TEST(KeepAlive, IntervalsPerTransport) {
  Endpoint endpoint = make_endpoint(no_keepalives());
  EXPECT_EQ(endpoint.timer_queue().size(), 0u);
  EXPECT_EQ(endpoint.set_keepalive(kTcp, Duration::zero(), at_ms(0)).error().kind(),
            EndpointConfigError::ZeroKeepalive);
  EXPECT_EQ(endpoint.timer_queue().size(), 0u);
  ASSERT_TRUE(endpoint.set_keepalive(kTcp, Duration::from_secs(5), at_ms(1000)));
  auto due = endpoint.poll_timeout();
  ASSERT_TRUE(due);
  EXPECT_GE(*due, at_ms(5000));
  EXPECT_LE(*due, at_ms(6000));
  // Back to the configured interval (none): the ping goes.
  ASSERT_TRUE(endpoint.set_keepalive(kTcp, std::nullopt, at_ms(1000)));
  EXPECT_EQ(endpoint.timer_queue().size(), 0u);
  // Binding the number again replaces the record; the UDP transport never pings.
  ASSERT_TRUE(endpoint.set_keepalive(kTcp, Duration::from_secs(5), at_ms(1000)));
  ASSERT_TRUE(endpoint.handle_input(input::Bound{addr("192.0.2.10:5061"), kPeer, kTcp, sip::TransportProtocol::Tcp},
                                    at_ms(2000)));
  EXPECT_EQ(endpoint.timer_queue().size(), 1u);
  EXPECT_GE(*endpoint.poll_timeout(), at_ms(6000));
}

}  // namespace
}  // namespace tavrin::endpoint
