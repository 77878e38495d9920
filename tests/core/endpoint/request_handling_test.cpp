// Received requests on one endpoint: the stateless 400 for malformed header
// fields (RFC 4475's quotbal, baddate, baddn, mismatch01 and mismatch02
// among them), retransmissions absorbed by their transaction, ACKs, CANCEL,
// merged requests, the Contact check, the order and glare checks inside a
// dialog, BYE, and the 408 of an unanswered request.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/endpoint/request_handling.hpp"
#include "core/endpoint/request_test_fixture.hpp"

namespace tavrin::endpoint {
namespace {

using namespace testing_support;

// Only the status is set, so a To tag that a test reads back from such an answer was put there by
// the endpoint and not by the test.
sip::ResponseBuilder status_only(uint16_t status) {
  sip::ResponseBuilder builder;
  builder.status = status;
  return builder;
}

// Each test starts with a new endpoint, so the default branch and Call-ID can recur from test to
// test. Within one test a default Req has the same identity each time: sending it twice makes a
// retransmission, and a new request needs at least another branch.
class Requests : public RequestFixture {
 protected:
  // A new INVITE received and answered with `status`: its transaction and
  // the To tag of that answer.
  std::pair<TransactionId, std::string> invite_answered(const Req& invite, uint16_t status) {
    send(invite);
    // This empties the event queue, and events of other types are lost with it, so a test that
    // calls this helper finds only what happened afterwards.
    auto incoming = events_of<events::IncomingInvite>();
    EXPECT_EQ(incoming.size(), 1u);
    // The function returns a value, so gtest's ASSERT macros, which return nothing, cannot be used
    // here. The early return keeps incoming[0] from being read when the INVITE was not passed up.
    if (incoming.empty()) return {};
    auto id = TransactionId::of(transaction::TransactionKind::InviteServer, incoming[0].transaction);
    ep().answer_server_transaction(id, status_only(status), at_ms(10));
    auto sent = answers();
    // Two answers are queued by now: the 100 that the endpoint sends by itself on arrival and the
    // one asked for here. The 100 has no To tag, so the tag is taken from the last one.
    EXPECT_EQ(sent.size(), 2u);
    return {id, sent.empty() ? std::string() : sent.back().to_tag};
  }
};

// Read in binary mode so that the CRLF line ends reach the parser unchanged on every platform. A
// file that cannot be opened fails the expectation with its path and yields an empty string; the
// test itself goes on.
std::string torture_file(std::string_view name) {
  std::string path = std::string(TAVRIN_SOURCE_DIR) + "/tests/core/sip/data/rfc4475/" + std::string(name) + ".sip";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(Requests, MalformedFieldsGetAStatelessBadAnswerEachTime) {
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"quotbal", torture_file("quotbal"), "Bad To"},
      {"baddate", torture_file("baddate"), "Bad Date"},
      // The archive's baddn lacks the empty line that ends a head; with it
      // added, its display names are the fault.
      {"baddn", torture_file("baddn"), "Headers Not Terminated"},
      {"baddn terminated", torture_file("baddn") + "\r\n", "Bad From"},
      {"mismatch01", torture_file("mismatch01"), "Bad CSeq"},
      {"mismatch02", torture_file("mismatch02"), "Bad CSeq"},
      {"CSeq names INVITE", Req{}.with([](Req& r) { r.cseq_method = "INVITE"; }).text(), "Bad CSeq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bytes go in twice. Had the first copy created a transaction, the second would be
    // absorbed as its retransmission; two separate answers show that nothing was kept between
    // them.
    send(c.text);
    send(c.text);
    auto first = answers();
    ASSERT_EQ(first.size(), 2u);
    for (const Answer& a : first) {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.reason, c.reason);
    }
    // Each refusal makes its own To tag. Equal tags would suggest that a stored answer had been
    // sent again.
    EXPECT_NE(first[0].to_tag, first[1].to_tag);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(ep().transactions().live_servers(), 0u);
  }
  // A multicast maddr does not redirect even a stateless answer.
  std::string group = Req{}.with([](Req& r) { r.cseq_method = "INVITE"; }).text();
  // The search text runs on into ";branch" so that it fits the Via and not the Contact, which has
  // the same address and port. If the wording of Req::text() changes and the text is no longer
  // found, replace() throws std::out_of_range.
  std::string_view sent_by = "198.51.100.7:5060;branch";
  group.replace(group.find(sent_by), sent_by.size(), "198.51.100.7:5070;maddr=224.0.1.75;branch");
  send(group);
  auto redirected = answers();
  ASSERT_EQ(redirected.size(), 1u);
  // The Via now names port 5070 and a maddr, yet the answer goes to port 5060 of the sender, the
  // source address of the datagram. Neither Via value may steer it.
  EXPECT_EQ(redirected[0].transmit.destination, addr("198.51.100.7:5060"));
  // An ACK with a malformed field is not answered.
  send(Req{}.with([](Req& r) { r.method = "ACK"; r.cseq_method = "BYE"; }));
  EXPECT_TRUE(answers().empty());
}

TEST_F(Requests, NonInviteRetransmissionsGetTheLastResponseOverUdpOnly) {
  send(Req{});
  auto incoming = events_of<events::IncomingOutOfDialog>();
  ASSERT_EQ(incoming.size(), 1u);
  // The id is put together from its parts here: the kind, the slot index and the generation. The
  // other tests let TransactionId::of do the same from the event's transaction.
  TransactionId id{transaction::TransactionKind::NonInviteServer, incoming[0].transaction.index,
                   incoming[0].transaction.generation};
  // Trying: a retransmission gets nothing and is not passed up again.
  send(Req{});
  EXPECT_TRUE(answers().empty());
  sip::ResponseBuilder ringing;
  ringing.status = 180;
  ep().answer_server_transaction(id, ringing, at_ms(10));
  send(Req{}, 20);
  auto provisional = answers();
  // The first 180 is the answer given at 10 ms, the second is the reply to the copy received at 20
  // ms. Both must have the same To tag, because a retransmission repeats the stored response and
  // does not build a new one.
  ASSERT_EQ(provisional.size(), 2u);
  EXPECT_EQ(provisional[1].status, 180);
  EXPECT_EQ(provisional[0].to_tag, provisional[1].to_tag);
  sip::ResponseBuilder ok;
  ok.status = 200;
  ep().answer_server_transaction(id, ok, at_ms(30));
  send(Req{}, 40);
  send(Req{}, 50);
  // One 200 is the answer itself, and the copies at 40 and 50 ms bring one each.
  EXPECT_EQ(statuses(), (std::vector<uint16_t>{200, 200, 200}));
  // The 180 sent again at 20 ms and the two 200s sent again at 40 and 50 ms make three. The copy
  // that arrived before there was any response is not counted, since nothing was sent for it.
  EXPECT_EQ(ep().responses_retransmitted(), 3u);
  EXPECT_EQ(ep().transactions().non_invite_servers().get(id.slot())->retransmissions_sent(), 3u);
  EXPECT_TRUE(events().empty());
  // A second final offered is dropped.
  ep().answer_server_transaction(id, ok, at_ms(60));
  EXPECT_TRUE(answers().empty());
  // Timer J (64 x T1 after the 200) retires it; the next copy is a new request.
  advance(32'029);
  EXPECT_TRUE(events().empty());
  advance(32'030);
  auto ended = events_of<events::TransactionTerminated>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].transaction, id);
  EXPECT_EQ(ended[0].reason, TransactionEnd::Completed);
  // Same branch and same bytes as before, but no transaction is left to absorb them, and the ended
  // one no longer counts for the merged check either. The request is therefore passed up again.
  send(Req{}, 32'040);
  EXPECT_EQ(events_of<events::IncomingOutOfDialog>().size(), 1u);
}

TEST_F(Requests, OverTcpTheFinalRetiresAtOnceAndARepeatIsNew) {
  Req tcp = Req{}.with([](Req& r) { r.protocol = "TCP"; });
  send(tcp);
  auto incoming = events_of<events::IncomingOutOfDialog>();
  ASSERT_EQ(incoming.size(), 1u);
  sip::ResponseBuilder ok;
  ok.status = 200;
  ep().answer_server_transaction(TransactionId::of(transaction::TransactionKind::NonInviteServer, incoming[0].transaction),
                                 ok, at_ms(1));
  auto sent = answers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].transmit.protocol, sip::TransportProtocol::Tcp);
  // The end is reported without any call to advance(): a reliable transport needs no wait for
  // retransmissions, so Timer J is zero and the final answer itself ends the transaction.
  auto ended = events_of<events::TransactionTerminated>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, TransactionEnd::Completed);
  // Answering must also take away the deadline for the 408, and nothing may be left in the timer
  // queue. A leftover entry would later fire for a transaction that no longer exists.
  EXPECT_EQ(ep().server_requests().answer_deadlines(), 0u);
  EXPECT_EQ(ep().timer_queue().size(), 0u);
  // Over UDP this copy would bring the 200 again. Here the transaction is gone, so the copy goes
  // up as a new request and gets no answer of its own.
  send(tcp, 2);
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(events_of<events::IncomingOutOfDialog>().size(), 1u);
  EXPECT_EQ(ep().responses_retransmitted(), 0u);
}

TEST_F(Requests, InviteTryingAgainThenNothingAfterTheSuccess) {
  Req invite = Req{}.with([](Req& r) { r.method = "INVITE"; });
  send(invite);
  auto first = answers();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].status, 100);
  // The 100 is sent before anyone has answered the call, and it carries no To tag. Tags begin with
  // the answers that follow it.
  EXPECT_EQ(first[0].to_tag, "");
  auto incoming = events_of<events::IncomingInvite>();
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(ep().server_requests().pending_invites(), 1u);
  // No other response has been given yet, so the repeated INVITE brings the 100 again and is not
  // passed up a second time.
  send(invite, 100);
  EXPECT_EQ(statuses(), std::vector<uint16_t>{100});
  auto id = TransactionId::of(transaction::TransactionKind::InviteServer, incoming[0].transaction);
  sip::ResponseBuilder ok;
  ok.status = 200;
  ep().answer_server_transaction(id, std::move(ok).with_contact("<sip:bob@192.0.2.10>"), at_ms(200));
  EXPECT_EQ(statuses(), std::vector<uint16_t>{200});
  EXPECT_EQ(ep().server_requests().pending_invites(), 0u);
  // The transaction still recognises the INVITE after the 200, hence no new event, but it does not
  // send the 200 again. This is the difference from a non-INVITE request, whose last response is
  // repeated for each copy.
  send(invite, 300);
  EXPECT_TRUE(answers().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(Requests, AckOfAFailureConfirmsWithoutAnEvent) {
  auto [id, tag] = invite_answered(Req{}.with([](Req& r) { r.method = "INVITE"; }), 486);
  // The ACK of a failure belongs to the INVITE's own transaction, so it keeps the INVITE's branch
  // and CSeq number and takes the To tag of the 486.
  send(Req{}.with([&](Req& r) { r.method = "ACK"; r.to_tag = tag; r.contact = ""; }), 20);
  EXPECT_EQ(ep().transactions().invite_servers().get(id.slot())->state_name(), "Confirmed");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(answers().empty());
  // Over UDP a confirmed transaction stays for Timer I, 5 s, to absorb further ACKs: the ACK came
  // at 20 ms, so the end is due at 5,020 ms.
  advance(5'020);
  auto ended = events_of<events::TransactionTerminated>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, TransactionEnd::Completed);
}

TEST_F(Requests, CancelOfARingingInviteAnd487WithItsTag) {
  Req invite = Req{}.with([](Req& r) { r.method = "INVITE"; });
  auto [id, tag] = invite_answered(invite, 180);
  ASSERT_FALSE(tag.empty());

  // A CANCEL finds its INVITE by the branch, so it is made as a copy of the INVITE with another
  // method. The CSeq keeps its number, and its method follows because cseq_method is empty.
  Req cancel = invite.with([](Req& r) { r.method = "CANCEL"; r.contact = ""; });
  send(cancel, 20);
  auto answered = answers();
  ASSERT_EQ(answered.size(), 2u);
  // The CANCEL gets its own 200 first, then the INVITE is ended with 487 by the endpoint, without
  // an answer from the test. The CSeq shows which request each answer belongs to, and both use the
  // tag already sent in the 180.
  EXPECT_EQ(answered[0].status, 200);
  EXPECT_EQ(answered[0].cseq, "1 CANCEL");
  EXPECT_EQ(answered[1].status, 487);
  EXPECT_EQ(answered[1].reason, "Request Terminated");
  EXPECT_EQ(answered[0].to_tag, tag);
  EXPECT_EQ(answered[1].to_tag, tag);
  auto cancelled = events_of<events::IncomingCancel>();
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].invite, id.slot());
  EXPECT_EQ(ep().server_requests().pending_invites(), 0u);

  // A CANCEL after the final answer: only its own 200, no event.
  send(cancel.with([](Req& r) { r.branch = "z9hG4bK1"; }), 30);
  EXPECT_EQ(statuses(), std::vector<uint16_t>{200});  // the CANCEL's retransmission
  // A second call attempt needs both a new branch and a new CSeq. With the branch alone changed it
  // would look like the first INVITE arriving along another path and get 482.
  send(invite.with([](Req& r) { r.branch = "z9hG4bK2"; r.cseq = 2; }), 40);
  auto second = events_of<events::IncomingInvite>();
  ASSERT_EQ(second.size(), 1u);
  ep().answer_server_transaction(TransactionId::of(transaction::TransactionKind::InviteServer, second[0].transaction),
                                 status_only(200), at_ms(50));
  // Drains the 100 and the 200 of the second INVITE, so that the next check sees only the answer
  // to the CANCEL.
  answers();
  send(invite.with([](Req& r) { r.method = "CANCEL"; r.branch = "z9hG4bK2"; r.cseq = 2; r.contact = ""; }), 60);
  EXPECT_EQ(statuses(), std::vector<uint16_t>{200});
  EXPECT_TRUE(events_of<events::IncomingCancel>().empty());

  // A CANCEL that names nothing.
  send(cancel.with([](Req& r) { r.branch = "z9hG4bKnothing"; }), 70);
  EXPECT_EQ(statuses(), std::vector<uint16_t>{481});
}

TEST_F(Requests, MergedRequestsGet482AndSpiralsAreNewCalls) {
  Req invite = Req{}.with([](Req& r) { r.method = "INVITE"; });
  send(invite);
  ASSERT_EQ(events_of<events::IncomingInvite>().size(), 1u);
  answers();
  // Call-ID, From tag, CSeq and Request-URI are those of the INVITE still held, and only the
  // branch differs. That is what marks a request which a proxy forked and which reached this end
  // twice.
  send(invite.with([](Req& r) { r.branch = "z9hG4bKother"; }), 10);
  auto merged = answers();
  ASSERT_EQ(merged.size(), 2u);
  // The refusal goes through a transaction like any other INVITE answer, so the automatic 100
  // comes before the 482.
  EXPECT_EQ(merged[0].status, 100);
  EXPECT_EQ(merged[1].status, 482);
  EXPECT_EQ(merged[1].reason, "Loop Detected");
  EXPECT_FALSE(merged[1].to_tag.empty());
  EXPECT_TRUE(events_of<events::IncomingInvite>().empty());
  // The same identity with another Request-URI: a spiral, a new call.
  send(invite.with([](Req& r) { r.branch = "z9hG4bKspiral"; r.uri = "sip:carol@192.0.2.10"; }), 20);
  EXPECT_EQ(statuses(), std::vector<uint16_t>{100});
  EXPECT_EQ(events_of<events::IncomingInvite>().size(), 1u);
  // A non-INVITE merged request gets 482 too.
  send(Req{});
  answers();
  events();
  send(Req{}.with([](Req& r) { r.branch = "z9hG4bKother2"; }));
  EXPECT_EQ(statuses(), std::vector<uint16_t>{482});
  EXPECT_TRUE(events().empty());
}

// A request leaves the merged check when its transaction ends, whichever
// kind of server transaction held it: over TCP a MESSAGE's ends with its 200,
// a CANCEL's with its 200, the cancelled INVITE's with the ACK of its 487.
// Until then a copy along another path is merged (482); after, it is new.
TEST_F(Requests, EndedTransactionsLeaveTheMergedCheck) {
  const auto other_path = [](Req& r) { r.branch = "z9hG4bKother"; };
  Req message = Req{}.with([](Req& r) { r.method = "MESSAGE"; r.protocol = "TCP"; });
  send(message);
  auto incoming = events_of<events::IncomingOutOfDialog>();
  ASSERT_EQ(incoming.size(), 1u);
  // The request is entered in the merged check when it arrives and stays there while its
  // transaction lives. The sizes checked through this test follow that entry.
  EXPECT_EQ(ep().pending_requests().size(), 1u);
  send(message.with(other_path), 5);
  EXPECT_EQ(statuses(), std::vector<uint16_t>{482});
  auto id = TransactionId::of(transaction::TransactionKind::NonInviteServer, incoming[0].transaction);
  ASSERT_TRUE(ep().respond_non_invite(id, status_only(200), at_ms(10)));
  advance(10);
  EXPECT_EQ(statuses(), std::vector<uint16_t>{200});
  EXPECT_EQ(ep().pending_requests().size(), 0u);
  // Sent after the 200 over TCP ended the first transaction. The identity is the same as before,
  // so a leftover entry would show as a 482 where a new event is expected.
  send(message.with([](Req& r) { r.branch = "z9hG4bKthird"; }), 20);
  incoming = events_of<events::IncomingOutOfDialog>();
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_TRUE(statuses().empty());
  id = TransactionId::of(transaction::TransactionKind::NonInviteServer, incoming[0].transaction);
  ASSERT_TRUE(ep().respond_non_invite(id, status_only(200), at_ms(25)));
  advance(25);
  EXPECT_EQ(statuses(), std::vector<uint16_t>{200});
  EXPECT_EQ(ep().pending_requests().size(), 0u);

  // The other Call-ID keeps this part apart from the MESSAGE requests above.
  Req invite = Req{}.with([](Req& r) { r.method = "INVITE"; r.protocol = "TCP"; r.call_id = "call-2"; });
  send(invite, 30);
  ASSERT_EQ(events_of<events::IncomingInvite>().size(), 1u);
  EXPECT_EQ(statuses(), std::vector<uint16_t>{100});
  send(invite.with([](Req& r) { r.method = "CANCEL"; }), 40);
  advance(40);
  auto cancelled = answers();
  ASSERT_EQ(cancelled.size(), 2u);
  EXPECT_EQ(cancelled[0].status, 200);
  EXPECT_EQ(cancelled[1].status, 487);
  EXPECT_EQ(ep().pending_requests().size(), 1u);  // the INVITE awaits its ACK
  const std::string tag = cancelled[1].to_tag;
  send(invite.with([&](Req& r) { r.method = "ACK"; r.to_tag = tag; }), 50);
  advance(50);
  EXPECT_EQ(ep().pending_requests().size(), 0u);
  events();
  send(invite.with([](Req& r) { r.branch = "z9hG4bKthird"; }), 60);
  EXPECT_EQ(events_of<events::IncomingInvite>().size(), 1u);
  EXPECT_EQ(statuses(), std::vector<uint16_t>{100});
}

TEST_F(Requests, InviteWithoutAUsableContactGets400MissingContact) {
  // No Contact, or the wildcard: 100 then 400 through the transaction. A
  // Contact that does not read is a malformed field: a stateless 400.
  struct Case {
    const char* contact;
    std::vector<uint16_t> statuses;
    const char* reason;
  };
  const Case cases[] = {
      {"", {100, 400}, "Missing Contact"},
      {"*", {100, 400}, "Missing Contact"},
      {"<sip:a@h>, *", {400}, "Bad Contact"},
      {"not an address <", {400}, "Bad Contact"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contact);
    // Each case has its own branch and Call-ID, from z9hG4bKc0 to z9hG4bKc3. With shared ones, an
    // INVITE still held from an earlier case would turn the next into a retransmission or a merged
    // request.
    std::string branch = "z9hG4bKc" + std::to_string(n++);
    send(Req{}.with([&](Req& r) { r.method = "INVITE"; r.contact = c.contact; r.branch = branch; r.call_id = branch; }));
    auto sent = answers();
    std::vector<uint16_t> got;
    for (const Answer& a : sent) got.push_back(a.status);
    EXPECT_EQ(got, c.statuses);
    EXPECT_EQ(sent.back().reason, c.reason);
    EXPECT_TRUE(events_of<events::IncomingInvite>().empty());
  }
}

TEST_F(Requests, InsideADialogOrderGlareAndBye) {
  // The Call-ID and the remote tag "ft" are the defaults of Req, so a request with To tag "lt"
  // falls into this dialog. The remote CSeq starts at 5, which makes 6 the next in order.
  DialogHandle dialog = add_dialog("call-1", "lt", 5);
  Req in_dialog = Req{}.with([](Req& r) { r.to_tag = "lt"; r.method = "INFO"; r.cseq = 6; });
  send(in_dialog);
  auto info = events_of<events::IncomingInDialog>();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].dialog, dialog);
  EXPECT_EQ(ep().dialogs().slot(dialog)->pending_requests, 1u);
  // An accepted request raises the dialog's remote CSeq from 5 to 6, and later requests are
  // measured against the new value.
  EXPECT_EQ(ep().dialogs().get(dialog)->remote_cseq, 6u);
  // The same CSeq again (another branch) is accepted; one below is 500.
  send(in_dialog.with([](Req& r) { r.branch = "z9hG4bK2"; }));
  EXPECT_EQ(events_of<events::IncomingInDialog>().size(), 1u);
  // 4 is below the 6 now stored, so the request is out of order. The 500 carries the dialog's own
  // local tag and not a newly made one.
  send(in_dialog.with([](Req& r) { r.branch = "z9hG4bK3"; r.cseq = 4; }));
  auto refused = answers();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, 500);
  EXPECT_EQ(refused[0].to_tag, "lt");
  EXPECT_TRUE(events().empty());

  // A re-INVITE, then a second one while the first is unanswered: 500 with Retry-After 0 to 10.
  Req reinvite = in_dialog.with([](Req& r) { r.method = "INVITE"; r.branch = "z9hG4bKre1"; r.cseq = 7; });
  send(reinvite);
  auto re = events_of<events::IncomingReinvite>();
  ASSERT_EQ(re.size(), 1u);
  EXPECT_EQ(re[0].dialog, dialog);
  EXPECT_EQ(statuses(), std::vector<uint16_t>{100});
  // CSeq 8 is in order after 7, so this 500 can only come from the unanswered re-INVITE and not
  // from the order check.
  send(reinvite.with([](Req& r) { r.branch = "z9hG4bKre2"; r.cseq = 8; }));
  auto glare = answers();
  ASSERT_EQ(glare.size(), 2u);
  EXPECT_EQ(glare[1].status, 500);
  EXPECT_EQ(glare[1].to_tag, "lt");
  ASSERT_FALSE(glare[1].retry_after.empty());
  EXPECT_LE(std::stoi(glare[1].retry_after), 10);
  // Once the first is answered finally, a new re-INVITE is passed up.
  ep().answer_server_transaction(TransactionId::of(transaction::TransactionKind::InviteServer, re[0].transaction),
                                 status_only(200), at_ms(10));
  answers();
  send(reinvite.with([](Req& r) { r.branch = "z9hG4bKre3"; r.cseq = 9; }));
  EXPECT_EQ(events_of<events::IncomingReinvite>().size(), 1u);
  answers();

  // UPDATE glare.
  Req update = in_dialog.with([](Req& r) { r.method = "UPDATE"; r.branch = "z9hG4bKu1"; r.cseq = 10; });
  // The re-INVITE with CSeq 9 is still unanswered here and does not stop the UPDATE from being
  // passed up. What refuses the next UPDATE is this one, while it waits for its answer.
  send(update);
  EXPECT_EQ(events_of<events::IncomingInDialog>().size(), 1u);
  send(update.with([](Req& r) { r.branch = "z9hG4bKu2"; r.cseq = 11; }));
  auto update_glare = answers();
  ASSERT_EQ(update_glare.size(), 1u);
  EXPECT_EQ(update_glare[0].status, 500);
  EXPECT_FALSE(update_glare[0].retry_after.empty());

  // BYE ends the dialog in the same call; its retransmission is absorbed and
  // a later BYE with another branch is out of dialog.
  Req bye = in_dialog.with([](Req& r) { r.method = "BYE"; r.branch = "z9hG4bKbye"; r.cseq = 12; });
  send(bye);
  auto bye_events = events();
  // The order matters to a reader of the events: the BYE is reported while its dialog can still be
  // named, then the end of the dialog. Requests still unanswered inside the dialog do not hold
  // that back.
  ASSERT_EQ(bye_events.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<events::IncomingBye>(bye_events[0]));
  ASSERT_TRUE(std::holds_alternative<events::DialogTerminated>(bye_events[1]));
  EXPECT_EQ(std::get<events::DialogTerminated>(bye_events[1]).reason, DialogEnd::RemoteBye);
  EXPECT_FALSE(ep().dialogs().slot(dialog));
  // The dialog is already gone, but the BYE's transaction is not, and it takes the copy before any
  // dialog is looked for.
  send(bye);
  EXPECT_TRUE(events().empty());
  send(bye.with([](Req& r) { r.branch = "z9hG4bKbye2"; }));
  EXPECT_EQ(events_of<events::IncomingOutOfDialog>().size(), 1u);
}

TEST_F(Requests, PrackMatchesNothingAndGets481) {
  add_dialog("call-1", "lt", 1);
  // CSeq 2 is in order after 1, so the refusal is about the RAck alone: no reliable provisional
  // response was sent that it could acknowledge. The second PRACK, outside any dialog, fares the
  // same.
  send(Req{}.with([](Req& r) { r.method = "PRACK"; r.to_tag = "lt"; r.cseq = 2; r.extra = "RAck: 1 1 INVITE\r\n"; }));
  send(Req{}.with([](Req& r) { r.method = "PRACK"; r.call_id = "other"; r.branch = "z9hG4bKp2"; r.extra = "RAck: 1 1 INVITE\r\n"; }));
  EXPECT_EQ(statuses(), (std::vector<uint16_t>{481, 481}));
  EXPECT_TRUE(events().empty());
}

TEST_F(Requests, UnansweredRequestGets408WithItsTagAfter64T1) {
  send(Req{});
  auto incoming = events_of<events::IncomingOutOfDialog>();
  ASSERT_EQ(incoming.size(), 1u);
  ep().answer_server_transaction(TransactionId::of(transaction::TransactionKind::NonInviteServer, incoming[0].transaction),
                                 status_only(183), at_ms(5));
  auto provisional = answers();
  ASSERT_EQ(provisional.size(), 1u);
  // The deadline counts from the arrival at 0 ms: 64 x 500 = 32,000. The 183 given at 5 ms does
  // not move it, or it would be 32,005.
  EXPECT_EQ(ep().poll_timeout(), at_ms(32'000));
  advance(31'999);
  EXPECT_TRUE(answers().empty());
  advance(32'000);
  auto timeout = answers();
  ASSERT_EQ(timeout.size(), 1u);
  EXPECT_EQ(timeout[0].status, 408);
  EXPECT_EQ(timeout[0].reason, "Request Timeout");
  // The 183 already told the peer a To tag, so the 408 made by the endpoint must repeat it.
  EXPECT_EQ(timeout[0].to_tag, provisional[0].to_tag);
}

TEST(GlareAnswer, RetryAfterSpreadsOverZeroToTen) {
  std::array<uint8_t, 32> seed{};
  SeededRng rng(seed, false);
  // One counter for each whole second from 0 to 10, eleven in all.
  std::vector<int> seen(11, 0);
  // With 400 draws over eleven values each is expected about 36 times, so a counter still at zero
  // means the value cannot be reached and not that luck was bad.
  for (int i = 0; i < 400; ++i) {
    sip::ResponseBuilder glare = answer_glare(rng);
    EXPECT_EQ(glare.status, 500);
    ASSERT_EQ(glare.headers.size(), 1u);
    EXPECT_EQ(glare.headers[0].name, "Retry-After");
    int seconds = std::stoi(glare.headers[0].value);
    // These bounds are asserted, not just expected, because the value is the index into seen: an
    // 11 would write past its end.
    ASSERT_GE(seconds, 0);
    ASSERT_LE(seconds, 10);
    ++seen[seconds];
  }
  for (int count : seen) EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace tavrin::endpoint
