// Header kinds from names, compact forms, method parsing and the debug forms.
#include <gtest/gtest.h>

#include "core/sip/header_kind.hpp"
#include "core/sip/method.hpp"

namespace tavrin::sip {
namespace {

TEST(HeaderKind, NamesAndCompactFormsMapToTheirKinds) {
  struct Case {
    const char* name;
    HeaderKind::Known kind;
  };
  const Case cases[] = {
      {"i", HeaderKind::CallId},          {"I", HeaderKind::CallId},
      {"Call-ID", HeaderKind::CallId},    {"call-id", HeaderKind::CallId},
      {"CALL-ID", HeaderKind::CallId},    {"l", HeaderKind::ContentLength},
      {"r", HeaderKind::ReferTo},         {"b", HeaderKind::ReferredBy},
      {"v", HeaderKind::Via},             {"VIA", HeaderKind::Via},
      {"www-authenticate", HeaderKind::WwwAuthenticate},
      {"Accept", HeaderKind::Accept},     {"min-se", HeaderKind::MinSe},
      {"cseq", HeaderKind::CSeq},         {"RSEQ", HeaderKind::RSeq},
      {"n", HeaderKind::Other},           {"X-Custom", HeaderKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kind = header_kind_from_name(c.name);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(kind->known(), c.kind);
  }
  EXPECT_EQ(header_kind_from_name("n")->name(), "n");
}

TEST(HeaderKind, NamesThatAreNotTokensHaveNoKind) {
  for (const char* name : {"", "Sub ject", "Via:", " Via", "Via ", "T\x01"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(header_kind_from_name(name).has_value());
  }
}

TEST(HeaderKind, TableIsNumberedAlphabeticallyWithNineteenCompactForms) {
  int compact = 0;
  for (unsigned i = 0; i < HeaderKind::kKnownCount; ++i) {
    HeaderKind kind(static_cast<HeaderKind::Known>(i));
    SCOPED_TRACE(std::string(kind.name()));
    // Its own name and compact letter map back to it.
    EXPECT_EQ(header_kind_from_name(kind.name())->known(), kind.known());
    if (auto letter = kind.compact_form()) {
      ++compact;
      EXPECT_EQ(header_kind_from_name(std::string(1, *letter))->known(), kind.known());
    }
    if (i > 0) {
      HeaderKind before(static_cast<HeaderKind::Known>(i - 1));
      std::string a(before.name()), b(kind.name());
      for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (char& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_LT(a, b);
    }
  }
  EXPECT_EQ(compact, 19);
  EXPECT_EQ(HeaderKind(HeaderKind::WwwAuthenticate).known(), 42);
  EXPECT_EQ(HeaderKind(HeaderKind::Other).known(), 43);
}

TEST(HeaderKind, OtherKindsCompareIgnoringCase) {
  auto upper = header_kind_from_name("X-CONVERSATION-ID");
  auto lower = header_kind_from_name("x-conversation-id");
  auto shorter = header_kind_from_name("x-conversation-i");
  EXPECT_EQ(*upper, *lower);
  EXPECT_FALSE(*upper == *shorter);
  EXPECT_FALSE(HeaderKind(HeaderKind::Via) == HeaderKind::other("Via"));
  EXPECT_EQ(upper->name(), "X-CONVERSATION-ID");
}

TEST(HeaderKind, NonTokenCharacters) {
  EXPECT_FALSE(has_non_token_char(""));
  EXPECT_FALSE(has_non_token_char("abc-.!%*_+`'~09"));
  EXPECT_TRUE(has_non_token_char("a b"));
  EXPECT_TRUE(has_non_token_char("a:b"));
}

TEST(Method, ParsesKnownNamesExactlyAndKeepsExtensions) {
  EXPECT_TRUE(Method::parse("INVITE")->is(Method::Invite));
  EXPECT_TRUE(Method::parse("PUBLISH")->is(Method::Publish));
  auto lower = Method::parse("invite");
  ASSERT_TRUE(lower);
  EXPECT_TRUE(lower->is(Method::Extension));
  EXPECT_EQ(lower->text(), "invite");
  EXPECT_FALSE(*lower == Method(Method::Invite));
  EXPECT_FALSE(*Method::parse("FOO") == *Method::parse("foo"));
  EXPECT_EQ(*Method::parse("FOO"), *Method::parse("FOO"));
  EXPECT_FALSE(Method::parse(""));
  EXPECT_FALSE(Method::parse("IN VITE"));
  EXPECT_EQ(Method(Method::Register).text(), "REGISTER");
  EXPECT_EQ(Method(Method::Prack).debug_text(), "Prack");
  EXPECT_EQ(Method::parse("FOO")->debug_text(), "Extension(\"FOO\")");
  EXPECT_EQ(StatusCode{486}.debug_text(), "StatusCode(486)");
}

}  // namespace
}  // namespace tavrin::sip
