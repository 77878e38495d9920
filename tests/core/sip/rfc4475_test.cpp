// The RFC 4475 torture messages of sections 3.1.1 (valid) and 3.1.2 (invalid),
// byte for byte from data/rfc4475/. Valid messages parse under both line-ending
// rules and yield the fields the RFC names. Invalid ones are refused by the
// framing parser with a defined error, or, where the fault lies inside a header
// value that framing does not read, accepted by it and named, with its header,
// by the inbound check every received request passes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/lexical.hpp"
#include "core/sip/multipart.hpp"
#include "core/sip/raw_message.hpp"
#include "core/sip/request_check.hpp"
#include "core/sip/transport.hpp"
#include "core/sip/uri.hpp"
#include "core/sip/via.hpp"

namespace tavrin::sip {
namespace {

// Binary mode keeps CR LF pairs, NULs and high octets as they are on disk, which the size and
// offset checks below depend on. A file that cannot be opened is recorded as a failure and read as
// an empty string, so the caller still goes on.
std::string torture_file(std::string_view name) {
  std::string path = std::string(TAVRIN_TEST_DATA_DIR) + "/rfc4475/" + std::string(name) + ".sip";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes are kept beside the result because a refused message leaves only an error, and
// expected_framing_text still needs the text to work out offsets.
struct Parsed {
  std::shared_ptr<const std::string> bytes;
  std::expected<RawMessage, FramingError> message;
};

// Lenient is the default, so a test that wants the strict rule has to ask for it.
Parsed parse_file(std::string_view name, LineEndings rule = LineEndings::Lenient) {
  std::vector<HeaderField> fields;
  auto bytes = std::make_shared<const std::string>(torture_file(name));
  auto message = RawMessage::parse(bytes, ParseLimits::defaults(), rule, fields);
  return {bytes, std::move(message)};
}

// Empty elements are kept, and the order is that of the message. The views own no bytes, so
// callers keep their Parsed in scope while they use them.
std::vector<std::string_view> elements(const RawMessage& message, HeaderKind kind) {
  std::vector<std::string_view> out;
  HeaderElements walk(message, kind);
  while (auto element = walk.next()) out.push_back(*element);
  return out;
}

// An element that does not parse is reported and left out, so the result can be shorter than the
// header list. Tests that index into it assert the size first.
std::vector<Via> vias_of(const RawMessage& message) {
  std::vector<Via> vias;
  for (std::string_view element : elements(message, HeaderKind::Via)) {
    auto via = parse_via(element);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a Via that parsed.
    EXPECT_TRUE(via) << element << ": " << via.error().text();
    if (via) vias.push_back(*via);
  }
  return vias;
}

// The URI between the angle brackets of a name-addr value.
std::string_view bracketed(std::string_view value) {
  // For "a<sip:b>" open is 1 and close is 7, so the result is the 5 bytes from offset 2, "sip:b".
  // The first "<" counts even inside a quoted display name, so the name must not hold one. A value
  // lacking either bracket gives an empty view.
  size_t open = value.find('<');
  size_t close = value.find('>', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return {};
  return value.substr(open + 1, close - open - 1);
}

// A text that does not parse is recorded as a failure, and a SipUri made from the raw text is
// returned so that there is still a value to hand back.
SipUri uri_of(std::string_view text) {
  auto uri = SipUri::parse(text);
  EXPECT_TRUE(uri) << text << ": " << uri_error_text(uri.error());
  return uri ? *uri : SipUri::from_text(std::string(text));
}

// The unquoted tag parameter of a From or To value.
std::string tag_of(std::string_view value) {
  auto tag = find_param(split_params(value).params, "tag");
  return tag ? tag->into_string() : std::string("<none>");
}

std::string repeat(std::string_view text, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += text;
  return out;
}

// Gives the first match, so the line text must not occur earlier in the file. When it is absent,
// the failure is recorded and the cast npos is returned, which matches no real offset.
uint32_t offset_of(const std::string& bytes, std::string_view line) {
  size_t at = bytes.find(line);
  EXPECT_NE(at, std::string::npos) << line;
  return static_cast<uint32_t>(at);
}

// Two tests walk this list, one for framing and one for the inbound check. The last two entries,
// unreason and noreason, are responses, so both tests cover status lines as well.
const char* const kValid[] = {"wsinv",   "intmeth", "esc01",      "escnull", "esc02",    "lwsdisp",  "longreq",
                              "dblreq",  "semiuri", "transports", "mpart01", "unreason", "noreason"};

TEST(Rfc4475Valid, EveryMessageParsesUnderBothRulesAndItsViasRead) {
  for (const char* name : kValid) {
    SCOPED_TRACE(name);
    auto lenient = parse_file(name, LineEndings::Lenient);
    ASSERT_TRUE(lenient.message) << lenient.message.error().text();
    auto strict = parse_file(name, LineEndings::Strict);
    ASSERT_TRUE(strict.message) << strict.message.error().text();
    // Both rules succeeding is not enough: a different header count or body would mean that they
    // place the borders of the message differently.
    EXPECT_EQ(lenient.message->headers().size(), strict.message->headers().size());
    EXPECT_EQ(lenient.message->body(), strict.message->body());
    EXPECT_FALSE(vias_of(*lenient.message).empty());
    for (const HeaderField& field : lenient.message->headers()) {
      // Extension headers such as NewFangledHeader in wsinv must get a kind too, so the lookup may
      // fail only on something that is not a name.
      EXPECT_TRUE(header_kind_from_name(lenient.message->name_of(field))) << lenient.message->name_of(field);
    }
  }
}

TEST(Rfc4475Valid, ShortTortuousInvite) {
  auto parsed = parse_file("wsinv");
  ASSERT_TRUE(parsed.message);
  const RawMessage& m = *parsed.message;
  EXPECT_EQ(m.request_method(), Method(Method::Invite));
  SipUri target = uri_of(m.request_uri_text());
  EXPECT_EQ(target.parts()->user, "vivekg");
  EXPECT_EQ(target.parts()->host.text(), "chair-dnrc.example.com");
  EXPECT_TRUE(target.has_param("unknownparam"));

  EXPECT_EQ(tag_of(*first_header_value(m, HeaderKind::To)), "1918181833n");
  // This To has no angle brackets, so what follows the semicolon belongs to the header and not to
  // the URI. The tag is therefore missing from the value.
  EXPECT_EQ(split_params(*first_header_value(m, HeaderKind::To)).value, "sip:vivekg@chair-dnrc.example.com");
  auto from = split_params(*first_header_value(m, HeaderKind::From));
  // Without the C++ escaping, the display name ends in an escaped backslash, an escaped quote and
  // then the closing quote. split_params must step over both escapes to find where the quoted
  // string ends, and it leaves them and the run of spaces as written.
  EXPECT_EQ(from.value, "\"J Rosenberg \\\\\\\"\"       <sip:jdrosen@example.com>");
  EXPECT_EQ(tag_of(*first_header_value(m, HeaderKind::From)), "98asjd8");
  // Header values are compared as text, so the leading zeros stay. Turning them into a number is
  // the job of parse_decimal_u32.
  EXPECT_EQ(first_header_value(m, HeaderKind::MaxForwards), "0068");
  EXPECT_EQ(first_header_value(m, HeaderKind::CallId), "wsinv.ndaksdj@192.0.2.1");
  // Stored values keep their folds, as the NewFangledHeader check below shows, so CSeq is unfolded
  // before it is compared.
  EXPECT_EQ(unfold(*first_header_value(m, HeaderKind::CSeq)).view(), "0009 INVITE");
  // A header that is present but empty yields an empty value. A missing one would yield an empty
  // optional, which does not compare equal to "".
  EXPECT_EQ(first_header_value(m, HeaderKind::Subject), "");
  EXPECT_EQ(m.header_by_name("NewFangledHeader"), "newfangled value\r\n continued newfangled value");
  // Commas alone separate the elements, so ";;,,;;,;" gives four, and the empty one between the
  // adjacent commas is not dropped.
  EXPECT_EQ(elements(m, HeaderKind::other("UnknownHeaderWithUnusualValue")),
            (std::vector<std::string_view>{";;", "", ";;", ";"}));
  EXPECT_EQ(elements(m, HeaderKind::Route),
            (std::vector<std::string_view>{"<sip:services.example.com;lr;unknownwith=value;unknown-no-value>"}));

  auto vias = vias_of(m);
  ASSERT_EQ(vias.size(), 3u);
  const char* const transports[] = {"UDP", "TCP", "UDP"};
  const char* const hosts[] = {"192.0.2.2", "spindle.example.com", "192.168.255.111"};
  const char* const branches[] = {"390skdjuw", "z9hG4bK9ikj8", "z9hG4bK30239"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(vias[i].protocol_name, "SIP");
    EXPECT_EQ(vias[i].protocol_version, "2.0");
    EXPECT_EQ(vias[i].transport, transports[i]);
    EXPECT_EQ(vias[i].host.text(), hosts[i]);
    EXPECT_FALSE(vias[i].port);
    // The first branch lacks the z9hG4bK prefix that RFC 3261 gives its branches. The parser still
    // returns it as written and leaves its meaning to the caller.
    EXPECT_EQ(vias[i].branch()->view(), branches[i]);
  }

  auto contacts = elements(m, HeaderKind::Contact);
  ASSERT_EQ(contacts.size(), 1u);
  auto contact = split_params(contacts[0]);
  // The escaped quotes do not end the display name, so the parameters are looked for only after
  // the closing angle bracket.
  EXPECT_EQ(contact.value, "\"Quoted string \\\"\\\"\" <sip:jdrosen@example.com>");
  EXPECT_EQ(find_param(contact.params, "newparam")->view(), "newvalue");
  EXPECT_TRUE(has_param(contact.params, "secondparam"));
  EXPECT_EQ(find_param(contact.params, "q")->view(), "0.33");
  EXPECT_EQ(first_header_value(m, HeaderKind::ContentType), "application/sdp");
  EXPECT_EQ(m.body().size(), 150u);
  EXPECT_TRUE(m.body().starts_with("v=0\r\n"));
}

TEST(Rfc4475Valid, WideRangeOfValidCharacters) {
  auto parsed = parse_file("intmeth");
  ASSERT_TRUE(parsed.message);
  const RawMessage& m = *parsed.message;
  // This name uses all ten punctuation marks that a SIP token allows next to letters and digits.
  // Narrowing the token table by one of them would make framing refuse the message.
  const std::string_view method = "!interesting-Method0123456789_*+`.%indeed'~";
  EXPECT_EQ(m.request_method(), Method::parse(method));
  EXPECT_EQ(m.request_method()->text(), method);
  EXPECT_EQ(unfold(*first_header_value(m, HeaderKind::CSeq)).view(), std::string("139122385 ") + std::string(method));

  SipUri target = uri_of(m.request_uri_text());
  // The user part holds "/", "?" and ";", so the text before "@" must be split off before
  // parameters or headers are looked for. Otherwise ";;*" would be taken for parameters, which the
  // empty param_text below rules out.
  EXPECT_EQ(target.parts()->user, "1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*");
  EXPECT_EQ(target.parts()->password, "&it+has=1,weird!*pas$wo~d_too.(doesn't-it)");
  EXPECT_EQ(target.parts()->host.text(), "example.com");
  EXPECT_EQ(target.param_text(), "");

  auto vias = vias_of(m);
  ASSERT_EQ(vias.size(), 1u);
  EXPECT_EQ(vias[0].branch()->view(), "z9hG4bK-.!%66*_+`'~");

  std::string_view to = *first_header_value(m, HeaderKind::To);
  // The length is given because the literal holds a NUL, where a view made from a plain C string
  // would end. It counts 1 for the quote, 6 for the BEL group and 7 for each of the other two with
  // their leading space, 21 in all, and so stops just before the closing quote.
  EXPECT_EQ(to.substr(0, 21), std::string_view("\"BEL:\\\x07 NUL:\\\0 DEL:\\\x7f\"", 21));
  EXPECT_EQ(uri_of(bracketed(to)).parts()->user, "1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*");
  std::string_view from = *first_header_value(m, HeaderKind::From);
  auto from_params = split_params(from).params;
  // Octets above 0x7F are passed through unchanged in a parameter value, without quotes around
  // them.
  EXPECT_EQ(find_param(from_params, "fromParam''~+*_!.-%")->view(),
            "\xD1\x80\xD0\xB0\xD0\xB1\xD0\xBE\xD1\x82\xD0\xB0\xD1\x8E\xD1\x89\xD0\xB8\xD0\xB9");
  EXPECT_EQ(tag_of(from), "_token~1'+`*%!-.");
  EXPECT_EQ(first_header_value(m, HeaderKind::CallId), "intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{");
  EXPECT_EQ(first_header_value(m, HeaderKind::MaxForwards), "255");
  // The value opens with EF BB BF, the UTF-8 byte order mark, which must not be trimmed away like
  // whitespace.
  EXPECT_EQ(m.header_by_name("extensionHeader-!.%*+_`'~"), "\xEF\xBB\xBF\xE5\xA4\xA7\xE5\x81\x9C\xE9\x9B\xBB");
  EXPECT_EQ(m.body(), "");
}

TEST(Rfc4475Valid, PercentEscapes) {
  auto esc01 = parse_file("esc01");
  ASSERT_TRUE(esc01.message);
  const RawMessage& m = *esc01.message;
  SipUri target = uri_of(m.request_uri_text());
  EXPECT_EQ(target.parts()->user, "sips%3Auser%40example.com");
  EXPECT_EQ(percent_decode(*target.parts()->user).view(), "sips:user@example.com");
  EXPECT_EQ(target.parts()->host.text(), "example.net");
  EXPECT_TRUE(SipUri::equivalent(uri_of(*first_header_value(m, HeaderKind::To)), uri_of("sip:user@example.com")));
  EXPECT_EQ(percent_decode(*uri_of(bracketed(*first_header_value(m, HeaderKind::From))).parts()->user).view(),
            "I have spaces");
  SipUri contact = uri_of(bracketed(*first_header_value(m, HeaderKind::Contact)));
  // One decoding turns "value%25%34%31" into "value%41", because %25 is "%", %34 is "4" and %31 is
  // "1". A second pass would make it "valueA", a different parameter.
  EXPECT_TRUE(SipUri::equivalent(contact, uri_of("sip:caller@host5.example.net;lr;name=value%25%34%31")));
  // The lookup treats a one-letter form and the full name as the same header, so callers need to
  // ask only once.
  EXPECT_EQ(m.header_by_name("Call-ID"), "esc01.239409asdfakjkn23onasd0-3234");  // written "i"
  EXPECT_EQ(m.header_by_name("Content-Type"), "application/sdp");                // written "C"
  EXPECT_EQ(m.body().size(), 150u);

  auto escnull = parse_file("escnull");
  ASSERT_TRUE(escnull.message);
  SipUri to = uri_of(*first_header_value(*escnull.message, HeaderKind::To));
  // The escaped NUL becomes a real zero byte in the middle: 5 bytes, 1 and 5 make 11. The length
  // must be spelled out, or the expected view would end at "null-".
  EXPECT_EQ(percent_decode(*to.parts()->user).view(), std::string_view("null-\0-null", 11));
  auto contacts = elements(*escnull.message, HeaderKind::Contact);
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(percent_decode(*uri_of(bracketed(contacts[0])).parts()->user).view(), std::string_view("\0", 1));
  EXPECT_EQ(percent_decode(*uri_of(bracketed(contacts[1])).parts()->user).view(), std::string_view("\0\0", 2));
  EXPECT_EQ(first_header_value(*escnull.message, HeaderKind::ContentLength), "0");  // written "L:0"

  // A % outside the escaped rule is just a byte: the method is an extension,
  // "C%6Fntact" is not Contact, and the branch keeps its %.
  auto esc02 = parse_file("esc02");
  ASSERT_TRUE(esc02.message);
  EXPECT_TRUE(esc02.message->request_method()->is(Method::Extension));
  // Decoded, this would read REGISTER, as %47 is "G" and %45 is "E". A reader that decodes methods
  // would handle the request as a registration.
  EXPECT_EQ(esc02.message->request_method()->text(), "RE%47IST%45R");
  EXPECT_EQ(esc02.message->count_headers(HeaderKind::Contact), 2u);
  EXPECT_EQ(esc02.message->header_by_name("C%6Fntact"), "<sip:alias2@host2.example.com>");
  EXPECT_EQ(vias_of(*esc02.message)[0].branch()->view(), "z9hG4bK209%fzsnel234");
  EXPECT_EQ(first_header_value(*esc02.message, HeaderKind::To), "\"%Z%45\" <sip:resource@example.com>");
}

TEST(Rfc4475Valid, NoSpaceBeforeAngleBracketAndLongValues) {
  auto lwsdisp = parse_file("lwsdisp");
  ASSERT_TRUE(lwsdisp.message);
  std::string_view from = *first_header_value(*lwsdisp.message, HeaderKind::From);
  // With no space before "<", the display name and the bracketed URI stay joined in the value. The
  // "<" alone marks where the name ends.
  EXPECT_EQ(split_params(from).value, "caller<sip:caller@example.com>");
  EXPECT_EQ(tag_of(from), "323");
  EXPECT_EQ(uri_of(bracketed(from)).parts()->user, "caller");

  auto longreq = parse_file("longreq");
  ASSERT_TRUE(longreq.message);
  const RawMessage& m = *longreq.message;
  auto vias = vias_of(m);
  ASSERT_EQ(vias.size(), 34u);
  for (size_t i = 0; i < 33; ++i) {
    // The hosts count down as the index goes up: index 0 is sip33 and index 32 is sip1. The 34th
    // Via breaks the pattern and is checked after the loop.
    EXPECT_EQ(vias[i].host.text(), "sip" + std::to_string(33 - i) + ".example.com");
    EXPECT_EQ(vias[i].transport, "TCP");
  }
  EXPECT_EQ(vias[33].host.text(), "host.example.com");
  // 4 + 200 + 11 characters make a branch of 215, so a fixed buffer or a short limit on parameter
  // values would show here.
  EXPECT_EQ(vias[33].branch()->view(), "very" + repeat("long", 50) + "branchvalue");
  SipUri to = uri_of(bracketed(*first_header_value(m, HeaderKind::To)));
  EXPECT_EQ(to.parts()->port, 6000);
  EXPECT_TRUE(to.has_param("unknownparam1"));
  EXPECT_TRUE(to.has_param("very" + repeat("long", 25) + "ParameterNameWithNoValue"));
  // Searching with the leading ";" and the trailing "=shortvalue;" pins the whole name, so a
  // shortened or joined parameter would not match.
  EXPECT_NE(to.param_text().find(";longparam" + repeat("name", 25) + "=shortvalue;"), std::string_view::npos);
  // "F" is the one-letter form of From, so the lookup works from the short name as well as from
  // the full one.
  std::string tag = tag_of(*m.header_by_name("F"));
  // 2 + 150 + 3 gives 155 characters. Together with the checks on both ends below, this catches a
  // tag cut short without spelling it all out.
  EXPECT_EQ(tag.size(), 2u + 150u + 3u);
  EXPECT_TRUE(tag.starts_with("12982982") && tag.ends_with("982424"));
  EXPECT_EQ(first_header_value(m, HeaderKind::CallId)->size(), 8u + 3u + 120u + 10u);
  auto unknown = m.header_by_name("Unknown-" + repeat("Long", 20) + "-Name");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(has_param(split_params(*unknown).params, "unknown-" + repeat("long", 20) + "-parameter-name"));
  EXPECT_EQ(first_header_value(m, HeaderKind::ContentLength), "150");
  EXPECT_EQ(m.body().size(), 150u);
}

TEST(Rfc4475Valid, ExtraOctetsAfterTheDeclaredBodyStayOutsideIt) {
  auto parsed = parse_file("dblreq");
  ASSERT_TRUE(parsed.message);
  const RawMessage& m = *parsed.message;
  EXPECT_EQ(m.request_method(), Method(Method::Register));
  EXPECT_EQ(m.body(), "");
  // The headers of the INVITE that follows in the same buffer must not be added to these eight.
  EXPECT_EQ(m.headers().size(), 8u);
  // body_span holds offsets into bytes(), so its end marks where this message stops. The remaining
  // octets stay readable from there, although they are not part of the body.
  EXPECT_TRUE(m.bytes().substr(m.body_span().end).starts_with("\r\nINVITE sip:joe@example.com SIP/2.0\r\n"));
  EXPECT_EQ(m.header_by_name("Call-ID"), "dblreq.0ha0isndaksdj99sdfafnl3lk233412");  // written "I"
  EXPECT_EQ(m.count_headers(HeaderKind::ContentType), 0u);
}

TEST(Rfc4475Valid, SemicolonsInUserPartAndFoldedAccept) {
  auto parsed = parse_file("semiuri");
  ASSERT_TRUE(parsed.message);
  SipUri target = uri_of(parsed.message->request_uri_text());
  // The semicolon stands before the "@", so "par" is part of the user and not a URI parameter. The
  // %40 stays escaped, because decoding it would add a second "@".
  EXPECT_EQ(target.parts()->user, "user;par=u%40example.net");
  EXPECT_EQ(target.parts()->host.text(), "example.com");
  EXPECT_EQ(target.param_text(), "");
  EXPECT_FALSE(target.has_param("par"));
  EXPECT_EQ(elements(*parsed.message, HeaderKind::Accept),
            (std::vector<std::string_view>{"application/sdp", "application/pkcs7-mime", "multipart/mixed",
                                           "multipart/signed", "message/sip", "message/sipfrag"}));
}

TEST(Rfc4475Valid, VariedAndUnknownTransports) {
  auto parsed = parse_file("transports");
  ASSERT_TRUE(parsed.message);
  auto vias = vias_of(*parsed.message);
  ASSERT_EQ(vias.size(), 5u);
  // Both arrays are indexed in step with the Vias, from top to bottom.
  const char* const names[] = {"UDP", "SCTP", "TLS", "UNKNOWN", "TCP"};
  const std::optional<TransportProtocol> known[] = {TransportProtocol::Udp, std::nullopt, TransportProtocol::Tls,
                                                    std::nullopt, TransportProtocol::Tcp};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(vias[i].transport, names[i]);
    EXPECT_EQ(vias[i].host.text(), "t" + std::to_string(i + 1) + ".example.com");
    // A transport that parse_transport_token does not know gives nullopt, yet the Via still parses
    // and keeps the token. SCTP is such a case here, just like UNKNOWN.
    EXPECT_EQ(parse_transport_token(vias[i].transport), known[i]);
  }
  EXPECT_EQ(first_header_value(*parsed.message, HeaderKind::CallId), "transports.kijh4akdnaqjkwendsasfdj");
}

TEST(Rfc4475Valid, MultipartBodyWithBinaryOctetsIsFramedByContentLength) {
  auto parsed = parse_file("mpart01");
  ASSERT_TRUE(parsed.message);
  const RawMessage& m = *parsed.message;
  EXPECT_EQ(m.request_method(), Method(Method::Message));
  EXPECT_EQ(m.body().size(), 553u);
  EXPECT_EQ(m.body_span().end, m.bytes().size());
  // The first delimiter opens the body, so no CR LF stands before it as it does before the later
  // ones. The multipart reader has to accept both.
  EXPECT_TRUE(m.body().starts_with("--7a9cbec02ceef655\r\nContent-Type: text/plain\r\n"));
  EXPECT_TRUE(m.body().ends_with("\xD0\x05\r\n--7a9cbec02ceef655--\r\n"));
  // The multipart reader finds the two parts; the second is the whole DER
  // object (a SEQUENCE of 0x152 bytes after its 4-byte head), binary octets,
  // NULs and CR LF pairs inside it included.
  auto content_type = m.content_type();
  ASSERT_TRUE(content_type);
  auto multipart = parse_multipart_body(*content_type, m.body());
  ASSERT_TRUE(multipart) << multipart.error().text();
  ASSERT_EQ(multipart->parts.size(), 2u);
  EXPECT_TRUE(multipart->parts[0].content_type->matches("text", "plain"));
  // The CR LF before the next delimiter belongs to that delimiter, so it is not part of the
  // "Hello" body.
  EXPECT_EQ(multipart->parts[0].body, "Hello");
  const BodyPart& signature = multipart->parts[1];
  EXPECT_TRUE(signature.content_type->matches("application", "octet-stream"));
  // 0x152 is 338, so the part is 342 bytes long. The size is asserted first, since a part cut at a
  // NUL or at an inner CR LF would come out shorter.
  ASSERT_EQ(signature.body.size(), 4u + 0x152u);
  EXPECT_TRUE(signature.body.starts_with("\x30\x82\x01\x52"));
  EXPECT_TRUE(signature.body.ends_with("\xD0\x05"));
  // The length 3 is needed because the middle byte is a NUL. Finding the sequence shows that the
  // octets after a zero byte are kept.
  EXPECT_NE(signature.body.find(std::string_view("\x95\x00\x71", 3)), std::string_view::npos);
  EXPECT_EQ(first_header_value(m, HeaderKind::ContentType), "multipart/mixed;boundary=7a9cbec02ceef655");
  auto vias = vias_of(m);
  ASSERT_EQ(vias.size(), 1u);
  EXPECT_EQ(vias[0].port, 5070);
  EXPECT_EQ(vias[0].rport()->kind, Rport::Requested);
  EXPECT_EQ(uri_of(bracketed(*first_header_value(m, HeaderKind::Route))).parts()->port, 5080);
  EXPECT_EQ(first_header_value(m, HeaderKind::Identity)->size(), 172u);
}

TEST(Rfc4475Valid, UnusualAndEmptyReasonPhrases) {
  auto unreason = parse_file("unreason");
  ASSERT_TRUE(unreason.message);
  EXPECT_EQ(unreason.message->status()->value, 200);
  // The phrase is free text, so digits, "*", "=" and raw UTF-8 come back unchanged and without any
  // decoding.
  EXPECT_EQ(unreason.message->reason(),
            "= 2**3 * 5**2 \xD0\xBD\xD0\xBE \xD1\x81\xD1\x82\xD0\xBE \xD0\xB4\xD0\xB5\xD0\xB2\xD1\x8F\xD0\xBD\xD0\xBE"
            "\xD1\x81\xD1\x82\xD0\xBE \xD0\xB4\xD0\xB5\xD0\xB2\xD1\x8F\xD1\x82\xD1\x8C - \xD0\xBF\xD1\x80\xD0\xBE"
            "\xD1\x81\xD1\x82\xD0\xBE\xD0\xB5");
  EXPECT_EQ(unreason.message->body().size(), 154u);

  auto noreason = parse_file("noreason");
  ASSERT_TRUE(noreason.message);
  EXPECT_EQ(noreason.message->status()->value, 100);
  // An empty reason phrase is allowed and is not a framing error. The code 100 is still read.
  EXPECT_EQ(noreason.message->reason(), "");
  EXPECT_EQ(tag_of(*first_header_value(*noreason.message, HeaderKind::To)), "902jndnke3");
}

// Where an invalid message is caught. Framing refuses what breaks the start
// line, the end of the head or Content-Length. Every other fault lies inside a
// header value that framing does not read, and the inbound check every
// received request passes (validate_request_headers) names it with its header.
struct InvalidCase {
  const char* name;
  const char* framing;  // the framing error's text, or null when framing accepts
  const char* header;   // for the inbound check: the header it names
  // The default lets rows with a framing error leave the field out. It is not compared for them,
  // because the loop moves on before the inbound check.
  HeaderError fault = HeaderError(HeaderError::Missing);
};

// Call this only for rows with a framing text, since a std::string cannot be built from a null
// pointer.
std::string expected_framing_text(const InvalidCase& c, const std::string& bytes) {
  std::string text = c.framing;
  // "@line" stands for the offset of the header line holding that text.
  if (size_t at = text.find('@'); at != std::string::npos) {
    // Everything after "@" is taken as the line to find, so the marker must come last in the text.
    // For ncl the line is "Content-Length: -999", and "@" and the line together are replaced by
    // its decimal offset in the file.
    std::string line = text.substr(at + 1);
    text = text.substr(0, at) + std::to_string(offset_of(bytes, line));
  }
  return text;
}

// A row gives either a framing text, or a header and its fault. The inbound check reports one
// fault per message, so scalar02 and scalarlg expect CSeq even though a second header overflows
// too. Changing the order of the checks would change these rows.
const InvalidCase kInvalid[] = {
    {"badinv01", nullptr, "Via", HeaderError::malformed("Via has no sent-protocol")},  // ;;,;,,
    {"clerr", "Content-Length says 9999, 154 available", nullptr},
    {"ncl", "malformed header line at @Content-Length: -999", nullptr},
    {"scalar02", nullptr, "CSeq", HeaderError(HeaderError::OutOfRange)},  // CSeq and Expires overflow
    {"scalarlg", nullptr, "CSeq", HeaderError(HeaderError::OutOfRange)},  // CSeq and Retry-After overflow
    {"quotbal", nullptr, "To", HeaderError::malformed("unterminated quoted string")},
    {"ltgtruri", "malformed start line at 0", nullptr},
    {"lwsruri", "malformed start line at 0", nullptr},
    {"lwsstart", "malformed start line at 0", nullptr},
    {"trws", "malformed start line at 0", nullptr},
    {"escruri", nullptr, "Request-URI", HeaderError::malformed("a Request-URI carries no headers")},
    {"baddate", nullptr, "Date", HeaderError::malformed("Date is GMT or nothing")},  // "EST"
    {"regbadct", nullptr, "Contact",
     HeaderError::malformed("an addr-spec with a comma or a question mark needs angle brackets")},
    {"badaspec", nullptr, "To", HeaderError::malformed("whitespace inside the addr-spec")},
    // The archive's baddn ends without the empty line that closes a head;
    // FaultsInsideValuesAsTheReadersSeeThem reads its display names.
    {"baddn", "headers are not terminated by an empty line", nullptr},
    {"badvers", "malformed start line at 0", nullptr},
    {"mismatch01", nullptr, "CSeq", HeaderError::malformed("CSeq names a different method than the start line")},
    {"mismatch02", nullptr, "CSeq", HeaderError::malformed("CSeq names a different method than the start line")},
    {"bigcode", "malformed start line at 0", nullptr},
};

TEST(Rfc4475Invalid, EachIsRefusedWhereItsFaultIsRead) {
  for (const InvalidCase& c : kInvalid) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_file(c.name);
    if (c.framing != nullptr) {
      ASSERT_FALSE(parsed.message);
      EXPECT_EQ(parsed.message.error().text(), expected_framing_text(c, *parsed.bytes));
      auto strict = parse_file(c.name, LineEndings::Strict);
      ASSERT_FALSE(strict.message);
      // The strict rule must give the very same error, not just refuse as well, so the choice of
      // line endings does not change the diagnosis.
      EXPECT_EQ(strict.message.error(), parsed.message.error());
      // A refused message has no headers to check, so the inbound check is skipped for these rows.
      continue;
    }
    ASSERT_TRUE(parsed.message) << parsed.message.error().text();
    auto checked = validate_request_headers(*parsed.message);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().header, c.header);
    EXPECT_EQ(checked.error().error, c.fault) << checked.error().error.text();
  }
}

// The counterpart of the table above: tightening a header rule must not make the inbound check
// refuse one of the valid messages.
TEST(Rfc4475Valid, EveryMessagePassesTheInboundCheck) {
  for (const char* name : kValid) {
    SCOPED_TRACE(name);
    auto parsed = parse_file(name);
    ASSERT_TRUE(parsed.message);
    auto checked = validate_request_headers(*parsed.message);
    EXPECT_TRUE(checked) << checked.error().header << ": " << checked.error().error.text();
  }
}

TEST(Rfc4475Invalid, FaultsInsideValuesAsTheReadersSeeThem) {
  // badinv01: the Via field splits into "SIP/2.0/UDP 192.0.2.15;;", ";", ""
  // and ""; the first reads, the others have no sent-protocol.
  auto badinv01 = parse_file("badinv01");
  ASSERT_TRUE(badinv01.message);
  auto vias = elements(*badinv01.message, HeaderKind::Via);
  ASSERT_EQ(vias.size(), 4u);
  // The empty parameters left by ";;" do not stop the first element from being read.
  EXPECT_EQ(parse_via(vias[0])->host.text(), "192.0.2.15");
  for (size_t i = 1; i < vias.size(); ++i) {
    EXPECT_EQ(parse_via(vias[i]).error(), HeaderError::malformed("Via has no sent-protocol"));
  }
  EXPECT_EQ(badinv01.message->body().size(), 152u);

  // scalar02 and scalarlg: the numbers are read as decimals that do not fit.
  auto scalar02 = parse_file("scalar02");
  ASSERT_TRUE(scalar02.message);
  auto expires = parse_decimal_u32(*first_header_value(*scalar02.message, HeaderKind::Expires));
  ASSERT_TRUE(expires);
  // Too large a number is still a successful read: the digits are counted and fits is false. The
  // largest 32-bit value, 4294967295, has 10 digits, far from the 101 here. Callers must look at
  // fits before they use value.
  EXPECT_EQ(expires->digits, 101u);
  EXPECT_FALSE(expires->fits);
  // 300 fits in 32 bits, so this reader accepts it, although RFC 3261 limits Max-Forwards to 255.
  // Ranges tied to one header have to be checked elsewhere.
  EXPECT_EQ(parse_decimal_u32(*first_header_value(*scalar02.message, HeaderKind::MaxForwards))->value, 300u);
  auto scalarlg = parse_file("scalarlg");
  ASSERT_TRUE(scalarlg.message);
  EXPECT_EQ(scalarlg.message->status()->value, 503);
  EXPECT_FALSE(parse_decimal_u32(*first_header_value(*scalarlg.message, HeaderKind::RetryAfter))->fits);

  // quotbal: the opening quote never closes, so no ";" or "," in the To value
  // is a separator and the URI sits inside the unclosed quoted string.
  auto quotbal = parse_file("quotbal");
  ASSERT_TRUE(quotbal.message);
  std::string_view to = *first_header_value(*quotbal.message, HeaderKind::To);
  EXPECT_FALSE(is_quoted_string(to));
  EXPECT_EQ(split_params(to).value, to);

  // badaspec: the URI between the brackets holds spaces.
  auto badaspec = parse_file("badaspec");
  ASSERT_TRUE(badaspec.message);
  EXPECT_EQ(SipUri::parse(bracketed(*first_header_value(*badaspec.message, HeaderKind::To))).error(),
            UriError::UnescapedByte);
  // Trimming is enough to make it parse, so the spaces stand only at the ends of the URI and not
  // inside it.
  EXPECT_TRUE(SipUri::parse(trim(bracketed(*first_header_value(*badaspec.message, HeaderKind::To)))));

  // baddn, with the empty line that ends a head added: the unquoted comma
  // splits a single From value into two elements, and the inbound check
  // refuses the display name.
  std::vector<HeaderField> baddn_fields;
  // One CR LF is enough: the last header line already ends with its own, so the added pair forms
  // the empty line that closes the head.
  auto baddn = RawMessage::parse(std::make_shared<const std::string>(torture_file("baddn") + "\r\n"),
                                 ParseLimits::defaults(), LineEndings::Strict, baddn_fields);
  ASSERT_TRUE(baddn);
  // Splitting into elements knows nothing of display names, so the name is cut at its comma and
  // the tag goes with the second element.
  EXPECT_EQ(elements(*baddn, HeaderKind::From),
            (std::vector<std::string_view>{"Bell", "Alexander <sip:a.g.bell@example.com>;tag=43"}));
  auto baddn_checked = validate_request_headers(*baddn);
  ASSERT_FALSE(baddn_checked);
  EXPECT_EQ(baddn_checked.error(),
            (RequestFault{HeaderError::malformed("display name is neither a token run nor a quoted string"), "From"}));

  // escruri: the Request-URI carries a Route header; as a request target it
  // has none.
  auto escruri = parse_file("escruri");
  ASSERT_TRUE(escruri.message);
  SipUri target = uri_of(escruri.message->request_uri_text());
  // The walker reads the text after the URI's "?". It hands out values still escaped, so the
  // caller decodes each one after the split.
  UriHeaders headers(target.header_text());
  auto route = headers.next();
  ASSERT_TRUE(route);
  EXPECT_EQ(route->name, "Route");
  EXPECT_EQ(percent_decode(route->value).view(), "<sip:example.com>");
  // request_target drops the headers, so a Route smuggled into the URI does not reach the request
  // line that is built from it.
  EXPECT_EQ(target.request_target().text(), "sip:user@example.com");

  // mismatch01 and mismatch02: the start line and CSeq name different methods.
  for (const char* name : {"mismatch01", "mismatch02"}) {
    SCOPED_TRACE(name);
    auto parsed = parse_file(name);
    ASSERT_TRUE(parsed.message);
    // The result of unfold is a temporary, so it is turned into an owned string. A view kept past
    // the end of this statement could dangle.
    std::string cseq = unfold(*first_header_value(*parsed.message, HeaderKind::CSeq)).into_string();
    EXPECT_EQ(cseq, "8 INVITE");
    EXPECT_NE(parsed.message->request_method()->text(), "INVITE");
  }

  // badvers: only the Via holds another version, which the Via parser keeps.
  std::string badvers = torture_file("badvers");
  // Framing refuses badvers at its start line, so there is no message to take the Via from, and
  // the parser is given the value directly.
  auto via = parse_via("SIP/7.0/UDP c.example.com;branch=z9hG4bKkdjuw");
  ASSERT_TRUE(via);
  EXPECT_EQ(via->protocol_version, "7.0");
  // The line break right after the version picks out the start line, since in a Via the version is
  // followed by "/UDP".
  EXPECT_NE(badvers.find("SIP/7.0\r\n"), std::string::npos);
}

TEST(Rfc4475, TheForgivingHeadReaderAnswersEveryRequestWithItsKeyFields) {
  // The reader behind stateless 400 answers: it reads every torture request
  // that has a request line, and keeps Via, From, To, Call-ID and CSeq only.
  for (const char* name : {"badinv01", "clerr", "ncl", "scalar02", "quotbal", "escruri", "baddate", "regbadct",
                           "badaspec", "baddn", "mismatch01", "mismatch02", "wsinv", "longreq", "intmeth"}) {
    SCOPED_TRACE(name);
    std::vector<HeaderField> fields;
    auto bytes = std::make_shared<const std::string>(torture_file(name));
    // clerr, ncl and baddn are refused by RawMessage::parse but must be read here, so this reader
    // cannot depend on a valid Content-Length or on the empty line after the head.
    auto head = RawMessage::parse_request_head_lenient(bytes, 64, fields);
    ASSERT_TRUE(head);
    EXPECT_TRUE(first_header_value(*head, HeaderKind::CallId));
    EXPECT_TRUE(first_header_value(*head, HeaderKind::CSeq));
    // wsinv carries a Content-Type, so a count of zero shows that the other headers are really
    // left out and not merely absent.
    EXPECT_EQ(head->count_headers(HeaderKind::ContentType), 0u);
    EXPECT_EQ(head->body(), "");
  }
  // A start line the grammar refuses gives nothing to answer.
  for (const char* name : {"ltgtruri", "lwsruri", "lwsstart", "trws", "badvers"}) {
    SCOPED_TRACE(name);
    std::vector<HeaderField> fields;
    auto bytes = std::make_shared<const std::string>(torture_file(name));
    // These five fail at the start line in the table above as well, so both readers agree on what
    // a request line is.
    EXPECT_FALSE(RawMessage::parse_request_head_lenient(bytes, 64, fields));
  }
}

}  // namespace
}  // namespace tavrin::sip
