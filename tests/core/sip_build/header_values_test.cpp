// Numeric, token and dated header values: CSeq, RAck, Event,
// Subscription-State, media types and dates, with every Malformed text.
#include <gtest/gtest.h>

#include <string>

#include "core/sip/event_values.hpp"
#include "core/sip/media_type.hpp"
#include "core/sip/params.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/sip/sip_date.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

template <typename T>
void expect_fault(const std::expected<T, HeaderError>& result, const HeaderError& error, std::string_view input) {
  ASSERT_FALSE(result) << input;
  EXPECT_EQ(result.error(), error) << input << ": " << result.error().text();
}

TEST(CSeqValue, ReadsAndRefuses) {
  auto cseq = parse_cseq("  4711 \t INVITE  ");
  ASSERT_TRUE(cseq);
  EXPECT_EQ(cseq->number, 4711u);
  EXPECT_EQ(cseq->method, Method(Method::Invite));
  EXPECT_EQ(parse_cseq("1 invite")->method.text(), "invite");
  EXPECT_EQ(parse_cseq("4294967295 BYE")->number, 4294967295u);
  struct Case {
    std::string_view input;
    HeaderError error;
  };
  const Case cases[] = {
      {"", HeaderError::malformed("CSeq is a number and a method")},
      {"4711", HeaderError::malformed("CSeq is a number and a method")},
      {"4711 INVITE x", HeaderError::malformed("CSeq is a number and a method")},
      {"47a1 INVITE", HeaderError::malformed("expected digits")},
      {"4294967296 INVITE", HeaderError(HeaderError::OutOfRange)},
      {"1 IN/VITE", HeaderError::malformed("CSeq method is not a token")},
  };
  for (const Case& c : cases) expect_fault(parse_cseq(c.input), c.error, c.input);
}

TEST(RAckValue, ReadsAndRefuses) {
  auto rack = parse_rack("12 1 INVITE");
  ASSERT_TRUE(rack);
  EXPECT_EQ(rack->rseq, 12u);
  EXPECT_EQ(rack->cseq, 1u);
  EXPECT_EQ(rack->method, Method(Method::Invite));
  struct Case {
    std::string_view input;
    HeaderError error;
  };
  const Case cases[] = {
      {"12 INVITE", HeaderError::malformed("RAck is two numbers and a method")},
      {"1 2 3 INVITE", HeaderError::malformed("RAck is two numbers and a method")},
      {"x 1 INVITE", HeaderError::malformed("expected digits")},
      {"1 x INVITE", HeaderError::malformed("expected digits")},
      {"1 99999999999 INVITE", HeaderError(HeaderError::OutOfRange)},
      {"1 1 IN\"VITE", HeaderError::malformed("RAck method is not a token")},
  };
  for (const Case& c : cases) expect_fault(parse_rack(c.input), c.error, c.input);
}

TEST(EventValue, PackagesIdsAndMatching) {
  auto presence = parse_event("presence;id=1");
  ASSERT_TRUE(presence);
  EXPECT_EQ(presence->package, "presence");
  EXPECT_EQ(presence->id()->view(), "1");
  EXPECT_EQ(parse_event("dialog.winfo")->package, "dialog.winfo");
  expect_fault(parse_event(";id=1"), HeaderError::malformed("Event names no package"), ";id=1");
  expect_fault(parse_event("a/b"), HeaderError::malformed("Event is not an event-type"), "a/b");
  expect_fault(parse_event("pres\xc3\xa9nce"), HeaderError::malformed("Event is not an event-type"), "utf-8");

  auto refer5 = *parse_event("refer;id=5");
  EXPECT_TRUE(refer5.matches(*parse_event("refer;id=\"5\"")));
  EXPECT_TRUE(refer5.matches(*parse_event("refer;x=1;id=5")));
  EXPECT_FALSE(refer5.matches(*parse_event("refer;id=6")));
  EXPECT_FALSE(refer5.matches(*parse_event("refer")));
  EXPECT_FALSE(refer5.matches(*parse_event("Refer;id=5")));
  EXPECT_TRUE(parse_event("refer")->matches(*parse_event("refer;x=1")));
  EXPECT_TRUE(parse_event("refer;id")->matches(*parse_event("refer;id=")));
  EXPECT_FALSE(parse_event("refer;id")->matches(*parse_event("refer")));
}

TEST(SubscriptionStateValue, StatesAndParameters) {
  auto terminated = SubscriptionState::parse("TERMINATED;reason=timeout");
  ASSERT_TRUE(terminated);
  EXPECT_EQ(terminated->state, SubscriptionState::Terminated);
  EXPECT_EQ(terminated->reason()->view(), "timeout");
  auto active = SubscriptionState::parse("active;expires=abc;retry-after=30");
  EXPECT_EQ(active->state, SubscriptionState::Active);
  EXPECT_FALSE(active->expires());
  EXPECT_EQ(active->retry_after()->value, 30u);
  EXPECT_EQ(SubscriptionState::parse("pending;expires=\"600\"")->expires()->value, 600u);
  EXPECT_FALSE(SubscriptionState::parse("pending;expires=")->expires());
  EXPECT_FALSE(SubscriptionState::parse("pending;expires=99999999999")->expires()->fits);
  // The parameters are found after the word however the value is spaced or
  // quoted: a `;` inside a quoted word does not start them.
  struct Case {
    const char* text;
    std::optional<uint32_t> expires;
    std::optional<std::string_view> reason;
  };
  const Case cases[] = {
      {"active", std::nullopt, std::nullopt},
      {"active ;expires=5", 5u, std::nullopt},
      {" active\t ; reason=x ;expires=7", 7u, "x"},
      {"active;", std::nullopt, std::nullopt},
      {"\"a;expires=1\";expires=2", 2u, std::nullopt},
      {"\"a;expires=1\"", std::nullopt, std::nullopt},
      {"<x;expires=3> ;reason=\"a;b\"", std::nullopt, "a;b"},
  };
  for (const Case& c : cases) {
    auto state = SubscriptionState::parse(c.text);
    ASSERT_TRUE(state) << c.text;
    auto expires = state->expires();
    EXPECT_EQ(expires ? std::optional<uint32_t>(expires->value) : std::nullopt, c.expires) << c.text;
    auto reason = state->reason();
    EXPECT_EQ(reason ? std::optional<std::string_view>(reason->view()) : std::nullopt, c.reason) << c.text;
  }
  auto other = SubscriptionState::parse("pending-ish");
  EXPECT_EQ(other->state, SubscriptionState::Other);
  EXPECT_EQ(other->word, "pending-ish");
  expect_fault(SubscriptionState::parse(""), HeaderError::malformed("Subscription-State names no state"), "");
}

// The value read from the parameters the general way: the word before the
// first separator, then find_param's value as a number.
std::optional<DecimalU32> general_digits(std::string_view params, std::string_view name) {
  auto value = find_param(params, name);
  if (!value) return std::nullopt;
  auto number = parse_decimal_u32(value->view());
  if (!number) return std::nullopt;
  return *number;
}

// Every value built from a word, a separator and up to two parameters
// (plain ones, spaced, quoted, in other cases, empty, overlong, not digits)
// reads as the general split and parameter search read it: the state, its
// word and its expires, retry-after and reason; the Event's package and id
// likewise. 12 words x 5 separators x 18 x 18 parameters = 19,440 values.
TEST(SubscriptionStateValue, ReadsAsTheGeneralSplitOverGeneratedValues) {
  const std::string_view words[] = {"active", "ACTIVE", "pending", "terminated", "x-y.z", "a'b", " active",
                                    "active ", "\"a;b\"", "<x;y>", "", "act ive"};
  const std::string_view separators[] = {"", ";", " ;", "; ", ";;"};
  const std::string_view params[] = {"",
                                     "expires=600",
                                     "EXPIRES=5",
                                     "expires = 7",
                                     "expires=\"9\"",
                                     "expires=",
                                     "expires",
                                     "expires=4294967295",
                                     "expires=4294967296",
                                     "expires=99999999999999999999999",
                                     "expires=12a",
                                     "expires=3 ",
                                     "expires=3 4",
                                     "reason=timeout",
                                     "retry-after=30",
                                     "retry-after=0x1",
                                     "id=7",
                                     "id=\"q;r\""};
  struct Counts {
    int values = 0, states = 0, refused = 0, with_expires = 0, expires_fit = 0, events = 0;
  } counts;
  for (std::string_view word : words) {
    for (std::string_view separator : separators) {
      for (std::string_view first : params) {
        for (std::string_view second : params) {
          std::string text(word);
          text += separator;
          text += first;
          if (!second.empty()) {
            text += ';';
            text += second;
          }
          ++counts.values;
          const ValueAndParams split = split_params(text);
          auto state = SubscriptionState::parse(text);
          if (split.value.empty()) {
            EXPECT_FALSE(state) << text;
            ++counts.refused;
          } else {
            ASSERT_TRUE(state) << text;
            ++counts.states;
            EXPECT_EQ(state->word, split.value) << text;
            const auto expires = state->expires();
            const auto expected = general_digits(split.params, "expires");
            ASSERT_EQ(expires.has_value(), expected.has_value()) << text;
            if (expires) {
              ++counts.with_expires;
              counts.expires_fit += expires->fits;
              EXPECT_EQ(expires->digits, expected->digits) << text;
              EXPECT_EQ(expires->fits, expected->fits) << text;
              EXPECT_EQ(expires->value, expected->value) << text;
            }
            const auto retry = state->retry_after();
            const auto expected_retry = general_digits(split.params, "retry-after");
            ASSERT_EQ(retry.has_value(), expected_retry.has_value()) << text;
            if (retry) {
              EXPECT_EQ(retry->value, expected_retry->value) << text;
            }
            const auto reason = state->reason();
            const auto expected_reason = find_param(split.params, "reason");
            ASSERT_EQ(reason.has_value(), expected_reason.has_value()) << text;
            if (reason) {
              EXPECT_EQ(reason->view(), expected_reason->view()) << text;
            }
          }
          auto event = parse_event(text);
          const bool token = util::is_token(split.value);
          ASSERT_EQ(event.has_value(), token) << text;
          if (event) {
            ++counts.events;
            EXPECT_EQ(event->package, split.value) << text;
            EXPECT_EQ(event->text, text) << text;
            const auto id = event->id();
            const auto expected_id = find_param(split.params, "id");
            ASSERT_EQ(id.has_value(), expected_id.has_value()) << text;
            if (id) {
              EXPECT_EQ(id->view(), expected_id->view()) << text;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(counts.values, 19440);
  EXPECT_EQ(counts.states + counts.refused, counts.values);
  // Some values name no state (an empty word before the first `;`); "act
  // ive" and the quoted forms are states but not Event packages.
  EXPECT_GT(counts.refused, 0);
  EXPECT_GT(counts.with_expires, 0);
  EXPECT_GT(counts.with_expires, counts.expires_fit);
  EXPECT_GT(counts.states, counts.events);
  EXPECT_GT(counts.events, 0);
}

TEST(MediaTypeValue, ReadsAndRefuses) {
  auto sdp = MediaType::parse("application/sdp;charset=utf-8");
  ASSERT_TRUE(sdp);
  EXPECT_TRUE(sdp->matches("APPLICATION", "SDP"));
  EXPECT_FALSE(sdp->matches("application", "sd"));
  EXPECT_EQ(sdp->params(), "charset=utf-8");
  EXPECT_EQ(MediaType::parse("application/ sdp")->subtype, "sdp");
  EXPECT_EQ(MediaType::parse("a/b/c")->subtype, "b/c");
  struct Case {
    std::string_view input;
    const char* fault;
  };
  const Case cases[] = {
      {"application", "media type has no subtype"},
      {"", "media type has no subtype"},
      {"application/", "media type is type/subtype"},
      {"/sdp", "media type is type/subtype"},
      {"text/plain x", "whitespace inside a media type"},
      {"te xt/plain", "whitespace inside a media type"},
  };
  for (const Case& c : cases) expect_fault(MediaType::parse(c.input), HeaderError::malformed(c.fault), c.input);
}

TEST(DateValue, ReadsAndRefuses) {
  auto date = parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(date);
  EXPECT_EQ(*date, (SipDate{1994, 11, 6, 8, 49, 37, 6}));
  EXPECT_EQ(parse_http_date("Mon, 01 Jan 2024 23:59:60 GMT")->second, 60);
  struct Case {
    std::string_view input;
    const char* fault;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37", "Date is too short"},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", "Date has trailing text"},
      {"Sun, 06 Nov 1994 08:49:37 UTC", "Date is GMT or nothing"},
      {"Sun, 06 Nov 1994 08:49:37 gmt", "Date is GMT or nothing"},
      {"Sun 06 Nov 1994 08:49:37 GMT", "Date has no comma after the day"},
      {"sun, 06 Nov 1994 08:49:37 GMT", "Date has an unknown weekday"},
      {"Sun, 06 NOV 1994 08:49:37 GMT", "Date has an unknown month"},
      {"Sun, 06 Nov 1994 08:49 GMT", "Date has no time"},
      {"Sun, 06 Nov 1994 08: GMT", "Date has no time"},
      {"Sun, 6 Nov 1994 08:49:37 GMT", "Date has a malformed number"},
      {"Sun, 06 Nov 94 08:49:37 GMT", "Date has a malformed number"},
      {"Sun, 06 Nov 1994 8:49:37 GMT", "Date has a malformed number"},
      {"Sun, 32 Nov 1994 08:49:37 GMT", "Date is out of range"},
      {"Sun, 00 Nov 1994 08:49:37 GMT", "Date is out of range"},
      {"Sun, 06 Nov 1994 24:49:37 GMT", "Date is out of range"},
      {"Sun, 06 Nov 1994 08:60:37 GMT", "Date is out of range"},
      {"Sun, 06 Nov 1994 08:49:61 GMT", "Date is out of range"},
  };
  for (const Case& c : cases) expect_fault(parse_http_date(c.input), HeaderError::malformed(c.fault), c.input);
}

// Written values from GNU date (date -u -d @N), the last from a day count by
// 400-year cycles in python3; each reads back with the reader.
TEST(DateValue, WritesTheFixedFormOfAUnixTime) {
  struct Case {
    uint64_t unix_seconds;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951827696, "Tue, 29 Feb 2000 12:34:56 GMT"},  // leap day of a leap century
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {1709251200, "Fri, 01 Mar 2024 00:00:00 GMT"},
      {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},  // 2100 has no leap day
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {946684799, "Fri, 31 Dec 1999 23:59:59 GMT"},
      {1483228799, "Sat, 31 Dec 2016 23:59:59 GMT"},  // day 366
      {1483228800, "Sun, 01 Jan 2017 00:00:00 GMT"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},  // past 32-bit seconds
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      // Past the four-digit years the year keeps its digits.
      {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
      {UINT64_MAX, "Thu, 09 Nov 584554051223 07:00:15 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix_seconds);
    const std::string written = write_http_date(c.unix_seconds);
    EXPECT_EQ(written, c.text);
    if (c.unix_seconds < 253402300800) {
      EXPECT_TRUE(parse_http_date(written).has_value());
    }
  }
}

}  // namespace
}  // namespace tavrin::sip
