// Tests of the Unicode helpers: the lowercase tables against Python's own
// database (tests/util/data/unicode_lowercase.txt, written by
// scripts/gen_unicode_expected.py), the White_Space class, and the UTF-8 steps.
#include "util/unicode.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrin::util {
namespace {

TEST(Unicode, LowercaseMatchesPythonForEveryAssignedCodePoint) {
  std::ifstream file(std::string(TAVRIN_TEST_DATA_DIR) + "/unicode_lowercase.txt");
  ASSERT_TRUE(file) << "missing reference data";
  std::vector<std::pair<char32_t, char32_t>> assigned;
  std::unordered_map<char32_t, std::u32string> lower;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "assigned") {
      unsigned long first = 0, last = 0;
      fields >> std::hex >> first >> last;
      assigned.emplace_back(static_cast<char32_t>(first), static_cast<char32_t>(last));
    } else if (kind == "lower") {
      unsigned long code = 0, mapped = 0;
      fields >> std::hex >> code;
      std::u32string& to = lower[static_cast<char32_t>(code)];
      while (fields >> mapped) to.push_back(static_cast<char32_t>(mapped));
    }
  }
  ASSERT_GT(assigned.size(), 100u);
  ASSERT_GT(lower.size(), 1000u);
  std::size_t checked = 0;
  for (const auto& [first, last] : assigned) {
    for (char32_t c = first; c <= last; ++c) {
      std::u32string expected(1, c);
      if (auto it = lower.find(c); it != lower.end()) expected = it->second;
      std::u32string got;
      append_lowercase(c, got);
      ASSERT_EQ(got, expected) << "U+" << std::hex << static_cast<unsigned long>(c);
      ++checked;
    }
  }
  EXPECT_GT(checked, 140000u);
}

TEST(Unicode, FullLowercaseOfText) {
  EXPECT_EQ(to_lowercase_full("ABC xyz"), "abc xyz");
  EXPECT_EQ(to_lowercase_full("\xC4\xB0"), "i\xCC\x87");              // U+0130 -> i + U+0307
  EXPECT_EQ(to_lowercase_full("\xCE\xA3\xCE\xA3"), "\xCF\x83\xCF\x83");  // no final-sigma rule
  EXPECT_EQ(to_lowercase_full("\xE1\xBA\x9E"), "\xC3\x9F");             // capital sharp s
  EXPECT_EQ(to_lowercase_full("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");  // Deseret
  EXPECT_EQ(to_lowercase_full("A\xFF" "B"), "a\xFF" "b");             // stray byte kept
}

TEST(Unicode, WhiteSpaceIsExactlyTheProperty) {
  const std::vector<char32_t> listed = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                        0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                        0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                        0x2029, 0x202F, 0x205F, 0x3000};
  std::size_t found = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!is_white_space(c)) continue;
    ASSERT_LT(found, listed.size());
    EXPECT_EQ(c, listed[found]);
    ++found;
  }
  EXPECT_EQ(found, listed.size());
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 \t x y\xC2\x85\r\n"), "x y");
  EXPECT_EQ(trim_white_space(" \xE2\x80\x8B "), "\xE2\x80\x8B");  // zero-width space is not
  EXPECT_EQ(trim_white_space("  "), "");
  EXPECT_EQ(trim_white_space(" \xC2"), "\xC2");
}

TEST(Unicode, Utf8RoundTripAndRefusals) {
  for (char32_t c : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                     char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFF}, char32_t{0x10000},
                     char32_t{0x10FFFF}}) {
    std::string text;
    append_utf8(c, text);
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8(text, pos), c);
    EXPECT_EQ(pos, text.size());
  }
  std::string replaced;
  append_utf8(0xD800, replaced);
  EXPECT_EQ(replaced, "\xEF\xBF\xBD");
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case refused[] = {
      {"stray continuation", "\x80"},
      {"overlong two bytes", "\xC0\xAF"},
      {"overlong three bytes", "\xE0\x80\xAF"},
      {"overlong four bytes", "\xF0\x80\x80\xAF"},
      {"surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"truncated", "\xE2\x82"},
      {"bad continuation", "\xE2\x28\xA1"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
  };
  for (const auto& c : refused) {
    std::size_t pos = 0;
    EXPECT_FALSE(decode_utf8(c.bytes, pos)) << c.name;
    EXPECT_EQ(pos, 0u) << c.name;
  }
  std::size_t end = 3;
  EXPECT_FALSE(decode_utf8("abc", end));
}

}  // namespace
}  // namespace tavrin::util
