// parse_name_addr reads the common bracketed forms (a quoted or token display
// name or none, the URI in angle brackets, then the parameters) in one pass,
// and hands every other text to its general reader, which splits at the first
// `;` outside quotes and brackets first. This test compares parse_name_addr
// with that general reader alone on every address of the RFC 4475 torture
// messages and the whole-message fuzz corpus, and on seeded texts built from
// the bytes that decide between the two (quotes, escapes, brackets, `;`,
// folds, commas): the same verdict and fault, and the same parts at the same
// places in the text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/sip/name_addr.hpp"
#include "core/sip/raw_message.hpp"
#include "stored_messages.hpp"
#include "support/seeded_draws.hpp"

namespace tavrin::sip {
namespace {

using test_support::SeededDraws;

// A view's place in the text it was cut from, so that two views compare
// equal only when they are the same bytes of the same text.
std::pair<const char*, size_t> place(std::string_view view) { return {view.data(), view.size()}; }

// Whether the two readers agree on `text`; counts the addresses both read.
void compare(std::string_view text, size_t& read) {
  SCOPED_TRACE(std::string(text));
  const auto one_pass = parse_name_addr(text);
  const auto general = parse_name_addr_generally(text);
  ASSERT_EQ(one_pass.has_value(), general.has_value());
  if (!one_pass) {
    EXPECT_EQ(one_pass.error(), general.error());
    return;
  }
  ++read;
  EXPECT_EQ(one_pass->bracketed, general->bracketed);
  EXPECT_EQ(one_pass->display.has_value(), general->display.has_value());
  if (one_pass->display && general->display) {
    EXPECT_EQ(place(*one_pass->display), place(*general->display));
  }
  EXPECT_EQ(place(one_pass->addr_spec), place(general->addr_spec));
  EXPECT_EQ(place(one_pass->params()), place(general->params()));
  EXPECT_EQ(place(one_pass->text), place(general->text));
}

TEST(BracketedAddressReference, StoredAddressesMatchTheGeneralReader) {
  std::vector<HeaderField> fields;
  size_t compared = 0;
  size_t read = 0;
  for (const std::string& text : test::stored_messages()) {
    auto message = RawMessage::parse_default(text, fields);
    if (!message) continue;
    for (HeaderKind kind : {HeaderKind::From, HeaderKind::To, HeaderKind::Contact, HeaderKind::Route,
                            HeaderKind::RecordRoute, HeaderKind::ReferTo, HeaderKind::ReferredBy}) {
      HeaderElements elements(*message, kind);
      while (auto element = elements.next()) {
        compare(*element, read);
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 1000u);
  EXPECT_GT(read, 500u);
}

TEST(BracketedAddressReference, SeededTextsMatchTheGeneralReader) {
  const uint64_t seed = SeededDraws::announce_seed(4475);
  SCOPED_TRACE(seed);
  SeededDraws draws(seed);
  static constexpr std::string_view kDisplays[] = {
      "", "", "\"Alice\" ", "\"A; <b>\"", "\"a\\\"b\" ", "\"un", "Bob ", "Bob Smith", "B;ob ", "B\"ob ", "Bo>b ",
      "\"x\"\r\n ", "\"a\r\n b\" ", "\"\\\r\"", " ", "\t", "@x ",
  };
  static constexpr std::string_view kUris[] = {
      "<sip:a@example.com>", "<sip:a@example.com;lr>", "<sip:a\"b@c>", "<sip:a@b", "<>", "<sip:a@b>x",
      "<sip:a@b>>", "<<sip:a@b>", "sip:a@b", "sip:a@b,c", "<sip:a b@c>", "<sip:[2001:db8::1]:5060>", "",
  };
  static constexpr std::string_view kAfters[] = {
      "", "", ";tag=1", " ;tag=1", ";tag=\"a;b\"", ";x", "  ", " x;tag=1", "\"q\";tag=1", ";", "\r\n ;a=b", ">",
  };
  size_t read = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text(kDisplays[draws.below(std::size(kDisplays))]);
    text += kUris[draws.below(std::size(kUris))];
    text += kAfters[draws.below(std::size(kAfters))];
    if (draws.percent(10)) text.insert(0, " ");
    compare(text, read);
    if (HasFailure()) break;
  }
  EXPECT_GT(read, 2000u);
}

}  // namespace
}  // namespace tavrin::sip
