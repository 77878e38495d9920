// Addresses: the name-addr parser and its faults, display names, tags,
// expires and q, route entries, the Contact wildcard, the remote target, the
// Record-Route set and the writer of tagged addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dialog/dialog_error.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/raw_message.hpp"

namespace tavrin::sip {
namespace {

RawMessage message_with(std::string_view fields) {
  std::string text = "INVITE sip:bob@example.com SIP/2.0\r\n";
  text += fields;
  text += "\r\n";
  std::vector<HeaderField> scratch;
  auto message = RawMessage::parse_default(text, scratch);
  EXPECT_TRUE(message) << message.error().text();
  return *message;
}

TEST(NameAddr, EveryMalformedText) {
  struct Case {
    std::string_view input;
    const char* fault;
  };
  const Case cases[] = {
      {"", "empty address"},
      {"  ;tag=1", "empty address"},
      {"\"Bob", "unterminated quoted string"},
      {"\"", "unterminated quoted string"},
      {"\"Bob\r\n ", "unterminated quoted string"},
      {"\"Bo\rb\" <sip:a@h>", "bare CR or LF in a quoted string"},
      {"\"Bo\r\nb\" <sip:a@h>", "bare CR or LF in a quoted string"},
      {"\"Bo\x01" "b\" <sip:a@h>", "control byte in a quoted string"},
      {"\"Bob\\", "quoted string ends in a backslash"},
      {"\"Bo\\\r\n b\" <sip:a@h>", "CR and LF cannot be escaped"},
      {"\"Bo\\\xc3\xa9\" <sip:a@h>", "CR and LF cannot be escaped"},
      {"\"Bob\"", "a display name needs angle brackets"},
      {"\"Bob\" sip:a@h", "a display name needs angle brackets"},
      {"Bo:b <sip:a@h>", "display name is neither a token run nor a quoted string"},
      {"sip:a@h?subject=x", "an addr-spec with a comma or a question mark needs angle brackets"},
      {"sip:a@h,sip:b@h", "an addr-spec with a comma or a question mark needs angle brackets"},
      {"<", "name-addr has no closing >"},
      {"<sip:a@h", "name-addr has no closing >"},
      {"<sip:a@h> word", "trailing bytes after the addr-spec"},
      {"<>", "no addr-spec"},
      {"Bob sip:a@h", "whitespace inside the addr-spec"},
      {"< sip:a@h>", "whitespace inside the addr-spec"},
      {"<nocolon>", "addr-spec"},
      {"<sip:a@h\xff>", "addr-spec"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_name_addr(c.input);
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_EQ(parsed.error(), HeaderError::malformed(c.fault)) << c.input << ": " << parsed.error().text();
  }
}

TEST(NameAddr, ReadsDisplayNamesTagsAndBareAddrSpecs) {
  auto bare = parse_name_addr("sip:192.0.2.7;tag=9");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->bracketed);
  EXPECT_EQ(bare->addr_spec, "sip:192.0.2.7");
  EXPECT_EQ(bare->tag()->view(), "9");
  EXPECT_FALSE(bare->display_name());
  EXPECT_EQ(bare->uri.sip->host.text(), "192.0.2.7");

  auto quoted = parse_name_addr("\"Bob \\\"B\\\" Smith\" <sip:bob@example.com;lr>;tag=x");
  ASSERT_TRUE(quoted);
  EXPECT_TRUE(quoted->bracketed);
  EXPECT_EQ(*quoted->display_name(), "Bob \"B\" Smith");
  EXPECT_EQ(quoted->tag()->view(), "x");
  EXPECT_EQ(quoted->uri.sip->params, "lr");
  EXPECT_EQ(quoted->params(), "tag=x");

  auto tokens = parse_name_addr("Bob  Smith <sip:bob@example.com>");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(*tokens->display_name(), "Bob  Smith");

  auto folded = parse_name_addr("\"Bob\r\n  Smith\" <sip:bob@example.com>");
  ASSERT_TRUE(folded);
  EXPECT_EQ(*folded->display_name(), "Bob Smith");

  // Inside brackets commas and question marks belong to the URI.
  auto headers = parse_name_addr("<sip:a@h?subject=x,y>");
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->uri.sip->headers, "subject=x,y");

  auto tel = parse_name_addr("<tel:+15551234>");
  ASSERT_TRUE(tel);
  EXPECT_EQ(tel->uri.scheme.kind(), UriScheme::Tel);
  EXPECT_EQ(tel->uri.rest, "+15551234");
}

TEST(NameAddr, ExpiresAndQ) {
  struct QCase {
    std::string_view params;
    std::optional<uint16_t> weight;
    const char* fault;
  };
  const QCase q_cases[] = {
      {"q=0.5", 500, nullptr},   {"q=1", 1000, nullptr},   {"q=1.000", 1000, nullptr},
      {"q=0", 0, nullptr},       {"q=0.05", 50, nullptr},  {"q=0.125", 125, nullptr},
      {"q=1.", 1000, nullptr},   {"x=1", std::nullopt, nullptr},
      {"q=.5", std::nullopt, "qvalue is 0 or 1"},        {"q=2", std::nullopt, "qvalue is 0 or 1"},
      {"q", std::nullopt, "qvalue is 0 or 1"},           {"q=", std::nullopt, "qvalue is 0 or 1"},
      {"q=10", std::nullopt, "qvalue is 0 or 1"},
      {"q=0.1234", std::nullopt, "qvalue takes at most three decimals"},
      {"q=0.a", std::nullopt, "qvalue takes at most three decimals"},
      {"q=1.001", std::nullopt, "qvalue is at most 1.000"},
  };
  for (const QCase& c : q_cases) {
    std::string text = "<sip:a@h>;" + std::string(c.params);
    auto address = parse_name_addr(text);
    ASSERT_TRUE(address) << text;
    auto weight = parse_qvalue(*address);
    if (c.fault) {
      ASSERT_FALSE(weight) << text;
      EXPECT_EQ(weight.error(), HeaderError::malformed(c.fault)) << text;
    } else {
      ASSERT_TRUE(weight) << text;
      EXPECT_EQ(*weight, c.weight) << text;
    }
  }

  auto expires = [](std::string_view params) {
    static std::string text;
    text = "<sip:a@h>;" + std::string(params);
    return parse_name_addr(text)->expires();
  };
  EXPECT_EQ(expires("expires=3600")->value().value, 3600u);
  auto huge = expires("expires=99999999999");
  EXPECT_FALSE(huge->value().fits);
  EXPECT_EQ(huge->value().digits, 11u);
  EXPECT_FALSE(expires("q=1")->has_value());
  EXPECT_EQ(expires("expires").error(), HeaderError::malformed("expected digits"));
  EXPECT_EQ(expires("expires=1h").error(), HeaderError::malformed("expected digits"));
}

TEST(NameAddr, RouteEntriesNeedBrackets) {
  EXPECT_TRUE(parse_route_entry("<sip:proxy.example.com;lr>"));
  EXPECT_EQ(parse_route_entry("sip:proxy.example.com;lr").error(),
            HeaderError::malformed("a route entry has to be in angle brackets"));
  EXPECT_EQ(write_addr_with_tag("sip:a@h", "abc"), "<sip:a@h>;tag=abc");
  EXPECT_EQ(write_addr_with_tag("sip:a@h", std::nullopt), "<sip:a@h>");
}

TEST(MessageAddresses, ContactWildcardAndRemoteTarget) {
  auto lone = message_with("Contact: *\r\n");
  auto contacts = lone.contacts();
  ASSERT_TRUE(contacts);
  EXPECT_TRUE(contacts->wildcard);
  EXPECT_EQ(lone.remote_target().error(), dialog::DialogError(dialog::DialogError::NoRemoteTarget));
  EXPECT_EQ(lone.remote_target().error().text(), "no Contact to take the remote target from");

  auto mixed = message_with("Contact: *\r\nContact: <sip:a@h>\r\n");
  EXPECT_EQ(mixed.contacts().error(), HeaderError::malformed("Contact: * is the whole field or nothing"));
  EXPECT_EQ(mixed.remote_target().error().text(),
            "dialog field: malformed header field: Contact: * is the whole field or nothing");

  auto two = message_with("Contact: <sip:first@h>, <sip:second@h>\r\n");
  auto target = two.remote_target();
  ASSERT_TRUE(target && *target);
  EXPECT_EQ((*target)->text(), "sip:first@h");
  auto walk = two.contacts();
  ASSERT_TRUE(walk);
  EXPECT_FALSE(walk->wildcard);
  EXPECT_EQ(*walk->elements.next(), "<sip:first@h>");

  auto none = message_with("");
  EXPECT_FALSE(none.remote_target()->has_value());
  EXPECT_FALSE(none.contacts()->elements.next());

  auto bad = message_with("Contact: <sip:a@[::1>\r\n");
  EXPECT_EQ(bad.remote_target().error().text(), "dialog field: malformed header field: addr-spec");
}

TEST(MessageAddresses, RecordRouteSetInWireOrder) {
  auto message = message_with("Record-Route: <sip:p1;lr>, <sip:p2;lr>\r\nRecord-Route: <sip:p3;lr>\r\n");
  auto routes = message.record_route_set();
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 3u);
  EXPECT_EQ((*routes)[0].text(), "sip:p1;lr");
  EXPECT_EQ((*routes)[2].text(), "sip:p3;lr");

  auto bad = message_with("Record-Route: <sip:p1;lr>\r\nRecord-Route: sip:p2;lr\r\n");
  EXPECT_EQ(bad.record_route_set().error(),
            dialog::DialogError::field(HeaderError::malformed("a route entry has to be in angle brackets")));
  EXPECT_TRUE(message_with("").record_route_set()->empty());

  auto first = header_name_addr(message, HeaderKind::RecordRoute);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->addr_spec, "sip:p1;lr");
  EXPECT_FALSE(*header_name_addr(message, HeaderKind::From));
}

TEST(UriView, InPlaceReadersAndTargets) {
  EXPECT_EQ(parse_uri_view("sip:a b@h").error(), UriError::UnescapedByte);
  EXPECT_EQ(parse_uri_span("sip:\xff@h").error(), UriError::NotUtf8);
  EXPECT_TRUE(parse_uri_view("sip:\xc3\xa9@h"));
  EXPECT_EQ(SipUri::parse_target("sip:\xff@h").error(), UriError::NotUtf8);
  auto view = parse_uri_view("sips:alice:pw@[2001:db8::1]:5061;transport=tcp?x=y");
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->sip->sips);
  EXPECT_EQ(*view->sip->user, "alice");
  EXPECT_EQ(*view->sip->password, "pw");
  EXPECT_EQ(*view->sip->port, 5061);
  EXPECT_EQ(view->sip->params, "transport=tcp");
  EXPECT_EQ(view->sip->headers, "x=y");
}

TEST(DialogError, TextsWrapTheirCause) {
  EXPECT_EQ(dialog::DialogError::field(HeaderError(HeaderError::UnexpectedRepeat)).text(),
            "dialog field: header field appears more than once");
  EXPECT_EQ(dialog::DialogError::uri(UriError::NotUtf8).text(), "dialog URI: not UTF-8");
}

}  // namespace
}  // namespace tavrin::sip
