// The quoted-string test jumps from quote to backslash sixteen bytes at a
// time. This test keeps it written the plain way (one byte at a time) and
// compares both on a table of edge cases and on seeded random texts made of
// the bytes that matter (quotes, backslashes, white space, letters), and the
// auth grammar built on it on seeded random parameter lists.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/auth/auth_header.hpp"
#include "core/sip/lexical.hpp"
#include "core/sip/params.hpp"
#include "support/seeded_draws.hpp"

namespace tavrin::sip {
namespace {

using test_support::SeededDraws;

namespace reference {

bool is_quoted_string(std::string_view value) {
  std::string_view text = trim(value);
  if (text.size() < 2 || text.front() != '"') return false;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i == text.size() - 1;
    }
  }
  return false;
}

}  // namespace reference

std::string random_text(SeededDraws& draws, std::string_view alphabet, uint64_t longest) {
  std::string text;
  for (uint64_t length = draws.below(longest + 1); length > 0; --length) {
    text.push_back(alphabet[draws.below(alphabet.size())]);
  }
  return text;
}

TEST(ScanReference, QuotedStringMatchesTheByteLoop) {
  const char* const kCases[] = {
      "",     "\"",       "\"\"",          " \"\" ",          "\"a\"",       "\"a\\\"",     "\"a\\\"\"",
      "\"\\\"", "\"\\\\\"", "\"a\"b\"",       "\"0123456789abcdef\"", "\"0123456789abcdef0\\\"\"",
      "\"0123456789abcdefghijklmnopqrstu\\\"\"", "\"0123456789abcde\\", "x\"a\"",
  };
  for (const char* text : kCases) EXPECT_EQ(is_quoted_string(text), reference::is_quoted_string(text)) << text;

  const uint64_t seed = SeededDraws::announce_seed(4475);
  SCOPED_TRACE(seed);
  SeededDraws draws(seed);
  for (int round = 0; round < 20000; ++round) {
    std::string text = random_text(draws, "\"\"\\\\ \tab", 40);
    if (draws.percent(70)) text.insert(text.begin(), '"');
    ASSERT_EQ(is_quoted_string(text), reference::is_quoted_string(text)) << text;
  }
}

TEST(ScanReference, AuthGrammarVerdictsOnRandomParameters) {
  // The grammar's verdict through the quoted-string test against the same
  // grammar with the byte loop: same acceptance, same error.
  const uint64_t seed = SeededDraws::announce_seed(2617);
  SCOPED_TRACE(seed);
  SeededDraws draws(seed);
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string value = "Digest ";
    // Blanks, folds and stray bytes around the `=` and the commas, empty
    // elements and values, so that the one-pass reader of plain lists meets
    // every input it must hand to the element-wise reader.
    const auto blanks = [&draws] { return random_text(draws, "  \t", 2) + (draws.percent(5) ? "\r\n " : ""); };
    for (uint64_t params = draws.between(1, 4); params > 0; --params) {
      value += random_text(draws, draws.percent(90) ? "abcnr" : "abc@<\"", 6) + blanks() + "=" + blanks();
      value += draws.percent(60) ? "\"" + random_text(draws, "ab\\\\\"\" ,<>", 12) + "\"" : random_text(draws, "ab\"", 4);
      value += blanks();
      if (params > 1 || draws.percent(5)) value += draws.percent(80) ? ", " : ",";
    }
    auto parsed = auth::parse_auth_header(value);
    // The value's parameters read element by element with the reference.
    std::string_view rest = trim(std::string_view(value).substr(7));
    CommaSplitter elements(rest);
    std::optional<HeaderError> plain_error;
    while (auto element = elements.split_next()) {
      size_t equals = element->find('=');
      if (element->empty() || equals == std::string_view::npos) {
        plain_error = HeaderError::malformed(auth::kParameterNeedsValue);
        break;
      }
      if (!util::is_token(trim(element->substr(0, equals)))) {
        plain_error = HeaderError::malformed(auth::kParameterNameIsToken);
        break;
      }
      std::string_view param_value = trim(element->substr(equals + 1));
      if (!param_value.empty() && !util::is_token(param_value) && !reference::is_quoted_string(param_value)) {
        plain_error = HeaderError::malformed(auth::kParameterValueForm);
        break;
      }
    }
    ASSERT_EQ(parsed.has_value(), !plain_error) << value;
    if (!parsed) {
      ASSERT_EQ(parsed.error(), *plain_error) << value;
      ++refused;
    } else {
      ASSERT_EQ(parsed->params, rest) << value;
      ++accepted;
    }
  }
  EXPECT_GT(accepted, 500);
  EXPECT_GT(refused, 500);
}

}  // namespace
}  // namespace tavrin::sip
