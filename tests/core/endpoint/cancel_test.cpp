// CANCEL of an INVITE between two endpoints: a cancel asked for before any
// provisional response waits for the first one, the CANCEL repeats the
// INVITE's branch, CSeq number and routes, the first Reason given stays,
// a Reason that could break the header is refused, and after a final
// response it is too late; on the wire B answers 487 (Cancelled) or, when
// its 200 crossed the CANCEL, A learns it lost the race.
#include <gtest/gtest.h>

#include "core/endpoint/call_flow_support.hpp"

namespace tavrin::endpoint {
namespace {

using namespace call_flow;
using transaction::TransactionKind;

sip::OutgoingRequest routed_invite() {
  auto request = invite_to_b();
  request.route_set = {"<sip:192.0.2.2:5060;lr>"};
  return request;
}

TEST(Cancel, AskedInCallingItWaitsForTheFirstProvisionalAndCopiesTheInvite) {
  EndpointPair pair;
  auto invite = pair.a().send_invite(routed_invite(), pair.now());
  ASSERT_TRUE(invite);
  ASSERT_TRUE(pair.a().cancel_with_reason(invite->slot(), "SIP;cause=200;text=\"Call completed elsewhere\"",
                                          pair.now()));
  pair.collect();
  EXPECT_EQ(start_lines(sent_by(pair, Side::A)), (std::vector<std::string>{"INVITE"}));
  auto incoming = await<events::IncomingInvite>(pair, Side::B);
  ASSERT_TRUE(incoming);
  // The 100 Trying already moved A's INVITE to Proceeding: the CANCEL goes after the Provisional event.
  std::vector<EndpointEvent> seen;
  auto sent = await<events::CancelSent>(pair, Side::A, &seen);
  ASSERT_TRUE(sent);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<events::Provisional>(seen[0]));
  EXPECT_EQ(sent->invite, invite->slot());
  // A second cancel with another reason sends nothing.
  ASSERT_TRUE(pair.a().cancel_with_reason(invite->slot(), "SIP;cause=480", pair.now()));
  pair.collect();
  auto a_sent = sent_by(pair, Side::A);
  ASSERT_EQ(start_lines(a_sent), (std::vector<std::string>{"INVITE", "CANCEL"}));
  const sip::RawMessage& original = a_sent[0];
  const sip::RawMessage& cancel = a_sent[1];
  EXPECT_EQ(header_of(cancel, sip::HeaderKind::Via), header_of(original, sip::HeaderKind::Via));
  EXPECT_EQ(header_of(cancel, sip::HeaderKind::CSeq), "1 CANCEL");
  EXPECT_EQ(header_of(cancel, sip::HeaderKind::Route), "<sip:192.0.2.2:5060;lr>");
  EXPECT_EQ(header_of(cancel, sip::HeaderKind::To), header_of(original, sip::HeaderKind::To));
  EXPECT_EQ(header_of(cancel, sip::HeaderKind::MaxForwards), "70");
  EXPECT_EQ(cancel.header(sip::HeaderKind::other("Reason")).value_or(""),
            "SIP;cause=200;text=\"Call completed elsewhere\"");
  EXPECT_EQ(cancel.request_uri_text(), original.request_uri_text());

  // B answers the CANCEL 200 and the INVITE 487; A reports Cancelled.
  auto cancelled = await<events::Cancelled>(pair, Side::A);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->invite, invite->slot());
  auto b_events = pair.take_events(Side::B);
  EXPECT_EQ(of_kind<events::IncomingCancel>(b_events).size(), 1u);
  EXPECT_EQ(pair.a().cancel(invite->slot(), pair.now()).error(), CancelError(CancelError::TooLate));
}

TEST(Cancel, ATwoHundredThatCrossedTheCancelIsReportedAsALostRace) {
  EndpointPair pair;
  auto invite = pair.a().send_invite(invite_to_b(), pair.now());
  ASSERT_TRUE(invite);
  auto incoming = await<events::IncomingInvite>(pair, Side::B);
  ASSERT_TRUE(incoming);
  ASSERT_TRUE(await<events::Provisional>(pair, Side::A));
  // Both leave at the same instant: B's 200 and A's CANCEL cross on the link.
  ASSERT_TRUE(pair.b().respond_invite(TransactionId::of(TransactionKind::InviteServer, incoming->transaction),
                                      answer(200), pair.now()));
  ASSERT_TRUE(pair.a().cancel(invite->slot(), pair.now()));
  std::vector<EndpointEvent> seen;
  auto established = await<events::Established>(pair, Side::A, &seen);
  ASSERT_TRUE(established);
  auto lost = of_kind<events::CancelLostRace>(seen);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].dialog, established->dialog);
  pair.run_for(util::Duration::from_millis(50));
  // B answered the CANCEL 200 but could not end the answered INVITE with 487.
  std::vector<std::string> b_lines = start_lines(sent_by(pair, Side::B));
  EXPECT_EQ(std::count(b_lines.begin(), b_lines.end(), "SIP/2.0 487 Request Terminated"), 0);
  EXPECT_EQ(of_kind<events::Response>(pair.take_events(Side::A)).size(), 1u);  // the CANCEL's 200
  EXPECT_EQ(pair.a().cancel(invite->slot(), pair.now()).error(), CancelError(CancelError::TooLate));
}

TEST(Cancel, AskedInCallingAndAnsweredBeforeAnyProvisionalNoCancelGoes) {
  EndpointPair pair;
  auto invite = pair.a().send_invite(invite_to_b(), pair.now());
  ASSERT_TRUE(invite);
  ASSERT_TRUE(pair.a().cancel(invite->slot(), pair.now()));
  pair.collect();
  const sip::RawMessage sent = sent_by(pair, Side::A).front();
  // B's 200 arrives before any provisional (written by hand, as from a server that sends no 100).
  std::string ok = "SIP/2.0 200 OK\r\nVia: " + header_of(sent, sip::HeaderKind::Via) +
                   "\r\nFrom: " + header_of(sent, sip::HeaderKind::From) + "\r\nTo: " +
                   header_of(sent, sip::HeaderKind::To) + ";tag=b\r\nCall-ID: " + header_of(sent, sip::HeaderKind::CallId) +
                   "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@192.0.2.2:5060>\r\nContent-Length: 0\r\n\r\n";
  pair.inject(Side::A, ok);
  auto events = pair.take_events(Side::A);
  EXPECT_EQ(of_kind<events::Established>(events).size(), 1u);
  EXPECT_TRUE(of_kind<events::CancelLostRace>(events).empty());
  EXPECT_TRUE(of_kind<events::CancelSent>(events).empty());
  EXPECT_EQ(start_lines(sent_by(pair, Side::A)), (std::vector<std::string>{"INVITE"}));
}

TEST(Cancel, RefusalsSendNothing) {
  EndpointPair pair;
  auto invite = pair.a().send_invite(invite_to_b(), pair.now());
  ASSERT_TRUE(invite);
  for (const char* reason : {"SIP;cause=487\r\nX-Injected: yes", "text\nmore", "bell\x07", "del\x7f"}) {
    SCOPED_TRACE(reason);
    auto refused = pair.a().cancel_with_reason(invite->slot(), reason, pair.now());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CancelError::Build);
    EXPECT_EQ(refused.error().build_error().text(), "illegal value: Reason");
  }
  const SlotHandle stale{invite->index, invite->generation + 1};
  EXPECT_EQ(pair.a().cancel(stale, pair.now()).error(), CancelError(CancelError::NoSuchTransaction));
  EXPECT_EQ(pair.a().build_cancel(stale, pair.now()).error(), CancelError(CancelError::NoSuchTransaction));
  pair.collect();
  EXPECT_EQ(start_lines(sent_by(pair, Side::A)), (std::vector<std::string>{"INVITE"}));
  // The refused reasons were not kept: a clean one given later is the one sent.
  ASSERT_TRUE(pair.a().cancel_with_reason(invite->slot(), "SIP;cause=480", pair.now()));
  ASSERT_TRUE(await<events::CancelSent>(pair, Side::A));
  pair.collect();
  EXPECT_EQ(sent_by(pair, Side::A).back().header(sip::HeaderKind::other("Reason")).value_or(""), "SIP;cause=480");
}

}  // namespace
}  // namespace tavrin::endpoint
