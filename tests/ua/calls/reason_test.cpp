// Reason header values: the reader on real header values (RFC 3326 and
// RFC 6432 forms, case, bad causes and protocols, one value per protocol),
// the writer's quoting, and the round trip between them.
#include <gtest/gtest.h>

#include "support/sip_text.hpp"
#include "ua/reason.hpp"

namespace tavrin::ua {
namespace {

using tavrin::test::parse_message;

std::string bye_with(const std::string& reason_lines) {
  return "BYE sip:alice@192.0.2.10:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bKbye1\r\n"
         "Max-Forwards: 70\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>;tag=a1\r\n"
         "Call-ID: reason-1\r\nCSeq: 2 BYE\r\n" +
         reason_lines + "Content-Length: 0\r\n\r\n";
}

TEST(ReasonValue, ReadsOneValue) {
  struct Case {
    const char* text;
    std::optional<ReasonValue> expected;
  };
  const Case cases[] = {
      // RFC 3326 section 2 examples.
      {"SIP ;cause=200 ;text=\"Call completed elsewhere\"",
       ReasonValue{ReasonProtocol::Sip, 200, "Call completed elsewhere", ""}},
      {"Q.850 ;cause=16 ;text=\"Terminated\"", ReasonValue{ReasonProtocol::Q850, 16, "Terminated", ""}},
      {"sip ;cause=+16", ReasonValue{ReasonProtocol::Sip, 16, std::nullopt, ""}},
      {"q.850;cause=17", ReasonValue{ReasonProtocol::Q850, 17, std::nullopt, ""}},
      // A cause that is no number up to 65535 is left out; the value still reads.
      {"SIP;cause=70000", ReasonValue{ReasonProtocol::Sip, std::nullopt, std::nullopt, ""}},
      {"SIP;cause=65535", ReasonValue{ReasonProtocol::Sip, 65535, std::nullopt, ""}},
      {"SIP;cause=4x", ReasonValue{ReasonProtocol::Sip, std::nullopt, std::nullopt, ""}},
      {"SIP;cause", ReasonValue{ReasonProtocol::Sip, std::nullopt, std::nullopt, ""}},
      {"SIP", ReasonValue{ReasonProtocol::Sip, std::nullopt, std::nullopt, ""}},
      // Escapes in the quoted text are resolved.
      {"SIP;text=\"a \\\"quoted\\\" word\"", ReasonValue{ReasonProtocol::Sip, std::nullopt, "a \"quoted\" word", ""}},
      // Another protocol keeps its token as written.
      {"preemption ;cause=1 ;text=\"UA preemption\"",
       ReasonValue{ReasonProtocol::Other, 1, "UA preemption", "preemption"}},
      {"S/P;cause=1", std::nullopt},
      {"", std::nullopt},
      {";cause=1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReasonValue::parse(c.text), c.expected);
  }
}

TEST(ReasonValue, ReadsEveryFieldOfAMessageKeepingTheFirstPerProtocol) {
  // Two fields, one of two elements; the second Q.850 value is dropped; an
  // unreadable element is skipped; the field name in lower case counts.
  auto message = parse_message(bye_with(
      "Reason: Q.850;cause=16;text=\"Normal call clearing\", SIP;cause=200\r\n"
      "reason: S/P;cause=3, Q.850;cause=17, preemption;cause=2\r\n"));
  std::vector<ReasonValue> read = reasons_of(message);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0], (ReasonValue{ReasonProtocol::Q850, 16, "Normal call clearing", ""}));
  EXPECT_EQ(read[1], (ReasonValue{ReasonProtocol::Sip, 200, std::nullopt, ""}));
  EXPECT_EQ(read[2], (ReasonValue{ReasonProtocol::Other, 2, std::nullopt, "preemption"}));

  EXPECT_TRUE(reasons_of(parse_message(bye_with(""))).empty());
  // A comma inside the quoted text does not split the element.
  auto quoted = reasons_of(parse_message(bye_with("Reason: SIP;cause=480;text=\"Away, back soon\"\r\n")));
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_EQ(quoted[0].text, "Away, back soon");
}

TEST(ReasonValue, WritesAndReadsBack) {
  EXPECT_EQ(ReasonValue::sip(200, "Call completed elsewhere").write(),
            "SIP;cause=200;text=\"Call completed elsewhere\"");
  EXPECT_EQ(ReasonValue::q850(16, "").write(), "Q.850;cause=16");
  EXPECT_FALSE(ReasonValue::q850(16, "").text) << "an empty text is stored as none";
  EXPECT_EQ((ReasonValue{ReasonProtocol::Other, std::nullopt, std::nullopt, "preemption"}).write(), "preemption");
  // A quote and a backslash escaped, a tab as a space, a line feed and DEL left out, UTF-8 kept.
  ReasonValue awkward = ReasonValue::sip(480, "say \"hi\"\\\tnow\n\x7f caf\xc3\xa9");
  EXPECT_EQ(awkward.write(), "SIP;cause=480;text=\"say \\\"hi\\\"\\\\ now caf\xc3\xa9\"");

  // Round trip of what survives writing.
  const ReasonValue values[] = {
      ReasonValue::sip(200, "Call completed elsewhere"),
      ReasonValue::q850(65535, ""),
      ReasonValue::sip(0, "back\\slash and \"quotes\""),
      ReasonValue{ReasonProtocol::Other, 7, "x", "preemption"},
  };
  for (const ReasonValue& value : values) {
    SCOPED_TRACE(value.write());
    EXPECT_EQ(ReasonValue::parse(value.write()), value);
  }
}

TEST(ReasonValue, OneHeaderValueForAList) {
  EXPECT_FALSE(reason_header_value({}));
  // The first value of each protocol, joined with ", ".
  EXPECT_EQ(reason_header_value({ReasonValue::sip(480, "Gone"), ReasonValue::sip(486, ""), ReasonValue::q850(17, ""),
                                 ReasonValue{ReasonProtocol::Other, 1, std::nullopt, "a"},
                                 ReasonValue{ReasonProtocol::Other, 2, std::nullopt, "a"},
                                 ReasonValue{ReasonProtocol::Other, 3, std::nullopt, "b"}}),
            "SIP;cause=480;text=\"Gone\", Q.850;cause=17, a;cause=1, b;cause=3");

  HeaderFields fields = {{"X-Call", "1"}, {"reason", "SIP;cause=1"}, {"Subject", "s"}, {"REASON", "Q.850;cause=1"}};
  // With values, the application's Reason fields give way to one at the end.
  EXPECT_EQ(headers_with_reason(fields, {ReasonValue::q850(16, "")}),
            (HeaderFields{{"X-Call", "1"}, {"Subject", "s"}, {"Reason", "Q.850;cause=16"}}));
  // Without, they go out unchanged.
  EXPECT_EQ(headers_with_reason(fields, {}), fields);
}

}  // namespace
}  // namespace tavrin::ua
