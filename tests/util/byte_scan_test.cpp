// The sixteen-byte scan against the byte-by-byte rule, on random texts and
// starting points that cross its block steps and its tail.
#include "util/byte_scan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/seeded_draws.hpp"

namespace tavrin::util {
namespace {

using test_support::SeededDraws;

size_t reference(std::string_view text, size_t from, std::string_view wanted) {
  for (size_t i = from; i < text.size(); ++i) {
    if (wanted.find(text[i]) != std::string_view::npos) return i;
  }
  return text.size();
}

TEST(ByteScan, FindsTheFirstWantedByteAsTheByteRuleDoes) {
  const uint64_t seed = SeededDraws::announce_seed(0x5ca7);
  SCOPED_TRACE("seed " + std::to_string(seed));
  SeededDraws draws(seed);
  static constexpr char kBytes[] = {'a', '\r', '\n', '"', '\\', '\x80', '\xff', '\0'};
  for (int round = 0; round < 5000; ++round) {
    std::string text(draws.below(70), 'a');
    // Mostly plain bytes, so that hits fall anywhere in a block.
    for (char& c : text) c = draws.percent(90) ? 'a' : kBytes[draws.below(sizeof kBytes)];
    const size_t from = draws.below(text.size() + 2);
    SCOPED_TRACE(testing::PrintToString(text) + " from " + std::to_string(from));
    ASSERT_EQ(find_any_byte(text, from, '\r', '\n'), reference(text, from, "\r\n"));
    ASSERT_EQ(find_any_byte(text, from, '"', '\\', '\0'), reference(text, from, std::string_view("\"\\\0", 3)));
    // A class by range: the top bit.
    const size_t high = find_first_byte(text, from, [](__m128i block) { return block; });
    ASSERT_EQ(high, reference(text, from, "\x80\xff"));
  }
}

}  // namespace
}  // namespace tavrin::util
