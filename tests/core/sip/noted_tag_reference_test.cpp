// The From and To reader keeps the first tag parameter it finds for its token
// check, and tag() reads that instead of walking the parameters again. This
// test keeps the plain form (check and tag() each walk the parameter text)
// and compares both on every From and To value of the RFC 4475 torture
// messages and the whole-message fuzz corpus, and on seeded addresses whose
// parameters mix tags in every letter case, bare and empty tags, quoted tags
// with escapes and separators inside, and other parameters: the same verdict
// and error, the same tag, on the address and on a copy of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/name_addr.hpp"
#include "core/sip/raw_message.hpp"
#include "support/seeded_draws.hpp"
#include "stored_messages.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

using test::read_file;

using test_support::SeededDraws;

namespace reference {

std::optional<std::string> tag_of(std::string_view params) {
  while (auto param = next_param(params)) {
    if (!header_name_equals(param->name, "tag")) continue;
    if (!param->value) return std::string();
    return unquote(*param->value).into_string();
  }
  return std::nullopt;
}

// The From and To reader: the address, then its first tag walked for again.
std::expected<NameAddr, HeaderError> parse_tagged(std::string_view text) {
  auto address = parse_name_addr(text);
  if (!address) return address;
  auto tag = tag_of(address->params());
  if (tag && !util::is_token(*tag)) return std::unexpected(HeaderError::malformed(kTagIsAToken));
  return address;
}

}  // namespace reference

std::optional<std::string> tag_text(const NameAddr& address) {
  auto tag = address.tag();
  if (!tag) return std::nullopt;
  return tag->into_string();
}

void compare(std::string_view text) {
  SCOPED_TRACE(std::string(text));
  const auto ours = parse_tagged_name_addr(text);
  const auto plain = reference::parse_tagged(text);
  ASSERT_EQ(ours.has_value(), plain.has_value());
  if (!ours) {
    EXPECT_EQ(ours.error(), plain.error());
    return;
  }
  EXPECT_EQ(ours->params(), plain->params());
  EXPECT_EQ(ours->addr_spec, plain->addr_spec);
  // The views point into the text read, not into an earlier one.
  EXPECT_TRUE(ours->addr_spec.data() >= text.data() && ours->addr_spec.data() < text.data() + text.size());
  EXPECT_TRUE(ours->params().empty() ||
              (ours->params().data() >= text.data() && ours->params().data() < text.data() + text.size()));
  EXPECT_EQ(tag_text(*ours), reference::tag_of(plain->params()));
  const NameAddr copy = *ours;
  EXPECT_EQ(tag_text(copy), reference::tag_of(plain->params()));
}

TEST(NotedTagReference, StoredFromAndToValuesMatchThePlainWalk) {
  std::vector<HeaderField> fields;
  size_t compared = 0;
  for (const char* folder : {TAVRIN_TEST_DATA_DIR "/rfc4475", TAVRIN_SOURCE_DIR "/fuzz/corpus/fuzz_sip_message"}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string text = read_file(entry.path());
      auto message = RawMessage::parse_default(text, fields);
      if (!message) continue;
      for (HeaderKind kind : {HeaderKind::From, HeaderKind::To}) {
        FindHeaders values(*message, kind);
        while (auto match = values.next()) {
          compare(match->value);
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 500u);
}

TEST(NotedTagReference, SeededParametersMatchThePlainWalk) {
  const uint64_t seed = SeededDraws::announce_seed(3261);
  SCOPED_TRACE(seed);
  SeededDraws draws(seed);
  static constexpr std::string_view kAddresses[] = {
      "<sip:a@example.com>", "\"A; <b>\" <sip:a@example.com;tag=u>", "sip:a@example.com", "A <sip:a@[2001:db8::1]>"};
  static constexpr std::string_view kNames[] = {"tag", "TAG", "Tag", "tags", "ta", "x", "tag ", " tag"};
  static constexpr std::string_view kValues[] = {
      "abc", "1.2-3", "", "\"q\"", "\"a\\\"b\"", "\"a;b\"", "\"<x>\"", "\"a b\"", "a b", "\"\"", "\"unterminated",
      "<;>", "é", "a,b",
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text(kAddresses[draws.below(std::size(kAddresses))]);
    for (uint64_t params = draws.below(4); params > 0; --params) {
      text += draws.percent(80) ? ";" : " ; ";
      if (draws.percent(10)) continue;  // an empty piece
      text += kNames[draws.below(std::size(kNames))];
      if (draws.percent(85)) {
        text += draws.percent(80) ? "=" : " = ";
        text += kValues[draws.below(std::size(kValues))];
      }
    }
    compare(text);
    if (HasFailure()) break;
  }
}

// Parameters that open with "tag=" (read by a short path when a token
// follows up to the end or a ";") and those that nearly do: every row reads
// as the plain walk reads it, behind a bracketed and a bare address. The
// long rows pass the sixteen bytes a block scan takes, with the fault before
// and after that boundary.
TEST(NotedTagReference, ParametersOpeningWithATagMatchThePlainWalk) {
  const std::string long_tag(40, 'a');
  const std::string fault_in_block = std::string(10, 'b') + " " + std::string(20, 'b');
  const std::string fault_past_block = std::string(20, 'c') + "\"" + std::string(5, 'c');
  const std::string rows[] = {
      "tag=abc",
      "tag=abc;x",
      "tag=abc;tag=def",
      "tag=abc;\"unterminated",
      "tag=abc;<",
      "tag=1.2-3!%*_+`'~",
      "tag=" + long_tag,
      "tag=" + long_tag + ";x=\"q\"",
      "tag=" + fault_in_block,
      "tag=" + fault_past_block,
      "tag=ab c",
      "tag=abc ",
      "tag=abc\t;x",
      "tag=abc,d",
      "tag=ab\"c\"",
      "tag=\"abc\"",
      "tag=",
      "tag=;x",
      "tag==x",
      "tag=a=b",
      "tag=<x>",
      "tag=\xc3\xa9",
      "tag",
      "tag=a",
      "TAG=abc",
      "Tag=abc",
      " tag=abc",
      "tags=abc",
      "x;tag=abc",
  };
  size_t compared = 0;
  for (const std::string& params : rows) {
    for (std::string_view address : {"<sip:a@example.com>", "sip:a@example.com", "\"A\" <sip:a@192.0.2.1:5060>"}) {
      compare(std::string(address) + ";" + params);
      ++compared;
    }
    if (HasFailure()) break;
  }
  EXPECT_EQ(compared, 3 * std::size(rows));
}

// Recently read values are kept per thread by address and bytes: a value
// read again in place, one rewritten in the same buffer with other bytes of
// the same length, and the same bytes at another address each read as the
// plain walk reads them. Each row is read twice, rewritten in place, read
// twice more, then copied and read.
TEST(NotedTagReference, ValuesReadAgainOrRewrittenInPlaceMatchThePlainWalk) {
  struct Row {
    std::string_view first, second;
  };
  static constexpr Row kRows[] = {
      {"<sip:alice@example.com>;tag=1a2b", "<sip:alice@example.com>;tag=9z8y"},
      {"<sip:alice@example.com>;tag=1a2b", "<sip:bob@example.com>;tag=1a2b;x"},
      {"<sip:alice@example.com>;tag=1a2b", "<sip:alice@example.com>;tag=\"qq\""},
      {"<sip:alice@example.com>;tag=ok", "<sip:alice@example.com>;tag=a,"},
      {"<sip:alice@example.com>;tag=a,", "<sip:alice@example.com>;tag=ok"},
      {"\"A\" <sip:a@192.0.2.1:5060>", "\"B  <sip:a@192.0.2.1:5060>"},
  };
  size_t rewritten = 0;
  for (const Row& row : kRows) {
    ASSERT_EQ(row.first.size(), row.second.size());
    std::string buffer(row.first);
    const char* at = buffer.data();
    compare(buffer);
    compare(buffer);
    buffer.replace(0, buffer.size(), row.second);
    ASSERT_EQ(buffer.data(), at);
    compare(buffer);
    compare(buffer);
    const std::string moved = buffer + " ";
    compare(std::string_view(moved).substr(0, buffer.size()));
    ++rewritten;
    if (HasFailure()) break;
  }
  EXPECT_EQ(rewritten, std::size(kRows));
}

}  // namespace
}  // namespace tavrin::sip
