// Whether an INVITE offers reliable provisional responses: the option tag in
// Require or Supported, in any letter case, among other tags and fields.
#include <gtest/gtest.h>

#include <string>

#include "core/sip/header_kind.hpp"
#include "support/sip_text.hpp"
#include "ua/call_answer.hpp"

namespace tavrin::ua {
namespace {

sip::RawMessage invite_with(const std::string& fields) {
  return test::parse_message(
      "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
      "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bKnashds8\r\n"
      "Max-Forwards: 70\r\n"
      "To: Bob <sip:bob@biloxi.example.com>\r\n"
      "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
      "Call-ID: a84b4c76e66710\r\n"
      "CSeq: 314159 INVITE\r\n"
      "Contact: <sip:alice@pc33.atlanta.example.com>\r\n" +
      fields + "Content-Length: 0\r\n\r\n");
}

TEST(Offers100rel, ReadsEveryElementOfEveryFieldOfTheKind) {
  struct Case {
    const char* fields;
    bool require;
    bool supported;
  };
  const Case cases[] = {
      {"", false, false},
      {"Supported: 100rel\r\n", false, true},
      {"Require: 100REL\r\n", true, false},
      {"Supported: timer , 100rel\t, replaces\r\n", false, true},
      {"Supported: timer\r\nSupported: 100Rel\r\n", false, true},
      // The tag must be a whole element, not a part of one.
      {"Supported: 100relx, x100rel\r\nRequire: timer\r\n", false, false},
      {"k: 100rel\r\n", false, true},  // Supported's compact form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    sip::RawMessage invite = invite_with(c.fields);
    EXPECT_EQ(header_has_100rel(invite, sip::HeaderKind::Require), c.require);
    EXPECT_EQ(header_has_100rel(invite, sip::HeaderKind::Supported), c.supported);
  }
}

}  // namespace
}  // namespace tavrin::ua
