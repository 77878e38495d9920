// Failover of out-of-dialog requests to the next target (a 503, a timeout
// or a dead flow keeps the request; the resend keeps CSeq, Call-ID and From
// tag, takes a new branch and drops stored credentials; 32 kept at most),
// and the call limit applied to INVITEs sent again: after a failover and
// after a challenge.
#include <gtest/gtest.h>

#include "core/auth/credentials.hpp"
#include "core/endpoint/call_flow_support.hpp"

namespace tavrin::endpoint {
namespace {

using namespace call_flow;
using transaction::TransactionKind;

// A server that no transport is connected to. A UDP transport can still send to it, while a TCP
// link to B cannot, and the tests below use both cases.
const util::SocketAddress kSecond = *util::SocketAddress::parse("192.0.2.3:5060");

// Carries an Authorization header from the start so that the failover test can see it dropped. The
// digest is never verified here; only its presence matters. Being a REGISTER, it also sets
// `register_request` in the failover information.
sip::OutgoingRequest register_to_b() {
  return sip::OutgoingRequest(sip::Method::Register, *sip::SipUri::parse("sip:192.0.2.2"), EndpointPair::kTransport,
                              EndpointPair::address(Side::B))
      .with_to("<sip:alice@192.0.2.2>")
      .with_from("<sip:alice@192.0.2.2>")
      .with_contact("<sip:alice@192.0.2.1:5060>")
      .header(sip::HeaderKind::Authorization, "Digest username=\"alice\", realm=\"r\", nonce=\"n\", uri=\"sip:192.0.2.2\", response=\"00\"");
}

// B answers each request it receives out of dialogs with `status`.
void answer_everything(EndpointPair& pair, uint16_t status) {
  // Acts for B only; A's events stay queued for the test to await. The loop empties B's queue, and
  // events other than the two request kinds are discarded. INVITEs and other requests live in
  // separate server transactions, so each is answered through its own call with the matching
  // transaction kind.
  pair.on_input = [status](Side side, Endpoint& endpoint, util::Instant now) {
    if (side != Side::B) return;
    std::vector<EndpointEvent> keep;
    while (auto event = endpoint.poll_event()) {
      if (const auto* request = std::get_if<events::IncomingOutOfDialog>(&*event)) {
        (void)endpoint.respond_non_invite(TransactionId::of(TransactionKind::NonInviteServer, request->transaction),
                                          status_only(status), now);
      } else if (const auto* invite = std::get_if<events::IncomingInvite>(&*event)) {
        (void)endpoint.respond_invite(TransactionId::of(TransactionKind::InviteServer, invite->transaction),
                                      status_only(status), now);
      }
    }
  };
}

// Follows one REGISTER through a 503 and a resend to another server, then compares the two
// messages on the wire.
TEST(Failover, A503KeepsTheRequestAndTheResendKeepsItsIdentity) {
  EndpointPair pair;
  answer_everything(pair, 503);
  auto sent = pair.a().send_out_of_dialog(register_to_b(), pair.now());
  ASSERT_TRUE(sent);
  // Keeping the request for failover does not hide the 503: the user agent still gets its Response
  // event, and must have it before asking for the failover information.
  ASSERT_TRUE(await<events::Response>(pair, Side::A));
  auto info = pair.a().failover_info(*sent);
  ASSERT_TRUE(info);
  // The entry remembers where the failed attempt went, so a caller can choose a different next
  // target.
  EXPECT_EQ(info->destination, EndpointPair::address(Side::B));
  EXPECT_EQ(info->transport, EndpointPair::kTransport);
  EXPECT_TRUE(info->register_request);
  EXPECT_FALSE(info->invite);

  auto again = pair.a().fail_over(*sent, kSecond, pair.now());
  ASSERT_TRUE(again);
  EXPECT_FALSE(pair.a().failover_info(*sent));  // taken out by the resend
  // With the entry used up, a second failover has nothing to send and gives the same text as a
  // missing transport.
  EXPECT_EQ(pair.a().fail_over(*sent, kSecond, pair.now()).error().text(), "no such transport");
  // Moves the resend from A's transmit queue onto the recorded wire; without it only the first
  // request would be counted.
  pair.collect();
  auto from_a = sent_by(pair, Side::A);
  ASSERT_EQ(from_a.size(), 2u);
  const sip::RawMessage& first = from_a[0];
  const sip::RawMessage& resent = from_a[1];
  EXPECT_EQ(pair.wire().back().transmit.destination, kSecond);
  // These four headers identify the request to the servers, so they are compared as whole values.
  // That covers the From tag and the CSeq number.
  for (sip::HeaderKind kind : {sip::HeaderKind(sip::HeaderKind::CSeq), sip::HeaderKind(sip::HeaderKind::CallId),
                               sip::HeaderKind(sip::HeaderKind::From), sip::HeaderKind(sip::HeaderKind::To)}) {
    EXPECT_EQ(header_of(resent, kind), header_of(first, kind)) << kind.name();
  }
  // The resend is a new client transaction and needs its own branch, otherwise a late answer to
  // the first attempt could match it.
  EXPECT_NE(header_of(resent, sip::HeaderKind::Via), header_of(first, sip::HeaderKind::Via));
  // Checks first that the credentials really were sent once, or their absence from the resend
  // would prove nothing.
  EXPECT_FALSE(first.header(sip::HeaderKind::Authorization).value_or("").empty());
  EXPECT_FALSE(resent.header(sip::HeaderKind::Authorization));
}

TEST(Failover, TimeoutsAreKeptAndTheThirtyThirdDropsTheOldest) {
  EndpointPair pair;  // B never answers: every request times out
  // B takes the requests in and throws its events away, so only A's timers can end them.
  pair.on_input = [](Side side, Endpoint& endpoint, util::Instant) {
    if (side == Side::B) while (endpoint.poll_event()) {}
  };
  std::vector<TransactionId> sent;
  for (int i = 0; i < 33; ++i) {
    auto id = pair.a().send_out_of_dialog(register_to_b(), pair.now());
    ASSERT_TRUE(id);
    sent.push_back(*id);
  }
  // A request without an answer fails after 64 x T1, which is 32 s at the default T1 of 500 ms, so
  // 40 s lets all 33 time out.
  pair.run_for(util::Duration::from_secs(40));
  EXPECT_EQ(of_kind<events::RequestFailed>(pair.take_events(Side::A)).size(), 33u);
  // One entry more than the 32 kept pushes out the first request; the loop shows that the other 32
  // are still there.
  EXPECT_FALSE(pair.a().failover_info(sent[0]));
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_TRUE(pair.a().failover_info(sent[i])) << i;
  // The result tells whether there was an entry to drop, so the second call on the same identifier
  // returns false.
  EXPECT_TRUE(pair.a().drop_failover(sent[1]));
  EXPECT_FALSE(pair.a().drop_failover(sent[1]));
}

TEST(Failover, InvitesResentRespectTheCallLimitAndReInvitesAreNotKept) {
  EndpointConfig config;
  config.max_dialogs = 1;
  EndpointPair pair({}, config);
  // This call takes the only place the limit of 1 allows and keeps it to the end of the test. The
  // re-INVITE still goes out, because it belongs to a dialog that is already counted.
  auto call = establish(pair, sip::TransportProtocol::Udp);
  ASSERT_TRUE(call);
  // A 503 to a re-INVITE is no reason to try another server.
  auto reinvite = pair.a().send_reinvite(
      call->a_dialog, sip::DialogRequest(sip::Method::Invite).with_contact("<sip:alice@192.0.2.1:5060>"), pair.now());
  ASSERT_TRUE(reinvite);
  auto incoming = await<events::IncomingReinvite>(pair, Side::B);
  ASSERT_TRUE(incoming);
  ASSERT_TRUE(pair.b().respond_invite(TransactionId::of(TransactionKind::InviteServer, incoming->transaction),
                                      status_only(503), pair.now()));
  ASSERT_TRUE(await<events::ReinviteFailed>(pair, Side::A));
  EXPECT_FALSE(pair.a().failover_info(*reinvite));

  // A new INVITE refused 503 is kept, but at the call limit the resend is refused and the entry is gone.
  pair.a().failover(TransactionId{TransactionKind::InviteClient, 77, 0}, sent_by(pair, Side::A).front(),
                    EndpointPair::target_of(Side::B));
  // The entry was put in by hand under slot 77, since at the limit A could not send a second
  // INVITE to have it refused. The resend would open a new call, so the limit applies to it.
  auto refused = pair.a().fail_over(TransactionId{TransactionKind::InviteClient, 77, 0}, kSecond, pair.now());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "this end is at its limit on calls held at once (1)");
  EXPECT_FALSE(pair.a().failover_info(TransactionId{TransactionKind::InviteClient, 77, 0}));
}

TEST(Failover, AStreamTargetNeedsAStreamToTheNextDestination) {
  // The same steps as the first test, over TCP. A's only stream leads to B, and a stream cannot
  // serve another destination the way a UDP socket can.
  EndpointPair pair{test::LinkConditions{.protocol = sip::TransportProtocol::Tcp}};
  answer_everything(pair, 503);
  auto request = register_to_b();
  auto sent = pair.a().send_out_of_dialog(request, pair.now());
  ASSERT_TRUE(sent);
  ASSERT_TRUE(await<events::Response>(pair, Side::A));
  ASSERT_TRUE(pair.a().failover_info(*sent));
  auto refused = pair.a().fail_over(*sent, kSecond, pair.now());  // no connection to the second server
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no such transport");
}

TEST(Challenges, AChallengedInviteWaitsAtTheCallLimitAndGoesOnceThereIsRoom) {
  EndpointConfig config;
  config.max_dialogs = 1;
  EndpointPair pair({}, config);
  // The first INVITE takes the only place. B's 407 ends that attempt and frees it, which is why
  // the second INVITE further down is accepted.
  auto first = pair.a().send_invite(invite_to_b(), pair.now());
  ASSERT_TRUE(first);
  auto incoming = await<events::IncomingInvite>(pair, Side::B);
  ASSERT_TRUE(incoming);
  ASSERT_TRUE(pair.b().respond_invite(
      TransactionId::of(TransactionKind::InviteServer, incoming->transaction),
      status_only(407).header(sip::HeaderKind::ProxyAuthenticate, "Digest realm=\"b\", nonce=\"n1\", qop=\"auth\""),
      pair.now()));
  ASSERT_TRUE(await<events::Challenged>(pair, Side::A));
  // A second call now holds the only place.
  auto second = pair.a().send_invite(invite_to_b(), pair.now());
  ASSERT_TRUE(second);
  const auth::Credentials alice = auth::Credentials::create("alice", std::string_view("secret"));
  auto waiting = pair.a().send_with_credentials(*first, alice, pair.now());
  ASSERT_FALSE(waiting);
  // The refusal is nested: answering the challenge failed because the send failed, and the send
  // failed because of the call limit.
  EXPECT_EQ(waiting.error().kind(), AnswerError::Send);
  EXPECT_EQ(waiting.error().send_error()->kind(), SendErrorKind::LimitReached);
  // A refused attempt must leave the challenge in place, or the retry below would have nothing to
  // answer. Failover differs: there a refused resend uses up the entry.
  EXPECT_TRUE(pair.a().challenge_info(*first));  // still pending
  // Cancelling the second call gives its place back. The test waits for the Cancelled event before
  // it tries again.
  ASSERT_TRUE(pair.a().cancel(second->slot(), pair.now()));
  ASSERT_TRUE(await<events::Cancelled>(pair, Side::A));
  auto resent = pair.a().send_with_credentials(*first, alice, pair.now());
  ASSERT_TRUE(resent);
  pair.collect();
  // The challenge was a 407, so the credentials belong in Proxy-Authorization. The last message A
  // sent is the repeated INVITE.
  EXPECT_FALSE(sent_by(pair, Side::A).back().header(sip::HeaderKind::ProxyAuthorization).value_or("").empty());
}

}  // namespace
}  // namespace tavrin::endpoint
