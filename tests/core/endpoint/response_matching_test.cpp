// Whether a response is this end's (the Via names the arrival transport and
// this end's sent-by, with 5060 or 5061 for a Via without a port) and which
// client transaction it answers (branch and CSeq method). Refused ones are
// dropped silently; those that answer no transaction are counted.
#include <gtest/gtest.h>

#include <string>

#include "core/endpoint/endpoint.hpp"

namespace tavrin::endpoint {
namespace {

using util::Instant;
using util::SocketAddress;
using P = sip::TransportProtocol;

constexpr TransportId kTransport = 7;
// Every case sends this same text, whatever its transport. Its branch and CSeq method are the key
// that a response has to repeat.
const char* kRequest =
    "OPTIONS sip:bob@192.0.2.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKmatch\r\n"
    "From: <sip:alice@192.0.2.1>;tag=1\r\nTo: <sip:bob@192.0.2.2>\r\nCall-ID: m\r\nCSeq: 1 OPTIONS\r\n"
    "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";

// The cseq argument is one or more whole header lines with their CRLF, so a caller can also pass
// two of them. The status line is fixed to "200 OK", and the second test relies on its position.
std::string response(std::string_view via, std::string_view cseq = "CSeq: 1 OPTIONS\r\n") {
  return "SIP/2.0 200 OK\r\nVia: " + std::string(via) +
         "\r\nFrom: <sip:alice@192.0.2.1>;tag=1\r\nTo: <sip:bob@192.0.2.2>;tag=2\r\nCall-ID: m\r\n" +
         std::string(cseq) + "Content-Length: 0\r\n\r\n";
}

struct Case {
  const char* name;
  P protocol;
  const char* local;
  const char* sent_by;  // configured Via host name, or null
  std::string via;
  std::string cseq;
  // Together the two flags give three outcomes: matched; refused before any lookup, with both
  // false; or this end's own but answering no transaction, where only counted is true.
  bool matched;
  bool counted;  // dropped as answering no transaction
};

TEST(ResponseMatching, ViaTransportSentByAndKey) {
  const std::string branch = ";branch=z9hG4bKmatch";
  // A complete line, so that one + one makes a response with two CSeq fields.
  const std::string one = "CSeq: 1 OPTIONS\r\n";
  // A Via without a port stands for the default port and not for the bound one, so local port 5070
  // is refused. An IPv4-mapped IPv6 literal is not the IPv4 address. A configured name is compared
  // without regard to case and replaces the address: the literal no longer passes, nor does the
  // name with ":5060" added, although the literal with its port written out does.
  const Case cases[] = {
      {"udp in lower case", P::Udp, "192.0.2.1:5060", nullptr, "SIP/2.0/udp 192.0.2.1" + branch, one, true, false},
      {"port written out", P::Udp, "192.0.2.1:5060", nullptr, "SIP/2.0/UDP 192.0.2.1:5060" + branch, one, true, false},
      {"TCP Via on UDP", P::Udp, "192.0.2.1:5060", nullptr, "SIP/2.0/TCP 192.0.2.1" + branch, one, false, false},
      {"no port, local 5070", P::Udp, "192.0.2.1:5070", nullptr, "SIP/2.0/UDP 192.0.2.1" + branch, one, false, false},
      {"other address", P::Udp, "192.0.2.1:5060", nullptr, "SIP/2.0/UDP 192.0.2.9" + branch, one, false, false},
      {"a name without sent-by", P::Udp, "192.0.2.1:5060", nullptr, "SIP/2.0/UDP a.example.com" + branch, one, false,
       false},
      {"TCP defaults to 5060", P::Tcp, "192.0.2.1:5060", nullptr, "SIP/2.0/TCP 192.0.2.1" + branch, one, true, false},
      {"TLS defaults to 5061", P::Tls, "192.0.2.1:5061", nullptr, "SIP/2.0/TLS 192.0.2.1" + branch, one, true, false},
      {"TLS not 5060", P::Tls, "192.0.2.1:5060", nullptr, "SIP/2.0/TLS 192.0.2.1" + branch, one, false, false},
      {"WS defaults to 5060", P::Ws, "192.0.2.1:5060", nullptr, "SIP/2.0/WS 192.0.2.1" + branch, one, true, false},
      {"WSS defaults to 5060", P::Wss, "192.0.2.1:5060", nullptr, "SIP/2.0/WSS 192.0.2.1" + branch, one, true, false},
      {"IPv6 literal", P::Udp, "[2001:db8::1]:5060", nullptr, "SIP/2.0/UDP [2001:db8::1]" + branch, one, true, false},
      {"IPv6 Via on IPv4", P::Udp, "192.0.2.1:5060", nullptr, "SIP/2.0/UDP [::ffff:192.0.2.1]" + branch, one, false,
       false},
      {"sent-by in other case", P::Udp, "192.0.2.1:5060", "Edge.Example.com",
       "SIP/2.0/UDP edge.example.COM" + branch, one, true, false},
      {"sent-by with a port", P::Udp, "192.0.2.1:5060", "edge.example.com",
       "SIP/2.0/UDP edge.example.com:5060" + branch, one, false, false},
      {"literal where sent-by is a name", P::Udp, "192.0.2.1:5060", "edge.example.com",
       "SIP/2.0/UDP 192.0.2.1" + branch, one, false, false},
      {"no branch", P::Udp, "192.0.2.1:5060", nullptr, "SIP/2.0/UDP 192.0.2.1", one, false, false},
      {"two CSeq fields", P::Udp, "192.0.2.1:5060", nullptr, "SIP/2.0/UDP 192.0.2.1" + branch, one + one, false,
       false},
      {"other branch", P::Udp, "192.0.2.1:5060", nullptr, "SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKother", one, false,
       true},
      {"other method", P::Udp, "192.0.2.1:5060", nullptr, "SIP/2.0/UDP 192.0.2.1" + branch, "CSeq: 1 REGISTER\r\n",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new endpoint for each case keeps the counter at 0 or 1 and leaves no transaction behind
    // for the next case.
    std::array<uint8_t, 32> entropy{};
    auto endpoint = Endpoint::create(EndpointConfig{}, entropy);
    ASSERT_TRUE(endpoint);
    const SocketAddress peer = *SocketAddress::parse("192.0.2.2:5060");
    // Only TCP and TLS are fed as a byte stream and bound with their peer. WS and WSS go the way
    // of UDP here, with each message handed over whole.
    const bool stream = c.protocol == P::Tcp || c.protocol == P::Tls;
    ASSERT_TRUE(endpoint->handle_input(
        input::Bound{*SocketAddress::parse(c.local), stream ? std::optional(peer) : std::nullopt, kTransport,
                     c.protocol},
        Instant::origin()));
    // The name belongs to a transport given by its id, so the transport must be bound first. It
    // has to be in place before the response arrives, as it decides which sent-by counts as this
    // end's.
    if (c.sent_by) {
      ASSERT_TRUE(endpoint->check_transport_host(kTransport, c.sent_by));
    }
    auto request = sip::RawMessage::parse_owned(kRequest);
    ASSERT_TRUE(request);
    // Creates the client transaction that the response may answer. Without it even a correct
    // response would be counted as unmatched.
    ASSERT_TRUE(endpoint->send_request(true, *request, {peer, std::nullopt, kTransport, c.protocol}, std::nullopt,
                                       Instant::origin()));
    std::string bytes = response(c.via, c.cseq);
    if (stream) {
      ASSERT_TRUE(endpoint->handle_input(input::Stream{bytes, kTransport}, Instant::origin()));
    } else {
      ASSERT_TRUE(endpoint->handle_input(input::Datagram{peer, *SocketAddress::parse(c.local), bytes, kTransport},
                                         Instant::origin()));
    }
    // Other events may be queued as well, so the loop drains them all and remembers whether a
    // response was among them.
    bool got_response = false;
    while (auto event = endpoint->poll_event()) got_response |= std::holds_alternative<events::Response>(*event);
    EXPECT_EQ(got_response, c.matched);
    // A response refused for its Via, a lacking branch or a doubled CSeq is dropped without being
    // counted. Only another branch or another method raises the counter.
    EXPECT_EQ(endpoint->responses_unmatched(), c.counted ? 1u : 0u);
    EXPECT_FALSE(endpoint->poll_arrival());  // responses never wait for the request path
  }
}

TEST(ResponseMatching, ProvisionalAndFinalQueueAndARepeatedFinalIsAbsorbed) {
  std::array<uint8_t, 32> entropy{};
  auto endpoint = Endpoint::create(EndpointConfig{}, entropy);
  ASSERT_TRUE(endpoint);
  const SocketAddress local = *SocketAddress::parse("192.0.2.1:5060");
  const SocketAddress peer = *SocketAddress::parse("192.0.2.2:5060");
  ASSERT_TRUE(endpoint->handle_input(input::Bound{local, std::nullopt, kTransport, P::Udp}, Instant::origin()));
  auto request = sip::RawMessage::parse_owned(kRequest);
  auto id = endpoint->send_request(true, *request, {peer, std::nullopt, kTransport, P::Udp}, std::nullopt,
                                   Instant::origin());
  ASSERT_TRUE(id);
  const std::string via = "SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKmatch";
  std::string trying = response(via);
  // "SIP/2.0 " takes the first 8 characters and "200 OK" the next 6, so this turns the status line
  // into "SIP/2.0 180 Ri". The replacement has the same length and leaves the rest as it was.
  trying.replace(8, 6, "180 Ri");
  std::string ok = response(via);
  // All three arrive at the same instant, so no timer can end the transaction between the 200 and
  // its copy.
  for (const std::string* bytes : {&trying, &ok, &ok}) {
    ASSERT_TRUE(endpoint->handle_input(input::Datagram{peer, local, *bytes, kTransport}, Instant::origin()));
  }
  std::vector<uint16_t> statuses;
  // Only responses are collected, in the order in which they were queued; other events are passed
  // over.
  while (auto event = endpoint->poll_event()) {
    if (auto* r = std::get_if<events::Response>(&*event)) statuses.push_back(r->status.value);
  }
  EXPECT_EQ(statuses, (std::vector<uint16_t>{180, 200}));  // the repeated 200 is absorbed
  // The copy of the 200 still finds its transaction, which is why it does not count as unmatched
  // even though no event comes of it.
  EXPECT_EQ(endpoint->responses_unmatched(), 0u);
}

}  // namespace
}  // namespace tavrin::endpoint
