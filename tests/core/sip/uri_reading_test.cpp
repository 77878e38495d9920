// An owned URI built from the reading an address made of its addr-spec must
// be the URI parse_target() gives for the same bytes. A table of addresses
// (sip, sips, IPv4, IPv6, user, password, parameters, headers, tel, another
// scheme, UTF-8 in the user part) is checked against literals; then every
// From, To, Contact and Record-Route element of the stored messages (RFC 4475
// torture messages and the whole-message fuzz corpus) is compared with
// parse_target() of its addr-spec.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/name_addr.hpp"
#include "core/sip/raw_message.hpp"
#include "core/sip/uri.hpp"
#include "stored_messages.hpp"

namespace tavrin::sip {
namespace {

// Everything an owned URI hands out, side by side.
void expect_same_uri(const SipUri& got, const SipUri& want) {
  EXPECT_EQ(got.text(), want.text());
  EXPECT_EQ(got.debug_text(), want.debug_text());
  EXPECT_EQ(got.is_sip(), want.is_sip());
  EXPECT_TRUE(got.scheme() == want.scheme());
  EXPECT_EQ(got.view().text(), want.view().text());
  EXPECT_EQ(got.param_text(), want.param_text());
  EXPECT_EQ(got.header_text(), want.header_text());
  auto a = got.parts();
  auto b = want.parts();
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  EXPECT_EQ(a->sips, b->sips);
  EXPECT_EQ(a->user, b->user);
  EXPECT_EQ(a->password, b->password);
  EXPECT_EQ(a->host.kind, b->host.kind);
  EXPECT_EQ(a->host.name, b->host.name);
  EXPECT_EQ(a->host.address, b->host.address);
  EXPECT_EQ(a->port, b->port);
  EXPECT_TRUE(SipUri::equivalent(got, want));
}

TEST(UriReading, OwnedUriFromAnAddressReadingIsTheParsedUri) {
  struct Row {
    const char* address;
    const char* text;  // the owned URI's text
    bool sip;
    std::optional<std::string_view> user;
    std::string_view params;
  };
  const Row rows[] = {
      {"<sip:alice@example.com>;tag=1", "sip:alice@example.com", true, "alice", ""},
      {"\"Bob\" <sips:bob:secret@[2001:db8::1]:5061;transport=tcp?subject=x>", 
       "sips:bob:secret@[2001:db8::1]:5061;transport=tcp?subject=x", true, "bob", "transport=tcp"},
      {"sip:192.0.2.4:5070;lr", "sip:192.0.2.4:5070", true, std::nullopt, ""},
      {"<sip:%61lice@Example.COM;user=phone>", "sip:%61lice@Example.COM;user=phone", true, "%61lice", "user=phone"},
      {"<sip:j\xC3\xB6rg@example.com>", "sip:j\xC3\xB6rg@example.com", true, "j\xC3\xB6rg", ""},
      {"<tel:+1-201-555-0123>", "tel:+1-201-555-0123", false, std::nullopt, ""},
      {"<urn:service:sos>", "urn:service:sos", false, std::nullopt, ""},
  };
  size_t checked = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    auto address = parse_name_addr(row.address);
    ASSERT_TRUE(address) << address.error().text();
    auto built = SipUri::from_reading(address->addr_spec, address->uri);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->text(), row.text);
    EXPECT_EQ(built->is_sip(), row.sip);
    if (row.sip) {
      EXPECT_EQ(built->parts()->user, row.user);
      EXPECT_EQ(built->param_text(), row.params);
    }
    auto parsed = SipUri::parse_target(address->addr_spec);
    ASSERT_TRUE(parsed);
    expect_same_uri(*built, *parsed);
    ++checked;
  }
  EXPECT_EQ(checked, std::size(rows));
}

TEST(UriReading, StoredAddressesBuildTheUriParseTargetGives) {
  std::vector<HeaderField> fields;
  size_t read = 0, refused = 0;
  for (const std::string& text : test::stored_messages()) {
    auto message = RawMessage::parse_copy(text, ParseLimits::defaults(), LineEndings::Lenient, fields);
    if (!message) continue;
    for (HeaderKind kind : {HeaderKind::From, HeaderKind::To, HeaderKind::Contact, HeaderKind::RecordRoute}) {
      HeaderElements elements(*message, kind);
      while (auto element = elements.next()) {
        auto address = parse_name_addr(*element);
        if (!address) continue;
        auto built = SipUri::from_reading(address->addr_spec, address->uri);
        auto parsed = SipUri::parse_target(address->addr_spec);
        ASSERT_EQ(built.has_value(), parsed.has_value()) << *element;
        if (!parsed) {
          ++refused;
          EXPECT_EQ(built.error(), parsed.error()) << *element;
          continue;
        }
        ++read;
        SCOPED_TRACE(*element);
        expect_same_uri(*built, *parsed);
      }
    }
  }
  EXPECT_GT(read, 300u);
  // An address that reads always gives a URI: no stored one is refused.
  EXPECT_EQ(refused, 0u);
}

}  // namespace
}  // namespace tavrin::sip
