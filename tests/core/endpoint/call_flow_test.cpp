// Calls between two endpoints through the dialog operations, over UDP and
// over TCP: INVITE, 180, 200, ACK and BYE with the events and dialog ends
// each side reports, the answers that make and end UAS dialogs, and the
// refusals of each operation where they arise.
#include <gtest/gtest.h>

#include "core/endpoint/call_flow_support.hpp"

namespace tavrin::endpoint {
namespace {

using namespace call_flow;
using transaction::TransactionKind;

// Each TEST_P below runs once per transport on a new pair, so no dialog, timer or virtual time
// carries over from one run to the next. GetParam() goes both to the link here and to invite_to_b
// or establish in the tests. The two have to agree, since invite_to_b adds ";transport=tcp" to the
// URI for Tcp alone.
class CallFlow : public ::testing::TestWithParam<sip::TransportProtocol> {
 protected:
  EndpointPair pair{test::LinkConditions{.protocol = GetParam()}};
};

// Follows one call by its handles: B answers under the transaction that IncomingInvite names, and
// A acknowledges and hangs up by the dialog in Established, which must be the one its 180
// announced. The counters at the end show that neither side still holds a dialog, a reservation or
// a transaction.
TEST_P(CallFlow, InviteRingingAnswerAckAndByeEndBothDialogs) {
  auto invite = pair.a().send_invite(invite_to_b(GetParam()), pair.now());
  ASSERT_TRUE(invite);
  auto incoming = await<events::IncomingInvite>(pair, Side::B);
  ASSERT_TRUE(incoming);
  // The event gives the transaction without its kind, and the kind is part of the id, so it is
  // added here. The same id then serves for both the 180 and the 200.
  const TransactionId b_invite = TransactionId::of(TransactionKind::InviteServer, incoming->transaction);

  auto ringing = pair.b().respond_invite(b_invite, answer(180), pair.now());
  ASSERT_TRUE(ringing && *ringing);
  EXPECT_EQ(pair.b().dialog_info(**ringing)->state, dialog::DialogState::Early);
  std::vector<EndpointEvent> a_events;
  // B puts a 100 on the wire before the 180, so the filter makes await pass over any Provisional
  // with another status. What it passes over is still kept in a_events.
  auto provisional = await<events::Provisional>(pair, Side::A, &a_events,
                                                [](const events::Provisional& p) { return p.status.value == 180; });
  ASSERT_TRUE(provisional && provisional->dialog);
  EXPECT_EQ(provisional->status.value, 180);

  auto answered = pair.b().respond_invite(b_invite, answer(200), pair.now());
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ(**answered, **ringing);  // the 200 confirms the dialog the 180 made
  EXPECT_EQ(pair.b().dialog_info(**answered)->state, dialog::DialogState::Confirmed);
  auto established = await<events::Established>(pair, Side::A, &a_events);
  ASSERT_TRUE(established);
  EXPECT_EQ(established->dialog, *provisional->dialog);
  ASSERT_TRUE(pair.a().acknowledge(established->dialog, {}, pair.now()));
  auto ack = await<events::IncomingAck>(pair, Side::B);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->dialog, **answered);

  auto bye = pair.a().send_bye(established->dialog, sip::DialogRequest(sip::Method::Bye), pair.now());
  ASSERT_TRUE(bye);
  // Nothing steps the pair between send_bye and this read, so the event has to come from send_bye
  // itself. The BYE's 200 is awaited separately further down.
  auto a_ended = of_kind<events::DialogTerminated>(pair.take_events(Side::A));
  ASSERT_EQ(a_ended.size(), 1u);  // at once, before any answer
  EXPECT_EQ(a_ended[0].reason, DialogEnd::LocalBye);
  std::vector<EndpointEvent> b_events;
  auto incoming_bye = await<events::IncomingBye>(pair, Side::B, &b_events);
  ASSERT_TRUE(incoming_bye);
  // await stops with the batch that holds IncomingBye. The end of the dialog may be in that batch
  // or reported after it, so the rest is added before counting; otherwise the count of exactly one
  // would depend on how events are batched.
  for (auto& event : pair.take_events(Side::B)) b_events.push_back(std::move(event));
  auto b_ended = of_kind<events::DialogTerminated>(b_events);
  ASSERT_EQ(b_ended.size(), 1u);
  EXPECT_EQ(b_ended[0].reason, DialogEnd::RemoteBye);
  // B's dialog has already ended here, yet the BYE can still be answered, because an answer goes
  // by its transaction and not by the dialog.
  ASSERT_TRUE(pair.b().respond_non_invite(TransactionId::of(TransactionKind::NonInviteServer,
                                                            incoming_bye->transaction),
                                          status_only(200), pair.now()));
  auto bye_answer = await<events::Response>(pair, Side::A);
  ASSERT_TRUE(bye_answer);
  // The event carries the bare slot handle, so slot() takes the kind off A's id before the two are
  // compared.
  EXPECT_EQ(bye_answer->transaction, bye->slot());
  EXPECT_EQ(bye_answer->status.value, 200);

  // With SIP's default T1 of 500 ms, the long transaction timers run 64 * T1 = 32 s. 40 s of
  // virtual time outlasts them, so the counts below can be compared with exactly zero.
  pair.run_for(util::Duration::from_secs(40));  // every transaction's last timer
  EXPECT_EQ(pair.a().dialogs().live_slots(), 0u);
  EXPECT_EQ(pair.b().dialogs().live_slots(), 0u);
  EXPECT_EQ(pair.a().dialogs().live_sets(), 0u);
  EXPECT_EQ(pair.a().dialog_occupancy(), 0u);
  EXPECT_EQ(pair.b().dialog_occupancy(), 0u);
  EXPECT_EQ(pair.a().transactions().invite_clients().live() + pair.a().transactions().non_invite_clients().live(), 0u);
  EXPECT_EQ(pair.b().transactions().invite_servers().live() + pair.b().transactions().non_invite_servers().live(), 0u);
  // The wire: A's INVITE, ACK and BYE; B's 100 (UDP only needs it, both send it), 180, 200 and the BYE's 200.
  EXPECT_EQ(start_lines(sent_by(pair, Side::A)), (std::vector<std::string>{"INVITE", "ACK", "BYE"}));
  // start_lines keeps the full status line of a response but only the method of a request. The
  // comparison is exact, so a retransmitted 200 would show up as an extra entry and fail. Of the
  // two 200s, the first answers the INVITE and the second the BYE.
  EXPECT_EQ(start_lines(sent_by(pair, Side::B)),
            (std::vector<std::string>{"SIP/2.0 100 Trying", "SIP/2.0 180 Ringing", "SIP/2.0 200 OK", "SIP/2.0 200 OK"}));
}

// A re-INVITE occupies the dialog from send_reinvite until its ACK, not merely until its answer,
// and during that time a further one is refused. The test tries a second one at each stage: before
// the answer from either side, after the answer, and after the ACK, where it succeeds.
TEST_P(CallFlow, AReInviteIsAnsweredAcknowledgedAndRefusedWhileUnderWay) {
  auto call = establish(pair, GetParam());
  ASSERT_TRUE(call);
  const auto reinvite_request = sip::DialogRequest(sip::Method::Invite).with_contact("<sip:alice@192.0.2.1:5060>");
  // Refused before a CSeq is used up: the re-INVITE sent next still goes out as "2 INVITE",
  // directly after the 1 of the first INVITE.
  auto missing = pair.a().send_reinvite(call->a_dialog, sip::DialogRequest(sip::Method::Invite), pair.now());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no Contact");

  auto reinvite = pair.a().send_reinvite(call->a_dialog, reinvite_request, pair.now());
  ASSERT_TRUE(reinvite);
  auto again = pair.a().send_reinvite(call->a_dialog, reinvite_request, pair.now());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), SendErrorKind::InviteInProgress);
  // The pair has not been stepped since the re-INVITE was sent, so B cannot have answered and
  // there is no 2xx to acknowledge yet.
  auto early_ack = pair.a().acknowledge_reinvite(*reinvite, {}, pair.now());
  ASSERT_FALSE(early_ack);
  EXPECT_EQ(early_ack.error(), dialog::AckError(dialog::AckError::NotAnswered));

  auto incoming = await<events::IncomingReinvite>(pair, Side::B);
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->dialog, call->b_dialog);
  // B may not start its own while A's is unanswered.
  auto glare = pair.b().send_reinvite(call->b_dialog, reinvite_request, pair.now());
  ASSERT_FALSE(glare);
  EXPECT_EQ(glare.error().kind(), SendErrorKind::InviteInProgress);
  const TransactionId b_reinvite = TransactionId::of(TransactionKind::InviteServer, incoming->transaction);
  // A 200 to a re-INVITE returns the handle of the dialog it arrived in. Only an INVITE outside a
  // dialog makes a new one.
  auto same = pair.b().respond_invite(b_reinvite, answer(200), pair.now());
  ASSERT_TRUE(same && *same);
  EXPECT_EQ(**same, call->b_dialog);
  auto answered = await<events::ReinviteAnswered>(pair, Side::A);
  ASSERT_TRUE(answered);
  // Answered but not acknowledged: still under way.
  EXPECT_EQ(pair.a().send_reinvite(call->a_dialog, reinvite_request, pair.now()).error().kind(),
            SendErrorKind::InviteInProgress);
  ASSERT_TRUE(pair.a().acknowledge_reinvite(*reinvite, {}, pair.now()));
  // The id is still known after its ACK, so a repeat is told apart from an unknown re-INVITE,
  // which gives NoSuchDialog.
  EXPECT_EQ(pair.a().acknowledge_reinvite(*reinvite, {}, pair.now()).error(),
            dialog::AckError(dialog::AckError::AlreadyAcknowledged));
  auto ack = await<events::IncomingAck>(pair, Side::B);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(pair.a().send_reinvite(call->a_dialog, reinvite_request, pair.now()));
  // The re-INVITE took the next CSeq of the dialog; the ACK repeats it.
  auto sent = sent_by(pair, Side::A);
  // A's messages in order are the INVITE, its ACK, the re-INVITE and its ACK, at indexes 0 to 3.
  // The check is a minimum because the further re-INVITE sent just above may be on the wire as
  // well.
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(header_of(sent[2], sip::HeaderKind::CSeq), "2 INVITE");
  EXPECT_EQ(header_of(sent[3], sip::HeaderKind::CSeq), "2 ACK");
}

// B's dialog is alive and the test sends the 481 by hand, so what is under test is A's reaction
// alone: a 481 to any request such as this INFO says the peer does not know the dialog, and A
// drops its own side without sending a BYE.
TEST_P(CallFlow, AnInDialogRequestThatFindsNoDialogEndsItAsGone) {
  auto call = establish(pair, GetParam());
  ASSERT_TRUE(call);
  auto info = pair.a().send_in_dialog(call->a_dialog, sip::DialogRequest(sip::Method::Info), pair.now());
  ASSERT_TRUE(info);
  auto incoming = await<events::IncomingInDialog>(pair, Side::B);
  ASSERT_TRUE(incoming);
  ASSERT_TRUE(pair.b().respond_non_invite(TransactionId::of(TransactionKind::NonInviteServer, incoming->transaction),
                                          status_only(481), pair.now()));
  std::vector<EndpointEvent> seen;
  auto ended = await<events::DialogTerminated>(pair, Side::A, &seen);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->dialog, call->a_dialog);
  EXPECT_EQ(ended->reason, DialogEnd::Gone);
  ASSERT_FALSE(of_kind<events::Response>(seen).empty());  // the 481 itself came first
  EXPECT_FALSE(pair.a().dialog_info(call->a_dialog));
}

// The lambda gives the test names their suffix, and gtest requires these to be unique. Every value
// other than Udp is named "Tcp", so a third transport would need a name of its own here.
INSTANTIATE_TEST_SUITE_P(Transports, CallFlow,
                         ::testing::Values(sip::TransportProtocol::Udp, sip::TransportProtocol::Tcp),
                         [](const auto& info) { return info.param == sip::TransportProtocol::Udp ? "Udp" : "Tcp"; });

// One endpoint pair over UDP for the refusals.
class DialogOperations : public ::testing::Test {
 protected:
  EndpointPair pair;
};

TEST_F(DialogOperations, SendingRefusalsLeaveTheDialogAsItWas) {
  auto call = establish(pair, sip::TransportProtocol::Udp);
  ASSERT_TRUE(call);
  struct Case {
    const char* name;
    std::expected<TransactionId, SendError> result;
    std::string text;
  };
  // The same slot with another generation stands for a handle kept after its dialog has gone. The
  // index alone would find the live dialog; the generation is what makes it "no such dialog".
  const DialogHandle stale{call->a_dialog.index, call->a_dialog.generation + 1};
  // All five requests are sent while this array is being built, and the loop only reads the
  // results. The snapshot after the loop therefore shows the dialog after all five refusals
  // together.
  const Case cases[] = {
      {"BYE with INFO", pair.a().send_bye(call->a_dialog, sip::DialogRequest(sip::Method::Info), pair.now()),
       "that method does not go out on this call"},
      {"ACK in dialog", pair.a().send_in_dialog(call->a_dialog, sip::DialogRequest(sip::Method::Ack), pair.now()),
       "the dialog refused it: ACK and CANCEL are built from the request they answer"},
      {"CANCEL in dialog",
       pair.a().send_in_dialog(call->a_dialog, sip::DialogRequest(sip::Method::Cancel), pair.now()),
       "the dialog refused it: ACK and CANCEL are built from the request they answer"},
      {"stale handle", pair.a().send_in_dialog(stale, sip::DialogRequest(sip::Method::Info), pair.now()),
       "no such dialog"},
      {"stale re-INVITE",
       pair.a().send_reinvite(stale, sip::DialogRequest(sip::Method::Invite).with_contact("<sip:a@192.0.2.1>"),
                              pair.now()),
       "no such dialog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().text(), c.text);
  }
  auto snapshot = pair.a().dialog_info(call->a_dialog);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->state, dialog::DialogState::Confirmed);
  EXPECT_EQ(snapshot->local_cseq, 1u);  // refused before a number was taken
  // The method is a plain string that can be changed after construction. A SIP method is a token
  // and cannot contain a space, so this one is refused as WrongMethod.
  auto method = sip::DialogRequest(sip::Method::Info);
  method.method = "BAD METHOD";
  EXPECT_EQ(pair.a().send_in_dialog(call->a_dialog, method, pair.now()).error().kind(), SendErrorKind::WrongMethod);
}

TEST_F(DialogOperations, AcknowledgeRefusesWhatThisEndDidNotPlaceOrAlreadyAcknowledged) {
  auto call = establish(pair, sip::TransportProtocol::Udp);
  ASSERT_TRUE(call);
  using dialog::AckError;
  // establish has already sent A's ACK, so this is the second for the same answer. B is refused
  // for another reason: it answered the call, and only the side that sent the INVITE acknowledges.
  EXPECT_EQ(pair.a().acknowledge(call->a_dialog, {}, pair.now()).error(), AckError(AckError::AlreadyAcknowledged));
  EXPECT_EQ(pair.b().acknowledge(call->b_dialog, {}, pair.now()).error(), AckError(AckError::NotOurCall));
  // This id is real but belongs to the first INVITE, not to a re-INVITE, so no dialog is found for
  // it. The answer to a first INVITE is acknowledged by dialog handle, through acknowledge.
  TransactionId unknown = call->invite;
  EXPECT_EQ(pair.a().acknowledge_reinvite(unknown, {}, pair.now()).error(), AckError(AckError::NoSuchDialog));
  pair.a().drop_dialog(call->a_dialog);
  // For a dropped dialog acknowledge reports NotOurCall, not NoSuchDialog, so a caller cannot tell
  // from this error whether the handle is stale or the other side placed the call.
  EXPECT_EQ(pair.a().acknowledge(call->a_dialog, {}, pair.now()).error(), AckError(AckError::NotOurCall));
}

TEST_F(DialogOperations, AnAckThatCannotBeRoutedIsABuildError) {
  auto invite = pair.a().send_invite(invite_to_b(), pair.now());
  ASSERT_TRUE(invite);
  auto incoming = await<events::IncomingInvite>(pair, Side::B);
  ASSERT_TRUE(incoming);
  ASSERT_TRUE(pair.b().respond_invite(TransactionId::of(TransactionKind::InviteServer, incoming->transaction),
                                      answer(200), pair.now()));
  auto established = await<events::Established>(pair, Side::A);
  ASSERT_TRUE(established);
  // The ACK is routed by the next hop stored in the dialog, so changing it there is enough to make
  // the build fail. This has to wait for Established, which names the dialog. The error text puts
  // "cannot build the ACK: " before the cause.
  pair.a().dialogs().slot_mut(established->dialog)->next_hop->transport = 99;  // its transport went away
  auto refused = pair.a().acknowledge(established->dialog, {}, pair.now());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), dialog::AckError::Build);
  EXPECT_EQ(refused.error().text(), "cannot build the ACK: no such transport");
}

TEST_F(DialogOperations, InvitesStopAtTheDialogLimitCountingAnswersAndReservations) {
  EndpointConfig config;
  config.max_dialogs = 2;
  EndpointPair limited({}, config);
  auto first = limited.a().send_invite(invite_to_b(), limited.now());
  ASSERT_TRUE(first);
  auto incoming = await<events::IncomingInvite>(limited, Side::B);
  ASSERT_TRUE(incoming);
  ASSERT_TRUE(limited.b().respond_invite(TransactionId::of(TransactionKind::InviteServer, incoming->transaction),
                                         answer(200), limited.now()));
  ASSERT_TRUE(await<events::Established>(limited, Side::A));
  ASSERT_TRUE(limited.a().send_invite(invite_to_b(), limited.now()));  // a reservation
  // The answered call counts 1, even without an ACK, and the INVITE just sent counts 1 before any
  // answer to it, which makes 2 with max_dialogs at 2. The third is refused on sending, and the
  // text repeats the configured limit.
  auto third = limited.a().send_invite(invite_to_b(), limited.now());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind(), SendErrorKind::LimitReached);
  EXPECT_EQ(third.error().text(), "this end is at its limit on calls held at once (2)");
  // Requests outside dialogs are not counted.
  auto options = invite_to_b();
  options.method = "OPTIONS";
  EXPECT_TRUE(limited.a().send_out_of_dialog(options, limited.now()));
}

// Takes one INVITE transaction through 100, two 180s, 486 and then answers that come too late;
// each step relies on the one before. respond_invite returns two layers: the outer one says
// whether the answer was taken, the inner one whether there is a dialog for it.
TEST_F(DialogOperations, AnswersMakeTheUasDialogOnlyWhenTheTransactionTakesThem) {
  ASSERT_TRUE(pair.a().send_invite(invite_to_b(), pair.now()));
  auto incoming = await<events::IncomingInvite>(pair, Side::B);
  ASSERT_TRUE(incoming);
  Endpoint& b = pair.b();
  const TransactionId invite = TransactionId::of(TransactionKind::InviteServer, incoming->transaction);

  auto trying = b.respond_invite(invite, status_only(100), pair.now());
  ASSERT_TRUE(trying);
  EXPECT_FALSE(*trying);
  EXPECT_EQ(b.dialog_occupancy(), 1u);  // the INVITE may still make a dialog

  // The first answer that makes the dialog fixes its local tag. The second 180 names no tag and
  // goes out with "chosen" as well, so both reach the caller as one dialog.
  auto own_tag = answer(180);
  own_tag.to_tag = "chosen";
  auto first = b.respond_invite(invite, own_tag, pair.now());
  auto second = b.respond_invite(invite, answer(180), pair.now());
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ(**first, **second);
  EXPECT_EQ(*b.dialog_info(**first)->local_tag, "chosen");
  // Messages without a To tag are skipped, so the expected list of exactly two also shows that no
  // 100 went out with a tag.
  auto to_tags = [&] {
    std::vector<std::string> tags;
    for (const auto& message : sent_by(pair, Side::B)) {
      if (auto to = message.to_header(); to && to->tag()) tags.push_back(to->tag()->into_string());
    }
    return tags;
  };
  pair.run_for(util::Duration::from_millis(20));
  EXPECT_EQ(to_tags(), (std::vector<std::string>{"chosen", "chosen"}));

  // A refusal is taken but yields no dialog, and it ends the early one. Two 180s had shared that
  // dialog, so there is a single DialogTerminated.
  auto busy = b.respond_invite(invite, status_only(486), pair.now());
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  auto ended = of_kind<events::DialogTerminated>(pair.take_events(Side::B));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].dialog, **first);
  EXPECT_EQ(ended[0].reason, DialogEnd::Refused);

  // Too late for a 200: no dialog is left behind to hold a place against the limit.
  auto late = b.respond_invite(invite, answer(200), pair.now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "the transaction has already answered");
  EXPECT_EQ(b.dialogs().live_slots(), 0u);
  EXPECT_EQ(b.dialog_occupancy(), 0u);
  auto late_ringing = b.respond_invite(invite, answer(180), pair.now());
  ASSERT_FALSE(late_ringing);
  EXPECT_EQ(b.dialogs().live_slots(), 0u);

  const TransactionId stale{TransactionKind::InviteServer, invite.index, invite.generation + 1};
  EXPECT_EQ(b.respond_invite(stale, answer(200), pair.now()).error().kind(), dialog::RespondError::NoSuchTransaction);
  // Index and generation are those of the real INVITE and only the kind differs. The id must still
  // find nothing, or an INVITE could be answered as a non-INVITE transaction.
  const TransactionId wrong_kind{TransactionKind::NonInviteServer, invite.index, invite.generation};
  EXPECT_EQ(b.respond_non_invite(wrong_kind, answer(200), pair.now()).error().kind(),
            dialog::RespondError::NoSuchTransaction);
}

// Under RFC 3262 an INVITE with Require: 100rel may not get a plain provisional other than 100.
// The refusal has to come before any effect: nothing more on the wire and no early dialog left
// behind.
TEST_F(DialogOperations, AnInviteRequiring100relTakesNoUnreliableProvisional) {
  auto request = invite_to_b().header(sip::HeaderKind::Require, "100rel");
  ASSERT_TRUE(pair.a().send_invite(request, pair.now()));
  auto incoming = await<events::IncomingInvite>(pair, Side::B);
  ASSERT_TRUE(incoming);
  // Taken after B has reported the INVITE, so the INVITE itself is already counted and does not
  // look like a 183 that slipped out.
  const size_t before = pair.wire().size();
  auto refused = pair.b().respond_invite(TransactionId::of(TransactionKind::InviteServer, incoming->transaction),
                                         answer(183), pair.now());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "this INVITE requires 100rel");
  pair.run_for(util::Duration::from_millis(20));
  EXPECT_EQ(pair.wire().size(), before);
  EXPECT_EQ(pair.b().dialogs().live_slots(), 0u);
}

// A NOTIFY or REFER from A reaching B, for the dialogs they imply.
TransactionId incoming_request(EndpointPair& pair, std::string_view method, std::string_view to_tag, uint32_t cseq) {
  // The text is injected raw, so A has no transaction or dialog behind it. Branch and CSeq come
  // from method and number, while the Call-ID depends on the method alone: NOTIFY with 2 gives
  // branch "z9hG4bKNOTIFY2" and Call-ID "sub-NOTIFY". Callers need a new number for each request
  // of a method, since a repeated branch would be matched to the earlier transaction as a
  // retransmission. An empty to_tag leaves the parameter out.
  std::string text = std::string(method) +
                     " sip:bob@192.0.2.2:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK" +
                     std::string(method) + std::to_string(cseq) +
                     "\r\nFrom: <sip:alice@192.0.2.1>;tag=far\r\nTo: <sip:bob@192.0.2.2>" +
                     (to_tag.empty() ? "" : ";tag=" + std::string(to_tag)) + "\r\nCall-ID: sub-" + std::string(method) +
                     "\r\nCSeq: " + std::to_string(cseq) + " " + std::string(method) +
                     "\r\nContact: <sip:alice@192.0.2.1:5060>\r\nEvent: refer\r\nMax-Forwards: 70\r\n"
                     "Content-Length: 0\r\n\r\n";
  pair.inject(Side::B, text);
  // Even with a To tag the request is reported as out of dialog, because B has no dialog matching
  // that tag.
  auto events = of_kind<events::IncomingOutOfDialog>(pair.take_events(Side::B));
  EXPECT_EQ(events.size(), 1u);
  // EXPECT_EQ does not stop the function, and ASSERT_EQ cannot be used where a value is returned,
  // so a default id is returned here instead of reading events[0] of an empty vector.
  if (events.empty()) return {};
  return TransactionId::of(TransactionKind::NonInviteServer, events[0].transaction);
}

TEST_F(DialogOperations, SubscriptionAndReferDialogs) {
  // The To tag of a NOTIFY becomes the local tag of the subscription's dialog, so without one
  // there is nothing to build it from.
  EXPECT_FALSE(pair.b().accept_subscription(incoming_request(pair, "NOTIFY", "", 1), std::nullopt));
  auto notify = incoming_request(pair, "NOTIFY", "mine", 2);
  auto subscription = pair.b().accept_subscription(notify, 7);
  ASSERT_TRUE(subscription);
  EXPECT_EQ(pair.b().dialog_info(*subscription)->state, dialog::DialogState::Confirmed);
  ASSERT_TRUE(pair.b().respond_non_invite(notify, status_only(200), pair.now()));
  ASSERT_TRUE(pair.b().send_in_dialog(*subscription, sip::DialogRequest(sip::Method::Subscribe), pair.now()));
  pair.collect();
  auto sent = sent_by(pair, Side::B);
  ASSERT_FALSE(sent.empty());
  // The 7 given to accept_subscription is the last local CSeq used, so the first request sent in
  // the dialog takes 7 + 1 = 8. The From of the NOTIFY, with its tag, becomes the To.
  EXPECT_EQ(header_of(sent.back(), sip::HeaderKind::CSeq), "8 SUBSCRIBE");
  EXPECT_EQ(header_of(sent.back(), sip::HeaderKind::To), "<sip:alice@192.0.2.1>;tag=far");

  // The rule is the reverse of the one for NOTIFY: a To tag places a REFER inside an existing
  // dialog, so only one without a tag can start a dialog here.
  EXPECT_FALSE(pair.b().accept_refer(incoming_request(pair, "REFER", "tagged", 1)));
  auto refer = incoming_request(pair, "REFER", "", 2);
  // Accepting comes before answering, because the tag chosen here has to go into the 202. Once the
  // 202 is sent, a further answer is TooLate.
  auto implicit = pair.b().accept_refer(refer);
  ASSERT_TRUE(implicit);
  ASSERT_TRUE(pair.b().respond_non_invite(refer, status_only(202), pair.now()));
  pair.collect();
  // The 202 carries the tag of the dialog.
  auto answers = sent_by(pair, Side::B);
  auto to = answers.back().to_header();
  ASSERT_TRUE(to && to->tag());
  EXPECT_EQ(to->tag()->into_string(), *pair.b().dialog_info(*implicit)->local_tag);
  EXPECT_EQ(pair.b().respond_non_invite(refer, status_only(200), pair.now()).error().kind(),
            dialog::RespondError::TooLate);
}

TEST_F(DialogOperations, ForgettingTwiceDoesNothingAndDroppingTakesTheReinviteWithIt) {
  auto call = establish(pair, sip::TransportProtocol::Udp);
  ASSERT_TRUE(call);
  // Left unanswered on purpose: the re-INVITE still has its entry in the invite table when the
  // dialog is dropped, and the zero count below shows that the entry goes with it.
  auto reinvite = pair.a().send_reinvite(
      call->a_dialog, sip::DialogRequest(sip::Method::Invite).with_contact("<sip:alice@192.0.2.1:5060>"), pair.now());
  ASSERT_TRUE(reinvite);
  pair.a().drop_dialog(call->a_dialog);
  // The dialog is already gone, so this call reports nothing. The one event keeps the reason of
  // the first end, Closed, and the Gone given here never appears.
  pair.a().forget_dialog(call->a_dialog, DialogEnd::Gone);
  auto ended = of_kind<events::DialogTerminated>(pair.take_events(Side::A));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, DialogEnd::Closed);
  EXPECT_EQ(pair.a().invite_table().entries(), 0u);
  EXPECT_EQ(pair.a().acknowledge_reinvite(*reinvite, {}, pair.now()).error(),
            dialog::AckError(dialog::AckError::NoSuchDialog));
}

}  // namespace
}  // namespace tavrin::endpoint
