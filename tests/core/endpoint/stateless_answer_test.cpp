// Stateless answers to messages that do not parse: the status and reason
// phrase for each fault, where the answer goes, the To tag it gets, and the
// messages that are never answered (ACKs, responses, unreadable Vias).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/endpoint/endpoint.hpp"
#include "core/endpoint/handed_on.hpp"
#include "core/endpoint/stateless_reason.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/sequence_values.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::endpoint {
namespace {

using util::Duration;
using util::Instant;
using util::SocketAddress;

using ::tavrin::test::addr;

constexpr TransportId kUdp = 1;
constexpr TransportId kTcp = 2;
constexpr TransportId kWs = 3;

// Binds three transports. The UDP one has no fixed peer, while the TCP and WebSocket ones are each
// tied to a remote address, which is where their answers are later expected to go.
Endpoint make_bound() {
  std::array<uint8_t, 32> entropy{};
  auto endpoint = Endpoint::create(EndpointConfig{}, entropy);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(endpoint);
  Instant now;
  (void)endpoint->handle_input(input::Bound{addr("192.0.2.10:5060"), std::nullopt, kUdp, sip::TransportProtocol::Udp},
                               now);
  (void)endpoint->handle_input(
      input::Bound{addr("192.0.2.10:5061"), addr("198.51.100.7:40000"), kTcp, sip::TransportProtocol::Tcp}, now);
  (void)endpoint->handle_input(
      input::Bound{addr("192.0.2.10:5062"), addr("198.51.100.7:40001"), kWs, sip::TransportProtocol::Ws}, now);
  return std::move(*endpoint);
}

// The sent-by port 5070 differs from the 40000 that datagrams are sent from, and there is no
// rport, so a test can tell which port an answer was sent to.
const std::string kVia = "Via: SIP/2.0/UDP client.example:5070;branch=z9hG4bKbad\r\n";
// The To has no tag, so an answer has to add one. Call-ID bad-1 and CSeq 3 are the values
// MalformedInputTable looks for in the answers.
const std::string kDialogFields =
    "From: <sip:alice@example.com>;tag=f1\r\nTo: <sip:bob@example.com>\r\nCall-ID: bad-1\r\nCSeq: 3 INVITE\r\n";

// Joins start line, Via, dialog fields, extra and Content-Length in that order. Each piece must
// bring its own line ending. As extra sits right before Content-Length, its offset equals that of
// Content-Length in invite_with(""). An empty via leaves the field out altogether.
std::string invite_with(const std::string& extra, const std::string& via = kVia, const std::string& start =
                        "INVITE sip:bob@example.com SIP/2.0\r\n") {
  return start + via + kDialogFields + extra + "Content-Length: 0\r\n\r\n";
}

// Fills a message made by invite_with up to total header fields. For 129 it adds 123 fields, X-F0
// to X-F122, to the six already there; a total of 6 or less adds nothing.
std::string many_fields(int total) {
  std::string extra;
  for (int i = 0; i < total - 6; ++i) extra += "X-F" + std::to_string(i) + ": v\r\n";
  return extra;  // plus Via, From, To, Call-ID, CSeq and Content-Length
}

// What one datagram led to. The error and the answer are independent: a malformed request can set
// both. The message is set only when there is a transmit and its bytes parse.
struct Answer {
  std::optional<sip::RawMessage> message;
  std::optional<Transmit> transmit;
  std::optional<InputError> error;
};

// Feeds one datagram at time zero and parses the first transmit it causes. The local address is
// the UDP one even when another transport is passed.
Answer send_datagram(Endpoint& endpoint, const std::string& bytes, TransportId transport = kUdp,
                     const char* from = "198.51.100.7:40000") {
  Answer out;
  auto result = endpoint.handle_input(input::Datagram{addr(from), addr("192.0.2.10:5060"), bytes, transport}, Instant());
  if (!result) out.error = result.error();
  out.transmit = endpoint.poll_transmit();
  if (out.transmit) {
    std::vector<sip::HeaderField> scratch;
    auto parsed = sip::RawMessage::parse_default(*out.transmit->bytes, scratch);
    EXPECT_TRUE(parsed);
    if (parsed) out.message = *parsed;
  }
  // One datagram may cause at most one answer. The empty queue also lets a test call this again on
  // the same endpoint without picking up an earlier answer.
  EXPECT_FALSE(endpoint.poll_transmit());
  return out;
}

// Each fault is both reported to the caller as Malformed and answered on the wire, with a fresh
// endpoint per case so that no state carries over.
TEST(StatelessAnswer, MalformedInputTable) {
  struct Case {
    const char* name;
    std::string bytes;
    uint16_t status;
    std::string reason;
  };
  const std::string subject(20000, 's');
  std::string no_empty_line = invite_with("");
  // Cuts the last CRLF, which is the empty line, so the text ends right after the Content-Length
  // line.
  no_empty_line.resize(no_empty_line.size() - 2);
  // The replaced "Content-Length: 0" is 17 characters long, and declaring 9 with no body leaves
  // the message 9 bytes short. The conflicting case declares 4 and then 0. The 70000-byte X-Pad
  // value also exceeds the 16384-byte value limit, so its 513 shows that the total size takes
  // precedence.
  const Case cases[] = {
      {"header line without a colon", invite_with("Broken header line\r\n"), 400, "Malformed Header Line"},
      {"no empty line", no_empty_line, 400, "Headers Not Terminated"},
      {"body shorter than declared", invite_with("").replace(invite_with("").find("Content-Length: 0"), 17,
                                                             "Content-Length: 9"),
       400, "Content-Length Exceeds Message"},
      {"conflicting lengths", invite_with("Content-Length: 4\r\n"), 400, "Conflicting Content-Length"},
      {"long Subject", invite_with("Subject: " + subject + "\r\n"), 400, "Subject Too Long (limit 16384 bytes)"},
      {"129 header fields", invite_with(many_fields(129)), 400, "Too Many Header Fields (limit 128)"},
      {"70000 bytes", invite_with("X-Pad: " + std::string(70000, 'p') + "\r\n"), 513,
       "Message Too Large (limit 65535 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint endpoint = make_bound();
    Answer answer = send_datagram(endpoint, c.bytes);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->kind(), InputError::Malformed);
    ASSERT_TRUE(answer.message);
    EXPECT_EQ(answer.message->status()->value, c.status);
    EXPECT_EQ(answer.message->reason(), c.reason);
    // The identifying fields are still taken from the request although it failed to parse, so the
    // sender can match the answer to it.
    EXPECT_EQ(*answer.message->call_id(), "bad-1");
    EXPECT_EQ(answer.message->cseq()->number, 3u);
  }
}

TEST(StatelessAnswer, StrictLineEndingsRefuseABareLfStartLine) {
  std::array<uint8_t, 32> entropy{};
  EndpointConfig config;
  config.strict_line_endings = true;
  auto endpoint = Endpoint::create(config, entropy);
  ASSERT_TRUE(endpoint);
  (void)endpoint->handle_input(input::Bound{addr("192.0.2.10:5060"), std::nullopt, kUdp, sip::TransportProtocol::Udp},
                               Instant());
  // Only the start line ends in a bare LF. Strict parsing refuses it, but a lenient reading still
  // yields enough to answer with 400.
  Answer answer = send_datagram(*endpoint, invite_with("", kVia, "INVITE sip:bob@example.com SIP/2.0\n"));
  ASSERT_TRUE(answer.message);
  EXPECT_EQ(answer.message->status()->value, 400);
  EXPECT_EQ(answer.message->reason(), "Malformed Request Line");
  // A start line the forgiving reader cannot read either is dropped.
  EXPECT_FALSE(send_datagram(*endpoint, invite_with("", kVia, "INVITE sip:bob@example.com SIP/3.0\r\n")).transmit);
}

TEST(StatelessAnswer, GoesToTheSentByPortWithANewToTag) {
  Endpoint endpoint = make_bound();
  Answer answer = send_datagram(endpoint, invite_with("Broken header line\r\n"));
  ASSERT_TRUE(answer.error);
  // The broken line is inserted where Content-Length starts in the plain message, so that offset
  // is the one the error must name.
  EXPECT_EQ(answer.error->text(), "malformed message: malformed header line at " +
                                      std::to_string(invite_with("").find("Content-Length")));
  ASSERT_TRUE(answer.transmit);
  // The address is the one the datagram came from, not the client.example host of the Via; only
  // the port, 5070, comes from the sent-by.
  EXPECT_EQ(answer.transmit->destination, addr("198.51.100.7:5070"));
  EXPECT_EQ(answer.transmit->source, addr("192.0.2.10:5060"));
  EXPECT_EQ(answer.transmit->transport, kUdp);
  auto to = answer.message->to_header();
  ASSERT_TRUE(to);
  auto tag = to->tag();
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->view().size(), 32u);
  // No character outside the set means that the whole tag is lowercase hex.
  EXPECT_EQ(tag->view().find_first_not_of("0123456789abcdef"), std::string_view::npos);
  // With rport the answer goes to the sender's address and port.
  Answer rport = send_datagram(
      endpoint, invite_with("Broken header line\r\n", "Via: SIP/2.0/UDP client.example:5070;rport;branch=z9hG4bKr\r\n"));
  ASSERT_TRUE(rport.transmit);
  EXPECT_EQ(rport.transmit->destination, addr("198.51.100.7:40000"));
  // A To that already has a tag keeps it.
  std::string tagged = invite_with("Broken header line\r\n");
  // The 21 characters are the bracketed URI. Its first match is in the To field, since the request
  // line carries the same URI without brackets and From names alice.
  tagged.replace(tagged.find("<sip:bob@example.com>"), 21, "<sip:bob@example.com>;tag=mine");
  Answer kept = send_datagram(endpoint, tagged);
  ASSERT_TRUE(kept.message);
  EXPECT_EQ(kept.message->to_header()->tag()->view(), "mine");
}

// The caller still gets a Malformed error with its exact text; only the transmit must be absent.
TEST(StatelessAnswer, NeverAnswered) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;     // the error's text, up to the offset it names
    const char* at = "";   // the text whose offset in the bytes follows, if any
    const char* rest = "";  // what follows the offset
  };
  std::string vias;
  // With the Via that invite_with adds this makes 130 Via fields. The 129-field case in
  // MalformedInputTable has a single Via and does get a 400.
  for (int i = 0; i < 129; ++i) vias += "Via: SIP/2.0/UDP h" + std::to_string(i) + ";branch=z9hG4bK" + std::to_string(i) + "\r\n";
  const std::string line_at = "malformed message: malformed header line at ";
  // With an unreadable or absent Via the error still names the Broken line: the Via matters for
  // answering, not for where parsing stops. A CR inside the Via line or an overlong Via value is
  // itself the fault, so there the offset is that of the Via line.
  const Case cases[] = {
      {"malformed ACK", invite_with("Broken header line\r\n", kVia, "ACK sip:bob@example.com SIP/2.0\r\n"), line_at,
       "Broken header line"},
      {"malformed response", "SIP/2.0 200 OK\r\n" + kVia + kDialogFields + "Broken line\r\nContent-Length: 0\r\n\r\n",
       line_at, "Broken line"},
      {"129 Via fields", invite_with(vias), "malformed message: more than 128 headers"},
      {"Via line with a CR", invite_with("Broken\r\n", "Via: SIP/2.0/UDP h;bra\rnch=z9hG4bKx\r\n"), line_at, "Via:"},
      {"unreadable Via", invite_with("Broken\r\n", "Via: not a via\r\n"), line_at, "Broken\r\n"},
      {"no Via", invite_with("Broken\r\n", ""), line_at, "Broken\r\n"},
      {"Via value over the limit", invite_with("", "Via: SIP/2.0/UDP h;branch=z9hG4bK" + std::string(20000, 'v') + "\r\n"),
       "malformed message: header value at ", "Via:", " exceeds 16384 bytes"},
      {"garbage", "\x01\x02 nothing like SIP", "malformed message: malformed start line at 0"},
      {"empty", "", "malformed message: empty message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = c.error;
    // The request line with its CRLF takes 36 bytes, so for the Via line with a CR the text
    // becomes "malformed message: malformed header line at 36".
    if (*c.at != '\0') expected += std::to_string(c.bytes.find(c.at));
    expected += c.rest;
    Endpoint endpoint = make_bound();
    Answer answer = send_datagram(endpoint, c.bytes);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->kind(), InputError::Malformed);
    EXPECT_EQ(answer.error->text(), expected);
    EXPECT_FALSE(answer.transmit);
  }
}

// The Via still names port 5070, but on a connection-bound transport the answer goes back to the
// peer.
TEST(StatelessAnswer, OversizedWebSocketMessageGets513) {
  Endpoint endpoint = make_bound();
  Answer answer = send_datagram(endpoint, invite_with("X-Pad: " + std::string(70000, 'p') + "\r\n"), kWs,
                                "198.51.100.7:40001");
  ASSERT_TRUE(answer.message);
  EXPECT_EQ(answer.message->status()->value, 513);
  EXPECT_EQ(answer.message->reason(), "Message Too Large (limit 65535 bytes)");
  EXPECT_EQ(answer.transmit->destination, addr("198.51.100.7:40001"));  // the connection it came on
  EXPECT_EQ(answer.transmit->protocol, sip::TransportProtocol::Ws);
}

std::vector<std::string> arrived(Endpoint& endpoint) { return handed_on(endpoint); }

// The statuses of the answers waiting in the transmit queue.
std::vector<int> answered(Endpoint& endpoint) {
  // "SIP/2.0 " takes 8 characters, so the three digits after it are the status. Reading the queue
  // empties it.
  std::vector<int> out;
  while (auto transmit = endpoint.poll_transmit()) out.push_back(std::stoi(transmit->bytes->substr(8, 3)));
  return out;
}

TEST(StatelessAnswer, StreamMessagesAreAnsweredAndTheStreamGoesOn) {
  Endpoint endpoint = make_bound();
  std::string bad = invite_with("Broken header line\r\n");
  // The body is declared as 10 bytes and arrives as 01234 and 56789 in two reads. The broken
  // message is still delimited by its Content-Length, so no answer is due until the second read
  // completes it.
  bad.replace(bad.find("Content-Length: 0"), 17, "Content-Length: 10");
  ASSERT_TRUE(endpoint.handle_input(input::Stream{bad + "01234", kTcp}, Instant()));
  EXPECT_FALSE(endpoint.poll_transmit());
  // This request has the same branch, Call-ID and CSeq as the broken one. That it still gets a 100
  // and is handed on shows the 400 left nothing behind that would absorb it.
  std::string good = invite_with("Contact: <sip:alice@198.51.100.7>\r\n");
  ASSERT_TRUE(endpoint.handle_input(input::Stream{"56789" + good, kTcp}, Instant()));
  // Takes the 400 off the queue first, so that answered() below sees only what followed it.
  auto answer = endpoint.poll_transmit();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->bytes->find("SIP/2.0 400 Malformed Header Line\r\n"), std::string::npos);
  EXPECT_EQ(answer->destination, addr("198.51.100.7:40000"));
  // Unlike a datagram's answer, one on a stream names no local source address.
  EXPECT_FALSE(answer->source);
  EXPECT_EQ(answered(endpoint), std::vector<int>{100});  // the good INVITE's Trying
  EXPECT_EQ(arrived(endpoint), std::vector<std::string>{good});

  // A declared body of 70000 bytes: 513 at once, the body skipped as it comes.
  std::string big = invite_with("");
  big.replace(big.find("Content-Length: 0"), 17, "Content-Length: 70000");
  // 30000 of the 70000 body bytes come with the headers, and the 513 is expected without waiting
  // for the rest.
  ASSERT_TRUE(endpoint.handle_input(input::Stream{big + std::string(30000, 'x'), kTcp}, Instant()));
  auto too_large = endpoint.poll_transmit();
  ASSERT_TRUE(too_large);
  EXPECT_NE(too_large->bytes->find("SIP/2.0 513 Message Too Large (limit 65535 bytes)\r\n"), std::string::npos);
  // A new request: another branch and CSeq (the same identity would be merged).
  std::string next = invite_with("Contact: <sip:alice@198.51.100.7>\r\n",
                                 "Via: SIP/2.0/TCP 198.51.100.7:40000;branch=z9hG4bKnext\r\n");
  next.replace(next.find("CSeq: 3"), 7, "CSeq: 4");
  // The 40000 bytes complete the 70000 declared, so the next request starts exactly where the
  // skipped body ends. A miscount by one byte would spoil its start line.
  ASSERT_TRUE(endpoint.handle_input(input::Stream{std::string(40000, 'x') + next, kTcp}, Instant()));
  EXPECT_EQ(answered(endpoint), std::vector<int>{100});
  EXPECT_EQ(arrived(endpoint), std::vector<std::string>{next});
  // Neither the 400 nor the 513 may close the connection.
  EXPECT_TRUE(endpoint.transport_info(kTcp));
}

// The reason quotes the field name found at the error's offset. Blanks before the colon are
// dropped, while a 65-character name, one with a space inside or an empty one gives way to the
// word Header.
TEST(StatelessReason, HeaderNameFallsBackToHeader) {
  struct Case {
    std::string line;
    std::string reason;
  };
  const Case cases[] = {
      {"Subject: x", "Subject Too Long (limit 100 bytes)"},
      {"X-Custom : x", "X-Custom Too Long (limit 100 bytes)"},
      {std::string(65, 'n') + ": x", "Header Too Long (limit 100 bytes)"},
      {"Bad Name: x", "Header Too Long (limit 100 bytes)"},
      {": x", "Header Too Long (limit 100 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string bytes = "INVITE sip:b@h SIP/2.0\r\n" + c.line + "\r\n";
    // 24 is the length of the request line with its CRLF, so the offset points at the start of the
    // tested line. The 100 is the limit the phrase must repeat.
    auto reason = stateless_reason(sip::FramingError::value_too_long(24, 100), bytes);
    EXPECT_EQ(reason.status, 400);
    EXPECT_EQ(reason.reason, c.reason);
  }
  // These two faults need nothing from the message, so empty bytes are enough.
  EXPECT_EQ(stateless_reason(sip::FramingError::empty(), "").reason, "Empty Message");
  EXPECT_EQ(stateless_reason(sip::FramingError::no_content_length(), "").reason, "Missing Content-Length");
}

}  // namespace
}  // namespace tavrin::endpoint
