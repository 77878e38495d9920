// The non-INVITE and INVITE server transaction machines on simulated time:
// the last response given again for retransmitted requests, second finals
// dropped, timer J over UDP and at once over TCP, the "100 Trying", the
// resend schedule of a non-2xx and of a 2xx until their ACK, timers H, I and
// L with their outcomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sip/name_addr.hpp"
#include "core/transaction/invite_server.hpp"
#include "core/transaction/non_invite_server.hpp"
#include "core/transaction/machine_run.hpp"

namespace tavrin::transaction {
namespace {

using util::Duration;
using util::Instant;
using namespace testing_support;

// Builds a minimal request whose Via branch starts with the magic cookie z9hG4bK, so the machines
// can form a key from it. An empty `cseq_method` puts `method` in the CSeq as well. The To header
// carries no tag, as in a request outside a dialog.
sip::RawMessage request(const std::string& method, const std::string& cseq_method = "") {
  return message(method + " sip:bob@example.com SIP/2.0\r\n"
                 "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKserver1\r\n"
                 "From: <sip:alice@example.com>;tag=a\r\nTo: <sip:bob@example.com>\r\n"
                 "Call-ID: s1\r\nCSeq: 1 " + (cseq_method.empty() ? method : cseq_method) +
                 "\r\nContent-Length: 0\r\n\r\n");
}

// Repeats the Via, Call-ID and CSeq number of request() and adds the To tag "b". The reason phrase
// is the placeholder "X", so a message with a real phrase, such as the "Trying" checked below, was
// built by the machine itself.
sip::RawMessage response(int status, const std::string& method) {
  return message("SIP/2.0 " + std::to_string(status) + " X\r\n"
                 "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKserver1\r\n"
                 "From: <sip:alice@example.com>;tag=a\r\nTo: <sip:bob@example.com>;tag=b\r\n"
                 "Call-ID: s1\r\nCSeq: 1 " + method + "\r\nContent-Length: 0\r\n\r\n");
}

// The protocol is the only part the tests vary. It decides whether responses are resent and
// whether the closing waits run or collapse to nothing.
endpoint::RequestTarget target(sip::TransportProtocol protocol) {
  return {*util::SocketAddress::parse("192.0.2.1:5060"), std::nullopt, 1, protocol};
}

// T1 = 500 ms, T2 = 4 s and T4 = 5 s. The expected times below follow from them: 64 x T1 = 32,000
// ms for the long timeouts, resend gaps that double from T1 up to T2, and T4 for timer I.
const TimerValues kDefaults{Duration::from_millis(500), Duration::from_secs(4), Duration::from_secs(5)};

// Gives 0 both for an action without a message and for a message without a status, such as a
// request, so comparing with a real status fails cleanly instead of dereferencing an empty
// optional.
uint16_t status_of(const TransactionAction& action) {
  return action.message && action.message->status() ? action.message->status()->value : 0;
}

TEST(NonInviteServer, AbsorbsRetransmissionsAndKeepsTheFirstFinal) {
  auto nist = NonInviteServerTransaction::create(request("OPTIONS"), target(sip::TransportProtocol::Udp), kDefaults);
  ASSERT_TRUE(nist);
  EXPECT_EQ(nist->state_name(), "Trying");
  EXPECT_EQ(nist->key().method, "OPTIONS");
  // Trying: a retransmission gets nothing.
  EXPECT_FALSE(nist->on_retransmission().message);
  // A provisional is sent and given again.
  EXPECT_EQ(status_of(nist->send_response(response(180, "OPTIONS"), at_ms(10))), 180);
  EXPECT_EQ(nist->state_name(), "Proceeding");
  auto again = nist->on_retransmission();
  EXPECT_EQ(status_of(again), 180);
  EXPECT_TRUE(again.retransmission);
  // The final response: Completed with timer J at 64 x T1; a second final is dropped.
  auto final = nist->send_response(response(200, "OPTIONS"), at_ms(100));
  EXPECT_EQ(status_of(final), 200);
  EXPECT_FALSE(final.ended);
  EXPECT_EQ(nist->state_name(), "Completed");
  // Timer J counts from the final response, not from creation: 100 + 64 x 500 = 32,100 ms.
  EXPECT_EQ(nist->timer_j(), at_ms(32'100));
  EXPECT_FALSE(nist->send_response(response(486, "OPTIONS"), at_ms(200)).message);
  // A request handed over as a response is dropped too.
  EXPECT_FALSE(nist->send_response(request("OPTIONS"), at_ms(200)).message);
  // The replay is still the 200, so the dropped 486 did not replace the stored response.
  EXPECT_EQ(status_of(nist->on_retransmission()), 200);
  // Timer J ends it without failure.
  auto result = run_timers(*nist, 100'000);
  // Timer J only ends the transaction. A non-INVITE server never resends by itself, only when a
  // retransmitted request asks for it.
  EXPECT_TRUE(result.sends_ms.empty());
  EXPECT_EQ(result.ended_ms, 32'100u);
  EXPECT_EQ(result.failure, TransactionFailure::None);
  EXPECT_EQ(nist->state_name(), "Terminated");
  EXPECT_FALSE(nist->on_retransmission().message);
  EXPECT_FALSE(nist->next_deadline());
}

// A reliable transport brings no request retransmissions to absorb, so timer J has no wait. The
// action that carries the final response also reports the end, and no deadline is left for a timer
// to fire.
TEST(NonInviteServer, FinalOverTcpEndsAtOnce) {
  auto nist = NonInviteServerTransaction::create(request("BYE"), target(sip::TransportProtocol::Tcp), kDefaults);
  ASSERT_TRUE(nist);
  auto final = nist->send_response(response(200, "BYE"), at_ms(0));
  EXPECT_EQ(status_of(final), 200);
  EXPECT_TRUE(final.ended);
  EXPECT_EQ(final.outcome(), TransactionEnd::Completed);
  EXPECT_EQ(nist->state_name(), "Terminated");
  EXPECT_FALSE(nist->next_deadline());
}

TEST(ServerTransactions, CreationNeedsAKey) {
  // Without a magic-cookie branch the key needs the CSeq.
  auto unkeyable = message("OPTIONS sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=1\r\n"
                           "From: <sip:a@h>;tag=a\r\nTo: <sip:b@h>\r\nCall-ID: x\r\nContent-Length: 0\r\n\r\n");
  // The branch "1" lacks the magic cookie, and the CSeq that the older matching rules need is
  // absent, so create() returns nothing.
  EXPECT_FALSE(NonInviteServerTransaction::create(unkeyable, target(sip::TransportProtocol::Udp), kDefaults));
  auto no_via = message("INVITE sip:bob@example.com SIP/2.0\r\nFrom: <sip:a@h>;tag=a\r\nTo: <sip:b@h>\r\n"
                        "Call-ID: x\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
  // Here the CSeq is present but there is no Via at all, so there is no branch or sent-by to build
  // the key from.
  EXPECT_FALSE(InviteServerTransaction::create(no_via, target(sip::TransportProtocol::Udp), kDefaults));
}

TEST(InviteServer, StartsWithATryingWithoutTag) {
  auto ist = InviteServerTransaction::create(request("INVITE"), target(sip::TransportProtocol::Udp), kDefaults);
  ASSERT_TRUE(ist);
  EXPECT_EQ(ist->state_name(), "Proceeding");
  auto first = ist->initial_action();
  ASSERT_EQ(status_of(first), 100);
  EXPECT_EQ(first.message->reason(), "Trying");
  EXPECT_EQ(first.message->to_header()->tag(), std::nullopt);
  // Proceeding has no timer of its own: how long the INVITE rings is up to the user agent, not the
  // transaction.
  EXPECT_FALSE(ist->next_deadline());
  // A retransmitted INVITE gets the 100 again, then the latest provisional.
  EXPECT_EQ(status_of(ist->on_retransmission()), 100);
  EXPECT_EQ(status_of(ist->send_response(response(180, "INVITE"), at_ms(5))), 180);
  EXPECT_EQ(status_of(ist->on_retransmission()), 180);
  // An ACK in Proceeding changes nothing.
  auto ack = ist->on_ack(at_ms(6));
  EXPECT_FALSE(ack.action.message);
  EXPECT_FALSE(ack.to_dialog);
  EXPECT_EQ(ist->state_name(), "Proceeding");
}

TEST(InviteServer, NonSuccessIsResentUntilTimerH) {
  auto ist = InviteServerTransaction::create(request("INVITE"), target(sip::TransportProtocol::Udp), kDefaults);
  ASSERT_TRUE(ist);
  EXPECT_EQ(status_of(ist->send_response(response(486, "INVITE"), at_ms(0))), 486);
  EXPECT_EQ(ist->state_name(), "Completed");
  // Provisionals and other finals after the final are dropped.
  EXPECT_FALSE(ist->send_response(response(180, "INVITE"), at_ms(1)).message);
  // Even a 2xx cannot override a final already sent; the 486 stays the stored response, as the
  // next replay shows.
  EXPECT_FALSE(ist->send_response(response(200, "INVITE"), at_ms(1)).message);
  EXPECT_EQ(status_of(ist->on_retransmission()), 486);
  auto result = run_timers(*ist, 100'000);
  // The gaps are 500, 1000, 2000 and then 4000 ms, where T2 caps the doubling: 500, 1500, 3500,
  // 7500 and so on up to 31,500. The next resend would fall at 35,500, after timer H. The replay
  // given to the retransmitted INVITE above does not shift this schedule.
  EXPECT_EQ(result.sends_ms, (std::vector<uint64_t>{500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500,
                                                       31500}));
  // Timer H is 64 x 500 ms after the final at 0. Reaching it means that no ACK came, hence the
  // Timeout failure.
  EXPECT_EQ(result.ended_ms, 32'000u);
  EXPECT_EQ(result.failure, TransactionFailure::Timeout);
  EXPECT_EQ(ist->state_name(), "Terminated");
}

TEST(InviteServer, AckOfANonSuccessConfirmsThenTimerIEnds) {
  struct Case {
    sip::TransportProtocol protocol;
    bool ends_at_ack;
    // Empty when the ACK itself ends the transaction, since run_timers then finds no deadline to
    // fire.
    std::optional<uint64_t> ended_ms;
  };
  for (const Case& c : {Case{sip::TransportProtocol::Udp, false, 5'700}, Case{sip::TransportProtocol::Tcp, true, {}}}) {
    SCOPED_TRACE(static_cast<int>(c.protocol));
    auto ist = InviteServerTransaction::create(request("INVITE"), target(c.protocol), kDefaults);
    ASSERT_TRUE(ist);
    ist->send_response(response(486, "INVITE"), at_ms(0));
    // Timer G drives the resends, which a reliable transport does not need.
    EXPECT_EQ(ist->timer_g().has_value(), c.protocol == sip::TransportProtocol::Udp);
    auto ack = ist->on_ack(at_ms(700));
    EXPECT_FALSE(ack.to_dialog);
    EXPECT_FALSE(ack.action.message);
    EXPECT_EQ(ack.action.ended, c.ends_at_ack);
    EXPECT_EQ(ist->state_name(), c.ends_at_ack ? "Terminated" : "Confirmed");
    // The ACK must clear both timers. A timer G left over would resend the 486 after its ACK, and
    // a timer H left over could report a timeout for an acknowledged response.
    EXPECT_FALSE(ist->timer_g());
    EXPECT_FALSE(ist->timer_h());
    EXPECT_FALSE(ist->on_retransmission().message);
    auto result = run_timers(*ist, 100'000);
    EXPECT_TRUE(result.sends_ms.empty());
    EXPECT_EQ(result.ended_ms, c.ended_ms);
    EXPECT_EQ(result.failure, TransactionFailure::None);
  }
}

TEST(InviteServer, SuccessIsResentUntilItsAckAndTimerLEnds) {
  struct Case {
    sip::TransportProtocol protocol;
    // Empty means that the 2xx is never acknowledged.
    std::optional<uint64_t> ack_ms;
    std::vector<uint64_t> sends_ms;
    TransactionFailure failure;
  };
  const Case cases[] = {
      {sip::TransportProtocol::Udp, 700, {500}, TransactionFailure::None},
      {sip::TransportProtocol::Udp, {}, {500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500},
       TransactionFailure::Timeout},
      {sip::TransportProtocol::Tcp, {}, {}, TransactionFailure::Timeout},
      {sip::TransportProtocol::Tcp, 700, {}, TransactionFailure::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.protocol) << " ack " << c.ack_ms.value_or(0));
    auto ist = InviteServerTransaction::create(request("INVITE"), target(c.protocol), kDefaults);
    ASSERT_TRUE(ist);
    EXPECT_EQ(status_of(ist->send_response(response(200, "INVITE"), at_ms(0))), 200);
    EXPECT_EQ(ist->state_name(), "Accepted");
    // The user agent's own 2xx retransmission passes; anything else is dropped.
    EXPECT_EQ(status_of(ist->send_response(response(200, "INVITE"), at_ms(1))), 200);
    EXPECT_FALSE(ist->send_response(response(180, "INVITE"), at_ms(1)).message);
    EXPECT_FALSE(ist->send_response(response(486, "INVITE"), at_ms(1)).message);
    EXPECT_FALSE(ist->on_retransmission().message);
    // With an ACK at 700 ms this stops after the resend at 500, leaving the one at 1500 pending.
    // Without an ACK it runs to the end.
    testing_support::Run result = run_timers(*ist, c.ack_ms.value_or(100'000));
    if (c.ack_ms) {
      // An ACK keyed like the INVITE goes to the dialog layer and changes
      // nothing here; the dialog acknowledges the 2xx when the ACK names it.
      auto ack = ist->on_ack(at_ms(*c.ack_ms));
      EXPECT_TRUE(ack.to_dialog);
      EXPECT_FALSE(ack.action.message);
      EXPECT_FALSE(ist->ack_received());
      // The resends go on over UDP after on_ack(); only acknowledge_2xx() stops them.
      EXPECT_EQ(ist->timer_g().has_value(), c.protocol == sip::TransportProtocol::Udp);
      EXPECT_TRUE(ist->acknowledge_2xx());
      EXPECT_TRUE(ist->ack_received());
      testing_support::Run rest = run_timers(*ist, 100'000);
      // Joins the sends before and after the ACK. The first run broke off before any end, so the
      // end and the failure come from the second run alone.
      result.sends_ms.insert(result.sends_ms.end(), rest.sends_ms.begin(), rest.sends_ms.end());
      result.ended_ms = rest.ended_ms;
      result.failure = rest.failure;
    }
    EXPECT_EQ(result.sends_ms, c.sends_ms);
    // Timer L counts from the 2xx at 0, so an ACK does not shorten it and every case ends at 64 x
    // T1. The ACK only decides whether that end is a timeout.
    EXPECT_EQ(result.ended_ms, 32'000u);
    EXPECT_EQ(result.failure, c.failure);
  }
}

TEST(InviteServer, AcknowledgingASuccessOnlyInAccepted) {
  auto ist = InviteServerTransaction::create(request("INVITE"), target(sip::TransportProtocol::Udp), kDefaults);
  ASSERT_TRUE(ist);
  // Still in Proceeding: there is no 2xx to acknowledge, so the call reports false.
  EXPECT_FALSE(ist->acknowledge_2xx());
  ist->send_response(response(200, "INVITE"), at_ms(0));
  EXPECT_TRUE(ist->acknowledge_2xx());
  EXPECT_FALSE(ist->timer_g());
  // Acknowledging stops timer G but leaves timer L running, so the machine stays to absorb late
  // INVITE retransmissions.
  EXPECT_EQ(ist->timer_l(), at_ms(32'000));
}

}  // namespace
}  // namespace tavrin::transaction
