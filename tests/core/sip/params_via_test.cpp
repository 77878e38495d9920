// Header parameters and elements, HeaderError texts, Via parsing and
// writing, rport, and transport names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/sip/header_kind.hpp"
#include "core/sip/params.hpp"
#include "core/sip/via.hpp"
#include "support/seeded_draws.hpp"

namespace tavrin::sip {
namespace {

// Gathers the splitter's elements in order. The loop ends when split_next returns no element at
// all; an empty element still counts, so "a," yields "a" and then "".
std::vector<std::string_view> elements_of(std::string_view value) {
  std::vector<std::string_view> out;
  CommaSplitter splitter(value);
  while (auto element = splitter.split_next()) out.push_back(*element);
  return out;
}

TEST(HeaderError, Texts) {
  EXPECT_EQ(HeaderError(HeaderError::Missing).text(), "header field is absent");
  // Only the malformed kind carries a detail, which follows the fixed prefix after a colon; the
  // other kinds have one fixed text each.
  EXPECT_EQ(HeaderError::malformed("Via sent-by").text(), "malformed header field: Via sent-by");
  EXPECT_EQ(HeaderError(HeaderError::UnexpectedRepeat).text(), "header field appears more than once");
  EXPECT_EQ(HeaderError(HeaderError::OutOfRange).text(), "numeric value out of range");
  EXPECT_EQ(HeaderError(HeaderError::NotUtf8).text(), "not UTF-8");
  EXPECT_EQ(HeaderError::malformed("x").debug_text(), "Malformed(\"x\")");
  EXPECT_EQ(HeaderError(HeaderError::Missing).debug_text(), "Missing");
}

TEST(Params, SplitOnlyOutsideQuotesAndAngles) {
  // The semicolon after Bob is inside quotes and the one before lr is inside angle brackets, so
  // the split falls at the third. The leading space is trimmed, while the quotes and brackets stay
  // in the value.
  auto split = split_params(" \"Bob; Jr\" <sip:bob@h;lr>;tag=1");
  EXPECT_EQ(split.value, "\"Bob; Jr\" <sip:bob@h;lr>");
  EXPECT_EQ(split.params, "tag=1");
  split = split_params("  value  ");
  EXPECT_EQ(split.value, "value");
  EXPECT_EQ(split.params, "");
  // A trailing separator and no separator both leave empty params, so the result does not tell the
  // two inputs apart.
  split = split_params("value;");
  EXPECT_EQ(split.value, "value");
  EXPECT_EQ(split.params, "");
  // A quote inside angle brackets still opens a quoted string.
  split = split_params("<sip:\"a>;b\"@h>;x");
  // The ">" after a lies inside the quotes and must not close the bracket. If it did, the split
  // would come at the first ";" and the params would read b"@h>;x.
  EXPECT_EQ(split.params, "x");
  // Angle brackets do not nest: one ">" closes them.
  split = split_params("<<a>;b>;c");
  // Were the brackets counted as nested, the first ">" would leave one open and the value would
  // run on to "<<a>;b>".
  EXPECT_EQ(split.value, "<<a>");
}

// The separator scan against the rule written byte by byte, on random texts
// of the bytes that matter, long enough to cross its sixteen-byte steps.
TEST(Params, SeparatorScanMatchesTheByteRule) {
  // The plain rule returns the index of the first separator outside quotes and angle brackets, or
  // npos. It keeps two flags and looks at one byte at a time, so it has no block boundaries to get
  // wrong.
  auto reference = [](std::string_view text, char separator) {
    bool in_quotes = false;
    bool in_angles = false;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (in_quotes) {
        if (c == '\\') {
          // Skips the escaped byte, so an escaped quote does not end the string: in "a\";b";c the
          // result is 7, the second semicolon. A backslash as the last byte only moves i past the
          // end, which the loop condition handles.
          ++i;
        } else if (c == '"') {
          in_quotes = false;
        }
        continue;
      }
      // A quote is tested before the brackets and regardless of in_angles, so it opens a string
      // inside brackets too. in_angles keeps its value across that string.
      if (c == '"') {
        in_quotes = true;
      } else if (c == '<') {
        in_angles = true;
      } else if (c == '>') {
        in_angles = false;
      } else if (c == separator && !in_angles) {
        return i;
      }
    }
    // Also reached when a quote or bracket is never closed, as each separator after it then counts
    // as enclosed.
    return std::string_view::npos;
  };
  // An array of single characters rather than a string literal, so sizeof gives exactly the ten
  // bytes to draw from, with no terminating zero among them.
  static constexpr char kBytes[] = {'a', 'b', ';', ',', '=', '"', '\\', '<', '>', ' '};
  const uint64_t seed = test_support::SeededDraws::announce_seed(7);
  SCOPED_TRACE("seed " + std::to_string(seed));
  test_support::SeededDraws draws(seed);
  for (int round = 0; round < 20000; ++round) {
    std::string text(draws.below(48), 'a');
    for (char& c : text) c = kBytes[draws.below(sizeof kBytes)];
    for (char separator : {';', ',', '='}) {
      ASSERT_EQ(find_separator(text, separator), reference(text, separator)) << text << " " << separator;
    }
    // next_param takes a piece's `=` from the pass that ends the piece; the
    // reference splits the piece first and searches it again.
    std::string_view remaining = text;
    // The reference has its own cursor over the same text. Both cursors advance one parameter per
    // round and must stop at the same place each time.
    std::string_view expected_remaining = text;
    for (;;) {
      std::optional<Param> expected;
      // Empty pieces are passed over, so the loop ends either with a parameter or with the text
      // used up and expected still empty.
      while (!expected_remaining.empty() && !expected) {
        const size_t end = reference(expected_remaining, ';');
        std::string_view piece = trim(expected_remaining.substr(0, end));
        // After the last piece the cursor becomes a default view, whose data() is null, while a
        // text ending in ";" leaves an empty view pointing at its end. The pointer check below
        // tells these apart, so next_param has to leave the same kind of empty view.
        expected_remaining = end == std::string_view::npos ? std::string_view{} : expected_remaining.substr(end + 1);
        if (piece.empty()) continue;
        // The "=" is searched for within the trimmed piece by the same quoting rule. No "=" gives
        // no value, while "c=" gives an empty one.
        const size_t equals = reference(piece, '=');
        expected = equals == std::string_view::npos
                       ? Param{piece, std::nullopt}
                       : Param{trim(piece.substr(0, equals)), trim(piece.substr(equals + 1))};
      }
      const std::optional<Param> param = next_param(remaining);
      ASSERT_EQ(param.has_value(), expected.has_value()) << text;
      if (!param) break;
      // Compares addresses, not bytes: the name must be the same stretch of the text, since an
      // equal name found elsewhere in it would be a wrong reading.
      ASSERT_EQ(param->name.data(), expected->name.data()) << text;
      ASSERT_EQ(param->name.size(), expected->name.size()) << text;
      ASSERT_EQ(param->value, expected->value) << text;
      ASSERT_EQ(remaining.data(), expected_remaining.data()) << text;
    }
  }
}

TEST(Params, IteratesNamesAndValues) {
  // The blank piece before the first ";" and the empty one between ";;" are skipped, so the three
  // calls give a, b and c. b has no value at all, whereas c has an empty one.
  std::string_view text = " ; a = 1;;b;c=";
  auto a = next_param(text);
  EXPECT_EQ(a->name, "a");
  EXPECT_EQ(a->value, "1");
  auto b = next_param(text);
  EXPECT_EQ(b->name, "b");
  EXPECT_FALSE(b->value);
  auto c = next_param(text);
  EXPECT_EQ(c->name, "c");
  EXPECT_EQ(c->value, "");
  EXPECT_FALSE(next_param(text));

  std::string_view quoted = "q=\"x;y\";z";
  // The call moves the view past the ";" that ends the piece, which is why the next line reads z.
  // The value keeps its quotes here; find_param is the one that removes them.
  EXPECT_EQ(next_param(quoted)->value, "\"x;y\"");
  EXPECT_EQ(next_param(quoted)->name, "z");
}

TEST(Params, FindsByNameIgnoringCase) {
  EXPECT_EQ(find_param("x=1;tag=abc", "TAG")->view(), "abc");
  // Removing an escape changes the bytes, so the result must own a new string. Quotes without
  // escapes can be dropped by narrowing the view, and the result then borrows from the parameter
  // text, which has to outlive it.
  auto escaped = find_param("n=\"a\\\"b\"", "n");
  EXPECT_EQ(escaped->view(), "a\"b");
  EXPECT_TRUE(escaped->is_owned());
  EXPECT_FALSE(find_param("n=\"ab\"", "n")->is_owned());
  // A bare name reads as an empty value, not as absent. With repeated names the first one wins.
  EXPECT_EQ(find_param("lr;x=1", "lr")->view(), "");
  EXPECT_EQ(find_param("t=1;t=2", "t")->view(), "1");
  EXPECT_FALSE(find_param("tags=1", "tag"));
  EXPECT_TRUE(has_param("a;LR", "lr"));
  EXPECT_FALSE(has_param("a=lr", "lr"));
}

// find_param reads a leading "name=token" parameter without the walk. The
// plain walk (next_param in turn, the first whose name matches, unquoted) is
// kept here and both are compared on seeded parameter texts that open with
// the wanted name in other letter cases, with spaces, with an empty, quoted,
// escaped, spaced or long value or none, with a second "=", a backslash or
// an angle bracket in the value, with names that
// hold an "=" or a space, and behind other parameters: the same value, or
// none. 50,000 texts.
TEST(Params, LeadingTokenParameterMatchesThePlainWalk) {
  // params is the lambda's own copy of the view, so walking it leaves the caller's text in place.
  // The first matching name decides, even when it is bare and gives an empty string.
  const auto plain = [](std::string_view params, std::string_view name) -> std::optional<std::string> {
    while (auto param = next_param(params)) {
      if (!header_name_equals(param->name, name)) continue;
      if (!param->value) return std::string();
      return unquote(*param->value).into_string();
    }
    return std::nullopt;
  };
  const uint64_t seed = test_support::SeededDraws::announce_seed(3261);
  SCOPED_TRACE(seed);
  test_support::SeededDraws draws(seed);
  // "a=b" and " tag" can never be a parsed name, because the walk cuts at "=" and trims. They must
  // come out absent even when the text opens with those very bytes, which a shortcut comparing raw
  // bytes would get wrong.
  static constexpr std::string_view kNames[] = {"branch", "tag", "maddr", "lr", "a=b", " tag", "x y"};
  static constexpr std::string_view kWritten[] = {"branch", "BRANCH", "tag", "Tag", "maddr", "lr", "a", "a=b",
                                                  " tag",   "tag ",   "x y", "x"};
  // Some values reach beyond their own parameter: the lone quote in a"b opens a string that
  // swallows the following separators until another quote comes.
  static constexpr std::string_view kValues[] = {
      "z9hG4bK776asdhds", "z9hG4bK-524287-1---0123456789abcdef", "1.2-3!%*_+`'~", "", "\"q\"", "\"a\\\"b\"",
      "\"a;b\"", "a b", " a", "a ", "a=b", "<x>", "[2001:db8::1]", "192.0.2.1", "\xc3\xa9", "a,b", "a\"b",
      "a\\b", "  ", "a\t", "x>y",
  };
  size_t found = 0, absent = 0;
  constexpr int kRounds = 50000;
  for (int round = 0; round < kRounds; ++round) {
    std::string params;
    for (uint64_t n = 1 + draws.below(3); n > 0; --n) {
      if (!params.empty()) params += draws.percent(80) ? ";" : " ; ";
      params += kWritten[draws.below(std::size(kWritten))];
      if (draws.percent(85)) {
        params += draws.percent(85) ? "=" : " = ";
        params += kValues[draws.below(std::size(kValues))];
      }
    }
    const std::string_view name = kNames[draws.below(std::size(kNames))];
    SCOPED_TRACE(params + " for " + std::string(name));
    const auto ours = find_param(params, name);
    const auto expected = plain(params, name);
    ASSERT_EQ(ours.has_value(), expected.has_value());
    if (!ours) {
      ++absent;
      continue;
    }
    ASSERT_EQ(ours->view(), *expected);
    ++found;
  }
  // Each round ends as found or absent. The two floors below keep the test from passing on draws
  // that exercise nearly one outcome alone.
  EXPECT_EQ(found + absent, static_cast<size_t>(kRounds));
  EXPECT_GT(found, 5000u);
  EXPECT_GT(absent, 10000u);
}

// The token check reads a long text sixteen bytes at a time. Every byte value
// at every place of texts on each side of the block size (8 lengths, 192
// places, 256 bytes each), against the token set written out here: the text
// alone, and as a tag parameter (but the separators, and white space at an
// end, which no plain value holds).
TEST(Params, TokenCheckKnowsEveryByteAtEveryPlace) {
  constexpr std::string_view kTokenSymbols = "-.!%*_+`'~";
  const auto token_byte = [&](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kTokenSymbols.find(static_cast<char>(c)) != std::string_view::npos;
  };
  size_t checked = 0;
  size_t cases = 0;
  size_t refused = 0;
  for (size_t length : {1, 15, 16, 17, 31, 32, 33, 47}) {
    for (size_t at = 0; at < length; ++at) {
      for (unsigned byte = 0; byte < 256; ++byte) {
        std::string tag(length, 'a');
        // Fills the text with the fourteen token bytes in rotation, so the single byte placed at
        // `at` alone decides the verdict.
        for (size_t i = 0; i < length; ++i) tag[i] = "aZ09-.!%*_+`'~"[i % 14];
        tag[at] = static_cast<char>(byte);
        const bool expected = token_byte(static_cast<unsigned char>(byte));
        ASSERT_EQ(has_non_token_char(tag), !expected) << length << " " << at << " " << byte;
        ++checked;
        // A tag cannot hold a `;` or `"` of its own as a plain parameter value.
        if (byte == ';' || byte == '"' || byte == ',' || byte == '<' || byte == '>' || byte == '\\') continue;
        const std::string params = "x=1;tag=" + tag;
        // Declared anew for each case, so a tag found for one byte cannot stand in for the next.
        std::optional<Param> first;
        find_first_param(params, "tag", first);
        ASSERT_TRUE(first) << params;
        if (*first->value != tag) continue;  // white space trimmed off an end
        ASSERT_EQ(check_tag_token(first).has_value(), expected) << length << " " << at << " " << byte;
        ++cases;
        refused += expected ? 0 : 1;
      }
    }
  }
  EXPECT_EQ(checked, 192u * 256u);
  // Six of the 256 bytes are skipped, leaving 192 * 250 = 48,000 cases. The eight lengths have 15
  // end places (one for length 1, two for each other), and four white-space bytes trimmed at each
  // take away 60, giving 47,940.
  EXPECT_EQ(cases, 47940u);
  // 72 byte values are token bytes, so 178 of the 250 tried are refused: 192 * 178 less the 60
  // trimmed cases is 34,116.
  EXPECT_GT(refused, 30000u);
}

TEST(Params, CommaSplitterKeepsQuotedAndBracketedCommas) {
  EXPECT_EQ(elements_of("\"Doe, J\" <sip:a@h>, <sip:b@h;x=1,2>"),
            (std::vector<std::string_view>{"\"Doe, J\" <sip:a@h>", "<sip:b@h;x=1,2>"}));
  // An empty text is one empty element, not none, so a caller counting elements gets at least one.
  EXPECT_EQ(elements_of(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(elements_of("a,"), (std::vector<std::string_view>{"a", ""}));
  EXPECT_EQ(elements_of(",a"), (std::vector<std::string_view>{"", "a"}));
  EXPECT_EQ(elements_of(" a , b "), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(elements_of("\"a\\\",b\",c"), (std::vector<std::string_view>{"\"a\\\",b\"", "c"}));
}

TEST(Via, ParsesSentProtocolSentByAndParameters) {
  auto via = parse_via("SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK776");
  ASSERT_TRUE(via);
  EXPECT_EQ(via->protocol_name, "SIP");
  EXPECT_EQ(via->protocol_version, "2.0");
  EXPECT_EQ(via->transport, "UDP");
  EXPECT_EQ(via->host.kind, HostKind::Ipv4);
  EXPECT_EQ(via->host.text(), "192.0.2.1");
  EXPECT_EQ(via->port, 5060);
  EXPECT_EQ(via->branch()->view(), "z9hG4bK776");
  EXPECT_FALSE(via->maddr());
  // A missing rport is a successful reading of kind Absent; the error side is kept for values that
  // do not read.
  EXPECT_EQ(via->rport()->kind, Rport::Absent);

  // White space around the slashes, the sent-by and the semicolons is dropped, and the transport
  // keeps its letter case. maddr() removes the quotes, and the bare branch reads as empty rather
  // than absent.
  auto spaced = parse_via(" SIP / 2.0 / tcp  [2001:db8::1] ; maddr=\"10.0.0.1\" ;branch");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->protocol_name, "SIP");
  EXPECT_EQ(spaced->protocol_version, "2.0");
  EXPECT_EQ(spaced->transport, "tcp");
  EXPECT_EQ(spaced->host.kind, HostKind::Ipv6);
  EXPECT_FALSE(spaced->port);
  EXPECT_EQ(spaced->maddr()->view(), "10.0.0.1");
  EXPECT_EQ(spaced->branch()->view(), "");
  // Any run of non-whitespace is a transport.
  EXPECT_EQ(parse_via("SIP/2.0/FOO host.example")->transport, "FOO");
}

TEST(Via, EveryMalformedText) {
  struct Case {
    const char* text;
    const char* fault;
  };
  // The rows also fix which fault wins. "SIP//UDP" lacks both a version and a sent-by but is
  // reported as an incomplete sent-protocol, and "SIP/" is reported for its transport although its
  // version is empty too.
  const Case cases[] = {
      {"SIP/2.0/UDP", "Via has no sent-by"},
      {"SIP/2.0/UDP   ;branch=x", "Via has no sent-by"},
      {"SIP//UDP host", "Via sent-protocol is incomplete"},
      {"/2.0/UDP host", "Via sent-protocol is incomplete"},
      {"SIP//UDP", "Via sent-protocol is incomplete"},
      {"SIP/2.0 host", "Via has no transport"},
      {"SIP/2.0/", "Via has no transport"},
      {"SIP/2.0/   ", "Via has no transport"},
      {"SIP/", "Via has no transport"},
      {"SIP 2.0 UDP host", "Via has no sent-protocol"},
      {"", "Via has no sent-protocol"},
      {"SIP/2.0/UDP host:99999", "Via sent-by"},
      {"SIP/2.0/UDP host x", "Via sent-by"},
      {"SIP/2.0/UDP -host", "Via sent-by"},
      {"SIP/2.0/UDP [::1", "Via sent-by"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto via = parse_via(c.text);
    ASSERT_FALSE(via);
    EXPECT_EQ(via.error(), HeaderError::malformed(c.fault));
    EXPECT_EQ(via.error().text(), std::string("malformed header field: ") + c.fault);
  }
  // Puts a bad byte in the name, the version, the transport and the sent-by in turn. 0xC3 needs a
  // continuation byte, which "/" is not, and 0xFF occurs nowhere in UTF-8.
  for (const char* text : {"S\xC3/2.0/UDP h", "SIP/2\xFF/UDP h", "SIP/2.0/U\xFF h", "SIP/2.0/UDP h\xFF"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_via(text).error(), HeaderError(HeaderError::NotUtf8));
  }
  // The UTF-8 check comes before the check for an empty name.
  EXPECT_EQ(parse_via("/2.0/U\xFF h").error(), HeaderError(HeaderError::NotUtf8));
}

TEST(Via, Rport) {
  struct Case {
    const char* params;
    Rport expected;
    const char* fault;  // nullptr when it reads
  };
  // With repeated rport parameters the last one decides, unlike find_param, which takes the first.
  // A bare rport is a request but "rport=" is a fault, and quotes are not removed. The
  // twenty-digit row exceeds even 64 bits and must still be reported as not fitting.
  const Case cases[] = {
      {"", {Rport::Absent, 0}, nullptr},
      {";rport", {Rport::Requested, 0}, nullptr},
      {";RPORT=5060", {Rport::Port, 5060}, nullptr},
      {";rport=0", {Rport::Port, 0}, nullptr},
      {";rport=65535", {Rport::Port, 65535}, nullptr},
      {";rport=1;rport", {Rport::Requested, 0}, nullptr},
      {";rport;rport=7", {Rport::Port, 7}, nullptr},
      {";rport=", {}, "rport is not a port"},
      {";rport=5o60", {}, "rport is not a port"},
      {";rport=\"5060\"", {}, "rport is not a port"},
      {";rport=65536", {}, "rport does not fit"},
      {";rport=99999999999999999999", {}, "rport does not fit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    std::string text = std::string("SIP/2.0/UDP h") + c.params;
    auto via = parse_via(text);
    // A bad rport does not fail the Via as a whole; the fault appears only when rport() is asked
    // for.
    ASSERT_TRUE(via);
    auto rport = via->rport();
    if (c.fault == nullptr) {
      ASSERT_TRUE(rport) << rport.error().text();
      EXPECT_EQ(*rport, c.expected);
    } else {
      ASSERT_FALSE(rport);
      EXPECT_EQ(rport.error(), HeaderError::malformed(c.fault));
    }
  }
}

TEST(Via, WritesTheValueOfAnOutgoingRequest) {
  // The sent-by is written as given, brackets and port included, and the last argument decides
  // whether a bare rport follows the branch.
  EXPECT_EQ(Via::write(TransportProtocol::Tcp, "[2001:db8::1]:5061", "z9hG4bKabc", true),
            "SIP/2.0/TCP [2001:db8::1]:5061;branch=z9hG4bKabc;rport");
  std::string written = Via::write(TransportProtocol::Wss, "example.invalid", "z9hG4bK1", false);
  EXPECT_EQ(written, "SIP/2.0/WSS example.invalid;branch=z9hG4bK1");
  // Reads the written value back, so the writer and the parser have to agree on the transport name
  // and the branch.
  auto reread = parse_via(written);
  ASSERT_TRUE(reread);
  EXPECT_EQ(parse_transport_token(reread->transport), TransportProtocol::Wss);
  EXPECT_EQ(reread->branch()->view(), "z9hG4bK1");
}

TEST(Transport, NamesAndTokens) {
  const std::pair<TransportProtocol, const char*> names[] = {
      {TransportProtocol::Udp, "UDP"}, {TransportProtocol::Tcp, "TCP"}, {TransportProtocol::Tls, "TLS"},
      {TransportProtocol::Ws, "WS"},   {TransportProtocol::Wss, "WSS"},
  };
  for (auto [transport, name] : names) {
    EXPECT_EQ(transport_name(transport), name);
    EXPECT_EQ(parse_transport_token(name), transport);
  }
  // Tokens match in any letter case but are not trimmed: " udp" is refused, so a caller has to
  // pass the token without surrounding space.
  EXPECT_EQ(parse_transport_token("wss"), TransportProtocol::Wss);
  EXPECT_EQ(parse_transport_token("Tls"), TransportProtocol::Tls);
  EXPECT_FALSE(parse_transport_token("sctp"));
  EXPECT_FALSE(parse_transport_token(" udp"));
  EXPECT_FALSE(parse_transport_token(""));
}

}  // namespace
}  // namespace tavrin::sip
