// SecretBuffer keeps its contents through growth and compares in constant time.
#include <gtest/gtest.h>

#include "util/secret.hpp"

namespace tavrin::util {
namespace {

TEST(SecretBuffer, GrowsResizesAndMoves) {
  SecretBuffer s("key");
  for (int i = 0; i < 100; ++i) s.append(std::string_view("-more"));
  EXPECT_EQ(s.size(), 3u + 500u);
  EXPECT_EQ(s.text().substr(0, 8), "key-more");
  s.resize(3);
  EXPECT_EQ(s.text(), "key");
  s.resize(5);
  EXPECT_EQ(s.view()[3], 0);
  EXPECT_EQ(s.view()[4], 0);

  SecretBuffer moved = std::move(s);
  EXPECT_EQ(moved.size(), 5u);
  EXPECT_EQ(s.size(), 0u);  // NOLINT: the moved-from buffer is empty by design
  SecretBuffer copy = moved.clone();
  EXPECT_TRUE(copy.equals(moved.view()));
  copy.clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.capacity(), 0u);
}

TEST(SecretBuffer, ConstantTimeEquality) {
  const uint8_t a[] = {1, 2, 3};
  const uint8_t b[] = {1, 2, 4};
  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(std::span<const uint8_t>(a, 2), a));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

}  // namespace
}  // namespace tavrin::util
