// Responses to INVITEs this end sent: dialogs per To tag (forks), the dialog
// limit, the 2xx re-ACK with the same bytes, the ACK of a non-2xx, CANCEL
// races, re-INVITE answers, glare delays and 481 ending the dialog. The far
// end is scripted: it reads what A sent and answers by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/endpoint/call_flow_support.hpp"
#include "core/endpoint/endpoint.hpp"
#include "core/sip/serialiser.hpp"
#include "diag/diagnostic_store.hpp"
#include "support/endpoint_pair.hpp"

namespace tavrin::endpoint {
namespace {

using test::EndpointPair;
using test::Side;
using util::Duration;

// Sets no Call-ID, CSeq or From tag; `prepare_request` completes the message, and the tests read
// those values from the prepared copy.
sip::OutgoingRequest invite_request() {
  return sip::OutgoingRequest(sip::Method::Invite, *sip::SipUri::parse("sip:bob@192.0.2.2"), EndpointPair::kTransport,
                              EndpointPair::address(Side::B))
      .with_to("<sip:bob@192.0.2.2>")
      .with_from("<sip:alice@192.0.2.1>")
      .with_contact("<sip:alice@192.0.2.1>");
}

// A response to `request` written by hand: its Via, From, Call-ID and CSeq,
// its To with `to_tag` when given, and the extra lines.
std::string answer(const sip::RawMessage& request, uint16_t status, std::string_view to_tag,
                   std::string_view extra = "") {
  // The reason phrase is arbitrary on purpose: the endpoint has to go by the status number.
  std::string out = "SIP/2.0 " + std::to_string(status) + " Whatever\r\n";
  // Responses are matched to their transaction by the Via branch, so the Via fields are copied
  // unchanged and in order.
  for (sip::HeaderKind kind : {sip::HeaderKind(sip::HeaderKind::Via), sip::HeaderKind(sip::HeaderKind::From)}) {
    auto fields = sip::find_headers(request, kind);
    while (auto field = fields.next()) out += std::string(kind.name()) + ": " + std::string(field->value) + "\r\n";
  }
  out += "To: " + std::string(*sip::first_header_value(request, sip::HeaderKind::To));
  // An empty tag leaves the To header as the request had it, which is how a 100 or an early 183
  // without a dialog is written.
  if (!to_tag.empty()) out += ";tag=" + std::string(to_tag);
  out += "\r\nCall-ID: " + std::string(*request.call_id()) + "\r\n";
  out += "CSeq: " + std::string(*sip::first_header_value(request, sip::HeaderKind::CSeq)) + "\r\n";
  // Goes in as it stands, so each extra line must bring its own CRLF.
  out += std::string(extra);
  out += "Content-Length: 0\r\n\r\n";
  return out;
}

// Keeps the INVITE as it was sent, because each scripted answer copies headers from it, and the
// transaction identifier for comparison with later events.
struct Call {
  EndpointPair pair;
  sip::RawMessage invite;
  TransactionId id;
};

// Prepares and sends in two steps, where `send_invite` would do both, so that the test holds the
// exact message. No dialog is passed to `send_request`, which makes this a new call and not a
// re-INVITE.
Call start_call(EndpointConfig a_config = {}) {
  EndpointPair pair({}, a_config);
  auto prepared = pair.a().prepare_request(invite_request());
  EXPECT_TRUE(prepared);
  auto id = pair.a().send_request(false, prepared->message, prepared->target, std::nullopt, pair.now());
  EXPECT_TRUE(id);
  return Call{std::move(pair), prepared->message, *id};
}

// Looks up the diagnostic record by Call-ID and returns its decisions in recorded order. A call
// without a record gives an empty list.
std::vector<std::string> decision_names(const Endpoint& endpoint, const sip::RawMessage& message) {
  std::vector<std::string> names;
  const diag::DiagnosticRecord* record = endpoint.diagnostics().find(*message.call_id());
  if (record == nullptr) return names;
  for (const auto& event : record->decisions()) names.emplace_back(diag::decision_reason_name(event.reason));
  return names;
}

using call_flow::of_kind;

// Pass the wire's size taken earlier as `from` to see only what A sent after that moment.
std::vector<std::string> sent_by_a(EndpointPair& pair, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < pair.wire().size(); ++i) {
    if (pair.wire()[i].from == Side::A) out.emplace_back(pair.wire()[i].bytes());
  }
  return out;
}

// Plays four forks of one INVITE: the tags a and b, the tag A that must fold into a, and c behind
// a named proxy. Then b answers 200.
TEST(InviteResponses, ForksMakeOneDialogPerTagAndTheTwoHundredConfirmsItsOwn) {
  Call call = start_call();
  auto& pair = call.pair;
  pair.inject(Side::A, answer(call.invite, 100, ""));
  pair.inject(Side::A, answer(call.invite, 183, ""));
  pair.inject(Side::A, answer(call.invite, 180, "a", "Contact: <sip:a@192.0.2.2>\r\n"));
  pair.inject(Side::A, answer(call.invite, 180, "A", "Contact: <sip:a@192.0.2.2>\r\n"));  // tags fold case
  pair.inject(Side::A, answer(call.invite, 180, "b", "Contact: <sip:b@192.0.2.2>\r\n"));
  pair.inject(Side::A, answer(call.invite, 180, "c",
                              "Contact: <sip:c@192.0.2.2>\r\nRecord-Route: <sip:edge.example.com;lr>\r\n"));
  // The 180 from b carried no Record-Route, so the route set checked below can only come from this
  // 200.
  pair.inject(Side::A, answer(call.invite, 200, "b",
                              "Contact: <sip:b@192.0.2.2>\r\nRecord-Route: <sip:p1.example.com;lr>\r\n"
                              "Record-Route: <sip:p2.example.com;lr>\r\n"));
  auto events = pair.take_events(Side::A);
  auto provisional = of_kind<events::Provisional>(events);
  // 100 and a 183 without a tag pass up with no dialog; a and A are one dialog.
  ASSERT_EQ(provisional.size(), 6u);
  EXPECT_EQ(provisional[0].status.value, 100);
  EXPECT_FALSE(provisional[0].dialog);
  EXPECT_EQ(provisional[1].status.value, 183);
  EXPECT_FALSE(provisional[1].dialog);
  ASSERT_TRUE(provisional[2].dialog && provisional[3].dialog && provisional[4].dialog);
  // The same handle for `a` and `A` shows that the second 180 found the existing dialog and did
  // not create another.
  EXPECT_EQ(*provisional[2].dialog, *provisional[3].dialog);
  EXPECT_NE(*provisional[2].dialog, *provisional[4].dialog);
  auto established = of_kind<events::Established>(events);
  ASSERT_EQ(established.size(), 1u);
  // The 200 confirms the early dialog that b's 180 made; the handle the user agent already holds
  // stays valid.
  EXPECT_EQ(established[0].dialog, *provisional[4].dialog);
  // One slot each for a, b and c. Confirming b does not end the others.
  EXPECT_EQ(pair.a().dialogs().live_slots(), 3u);

  auto a_dialog = pair.a().dialog_info(*provisional[2].dialog);
  auto b_dialog = pair.a().dialog_info(established[0].dialog);
  ASSERT_TRUE(a_dialog && b_dialog);
  // A fork that has only rung stays early while the INVITE transaction lasts, since it may still
  // send its own 200.
  EXPECT_EQ(a_dialog->state, dialog::DialogState::Early);
  EXPECT_EQ(b_dialog->state, dialog::DialogState::Confirmed);
  ASSERT_EQ(b_dialog->route_set->size(), 2u);
  // The caller's route set is the Record-Route list reversed: p1 then p2 in the response gives p2
  // first here.
  EXPECT_EQ((*b_dialog->route_set)[0].text(), "sip:p2.example.com;lr");
  EXPECT_EQ(b_dialog->remote_target.text(), "sip:b@192.0.2.2");
  // Forks whose next hop is B's own address and port stay on it; the one
  // behind a named proxy asks for it.
  auto resolve = of_kind<events::ResolveNeeded>(events);
  ASSERT_EQ(resolve.size(), 1u);
  EXPECT_EQ(resolve[0].dialog, *provisional[5].dialog);
  EXPECT_EQ(resolve[0].host.text(), "edge.example.com");
  // The Record-Route URI names neither a port nor a transport, and the event leaves both open for
  // whoever resolves the host.
  EXPECT_FALSE(resolve[0].port);
  EXPECT_FALSE(resolve[0].protocol);
}

// One fork rings and another answers; then the INVITE transaction runs out. Only the fork still
// early at that point is ended.
TEST(InviteResponses, WhenTheInviteEndsItsEarlyForksAreAbandonedAndConfirmedOnesStay) {
  Call call = start_call();
  auto& pair = call.pair;
  pair.inject(Side::A, answer(call.invite, 180, "a", "Contact: <sip:192.0.2.2:5060>\r\n"));
  pair.inject(Side::A, answer(call.invite, 200, "b", "Contact: <sip:192.0.2.2:5060>\r\n"));
  auto established = of_kind<events::Established>(pair.take_events(Side::A));
  ASSERT_EQ(established.size(), 1u);
  // 64 x 500 ms is 32 s, so 33 s is just past the end of the transaction.
  pair.run_for(Duration::from_secs(33));  // timer M: 64 x T1
  auto events = pair.take_events(Side::A);
  auto ended = of_kind<events::DialogTerminated>(events);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, DialogEnd::Abandoned);
  // The dialog that ended must be the ringing fork, not the answered call.
  EXPECT_NE(ended[0].dialog, established[0].dialog);
  EXPECT_EQ(of_kind<events::TransactionTerminated>(events).size(), 1u);
  EXPECT_TRUE(pair.a().dialog_info(established[0].dialog));
  EXPECT_EQ(pair.a().dialogs().live_slots(), 1u);
  // The set that groups the forks of the INVITE outlives the transaction because a confirmed
  // dialog is still in it.
  EXPECT_EQ(pair.a().dialogs().live_sets(), 1u);
  // Forgetting the last dialog takes the set with it.
  pair.a().forget_dialog(established[0].dialog, DialogEnd::LocalBye);
  EXPECT_EQ(pair.a().dialogs().live_sets(), 0u);
  // No place may stay reserved after the last dialog is gone, or the endpoint would slowly lose
  // room for new calls.
  EXPECT_EQ(pair.a().dialogs().reservations(), 0u);
}

TEST(InviteResponses, RepeatedTwoHundredGetsTheSameAckBytesAndNoSecondEvent) {
  Call call = start_call();
  auto& pair = call.pair;
  const std::string ok = answer(call.invite, 200, "b", "Contact: <sip:192.0.2.2:5060>\r\n");
  pair.inject(Side::A, ok);
  auto established = of_kind<events::Established>(pair.take_events(Side::A));
  ASSERT_EQ(established.size(), 1u);
  // The user agent acknowledges the 2xx (the dialog layer stores what it sent).
  auto ack = sip::RawMessage::parse_owned(
      "ACK sip:192.0.2.2:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKack\r\n"
      "From: <sip:alice@192.0.2.1>;tag=x\r\nTo: <sip:bob@192.0.2.2>;tag=b\r\nCall-ID: c\r\nCSeq: 1 ACK\r\n"
      "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(ack);
  // From here the dialog holds the ACK and its target. The endpoint repeats these bytes without
  // building a new ACK, so it does not matter that this handwritten one has a Call-ID of its own.
  pair.a().dialogs().record_ack(established[0].dialog, *ack, EndpointPair::target_of(Side::B));
  // Marks the end of the wire so that only the answers to the repeated 200s are counted.
  const size_t before = pair.wire().size();
  pair.inject(Side::A, ok);
  pair.inject(Side::A, ok);
  auto resent = sent_by_a(pair, before);
  ASSERT_EQ(resent.size(), 2u);
  // Compared byte for byte: an ACK built afresh would have another branch and fail here.
  EXPECT_EQ(resent[0], ack->bytes());
  EXPECT_EQ(resent[1], ack->bytes());
  // A repeated 200 means the far end missed the ACK, not that there is a new call, so the user
  // agent hears nothing.
  EXPECT_TRUE(of_kind<events::Established>(pair.take_events(Side::A)).empty());
  // Each ACK sent again counts as one retransmission: two repeated 200s, two counted.
  EXPECT_EQ(pair.a().requests_retransmitted(), 2u);
  // A 200 from a further fork still makes a dialog of its own while room remains.
  pair.inject(Side::A, answer(call.invite, 200, "c", "Contact: <sip:192.0.2.2:5060>\r\n"));
  EXPECT_EQ(of_kind<events::Established>(pair.take_events(Side::A)).size(), 1u);
}

TEST(InviteResponses, AtTheDialogLimitAFurtherForksTwoHundredIsDropped) {
  EndpointConfig config;
  // Leaves room for a single dialog, so the first fork to answer fills the endpoint.
  config.max_dialogs = 1;
  Call call = start_call(config);
  auto& pair = call.pair;
  pair.inject(Side::A, answer(call.invite, 200, "a", "Contact: <sip:192.0.2.2:5060>\r\n"));
  // A second fork answers while the only place is taken. It gets neither a slot nor an event, and
  // the drop shows only in the diagnostics.
  pair.inject(Side::A, answer(call.invite, 200, "c", "Contact: <sip:192.0.2.2:5060>\r\n"));
  auto events = pair.take_events(Side::A);
  EXPECT_EQ(of_kind<events::Established>(events).size(), 1u);
  EXPECT_EQ(pair.a().dialogs().live_slots(), 1u);
  // The whole list is compared, order included, so a new decision recorded anywhere on this path
  // has to be added here.
  EXPECT_EQ(decision_names(pair.a(), call.invite),
            (std::vector<std::string>{"transport.selected", "request.sent", "dialog.created", "dialog.fork.dropped"}));
}

// Two forks ring, then a 486 arrives three times in two variants. Each arrival must be
// acknowledged, but the failure may be reported only once.
TEST(InviteResponses, AFailureEndsEarlyDialogsIsAcknowledgedAndEndsAfterTimerD) {
  Call call = start_call();
  auto& pair = call.pair;
  pair.inject(Side::A, answer(call.invite, 180, "a", "Contact: <sip:192.0.2.2:5060>\r\n"));
  pair.inject(Side::A, answer(call.invite, 180, "b", "Contact: <sip:192.0.2.2:5060>\r\n"));
  const size_t before = pair.wire().size();
  const std::string busy = answer(call.invite, 486, "b");
  pair.inject(Side::A, busy);
  pair.inject(Side::A, answer(call.invite, 486, "z"));  // another branch's final: the stored ACK again
  pair.inject(Side::A, busy);                            // a retransmission: the ACK again
  auto acks = sent_by_a(pair, before);
  ASSERT_EQ(acks.size(), 3u);
  // The second 486 came with tag z, yet it draws the same bytes: the ACK is built for the first
  // final response and then only repeated.
  EXPECT_EQ(acks[0], acks[1]);
  EXPECT_EQ(acks[0], acks[2]);
  // The ACK of a non-2xx belongs to the INVITE transaction, so it reuses the request URI and the
  // CSeq number with the method changed to ACK. The To tag is that of the first 486.
  EXPECT_TRUE(acks[0].starts_with("ACK sip:bob@192.0.2.2 SIP/2.0\r\n"));
  EXPECT_NE(acks[0].find("CSeq: 1 ACK"), std::string::npos);
  EXPECT_NE(acks[0].find(";tag=b"), std::string::npos);

  auto events = pair.take_events(Side::A);
  auto failed = of_kind<events::Failed>(events);
  // Three finals arrived, one failure is reported; the later ones only trigger the ACK.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].status->value, 486);
  auto ended = of_kind<events::DialogTerminated>(events);
  // The refusal ends both ringing forks, including a, which never sent a final response itself.
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].reason, DialogEnd::Refused);
  // The slots and reservations are free as soon as the failure is handled, without waiting for the
  // transaction to time out.
  EXPECT_EQ(pair.a().dialogs().live_slots(), 0u);
  EXPECT_EQ(pair.a().dialogs().reservations(), 0u);
  auto names = decision_names(pair.a(), call.invite);
  // The repeats leave no trace in the diagnostics either: one refusal, and one creation for each
  // of the two forks.
  EXPECT_EQ(std::count(names.begin(), names.end(), "failure.refused"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "dialog.created"), 2);

  // Over UDP the transaction stays for 32 s after the failure to absorb repeated finals, which is
  // what kept the ACK available above. At 33 s it has ended.
  pair.run_for(Duration::from_secs(33));
  auto terminated = of_kind<events::TransactionTerminated>(pair.take_events(Side::A));
  ASSERT_EQ(terminated.size(), 1u);
  EXPECT_EQ(terminated[0].transaction, call.id);
  // With the dialogs refused and the transaction over, nothing holds the fork set any longer.
  EXPECT_EQ(pair.a().dialogs().live_sets(), 0u);
}

TEST(InviteResponses, AChallengeFailsTheInviteWithoutARefusalAndIsReportedAfter) {
  Call call = start_call();
  auto& pair = call.pair;
  pair.inject(Side::A, answer(call.invite, 407, "p",
                              "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"abc\", algorithm=MD5\r\n"));
  auto events = pair.take_events(Side::A);
  // Exactly two events, in a fixed order: the INVITE fails first, then the challenge is reported.
  // The user agent can therefore treat the attempt as over before it answers with credentials.
  ASSERT_EQ(events.size(), 2u);
  const auto* failed = std::get_if<events::Failed>(&events[0]);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->status->value, 407);
  EXPECT_TRUE(std::holds_alternative<events::Challenged>(events[1]));
  auto names = decision_names(pair.a(), call.invite);
  // A challenge asks for another try with credentials, so it must not be logged as a refusal
  // although the INVITE did fail.
  EXPECT_EQ(std::count(names.begin(), names.end(), "failure.refused"), 0);
}

TEST(InviteResponses, ResponsesQueueBeforeTheTransactionEndsOnTcp) {
  EndpointPair pair;
  // Adds a stream to B beside the pair's own transport, as number 2; the request is then pointed
  // at it.
  ASSERT_TRUE(pair.a().handle_input(input::Bound{*util::SocketAddress::parse("192.0.2.1:5070"),
                                                 EndpointPair::address(Side::B), 2, sip::TransportProtocol::Tcp},
                                    pair.now()));
  auto request = invite_request();
  request.transport = 2;
  auto prepared = pair.a().prepare_request(request);
  ASSERT_TRUE(prepared);
  auto id = pair.a().send_request(false, prepared->message, prepared->target, std::nullopt, pair.now());
  ASSERT_TRUE(id);
  std::string busy = answer(prepared->message, 486, "b");
  // Over a reliable transport there are no repeated finals to wait for, so this one input both
  // delivers the 486 and ends the transaction.
  ASSERT_TRUE(pair.a().handle_input(input::Stream{busy, 2}, pair.now()));
  auto events = pair.take_events(Side::A);
  ASSERT_EQ(events.size(), 2u);
  // The result has to come before the end of its transaction, otherwise the user agent would drop
  // the transaction before learning what became of it.
  EXPECT_TRUE(std::holds_alternative<events::Failed>(events[0]));
  ASSERT_TRUE(std::holds_alternative<events::TransactionTerminated>(events[1]));
  EXPECT_EQ(std::get<events::TransactionTerminated>(events[1]).transaction, *id);
}

TEST(InviteResponses, CancelRaces) {
  // Which event a 487 or a 200 gives once this end sent a CANCEL is covered
  // where CANCEL is sent; here without one a 487 is an ordinary failure.
  Call call = start_call();
  call.pair.inject(Side::A, answer(call.invite, 487, "a"));
  auto failed = of_kind<events::Failed>(call.pair.take_events(Side::A));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].status->value, 487);
}

// A confirmed dialog made by the INVITE of start_call, and a re-INVITE in it.
struct Reinvite {
  // Owns the whole call, endpoints included, so that a test can keep working after the helper
  // returns. `message` is the re-INVITE as sent, and answers are built from it, not from the first
  // INVITE.
  Call call;
  DialogHandle dialog;
  sip::RawMessage message;
  TransactionId id;
};

// Builds the re-INVITE from the dialog's own state, routes it to B and sends it. Passing the
// dialog to `send_request` is what makes the answers come back as Reinvite events. The call is
// taken by value and returned in the result, so a loop writes `r = reinvite_in(std::move(r.call),
// ...)`.
Reinvite reinvite_in(Call call, DialogHandle dialog) {
  Endpoint& a = call.pair.a();
  dialog::Dialog* state = a.dialogs().get_mut(dialog);
  EXPECT_NE(state, nullptr);
  auto fields = dialog::prepare_request(*state, sip::Method::Invite);
  EXPECT_TRUE(fields);
  sip::DialogRequest request(sip::Method::Invite);
  auto routed = a.route_request(*fields, EndpointPair::target_of(Side::B), &request, nullptr);
  EXPECT_TRUE(routed) << routed.error().text();
  auto id = a.send_request(false, routed->message, routed->target, dialog, call.pair.now());
  EXPECT_TRUE(id);
  return Reinvite{std::move(call), dialog, routed->message, *id};
}

// The 200 is left without an ACK on record; the tests then send the re-INVITE in that dialog
// straight away.
Reinvite confirmed_then_reinvite() {
  Call call = start_call();
  call.pair.inject(Side::A, answer(call.invite, 200, "b", "Contact: <sip:192.0.2.2:5060>\r\n"));
  auto established = of_kind<events::Established>(call.pair.take_events(Side::A));
  EXPECT_EQ(established.size(), 1u);
  // `at` throws when no dialog was established. The EXPECT above does not stop the helper, and
  // indexing an empty vector would be undefined.
  DialogHandle dialog = established.at(0).dialog;
  return reinvite_in(std::move(call), dialog);
}

TEST(Reinvites, AnsweredOnceAndTheTargetRefreshed) {
  Reinvite r = confirmed_then_reinvite();
  auto& pair = r.call.pair;
  // In progress from the moment it is sent, before any answer.
  EXPECT_TRUE(pair.a().invite_table().in_progress(r.dialog, pair.a().dialogs()));
  pair.inject(Side::A, answer(r.message, 180, "b"));
  pair.inject(Side::A, answer(r.message, 200, "b", "Contact: <sip:192.0.2.9:5070>\r\n"));
  // The same 200 again, as after a lost ACK; it must not produce a second ReinviteAnswered.
  pair.inject(Side::A, answer(r.message, 200, "b", "Contact: <sip:192.0.2.9:5070>\r\n"));
  auto events = pair.take_events(Side::A);
  // A provisional answer inside a dialog gets its own event kind, so the user agent cannot take it
  // for progress of a new call.
  EXPECT_EQ(of_kind<events::ReinviteProgress>(events).size(), 1u);
  EXPECT_EQ(of_kind<events::ReinviteAnswered>(events).size(), 1u);
  auto resolve = of_kind<events::ResolveNeeded>(events);
  ASSERT_EQ(resolve.size(), 1u);  // the new target is another address
  EXPECT_EQ(resolve[0].port, 5070);
  EXPECT_EQ(pair.a().dialog_info(r.dialog)->remote_target.text(), "sip:192.0.2.9:5070");
  // Answered and not yet acknowledged: still in progress for the glare test.
  EXPECT_TRUE(pair.a().invite_table().in_progress(r.dialog, pair.a().dialogs()));
}

// A 491 means both ends sent a re-INVITE at once. The side that chose the Call-ID waits longer
// than the other, so the retries do not collide again. The first half tests the range for the
// owner, the second the range for the other side.
TEST(Reinvites, GlareDelaysFollowWhoChoseTheCallId) {
  // This end made the dialog as UAC: 2.10 to 4.00 s in steps of 10 ms.
  Reinvite r = confirmed_then_reinvite();
  std::vector<uint64_t> delays;
  // The delay is random, so it is drawn 24 times. Each 491 ends the current re-INVITE, and a new
  // one must be sent before the next can be answered.
  for (int i = 0; i < 24; ++i) {
    auto& pair = r.call.pair;
    pair.inject(Side::A, answer(r.message, 491, "b"));
    auto glare = of_kind<events::ReinviteGlare>(pair.take_events(Side::A));
    ASSERT_EQ(glare.size(), 1u);
    EXPECT_EQ(glare[0].dialog, r.dialog);
    delays.push_back(glare[0].retry_in.as_millis());
    r = reinvite_in(std::move(r.call), r.dialog);
  }
  for (uint64_t ms : delays) {
    EXPECT_GE(ms, 2100u);
    EXPECT_LE(ms, 4000u);
    EXPECT_EQ(ms % 10, 0u);
  }
  // Guards against a fixed delay, which would satisfy the range checks. From 2100 to 4000 ms in
  // steps of 10 there are 191 values, so 24 equal draws are practically impossible.
  EXPECT_GT(*std::max_element(delays.begin(), delays.end()), *std::min_element(delays.begin(), delays.end()));

  // A dialog this end answered as UAS: 0 to 2.00 s.
  Endpoint& a = r.call.pair.a();
  auto request = sip::RawMessage::parse_owned(
      "INVITE sip:alice@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bKin\r\n"
      "From: <sip:bob@192.0.2.2>;tag=far\r\nTo: <sip:alice@192.0.2.1>\r\nCall-ID: incoming\r\nCSeq: 7 INVITE\r\n"
      "Contact: <sip:192.0.2.2:5060>\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(request);
  // Makes the dialog directly from an INVITE of the far end, with `near` as the local tag, so this
  // end did not choose the Call-ID.
  auto made = dialog::Dialog::new_uas(*request, "near", 200, false);
  ASSERT_TRUE(made);
  // Copied first, because the dialog is moved into the slot on the next statement while its
  // identifier is still needed for the index.
  dialog::DialogId id = made->id;
  DialogHandle owned = a.dialogs().insert_slot(dialog::DialogSlot{
      {}, std::move(*made), std::nullopt, std::nullopt, EndpointPair::target_of(Side::B), std::nullopt, id, 0, {}});
  // Inserting the slot alone gives only a handle; the index is what lets a dialog be found by its
  // identifier.
  a.dialogs().index_dialog(id, owned);
  for (int i = 0; i < 24; ++i) {
    r = reinvite_in(std::move(r.call), owned);
    // The far end's tag in this dialog is `far`, taken from the From header of its INVITE.
    r.call.pair.inject(Side::A, answer(r.message, 491, "far"));
    auto glare = of_kind<events::ReinviteGlare>(r.call.pair.take_events(Side::A));
    ASSERT_EQ(glare.size(), 1u);
    // Only an upper bound is needed, since zero is allowed here: the side that did not choose the
    // Call-ID may retry at once.
    EXPECT_LE(glare[0].retry_in.as_millis(), 2000u);
    EXPECT_EQ(glare[0].retry_in.as_millis() % 10, 0u);
  }
}

// A 481 says that the far end no longer knows the dialog, so the failure of the re-INVITE takes
// the whole call with it, unlike a 491, after which the dialog goes on.
TEST(Reinvites, FourEightyOneEndsTheDialog) {
  Reinvite r = confirmed_then_reinvite();
  auto& pair = r.call.pair;
  pair.inject(Side::A, answer(r.message, 481, "b"));
  auto events = pair.take_events(Side::A);
  // At least two, because only the first two events and their order matter here.
  ASSERT_GE(events.size(), 2u);
  // The failed re-INVITE is reported first, while the end of the dialog follows as its
  // consequence.
  const auto* failed = std::get_if<events::ReinviteFailed>(&events[0]);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->status->value, 481);
  const auto* ended = std::get_if<events::DialogTerminated>(&events[1]);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->dialog, r.dialog);
  // `Gone` tells the user agent that the far end lost the dialog, as distinct from a refusal or a
  // local hang-up.
  EXPECT_EQ(ended->reason, DialogEnd::Gone);
  // The handle stops resolving at once, so later requests in this dialog cannot be sent by
  // mistake.
  EXPECT_FALSE(pair.a().dialog_info(r.dialog));
}

}  // namespace
}  // namespace tavrin::endpoint
