// Keypad digits by INFO in a call between the agent (alice) and a scripted
// far end (bob): the INFOs sent one at a time with their exact bodies and
// DtmfSent for each, a failure dropping the rest, the limits of the queue
// and of tone lengths; the INFOs bob sends answered and read into DtmfReceived.
#include <gtest/gtest.h>

#include "transfer_fixture.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

std::string bob_info(UpCall& up, const std::string& fields, const std::string& body) {
  return in_dialog(up, "INFO", fields, "", body);
}

std::vector<agent_events::DtmfSent> sent_digits(UserAgent& agent) {
  return events_of<agent_events::DtmfSent>(drain_events(agent));
}

TEST(InfoDigits, DigitsLeaveOneInfoAtATimeEachAfterThePreviousIsAnswered) {
  UserAgent agent = make_agent();
  UpCall up = up_call(agent);
  ASSERT_TRUE(agent.send_dtmf(up.id, "1a#", DtmfBodyForm::Relay, 0, at_ms(10)));
  const char* bodies[] = {"Signal=1\r\nDuration=100\r\n", "Signal=A\r\nDuration=100\r\n",
                          "Signal=#\r\nDuration=100\r\n"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto sent = drain_sent(agent);
    ASSERT_EQ(sent.size(), 1u) << "one INFO in flight";
    sip::RawMessage info = sent[0].message();
    EXPECT_EQ(info.method_text(), "INFO");
    EXPECT_EQ(info.header(sip::HeaderKind::ContentType), "application/dtmf-relay");
    EXPECT_EQ(info.body(), bodies[i]);
    EXPECT_FALSE(info.header(sip::HeaderKind::Contact)) << "no field of its own";
    from_bob(agent, answer_text(sent[0], 200), at_ms(20 + i));
  }
  EXPECT_TRUE(drain_sent(agent).empty());
  auto reported = sent_digits(agent);
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[0].digit, '1');
  EXPECT_EQ(reported[1].digit, 'A');
  EXPECT_EQ(reported[2].digit, '#');
  for (const auto& one : reported) EXPECT_EQ(one.status.value, 200);

  ASSERT_TRUE(agent.send_dtmf(up.id, "*", DtmfBodyForm::Plain, 250, at_ms(30)));
  sip::RawMessage plain = drain_sent(agent).at(0).message();
  EXPECT_EQ(plain.header(sip::HeaderKind::ContentType), "application/dtmf");
  EXPECT_EQ(plain.body(), "*");
}

TEST(InfoDigits, AFailedInfoDropsTheDigitsBehindIt) {
  const struct {
    const char* name;
    uint16_t answer;  // 0: no answer, the INFO times out
    uint16_t reported;
  } cases[] = {{"486", 486, 486}, {"time-out", 0, 408}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    UpCall up = up_call(agent);
    ASSERT_TRUE(agent.send_dtmf(up.id, "123", DtmfBodyForm::Relay, 0, at_ms(10)));
    Sent first = drain_sent(agent).at(0);
    if (c.answer) {
      from_bob(agent, answer_text(first, c.answer), at_ms(20));
    } else {
      for (int64_t t = 10; t <= 40'000; t += 500) agent.tick(at_ms(t));
    }
    auto reported = sent_digits(agent);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].digit, '1');
    EXPECT_EQ(reported[0].status.value, c.reported);
    for (const Sent& sent : drain_sent(agent)) {
      EXPECT_NE(sent.message().body(), "Signal=2\r\nDuration=100\r\n");
    }
    ASSERT_TRUE(agent.send_dtmf(up.id, "9", DtmfBodyForm::Relay, 0, at_ms(50'000))) << "the queue is free again";
  }
}

TEST(InfoDigits, RefusedRequestsQueueNothing) {
  UserAgent agent = make_agent();
  UpCall up = up_call(agent);
  const struct {
    const char* digits;
    uint32_t duration;
    const char* error;  // none: accepted
  } cases[] = {
      {"1", 39, "cannot send that digit: a tone of 39 ms is shorter than the 40 ms equipment recognises"},
      {"1", 10001, "cannot send that digit: a tone of 10001 ms is longer than any key is held"},
      {"1e", 100, "cannot send that digit: not one of the sixteen keys a keypad has"},
      {"", 100, "cannot send that digit: not one of the sixteen keys a keypad has"},
      {"\xc3\xa9", 100, "cannot send that digit: not one of the sixteen keys a keypad has"},
      {"1", 40, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits);
    auto result = agent.send_dtmf(up.id, c.digits, DtmfBodyForm::Relay, c.duration, at_ms(10));
    if (!c.error) {
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
  }
  ASSERT_EQ(drain_sent(agent).size(), 1u) << "only the accepted digit went";
  ASSERT_TRUE(agent.send_dtmf(up.id, "1", DtmfBodyForm::Relay, 10000, at_ms(11)));

  auto missing = agent.send_dtmf(99, "1", DtmfBodyForm::Relay, 0, at_ms(12));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no such call");
}

TEST(InfoDigits, ACallHoldsAtMost64Digits) {
  UserAgent agent = make_agent();
  UpCall idle = up_call(agent);
  EXPECT_TRUE(agent.send_dtmf(idle.id, std::string(64, '5'), DtmfBodyForm::Plain, 0, at_ms(10)));
  drain_sent(agent);

  UpCall busy = up_call(agent);
  auto refused = agent.send_dtmf(busy.id, std::string(65, '5'), DtmfBodyForm::Plain, 0, at_ms(10));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "too many digits are already waiting to be sent");
  ASSERT_TRUE(agent.send_dtmf(busy.id, std::string(11, '5'), DtmfBodyForm::Plain, 0, at_ms(11)))
      << "one in flight, ten waiting";
  EXPECT_FALSE(agent.send_dtmf(busy.id, std::string(54, '5'), DtmfBodyForm::Plain, 0, at_ms(12)));
  EXPECT_TRUE(agent.send_dtmf(busy.id, std::string(53, '5'), DtmfBodyForm::Plain, 0, at_ms(13)));
}

TEST(InfoDigits, InfoFromTheFarEndIsAnsweredAndRead) {
  const struct {
    const char* name;
    std::string fields;
    std::string body;
    uint16_t answer;
    std::optional<char> digit;
    std::optional<uint32_t> held_ms;
  } cases[] = {
      {"relay", "Content-Type: application/dtmf-relay\r\n", "signal = 5\r\nDuration= 160\r\n", 200, '5', 160},
      {"plain", "Content-Type: application/dtmf\r\n", " 7 ", 200, '7', std::nullopt},
      {"relay without Signal", "Content-Type: application/dtmf-relay\r\n", "Duration=160\r\n", 400, {}, {}},
      {"relay over 256 bytes", "Content-Type: application/dtmf-relay\r\n", "Signal=5\r\n" + std::string(248, ' '),
       400, {}, {}},
      {"plain of two keys", "Content-Type: application/dtmf\r\n", "12", 400, {}, {}},
      {"another application type", "Content-Type: application/json\r\n", "{}", 415, {}, {}},
      {"an application type with an info package", "Info-Package: foo\r\nContent-Type: application/json\r\n",
       "{}", 469, {}, {}},
      {"an optional application body",
       "Content-Type: application/json\r\nContent-Disposition: render;handling=optional\r\n", "{}", 200, {}, {}},
      {"a DTMF type with parameters", "Content-Type: Application/DTMF-Relay;charset=utf-8\r\n", "Signal=9\r\n",
       200, '9', std::nullopt},
      {"an info package", "Info-Package: foo\r\nContent-Type: text/plain\r\n", "x", 469, {}, {}},
      {"no body", "", "", 200, {}, {}},
      {"an optional body", "Content-Type: text/plain\r\nContent-Disposition: render;handling=optional\r\n", "x",
       200, {}, {}},
      {"a body that must be understood", "Content-Type: text/plain\r\n", "x", 415, {}, {}},
  };
  UserAgent agent = make_agent();
  UpCall up = up_call(agent);
  uint32_t cseq = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++cseq;
    from_bob(agent, bob_info(up, c.fields, c.body), at_ms(cseq));
    auto sent = drain_sent(agent);
    ASSERT_EQ(sent.size(), 1u);
    sip::RawMessage answer = sent[0].message();
    EXPECT_EQ(answer.status()->value, c.answer);
    if (c.answer == 469) {
      EXPECT_EQ(answer.header(sip::HeaderKind::other("Recv-Info")), "");
    }
    if (c.answer == 415) {
      // Every 415 is the loop's, naming the two types it reads.
      EXPECT_EQ(answer.header(sip::HeaderKind::Accept), "application/dtmf-relay, application/dtmf");
    }
    auto received = events_of<agent_events::DtmfReceived>(drain_events(agent));
    ASSERT_EQ(received.size(), c.digit ? 1u : 0u);
    if (!c.digit) continue;
    EXPECT_EQ(received[0].call, up.id);
    EXPECT_EQ(received[0].digit, *c.digit);
    EXPECT_EQ(received[0].held_ms, c.held_ms);
  }
}

}  // namespace
}  // namespace tavrin::ua
