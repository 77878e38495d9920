// History-Info, Diversion and Remote-Party-ID read from real header values:
// the examples of RFC 7044 and RFC 5806, the cause parameter of RFC 4458,
// and elements that do not read skipped without losing the rest.
#include "ua/history_info.hpp"

#include <gtest/gtest.h>

#include "presentation_support.hpp"

namespace tavrin::ua {
namespace {

using test::invite;
using Tag = HistoryTarget::Tag;

// Reads History-Info, Diversion and Remote-Party-ID out of INVITEs with read_all, which takes the
// list type to read, and mostly compares whole vectors, so a lost, extra or reordered element
// fails the row. A separate test looks at just the reason decoded from an entry's URI, and the
// last one checks the decimal parser on its own. This helper builds expected entries without
// display name or reason; rows that need either spell out the full braces.
HistoryEntry entry(std::string uri, std::string index, std::optional<HistoryTarget> target = std::nullopt,
                   std::optional<uint16_t> cause = std::nullopt) {
  // The members run party, index, cause, reason, target, while the parameters put the target
  // before the cause, so the two must not be passed on in parameter order.
  return HistoryEntry{{std::move(uri), ""}, std::move(index), cause, std::nullopt, std::move(target)};
}

TEST(HistoryInfo, EntriesOfRfc7044Examples) {
  const struct {
    const char* name;
    std::string fields;
    // The URI is expected as written, with its parameters and escaped headers, even when a cause
    // or reason was also taken from it. The cause counts only as a URI parameter: cause=486 inside
    // the brackets is read, after them it is not. 70000 does not fit 16 bits, so the cause is
    // empty while the entry stays.
    std::vector<HistoryEntry> entries;
  } cases[] = {
      {"retargeted twice, one field per entry",
       "History-Info: <sip:Bob@example.com>;index=1\r\n"
       "History-Info: <sip:Bob@192.0.2.4?Reason=SIP%3Bcause%3D302>;index=1.1;rc=1\r\n"
       "History-Info: <sip:Office@example.com>;index=1.2;mp=1\r\n"
       "History-Info: <sip:Office@192.0.2.5>;index=1.2.1;rc=1.2\r\n",
       {entry("sip:Bob@example.com", "1"),
        {{"sip:Bob@192.0.2.4?Reason=SIP%3Bcause%3D302", ""}, "1.1", std::nullopt, ReasonValue::sip(302, ""),
         {{Tag::Rc, "1"}}},
        entry("sip:Office@example.com", "1.2", {{Tag::Mp, "1"}}),
        entry("sip:Office@192.0.2.5", "1.2.1", {{Tag::Rc, "1.2"}})}},
      {"comma-separated in one field, with a display name",
       "History-Info: \"Bob, the builder\" <sip:bob@example.com>;index=1, <sip:bob@192.0.2.4>;index=1.1;np=1\r\n",
       {{{"sip:bob@example.com", "Bob, the builder"}, "1", std::nullopt, std::nullopt, std::nullopt},
        entry("sip:bob@192.0.2.4", "1.1", {{Tag::Np, "1"}})}},
      {"an element without index is skipped, the next still read",
       "History-Info: <sip:a@example.com>;rc=1, <sip:b@example.com>;index=1.1\r\n",
       {entry("sip:b@example.com", "1.1")}},
      {"an element that does not read is skipped",
       "History-Info: \"unterminated <sip:a@example.com>;index=1\r\nHistory-Info: <sip:b@example.com>;index=2\r\n",
       {entry("sip:b@example.com", "2")}},
      {"rc wins over mp whatever their order",
       "History-Info: <sip:c@example.com>;index=1.1;mp=1;rc=1\r\n", {entry("sip:c@example.com", "1.1", {{Tag::Rc, "1"}})}},
      {"the header name in any case, a target without value",
       "history-info: <sip:c@example.com>;INDEX=1.1;Mp\r\n", {entry("sip:c@example.com", "1.1", {{Tag::Mp, ""}})}},
      {"RFC 4458 cause in the URI", "History-Info: <sip:voicemail@example.com;target=sip:bob%40example.com;cause=486>;index=1.2;mp=1\r\n",
       {entry("sip:voicemail@example.com;target=sip:bob%40example.com;cause=486", "1.2", {{Tag::Mp, "1"}}, 486)}},
      {"a cause above 65535 is left out", "History-Info: <sip:vm@example.com;cause=70000>;index=1\r\n",
       {entry("sip:vm@example.com;cause=70000", "1")}},
      {"a cause as a header parameter is no cause", "History-Info: <sip:vm@example.com>;index=1;cause=486\r\n",
       {entry("sip:vm@example.com", "1")}},
      {"no History-Info", "Subject: none\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A message without the field gives an empty list, as the last row expects.
    EXPECT_EQ(read_all<HistoryEntries>(invite(c.fields)), c.entries);
  }
}

// The reason sits percent-escaped in the headers part of the URI.
// SIP%3Bcause%3D480%3Btext%3D%22Temporarily%20Unavailable%22 stands for
// SIP;cause=480;text="Temporarily Unavailable", which must give 480 and the text without quotes.
TEST(HistoryInfo, ReasonInTheUriHeaders) {
  const struct {
    const char* name;
    std::string fields;
    // Empty where the value has nothing before its semicolon, as in %3B, or where the header name
    // merely begins with Reason.
    std::optional<ReasonValue> reason;
  } cases[] = {
      {"SIP cause 302", "History-Info: <sip:Bob@192.0.2.4?Reason=SIP%3Bcause%3D302>;index=1.1;rc=1\r\n",
       ReasonValue::sip(302, "")},
      {"with a quoted text, among other headers",
       "History-Info: <sip:Bob@192.0.2.4?Privacy=history&Reason=SIP%3Bcause%3D480%3Btext%3D%22Temporarily%20"
       "Unavailable%22>;index=1.1\r\n",
       ReasonValue::sip(480, "Temporarily Unavailable")},
      {"the header name in lower case, Q.850", "History-Info: <sip:b@example.com?reason=Q.850%3Bcause%3D17>;index=1\r\n",
       ReasonValue::q850(17, "")},
      {"a lone semicolon does not read", "History-Info: <sip:b@example.com?Reason=%3B>;index=1\r\n", std::nullopt},
      {"Reasons is no Reason", "History-Info: <sip:b@example.com?Reasons=SIP%3Bcause%3D302>;index=1\r\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = read_all<HistoryEntries>(invite(c.fields));
    // Also guards the index below.
    ASSERT_EQ(entries.size(), 1u) << "the entry is kept with or without its reason";
    EXPECT_EQ(entries[0].reason, c.reason);
  }
}

TEST(Diversion, ValuesOfRfc5806) {
  const struct {
    const char* name;
    std::string fields;
    // The members run party, reason, counter, privacy, screen. A reason without a value is an
    // empty string, while a missing one is empty as an optional. An unreadable counter, such as
    // 256 or -1, drops the counter but keeps the diversion. In the last row only sip:a is
    // expected: the bracket of the broken element is still open at the next comma, so sip:c goes
    // with it.
    std::vector<Diversion> values;
  } cases[] = {
      {"two diversions, most recent first",
       "Diversion: <sip:+15555551002@example.com;user=phone>;reason=user-busy;counter=1;privacy=full\r\n"
       "Diversion: \"Desk\" <sip:desk@example.com>;reason=unconditional;screen=no\r\n",
       {{{"sip:+15555551002@example.com;user=phone", ""}, "user-busy", 1, "full", std::nullopt},
        {{"sip:desk@example.com", "Desk"}, "unconditional", std::nullopt, std::nullopt, false}}},
      {"counters: +7 reads, 256 and -1 do not",
       "Diversion: <sip:a@example.com>;counter=+7, <sip:b@example.com>;counter=256, <sip:c@example.com>;counter=-1\r\n",
       {{{"sip:a@example.com", ""}, std::nullopt, 7, std::nullopt, std::nullopt},
        {{"sip:b@example.com", ""}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {{"sip:c@example.com", ""}, std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
      {"screen YES is yes, maybe is nothing; a quoted reason is unquoted",
       "Diversion: <sip:a@example.com>;screen=YES;reason=\"no-answer\", <sip:b@example.com>;screen=maybe;reason\r\n",
       {{{"sip:a@example.com", ""}, "no-answer", std::nullopt, std::nullopt, true},
        {{"sip:b@example.com", ""}, "", std::nullopt, std::nullopt, std::nullopt}}},
      {"an unreadable element between two good ones",
       "Diversion: <sip:a@example.com>, <sip:broken@example.com, <sip:c@example.com>\r\n",
       {{{"sip:a@example.com", ""}, std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all<Diversions>(invite(c.fields)), c.values);
  }
}

TEST(RemotePartyId, CallingPartyScreeningAndPrivacy) {
  const struct {
    const char* name;
    std::string fields;
    // The members run party, calling, screened, privacy. Here screened is false both for screen=no
    // and for no parameter, unlike the Diversion screen, which is empty when absent. An element
    // with party=called stays in the list, marked as not calling.
    std::vector<RemoteParty> values;
  } cases[] = {
      {"the calling party, screened, private",
       "Remote-Party-ID: \"John Doe\" <sip:jdoe@foo.com>;party=calling;screen=yes;privacy=full\r\n",
       {{{"sip:jdoe@foo.com", "John Doe"}, true, true, "full"}}},
      {"no party parameter is the calling party; party=called is not",
       "Remote-Party-ID: <sip:a@example.com>, <sip:b@example.com>;party=called;screen=no\r\n",
       {{{"sip:a@example.com", ""}, true, false, std::nullopt}, {{"sip:b@example.com", ""}, false, false, std::nullopt}}},
      {"letter case of names and values is ignored",
       "remote-party-id: <sip:a@example.com>;PARTY=Calling;Screen=YES\r\n",
       {{{"sip:a@example.com", ""}, true, true, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all<RemoteParties>(invite(c.fields)), c.values);
  }
}

// Spaces and tabs around the number and one leading plus are accepted; a minus, a second plus, a
// sign without digits or a trailing letter makes the whole text unreadable.
TEST(DecimalReading, SignsDigitsAndLimits) {
  const struct {
    const char* text;
    // Empty means unreadable and differs from a read 0. 18446744073709551615 is the largest 64-bit
    // value and is read; one more gives empty instead of wrapping round to 0.
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},          {" 42\t", 42},  {"+7", 7}, {"+", std::nullopt}, {"-", std::nullopt}, {"-1", std::nullopt},
      {"", std::nullopt}, {"1a", std::nullopt}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_trimmed_decimal(c.text), c.value);
  }
}

}  // namespace
}  // namespace tavrin::ua
