// SecretBuffer keeps its contents through growth and compares in constant
// time; WipedString leaves none of its text in the string object itself.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>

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

// Whether `storage` still holds four bytes in a row of `secret`.
bool holds_part_of(std::span<const std::byte> storage, std::string_view secret) {
  for (size_t at = 0; at + 4 <= secret.size(); ++at) {
    if (memmem(storage.data(), storage.size(), secret.data() + at, 4) != nullptr) return true;
  }
  return false;
}

TEST(WipedString, ShortTextsLeaveNothingInTheObject) {
  const std::string_view secret = "Kq7!zP2#mW";      // 10 bytes: kept inside the object
  const std::string_view longer = "Kq7!zP2#mWvT4$";  // 14 bytes, the most a grown text leaves behind
  struct Case {
    const char* name;
    std::string_view secret;
    // What happens to the object; it is still alive when this returns, unless
    // `destroys` says it is not.
    std::function<void(WipedString&)> act;
    bool destroys;
  };
  const std::vector<Case> cases = {
      {"destroyed", secret, [](WipedString& s) { std::destroy_at(&s); }, true},
      {"grown past the inline buffer, then destroyed", longer,
       [](WipedString& s) {
         s.append(40, 'x');
         std::destroy_at(&s);
       },
       true},
      {"moved from", secret,
       [&](WipedString& s) {
         WipedString taken(std::move(s));
         EXPECT_EQ(taken, secret);
       },
       false},
      {"moved from by assignment", secret,
       [&](WipedString& s) {
         WipedString taken("other");
         taken = std::move(s);
         EXPECT_EQ(taken, secret);
       },
       false},
      {"moved to from a long text", longer, [](WipedString& s) { s = WipedString(std::string(40, 'y')); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alignas(WipedString) std::byte storage[sizeof(WipedString)];
    WipedString* s = std::construct_at(reinterpret_cast<WipedString*>(storage), c.secret);
    ASSERT_TRUE(holds_part_of(storage, c.secret)) << "the text is not where this test looks";
    c.act(*s);
    EXPECT_FALSE(holds_part_of(storage, c.secret));
    if (!c.destroys) std::destroy_at(s);
  }
}

}  // namespace
}  // namespace tavrin::util
