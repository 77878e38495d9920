// The receive path: transport checks, stream framing (reads split anywhere,
// pipelined messages, CRLF pings and pongs, bodies still arriving, the flow
// killed only where a stream can no longer be delimited), trace capture, and
// the address a response goes to.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/endpoint/endpoint.hpp"
#include "core/endpoint/handed_on.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::endpoint {
namespace {

using util::Duration;
using util::Instant;
using util::SocketAddress;

using ::tavrin::test::addr;
using ::tavrin::test::at_ms;

// Feeds reads and datagrams into an Endpoint without sockets and looks at what comes out: messages
// handed on, bytes to transmit, trace entries, and whether the transport still exists.
// make_bound() registers one transport of each kind under these fixed ids, options() writes a
// well-framed request, and feed() passes bytes in as one read, on TCP unless told otherwise.
// arrivals() empties what it returns, so its place between reads decides which messages it shows.
// The last test needs no endpoint and calls the static response_address on parsed messages.
constexpr TransportId kUdp = 1;
constexpr TransportId kTcp = 2;
constexpr TransportId kWs = 3;

Endpoint make_bound() {
  std::array<uint8_t, 32> entropy{};
  auto endpoint = Endpoint::create(EndpointConfig{}, entropy);
  EXPECT_TRUE(endpoint);
  // The UDP transport has no remote address, as its datagrams bring their own. TCP and WebSocket
  // are bound to one peer each, and that address is where a pong goes and what a trace entry shows
  // as its sender.
  EXPECT_TRUE(endpoint->handle_input(input::Bound{addr("192.0.2.10:5060"), std::nullopt, kUdp,
                                                  sip::TransportProtocol::Udp},
                                     at_ms(0)));
  EXPECT_TRUE(endpoint->handle_input(input::Bound{addr("192.0.2.10:5061"), addr("198.51.100.7:40000"), kTcp,
                                                  sip::TransportProtocol::Tcp},
                                     at_ms(0)));
  EXPECT_TRUE(endpoint->handle_input(input::Bound{addr("192.0.2.10:5062"), addr("198.51.100.7:40001"), kWs,
                                                  sip::TransportProtocol::Ws},
                                     at_ms(0)));
  // The endpoint sits inside the expected, so a plain return of it would copy; the move hands it
  // over.
  return std::move(*endpoint);
}

// The branch doubles as the Call-ID, so different names give unrelated transactions.
// Content-Length is taken from the body: options("one", "abc") declares 3.
std::string options(const std::string& branch, const std::string& body = "") {
  return "OPTIONS sip:bob@example.com SIP/2.0\r\n"
         "Via: SIP/2.0/TCP 198.51.100.7:40000;branch=z9hG4bK" + branch + "\r\n"
         "From: <sip:alice@example.com>;tag=a\r\nTo: <sip:bob@example.com>\r\n"
         "Call-ID: " + branch + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::vector<std::string> arrivals(Endpoint& endpoint) { return handed_on(endpoint); }

// Reads carry a fixed time, so no test built on feed depends on time passing between them.
std::expected<void, InputError> feed(Endpoint& endpoint, std::string_view bytes, TransportId transport = kTcp) {
  return endpoint.handle_input(input::Stream{bytes, transport}, at_ms(10));
}

TEST(TransportChecks, WrongAndUnknownTransports) {
  Endpoint endpoint = make_bound();
  std::string text = options("x");
  // The kind of call must fit the transport: stream bytes are accepted on TCP alone here, and a
  // datagram on TCP is refused. An unknown id gets its own error for both kinds of input.
  auto datagram_on_tcp = endpoint.handle_input(
      input::Datagram{addr("198.51.100.7:5060"), addr("192.0.2.10:5061"), text, kTcp}, at_ms(1));
  ASSERT_FALSE(datagram_on_tcp);
  EXPECT_EQ(datagram_on_tcp.error().text(), "wrong kind of transport");
  EXPECT_EQ(feed(endpoint, text, kUdp).error().text(), "wrong kind of transport");
  EXPECT_EQ(feed(endpoint, text, kWs).error().text(), "wrong kind of transport");
  EXPECT_EQ(feed(endpoint, text, 77).error().text(), "no such transport");
  auto unbound = endpoint.handle_input(input::Datagram{addr("198.51.100.7:5060"), addr("192.0.2.10:5060"), text, 77},
                                       at_ms(1));
  EXPECT_EQ(unbound.error().text(), "no such transport");
  // Refused input leaves nothing behind, although the text is a complete request.
  EXPECT_TRUE(arrivals(endpoint).empty());
  // A WebSocket message enters as a datagram.
  EXPECT_TRUE(endpoint.handle_input(
      input::Datagram{addr("198.51.100.7:40001"), addr("192.0.2.10:5062"), text, kWs}, at_ms(1)));
  EXPECT_EQ(arrivals(endpoint).size(), 1u);
}

TEST(StreamFraming, MessageSplitOverThreeReadsIsHandledOnceAtItsLastByte) {
  Endpoint endpoint = make_bound();
  std::string text = options("split", "hello body");
  ASSERT_TRUE(feed(endpoint, text.substr(0, 20)));
  // The three pieces cover the text exactly: 20 bytes, all but 25, then 5. The first cut falls
  // inside the request line and the second inside the ten-byte body, so after this read the
  // headers are complete and the message still has to wait.
  ASSERT_TRUE(feed(endpoint, text.substr(20, text.size() - 25)));
  EXPECT_TRUE(arrivals(endpoint).empty());
  ASSERT_TRUE(feed(endpoint, text.substr(text.size() - 5)));
  EXPECT_EQ(arrivals(endpoint), std::vector<std::string>{text});
  // A second look finds nothing: the message was handed on once and did not stay in the buffer.
  EXPECT_TRUE(arrivals(endpoint).empty());
}

TEST(StreamFraming, PipelinedMessagesInOneReadInOrder) {
  Endpoint endpoint = make_bound();
  std::string one = options("one", "abc");
  std::string two = options("two");
  // No separator stands between the messages; the end of the first is known just from its
  // Content-Length of 3.
  ASSERT_TRUE(feed(endpoint, one + two));
  EXPECT_EQ(arrivals(endpoint), (std::vector<std::string>{one, two}));
}

TEST(StreamFraming, EveryByteAlone) {
  Endpoint endpoint = make_bound();
  // The stream mixes messages with and without a body and a ping between two of them, so
  // single-byte reads cut through header names, the length digits, the blank line and the ping
  // itself.
  std::string stream = options("a", "xyz") + "\r\n\r\n" + options("b") + options("c", "12345");
  // The view points at the loop variable and is good for this one call, so the endpoint has to
  // copy the byte it keeps.
  for (char c : stream) ASSERT_TRUE(feed(endpoint, std::string_view(&c, 1)));
  EXPECT_EQ(arrivals(endpoint), (std::vector<std::string>{options("a", "xyz"), options("b"), options("c", "12345")}));
  // The ping in the middle was answered with one CRLF.
  auto transmit = endpoint.poll_transmit();
  ASSERT_TRUE(transmit);
  EXPECT_EQ(*transmit->bytes, "\r\n");
  EXPECT_FALSE(endpoint.poll_transmit());
}

TEST(StreamFraming, PingAndPong) {
  Endpoint endpoint = make_bound();
  ASSERT_TRUE(feed(endpoint, "\r\n\r\n"));
  auto pong = endpoint.poll_transmit();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong->bytes, "\r\n");
  // The pong goes to the peer address given at binding. No source is set, as the transport id
  // already picks the connection.
  EXPECT_EQ(pong->destination, addr("198.51.100.7:40000"));
  EXPECT_FALSE(pong->source);
  EXPECT_EQ(pong->transport, kTcp);
  // A ping from the peer says nothing about whether the peer answers ours, so the flag stays off
  // until a lone CRLF arrives.
  EXPECT_FALSE(endpoint.transports().at(kTcp).answers_pings);
  // A single CRLF followed by a message is a pong.
  ASSERT_TRUE(feed(endpoint, "\r\n" + options("after-pong")));
  // The byte after the CRLF starts a request line, which tells a pong from the first half of a
  // ping. It is noted, not answered, and the message behind it is read as usual.
  EXPECT_TRUE(endpoint.transports().at(kTcp).answers_pings);
  EXPECT_FALSE(endpoint.poll_transmit());
  EXPECT_EQ(arrivals(endpoint).size(), 1u);
  // Two pings in one read give two CRLFs in one transmit.
  ASSERT_TRUE(feed(endpoint, "\r\n\r\n\r\n\r\n"));
  EXPECT_EQ(*endpoint.poll_transmit()->bytes, "\r\n\r\n");
}

TEST(StreamFraming, PingSplitAcrossReadsIsStillAnswered) {
  Endpoint endpoint = make_bound();
  ASSERT_TRUE(feed(endpoint, "\r\n"));
  // One CRLF at the end of a read could be a pong or half a ping, so nothing is sent until the
  // next bytes decide it.
  EXPECT_FALSE(endpoint.poll_transmit());
  ASSERT_TRUE(feed(endpoint, "\r\n"));
  auto pong = endpoint.poll_transmit();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong->bytes, "\r\n");
  // Capture toggling: on twice keeps a running capture; off drops it.
  endpoint.set_trace_capture(true);
  ASSERT_TRUE(feed(endpoint, options("kept")));
  endpoint.set_trace_capture(true);
  EXPECT_EQ(endpoint.take_trace().size(), 1u);
}

TEST(StreamFraming, MissingContentLengthKillsTheFlow) {
  Endpoint endpoint = make_bound();
  std::string text = options("nolen");
  // The 19 characters are the whole line with its CRLF, so the request stays valid apart from the
  // missing length. A stream gives no other sign of where the body ends, hence the transport is
  // removed and the message is not handed on.
  text.erase(text.find("Content-Length: 0\r\n"), 19);
  auto result = feed(endpoint, text);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), InputError::Malformed);
  EXPECT_EQ(result.error().framing_error().kind, sip::FramingError::NoContentLength);
  EXPECT_EQ(result.error().text(), "malformed message: no Content-Length on a stream transport");
  EXPECT_FALSE(endpoint.transport_info(kTcp));
  EXPECT_TRUE(arrivals(endpoint).empty());
}

// A message that parses is framed by its Content-Length field under any
// spelling of that name (the full name in any letter case, the compact l); a
// longer name is another field, and the flow dies without a length.
TEST(StreamFraming, ContentLengthUnderAnySpellingOfItsName) {
  struct Case {
    const char* name;
    bool framed;
  };
  const Case cases[] = {
      {"Content-Length", true}, {"content-LENGTH", true}, {"l", true}, {"L", true}, {"Content-Lengths", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint endpoint = make_bound();
    std::string text = options("spelt");
    // Just the 14 letters of the name are swapped and ": 0" stays, so the spelling alone decides
    // whether the message is framed.
    text.replace(text.find("Content-Length"), 14, c.name);
    EXPECT_EQ(feed(endpoint, text).has_value(), c.framed);
    EXPECT_EQ(arrivals(endpoint).size(), c.framed ? 1u : 0u);
    EXPECT_EQ(endpoint.transport_info(kTcp).has_value(), c.framed);
  }
}

TEST(StreamFraming, UndelimitableStreamsKillTheFlow) {
  struct Case {
    const char* name;
    std::string bytes;
    sip::FramingError::Kind kind;
  };
  // "Bad line" has no colon, so the first four messages do not parse and the length must be found
  // without a parsed message. 4294967296 is 2^32, one more than 32 bits can hold. The last case
  // never ends its header block: it must fail on size while still incomplete, or the buffer could
  // grow without bound.
  const Case cases[] = {
      {"conflicting lengths",
       "OPTIONS sip:b@h SIP/2.0\r\nBad line\r\nContent-Length: 1\r\nl: 2\r\n\r\nab", sip::FramingError::ConflictingLength},
      {"length not a number", "OPTIONS sip:b@h SIP/2.0\r\nBad line\r\nContent-Length: x\r\n\r\n",
       sip::FramingError::MalformedHeaderLine},
      {"length over 32 bits", "OPTIONS sip:b@h SIP/2.0\r\nBad line\r\nContent-Length: 4294967296\r\n\r\n",
       sip::FramingError::MalformedHeaderLine},
      {"malformed and no length", "OPTIONS sip:b@h SIP/2.0\r\nBad line\r\n\r\n", sip::FramingError::NoContentLength},
      {"header block over the limit", "OPTIONS sip:b@h SIP/2.0\r\nX: " + std::string(70000, 'a'),
       sip::FramingError::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint endpoint = make_bound();
    auto result = feed(endpoint, c.bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().framing_error().kind, c.kind);
    EXPECT_FALSE(endpoint.transport_info(kTcp));
  }
}

TEST(StreamFraming, UnparsableMessageIsDelimitedByALengthWithLeadingZeros) {
  Endpoint endpoint = make_bound();
  // The zeros make the number longer than the ten digits of the largest 32-bit value while it
  // still means 3, so the limit has to apply to the value, not to the count of digits.
  std::string bad = "OPTIONS sip:b@h SIP/2.0\r\nBad line\r\nContent-Length: 0000000000003\r\n\r\nabc";
  std::string next = options("after");
  ASSERT_TRUE(feed(endpoint, bad + next));
  // Exactly the three body bytes are skipped with the bad message. A known length is enough to
  // find the next message, so the flow lives on even though this one is dropped.
  EXPECT_EQ(arrivals(endpoint), std::vector<std::string>{next});
  EXPECT_TRUE(endpoint.transport_info(kTcp));
}

TEST(StreamFraming, OversizedBodyIsSkippedAndTheStreamGoesOn) {
  Endpoint endpoint = make_bound();
  std::string head = "MESSAGE sip:bob@example.com SIP/2.0\r\n"
                     "Via: SIP/2.0/TCP 198.51.100.7:40000;branch=z9hG4bKbig\r\n"
                     "From: <sip:alice@example.com>;tag=a\r\nTo: <sip:bob@example.com>\r\n"
                     "Call-ID: big\r\nCSeq: 1 MESSAGE\r\nContent-Length: 70000\r\n\r\n";
  ASSERT_TRUE(feed(endpoint, head + std::string(1000, 'x')));
  // 1000 of the 70000 body bytes came with the headers, so 69000 are left to discard. Unlike an
  // endless header block, the end of this message is known, so the flow need not be closed.
  EXPECT_EQ(endpoint.transports().at(kTcp).stream->skip, 69000u);
  // Body bytes being skipped must not pile up in the buffer; the same bound is checked again after
  // 68000 more have passed.
  EXPECT_LE(endpoint.transports().at(kTcp).stream->buffer.size(), head.size() + 1000);
  for (int i = 0; i < 68; ++i) ASSERT_TRUE(feed(endpoint, std::string(1000, 'x')));
  EXPECT_TRUE(arrivals(endpoint).empty());
  EXPECT_LE(endpoint.transports().at(kTcp).stream->buffer.size(), head.size() + 1000);
  std::string next = options("next");
  // After 1000 + 68 x 1000 bytes, 1000 remain. The read that ends the skipped body also holds the
  // next request, so the skip must stop at the exact byte.
  ASSERT_TRUE(feed(endpoint, std::string(1000, 'x') + next));
  EXPECT_EQ(arrivals(endpoint), std::vector<std::string>{next});
}

TEST(StreamFraming, TraceCaptureKeepsTheLast1024) {
  Endpoint endpoint = make_bound();
  // Capture is off until it is switched on, so there is nothing to take yet.
  EXPECT_TRUE(endpoint.take_trace().empty());
  endpoint.set_trace_capture(true);
  std::string all;
  // 1025 messages, m0 to m1024, are one more than the trace holds, so m0 is pushed out and the
  // oldest left is m1.
  for (int i = 0; i < 1025; ++i) all += options("m" + std::to_string(i));
  ASSERT_TRUE(feed(endpoint, all));
  auto trace = endpoint.take_trace();
  ASSERT_EQ(trace.size(), 1024u);
  EXPECT_EQ(trace.front().bytes, options("m1"));
  EXPECT_EQ(trace.back().bytes, options("m1024"));
  EXPECT_EQ(trace.front().from, addr("198.51.100.7:40000"));
  // Taking the trace empties it but leaves capture running.
  EXPECT_TRUE(endpoint.take_trace().empty());
  // Datagrams are not captured.
  std::string text = options("dgram");
  ASSERT_TRUE(endpoint.handle_input(
      input::Datagram{addr("198.51.100.7:5060"), addr("192.0.2.10:5060"), text, kUdp}, at_ms(1)));
  EXPECT_TRUE(endpoint.take_trace().empty());
  endpoint.set_trace_capture(false);
  ASSERT_TRUE(feed(endpoint, options("off")));
  EXPECT_TRUE(endpoint.take_trace().empty());
}

sip::RawMessage with_via(const std::string& via) {
  std::vector<sip::HeaderField> scratch;
  // An empty argument leaves the Via line out altogether, so the first case below tests a missing
  // field and not a blank one.
  std::string text = "OPTIONS sip:b@h SIP/2.0\r\n" + (via.empty() ? "" : "Via: " + via + "\r\n") +
                     "Content-Length: 0\r\n\r\n";
  return *sip::RawMessage::parse_default(text, scratch);
}

TEST(ResponseAddress, BySentByRportAndMaddr) {
  struct Case {
    const char* via;
    sip::TransportProtocol protocol;
    const char* from;
    const char* expected;
  };
  const Case cases[] = {
      {"", sip::TransportProtocol::Udp, "198.51.100.7:40000", "198.51.100.7:40000"},
      {"SIP/2.0/UDP", sip::TransportProtocol::Udp, "198.51.100.7:40000", "198.51.100.7:40000"},
      {"SIP/2.0/UDP host.example:5070;branch=z9hG4bKa", sip::TransportProtocol::Tcp, "198.51.100.7:40000",
       "198.51.100.7:40000"},
      {"SIP/2.0/UDP host.example:5070;maddr=203.0.113.5", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "203.0.113.5:5070"},
      {"SIP/2.0/UDP host.example;maddr=[2001:db8::5]", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "[2001:db8::5]:5060"},
      {"SIP/2.0/UDP host.example:5070;maddr=mc.example", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "198.51.100.7:40000"},
      // A group, broadcast or unspecified maddr is never a destination: the received address is.
      {"SIP/2.0/UDP host.example:5070;maddr=224.0.0.1", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "198.51.100.7:40000"},
      {"SIP/2.0/UDP host.example:5070;maddr=239.255.255.250", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "198.51.100.7:40000"},
      {"SIP/2.0/UDP host.example:5070;maddr=255.255.255.255", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "198.51.100.7:40000"},
      {"SIP/2.0/UDP host.example:5070;maddr=0.0.0.0", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "198.51.100.7:40000"},
      {"SIP/2.0/UDP host.example:5070;maddr=[ff02::1]", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "198.51.100.7:40000"},
      {"SIP/2.0/UDP host.example:5070;maddr=[::]", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "198.51.100.7:40000"},
      {"SIP/2.0/UDP host.example:5070;maddr=[::ffff:224.0.0.9]", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "198.51.100.7:40000"},
      {"SIP/2.0/UDP host.example:5070;maddr=223.255.255.254", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "223.255.255.254:5070"},
      {"SIP/2.0/UDP host.example:5070;rport", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "198.51.100.7:40000"},
      {"SIP/2.0/UDP host.example:5070;rport=1234", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "198.51.100.7:40000"},
      {"SIP/2.0/UDP host.example:5070;branch=z9hG4bKa", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "198.51.100.7:5070"},
      {"SIP/2.0/UDP host.example;branch=z9hG4bKa", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "198.51.100.7:5060"},
      {"SIP/2.0/UDP host.example:5070", sip::TransportProtocol::Udp, "[2001:db8::7]:40000", "[2001:db8::7]:5070"},
      // The first maddr counts wherever an rport stands; any rport, well
      // formed or not and in any letter case, keeps the received port.
      {"SIP/2.0/UDP host.example:5070;rport;maddr=203.0.113.5", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "203.0.113.5:5070"},
      {"SIP/2.0/UDP host.example:5070;MADDR=203.0.113.5;maddr=203.0.113.6;rport", sip::TransportProtocol::Udp,
       "198.51.100.7:40000", "203.0.113.5:5070"},
      {"SIP/2.0/UDP host.example:5070;maddr=\"203.0.113.5\"", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "203.0.113.5:5070"},
      {"SIP/2.0/UDP host.example:5070;rport=x", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "198.51.100.7:40000"},
      {"SIP/2.0/UDP host.example:5070;rport=99999;branch=z9hG4bKa", sip::TransportProtocol::Udp,
       "198.51.100.7:40000", "198.51.100.7:40000"},
      {"SIP/2.0/UDP host.example:5070;branch=z9hG4bKa;RPort", sip::TransportProtocol::Udp, "198.51.100.7:40000",
       "198.51.100.7:40000"},
      {"SIP/2.0/UDP host.example:5070;rports;maddrs=203.0.113.5", sip::TransportProtocol::Udp,
       "198.51.100.7:40000", "198.51.100.7:5070"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.via);
    // The protocol argument, not the one written in the Via, selects the rules: the TCP case has a
    // UDP Via and still answers to the received address. The id 4 and the local address pass
    // through unchanged, the latter becoming the source.
    auto target = Endpoint::response_address(with_via(c.via), 4, addr(c.from), addr("192.0.2.10:5060"), c.protocol);
    EXPECT_EQ(target.destination, addr(c.expected));
    EXPECT_EQ(target.source, addr("192.0.2.10:5060"));
    EXPECT_EQ(target.transport, 4u);
    EXPECT_EQ(target.protocol, c.protocol);
  }
}

}  // namespace
}  // namespace tavrin::endpoint
