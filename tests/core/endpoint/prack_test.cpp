// Reliable provisional responses between two endpoints: B sends a 1xx
// reliably (Require 100rel, an RSeq counting up from a random start), A
// reports it once in RSeq order and acknowledges it with PRACK, B matches
// the PRACK by its RAck; unacknowledged, B resends on a doubling schedule
// and gives the INVITE up with 500.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/endpoint/call_flow_support.hpp"

namespace tavrin::endpoint {
namespace {

using namespace call_flow;
using transaction::TransactionKind;
using util::Duration;

// Runs two endpoints against each other on the pair's own clock and checks both the events each
// side reports and the bytes on the wire. Ringing bundles the pair with A's transaction id and B's
// slot handle, so a test can answer the INVITE that ring() has already delivered. Where an
// endpoint would not send the needed traffic itself, it is written by hand and injected: prack()
// builds requests for B, and the last test builds 180s for A so that it can choose their RSeq
// values. Awaiting an event drives the pair forward, so the order of awaits, answers and
// wire().size() readings is part of each test.
struct Ringing {
  EndpointPair pair;
  TransactionId a_invite;
  SlotHandle b_invite;
};

// A's INVITE (which offers 100rel) has reached B.
std::unique_ptr<Ringing> ring() {
  // The pair is built in place on the heap and stays there, so a reference taken to ringing->pair
  // holds as long as the returned pointer lives.
  auto ringing = std::make_unique<Ringing>();
  auto invite = ringing->pair.a().send_invite(invite_to_b(), ringing->pair.now());
  EXPECT_TRUE(invite);
  // B's slot handle exists once the INVITE has arrived, so the pair has to run until B reports it;
  // send_invite alone gives just A's id.
  auto incoming = await<events::IncomingInvite>(ringing->pair, Side::B);
  EXPECT_TRUE(incoming);
  ringing->a_invite = *invite;
  ringing->b_invite = incoming->transaction;
  return ringing;
}


TEST(Prack, ReliableProvisionalsAreAcknowledgedOneAtATimeWithRisingRseq) {
  auto ringing = ring();
  EndpointPair& pair = ringing->pair;
  auto first = pair.b().send_reliable_provisional(ringing->b_invite, answer(180), pair.now());
  ASSERT_TRUE(first);
  // The start lies in 1 to 2^31 - 1, so counting up from it has room within 32 bits and
  // first->rseq + 1 below cannot wrap to zero.
  EXPECT_GE(first->rseq, 1u);
  EXPECT_LE(first->rseq, 2147483647u);
  // One reliable response may be outstanding at a time. The refused call must also use up no RSeq:
  // the 183 accepted later gets exactly first->rseq + 1.
  auto blocked = pair.b().send_reliable_provisional(ringing->b_invite, answer(183), pair.now());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "the previous reliable response is unacknowledged");

  auto reliable = await<events::ReliableProvisional>(pair, Side::A);
  ASSERT_TRUE(reliable);
  EXPECT_EQ(reliable->status.value, 180);
  EXPECT_EQ(reliable->provisional.rseq, first->rseq);
  EXPECT_EQ(header_of(reliable->response, sip::HeaderKind::Require), "100rel");
  // The PRACK is addressed by the provisional value out of A's event. Sending it consumes A's
  // record of that response, so the same value finds nothing the second time.
  auto prack = pair.a().send_prack(reliable->provisional, {}, pair.now());
  ASSERT_TRUE(prack);
  EXPECT_EQ(pair.a().send_prack(reliable->provisional, {}, pair.now()).error().kind(), PrackError::NoSuchProvisional);
  // A's queued output has to be collected before sent_by can see the PRACK as A's latest message.
  pair.collect();
  // RAck joins the RSeq with the CSeq number and method of the INVITE being answered: an RSeq of
  // 500 would give "500 1 INVITE", as A's INVITE went out with CSeq 1.
  EXPECT_EQ(header_of(sent_by(pair, Side::A).back(), sip::HeaderKind::RAck),
            std::to_string(first->rseq) + " 1 INVITE");

  auto incoming = await<events::IncomingPrack>(pair, Side::B);
  ASSERT_TRUE(incoming);
  // B's event names the same provisional that send_reliable_provisional returned, which shows that
  // the RAck was matched. respond_prack needs that value as well as the PRACK's own transaction.
  EXPECT_EQ(incoming->provisional, *first);
  ASSERT_TRUE(pair.b().respond_prack(incoming->transaction, incoming->provisional, status_only(200), pair.now()));
  auto answered = await<events::Response>(pair, Side::A);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status.value, 200);

  // The 183 refused earlier goes through now that the 180's PRACK was answered with 200. It
  // belongs to the same dialog and takes the next RSeq.
  auto second = pair.b().send_reliable_provisional(ringing->b_invite, answer(183), pair.now());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rseq, first->rseq + 1);
  EXPECT_EQ(second->dialog, first->dialog);
  auto next = await<events::ReliableProvisional>(pair, Side::A);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->provisional.rseq, second->rseq);

  // The final answer stops the resends of the unacknowledged 183.
  ASSERT_TRUE(pair.b().respond_invite(TransactionId::of(TransactionKind::InviteServer, ringing->b_invite), answer(200),
                                      pair.now()));
  ASSERT_TRUE(await<events::Established>(pair, Side::A));
  // The count is taken after A has the 200, so a 183 sent before that is not held against B. Ten
  // seconds is ample: resends still running would fall 500, 1500, 3500 and 7500 ms after the 183.
  const size_t before = pair.wire().size();
  pair.run_for(Duration::from_secs(10));
  for (const auto& message : sent_by(pair, Side::B, before)) EXPECT_FALSE(message.bytes().starts_with("SIP/2.0 183"));
}

TEST(Prack, UnacknowledgedItIsResentUntilTheInviteIsGivenUpWith500) {
  auto ringing = ring();
  EndpointPair& pair = ringing->pair;
  const util::Instant start = pair.now();
  auto sent = pair.b().send_reliable_provisional(ringing->b_invite, answer(180), pair.now());
  ASSERT_TRUE(sent);
  std::vector<EndpointEvent> seen;
  // Events passed over while waiting for the failure are gathered in seen, so the 180 reports can
  // be counted afterwards.
  auto failed = await<events::Failed>(pair, Side::A, &seen);  // A never acknowledges
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status->value, 500);
  EXPECT_EQ(of_kind<events::ReliableProvisional>(seen).size(), 1u);  // the resends are repeats

  std::vector<uint64_t> resent_ms;
  uint64_t refused_ms = 0;
  for (const auto& datagram : pair.wire()) {
    if (datagram.from != Side::B) continue;
    // Times count from the moment B sent the 180, so the first copy lands at 0.
    const uint64_t at = datagram.at.saturating_since(start).as_millis();
    if (datagram.bytes().starts_with("SIP/2.0 180")) resent_ms.push_back(at);
    // A later 500 would overwrite the time, so the check below also shows that none followed the
    // first.
    if (datagram.bytes().starts_with("SIP/2.0 500")) refused_ms = at;
  }
  // The gaps double from 500 ms: 500, 1000, 2000, 4000, 8000 and 16000 add up to 31500. The next
  // gap of 32000 ends at 63500, and there B sends the 500 in place of another 180.
  EXPECT_EQ(resent_ms, (std::vector<uint64_t>{0, 500, 1500, 3500, 7500, 15500, 31500}));
  EXPECT_EQ(refused_ms, 63500u);
  // Giving up has to clean up B's side too: the dialog ends once, the timeout is counted once, and
  // no record of the reliable response stays alive.
  auto ended = of_kind<events::DialogTerminated>(pair.take_events(Side::B));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].dialog, sent->dialog);
  EXPECT_EQ(ended[0].reason, DialogEnd::Refused);
  EXPECT_EQ(pair.b().transactions_timed_out(), 1u);
  EXPECT_EQ(pair.b().reliable_provisionals().live(), 0u);
}

// A PRACK written by hand from A to B's dialog.
std::string prack(const sip::RawMessage& provisional, std::string_view rack, std::string_view branch) {
  // From, To and Call-ID are copied from the 180, whose To carries B's tag, so the request lands
  // in B's dialog. The CSeq is 2 because the INVITE used 1. The caller picks the RAck under test
  // and a fresh branch.
  return "PRACK sip:bob@192.0.2.2:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=" + std::string(branch) +
         "\r\nFrom: " + header_of(provisional, sip::HeaderKind::From) + "\r\nTo: " +
         header_of(provisional, sip::HeaderKind::To) + "\r\nCall-ID: " +
         header_of(provisional, sip::HeaderKind::CallId) + "\r\nCSeq: 2 PRACK\r\nRAck: " + std::string(rack) +
         "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

TEST(Prack, PracksThatMatchNothingGet481AndARefusedOneRestartsTheResends) {
  auto ringing = ring();
  EndpointPair& pair = ringing->pair;
  auto sent = pair.b().send_reliable_provisional(ringing->b_invite, answer(180), pair.now());
  ASSERT_TRUE(sent);
  auto reliable = await<events::ReliableProvisional>(pair, Side::A);
  ASSERT_TRUE(reliable);
  const std::string rseq = std::to_string(sent->rseq);
  struct Case {
    const char* name;
    std::string rack;
  };
  // Each RAck is wrong in one part; the matching one would be the sent RSeq followed by "1
  // INVITE".
  const Case unmatched[] = {
      {"other CSeq number", rseq + " 2 INVITE"},
      {"other RSeq", std::to_string(sent->rseq + 1) + " 1 INVITE"},
      {"other method", rseq + " 1 UPDATE"},
      {"malformed", "one 1 INVITE"},
  };
  int branch = 0;
  for (const Case& c : unmatched) {
    SCOPED_TRACE(c.name);
    const size_t before = pair.wire().size();
    // A new branch for each PRACK makes it a new transaction; with a repeated one B could take it
    // for a retransmission of the PRACK before.
    pair.inject(Side::B, prack(reliable->response, c.rack, "z9hG4bKp" + std::to_string(++branch)));
    auto answers = start_lines(sent_by(pair, Side::B, before));
    EXPECT_EQ(answers, (std::vector<std::string>{"SIP/2.0 481 Call/Transaction Does Not Exist"}));
    // B answers 481 by itself, and the application is not told of the PRACK.
    EXPECT_TRUE(of_kind<events::IncomingPrack>(pair.take_events(Side::B)).empty());
  }
  // Outside any dialog: no To tag that B knows.
  std::string stray = prack(reliable->response, rseq + " 1 INVITE", "z9hG4bKstray");
  // The RAck is right this time; the changed Call-ID is what keeps B from finding the dialog.
  stray.replace(stray.find("Call-ID: "), 9, "Call-ID: other-");
  const size_t before = pair.wire().size();
  pair.inject(Side::B, stray);
  EXPECT_EQ(start_lines(sent_by(pair, Side::B, before)),
            (std::vector<std::string>{"SIP/2.0 481 Call/Transaction Does Not Exist"}));

  // After one resend the right PRACK matches; answering it 400 makes the 180 unacknowledged again.
  pair.run_for(Duration::from_millis(600));
  pair.inject(Side::B, prack(reliable->response, rseq + " 1 INVITE", "z9hG4bKgood"));
  auto incoming = of_kind<events::IncomingPrack>(pair.take_events(Side::B));
  ASSERT_EQ(incoming.size(), 1u);
  const util::Instant refused_at = pair.now();
  ASSERT_TRUE(pair.b().respond_prack(incoming[0].transaction, incoming[0].provisional, status_only(400), pair.now()));
  // The 400 leaves the 180 outstanding, so the rule of one unacknowledged response at a time
  // applies again and the 183 is refused.
  EXPECT_EQ(pair.b().send_reliable_provisional(ringing->b_invite, answer(183), pair.now()).error().kind(),
            dialog::RespondError::StillUnacknowledged);
  // Starting from this index leaves out the resend made before the PRACK; times are measured from
  // the refusal, not from the first 180.
  const size_t from = pair.wire().size();
  pair.run_for(Duration::from_secs(3));
  std::vector<uint64_t> resent_ms;
  for (size_t i = from; i < pair.wire().size(); ++i) {
    const auto& datagram = pair.wire()[i];
    if (datagram.from == Side::B && datagram.bytes().starts_with("SIP/2.0 180")) {
      resent_ms.push_back(datagram.at.saturating_since(refused_at).as_millis());
    }
  }
  // The 180 had been resent once (at 500 ms) before the PRACK: the next interval is 2 x T1.
  ASSERT_FALSE(resent_ms.empty());
  EXPECT_EQ(resent_ms[0], 1000u);
}

TEST(Prack, AsUacOnlyTheNextRseqIsReported) {
  EndpointPair pair;
  auto invite = pair.a().send_invite(invite_to_b(), pair.now());
  ASSERT_TRUE(invite);
  pair.collect();
  const sip::RawMessage sent = sent_by(pair, Side::A).front();
  // Via, From, Call-ID and CSeq mirror A's INVITE so that A matches the response to it. The fixed
  // tag b puts all the 180s in one dialog, leaving the RSeq as the one thing that differs.
  auto reliable_180 = [&](uint32_t rseq) {
    return "SIP/2.0 180 Ringing\r\nVia: " + header_of(sent, sip::HeaderKind::Via) + "\r\nFrom: " +
           header_of(sent, sip::HeaderKind::From) + "\r\nTo: " + header_of(sent, sip::HeaderKind::To) +
           ";tag=b\r\nCall-ID: " + header_of(sent, sip::HeaderKind::CallId) +
           "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@192.0.2.2:5060>\r\nRequire: 100rel\r\nRSeq: " +
           std::to_string(rseq) + "\r\nContent-Length: 0\r\n\r\n";
  };
  // The first RSeq seen, 7, sets the base and 8 is the next in order. The second 8 is a repeat and
  // 10 skips 9, so two events come from four responses.
  for (uint32_t rseq : {7u, 8u, 8u, 10u}) pair.inject(Side::A, reliable_180(rseq));
  auto events = pair.take_events(Side::A);
  auto reported = of_kind<events::ReliableProvisional>(events);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].provisional.rseq, 7u);
  EXPECT_EQ(reported[1].provisional.rseq, 8u);
  // The two dropped responses must not surface as ordinary provisionals either.
  EXPECT_TRUE(of_kind<events::Provisional>(events).empty());
  // Each PRACK carries its own RAck; after the dialog is gone a PRACK finds no dialog.
  ASSERT_TRUE(pair.a().send_prack(reported[0].provisional, {}, pair.now()));
  // Both reports share this dialog, so dropping it takes away the record for RSeq 8, which was not
  // yet acknowledged.
  pair.a().drop_dialog(reported[1].dialog);
  EXPECT_EQ(pair.a().send_prack(reported[1].provisional, {}, pair.now()).error().kind(),
            PrackError::NoSuchProvisional);  // forgetting the dialog removed its records
}

}  // namespace
}  // namespace tavrin::endpoint
