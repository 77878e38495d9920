// Session-Expires and Min-SE as real messages carry them, and the timer
// they arm: the answer to an incoming INVITE, the 2xx to this end's INVITE,
// a 422 with Min-SE, a refresh of the far end, and the deadlines that follow.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/sip_text.hpp"
#include "support/time_and_address.hpp"
#include "ua/session_timer.hpp"

namespace tavrin::ua {
namespace {

using test::at_ms;
using test::parse_message;
using util::Duration;
using Fields = std::vector<std::pair<sip::HeaderKind, std::string>>;

constexpr Refresher kThis = Refresher::ThisEnd;
constexpr Refresher kFar = Refresher::FarEnd;

// An INVITE from bob to alice carrying `fields` (each line ending in CRLF).
sip::RawMessage invite_with(const std::string& fields) {
  return parse_message(
      "INVITE sip:alice@192.0.2.10 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK776asdhds\r\n"
      "Max-Forwards: 70\r\n"
      "From: <sip:bob@example.org>;tag=1928301774\r\n"
      "To: <sip:alice@example.com>\r\n"
      "Call-ID: a84b4c76e66710@pc33.example.org\r\n"
      "CSeq: 314159 INVITE\r\n"
      "Contact: <sip:bob@198.51.100.7>\r\n" +
      fields + "Content-Length: 0\r\n\r\n");
}

// A response to this end's INVITE with `status` and `fields`.
sip::RawMessage response_with(int status, const std::string& reason, const std::string& fields) {
  return parse_message("SIP/2.0 " + std::to_string(status) + " " + reason +
                       "\r\n"
                       "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKnashds8\r\n"
                       "From: <sip:alice@example.com>;tag=9fxced76sl\r\n"
                       "To: <sip:bob@example.org>;tag=314159\r\n"
                       "Call-ID: 3848276298220188511@192.0.2.10\r\n"
                       "CSeq: 1 INVITE\r\n" +
                       fields + "Content-Length: 0\r\n\r\n");
}

util::Instant plus(util::Instant at, Duration d) { return at.saturating_add(d); }

TEST(SessionExpires, ReadFromRealFields) {
  const struct {
    std::string fields;
    bool placed_here;
    std::optional<SessionExpires> read;
  } cases[] = {
      {"Session-Expires: 1800\r\n", false, SessionExpires{1800, std::nullopt}},
      {"Session-Expires:   1800  \r\n", false, SessionExpires{1800, std::nullopt}},
      {"Session-Expires: 4000;refresher=uac\r\n", false, SessionExpires{4000, kFar}},
      {"Session-Expires: 4000;refresher=uac\r\n", true, SessionExpires{4000, kThis}},
      {"Session-Expires: 1800;refresher=uas\r\n", false, SessionExpires{1800, kThis}},
      {"Session-Expires: 1800;refresher=uas\r\n", true, SessionExpires{1800, kFar}},
      {"Session-Expires: 1800 ; Refresher = UAS\r\n", true, SessionExpires{1800, kFar}},
      {"Session-Expires: 1800;refresher=\"uac\"\r\n", true, SessionExpires{1800, kThis}},
      {"Session-Expires: 1800;refresher=uasx\r\n", true, SessionExpires{1800, std::nullopt}},
      {"Session-Expires: 1800;refresher=proxy\r\n", true, SessionExpires{1800, std::nullopt}},
      {"Session-Expires: 1800;refresher\r\n", true, SessionExpires{1800, std::nullopt}},
      {"x: 90;refresher=uas\r\n", false, SessionExpires{90, kThis}},
      {"Session-Expires: 4294967295\r\n", false, SessionExpires{4294967295u, std::nullopt}},
      {"Session-Expires: 600\r\nSession-Expires: 900;refresher=uac\r\n", false, SessionExpires{600, std::nullopt}},
      // Unreadable delta-seconds count as no field at all.
      {"Session-Expires: 18a0\r\n", false, std::nullopt},
      {"Session-Expires: 4294967296\r\n", false, std::nullopt},
      {"Session-Expires: -1800\r\n", false, std::nullopt},
      {"Session-Expires: ;refresher=uac\r\n", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields + (c.placed_here ? " placed here" : " placed there"));
    EXPECT_EQ(parse_session_expires(invite_with(c.fields), c.placed_here), c.read);
  }
}

TEST(SessionExpires, WrittenRelativeToTheInitialInviteAndReadBack) {
  const struct {
    uint64_t seconds;
    std::optional<Refresher> refresher;
    bool placed_here;
    std::string text;
  } cases[] = {
      {1800, kThis, true, "1800;refresher=uac"},  {1800, kFar, false, "1800;refresher=uac"},
      {1800, kThis, false, "1800;refresher=uas"}, {1800, kFar, true, "1800;refresher=uas"},
      {90, std::nullopt, true, "90"},             {4294967295u, kThis, false, "4294967295;refresher=uas"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(session_expires_text(c.seconds, c.refresher, c.placed_here), c.text);
    // What one end writes, the other end reads as naming the same party.
    auto read = parse_session_expires(invite_with("Session-Expires: " + c.text + "\r\n"), !c.placed_here);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->seconds, c.seconds);
    std::optional<Refresher> mirrored;
    if (c.refresher) mirrored = *c.refresher == kThis ? kFar : kThis;
    EXPECT_EQ(read->refresher, mirrored);
  }
}

TEST(SessionExpires, MinSeAndTheOptionTag) {
  EXPECT_EQ(parse_min_se(response_with(422, "Session Interval Too Small", "Min-SE: 3600\r\n")), 3600u);
  EXPECT_EQ(parse_min_se(response_with(422, "Session Interval Too Small", "Min-SE: 120;x=1\r\n")), 120u);
  EXPECT_EQ(parse_min_se(response_with(422, "Session Interval Too Small", "Min-SE: soon\r\n")), std::nullopt);
  EXPECT_EQ(parse_min_se(response_with(422, "Session Interval Too Small", "")), std::nullopt);

  const struct {
    std::string fields;
    bool supported, required;
  } tags[] = {
      {"Supported: timer\r\n", true, false},
      {"Supported: 100rel, TIMER\r\nRequire: 100rel\r\n", true, false},
      {"Supported: replaces\r\nk: \f timer \r\n", true, false},
      {"Require: timer\r\n", false, true},
      {"Supported: timers, \"timer\", timer;x\r\nRequire: 100rel\r\n", false, false},
      {"", false, false},
  };
  for (const auto& c : tags) {
    SCOPED_TRACE(c.fields);
    sip::RawMessage invite = invite_with(c.fields);
    EXPECT_EQ(lists_timer(invite, sip::HeaderKind::Supported), c.supported);
    EXPECT_EQ(lists_timer(invite, sip::HeaderKind::Require), c.required);
  }
}

TEST(SessionTimerHeaders, InviteAndRefreshFields) {
  SessionTimer running;
  running.arm(Duration::from_secs(1800), kFar, at_ms(0));
  SessionTimer raised = running;
  raised.min_se = Duration::from_secs(3600);
  SessionTimer off;
  const struct {
    const char* what;
    std::optional<Duration> interval;
    std::optional<SessionTimerCall> call;
    Fields fields;
  } cases[] = {
      {"opening INVITE of the default account", Duration::from_secs(1800), std::nullopt,
       {{sip::HeaderKind::Supported, "timer, replaces"}, {sip::HeaderKind::SessionExpires, "1800"}}},
      {"account asking for no timer", std::nullopt, std::nullopt, {{sip::HeaderKind::Supported, "timer, replaces"}}},
      {"INVITE of a call whose timer is off", Duration::from_secs(600), SessionTimerCall{off, true, true},
       {{sip::HeaderKind::Supported, "timer, replaces"}, {sip::HeaderKind::SessionExpires, "600"}}},
      {"refresh of an incoming call the far end refreshes", Duration::from_secs(1800),
       SessionTimerCall{running, true, false},
       {{sip::HeaderKind::Supported, "timer, replaces"}, {sip::HeaderKind::SessionExpires, "1800;refresher=uac"}}},
      {"INVITE sent again after a 422, no dialog yet", Duration::from_secs(3600), SessionTimerCall{raised, false, true},
       {{sip::HeaderKind::Supported, "timer, replaces"},
        {sip::HeaderKind::SessionExpires, "3600"},
        {sip::HeaderKind::MinSe, "3600"}}},
      {"refresh after a 422 raised the values", Duration::from_secs(3600), SessionTimerCall{raised, true, true},
       {{sip::HeaderKind::Supported, "timer, replaces"},
        {sip::HeaderKind::SessionExpires, "3600;refresher=uas"},
        {sip::HeaderKind::MinSe, "3600"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fields fields = session_timer_headers(c.interval, c.call);
    ASSERT_EQ(fields.size(), c.fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].first.name(), c.fields[i].first.name());
      EXPECT_EQ(fields[i].second, c.fields[i].second);
    }
  }
}

TEST(SessionTimerAnswer, NegotiatesTheIntervalAndRefresherOfAnIncomingInvite) {
  const auto now = at_ms(5000);
  const std::optional<Duration> kDefault = SessionTimer::kDefaultInterval;
  const struct {
    const char* what;
    std::string fields;
    std::optional<Duration> account;
    std::optional<std::string> value;  // none: no Session-Expires in the answer, timer off
    Refresher refresher;
    Duration until_deadline;
  } cases[] = {
      {"Supported timer, no Session-Expires, default account", "Supported: timer\r\n", kDefault,
       "1800;refresher=uas", kThis, Duration::from_secs(900)},
      {"the far end asks to refresh a longer interval", "Supported: timer\r\nSession-Expires: 4000;refresher=uac\r\n",
       kDefault, "1800;refresher=uac", kFar, Duration::from_secs(1768)},
      {"a shorter interval without refresher", "Supported: timer\r\nSession-Expires: 90\r\n", kDefault,
       "90;refresher=uas", kThis, Duration::from_secs(45)},
      {"below the floor is raised to it", "Supported: timer\r\nSession-Expires: 60;refresher=uas\r\n", kDefault,
       "90;refresher=uas", kThis, Duration::from_secs(45)},
      {"Require alone names the extension", "Require: timer\r\nSession-Expires: 600;refresher=uac\r\n", kDefault,
       "600;refresher=uac", kFar, Duration::from_secs(568)},
      {"account without a timer takes the INVITE's value", "Supported: timer\r\nSession-Expires: 4000\r\n",
       std::nullopt, "4000;refresher=uas", kThis, Duration::from_secs(2000)},
      {"account without a timer, far end refreshes", "Supported: timer\r\nSession-Expires: 90;refresher=uac\r\n",
       std::nullopt, "90;refresher=uac", kFar, Duration::from_secs(60)},
      {"neither side asks", "Supported: timer\r\n", std::nullopt, std::nullopt, kThis, Duration::zero()},
      {"timer listed nowhere", "Supported: 100rel\r\nSession-Expires: 1800;refresher=uac\r\n", kDefault,
       std::nullopt, kThis, Duration::zero()},
      {"an unreadable Session-Expires counts as none", "Supported: timer\r\nSession-Expires: 1h\r\n", kDefault,
       "1800;refresher=uas", kThis, Duration::from_secs(900)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionTimer timer;
    auto answer = answer_session_timer(invite_with(c.fields), c.account, now, timer);
    if (!c.value) {
      EXPECT_FALSE(answer);
      EXPECT_FALSE(timer.on());
      continue;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, *c.value);
    EXPECT_EQ(answer->refresher, c.refresher);
    EXPECT_EQ(answer->requires_timer(), c.refresher == kFar);
    ASSERT_TRUE(timer.on());
    EXPECT_EQ(timer.refresher, c.refresher);
    EXPECT_EQ(timer.deadline, plus(now, c.until_deadline));
    EXPECT_EQ(timer.min_se, SessionTimer::kMinimum);
    EXPECT_FALSE(timer.raised_by_422);
    // The 2xx to the far end's later refresh names the same interval and end.
    EXPECT_EQ(session_expires_value(timer, false), c.value);
  }
}

TEST(SessionTimerArming, FromTheSuccessToThisEndsInvite) {
  const auto now = at_ms(1000);
  const struct {
    const char* what;
    std::string fields;
    std::optional<Duration> requested;
    std::optional<Duration> interval;
    Refresher refresher;
    Duration until_deadline;
  } cases[] = {
      {"granted as asked, this end refreshes", "Session-Expires: 1800;refresher=uac\r\nRequire: timer\r\n",
       Duration::from_secs(1800), Duration::from_secs(1800), kThis, Duration::from_secs(900)},
      {"far end takes the refreshes of a short interval", "Session-Expires: 60;refresher=uas\r\n",
       Duration::from_secs(1800), Duration::from_secs(60), kFar, Duration::from_secs(40)},
      {"no refresher named", "Session-Expires: 1200\r\n", std::nullopt, Duration::from_secs(1200), kThis,
       Duration::from_secs(600)},
      {"no Session-Expires: the interval asked for", "", Duration::from_secs(1800), Duration::from_secs(1800), kThis,
       Duration::from_secs(900)},
      {"neither: no timer", "", std::nullopt, std::nullopt, kThis, Duration::zero()},
      {"unreadable counts as absent", "Session-Expires: forever;refresher=uas\r\n", Duration::from_secs(600),
       Duration::from_secs(600), kThis, Duration::from_secs(300)},
      {"zero would refresh without pause: the floor", "Session-Expires: 0;refresher=uac\r\n",
       Duration::from_secs(1800), Duration::from_secs(90), kThis, Duration::from_secs(45)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionTimer timer;
    timer.requested_interval = c.requested;
    arm_from_success(response_with(200, "OK", c.fields), now, timer);
    EXPECT_EQ(timer.interval, c.interval);
    if (!c.interval) continue;
    EXPECT_EQ(timer.refresher, c.refresher);
    EXPECT_EQ(timer.deadline, plus(now, c.until_deadline));
    EXPECT_EQ(timer.min_se, SessionTimer::kMinimum);
  }
}

// The exchange of RFC 4028 section 10: an INVITE asking for too short an
// interval is refused with 422 and Min-SE: 3600; the INVITE goes again with
// the raised values and a second 422 is final.
TEST(SessionTimerArming, A422RaisesTheIntervalOnce) {
  SessionTimer timer;
  timer.requested_interval = Duration::from_secs(1800);
  auto refused = response_with(422, "Session Interval Too Small", "Min-SE: 3600\r\n");
  ASSERT_TRUE(raise_after_422(refused, at_ms(2000), timer));
  EXPECT_EQ(timer.requested_interval, Duration::from_secs(3600));
  EXPECT_EQ(timer.interval, Duration::from_secs(3600));
  EXPECT_EQ(timer.min_se, Duration::from_secs(3600));
  EXPECT_EQ(timer.refresher, kThis);
  EXPECT_TRUE(timer.raised_by_422);
  EXPECT_EQ(timer.deadline, plus(at_ms(2000), Duration::from_secs(1800)));
  Fields again = session_timer_headers(timer.requested_interval, SessionTimerCall{timer, false, true});
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[1].second, "3600");
  EXPECT_EQ(again[2].first.name(), "Min-SE");
  EXPECT_EQ(again[2].second, "3600");

  SessionTimer before_second = timer;
  EXPECT_FALSE(raise_after_422(response_with(422, "Session Interval Too Small", "Min-SE: 7200\r\n"), at_ms(3000),
                               timer));
  EXPECT_EQ(timer.interval, before_second.interval);
  EXPECT_EQ(timer.deadline, before_second.deadline);

  // A Min-SE below the floor is raised to it; a 422 without a readable one
  // is not retried.
  SessionTimer low;
  ASSERT_TRUE(raise_after_422(response_with(422, "Session Interval Too Small", "Min-SE: 30\r\n"), at_ms(0), low));
  EXPECT_EQ(low.interval, SessionTimer::kMinimum);
  EXPECT_EQ(session_timer_headers(low.requested_interval, SessionTimerCall{low, false, true}).size(), 2u);
  SessionTimer bare;
  EXPECT_FALSE(raise_after_422(response_with(422, "Session Interval Too Small", "Min-SE: x\r\n"), at_ms(0), bare));
  EXPECT_FALSE(bare.on());
  EXPECT_FALSE(bare.requested_interval);
}

TEST(SessionTimerArming, RefreshOfTheFarEndMovesTheDeadline) {
  SessionTimer timer;
  timer.arm(Duration::from_secs(1800), kThis, at_ms(0));
  // An UPDATE naming the placing end (this end placed the call) as refresher.
  take_far_end_refresh(invite_with("Session-Expires: 600;refresher=uac\r\n"), true, at_ms(100000), timer);
  EXPECT_EQ(timer.interval, Duration::from_secs(600));
  EXPECT_EQ(timer.refresher, kThis);
  EXPECT_EQ(timer.deadline, plus(at_ms(100000), Duration::from_secs(300)));
  // Too short: raised; naming the far end.
  take_far_end_refresh(invite_with("Session-Expires: 30;refresher=uas\r\n"), true, at_ms(200000), timer);
  EXPECT_EQ(timer.interval, SessionTimer::kMinimum);
  EXPECT_EQ(timer.refresher, kFar);
  EXPECT_EQ(timer.deadline, plus(at_ms(200000), Duration::from_secs(60)));
  EXPECT_EQ(session_expires_value(timer, true), "90;refresher=uas");
  // Without the field the interval and refresher stay and the deadline moves.
  take_far_end_refresh(invite_with(""), true, at_ms(250000), timer);
  EXPECT_EQ(timer.interval, SessionTimer::kMinimum);
  EXPECT_EQ(timer.deadline, plus(at_ms(250000), Duration::from_secs(60)));
  // A call without a timer keeps none.
  SessionTimer off;
  take_far_end_refresh(invite_with("Session-Expires: 600\r\n"), true, at_ms(0), off);
  EXPECT_FALSE(off.on());
  EXPECT_EQ(session_expires_value(off, true), std::nullopt);
}

TEST(SessionTimerArming, DeadlinesDivideTheExactInterval) {
  const struct {
    Duration interval;
    Refresher refresher;
    Duration delay;
  } cases[] = {
      {Duration::from_secs(1800), kThis, Duration::from_secs(900)},
      {Duration::from_secs(1800), kFar, Duration::from_secs(1768)},
      {Duration::from_secs(90), kThis, Duration::from_secs(45)},
      {Duration::from_secs(90), kFar, Duration::from_secs(60)},
      {Duration::from_secs(96), kFar, Duration::from_secs(64)},  // a third is exactly 32 s
      {Duration::from_secs(91), kThis, Duration::from_millis(45500)},
      {Duration::from_secs(91), kFar, Duration::from_nanos(60'666'666'667)},  // 91 - 30.333333333
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.debug_text());
    SessionTimer timer;
    timer.arm(c.interval, c.refresher, at_ms(10));
    EXPECT_EQ(timer.deadline, plus(at_ms(10), c.delay));
  }
  SessionTimer off;
  off.schedule(at_ms(10));
  EXPECT_EQ(off.deadline, util::Instant::origin());
}

TEST(SessionTimerAdmission, SessionExpiresBelowTheFloorIsRefusedWithMinSe) {
  const struct {
    std::string fields;
    std::optional<std::string> min_se;
  } cases[] = {
      {"Session-Expires: 60\r\n", "90"},
      {"Session-Expires: 0;refresher=uac\r\n", "90"},
      {"Session-Expires: 89\r\n", "90"},
      {"Session-Expires: 90\r\n", std::nullopt},
      {"Session-Expires: 1800\r\n", std::nullopt},
      {"Session-Expires: sixty\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    EXPECT_EQ(session_interval_too_small(invite_with(c.fields)), c.min_se);
  }
}

}  // namespace
}  // namespace tavrin::ua
