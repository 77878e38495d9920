// Account: builders and their edge cases, the Contact, From and binding
// texts, the WebSocket target check, the extra header field check in both
// modes, and the advertised-address check.
#include "ua/account.hpp"

#include <gtest/gtest.h>

#include "ua/advertised_contact.hpp"
#include "ua/agent_errors.hpp"
#include "ua/header_field_check.hpp"

namespace tavrin::ua {
namespace {

using util::Duration;

// The parse result is dereferenced without a check, so pass only texts known to parse. Both sip:
// and tel: URIs go through here.
sip::SipUri uri(std::string_view text) { return *sip::SipUri::parse(text); }

// The base account that the tests build on, with no display name, push binding, instance id or
// extra headers, so a difference in the output comes from the builder under test. The zero
// duration at the end is what CreateDefaultsAndServerUri relies on to see the one-hour default.
Account make(std::string_view contact = "sip:alice@192.0.2.10:5060") {
  return Account::create(uri("sip:alice@example.com"), uri(contact), uri("sip:example.com"),
                         *util::SocketAddress::parse("192.0.2.1:5060"), 0, std::nullopt, Duration::zero());
}

// The token holds a slash and a space, and the default param a space, so the expected texts show
// which characters are escaped: "tok/en 1" comes out as tok/en%201. Passing nullopt as the param
// leaves pn-param out, and wakes decides whether ;+sip.pnsreg follows the Contact.
PushBinding push(bool wakes, std::optional<std::string> param = "my param") {
  return PushBinding{"apns", util::SecretBuffer(std::string_view("tok/en 1")), std::move(param), wakes};
}

TEST(Account, CreateDefaultsAndServerUri) {
  Account account = make();
  EXPECT_EQ(account.binding_duration, Duration::from_secs(3600)) << "zero asks for one hour";
  EXPECT_TRUE(account.address_known);
  account = std::move(account).with_server_uri(uri("sip:example.com;transport=tcp"), true);
  EXPECT_FALSE(account.address_known);
  EXPECT_EQ(account.address, util::SocketAddress{});
  EXPECT_TRUE(account.server_naptr);
}

TEST(Account, KeepaliveBounds) {
  // Both limits are inclusive, so each is tried together with its neighbour just outside: 999 and
  // 1000, 120000 and 120001. Zero is refused like any other value below the range; it does not
  // mean "no keep-alive".
  const struct {
    uint64_t ms;
    bool accepted;
  } cases[] = {{999, false}, {1000, true}, {1500, true}, {120000, true}, {120001, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    auto built = make().with_keepalive(Duration::from_millis(c.ms));
    // This has to be an ASSERT, because the branches below read the value or the error according
    // to c.accepted, and reading the wrong one would not be valid.
    ASSERT_EQ(built.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(built->keepalive, Duration::from_millis(c.ms));
    } else {
      EXPECT_EQ(built.error().kind, AgentErrorKind::InvalidKeepalive);
      // The refused value is printed as plain digits while the limits are spaced by thousands, so
      // the last but one row reads "every 120001 ms is outside 1 000 to 120 000 ms".
      EXPECT_EQ(built.error().sentence,
                "a registrar keep-alive every " + std::to_string(c.ms) + " ms is outside 1 000 to 120 000 ms");
    }
  }
}

TEST(Account, InstanceIdLosesOneEnclosingPair) {
  // Brackets are removed only as a pair and only once: a lone one at either end stays, and
  // "<<urn:x>>" keeps its inner pair. The single "<" guards the length check, since one character
  // must not count as both ends of a pair.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<urn:uuid:00000000-0000-1000-8000-000A95A0E128>", "urn:uuid:00000000-0000-1000-8000-000A95A0E128"},
      {"<urn:x", "<urn:x"},
      {"urn:x>", "urn:x>"},
      {"<<urn:x>>", "<urn:x>"},
      {"<>", ""},
      {"", ""},
      {"<", "<"}};
  for (auto [given, stored] : cases) {
    SCOPED_TRACE(given);
    Account account = make().with_instance_id(given);
    // An empty id is still a set id: "" and "<>" both store an empty string rather than leaving
    // instance_id without a value.
    ASSERT_TRUE(account.instance_id);
    EXPECT_EQ(*account.instance_id, stored);
  }
  // contact_value puts the angle brackets back around the stored text, which is why storing them
  // as well would double them. With an empty id the parameter is still written, as "<>".
  EXPECT_EQ(make().with_instance_id("<>").contact_value(nullptr, false),
            "<sip:alice@192.0.2.10:5060>;+sip.instance=\"<>\"");
}

TEST(Account, FromValue) {
  EXPECT_EQ(make().from_value(), "<sip:alice@example.com>");
  // A display name set to the empty string differs from one never set: it gives an empty quoted
  // string, where the line above has no quotes at all.
  EXPECT_EQ(make().with_display_name("").from_value(), "\"\" <sip:alice@example.com>");
  // Inside the quoted string a double quote and a backslash each gain a backslash, while the
  // apostrophe stays as it is. The C++ literal escapes those characters once more.
  EXPECT_EQ(make().with_display_name("Al \"the\" \\ Pal's").from_value(),
            "\"Al \\\"the\\\" \\\\ Pal's\" <sip:alice@example.com>");
}

TEST(Account, ContactValuesWithPushParameters) {
  // The contact has both a URI parameter and a header part, so the expected texts show that push
  // parameters go after ;transport=tcp and before the question mark.
  Account account = make("sip:alice@192.0.2.10:5060;transport=tcp?X-Hdr=1").with_push(push(true));
  // This points into account, so account must stay alive and keep its push binding for as long as
  // the pointer is used.
  const PushBinding* binding = &*account.push;
  EXPECT_EQ(account.contact_value(binding, false),
            "<sip:alice@192.0.2.10:5060;transport=tcp;pn-provider=apns;pn-param=my%20param;pn-prid=tok/en%201?X-Hdr=1>"
            ";+sip.pnsreg");
  // A de-registration leaves the device token out.
  EXPECT_EQ(account.contact_value(binding, true),
            "<sip:alice@192.0.2.10:5060;transport=tcp;pn-provider=apns;pn-param=my%20param?X-Hdr=1>;+sip.pnsreg");
  // The binding text leaves out the device token, as a de-registration does, and also what follows
  // the closing bracket, here ;+sip.pnsreg.
  EXPECT_EQ(account.binding_text(), "<sip:alice@192.0.2.10:5060;transport=tcp;pn-provider=apns;pn-param=my%20param?X-Hdr=1>");
  // Other requests pass no push parameters.
  EXPECT_EQ(account.contact_value(nullptr, false), "<sip:alice@192.0.2.10:5060;transport=tcp?X-Hdr=1>");
  // The opposite of the account above: no param means no pn-param, and a binding that does not
  // wake means no ;+sip.pnsreg. The instance id then follows the bracket directly.
  Account quiet = make().with_push(push(false, std::nullopt)).with_instance_id("<urn:uuid:1>");
  EXPECT_EQ(quiet.contact_value(&*quiet.push, false),
            "<sip:alice@192.0.2.10:5060;pn-provider=apns;pn-prid=tok/en%201>;+sip.instance=\"<urn:uuid:1>\"");
  EXPECT_EQ(make().binding_text(), "<sip:alice@192.0.2.10:5060>");
}

TEST(Account, ListsRealmsHeadersAndTrustedPeers) {
  // The builders differ when called again: with_headers adds to the list, with_realms replaces it,
  // so only c.example remains, and with_trusted_peer skips an address already present. The
  // IPv4-mapped IPv6 form is not folded into its IPv4 address, so three calls leave two peers.
  Account account = make()
                        .with_headers(sip::HeaderKind::UserAgent, "tester")
                        .with_headers(sip::HeaderKind::other("X-Conversation-Id"), "42")
                        .with_realms({"a.example", "b.example"})
                        .with_realms({"c.example"})
                        .with_trusted_peer(*util::IpAddress::parse("192.0.2.1"))
                        .with_trusted_peer(*util::IpAddress::parse("192.0.2.1"))
                        .with_trusted_peer(*util::IpAddress::parse("::ffff:192.0.2.1"));
  ASSERT_EQ(account.headers.size(), 2u);
  EXPECT_EQ(account.headers[0], (std::pair<std::string, std::string>{"User-Agent", "tester"}));
  EXPECT_EQ(account.headers[1], (std::pair<std::string, std::string>{"X-Conversation-Id", "42"}));
  ASSERT_EQ(account.realms.size(), 1u);
  EXPECT_EQ(*account.realms[0], "c.example");
  EXPECT_EQ(account.trusted_peers.size(), 2u) << "the same address once; different families both";
}

TEST(Account, WebSocketTarget) {
  // An empty refused column means the target is accepted. An absent resource passes but an empty
  // one is refused, since a given resource must start with a slash. No row spoils both host and
  // resource, so the table does not settle which error would win.
  const struct {
    std::optional<std::string_view> host, resource;
    std::optional<WebSocketTargetError> refused;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"sip.example.com", "/ws?token=1", std::nullopt},
      {std::nullopt, "/path", std::nullopt},
      {"sip.example.com", "/a b", WebSocketTargetError::Resource},
      {"sip.example.com", "/a#b", WebSocketTargetError::Resource},
      {"sip.example.com", "ws", WebSocketTargetError::Resource},
      {"sip.example.com", "", WebSocketTargetError::Resource},
      {"sip example.com", "/ws", WebSocketTargetError::Host},
      {"sip.example.com/x", "/ws", WebSocketTargetError::Host},
  };
  for (const auto& c : cases) {
    // The "(none)" text keeps an absent part apart from an empty string in a failure message.
    SCOPED_TRACE(std::string(c.host.value_or("(none)")) + " " + std::string(c.resource.value_or("(none)")));
    auto checked = check_websocket_target(make(), c.host, c.resource);
    if (c.refused) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.refused);
      continue;
    }
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->websocket_host, c.host ? std::optional<std::string>(*c.host) : std::nullopt);
    EXPECT_EQ(checked->websocket_resource, c.resource ? std::optional<std::string>(*c.resource) : std::nullopt);
  }
  EXPECT_EQ(websocket_target_error_text(WebSocketTargetError::Host), "not a host a Host header can carry");
}

TEST(HeaderFieldCheck, BothModes) {
  using M = HeaderFieldMode;
  // The mode changes the answer for some fields: Supported and Min-SE are refused only for a call,
  // Expires only for a registration. Names match in any case and in compact form, and the refusal
  // gives the full name, so "v" and "VIA" both report Via. Offsets count from zero: "abc\x7f"
  // fails at 3. A tab and bytes above 0x7f are allowed in a value.
  const struct {
    M mode;
    std::string_view name, value;
    std::optional<std::string> refusal;
  } cases[] = {
      {M::Register, "Via", "x", "Via is written by the stack itself, and a second line of it is a message the two ends read differently"},
      {M::Call, "v", "x", "Via is written by the stack itself, and a second line of it is a message the two ends read differently"},
      {M::Register, "VIA", "x", "Via is written by the stack itself, and a second line of it is a message the two ends read differently"},
      {M::Register, "i", "x", "Call-ID is written by the stack itself, and a second line of it is a message the two ends read differently"},
      {M::Register, "Supported", "path", std::nullopt},
      {M::Call, "Supported", "path", "Supported is written by the stack itself, and a second line of it is a message the two ends read differently"},
      {M::Call, "Expires", "30", std::nullopt},
      {M::Register, "expires", "30", "Expires is written by the stack itself, and a second line of it is a message the two ends read differently"},
      {M::Call, "Proxy-Authorization", "x", "Proxy-Authorization is written by the stack itself, and a second line of it is a message the two ends read differently"},
      {M::Register, "Authorization", "x", "Authorization is written by the stack itself, and a second line of it is a message the two ends read differently"},
      {M::Register, "X-Tab", "a\tb", std::nullopt},
      {M::Register, "X-Crlf", "a\r\n", "the value carries a control byte at offset 1, and a line break there would start a field nobody wrote"},
      {M::Call, "X-Del", "abc\x7f", "the value carries a control byte at offset 3, and a line break there would start a field nobody wrote"},
      {M::Call, "X Space", "1", "the name is not a token"},
      {M::Call, "X:Colon", "1", "the name is not a token"},
      {M::Call, "", "1", "the name is not a token"},
      {M::Call, "X-Conversation-Id", "\xc3\xa9t\xc3\xa9", std::nullopt},
      {M::Call, "x", "1800", "Session-Expires is written by the stack itself, and a second line of it is a message the two ends read differently"},
      {M::Call, "min-se", "90", "Min-SE is written by the stack itself, and a second line of it is a message the two ends read differently"},
      {M::Call, "Authorization", "x", "Authorization is written by the stack itself, and a second line of it is a message the two ends read differently"},
      {M::Call, "CALL-ID", "x", "Call-ID is written by the stack itself, and a second line of it is a message the two ends read differently"},
      {M::Register, "Min-SE", "90", std::nullopt},
      {M::Call, "Date", "Sat, 13 Nov 2010 23:29:00 GMT", std::nullopt},
      {M::Call, "P-Asserted-Identity", "<sip:+15551230000@example.com>", std::nullopt},
      {M::Call, "X-Empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_extra_header_field(c.mode, c.name, c.value);
    if (c.refusal) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), *c.refusal);
      // The agent's error wraps the same refusal text behind a fixed prefix, so a change to the
      // wording shows up in both checks.
      EXPECT_EQ(agent_errors::header(checked.error()).sentence, "cannot take the header field: " + *c.refusal);
    } else {
      ASSERT_TRUE(checked);
      EXPECT_EQ(checked->name(), c.name);
    }
  }
}

TEST(UriDestination, LoopbackAndUnspecifiedContacts) {
  const auto remote = *util::SocketAddress::parse("198.51.100.7:5060");
  const auto local = *util::SocketAddress::parse("127.0.0.1:5060");
  // A loopback contact passes only when the destination is loopback too, and the IPv4-mapped form
  // counts as loopback. An unspecified address is refused even towards a local destination. Host
  // names and tel: URIs pass, as they hold no literal address to judge.
  const struct {
    const char* contact;
    util::SocketAddress destination;
    bool passes;
  } cases[] = {
      {"sip:a@127.0.0.1:5070", remote, false},  {"sip:a@127.0.0.1:5070", local, true},
      {"sip:a@[::1]", remote, false},           {"sip:a@[::ffff:127.0.0.2]", remote, false},
      {"sip:a@0.0.0.0", local, false},          {"sip:a@[::]:5060", remote, false},
      {"sip:a@192.0.2.10", remote, true},       {"sip:a@host.example", remote, true},
      {"tel:+123", remote, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contact);
    EXPECT_EQ(uri_destination(uri(c.contact), c.destination).has_value(), c.passes);
  }
  // The contact has port 5070 and the destination port 5060, yet the sentence below names both
  // addresses without their ports.
  auto refused = uri_destination(uri("sip:a@127.0.0.1:5070"), remote);
  ASSERT_FALSE(refused);
  EXPECT_EQ(agent_errors::unreachable_address(refused.error()).sentence,
            "127.0.0.1 is not an address 198.51.100.7 can reach this end at: bind to the address of the "
            "interface that routes to it");
}

TEST(EscapeUriParam, KeepsUnreservedAndParamUnreserved) {
  std::string out;
  // Escaping works byte by byte with uppercase hex digits, so the two-byte é becomes %C3%A9. The
  // semicolon, equals sign and question mark must be escaped, or they would end the parameter
  // value or start another part of the URI. The percent sign itself becomes %25.
  escape_uri_param(out, "aZ09-_.!~*'()[]/:&+$ ;=?%\"\xc3\xa9");
  EXPECT_EQ(out, "aZ09-_.!~*'()[]/:&+$%20%3B%3D%3F%25%22%C3%A9");
}

}  // namespace
}  // namespace tavrin::ua
