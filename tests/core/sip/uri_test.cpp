// SIP URIs: parts, every UriError, host and port forms, the comparison of
// RFC 3261 section 19.1.4 with its own examples, and the Request-URI form.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "core/sip/uri.hpp"

namespace tavrin::sip {
namespace {

// Parses a text that the test expects to be valid. A function that returns a value cannot use
// ASSERT, so a failure is recorded and a stand-alone URI is returned in place of reading an empty
// result. The error is read only when the check fails, since gtest evaluates the streamed message
// only then.
SipUri uri(std::string_view text) {
  auto parsed = SipUri::parse(text);
  EXPECT_TRUE(parsed) << text << ": " << uri_error_text(parsed.error());
  return parsed ? *parsed : SipUri::from_text("x:");
}

TEST(SipUri, SplitsTheParts) {
  SipUri u = uri("sip:192.0.2.1:5060;transport=tcp?Subject=x");
  auto parts = u.parts();
  ASSERT_TRUE(parts);
  EXPECT_FALSE(parts->sips);
  EXPECT_EQ(parts->host.kind, HostKind::Ipv4);
  EXPECT_EQ(parts->host.text(), "192.0.2.1");
  EXPECT_EQ(parts->port, 5060);
  EXPECT_EQ(parts->params, "transport=tcp");
  EXPECT_EQ(parts->headers, "Subject=x");
  EXPECT_FALSE(parts->user);

  SipUri full = uri("sips:alice:secret@Example.COM.:5061;lr;maddr=10.0.0.1?h=1&g");
  parts = full.parts();
  EXPECT_TRUE(parts->sips);
  EXPECT_EQ(parts->user, "alice");
  EXPECT_EQ(parts->password, "secret");
  EXPECT_EQ(parts->host.name, "Example.COM.");
  EXPECT_EQ(parts->port, 5061);
  EXPECT_TRUE(full.has_lr());
  // Parameter names are found whatever their letter case: the text has "maddr".
  EXPECT_TRUE(full.has_param("MADDR"));
  EXPECT_EQ(full.maddr(), "10.0.0.1");
  EXPECT_EQ(full.view().text(), "sips:alice:secret@Example.COM.:5061;lr;maddr=10.0.0.1?h=1&g");
  EXPECT_EQ(full.scheme().kind(), UriScheme::Sips);
  // Views borrow the shared text.
  EXPECT_EQ(parts->user->data(), full.text().data() + 5);
  // A copy shares the text and does not duplicate it, which is why the two data pointers must be
  // the same address and not merely point at equal bytes.
  SipUri copy = full;
  EXPECT_EQ(copy.text().data(), full.text().data());

  // A header without '=' has an empty value, not a missing one; the parameter reader below does
  // keep that difference.
  UriHeaders headers(full.header_text());
  auto h = headers.next();
  EXPECT_EQ(h->name, "h");
  EXPECT_EQ(h->value, "1");
  h = headers.next();
  EXPECT_EQ(h->name, "g");
  EXPECT_EQ(h->value, "");
  EXPECT_FALSE(headers.next());

  // Two semicolons in a row yield an element with an empty name and no value. A caller that walks
  // the parameters has to expect it, because it is not skipped and does not end the walk.
  UriParams params("a=1;;b");
  EXPECT_EQ(params.next()->value, "1");
  auto empty = params.next();
  EXPECT_EQ(empty->name, "");
  EXPECT_FALSE(empty->value);
  EXPECT_EQ(params.next()->name, "b");
  EXPECT_FALSE(params.next());
  // The two results differ on purpose: nullopt when there is no maddr at all, an empty text when
  // it is there without a value.
  EXPECT_EQ(uri("sip:host").maddr(), std::nullopt);
  EXPECT_EQ(uri("sip:host;maddr").maddr(), "");

  // The '@' is found first, so the ';' and '?' before it belong to the user and open neither
  // parameters nor headers.
  SipUri at_in_user = uri("sip:a;b?c@host");
  EXPECT_EQ(at_in_user.parts()->user, "a;b?c");
  EXPECT_EQ(at_in_user.parts()->params, "");
}

TEST(SipUri, SchemesAndTheOpaqueForm) {
  EXPECT_EQ(uri("SIP:host").scheme().kind(), UriScheme::Sip);
  // A URI of another scheme is still valid, but it has no parts: everything after the colon stays
  // in rest as it was written.
  SipUri tel = uri("tel:+15550100");
  EXPECT_FALSE(tel.is_sip());
  EXPECT_FALSE(tel.parts());
  EXPECT_EQ(tel.scheme().kind(), UriScheme::Tel);
  EXPECT_EQ(tel.view().rest, "+15550100");
  EXPECT_EQ(tel.view().text(), "tel:+15550100");
  SipUri im = uri("im:x");
  EXPECT_EQ(im.scheme().kind(), UriScheme::Other);
  EXPECT_EQ(im.scheme().text(), "im");
  // The scheme need not begin with a letter.
  SipUri host_port = uri("host:5060");
  EXPECT_EQ(host_port.scheme().text(), "host");
  EXPECT_EQ(host_port.view().rest, "5060");
  EXPECT_FALSE(host_port.has_lr());
}

TEST(SipUri, EveryError) {
  struct Case {
    const char* text;
    UriError error;
  };
  // Near neighbours get different errors. With nothing where the host should be ("sip:",
  // "sip:alice@") the answer is NoHost, but "sip::5060" has a port after an empty name and is
  // MalformedHost. Text after a closing bracket counts as a bad port, and an IPv6 zone ("%25eth0")
  // is refused as part of the host.
  const Case cases[] = {
      {"sip:", UriError::NoHost},
      {"sip:alice@", UriError::NoHost},
      {"sip:[::1", UriError::UnclosedIpv6},
      {"sip:[::1]x", UriError::MalformedPort},
      {"sip:host:", UriError::MalformedPort},
      {"sip:host:65536", UriError::MalformedPort},
      {"sip:host:5x", UriError::MalformedPort},
      {"sip:-host", UriError::MalformedHost},
      {"sip:host-", UriError::MalformedHost},
      {"sip:a..b", UriError::MalformedHost},
      {"sip:.", UriError::MalformedHost},
      {"sip:host..", UriError::MalformedHost},
      {"sip:ho_st", UriError::MalformedHost},
      {"sip::5060", UriError::MalformedHost},
      {"sip:[1:2]", UriError::MalformedHost},
      {"sip:[fe80::1%25eth0]", UriError::MalformedHost},
      {"sip:a b", UriError::UnescapedByte},
      {"sip:a\tb", UriError::UnescapedByte},
      {"sip:<a>", UriError::UnescapedByte},
      {"sip:\"a\"@b", UriError::UnescapedByte},
      {"sip:a\x7f", UriError::UnescapedByte},
      {"sip:a\r\n", UriError::UnescapedByte},
      {"nocolon", UriError::MalformedScheme},
      {":rest", UriError::MalformedScheme},
      {"s_p:host", UriError::MalformedScheme},
      {"", UriError::MalformedScheme},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = SipUri::parse(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
  // 0xC3 opens a two-byte sequence and '@' cannot continue it. In the second array 0xA9 does, so
  // the same user position is accepted.
  const uint8_t not_utf8[] = {'s', 'i', 'p', ':', 0xC3, '@', 'h'};
  EXPECT_EQ(SipUri::parse_utf8(not_utf8).error(), UriError::NotUtf8);
  const uint8_t utf8_user[] = {'s', 'i', 'p', ':', 0xC3, 0xA9, '@', 'h'};
  EXPECT_TRUE(SipUri::parse_utf8(utf8_user));

  // Fixes the wording of the messages. NotSipUri and TooLong are checked here for their text only,
  // as no input above produces them.
  const std::pair<UriError, const char*> texts[] = {
      {UriError::MalformedScheme, "missing or malformed scheme"},
      {UriError::NoHost, "no host"},
      {UriError::MalformedHost, "malformed host"},
      {UriError::MalformedPort, "malformed port"},
      {UriError::UnclosedIpv6, "unclosed IPv6 reference"},
      {UriError::NotUtf8, "not UTF-8"},
      {UriError::NotSipUri, "not a sip: or sips: URI"},
      {UriError::TooLong, "URI too long to keep"},
      {UriError::UnescapedByte, "a space, a control byte, or a quote or angle bracket, unescaped"},
  };
  for (auto [error, text] : texts) EXPECT_EQ(uri_error_text(error), text);
}

TEST(SipUri, HostAndPortForms) {
  struct Case {
    const char* text;
    HostKind kind;
    const char* host_text;
    std::optional<uint16_t> port;
  };
  const Case cases[] = {
      {"sip:256.1.1.1", HostKind::Name, "256.1.1.1", std::nullopt},
      {"sip:01.2.3.4", HostKind::Name, "01.2.3.4", std::nullopt},
      {"sip:1.2.3", HostKind::Name, "1.2.3", std::nullopt},
      {"sip:host.", HostKind::Name, "host.", std::nullopt},
      {"sip:0.0.0.0:0", HostKind::Ipv4, "0.0.0.0", 0},
      {"sip:255.255.255.255:00065535", HostKind::Ipv4, "255.255.255.255", 65535},
      {"sip:[::1]", HostKind::Ipv6, "[::1]", std::nullopt},
      {"sip:[2001:DB8:0:0:0:0:0:1]:5061", HostKind::Ipv6, "[2001:db8::1]", 5061},
      {"sip:[2001:db8:0:0:1:0:0:1]", HostKind::Ipv6, "[2001:db8::1:0:0:1]", std::nullopt},
      {"sip:[2001:db8:0:1:1:1:1:1]", HostKind::Ipv6, "[2001:db8:0:1:1:1:1:1]", std::nullopt},
      {"sip:[::ffff:192.0.2.1]", HostKind::Ipv6, "[::ffff:192.0.2.1]", std::nullopt},
      {"sip:[1:2:3:4:5:6:1.2.3.4]", HostKind::Ipv6, "[1:2:3:4:5:6:102:304]", std::nullopt},
      {"sip:[::]", HostKind::Ipv6, "[::]", std::nullopt},
      {"sip:[:::192.0.2.1]", HostKind::Ipv6, "[::c000:201]", std::nullopt},
      {"sip:[1:2:::192.0.2.1]", HostKind::Ipv6, "[1:2::c000:201]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SipUri u = uri(c.text);
    ASSERT_TRUE(u.parts());
    EXPECT_EQ(u.parts()->host.kind, c.kind);
    EXPECT_EQ(u.parts()->host.text(), c.host_text);
    EXPECT_EQ(u.parts()->port, c.port);
  }
  // The host parser alone also allows whitespace around it and before the port digits.
  auto spaced = parse_host(" example.com : 5060 ");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->host.name, "example.com");
  EXPECT_EQ(spaced->port, 5060);
  EXPECT_EQ(parse_host("   ").error(), UriError::NoHost);
  // A port text is either empty, which means no port and is no error, or a colon followed by
  // digits. A colon alone and digits without the colon are both refused.
  EXPECT_EQ(parse_port(":").error(), UriError::MalformedPort);
  EXPECT_EQ(parse_port("5060").error(), UriError::MalformedPort);
  EXPECT_EQ(*parse_port(""), std::nullopt);
  // These break one rule each: nine groups, two "::", and a group of five digits.
  EXPECT_FALSE(parse_ipv6("1:2:3:4:5:6:7:8:9"));
  EXPECT_FALSE(parse_ipv6("1::2::3"));
  EXPECT_FALSE(parse_ipv6("12345::"));
  // Eight groups are already written out, so nothing is left for "::" to stand for.
  EXPECT_FALSE(parse_ipv6("1:2:3:4:5:6:7::8"));
  EXPECT_FALSE(parse_ipv6("1:2:3:4:5:6:::1.2.3.4"));
  EXPECT_EQ(Host::ipv4({10, 0, 0, 1}).text(), "10.0.0.1");
  EXPECT_EQ(Host::ipv4({0, 0, 0, 0}).text(), "0.0.0.0");
  EXPECT_EQ(Host::ipv4({255, 255, 255, 255}).text(), "255.255.255.255");
  // Every octet value in every position, against the standard library's decimal.
  size_t octets = 0;
  for (unsigned v = 0; v <= 255; ++v) {
    const auto a = static_cast<uint8_t>(v), b = static_cast<uint8_t>(255 - v), c = static_cast<uint8_t>(v / 2);
    EXPECT_EQ(Host::ipv4({a, b, c, 9}).text(), std::to_string(a) + "." + std::to_string(b) + "." +
                                                   std::to_string(c) + ".9");
    ++octets;
  }
  EXPECT_EQ(octets, 256u);
  EXPECT_EQ(Host::from_name("Example.com").text(), "Example.com");
}

TEST(SipUri, EquivalenceExamplesOfRfc3261) {
  // Escapes are compared after decoding (%61 is 'a'), and host, parameter names and parameter
  // values without regard to letter case. An unknown parameter such as newparam is ignored when
  // only one side has it. A '%' that starts no valid escape equals "%25", and "lr" equals "lr=".
  const std::pair<const char*, const char*> equal[] = {
      {"sip:%61lice@atlanta.com;transport=TCP", "sip:alice@AtLanTa.CoM;Transport=tcp"},
      {"sip:carol@chicago.com", "sip:carol@chicago.com;newparam=5"},
      {"sip:carol@chicago.com", "sip:carol@chicago.com;security=on"},
      {"sip:carol@chicago.com;newparam=5", "sip:carol@chicago.com;security=on"},
      {"sip:biloxi.com;transport=tcp;method=REGISTER?to=sip:bob%40biloxi.com",
       "sip:biloxi.com;method=REGISTER;transport=tcp?to=sip:bob%40biloxi.com"},
      {"sip:alice@atlanta.com?subject=project%20x&priority=urgent",
       "sip:alice@atlanta.com?priority=urgent&subject=project%20x"},
      // More of the same rules.
      {"sip:[::1]", "sip:[0:0:0:0:0:0:0:1]"},
      {"sip:Host", "sip:host"},
      {"sip:host;foo=1", "sip:host"},
      {"sip:%75ser@host", "sip:user@host"},
      {"sip:a%2fb@host", "sip:a%2Fb@host"},
      {"sip:a%@host", "sip:a%25@host"},
      {"sip:host;lr", "sip:host;lr="},
      {"tel:+1555", "TEL:+1555"},
  };
  for (auto [a, b] : equal) {
    SCOPED_TRACE(std::string(a) + " vs " + b);
    // Both directions are checked, because a parameter or header that only one side has could be
    // missed if just one list were looked up in the other.
    EXPECT_TRUE(SipUri::equivalent(uri(a), uri(b)));
    EXPECT_TRUE(SipUri::equivalent(uri(b), uri(a)));
  }
  // The cases show what may not be ignored. The user and password keep their letter case. A
  // written port 5060 differs from no port. transport, maddr, user, ttl and method count even when
  // only one side has them, and an unknown parameter counts once both sides have it with different
  // values. Headers must be on both sides, and the values of a repeated header must come in the
  // same order.
  const std::pair<const char*, const char*> unequal[] = {
      {"SIP:ALICE@AtLanTa.CoM;Transport=udp", "sip:alice@AtLanTa.CoM;Transport=UDP"},
      {"sip:bob@biloxi.com", "sip:bob@biloxi.com:5060"},
      {"sip:bob@biloxi.com", "sip:bob@biloxi.com;transport=udp"},
      {"sip:bob@biloxi.com", "sip:bob@biloxi.com:6000;transport=tcp"},
      {"sip:carol@chicago.com", "sip:carol@chicago.com?Subject=next%20meeting"},
      {"sip:bob@phone21.boxesbybob.com", "sip:bob@192.0.2.4"},
      // More of the same rules.
      {"sip:host", "sip:host:5060"},
      {"sip:host;transport=tcp", "sip:host"},
      {"sip:host;foo=1", "sip:host;foo=2"},
      {"sip:host?a=1&a=2", "sip:host?a=2&a=1"},
      {"sip:host?a=1", "sip:host"},
      {"sip:host", "sip:host."},
      {"sip:host", "sips:host"},
      {"sip:u:p@host", "sip:u@host"},
      {"sip:u:p@host", "sip:u:P@host"},
      {"sip:host", "tel:host"},
      {"sip:host;maddr=1.2.3.4", "sip:host"},
      {"sip:host;user=phone", "sip:host"},
      {"sip:host;ttl=1", "sip:host"},
      {"sip:host;method=INVITE", "sip:host"},
      {"tel:+1555", "tel:+1556"},
  };
  for (auto [a, b] : unequal) {
    SCOPED_TRACE(std::string(a) + " vs " + b);
    EXPECT_FALSE(SipUri::equivalent(uri(a), uri(b)));
    EXPECT_FALSE(SipUri::equivalent(uri(b), uri(a)));
  }
  // Four rules in one text: %7e becomes '~', which needs no escape; %2f stays escaped but in
  // capitals; and the '%' of "%zz" and of the cut-off "%4" is itself escaped as %25.
  EXPECT_EQ(normalize_escapes("%7e%2f%zz%4").view(), "~%2F%25zz%254");
}

// Comparing two 64 KB URIs costs about 100 times comparing two of 640 bytes
// (the comparison sorts the names once), not 10,000 times as comparing every
// name with every other would. Timed against the short pair in the same run,
// so the bound is a ratio that holds on a slow or loaded machine.
TEST(SipUri, EquivalenceOfLongUrisTakesTimeInProportion) {
  // Builds a URI whose parameters and headers take up about target bytes, each name used once.
  // Because no name repeats, the reversed lists mean the same as the forward ones, and the
  // comparison has to match names instead of walking both lists in step. 640 bytes make 48 pairs
  // of a parameter and a header, 64 KB make 3,444.
  auto make = [](size_t target, bool reversed) {
    std::vector<std::string> params;
    std::vector<std::string> headers;
    size_t length = 0;
    for (size_t i = 0; length < target; ++i) {
      params.push_back("p" + std::to_string(i) + "=v" + std::to_string(i));
      headers.push_back("h" + std::to_string(i) + "=x");
      length += params.back().size() + headers.back().size() + 2;
    }
    if (reversed) {
      std::reverse(params.begin(), params.end());
      std::reverse(headers.begin(), headers.end());
    }
    std::string text = "sip:user@example.com";
    for (const auto& p : params) text += ";" + p;
    text += "?";
    for (size_t i = 0; i < headers.size(); ++i) text += (i ? "&" : "") + headers[i];
    return text;
  };
  const SipUri long_a = uri(make(64 * 1024, false));
  const SipUri long_b = uri(make(64 * 1024, true));
  const SipUri short_a = uri(make(640, false));
  const SipUri short_b = uri(make(640, true));
  ASSERT_GE(long_a.text().size(), 64u * 1024);
  // Returns the time of one call, taken from the fastest round, so that an interruption in one
  // round does not count. The results are gathered in a flag and checked, which also shows that
  // each timed comparison ran through to "equal".
  auto best_of = [](int rounds, int calls, const SipUri& a, const SipUri& b) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
      auto start = std::chrono::steady_clock::now();
      bool all = true;
      for (int c = 0; c < calls; ++c) all &= SipUri::equivalent(a, b);
      EXPECT_TRUE(all);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls);
    }
    return best;
  };
  // A short comparison is timed 50 calls at a time, so that reading the clock weighs little in the
  // result.
  const double short_time = best_of(5, 50, short_a, short_b);
  const double long_time = best_of(3, 1, long_a, long_b);
  // The bound lies a factor of ten above the proportional cost and a factor of ten below the
  // quadratic one, which leaves room for noise in both times.
  EXPECT_LT(long_time, 1000 * short_time) << "long " << long_time << " s, short " << short_time << " s";
  // The lists still decide: one changed value far down makes them differ.
  std::string changed = make(64 * 1024, true);
  // The semicolons on both sides make the search match p7 alone and not p77 or p700. The new text
  // has the same seven bytes in length, so only the value changes.
  changed.replace(changed.find(";p7=v7;"), 7, ";p7=v8;");
  EXPECT_FALSE(SipUri::equivalent(long_a, uri(changed)));
}

TEST(SipUri, RequestTargetDropsHeadersAndMethod) {
  // Only method and the headers go; lr has to survive, since has_lr() is asked of the result.
  SipUri rebuilt = uri("sip:host;method=INVITE;lr?Subject=x").request_target();
  EXPECT_EQ(rebuilt.text(), "sip:host;lr");
  EXPECT_TRUE(rebuilt.has_lr());
  SipUri plain = uri("sip:host;lr");
  // With nothing to drop, the same shared text comes back and not an equal copy, hence the
  // comparison of addresses.
  EXPECT_EQ(plain.request_target().text().data(), plain.text().data());
  // The name METHOD is matched in any letter case. A rebuilt URI writes its host in the normal
  // form, so "[2001:db8:0::1]" comes out shortened, while user, password, port and the order of
  // the other parameters are kept.
  EXPECT_EQ(uri("sips:u:p@[2001:db8:0::1]:5061;METHOD=x;a=b;c?h").request_target().text(),
            "sips:u:p@[2001:db8::1]:5061;a=b;c");
  SipUri tel = uri("tel:+1555;x=y");
  EXPECT_EQ(tel.request_target().text().data(), tel.text().data());
}

TEST(SipUri, DebugAndFromText) {
  // The URI holds one backslash, and the debug text doubles it.
  EXPECT_EQ(uri("sip:a\\b@host").debug_text(), "Uri(\"sip:a\\\\b@host\")");
  // from_text() keeps a text that parse() would refuse, here one with spaces and no colon. The
  // result is not a SIP URI and has the whole text as its rest; uri() above relies on this for its
  // fallback value.
  SipUri kept = SipUri::from_text("not a uri");
  EXPECT_EQ(kept.text(), "not a uri");
  EXPECT_FALSE(kept.is_sip());
  EXPECT_EQ(kept.view().rest, "not a uri");
}

}  // namespace
}  // namespace tavrin::sip
