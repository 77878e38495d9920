// The 3xx a redirection writes: the Contact list with its q values, the
// Diversion value with a bare or quoted reason, and the statuses it takes.
#include <gtest/gtest.h>

#include "ua/call_redirection.hpp"

namespace tavrin::ua {
namespace {

TEST(Redirection, TakesOnlyRedirectionStatuses) {
  for (uint16_t status : {299, 400, 200}) {
    auto refused = Redirection::create(status);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sentence, "a " + std::to_string(status) + " is not a redirection: those are 300 to 399");
  }
  EXPECT_TRUE(Redirection::create(300));
  EXPECT_TRUE(Redirection::create(399));
}

TEST(Redirection, WritesContactsInOrderWithTheirQ) {
  auto redirection = Redirection::create(302);
  ASSERT_TRUE(redirection);
  EXPECT_EQ(redirection->contact_value(), std::nullopt);
  redirection->add_target("sip:a@example.com", 1000);
  redirection->add_target("sip:b@example.com", 500);
  redirection->add_target("sip:c@example.com");
  redirection->add_target("sip:d@example.com", 125);
  redirection->add_target("sip:e@example.com", 0);
  EXPECT_EQ(redirection->contact_value(),
            "<sip:a@example.com>;q=1, <sip:b@example.com>;q=0.5, <sip:c@example.com>, <sip:d@example.com>;q=0.125, "
            "<sip:e@example.com>;q=0.0");
  EXPECT_EQ(qvalue_text(250), "0.25");
  EXPECT_EQ(qvalue_text(1), "0.001");
}

TEST(Redirection, DiversionQuotesAReasonThatIsNoToken) {
  struct Case {
    std::string reason;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"unconditional", "<sip:alice@example.com>;reason=unconditional;counter=1"},
      {"no answer", "<sip:alice@example.com>;reason=\"no answer\";counter=1"},
      {"say \"hi\"\\\x01", "<sip:alice@example.com>;reason=\"say \\\"hi\\\"\\\\\";counter=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto redirection = Redirection::create(302);
    ASSERT_TRUE(redirection);
    redirection->set_reason(c.reason);
    EXPECT_EQ(redirection->diversion_value("sip:alice@example.com"), c.value);
  }
}

}  // namespace
}  // namespace tavrin::ua
