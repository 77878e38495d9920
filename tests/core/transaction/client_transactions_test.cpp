// The non-INVITE and INVITE client transaction machines driven on simulated
// time: retransmission schedules over UDP and their absence over TCP, a 1xx
// moving timer E to T2, the ACK of a non-2xx sent again for each repeated
// final response, the Accepted state, and the timeouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/transaction/invite_client.hpp"
#include "core/transaction/non_invite_client.hpp"
#include "core/transaction/machine_run.hpp"

namespace tavrin::transaction {
namespace {

using util::Duration;
using util::Instant;
using namespace testing_support;

// The method goes into both the start line and CSeq, so the two agree for any method a test asks
// for. The Via text says UDP even in the TCP tests; what switches a machine to reliable behaviour
// is the protocol handed to target().
sip::RawMessage request(const std::string& method) {
  return message(method + " sip:bob@example.com SIP/2.0\r\n"
                 "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKclient1\r\n"
                 "From: <sip:alice@example.com>;tag=a\r\nTo: <sip:bob@example.com>\r\n"
                 "Call-ID: c1\r\nCSeq: 1 " + method + "\r\nContent-Length: 0\r\n\r\n");
}

// Branch, Call-ID and CSeq repeat those of request(), so the answer belongs to the transaction
// under test. The To tag is fixed at b, so the "forked" 2xx responses further down differ in
// arrival time, not in tag.
sip::RawMessage response(int status, const std::string& method) {
  return message("SIP/2.0 " + std::to_string(status) + " X\r\n"
                 "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKclient1\r\n"
                 "From: <sip:alice@example.com>;tag=a\r\nTo: <sip:bob@example.com>;tag=b\r\n"
                 "Call-ID: c1\r\nCSeq: 1 " + method + "\r\nContent-Length: 0\r\n\r\n");
}

// The parse result is dereferenced unchecked, which holds because the address is a valid literal.
endpoint::RequestTarget target(sip::TransportProtocol protocol) {
  return {*util::SocketAddress::parse("192.0.2.2:5060"), std::nullopt, 1, protocol};
}

// T1, T2 and T4, in that order. The deadlines below follow from them: 64 x T1 = 32 s is the
// overall time-out, T2 = 4 s caps the non-INVITE retransmission gap, and T4 = 5 s is the linger
// after a final response over UDP.
const TimerValues kDefaults{Duration::from_millis(500), Duration::from_secs(4), Duration::from_secs(5)};

// The first send, at 0, counts as a send.
template <class Machine>
Run run(Machine& machine, uint64_t until_ms) {
  // The send at creation comes from the machine's initial action and not from a timer, so the list
  // is seeded with 0 for expectations to read as the full schedule. The time limit bounds the run:
  // 100'000 lies far beyond the 32 s time-out, while smaller values stop a machine in
  // mid-schedule.
  return run_timers(machine, until_ms, {0});
}

TEST(NonInviteClient, RetransmitsOverUdpUntilTimerF) {
  auto nict = NonInviteClientTransaction::create(request("OPTIONS"), target(sip::TransportProtocol::Udp), kDefaults,
                                                 at_ms(0));
  ASSERT_TRUE(nict);
  EXPECT_EQ(nict->state_name(), "Trying");
  EXPECT_TRUE(nict->initial_action().message.has_value());
  auto result = run(*nict, 100'000);
  // The gaps double from T1 and stop growing at T2: 500, 1000, 2000, 4000, then 4000 again and
  // again. After 31500 the next send would fall at 35500, past the time-out, so it does not
  // happen.
  EXPECT_EQ(result.sends_ms,
            (std::vector<uint64_t>{0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}));
  // Timer F is 64 x 500 ms, counted from creation; retransmissions do not push it back.
  EXPECT_EQ(result.ended_ms, 32'000u);
  EXPECT_EQ(result.failure, TransactionFailure::Timeout);
  EXPECT_EQ(nict->state_name(), "Terminated");
}

TEST(NonInviteClient, NoRetransmissionOverTcp) {
  auto nict = NonInviteClientTransaction::create(request("OPTIONS"), target(sip::TransportProtocol::Tcp), kDefaults,
                                                 at_ms(0));
  ASSERT_TRUE(nict);
  // A reliable transport leaves timer E unset, yet timer F still runs, so an unanswered request
  // ends at the same 32 s as over UDP.
  EXPECT_FALSE(nict->timer_e());
  auto result = run(*nict, 100'000);
  EXPECT_EQ(result.sends_ms, std::vector<uint64_t>{0});
  EXPECT_EQ(result.ended_ms, 32'000u);
}

TEST(NonInviteClient, ProvisionalMovesTimerEToT2) {
  auto nict = NonInviteClientTransaction::create(request("OPTIONS"), target(sip::TransportProtocol::Udp), kDefaults,
                                                 at_ms(0));
  ASSERT_TRUE(nict);
  auto step = nict->on_response(response(100, "OPTIONS"), at_ms(200));
  EXPECT_TRUE(step.passed_up);
  EXPECT_EQ(nict->state_name(), "Proceeding");
  // The provisional replaces the retransmission pending at 500 ms: timer E is re-armed a full T2
  // after the response, 200 + 4000 = 4200.
  EXPECT_EQ(nict->timer_e(), at_ms(4200));
  EXPECT_EQ(nict->timer_f(), at_ms(32'000));  // a provisional never touches timer F
  auto result = run(*nict, 13'000);
  // From here the gap is a constant T2, with no doubling. The run stops at 13'000, before the send
  // due at 16'200, so the machine is still in Proceeding for the check that follows.
  EXPECT_EQ(result.sends_ms, (std::vector<uint64_t>{0, 4200, 8200, 12200}));
  // A second provisional changes nothing and is still passed up.
  EXPECT_TRUE(nict->on_response(response(180, "OPTIONS"), at_ms(13'000)).passed_up);
  // Re-arming on the second provisional would have given 13'000 + 4000 = 17'000. Keeping 16'200
  // means a stream of provisionals cannot hold off retransmission.
  EXPECT_EQ(nict->timer_e(), at_ms(16'200));
}

TEST(NonInviteClient, FinalResponseOverUdpLingersForT4AndAbsorbsRepeats) {
  auto nict = NonInviteClientTransaction::create(request("OPTIONS"), target(sip::TransportProtocol::Udp), kDefaults,
                                                 at_ms(0));
  ASSERT_TRUE(nict);
  auto first = nict->on_response(response(200, "OPTIONS"), at_ms(300));
  EXPECT_TRUE(first.passed_up);
  EXPECT_FALSE(first.action.ended);
  EXPECT_FALSE(first.action.message);
  EXPECT_EQ(nict->state_name(), "Completed");
  // Both timers are cleared on the final response: E so that the request is not sent again, F so
  // that an answered transaction cannot report a time-out while it lingers.
  EXPECT_FALSE(nict->timer_e());
  EXPECT_FALSE(nict->timer_f());
  // Timer K is T4 after the final response: 300 + 5000.
  EXPECT_EQ(nict->timer_k(), at_ms(5300));
  // The repeat is swallowed, since the user already has the answer. It does not restart timer K
  // either: the end below still comes at 5300, not at 5400.
  auto again = nict->on_response(response(200, "OPTIONS"), at_ms(400));
  EXPECT_FALSE(again.passed_up);
  EXPECT_FALSE(again.action.message);
  auto end = nict->on_timer(at_ms(5300));
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.outcome(), TransactionEnd::Completed);
}

TEST(NonInviteClient, FinalResponseOverTcpEndsAtOnce) {
  auto nict = NonInviteClientTransaction::create(request("BYE"), target(sip::TransportProtocol::Tcp), kDefaults,
                                                 at_ms(0));
  ASSERT_TRUE(nict);
  // With no retransmitted responses to absorb over TCP, there is no linger, and the end arrives in
  // the same step as the response. A 486 still counts as Completed, because the outcome tells how
  // the transaction ended and not whether the request succeeded.
  auto step = nict->on_response(response(486, "BYE"), at_ms(10));
  EXPECT_TRUE(step.passed_up);
  EXPECT_TRUE(step.action.ended);
  EXPECT_EQ(step.action.outcome(), TransactionEnd::Completed);
}

TEST(NonInviteClient, T2BelowT1RetransmitsEveryT2) {
  // The cap has to apply to the first gap too: min(500, 300) = 300, and the doubled 1000 is cut to
  // 300 as well. The next send, at 1200, lies beyond the run.
  TimerValues timers{Duration::from_millis(500), Duration::from_millis(300), Duration::from_secs(5)};
  auto nict = NonInviteClientTransaction::create(request("OPTIONS"), target(sip::TransportProtocol::Udp), timers,
                                                 at_ms(0));
  ASSERT_TRUE(nict);
  auto result = run(*nict, 1000);
  EXPECT_EQ(result.sends_ms, (std::vector<uint64_t>{0, 300, 600, 900}));
}

TEST(NonInviteClient, TransportFailureEndsIt) {
  auto nict = NonInviteClientTransaction::create(request("OPTIONS"), target(sip::TransportProtocol::Tcp), kDefaults,
                                                 at_ms(0));
  ASSERT_TRUE(nict);
  auto action = nict->on_transport_failure();
  EXPECT_TRUE(action.ended);
  EXPECT_EQ(action.outcome(), TransactionEnd::TransportFailed);
  // A transaction that has ended must leave no deadline behind, or its owner would keep waking up
  // for it.
  EXPECT_FALSE(nict->next_deadline());
}

TEST(NonInviteClient, UnkeyableRequestsAreRefused) {
  // The branch is the matching key, so a request without one is refused at creation. A Via lacking
  // a branch and a missing Via are told apart by their error texts.
  auto no_branch = message("OPTIONS sip:b@example.com SIP/2.0\r\nVia: SIP/2.0/UDP h\r\nContent-Length: 0\r\n\r\n");
  auto no_via = message("OPTIONS sip:b@example.com SIP/2.0\r\nContent-Length: 0\r\n\r\n");
  auto bad = NonInviteClientTransaction::create(no_branch, target(sip::TransportProtocol::Udp), kDefaults, at_ms(0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "malformed header field: Via has no branch to match on");
  auto absent = NonInviteClientTransaction::create(no_via, target(sip::TransportProtocol::Udp), kDefaults, at_ms(0));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "header field is absent");
}

// An ACK builder that yields nothing, for the tests where no ACK is due or where none can be
// built.
const auto no_ack = [] { return std::optional<sip::RawMessage>(); };

TEST(InviteClient, RetransmitsOverUdpWithoutCapUntilTimerB) {
  auto ict = InviteClientTransaction::create(request("INVITE"), target(sip::TransportProtocol::Udp), kDefaults,
                                             at_ms(0));
  ASSERT_TRUE(ict);
  EXPECT_EQ(ict->state_name(), "Calling");
  auto result = run(*ict, 100'000);
  // Unlike the non-INVITE schedule, the gap keeps doubling past T2: 500, 1000, 2000, 4000, 8000,
  // 16000. The next send would be at 63'500, well after timer B at 32'000.
  EXPECT_EQ(result.sends_ms, (std::vector<uint64_t>{0, 500, 1500, 3500, 7500, 15500, 31500}));
  EXPECT_EQ(result.ended_ms, 32'000u);
  EXPECT_EQ(result.failure, TransactionFailure::Timeout);
}

TEST(InviteClient, NoRetransmissionOverTcp) {
  auto ict = InviteClientTransaction::create(request("INVITE"), target(sip::TransportProtocol::Tcp), kDefaults,
                                             at_ms(0));
  ASSERT_TRUE(ict);
  auto result = run(*ict, 100'000);
  EXPECT_EQ(result.sends_ms, std::vector<uint64_t>{0});
  EXPECT_EQ(result.ended_ms, 32'000u);
}

TEST(InviteClient, ProvisionalStopsEverything) {
  auto ict = InviteClientTransaction::create(request("INVITE"), target(sip::TransportProtocol::Udp), kDefaults,
                                             at_ms(0));
  ASSERT_TRUE(ict);
  auto step = ict->on_response(response(180, "INVITE"), at_ms(200), no_ack);
  EXPECT_TRUE(step.passed_up);
  EXPECT_EQ(ict->state_name(), "Proceeding");
  // A provisional stops both the retransmissions and timer B, since a callee may ring for longer
  // than 32 s. From then on no timer ends the transaction unless a CANCEL is sent.
  EXPECT_FALSE(ict->next_deadline());
}

TEST(InviteClient, AcknowledgesEachRepeatedFailureOverUdp) {
  auto ict = InviteClientTransaction::create(request("INVITE"), target(sip::TransportProtocol::Udp), kDefaults,
                                             at_ms(0));
  ASSERT_TRUE(ict);
  // Counts builder calls, to show that the ACK is made once and then kept.
  int built = 0;
  auto build = [&built]() -> std::optional<sip::RawMessage> {
    ++built;
    return message("ACK sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKclient1\r\n"
                   "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
  };
  auto first = ict->on_response(response(486, "INVITE"), at_ms(1000), build);
  EXPECT_TRUE(first.passed_up);
  ASSERT_TRUE(first.action.message);
  EXPECT_FALSE(first.action.ended);
  EXPECT_EQ(ict->state_name(), "Completed");
  // Timer D runs 32 s from the first failure response: 1000 + 32'000.
  EXPECT_EQ(ict->timer_d(), at_ms(33'000));
  // These repeats fall inside timer D. Each gets the same ACK bytes back but is not passed up, and
  // none extends the timer, which still fires at 33'000.
  for (uint64_t ms : {2000, 9000, 20'000}) {
    auto again = ict->on_response(response(486, "INVITE"), at_ms(ms), build);
    EXPECT_FALSE(again.passed_up);
    ASSERT_TRUE(again.action.message);
    EXPECT_FALSE(again.action.retransmission);  // an ordinary send of the kept ACK
    EXPECT_EQ(again.action.message->bytes(), first.action.message->bytes());
  }
  EXPECT_EQ(built, 1);
  // A provisional that arrives after the final response is stale and is dropped.
  EXPECT_FALSE(ict->on_response(response(180, "INVITE"), at_ms(21'000), build).passed_up);
  // A 2xx of another fork in Completed still goes up.
  EXPECT_TRUE(ict->on_response(response(200, "INVITE"), at_ms(22'000), build).passed_up);
  auto end = ict->on_timer(at_ms(33'000));
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.outcome(), TransactionEnd::Completed);
}

TEST(InviteClient, FailureOverTcpIsAcknowledgedAndEnds) {
  auto ict = InviteClientTransaction::create(request("INVITE"), target(sip::TransportProtocol::Tcp), kDefaults,
                                             at_ms(0));
  ASSERT_TRUE(ict);
  auto step = ict->on_response(response(486, "INVITE"), at_ms(10), [] {
    return std::optional<sip::RawMessage>(message("ACK sip:b@h SIP/2.0\r\nContent-Length: 0\r\n\r\n"));
  });
  // The ACK and the end come in one action, so the caller has to send the message even though the
  // transaction is already over.
  EXPECT_TRUE(step.action.message);
  EXPECT_TRUE(step.action.ended);
  EXPECT_EQ(step.action.outcome(), TransactionEnd::Completed);
}

TEST(InviteClient, FailureWithoutAckStillCompletes) {
  auto ict = InviteClientTransaction::create(request("INVITE"), target(sip::TransportProtocol::Udp), kDefaults,
                                             at_ms(0));
  ASSERT_TRUE(ict);
  // A missing ACK must not hide the failure: the response still goes up, there is just nothing to
  // send. The repeat at 20 ms has no kept ACK to send either.
  auto step = ict->on_response(response(503, "INVITE"), at_ms(10), no_ack);
  EXPECT_TRUE(step.passed_up);
  EXPECT_FALSE(step.action.message);
  EXPECT_FALSE(ict->on_response(response(503, "INVITE"), at_ms(20), no_ack).action.message);
}

TEST(InviteClient, AcceptedPassesForkedSuccessesUntilTimerM) {
  auto ict = InviteClientTransaction::create(request("INVITE"), target(sip::TransportProtocol::Tcp), kDefaults,
                                             at_ms(0));
  ASSERT_TRUE(ict);
  EXPECT_TRUE(ict->on_response(response(200, "INVITE"), at_ms(1000), no_ack).passed_up);
  EXPECT_EQ(ict->state_name(), "Accepted");
  // Timer M is 64 x T1 from the first 2xx, 1000 + 32'000. It runs over TCP too, because its
  // purpose is to collect 2xx responses from other forks, not to absorb retransmissions.
  EXPECT_EQ(ict->timer_m(), at_ms(33'000));
  // A further 2xx goes up, as each fork's success needs its own ACK from the user. The 180 and 486
  // after it are dropped, since the INVITE has already succeeded.
  EXPECT_TRUE(ict->on_response(response(200, "INVITE"), at_ms(6000), no_ack).passed_up);
  EXPECT_FALSE(ict->on_response(response(180, "INVITE"), at_ms(6000), no_ack).passed_up);
  EXPECT_FALSE(ict->on_response(response(486, "INVITE"), at_ms(6000), no_ack).passed_up);
  // One millisecond early must do nothing, which pins the deadline exactly.
  EXPECT_FALSE(ict->on_timer(at_ms(32'999)).ended);
  auto end = ict->on_timer(at_ms(33'000));
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.outcome(), TransactionEnd::Completed);
  EXPECT_EQ(ict->state_name(), "Terminated");
  // Once Terminated, even a 2xx is no longer passed up.
  EXPECT_FALSE(ict->on_response(response(200, "INVITE"), at_ms(34'000), no_ack).passed_up);
}

TEST(InviteClient, PendingCancelIsReleasedByTheFirstProvisional) {
  auto ict = InviteClientTransaction::create(request("INVITE"), target(sip::TransportProtocol::Udp), kDefaults,
                                             at_ms(0));
  ASSERT_TRUE(ict);
  ict->set_cancel_pending(true);
  // A CANCEL may not go out before a provisional response. Asking too early answers false and
  // leaves the request pending, as the successful take after the 180 shows.
  EXPECT_FALSE(ict->take_cancel_if_proceeding());
  ict->on_response(response(180, "INVITE"), at_ms(100), no_ack);
  EXPECT_TRUE(ict->take_cancel_if_proceeding());
  // Taking the CANCEL clears the flag, so it is released once.
  EXPECT_FALSE(ict->cancel_pending());
}

TEST(InviteClient, TimerBClearsAPendingCancel) {
  auto ict = InviteClientTransaction::create(request("INVITE"), target(sip::TransportProtocol::Tcp), kDefaults,
                                             at_ms(0));
  ASSERT_TRUE(ict);
  ict->set_cancel_pending(true);
  // The clock can jump straight to timer B because TCP has no retransmission timer in between. The
  // pending CANCEL is dropped with the transaction, since nothing is left to cancel.
  auto end = ict->on_timer(at_ms(32'000));
  EXPECT_EQ(end.outcome(), TransactionEnd::TimedOut);
  EXPECT_FALSE(ict->cancel_pending());
}

// Once its CANCEL is out, an INVITE in Proceeding that never has its final
// response gives up 64 x T1 later, as timed out; in any other state the
// CANCEL changes no timer (Calling keeps its own timer B, a final response
// came already in Accepted and Completed).
TEST(InviteClient, AnInviteInProceedingGivesUp64T1AfterItsCancel) {
  // One row per state the INVITE can be in when its CANCEL goes out. An empty status means no
  // response came, and an empty timeout_ms means the CANCEL must not bring a time-out.
  struct Case {
    const char* name;
    std::optional<uint16_t> status;  // the response before the CANCEL goes at 1 s
    std::optional<uint64_t> timeout_ms;
    std::optional<uint64_t> other_deadline_ms;  // without a time-out: the state's own deadline
  };
  // With the CANCEL at 1000, Proceeding ends at 1000 + 32'000 = 33'000. Calling keeps timer B at
  // 32'000, counted from creation. Accepted keeps timer M at 100 + 32'000 = 32'100.
  const Case cases[] = {
      {"in Proceeding", 180, 33'000, std::nullopt},
      {"in Calling", std::nullopt, 32'000, std::nullopt},
      // Timer M runs from the 2xx; Completed over TCP has no timer D.
      {"in Accepted", 200, std::nullopt, 32'100},
      {"in Completed", 486, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ict = InviteClientTransaction::create(request("INVITE"), target(sip::TransportProtocol::Tcp), kDefaults,
                                               at_ms(0));
    ASSERT_TRUE(ict);
    if (c.status) ict->on_response(response(*c.status, "INVITE"), at_ms(100), no_ack);
    ict->cancel_sent(at_ms(1000));
    // A second CANCEL (one already in flight) does not put the end off, nor
    // does a provisional response of another branch.
    ict->cancel_sent(at_ms(2000));
    if (c.status == 180) ict->on_response(response(183, "INVITE"), at_ms(3000), no_ack);
    if (!c.timeout_ms) {
      // For the Completed row both optionals are empty, so the comparison demands that no deadline
      // is set at all.
      const std::optional<util::Instant> expected =
          c.other_deadline_ms ? std::optional(at_ms(*c.other_deadline_ms)) : std::nullopt;
      EXPECT_EQ(ict->next_deadline(), expected);
      continue;
    }
    // Still 33'000 after the second CANCEL at 2000 and the 183 at 3000; restarting on that CANCEL
    // would have given 34'000.
    EXPECT_EQ(ict->next_deadline(), at_ms(*c.timeout_ms));
    EXPECT_FALSE(ict->on_timer(at_ms(*c.timeout_ms - 1)).ended);
    auto end = ict->on_timer(at_ms(*c.timeout_ms));
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(end.outcome(), TransactionEnd::TimedOut);
    EXPECT_EQ(ict->state_name(), "Terminated");
  }
}

TEST(Timing, DoublingSaturates) {
  // The second argument is the number of doublings: 500 ms x 2^3 = 4 s. With 40 doublings the
  // factor stops at 4294967295, which is 2^32 - 1, instead of reaching 2^40. When the product
  // itself no longer fits, as with UINT64_MAX / 2 seconds x 4, the result is never() and not a
  // wrapped, short duration.
  EXPECT_EQ(doubled(Duration::from_millis(500), 3), Duration::from_secs(4));
  EXPECT_EQ(doubled(Duration::from_secs(1), 40), Duration::from_secs(4294967295));
  EXPECT_EQ(doubled(Duration::from_secs(UINT64_MAX / 2), 2), Duration::never());
}

}  // namespace
}  // namespace tavrin::transaction
