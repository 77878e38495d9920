// Stream framing whatever the reads: stray line endings between messages, a
// ping, a pong and a body too long to skip, each fed in one read, byte by
// byte, cut at every single point and cut at random, give the same messages,
// answers and outcome.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "core/endpoint/endpoint.hpp"

namespace tavrin::endpoint {
namespace {

using util::Duration;
using util::Instant;
using util::SocketAddress;

constexpr TransportId kTcp = 2;

std::string options(const std::string& tag) {
  return "OPTIONS sip:bob@example.com SIP/2.0\r\n"
         "Via: SIP/2.0/TCP 198.51.100.7:40000;branch=z9hG4bK" + tag + "\r\n"
         "From: <sip:alice@example.com>;tag=a\r\nTo: <sip:bob@example.com>\r\n"
         "Call-ID: " + tag + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

// What a stream did to the endpoint.
struct Outcome {
  std::vector<std::string> arrivals;
  std::vector<std::string> transmits;
  bool answers_pings = false;
  bool alive = false;
  bool refused = false;
  uint64_t stray = 0;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome run(std::string_view stream, const std::vector<size_t>& cuts, bool strict) {
  std::array<uint8_t, 32> entropy{};
  EndpointConfig config;
  config.strict_line_endings = strict;
  config.keepalive_interval.reset();
  auto endpoint = Endpoint::create(config, entropy);
  const Instant now = Instant::from_offset(Duration::from_secs(1));
  EXPECT_TRUE(endpoint->handle_input(input::Bound{*SocketAddress::parse("192.0.2.10:5061"),
                                                  *SocketAddress::parse("198.51.100.7:40000"), kTcp,
                                                  sip::TransportProtocol::Tcp},
                                     now));
  Outcome outcome;
  size_t from = 0;
  auto feed = [&](size_t to) {
    if (to <= from) return;
    if (!endpoint->handle_input(input::Stream{stream.substr(from, to - from), kTcp}, now)) outcome.refused = true;
    from = to;
  };
  for (size_t cut : cuts) feed(cut);
  feed(stream.size());
  // Every received request reaches the user agent as an event that carries it.
  while (auto event = endpoint->poll_event()) {
    std::visit(
        [&outcome](const auto& e) {
          if constexpr (requires { e.request.bytes(); }) outcome.arrivals.emplace_back(e.request.bytes());
        },
        *event);
  }
  std::string sent;
  while (auto transmit = endpoint->poll_transmit()) sent += *transmit->bytes;
  // Pings answered in one transmit or several carry the same CRLFs.
  if (!sent.empty()) outcome.transmits.push_back(sent);
  auto transport = endpoint->transports().find(kTcp);
  outcome.alive = transport != endpoint->transports().end();
  if (outcome.alive) outcome.answers_pings = transport->second.answers_pings;
  outcome.stray = endpoint->stray_line_endings_dropped();
  return outcome;
}

struct Case {
  const char* name;
  std::string stream;
  bool strict;
  Outcome expected;
};

std::vector<Case> cases() {
  const std::string a = options("a"), b = options("b"), c = options("c");
  std::string huge = "OPTIONS sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/TCP 198.51.100.7:40000;branch=z9hG4bKh\r\n"
                     "Content-Length: 4294967295\r\n\r\nxxxx";
  return {
      {"stray line endings, lenient", "\n" + a + "\r" + b + "\r\n\n\r" + c, false, {{a, b, c}, {}, true, true, false, 0}},
      {"stray line endings, strict", "\n" + a + "\r" + b + "\n" + c, true, {{a, b, c}, {}, false, true, false, 3}},
      {"ping then a message", "\r\n\r\n" + a, false, {{a}, {"\r\n"}, false, true, false, 0}},
      {"two pings", "\r\n\r\n\r\n\r\n", false, {{}, {"\r\n\r\n"}, false, true, false, 0}},
      {"pong then a message", "\r\n" + a, false, {{a}, {}, true, true, false, 0}},
      {"length beyond the skip bound ends the flow", a + huge + b, false, {{a}, {}, false, false, true, 0}},
  };
}

TEST(StreamSplits, SameMessagesAndOutcomeWhateverTheReads) {
  std::mt19937 random(25);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.stream, {}, c.strict), c.expected) << "one read";
    std::vector<size_t> every;
    for (size_t i = 1; i < c.stream.size(); ++i) every.push_back(i);
    EXPECT_EQ(run(c.stream, every, c.strict), c.expected) << "byte by byte";
    for (size_t cut = 1; cut < c.stream.size(); ++cut) {
      ASSERT_EQ(run(c.stream, {cut}, c.strict), c.expected) << "cut at " << cut;
    }
    for (int round = 0; round < 50; ++round) {
      std::vector<size_t> cuts;
      for (size_t i = 1; i < c.stream.size(); ++i) {
        if (random() % 8 == 0) cuts.push_back(i);
      }
      ASSERT_EQ(run(c.stream, cuts, c.strict), c.expected) << "random round " << round;
    }
  }
}

TEST(StreamSplits, OversizedBodyWithinTheBoundIsSkippedAndTheFlowGoesOn) {
  const std::string a = options("a");
  std::string big = "OPTIONS sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/TCP 198.51.100.7:40000;branch=z9hG4bKh\r\n"
                    "From: <sip:alice@example.com>;tag=a\r\nTo: <sip:bob@example.com>\r\nCall-ID: big\r\n"
                    "CSeq: 1 OPTIONS\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'x');
  for (std::vector<size_t> cuts : {std::vector<size_t>{}, std::vector<size_t>{100, 5000, 60000}}) {
    Outcome outcome = run(big + a, cuts, false);
    EXPECT_EQ(outcome.arrivals, std::vector<std::string>{a});
    ASSERT_EQ(outcome.transmits.size(), 1u);
    EXPECT_TRUE(outcome.transmits[0].starts_with("SIP/2.0 513 ")) << outcome.transmits[0];
    EXPECT_TRUE(outcome.alive);
  }
}

// The end of a header block is found sixteen bytes at a time. Messages whose
// empty line is each of CRLF CRLF, LF LF, LF CRLF and CRLF LF, with lines
// ending in CR LF or LF before it and a body that opens with a line ending,
// with the end moved across two block boundaries byte by byte (a padded
// Subject of 0 to 33 bytes), each followed by a message with a malformed
// line (delimited by its Content-Length and handed on to be answered) and a
// third message: fed in one read and in two reads cut at every point, all
// three come out whole, in order. 4 x 2 x 34 streams of about 450 bytes.
TEST(StreamSplits, HeaderEndFoundWhereverItFallsInABlock) {
  struct Form {
    const char* name;
    std::string_view line_end;   // every header line's
    std::string_view empty_line;  // the last line's end and the empty line
  };
  const Form forms[] = {
      {"CRLF CRLF", "\r\n", "\r\n\r\n"},
      {"LF LF", "\n", "\n\n"},
      {"LF CRLF", "\n", "\n\r\n"},
      {"CRLF LF", "\r\n", "\r\n\n"},
  };
  size_t streams = 0;
  for (const Form& form : forms) {
    for (std::string_view body : {std::string_view("x"), std::string_view("\r\nxy\n")}) {
      for (size_t pad = 0; pad <= 33; ++pad) {
        SCOPED_TRACE(std::string(form.name) + ", body of " + std::to_string(body.size()) + ", pad " +
                     std::to_string(pad));
        const std::string eol(form.line_end);
        const std::string first = "OPTIONS sip:bob@example.com SIP/2.0" + eol +
                                  "Via: SIP/2.0/TCP 198.51.100.7:40000;branch=z9hG4bKp" + eol +
                                  "Subject: " + std::string(pad, 's') + eol +
                                  "Content-Length: " + std::to_string(body.size()) + std::string(form.empty_line) +
                                  std::string(body);
        const std::string bad = "OPTIONS sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/TCP 198.51.100.7:40000;branch=z9hG4bKb" +
                                eol + "Bad Line" + eol + "Content-Length: 2" + std::string(form.empty_line) + "ab";
        const std::string second = options("second");
        const std::string stream = first + bad + second;
        for (size_t cut = 0; cut < stream.size(); ++cut) {
          StreamFraming framing(sip::ParseLimits::defaults());
          std::vector<sip::HeaderField> scratch;
          std::vector<std::string> cut_out;
          const auto drain = [&] {
            for (;;) {
              SplitResult result = split_stream_message(framing, sip::LineEndings::Lenient, scratch);
              if (std::holds_alternative<framing::NeedMore>(result)) return;
              if (const auto* answerable = std::get_if<framing::Answerable>(&result)) {
                cut_out.push_back("answerable: " + answerable->bytes);
                continue;
              }
              ASSERT_TRUE(std::holds_alternative<framing::Message>(result)) << "cut at " << cut;
              cut_out.emplace_back(std::get<framing::Message>(result).message.bytes());
            }
          };
          framing.append(std::string_view(stream).substr(0, cut));
          drain();
          framing.append(std::string_view(stream).substr(cut));
          drain();
          ASSERT_EQ(cut_out, (std::vector<std::string>{first, "answerable: " + bad, second})) << "cut at " << cut;
        }
        ++streams;
      }
    }
  }
  EXPECT_EQ(streams, 4u * 2u * 34u);
}

}  // namespace
}  // namespace tavrin::endpoint
