// Admission of new INVITEs: the per-source token buckets on virtual time
// (burst, refill, one bucket per host, crowding of the 64 seats, stream
// sources), the screening verdicts and the Replaces rule, and the agent's
// loop answering what admission refuses before any other stage sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/sip_text.hpp"
#include "ua/agent/agent_fixture.hpp"
#include "ua/invite_admission.hpp"
#include "util/text.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;
using util::Duration;

std::string invite_text(uint64_t number, std::string_view via_host = "198.51.100.7:5060") {
  return "INVITE sip:alice@192.0.2.10 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP " + std::string(via_host) + ";branch=z9hG4bK-adm" + util::decimal(number) + "\r\n" +
         "Max-Forwards: 70\r\n"
         "From: <sip:bob@example.org>;tag=b" + util::decimal(number) + "\r\n" +
         "To: <sip:alice@example.com>\r\n"
         "Call-ID: admission-" + util::decimal(number) + "@example.org\r\n" +
         "CSeq: 1 INVITE\r\n"
         "Contact: <sip:bob@198.51.100.7>\r\n"
         "Content-Length: 0\r\n\r\n";
}

const sip::RawMessage& an_invite() {
  static const sip::RawMessage invite = tavrin::test::parse_message(invite_text(1));
  return invite;
}

// A screen that answers as an application callback would and remembers what
// it was shown.
class AnsweringScreen : public InviteScreen {
 public:
  AnsweringScreen(uint32_t answer, int* released = nullptr) : answer_(answer), released_(released) {}
  ~AnsweringScreen() override {
    if (released_ != nullptr) ++*released_;
  }
  InviteVerdict screen(const std::optional<util::SocketAddress>& source, const sip::RawMessage& invite) override {
    sources.push_back(source);
    call_ids.emplace_back(*invite.call_id());
    return screen_answer_verdict(answer_);
  }
  std::vector<std::optional<util::SocketAddress>> sources;
  std::vector<std::string> call_ids;

 private:
  uint32_t answer_;
  int* released_;
};

// A limiter whose input came from `source`.
InviteLimiter from(std::string_view source) {
  InviteLimiter limiter;
  limiter.current_source = addr(source);
  return limiter;
}

// Admits `count` INVITEs at one instant and gives how many went on.
int admitted(InviteLimiter& limiter, int count, util::Instant now) {
  int passed = 0;
  for (int i = 0; i < count; ++i) passed += limiter.admit(an_invite(), now).allowed() ? 1 : 0;
  return passed;
}

TEST(InviteRateLimit, BurstThenOnePerIntervalOnVirtualTime) {
  InviteLimiter limiter = from("192.0.2.1:5060");
  EXPECT_EQ(admitted(limiter, 10, at_ms(0)), 10);
  EXPECT_EQ(limiter.admit(an_invite(), at_ms(0)), InviteVerdict::refuse(480));
  EXPECT_EQ(limiter.rate_refusals, 1u);
  EXPECT_EQ(admitted(limiter, 1, at_ms(1999)), 0);
  EXPECT_EQ(admitted(limiter, 2, at_ms(2000)), 1);
  // The elapsed part of an interval counts toward the next token: 3.5 s
  // after the start one token was earned at 2 s and the next comes at 4 s.
  EXPECT_EQ(admitted(limiter, 1, at_ms(3500)), 0);
  EXPECT_EQ(admitted(limiter, 2, at_ms(4000)), 1);
  // Twenty quiet seconds fill the bucket again, and no further.
  EXPECT_EQ(admitted(limiter, 11, at_ms(24000)), 10);
  EXPECT_EQ(limiter.rate_refusals, 6u);
  EXPECT_EQ(limiter.seats().size(), 1u);
  // A gap of more intervals than a count holds fills the bucket once, not
  // at every later refill.
  const auto far = util::Instant::from_offset(Duration::from_secs(uint64_t{1} << 40));
  EXPECT_EQ(admitted(limiter, 11, far), 10);
  EXPECT_EQ(admitted(limiter, 11, far.saturating_add(Duration::from_secs(2))), 1);
}

TEST(InviteRateLimit, OneBucketPerHostOrStream) {
  InviteLimiter limiter = from("192.0.2.1:5060");
  EXPECT_EQ(admitted(limiter, 6, at_ms(0)), 6);
  limiter.current_source = addr("192.0.2.1:5070");  // another port of the same host
  EXPECT_EQ(admitted(limiter, 6, at_ms(0)), 4);
  limiter.current_source = addr("[2001:db8::1]:5060");
  EXPECT_EQ(admitted(limiter, 10, at_ms(0)), 10);
  // A stream bound without its far end is keyed by its connection, even
  // when the id's bytes spell the address above.
  limiter.current_source.reset();
  uint32_t spelled = 0;
  const uint8_t octets[4] = {192, 0, 2, 1};
  std::memcpy(&spelled, octets, sizeof spelled);
  limiter.current_stream = spelled;
  EXPECT_EQ(admitted(limiter, 11, at_ms(0)), 10);
  EXPECT_EQ(limiter.seats().size(), 3u);
  limiter.forget_stream(spelled);
  EXPECT_EQ(admitted(limiter, 10, at_ms(0)), 10);
  // Neither address nor stream: never limited.
  limiter.current_stream.reset();
  EXPECT_EQ(admitted(limiter, 50, at_ms(0)), 50);
  EXPECT_EQ(limiter.seats().size(), 3u);
  EXPECT_EQ(limiter.rate_refusals, 3u);
}

TEST(InviteRateLimit, SixtyFourSeatsThenAnIdleSeatIsReused) {
  InviteLimiter limiter;
  auto source = [](int n) { return addr("198.51.100." + util::decimal(static_cast<uint64_t>(n)) + ":5060"); };
  for (int n = 1; n <= 64; ++n) {
    limiter.current_source = source(n);
    ASSERT_TRUE(limiter.admit(an_invite(), at_ms(static_cast<uint64_t>(n) * 10)).allowed());
  }
  limiter.current_source = source(65);
  EXPECT_EQ(limiter.admit(an_invite(), at_ms(1000)), InviteVerdict::refuse(480));
  EXPECT_EQ(limiter.crowding_refusals, 1u);
  EXPECT_EQ(limiter.rate_refusals, 0u);
  // At 2.01 s the first source's bucket is full again (one interval after
  // its INVITE at 10 ms): the new source takes its seat.
  EXPECT_EQ(limiter.admit(an_invite(), at_ms(2009)), InviteVerdict::refuse(480));
  EXPECT_TRUE(limiter.admit(an_invite(), at_ms(2010)).allowed());
  ASSERT_EQ(limiter.seats().size(), 64u);
  EXPECT_EQ(limiter.seats()[0].key, InviteLimiter::SeatKey::of_address(source(65).ip));
  EXPECT_EQ(limiter.seats()[0].tokens, 9u);
  EXPECT_EQ(limiter.crowding_refusals, 2u);
}

// The seats kept the plainest way: a scan in order for the source, every
// seat refilled by the crowding rule, the first full bucket taken.
struct PlainSeats {
  std::vector<InviteLimiter::Seat> seats;
  uint64_t rate_refusals = 0, crowding_refusals = 0;

  static void refill(InviteLimiter::Seat& seat, const InviteLimiter::Rate& rate, util::Instant now) {
    if (!rate.interval || rate.interval->is_zero()) {
      seat.tokens = rate.burst;
      seat.last = now;
      return;
    }
    const Duration elapsed = now.saturating_since(seat.last);
    if (elapsed < *rate.interval) return;
    __extension__ using u128 = unsigned __int128;
    auto nanos = [](Duration d) { return static_cast<u128>(d.secs()) * Duration::kNanosPerSecond + d.subsec_nanos(); };
    const u128 whole = nanos(elapsed) / nanos(*rate.interval);
    const uint64_t earned = static_cast<uint64_t>(std::min<u128>(whole, UINT32_MAX));
    seat.tokens = static_cast<uint32_t>(std::min<uint64_t>(rate.burst, uint64_t{seat.tokens} + earned));
    auto moved = seat.last.checked_add(rate.interval->saturating_mul(earned));
    seat.last = moved && whole <= UINT32_MAX ? *moved : now;
  }

  std::optional<uint16_t> take(const InviteLimiter::SeatKey& key, const InviteLimiter::Rate& rate, util::Instant now) {
    for (auto& seat : seats) {
      if (!(seat.key == key)) continue;
      refill(seat, rate, now);
      if (seat.tokens == 0) return ++rate_refusals, 480;
      --seat.tokens;
      return std::nullopt;
    }
    const InviteLimiter::Seat fresh{now, key, rate.burst == 0 ? 0 : rate.burst - 1};
    if (seats.size() < InviteLimiter::kMaxSeats) {
      seats.push_back(fresh);
      return std::nullopt;
    }
    for (auto& seat : seats) {
      const bool limited = rate.interval && !rate.interval->is_zero() && !now.is_never();
      if (!limited) {
        refill(seat, rate, now);
      } else if (auto due_by = now.since_origin().checked_sub(*rate.interval);
                 due_by && seat.last.since_origin() <= *due_by) {
        refill(seat, rate, now);
      }
    }
    for (auto& seat : seats) {
      if (seat.tokens >= rate.burst) {
        seat = fresh;
        return std::nullopt;
      }
    }
    return ++crowding_refusals, 480;
  }
};

// Seeded floods with every kind of change the limiter meets (sources of
// each kind, more of them than seats or fewer, time standing still, jumping
// ahead, going back and reaching never, the rate changed or lifted, stream
// seats forgotten): after every INVITE the decision, the counts and every
// seat are those of the plain scan.
TEST(InviteRateLimit, SeatsAreThoseOfAPlainScanThroughRandomFloods) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&](uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % bound;
  };
  const size_t pools[] = {3, 40, 64, 65, 90, 300};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const size_t pool = pools[round % std::size(pools)];
    InviteLimiter limiter;
    PlainSeats plain;
    uint64_t now_ms = 1000;
    bool never = false;
    for (int step = 0; step < 3000; ++step) {
      switch (next(200)) {
        case 0:
          limiter.rate = InviteLimiter::Rate{Duration::from_millis(1 + next(3000)), static_cast<uint32_t>(next(13))};
          break;
        case 1:
          limiter.rate = InviteLimiter::Rate::unlimited();
          break;
        case 2:
          limiter.rate = InviteLimiter::Rate{};
          break;
        case 3:
          now_ms -= std::min<uint64_t>(now_ms, next(5000));
          break;
        case 4:
          now_ms += 1000 * next(100000);
          break;
        case 5:
          never = next(4) == 0;
          break;
        case 6: {
          const auto stream = static_cast<endpoint::TransportId>(next(pool));
          limiter.forget_stream(stream);
          const auto key = InviteLimiter::SeatKey::of_stream(stream);
          std::erase_if(plain.seats, [&](const InviteLimiter::Seat& seat) { return seat.key == key; });
          break;
        }
        default:
          now_ms += next(4) == 0 ? 0 : next(120);
          break;
      }
      const uint64_t n = next(pool);
      limiter.current_source.reset();
      limiter.current_stream.reset();
      switch (n % 4) {
        case 0:
          limiter.current_stream = static_cast<endpoint::TransportId>(n);
          break;
        case 1:
          limiter.current_source = addr("[2001:db8::" + util::decimal(n) + "]:5060");
          break;
        default:
          limiter.current_source =
              addr("10.1." + util::decimal(n / 200) + "." + util::decimal(n % 200) + ":" + util::decimal(5000 + n));
          break;
      }
      const util::Instant now = never ? util::Instant::never() : at_ms(now_ms);
      const std::optional<uint16_t> expected = plain.take(*limiter.current_key(), limiter.rate, now);
      ASSERT_EQ(limiter.admit(an_invite(), now).refusal, expected) << "step " << step;
      ASSERT_EQ(limiter.rate_refusals, plain.rate_refusals);
      ASSERT_EQ(limiter.crowding_refusals, plain.crowding_refusals);
      ASSERT_EQ(limiter.seats().size(), plain.seats.size());
      for (size_t at = 0; at < plain.seats.size(); ++at) {
        ASSERT_EQ(limiter.seats()[at].key, plain.seats[at].key) << "seat " << at;
        ASSERT_EQ(limiter.seats()[at].tokens, plain.seats[at].tokens) << "seat " << at;
        ASSERT_EQ(limiter.seats()[at].last, plain.seats[at].last) << "seat " << at;
      }
    }
  }
}

TEST(InviteRateLimit, RateChangesAndUnlimited) {
  InviteLimiter limiter = from("192.0.2.1:5060");
  limiter.rate = InviteLimiter::Rate{Duration::from_millis(500), 2};
  EXPECT_EQ(admitted(limiter, 3, at_ms(0)), 2);
  // A new rate leaves the tokens as they were until the next refill.
  limiter.rate = InviteLimiter::Rate{Duration::from_secs(1), 5};
  EXPECT_EQ(admitted(limiter, 1, at_ms(999)), 0);
  EXPECT_EQ(admitted(limiter, 6, at_ms(10000)), 5);
  limiter.rate = InviteLimiter::Rate::unlimited();
  EXPECT_EQ(admitted(limiter, 1000, at_ms(10000)), 1000);

  // The limits the C interface may set: the burst is judged first.
  EXPECT_EQ(InviteLimiter::Rate::limited(Duration::zero(), 0).error(), RateError::ZeroBurst);
  EXPECT_EQ(InviteLimiter::Rate::limited(Duration::zero(), 5).error(), RateError::ZeroInterval);
  auto limited = InviteLimiter::Rate::limited(Duration::from_millis(1), 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->interval, Duration::from_millis(1));
  EXPECT_EQ(limited->burst, 1u);
}

TEST(InviteScreening, VerdictsOfTheApplicationsAnswers) {
  const struct {
    uint32_t answer;
    std::optional<uint16_t> refusal;
  } cases[] = {
      {200, std::nullopt}, {486, 486}, {400, 400}, {699, 699}, {603, 603}, {399, 500},
      {700, 500},          {0, 500},   {180, 500}, {302, 500}, {201, 500}, {UINT32_MAX, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(screen_answer_verdict(c.answer).refusal, c.refusal);
    InviteLimiter limiter = from("192.0.2.1:5060");
    auto screen = std::make_unique<AnsweringScreen>(c.answer);
    AnsweringScreen* seen = screen.get();
    limiter.screen = std::move(screen);
    EXPECT_EQ(limiter.admit(an_invite(), at_ms(0)).refusal, c.refusal);
    EXPECT_EQ(limiter.policy_refusals, c.refusal ? 1u : 0u);
    ASSERT_EQ(seen->sources.size(), 1u);
    EXPECT_EQ(seen->sources[0], addr("192.0.2.1:5060"));
    EXPECT_EQ(seen->call_ids[0], "admission-1@example.org");
  }
}

// A policy that refuses with a status no refusal can have.
class MisbehavingScreen : public InviteScreen {
 public:
  InviteVerdict screen(const std::optional<util::SocketAddress>&, const sip::RawMessage&) override {
    return InviteVerdict::refuse(183);
  }
};

TEST(InviteScreening, RateComesFirstAndPoliciesRefuseOnlyWithFinalFailures) {
  InviteLimiter limiter = from("192.0.2.1:5060");
  limiter.rate = InviteLimiter::Rate{Duration::from_secs(2), 1};
  auto screen = std::make_unique<AnsweringScreen>(200);
  AnsweringScreen* seen = screen.get();
  limiter.screen = std::move(screen);
  EXPECT_TRUE(limiter.admit(an_invite(), at_ms(0)).allowed());
  EXPECT_EQ(limiter.admit(an_invite(), at_ms(0)), InviteVerdict::refuse(480));
  EXPECT_EQ(seen->sources.size(), 1u) << "an INVITE refused by the rate never reaches the screen";
  // Unkeyed INVITEs are still screened, with no source.
  limiter.current_source.reset();
  EXPECT_TRUE(limiter.admit(an_invite(), at_ms(0)).allowed());
  ASSERT_EQ(seen->sources.size(), 2u);
  EXPECT_EQ(seen->sources[1], std::nullopt);

  limiter.screen = std::make_unique<MisbehavingScreen>();
  EXPECT_EQ(limiter.admit(an_invite(), at_ms(0)), InviteVerdict::refuse(500));
  EXPECT_EQ(limiter.policy_refusals, 1u);
}

TEST(InviteScreening, ReplacesFromAnotherAddressIsRefused403) {
  for (bool with_screen : {false, true}) {
    SCOPED_TRACE(with_screen ? "screen installed" : "no screen");
    InviteLimiter limiter = from("192.0.2.1:5060");
    if (with_screen) limiter.screen = std::make_unique<AnsweringScreen>(486);
    EXPECT_TRUE(limiter.authorise_replaces(an_invite(), 7, true).allowed());
    EXPECT_EQ(limiter.authorise_replaces(an_invite(), 7, false), InviteVerdict::refuse(403));
    EXPECT_EQ(limiter.replaces_refusals, 1u);
    EXPECT_EQ(limiter.policy_refusals, 0u) << "the Replaces rule does not ask the application";
  }
}

// The agent answers an INVITE admission refuses with that status and no
// further field, before any other stage reads it.
TEST(AgentAdmission, RefusalsAreAnsweredBeforeAnyOtherStage) {
  UserAgent agent = make_agent();
  const util::SocketAddress flooder = addr("198.51.100.7:5060");
  auto final_answers = [&](const std::string& text, const util::SocketAddress& source, util::Instant now) {
    EXPECT_TRUE(agent.pump_input(endpoint::input::Datagram{source, kLocal, text, 0}, now));
    std::vector<sip::RawMessage> out;
    for (const Sent& sent : drain_sent(agent)) {
      if (!sent.text().starts_with("SIP/2.0 100 ")) out.push_back(sent.message());
    }
    return out;
  };
  // The burst is admitted: each INVITE becomes a call, answered by nobody yet.
  for (uint64_t n = 1; n <= 10; ++n) EXPECT_TRUE(final_answers(invite_text(n), flooder, at_ms(100)).empty()) << n;
  EXPECT_EQ(agent.call_handles().size(), 10u);
  auto refused = final_answers(invite_text(11), flooder, at_ms(100));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status()->value, 480);
  for (const auto& field : refused[0].headers()) {
    auto kind = sip::header_kind_from_name(refused[0].name_of(field));
    ASSERT_TRUE(kind);
    EXPECT_TRUE(kind->known() == sip::HeaderKind::Via || kind->known() == sip::HeaderKind::From ||
                kind->known() == sip::HeaderKind::To || kind->known() == sip::HeaderKind::CallId ||
                kind->known() == sip::HeaderKind::CSeq || kind->known() == sip::HeaderKind::ContentLength)
        << refused[0].name_of(field);
  }
  // An INVITE with an unsupported Require is refused by the rate, not with 420.
  std::string required = invite_text(12);
  required.insert(required.find("Content-Length"), "Require: foo\r\n");
  auto rate_first = final_answers(required, flooder, at_ms(100));
  ASSERT_EQ(rate_first.size(), 1u);
  EXPECT_EQ(rate_first[0].status()->value, 480);
  EXPECT_EQ(agent.invite_limiter().rate_refusals, 2u);

  // A policy refusal, and the release of the policy it replaces.
  int released = 0;
  agent.set_invite_screen(std::make_unique<AnsweringScreen>(603, &released));
  auto declined = final_answers(invite_text(13), addr("203.0.113.5:5070"), at_ms(200));
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(declined[0].status()->value, 603);
  EXPECT_EQ(agent.invite_limiter().policy_refusals, 1u);
  agent.set_invite_screen(std::make_unique<AnsweringScreen>(200, &released));
  EXPECT_EQ(released, 1);
  agent.set_invite_screen(nullptr);
  EXPECT_EQ(released, 2);
  // Requests other than new INVITEs are not counted against the source.
  for (uint64_t n = 1; n <= 3; ++n) {
    std::string options = invite_text(100 + n);
    options.replace(0, 6, "OPTIONS");
    options.replace(options.find("1 INVITE"), 8, "1 OPTIONS");
    auto answers = final_answers(options, flooder, at_ms(100));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status()->value, 200);
  }
  EXPECT_EQ(agent.invite_limiter().rate_refusals, 2u);
}

// With the application's side able to take `room` more events, an INVITE
// becomes a call only while the events the agent holds leave room for its
// IncomingCall; otherwise it is answered 503 with Retry-After before the
// rate limit or any other stage sees it.
TEST(AgentAdmission, ACallIsTakenOnlyWhileItsEventHasRoom) {
  UserAgent agent = make_agent();
  size_t room = 2;
  agent.set_event_room([&room] { return room; });
  const util::SocketAddress caller = addr("198.51.100.7:5060");
  auto final_answers = [&](uint64_t number) {
    EXPECT_TRUE(agent.pump_input(endpoint::input::Datagram{caller, kLocal, invite_text(number), 0}, at_ms(100)));
    std::vector<sip::RawMessage> out;
    for (const Sent& sent : drain_sent(agent)) {
      if (!sent.text().starts_with("SIP/2.0 100 ")) out.push_back(sent.message());
    }
    return out;
  };
  EXPECT_TRUE(final_answers(1).empty());
  EXPECT_TRUE(final_answers(2).empty());
  EXPECT_EQ(agent.incoming_calls_owed(), 2u);
  for (uint64_t number : {3u, 4u}) {
    auto refused = final_answers(number);
    ASSERT_EQ(refused.size(), 1u) << number;
    EXPECT_EQ(refused[0].status()->value, 503);
    EXPECT_EQ(sip::first_header_value(refused[0], sip::HeaderKind::RetryAfter), "1");
  }
  EXPECT_EQ(agent.call_handles().size(), 2u);
  EXPECT_EQ(agent.invite_limiter().event_room_refusals, 2u);
  // The refused INVITEs took no token of the source's burst of 10.
  ASSERT_EQ(agent.invite_limiter().seats().size(), 1u);
  EXPECT_EQ(agent.invite_limiter().seats()[0].tokens, 8u);

  // Once the application's side took an event, one more call has room.
  ASSERT_TRUE(agent.pop_event().has_value());
  EXPECT_TRUE(final_answers(5).empty());
  EXPECT_EQ(final_answers(6).size(), 1u);
  // Less room outside the agent refuses even with nothing queued in it.
  while (agent.pop_event()) {
  }
  room = 0;
  EXPECT_EQ(final_answers(7).size(), 1u);
  EXPECT_EQ(agent.call_handles().size(), 3u);
  EXPECT_EQ(agent.invite_limiter().event_room_refusals, 4u);
}

}  // namespace
}  // namespace tavrin::ua
