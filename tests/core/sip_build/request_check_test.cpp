// The typed getters of a received message, the inbound request check with
// every fault in its order, and the guard on application header fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sip/params.hpp"
#include "core/sip/event_values.hpp"
#include "core/sip/media_type.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/request_check.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/sip/sip_date.hpp"
#include "core/sip/via.hpp"

namespace tavrin::sip {
namespace {

// Held apart from kBase so that a case can leave the Via out or put a faulty one in its place.
constexpr std::string_view kVia = "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1\r\n";
constexpr std::string_view kBase =
    "Call-ID: c@h\r\n"
    "CSeq: 1 INVITE\r\n"
    "From: <sip:alice@example.com>;tag=a\r\n"
    "To: <sip:bob@example.com>\r\n";

RawMessage parse(std::string_view text) {
  std::vector<HeaderField> scratch;
  auto message = RawMessage::parse_default(text, scratch);
  // ASSERT needs a void function, so a refusal is recorded without stopping the test. Texts handed
  // to this helper have to parse.
  EXPECT_TRUE(message) << message.error().text() << "\n" << text;
  return *message;
}

// Each line in fields brings its own CRLF; only the empty line that ends the headers is added
// here. The text is a local string, so the message returned has to hold bytes of its own.
RawMessage request(std::string_view fields, std::string_view uri = "sip:bob@example.com",
                   std::string_view method = "INVITE") {
  std::string text = std::string(method) + " " + std::string(uri) + " SIP/2.0\r\n";
  text += fields;
  text += "\r\n";
  return parse(text);
}

// The top Via element read as the endpoint reads it before the check.
std::expected<Via, HeaderError> top_via(const RawMessage& message) {
  HeaderElements vias(message, HeaderKind::Via);
  auto first = vias.next();
  // Answers Missing, as the check itself does for a message without a Via, which keeps both
  // overloads comparable in the fault cases below.
  if (!first) return std::unexpected(HeaderError(HeaderError::Missing));
  return parse_via(*first);
}

// The extra lines come after the base, so passing a Call-ID, CSeq, From or To here makes a repeat
// of it.
std::string with_base(std::string_view extra) { return std::string(kVia) + std::string(kBase) + std::string(extra); }

TEST(Getters, SingleHeaderRule) {
  // The compact names l and c are found by the getters under their full kinds, Content-Length and
  // Content-Type.
  auto message = request(with_base(
      "Max-Forwards: 70\r\nl: 0\r\nExpires: 99999999999\r\nRSeq: 5\r\nc: application/sdp\r\n"
      "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nEvent: presence;id=1\r\nSubscription-State: active\r\n"));
  EXPECT_EQ(*message.call_id(), "c@h");
  EXPECT_EQ(message.cseq()->number, 1u);
  EXPECT_EQ(message.from_header()->tag()->view(), "a");
  EXPECT_FALSE(message.to_header()->tag());
  EXPECT_EQ(message.max_forwards()->value, 70u);
  EXPECT_EQ(message.content_length()->value, 0u);
  // Eleven digits are more than 32 bits hold (4294967295 at most), yet the getter succeeds: it
  // gives back a value marked as not fitting. The request check likewise lets Max-Forwards:
  // 99999999999 through.
  EXPECT_FALSE(message.expires()->fits);
  EXPECT_EQ(message.rseq()->value, 5u);
  EXPECT_TRUE(message.content_type()->matches("application", "sdp"));
  EXPECT_EQ(message.date()->year, 1994);
  EXPECT_EQ(message.event()->package, "presence");
  EXPECT_EQ(message.subscription_state()->state, SubscriptionState::Active);
  EXPECT_EQ(*message.header(HeaderKind::ContentType), "application/sdp");

  // Call-ID: a and i: b are one kind, hence the repeat. Each getter answers for its own header
  // alone: the faulty From and Max-Forwards do not change the Missing reported for CSeq and Date.
  auto sparse = request("Call-ID: a\r\ni: b\r\nFrom: <sip:a@h>;tag=\r\nMax-Forwards: seventy\r\n");
  EXPECT_EQ(sparse.call_id().error(), HeaderError(HeaderError::UnexpectedRepeat));
  EXPECT_EQ(sparse.cseq().error(), HeaderError(HeaderError::Missing));
  EXPECT_EQ(sparse.from_header().error(), HeaderError::malformed("a tag is a token"));
  EXPECT_EQ(sparse.max_forwards().error(), HeaderError::malformed("expected digits"));
  EXPECT_EQ(sparse.date().error(), HeaderError(HeaderError::Missing));
  EXPECT_FALSE(sparse.header(HeaderKind::Event));
}

// The From and To getters and check_tag_token judge a tag by one rule.
TEST(Getters, TagRuleIsTheTagCheck) {
  for (std::string_view params : {";tag=a1", ";tag=\"a1\"", "", ";tag", ";tag=", ";tag=\"\"", ";tag=\"a b\"",
                                  ";tag=a@b", ";x=1;TAG=b"}) {
    SCOPED_TRACE(params);
    auto message = request("From: <sip:a@h>" + std::string(params) + "\r\n");
    // No row states its verdict. What is held fixed is that both readers agree, so a change to the
    // tag rule has to reach both. The parameters are passed with their leading semicolon, just as
    // they stand after the closing bracket.
    const bool checked = check_tag_token(params).has_value();
    auto from = message.from_header();
    EXPECT_EQ(from.has_value(), checked);
    if (!from) {
      EXPECT_EQ(from.error(), HeaderError::malformed("a tag is a token"));
    }
  }
}

TEST(Getters, StartLineReaders) {
  auto ack = request(with_base(""), "sips:bob@example.com", "ACK");
  // method() reads the CSeq, which says INVITE, while request_method() reads the ACK of the start
  // line. A response has no method in its start line, so further down only method() answers, and
  // it fails with Missing once the CSeq is gone.
  EXPECT_EQ(*ack.method(), Method(Method::Invite));
  EXPECT_EQ(*ack.request_method(), Method(Method::Ack));
  EXPECT_TRUE(ack.request_uri_is_sips());
  EXPECT_EQ(ack.method_or_status().method, Method(Method::Ack));

  auto response = parse("SIP/2.0 200 OK\r\nCSeq: 2 BYE\r\n\r\n");
  EXPECT_EQ(*response.method(), Method(Method::Bye));
  EXPECT_FALSE(response.request_method());
  EXPECT_FALSE(response.request_uri());
  EXPECT_FALSE(response.request_uri_is_sips());
  EXPECT_EQ(response.method_or_status().status.value, 200);
  EXPECT_EQ(parse("SIP/2.0 200 OK\r\n\r\n").method().error(), HeaderError(HeaderError::Missing));

  auto tel = request(with_base(""), "tel:+15551234");
  EXPECT_FALSE(tel.request_uri_is_sips());
  // For this scheme rest keeps what follows the colon, plus sign included.
  EXPECT_EQ((*tel.request_uri())->rest, "+15551234");
}

TEST(Getters, OptionTags) {
  // An element matches as a whole or not at all: 100rel;x is not 100rel, and 100re does not match
  // 100rel. Letter case makes no difference.
  auto message = request("Supported: timer, 100rel\r\nRequire: 100rel;x\r\n");
  EXPECT_TRUE(has_option_tag(HeaderElements(message, HeaderKind::Supported), "100REL"));
  EXPECT_FALSE(has_option_tag(HeaderElements(message, HeaderKind::Require), "100rel"));
  EXPECT_FALSE(has_option_tag(HeaderElements(message, HeaderKind::Supported), "100re"));
  // Empty list elements are stepped over, and the second Allow, with an empty value, adds none.
  // Four commas therefore yield just two methods, and the blanks around them are trimmed.
  auto sparse = request("Allow: , INVITE,, ACK ,\r\nAllow:\r\n");
  HeaderElements allow(sparse, HeaderKind::Allow);
  EXPECT_EQ(*allow.next_trimmed(), "INVITE");
  EXPECT_EQ(*allow.next_trimmed(), "ACK");
  EXPECT_FALSE(allow.next_trimmed());
}

TEST(RequestCheck, EveryFaultInOrder) {
  struct Case {
    // Owned by the row because it is put together by concatenation; the views beside it point at
    // literals.
    std::string fields;
    std::string_view uri;
    std::string_view method;
    HeaderError error;
    std::string_view header;
  };
  const std::string base = with_base("");
  // Rows follow the order in which the check looks, and some carry a further fault to prove it:
  // the message without a Call-ID also lacks From and To, and Max-Forwards: seventy comes with
  // Content-Type: text. Where both Via fields are faulty, the fault of the first is the one
  // reported.
  const Case cases[] = {
      {base, "sip:b\"ob@h", "INVITE", HeaderError::malformed("URI"), "Request-URI"},
      {base, "sip:bob@h?subject=x", "INVITE", HeaderError::malformed("a Request-URI carries no headers"),
       "Request-URI"},
      {std::string(kBase), "sip:bob@h", "INVITE", HeaderError(HeaderError::Missing), "Via"},
      {"Via: SIP/2.0/UDP h;branch=z9hG4bK1, SIP/2.0/UDP\r\n" + std::string(kBase), "sip:bob@h", "INVITE",
       HeaderError::malformed("Via has no sent-by"), "Via"},
      {"Via: SIP/2.0/UDP\r\nVia: SIP/2.0\r\n" + std::string(kBase), "sip:bob@h", "INVITE",
       HeaderError::malformed("Via has no sent-by"), "Via"},
      {with_base("Call-ID: again\r\n"), "sip:bob@h", "INVITE", HeaderError(HeaderError::UnexpectedRepeat), "Call-ID"},
      {std::string(kVia) + "CSeq: 1 INVITE\r\n", "sip:bob@h", "INVITE", HeaderError(HeaderError::Missing), "Call-ID"},
      {base, "sip:bob@h", "ACK", HeaderError::malformed("CSeq names a different method than the start line"), "CSeq"},
      {with_base("CSeq: 2 INVITE\r\n"), "sip:bob@h", "INVITE", HeaderError(HeaderError::UnexpectedRepeat), "CSeq"},
      {std::string(kVia) + "Call-ID: c\r\nCSeq: x INVITE\r\n", "sip:bob@h", "INVITE",
       HeaderError::malformed("expected digits"), "CSeq"},
      {std::string(kVia) + "Call-ID: c\r\nCSeq: 1 INVITE\r\nFrom: <sip:a@h>;tag=\r\nTo: <sip:b@h>\r\n", "sip:bob@h",
       "INVITE", HeaderError::malformed("a tag is a token"), "From"},
      {std::string(kVia) + "Call-ID: c\r\nCSeq: 1 INVITE\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h\r\n", "sip:bob@h",
       "INVITE", HeaderError::malformed("name-addr has no closing >"), "To"},
      {with_base("Contact: *\r\nContact: <sip:a@h>\r\n"), "sip:bob@h", "INVITE",
       HeaderError::malformed("Contact: * is the whole field or nothing"), "Contact"},
      {with_base("Contact: <sip:a@h>, \"x\r\n"), "sip:bob@h", "INVITE",
       HeaderError::malformed("unterminated quoted string"), "Contact"},
      {with_base("Route: sip:p;lr\r\n"), "sip:bob@h", "INVITE",
       HeaderError::malformed("a route entry has to be in angle brackets"), "Route"},
      {with_base("Record-Route: <sip:p;lr>, sip:q\r\n"), "sip:bob@h", "INVITE",
       HeaderError::malformed("a route entry has to be in angle brackets"), "Record-Route"},
      {with_base("WWW-Authenticate: Digest\r\n"), "sip:bob@h", "INVITE",
       HeaderError::malformed("auth scheme is not followed by a parameter"), "WWW-Authenticate"},
      {with_base("Proxy-Authenticate: Digest a\r\n"), "sip:bob@h", "INVITE",
       HeaderError::malformed("auth parameter needs a value"), "Proxy-Authenticate"},
      {with_base("Authorization: Digest\r\n"), "sip:bob@h", "INVITE",
       HeaderError::malformed("auth scheme is not followed by a parameter"), "Authorization"},
      {with_base("Proxy-Authorization: Digest a=\"\r\n"), "sip:bob@h", "INVITE",
       HeaderError::malformed("auth parameter value is a token or a quoted string"), "Proxy-Authorization"},
      {with_base("Max-Forwards: seventy\r\nContent-Type: text\r\n"), "sip:bob@h", "INVITE",
       HeaderError::malformed("expected digits"), "Max-Forwards"},
      {with_base("Max-Forwards: 1\r\nMax-Forwards: 2\r\n"), "sip:bob@h", "INVITE",
       HeaderError(HeaderError::UnexpectedRepeat), "Max-Forwards"},
      {with_base("Expires: soon\r\n"), "sip:bob@h", "INVITE", HeaderError::malformed("expected digits"), "Expires"},
      {with_base("Content-Length: 0\r\nl: 0\r\n"), "sip:bob@h", "INVITE", HeaderError(HeaderError::UnexpectedRepeat),
       "Content-Length"},
      {with_base("Expires: 3600\r\nContent-Type: text\r\n"), "sip:bob@h", "INVITE",
       HeaderError::malformed("media type has no subtype"), "Content-Type"},
      {with_base("Date: yesterday\r\n"), "sip:bob@h", "INVITE", HeaderError::malformed("Date is too short"), "Date"},
  };
  for (const Case& c : cases) {
    auto message = request(c.fields, c.uri, c.method);
    auto checked = validate_request_headers(message);
    ASSERT_FALSE(checked) << c.header << " " << c.error.text();
    EXPECT_EQ(checked.error().header, c.header) << checked.error().error.text();
    EXPECT_EQ(checked.error().error, c.error) << c.header << ": " << checked.error().error.text();
    // Given the top Via read already, the check refuses alike.
    auto given = validate_request_headers(message, top_via(message));
    ASSERT_FALSE(given) << c.header;
    // In the row whose first Via element is sound and whose second is not, the Via passed in
    // covers only the first. Equality there shows that the elements after it are still read.
    EXPECT_EQ(given.error(), checked.error()) << c.header;
  }
}

TEST(RequestCheck, PassesWhatItDoesNotRead) {
  // Call-ID-Extra is a kind of its own and does not count as a second Call-ID. Require and Event
  // are not among the fields the check judges, so their contents pass unread.
  auto plain = request(with_base("Call-ID-Extra: 1\r\nRequire: x y\r\nEvent: a/b\r\n"));
  EXPECT_TRUE(validate_request_headers(plain));
  EXPECT_TRUE(validate_request_headers(plain, top_via(plain)));
  // Four things that look like faults and are not: a comma inside the Call-ID, a From without a
  // tag, a Max-Forwards that is all digits but too large for 32 bits, and a lone Contact: *.
  auto comma_call_id = request(std::string(kVia) +
                               "Call-ID: a, b\r\nCSeq: 1 INVITE\r\nFrom: <sip:a@h>\r\nTo: <sip:b@h>\r\n"
                               "Max-Forwards: 99999999999\r\nContact: *\r\n");
  EXPECT_TRUE(validate_request_headers(comma_call_id));
  // The rule against headers in a Request-URI looks at sip URIs, so a question mark in a tel URI
  // does not trip it.
  EXPECT_TRUE(validate_request_headers(request(with_base(""), "tel:+1-555?x", "INVITE")));
  // RFC 8898 credentials in the token68 form of RFC 7235.
  EXPECT_TRUE(validate_request_headers(
      request(with_base("Authorization: Bearer mF_9.B5f-4.1JqM\r\nProxy-Authorization: Bearer abc==\r\n"))));
  auto response = parse("SIP/2.0 200 OK\r\n" + with_base("CSeq: 1 ACK\r\n") + "\r\n");
  EXPECT_EQ(validate_request_headers(response).error().header, "CSeq");  // repeated, not a method mismatch
  auto response_ok = parse("SIP/2.0 200 OK\r\n" + std::string(kVia) +
                           "Call-ID: c\r\nCSeq: 1 ACK\r\nFrom: <sip:a@h>\r\nTo: <sip:b@h>\r\n\r\n");
  // The CSeq says ACK under a 200 and still passes, since there is no start-line method to compare
  // it with.
  EXPECT_TRUE(validate_request_headers(response_ok));
}

TEST(ApplicationHeaders, RefusesNamesTheStackWrites) {
  // Full, compact and oddly cased names come down to one kind before ownership is judged, so an
  // application cannot add a second Via by calling it v.
  for (std::string_view name : {"v", "Via", "VIA", "l", "m", "call-id", "i", "CSeq", "Route", "Record-Route",
                                "Max-Forwards", "c", "f", "t"}) {
    auto checked = check_application_header(name, "x");
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().kind(), BuildError::OwnedField) << name;
  }
  // The error gives the full header name even when the caller used the compact one.
  EXPECT_EQ(check_application_header("m", "x").error().text(), "Contact is written here and is not taken by name");
  EXPECT_EQ(check_application_header("l", "x").error().text(),
            "Content-Length is written here and is not taken by name");
  // An empty name, one with a space and one with a colon are answered with the token rule's text,
  // not the ownership text.
  for (std::string_view name : {"", "X Custom", "Subject:"}) {
    EXPECT_EQ(check_application_header(name, "x").error().text(), "illegal value: a header field name is a token");
  }
  auto custom = check_application_header("X-Custom", "v");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->kind.name(), "X-Custom");
  EXPECT_EQ(custom->value, "v");
  // s is the compact name of Subject, which an application may set. The kind comes back as the
  // known Subject, not as a header named s.
  EXPECT_EQ(check_application_header("s", "x")->kind, HeaderKind(HeaderKind::Subject));
}

}  // namespace
}  // namespace tavrin::sip
