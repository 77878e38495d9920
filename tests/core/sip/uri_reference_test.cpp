// The URI reader finds its separators in one sixteen-byte pass and checks a
// host name in one pass over a byte table. This test keeps the reader written
// the plain way (one search per separator, a host name split into labels) and
// compares both on a table of edge cases and on seeded random texts: the same
// error, or the same parts at the same places in the text.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "core/sip/host.hpp"
#include "core/sip/uri.hpp"
#include "support/seeded_draws.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

using test_support::SeededDraws;

namespace reference {

// Plain ASCII ranges, so the answer does not depend on the locale and a byte above 0x7F is never a
// letter, whether or not char is signed.
bool is_alnum(char c) { return util::is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_host_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// Checks one label at a time. A single final dot is dropped first, so "host." passes. "host.."
// still ends in a dot after that, which leaves an empty last label, and "." leaves no name at all;
// both are refused.
bool is_host_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  size_t label_start = 0;
  // The index goes one past the last byte so that the end of the name closes the last label just
  // as a dot does. In "a-.b" the label "a-" closes at index 2 and is refused for its final hyphen,
  // while "a--b.c" passes.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      std::string_view label = name.substr(label_start, i - label_start);
      if (label.empty() || label.front() == '-' || label.back() == '-') return false;
      label_start = i + 1;
      continue;
    }
    if (!is_alnum(name[i]) && name[i] != '-') return false;
  }
  return true;
}

// Cuts the text into host and port by plain searches. The trimming and the IPv4, IPv6 and port
// readers are the program's own functions, not written again here, so what is compared is where
// the text is cut and which error comes first. The dotted quad has its own check against inet_pton
// further down.
std::expected<HostPort, UriError> parse_host(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::unexpected(UriError::NoHost);
  HostPort result;
  std::string_view port_text;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(UriError::UnclosedIpv6);
    // The address lies strictly between the brackets: in "[::1]" the closing one is at 4, so three
    // bytes from 1 give "::1".
    auto address = parse_ipv6(text.substr(1, close - 1));
    if (!address) return std::unexpected(UriError::MalformedHost);
    result.host.kind = HostKind::Ipv6;
    result.host.address = *address;
    // Whatever follows the bracket goes to parse_port(), colon included. That is how "[::1]x"
    // becomes a malformed port and not a malformed host.
    port_text = text.substr(close + 1);
  } else {
    // The last colon separates the port. In "host:1:2" the host is therefore "host:1", which then
    // fails as a name. Without a colon, substr(0, npos) takes the whole text and port_text stays
    // empty, which parse_port() reads as no port.
    size_t colon = text.rfind(':');
    std::string_view host = text.substr(0, colon);
    if (colon != std::string_view::npos) port_text = text.substr(colon);
    while (!host.empty() && is_host_space(host.back())) host.remove_suffix(1);
    std::optional<std::array<uint8_t, 4>> v4;
    if (!host.empty() && util::is_ascii_digit(host.front())) v4 = parse_ipv4(host);
    if (v4) {
      result.host.kind = HostKind::Ipv4;
      // Only the first four bytes of the address are written. describe() prints every byte of it,
      // so the others must also agree with the reader under test.
      for (size_t i = 0; i < 4; ++i) result.host.address[i] = (*v4)[i];
    } else if (is_host_name(host)) {
      result.host.kind = HostKind::Name;
      result.host.name = host;
    } else {
      return std::unexpected(UriError::MalformedHost);
    }
  }
  // The port is read last, so when both host and port are bad the host's error is the one
  // reported.
  auto port = parse_port(port_text);
  if (!port) return std::unexpected(port.error());
  result.port = *port;
  return result;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// would count as being below 33.
bool is_unescaped_forbidden(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte <= 32 || byte == 127 || c == '"' || c == '<' || c == '>';
}

// The order of the checks decides which error a text with several faults gets. Forbidden bytes are
// looked for in the whole text first, so "s p:host" is an unescaped byte and not a malformed
// scheme.
std::expected<SipUriView, UriError> parse_uri_view(std::string_view text) {
  for (char c : text) {
    if (is_unescaped_forbidden(c)) return std::unexpected(UriError::UnescapedByte);
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected(UriError::MalformedScheme);
  for (size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(text[i])) return std::unexpected(UriError::MalformedScheme);
  }
  SipUriView view;
  view.scheme = UriScheme::from_text(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // Other schemes are not taken apart: what follows the colon is kept whole in rest, and sip stays
  // empty, which describe() uses to tell the two forms apart.
  if (view.scheme.kind() != UriScheme::Sip && view.scheme.kind() != UriScheme::Sips) {
    view.rest = rest;
    return view;
  }
  SipUriParts& parts = view.sip.emplace();
  parts.sips = view.scheme.kind() == UriScheme::Sips;
  // The first '@' is looked for before '?' and ';', so those two may stand in the user:
  // "u;x@host?h" has the user "u;x". In "a@b@c" the host part is "b@c", which is refused as a
  // name.
  size_t at = rest.find('@');
  std::string_view host_part = rest;
  if (at != std::string_view::npos) {
    std::string_view user_info = rest.substr(0, at);
    // The first colon ends the user, so "a:b:c" gives the user "a" and the password "b:c".
    size_t password_colon = user_info.find(':');
    if (password_colon == std::string_view::npos) {
      parts.user = user_info;
    } else {
      parts.user = user_info.substr(0, password_colon);
      parts.password = user_info.substr(password_colon + 1);
    }
    host_part = rest.substr(at + 1);
  }
  // Headers are cut off before parameters, so a ';' after the '?' stays in the headers.
  // "host;a:b?c:d" gives the host "host", the parameters "a:b" and the headers "c:d".
  size_t question = host_part.find('?');
  if (question != std::string_view::npos) {
    parts.headers = host_part.substr(question + 1);
    host_part = host_part.substr(0, question);
  } else {
    // An absent part is an empty slice at the end of the text, not a default view, because place()
    // tells the two apart. For "sip:host" this gives "8+0", where a default view would give
    // "null".
    parts.headers = text.substr(text.size());
  }
  size_t semicolon = host_part.find(';');
  if (semicolon != std::string_view::npos) {
    parts.params = host_part.substr(semicolon + 1);
    host_part = host_part.substr(0, semicolon);
  } else {
    // Without parameters the slice stands at the end of the host part, which is not the end of the
    // text when headers follow: in "sip:host?h" it is "8+0", just before the '?'.
    parts.params = host_part.substr(host_part.size());
  }
  auto host = parse_host(host_part);
  if (!host) return std::unexpected(host.error());
  parts.host = host->host;
  parts.port = host->port;
  return view;
}

}  // namespace reference

// A slice as its place in `text` and its length, so that two readings agree
// on where each part stands, not only on its bytes.
std::string place(std::string_view text, std::string_view part) {
  if (part.data() == nullptr) return "null";
  return std::to_string(part.data() - text.data()) + "+" + std::to_string(part.size());
}

// Keeps an absent part apart from an empty one: the user is "none" in "sip:host" but "4+0" in
// "sip:@host".
std::string place(std::string_view text, const std::optional<std::string_view>& part) {
  return part ? place(text, *part) : "none";
}

// The name is placed only for a named host, but the address bytes are written for each kind, so a
// stray byte left beside a name shows as a difference too.
std::string describe(std::string_view text, const HostPort& found) {
  std::string out = std::to_string(static_cast<int>(found.host.kind)) + " ";
  if (found.host.kind == HostKind::Name) out += place(text, found.host.name);
  for (uint8_t byte : found.host.address) out += "." + std::to_string(byte);
  out += found.port ? " port " + std::to_string(*found.port) : " no port";
  return out;
}

std::string describe(std::string_view text, const std::expected<SipUriView, UriError>& found) {
  if (!found) return "error " + std::string(uri_error_text(found.error()));
  std::string out = "scheme " + std::string(found->scheme.text()) + " ";
  if (!found->sip) return out + "rest " + place(text, found->rest);
  const SipUriParts& parts = *found->sip;
  out += parts.sips ? "sips " : "sip ";
  out += "user " + place(text, parts.user) + " password " + place(text, parts.password);
  out += " host " + describe(text, HostPort{parts.host, parts.port});
  out += " params " + place(text, parts.params) + " headers " + place(text, parts.headers);
  return out;
}

std::string describe(std::string_view text, const std::expected<HostPort, UriError>& found) {
  if (!found) return "error " + std::string(uri_error_text(found.error()));
  return describe(text, *found);
}

// Compares three entry points on the same bytes, which is why the tables also hold bare hosts such
// as "[::1]:5060". A failed ASSERT leaves only this function: the remaining comparisons of that
// text are skipped, and the caller's loop goes on.
void expect_same(std::string_view text) {
  SCOPED_TRACE(testing::PrintToString(std::string(text)));
  ASSERT_EQ(describe(text, parse_uri_view(text)), describe(text, reference::parse_uri_view(text)));
  // The reader of received bytes checks UTF-8 first.
  const auto checked = util::is_utf8(text) ? reference::parse_uri_view(text)
                                           : std::expected<SipUriView, UriError>(std::unexpected(UriError::NotUtf8));
  // The UTF-8 check wins over the others: a text with both a space and a broken sequence is
  // expected to give NotUtf8, not UnescapedByte.
  ASSERT_EQ(describe(text, parse_uri_span(text)), describe(text, checked));
  ASSERT_EQ(describe(text, parse_host(text)), describe(text, reference::parse_host(text)));
}

TEST(UriReader, ReadsEdgeCasesAsThePlainReader) {
  const char* const cases[] = {
      "sip:alice@atlanta.example.com",
      "sip:alice:secret@atlanta.example.com:5061;transport=tcp;lr?Subject=hello",
      "sip:192.0.2.1:5060;transport=tcp?Subject=x",
      "sips:[2001:db8::1]:5061;maddr=x",
      "sip:[::1",
      "sip:[::1]x",
      "sip:",
      "sip:alice@",
      "sip:host:",
      "sip:host:65536",
      "sip:-host",
      "sip:host-",
      "sip:a..b",
      "sip:.",
      "sip:host.",
      "sip:host..",
      "sip:a-.b",
      "sip:a.-b",
      "sip:a--b.c",
      "sip:ho_st",
      "sip::5060",
      "sip:256.1.1.1",
      "sip:01.1.1.1",
      "sip:host?a=1@b",
      "sip:u?x@host;p",
      "sip:u;x@host?h",
      "sip:a:b:c@host:1:2",
      "sip:a@b@c",
      "sip:host;a:b?c:d",
      "sip:host;;",
      "sip:host?",
      "sip:@host",
      "sip:user@:5060",
      "SIP:Host",
      "tel:+15550100",
      "im:x",
      "host:5060",
      "nocolon",
      ":rest",
      "s_p:host",
      "a@b:c",
      "",
      "sip:a b",
      "sip:a\tb",
      "sip:<a>",
      "sip:a\x7f",
      "s p:host",
      "sip:host:\t5",
      " atlanta.example.com:5060 ",
      "host \t:5060",
      "[::1]:5060",
  };
  for (const char* text : cases) expect_same(text);
  // Separators on each side of every block edge.
  for (size_t length = 1; length < 70; ++length) {
    // The lone bytes 0x80 and 0xC3 are not valid UTF-8 here, so they also exercise the NotUtf8
    // answer of parse_uri_span().
    for (char separator : {':', '@', '?', ';', '"', ' ', '\x7f', '\x80', '\xc3'}) {
      std::string text = "sip:" + std::string(length, 'a');
      // The middle position moves from 4 to 38 as the length grows, and the last byte from 4 to
      // 72, so both sides of offsets 16, 32, 48 and 64 are reached. The middle separator stays for
      // the second call, which then usually has two.
      text[4 + length / 2] = separator;
      expect_same(text);
      text.back() = separator;
      expect_same(text);
    }
  }
}

TEST(UriReader, ReadsRandomTextsAsThePlainReader) {
  const uint64_t seed = SeededDraws::announce_seed(0x0517);
  SCOPED_TRACE("seed " + std::to_string(seed));
  SeededDraws draws(seed);
  static constexpr std::string_view kPrefixes[] = {"sip:", "sips:", "SIP:", "tel:", "x-1:", "", "s_p:", "sip:a@"};
  static constexpr std::string_view kPieces[] = {"a",  "b",  "1",  "9",  "0",  "255", "-",  ".",  ":",  "@",
                                                 "?",  ";",  "=",  "[",  "]",  "::",  "%",  "&",  " ",  "\t",
                                                 "\"", "<",  ">",  "\x7f", "\xc3\xa9", "x.y", "192.0.2.1",
                                                 "[::1]", ":5060", "host", "\f", "\xc3", "\xff", "\xe2\x82"};
  for (int round = 0; round < 20000; ++round) {
    std::string text(kPrefixes[draws.below(std::size(kPrefixes))]);
    // One round in five may have up to 39 pieces and so span several blocks; the others have at
    // most 11.
    const size_t pieces = draws.below(draws.percent(20) ? 40 : 12);
    for (size_t i = 0; i < pieces; ++i) {
      // Mostly plain bytes, so that separators fall anywhere in a block.
      text += draws.percent(50) ? std::string_view("a") : kPieces[draws.below(std::size(kPieces))];
    }
    expect_same(text);
  }
}

// The dotted-quad reader against the C library's inet_pton, an independent
// reader of the same form (four numbers of one to three digits, each at most
// 255, no leading zero, nothing else): a table of edge cases, then 50,000
// seeded texts of digits and dots, up to 17 bytes.
void expect_ipv4_as_inet_pton(const std::string& text, size_t& accepted) {
  in_addr address{};
  // inet_pton returns 1 only for a text it accepts. It reads up to a zero byte, which neither the
  // table nor the random alphabet puts inside a text.
  const bool reference = inet_pton(AF_INET, text.c_str(), &address) == 1;
  const auto read = parse_ipv4(text);
  ASSERT_EQ(read.has_value(), reference) << '"' << text << '"';
  if (!read) return;
  ++accepted;
  // inet_pton stores the address in network order, the first number in the first byte, so
  // comparing bytes works on a machine of either byte order.
  ASSERT_EQ(std::memcmp(read->data(), &address, 4), 0) << text;
}

TEST(UriReader, ReadsDottedQuadsAsInetPton) {
  const char* const cases[] = {
      "192.0.2.1", "0.0.0.0", "255.255.255.255", "1.2.3.4", "10.0.0.10", "100.200.250.199", "",  "1",
      "1.2.3",     "1.2.3.",  "1.2.3.4.",        ".1.2.3.4", "1..2.3",   "1.2.3.4.5",       "256.1.1.1",
      "1.2.3.256", "01.2.3.4", "1.2.3.04",       "00.0.0.0", "1.2.3.000", "1000.1.1.1",     "1.2.3.4x",
      "1.2.3.-4",  "1.2.3.4 ", " 1.2.3.4",       "255.255.255.2555", "1.1.1.1111", "999.1.1.1", "1.2.3.9999",
  };
  size_t accepted = 0;
  for (const char* text : cases) expect_ipv4_as_inet_pton(text, accepted);
  EXPECT_EQ(accepted, 6u);

  const uint64_t seed = SeededDraws::announce_seed(0x1904);
  SCOPED_TRACE("seed " + std::to_string(seed));
  SeededDraws draws(seed);
  static constexpr std::string_view kBytes = "0123456789.....12a";
  size_t rounds = 0;
  // Starts the count again, so that the six quads accepted from the table do not help to meet the
  // bounds below.
  accepted = 0;
  for (; rounds < 50000; ++rounds) {
    std::string text;
    const size_t length = draws.below(18);
    for (size_t i = 0; i < length; ++i) text += kBytes[draws.below(kBytes.size())];
    // Every fourth text is a well-formed quad with one byte changed or none.
    if (rounds % 4 == 0) {
      // Numbers run from 0 to 299, so each is in range 256 times in 300 and all four about 53
      // times in 100. Of the 12,500 quads about half stay unchanged, which alone gives some 3,300
      // accepted texts, above the lower bound.
      text = std::to_string(draws.below(300)) + "." + std::to_string(draws.below(300)) + "." +
             std::to_string(draws.below(300)) + "." + std::to_string(draws.below(300));
      if (draws.percent(50)) text[draws.below(text.size())] = kBytes[draws.below(kBytes.size())];
    }
    expect_ipv4_as_inet_pton(text, accepted);
  }
  EXPECT_EQ(rounds, 50000u);
  // Both kinds of answer are well represented.
  EXPECT_GT(accepted, 2000u);
  EXPECT_LT(accepted, 25000u);
}

}  // namespace
}  // namespace tavrin::sip
