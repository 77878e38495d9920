// Method::parse finds a known method by its text's length and first byte.
// This test keeps the plain reading (a token check, then each wire name
// compared in turn) and compares both on every wire name, on each of them
// cut short, run on, with one byte changed or in lower case, and on seeded
// texts over the names' own letters, lower-case letters, a hyphen, a space
// and a byte from 0x80: the same verdict, the same known method or the same
// extension text. The method a parsed request notes is checked the same way.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/method.hpp"
#include "core/sip/raw_message.hpp"
#include "support/seeded_draws.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

using test_support::SeededDraws;

constexpr unsigned kKnownMethods = Method::Extension;

namespace reference {

std::optional<Method::Known> parse(std::string_view text) {
  if (!util::is_token(text)) return std::nullopt;
  for (unsigned known = 0; known < kKnownMethods; ++known) {
    if (method_wire_name(static_cast<Method::Known>(known)) == text) return static_cast<Method::Known>(known);
  }
  return Method::Extension;
}

}  // namespace reference

struct Counts {
  size_t known = 0, extension = 0, refused = 0;
};

void compare(std::string_view text, Counts& counts) {
  SCOPED_TRACE(util::quoted(text));
  const auto ours = Method::parse(text);
  const auto plain = reference::parse(text);
  ASSERT_EQ(ours.has_value(), plain.has_value());
  if (!ours) {
    ++counts.refused;
    return;
  }
  EXPECT_EQ(ours->known(), *plain);
  if (*plain == Method::Extension) {
    EXPECT_EQ(ours->text(), text);
    ++counts.extension;
  } else {
    EXPECT_EQ(ours->text(), method_wire_name(*plain));
    ++counts.known;
  }
}

// The texts near every wire name: the name, cut short, run on, each byte in
// turn changed to its lower case, to the next letter and to a space, and
// the first byte of every other name of the same length put in front.
std::vector<std::string> near_names() {
  std::vector<std::string> texts = {"", "A", "-", "SIP/2.0", "INVITEINVITE"};
  for (unsigned known = 0; known < kKnownMethods; ++known) {
    const std::string name(method_wire_name(static_cast<Method::Known>(known)));
    texts.push_back(name);
    texts.push_back(name.substr(0, name.size() - 1));
    texts.push_back(name.substr(1));
    texts.push_back(name + "S");
    texts.push_back(name + "-");
    for (size_t i = 0; i < name.size(); ++i) {
      for (char c : {static_cast<char>(name[i] | 0x20), static_cast<char>(name[i] + 1), ' '}) {
        std::string changed = name;
        changed[i] = c;
        texts.push_back(changed);
      }
    }
    for (unsigned other = 0; other < kKnownMethods; ++other) {
      const std::string_view other_name = method_wire_name(static_cast<Method::Known>(other));
      if (other_name.size() != name.size()) continue;
      texts.push_back(std::string(other_name.substr(0, 1)) + name.substr(1));
    }
  }
  return texts;
}

TEST(MethodLookupReference, TextsNearEveryWireNameMatchThePlainReading) {
  Counts counts;
  const std::vector<std::string> texts = near_names();
  for (const std::string& text : texts) {
    compare(text, counts);
    if (HasFailure()) return;
  }
  // Each name as itself and again with the first byte of each name of its
  // length (its own among them) put in front.
  EXPECT_EQ(counts.known, 28u);
  EXPECT_EQ(counts.extension, 245u);
  EXPECT_EQ(counts.refused, 84u);
  EXPECT_EQ(counts.known + counts.extension + counts.refused, texts.size());
}

TEST(MethodLookupReference, SeededTextsMatchThePlainReading) {
  const uint64_t seed = SeededDraws::announce_seed(3261);
  SCOPED_TRACE(seed);
  SeededDraws draws(seed);
  // The letters of the wire names, a few lower-case ones, a hyphen, a space
  // and a byte from 0x80.
  static constexpr std::string_view kBytes = "ABCDEFGHIKLMNOPRSTUVYacinv- \x80";
  Counts counts;
  constexpr int kRounds = 200000;
  for (int round = 0; round < kRounds; ++round) {
    std::string text;
    if (draws.percent(30)) {
      // A wire name with one byte changed.
      text = method_wire_name(static_cast<Method::Known>(draws.below(kKnownMethods)));
      text[draws.below(text.size())] = kBytes[draws.below(kBytes.size())];
    } else {
      for (uint64_t n = draws.below(11); n > 0; --n) text.push_back(kBytes[draws.below(kBytes.size())]);
    }
    compare(text, counts);
    if (HasFailure()) return;
  }
  EXPECT_EQ(counts.known + counts.extension + counts.refused, static_cast<size_t>(kRounds));
  EXPECT_GT(counts.known, 500u);
  EXPECT_GT(counts.extension, 50000u);
  EXPECT_GT(counts.refused, 50000u);
}

// A parsed request's method, noted as it is made: each wire name, the
// nearest extensions, and extensions of nine and ten bytes, as
// Method::parse reads its text.
TEST(MethodLookupReference, ParsedRequestsNoteTheMethodTheTextReads) {
  std::vector<std::string> methods = {"FOO", "SUBSCRIBX", "SUBSCRIBES", "NOTIFYING", "ABCDEFGHIJ", "invite"};
  for (unsigned known = 0; known < kKnownMethods; ++known) {
    methods.emplace_back(method_wire_name(static_cast<Method::Known>(known)));
  }
  std::vector<HeaderField> fields;
  size_t parsed = 0;
  for (const std::string& method : methods) {
    SCOPED_TRACE(method);
    const std::string text = method +
                             " sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
                             "CSeq: 1 " + method + "\r\nContent-Length: 0\r\n\r\n";
    auto message = RawMessage::parse_default(text, fields);
    ASSERT_TRUE(message) << message.error().text();
    const auto noted = message->request_method();
    ASSERT_TRUE(noted);
    EXPECT_EQ(*noted, *Method::parse(method));
    EXPECT_EQ(noted->text(), method);
    ++parsed;
  }
  EXPECT_EQ(parsed, methods.size());
}

}  // namespace
}  // namespace tavrin::sip
