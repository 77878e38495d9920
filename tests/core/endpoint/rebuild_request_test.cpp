// A stored request written again: new Via and CSeq, the stored identity,
// routes, application fields and body kept, stored credentials replaced by
// the added fields, and the fields a request cannot go without.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/endpoint/rebuild_request.hpp"
#include "core/sip/sequence_values.hpp"
#include "support/sip_text.hpp"

namespace tavrin::endpoint {
namespace {

// Parses stored messages from text, passes them to the two rebuild functions with a new Via and
// CSeq number, and reads the result field by field. The first test uses a request with
// credentials, routes and a body, and compares keeping the body with leaving it out. The second
// takes away one required part at a time and expects an error naming it, then checks the default
// for a missing Max-Forwards.
sip::RawMessage parse(const std::string& text) { return test::parse_message(text); }

TEST(RebuildRequest, KeepsWhatItShouldAndReplacesCredentials) {
  auto stored = parse(
      "MESSAGE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKold\r\nMax-Forwards: 12\r\n"
      "Route: <sip:p1;lr>, <sip:p2;lr>\r\nFrom: <sip:a@example.com>;tag=1\r\nTo: <sip:bob@example.com>\r\n"
      "Call-ID: c1\r\nCSeq: 4 MESSAGE\r\nAuthorization: Digest username=\"old\"\r\n"
      "Proxy-Authorization: Bearer old\r\nX-App: kept\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");
  // Just Authorization gets a replacement. The stored Proxy-Authorization must vanish all the
  // same, since stored credentials are dropped whether or not a new value is given.
  const AddedField added[] = {{sip::HeaderKind::Authorization, "Bearer new"}};
  auto rebuilt = rebuild_request_slice(stored, "SIP/2.0/UDP h;branch=z9hG4bKnew", 5, added);
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  EXPECT_EQ(rebuilt->request_uri_text(), "sip:bob@example.com");
  EXPECT_EQ(rebuilt->cseq()->number, 5u);
  EXPECT_EQ(rebuilt->header(sip::HeaderKind::Via), "SIP/2.0/UDP h;branch=z9hG4bKnew");
  EXPECT_EQ(rebuilt->header(sip::HeaderKind::MaxForwards), "12");
  // The stored request has one Route line with two comma-separated entries, and both are counted.
  EXPECT_EQ(rebuilt->count_headers(sip::HeaderKind::Route), 2u);
  EXPECT_EQ(rebuilt->header_by_name("X-App"), "kept");
  EXPECT_EQ(rebuilt->count_headers(sip::HeaderKind::Authorization), 1u);
  EXPECT_EQ(rebuilt->header(sip::HeaderKind::Authorization), "Bearer new");
  EXPECT_EQ(rebuilt->count_headers(sip::HeaderKind::ProxyAuthorization), 0u);
  EXPECT_EQ(rebuilt->body(), "hello");
  EXPECT_EQ(rebuilt->header(sip::HeaderKind::ContentType), "text/plain");
  // The stored branch and both credentials contain "old", so one search over the whole message
  // catches a leftover in any field.
  EXPECT_EQ(rebuilt->bytes().find("old"), std::string_view::npos) << rebuilt->bytes();

  // rebuild_request takes the body as an argument, unlike the slice form, which kept the stored
  // one. With none given, Content-Type goes too, as it would describe nothing.
  auto without_body = rebuild_request(stored, "SIP/2.0/UDP h;branch=z9hG4bKnew", 5, {}, std::nullopt);
  ASSERT_TRUE(without_body);
  EXPECT_EQ(without_body->body(), "");
  EXPECT_EQ(without_body->count_headers(sip::HeaderKind::ContentType), 0u);
}

TEST(RebuildRequest, RefusesWhatLacksIdentity) {
  struct Case {
    std::string text;
    std::string_view missing;
  };
  const std::string tail = "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  // The shared tail keeps CSeq and Content-Length present in every case. The response lacks From,
  // To and Call-ID as well, yet "method" is named, so the method is checked before them.
  const Case cases[] = {
      {"SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n" + tail, "method"},
      {"OPTIONS sip:b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nTo: <sip:b>\r\nCall-ID: c\r\n" + tail, "From"},
      {"OPTIONS sip:b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a>\r\nCall-ID: c\r\n" + tail, "To"},
      {"OPTIONS sip:b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a>\r\nTo: <sip:b>\r\n" + tail,
       "Call-ID"},
  };
  for (const Case& c : cases) {
    auto rebuilt = rebuild_request_slice(parse(c.text), "SIP/2.0/UDP h;branch=z9hG4bK2", 2, {});
    ASSERT_FALSE(rebuilt) << c.missing;
    EXPECT_EQ(rebuilt.error(), sip::BuildError::missing_field(c.missing));
  }
  // Max-Forwards 70 when the stored request had none.
  auto plain = rebuild_request_slice(
      parse("OPTIONS sip:b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a>;tag=1\r\nTo: <sip:b>\r\n"
            "Call-ID: c\r\n" + tail),
      "SIP/2.0/UDP h;branch=z9hG4bK2", 2, {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->header(sip::HeaderKind::MaxForwards), "70");
}

}  // namespace
}  // namespace tavrin::endpoint
