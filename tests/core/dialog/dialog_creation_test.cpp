// The rules by which messages make and change dialogs: ids from requests and
// responses, dialogs made as UAC and UAS, what responses and requests do to
// a dialog's state, target and route set, a dialog set's forks, and the
// InviteTable with its glare test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dialog/dialog_table.hpp"
#include "core/dialog/invite_table.hpp"

namespace tavrin::dialog {
namespace {

sip::RawMessage parse(const std::string& text) {
  auto parsed = sip::RawMessage::parse_owned(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

// The INVITE has a From tag and no To tag, as a request outside any dialog does. Its two
// Record-Route entries differ, so a test can tell the received order from the reversed one, and
// its CSeq 5 is the number the later checks start from.
const std::string kInvite =
    "INVITE sips:bob@example.com SIP/2.0\r\nVia: SIP/2.0/TLS 192.0.2.1;branch=z9hG4bK1\r\n"
    "From: <sip:alice@example.com>;tag=ours\r\nTo: <sip:bob@example.com>\r\nCall-ID: c1\r\nCSeq: 5 INVITE\r\n"
    "Contact: <sip:alice@192.0.2.1>\r\nRecord-Route: <sip:p1;lr>, <sip:p2;lr>\r\nMax-Forwards: 70\r\n"
    "Content-Length: 0\r\n\r\n";

// Builds a response whose Via, From tag, Call-ID and CSeq number agree with kInvite. An empty tag
// leaves the To field without one. The extra text goes in as it stands before Content-Length, so
// it must be whole header lines, each ending in CRLF.
std::string response(uint16_t status, std::string_view tag, std::string_view extra = "",
                     std::string_view method = "INVITE") {
  std::string to = "<sip:bob@example.com>";
  if (!tag.empty()) to += ";tag=" + std::string(tag);
  return "SIP/2.0 " + std::to_string(status) + " X\r\nVia: SIP/2.0/TLS 192.0.2.1;branch=z9hG4bK1\r\n"
         "From: <sip:alice@example.com>;tag=ours\r\nTo: " + to + "\r\nCall-ID: c1\r\nCSeq: 5 " +
         std::string(method) + "\r\n" + std::string(extra) + "Content-Length: 0\r\n\r\n";
}

TEST(DialogCreation, UacAndUasDialogs) {
  sip::RawMessage invite = parse(kInvite);
  auto uac = Dialog::new_uac(invite, parse(response(180, "T1", "Contact: <sip:b@192.0.2.2>\r\n"
                                                                "Record-Route: <sip:p1;lr>, <sip:p2;lr>\r\n")),
                             true);
  ASSERT_TRUE(uac);
  EXPECT_EQ(uac->state, DialogState::Early);
  // The response carried T1 and the expected id has t1: they are equal because tags compare
  // without regard to letter case.
  EXPECT_EQ(uac->id, DialogId::of("c1", "ours", "t1"));
  // The calling side stores Record-Route in reverse: p1, p2 in the response becomes p2, p1, so its
  // requests pass the nearest proxy first.
  EXPECT_EQ((*uac->route_set)[0].text(), "sip:p2;lr");
  EXPECT_EQ(uac->local_cseq, 5u);
  EXPECT_TRUE(uac->secure);
  EXPECT_EQ(Dialog::new_uac(invite, parse(response(180, "t")), false).error(), DialogError::NoRemoteTarget);
  // This response has no Contact either, yet the error names the status. The status is therefore
  // judged before the target, and callers can rely on that precedence.
  EXPECT_EQ(Dialog::new_uac(invite, parse(response(300, "t")), false).error(), DialogError::NotDialogCreating);
  // The INVITE stands where a response belongs, which must be refused before its fields are read
  // as a response's.
  EXPECT_EQ(Dialog::new_uac(invite, invite, false).error(), DialogError::WrongKind);

  auto uas = Dialog::new_uas(invite, "mine", 200, false);
  ASSERT_TRUE(uas);
  EXPECT_EQ(uas->state, DialogState::Confirmed);
  // On the answering side the roles turn round: the tag chosen here is the local one and the
  // INVITE's From tag is the remote one.
  EXPECT_EQ(uas->id, DialogId::of("c1", "mine", "ours"));
  EXPECT_EQ((*uas->route_set)[0].text(), "sip:p1;lr");  // in the order received
  EXPECT_EQ(uas->remote_cseq, 5u);
  // Both dialogs come from the same sips INVITE, so the flag follows the last argument, true above
  // and false here, and is not worked out from the Request-URI.
  EXPECT_FALSE(uas->secure);
  EXPECT_EQ(uas->remote_target.text(), "sip:alice@192.0.2.1");
  EXPECT_EQ(Dialog::new_uas(invite, "mine", 100, false).error(), DialogError::NotDialogCreating);

  // The To tag of a request names the receiving side. The first INVITE has none, so no id can be
  // read from it.
  EXPECT_EQ(DialogId::from_request(invite).error(), DialogError::MissingTag);
  EXPECT_EQ(*DialogId::from_response(parse(response(180, "x"))), DialogId::of("c1", "ours", "x"));
}

TEST(DialogCreation, ResponsesToRequestsInTheDialog) {
  struct Case {
    const char* name;
    DialogState before;
    uint16_t status;
    const char* method;
    DialogState after;
    bool new_target;
  };
  using S = DialogState;
  // A new Contact is taken from a 2xx to INVITE or UPDATE and from none of the other rows. The two
  // 486 rows show why the state matters: a failed re-INVITE leaves a confirmed dialog as it was,
  // while the same answer ends one that is still early.
  const Case cases[] = {
      {"2xx to INVITE confirms", S::Early, 200, "INVITE", S::Confirmed, true},
      {"2xx to UPDATE refreshes", S::Confirmed, 200, "UPDATE", S::Confirmed, true},
      {"2xx to INFO does not refresh", S::Confirmed, 200, "INFO", S::Confirmed, false},
      {"2xx to BYE ends", S::Confirmed, 200, "BYE", S::Ended, false},
      {"1xx changes nothing", S::Early, 180, "INVITE", S::Early, false},
      {"408 ends", S::Confirmed, 408, "INFO", S::Ended, false},
      {"481 ends", S::Confirmed, 481, "INVITE", S::Ended, false},
      {"486 to a re-INVITE keeps it", S::Confirmed, 486, "INVITE", S::Confirmed, false},
      {"486 to an early INVITE ends", S::Early, 486, "INVITE", S::Ended, false},
      {"any final to BYE ends", S::Confirmed, 500, "BYE", S::Ended, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = Dialog::new_uac(parse(kInvite), parse(response(180, "t", "Contact: <sip:old@192.0.2.2>\r\n")), false);
    ASSERT_TRUE(dialog);
    // The 180 above makes an early dialog. Setting the state by hand lets a row begin in Confirmed
    // without sending a 2xx first, which would also have replaced the target.
    dialog->state = c.before;
    // Every row's response carries the new Contact, so an unchanged target proves that the field
    // was passed over and not merely missing.
    auto state = dialog->apply_response(parse(response(c.status, "t", "Contact: <sip:new@192.0.2.3>\r\n", c.method)));
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, c.after);
    EXPECT_EQ(dialog->remote_target.text(), c.new_target ? "sip:new@192.0.2.3" : "sip:old@192.0.2.2");
  }
}

TEST(DialogCreation, RequestsFromTheOtherEnd) {
  auto dialog = Dialog::new_uas(parse(kInvite), "mine", 200, false);
  ASSERT_TRUE(dialog);
  // The tags stand as the calling side sends them: its own, ours, in From and this side's, mine,
  // in To. Each request offers a moved Contact, whatever its method, so the target checks below
  // show which methods refresh.
  auto request = [](uint32_t cseq, std::string_view method) {
    return parse(std::string(method) + " sip:bob@192.0.2.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK2\r\n"
                 "From: <sip:alice@example.com>;tag=ours\r\nTo: <sip:bob@example.com>;tag=mine\r\nCall-ID: c1\r\n"
                 "CSeq: " + std::to_string(cseq) + " " + std::string(method) +
                 "\r\nContact: <sip:moved@192.0.2.7>\r\nContent-Length: 0\r\n\r\n");
  };
  // The INVITE had CSeq 5, so 7 leaves a gap. Gaps are accepted; what counts is that the number
  // does not fall below the highest one taken so far.
  EXPECT_EQ(*dialog->check_request(request(7, "INFO")), RequestCheck::Accepted);
  EXPECT_EQ(*dialog->check_request(request(5, "INFO")), RequestCheck::OutOfOrder);
  // A number equal to the stored one passes too, so the check refuses lower numbers and not
  // repeated ones.
  EXPECT_EQ(*dialog->check_request(request(7, "INFO")), RequestCheck::Accepted);
  // ACK is exempt from the order rule, since it carries its INVITE's number. It must not lower the
  // stored value either, which stays at 7.
  EXPECT_EQ(*dialog->check_request(request(3, "ACK")), RequestCheck::Accepted);
  EXPECT_EQ(dialog->remote_cseq, 7u);
  EXPECT_EQ(dialog->remote_target.text(), "sip:alice@192.0.2.1");
  // UPDATE is the first method in this sequence that may move the target; the INFO and ACK
  // requests before it offered the same Contact without effect.
  EXPECT_EQ(*dialog->check_request(request(8, "UPDATE")), RequestCheck::Accepted);
  EXPECT_EQ(dialog->remote_target.text(), "sip:moved@192.0.2.7");
  EXPECT_EQ(*dialog->check_request(request(9, "BYE")), RequestCheck::Accepted);
  EXPECT_EQ(dialog->state, DialogState::Ended);
}

// A target-refreshing request gives the dialog its Contact URI, or the fault
// the message's remote_target() reading names, keeping the target held; the
// held target is judged by its bytes, parameters outside the URI aside.
TEST(DialogCreation, TargetRefreshByContactBytes) {
  auto dialog = Dialog::new_uas(parse(kInvite), "mine", 200, false);
  ASSERT_TRUE(dialog);
  struct Case {
    const char* contact;  // the Contact field lines, each with its CRLF
    const char* target;   // the held target afterwards
  };
  // The rows run in order on one dialog, so each expected target depends on the rows before it.
  // After the transport=tcp row, for example, the missing, cut off and star Contacts must all
  // leave that target in place until the mailto row changes it. Inserting or moving a row can
  // change what later rows should expect.
  const Case cases[] = {
      {"Contact: <sip:alice@192.0.2.1>\r\n", "sip:alice@192.0.2.1"},
      {"Contact: <sip:alice@192.0.2.1>;expires=30\r\n", "sip:alice@192.0.2.1"},
      {"Contact: sip:alice@192.0.2.1\r\n", "sip:alice@192.0.2.1"},
      {"Contact: <sip:alice@192.0.2.9>\r\n", "sip:alice@192.0.2.9"},
      {"Contact: \"A\" <sip:alice@192.0.2.9>\r\n", "sip:alice@192.0.2.9"},
      {"Contact: <sip:alice@192.0.2.9>>\r\n", "sip:alice@192.0.2.9"},
      {"Contact: <<sip:alice@192.0.2.9>\r\n", "sip:alice@192.0.2.9"},
      {"Contact:   <sip:alice@192.0.2.9>  \r\n", "sip:alice@192.0.2.9"},
      {"Contact: <sip:alice@192.0.2.1>\r\n", "sip:alice@192.0.2.1"},
      {"Contact: <sip:ALICE@192.0.2.1>\r\n", "sip:ALICE@192.0.2.1"},
      {"Contact: <sip:alice@192.0.2.1;transport=tcp>\r\n", "sip:alice@192.0.2.1;transport=tcp"},
      {"", "sip:alice@192.0.2.1;transport=tcp"},
      {"Contact: <sip:alice@192.0.2.1;transport=tcp>;q=2\r\n", "sip:alice@192.0.2.1;transport=tcp"},
      {"Contact: <sip:alice@192.0.2.1;transport=tcp\r\n", "sip:alice@192.0.2.1;transport=tcp"},
      {"Contact: <sip:alice@192.0.2.1;transport=tcp>, *\r\n", "sip:alice@192.0.2.1;transport=tcp"},
      {"Contact: *\r\n", "sip:alice@192.0.2.1;transport=tcp"},
      {"Contact: <sip:alice@192.0.2.1;transport=tcp\xff>\r\n", "sip:alice@192.0.2.1;transport=tcp"},
      {"Contact: <mailto:alice@example.com>\r\n", "mailto:alice@example.com"},
      {"Contact: <mailto:alice@example.com>, <sip:x@192.0.2.4>\r\n", "mailto:alice@example.com"},
      {"Contact: <sip:alice@192.0.2.1>\r\n", "sip:alice@192.0.2.1"},
  };
  // Counting starts above the INVITE's 5 and rises before each use, so the first request has 11
  // and no row can fail for being out of order.
  uint32_t cseq = 10;
  for (const Case& c : cases) {
    auto request = parse("NOTIFY sip:bob@192.0.2.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK3\r\n"
                         "From: <sip:alice@example.com>;tag=ours\r\nTo: <sip:bob@example.com>;tag=mine\r\n"
                         "Call-ID: c1\r\nCSeq: " + std::to_string(++cseq) + " NOTIFY\r\n" + c.contact +
                         "Content-Length: 0\r\n\r\n");
    // The message's own reading is the model: where it fails, check_request must fail with the
    // same error, and where it succeeds, the request must pass.
    auto expected = request.remote_target();
    auto checked = dialog->check_request(request);
    if (expected) {
      EXPECT_TRUE(checked) << c.contact;
    } else {
      ASSERT_FALSE(checked) << c.contact;
      EXPECT_EQ(checked.error(), expected.error()) << c.contact;
    }
    EXPECT_EQ(dialog->remote_target.text(), c.target) << c.contact;
    // The number is stored even when the Contact was faulty, so a refused refresh still uses up
    // its CSeq.
    EXPECT_EQ(dialog->remote_cseq, cseq);
  }
}

TEST(DialogCreation, SetForksAndFailure) {
  DialogTable table;
  SlotHandle set_handle = table.insert_early(parse(kInvite), false, {0, 0});
  DialogSet& set = *table.set_mut(set_handle);
  const std::string contact = "Contact: <sip:b@192.0.2.2>\r\n";
  // Without a To tag there is nothing to name a dialog by, so this provisional response makes
  // none.
  EXPECT_EQ(set.on_response(parse(response(183, "")), true)->kind, DialogSetOutcome::Ignored);
  EXPECT_EQ(set.on_response(parse(response(180, "a", contact)), true)->kind, DialogSetOutcome::Created);
  EXPECT_EQ(set.on_response(parse(response(180, "B", contact)), true)->kind, DialogSetOutcome::Created);
  // The tag b finds the dialog that B created. Were tags compared by exact bytes, this 2xx would
  // make a third dialog and the size check below would fail.
  EXPECT_EQ(set.on_response(parse(response(200, "b", contact)), true)->kind, DialogSetOutcome::Updated);
  // The flag is false here, and a response with an unknown tag then makes no dialog, even though
  // it is a 2xx with a Contact.
  EXPECT_EQ(set.on_response(parse(response(200, "c", contact)), false)->kind, DialogSetOutcome::Ignored);
  ASSERT_EQ(set.dialogs.size(), 2u);
  EXPECT_EQ(set.dialogs[0].dialog.state, DialogState::Early);
  EXPECT_EQ(set.dialogs[1].dialog.state, DialogState::Confirmed);
  // The failure ends the early dialog a. Dialog b was confirmed by its 2xx and outlives the
  // failure of the other branch.
  EXPECT_EQ(set.on_response(parse(response(486, "a")), true)->kind, DialogSetOutcome::Failed);
  EXPECT_EQ(set.dialogs[0].dialog.state, DialogState::Ended);
  EXPECT_EQ(set.dialogs[1].dialog.state, DialogState::Confirmed);
  EXPECT_EQ(set.on_response(parse(response(486, "z")), true)->kind, DialogSetOutcome::Ignored);
  // The same kind of response with the same flag created a and B earlier. After the failure the
  // set takes no new dialogs, so a late fork cannot bring it back to life.
  EXPECT_EQ(set.on_response(parse(response(180, "d", contact)), true)->kind, DialogSetOutcome::Ignored);
}

TEST(InviteTable, EntriesGlareAndRemoval) {
  DialogTable dialogs;
  InviteTable table;
  const DialogHandle dialog{3, 1};
  const SlotHandle invite{7, 2};
  EXPECT_FALSE(table.in_progress(dialog, dialogs));
  table.insert(invite, dialog, parse(kInvite));
  EXPECT_TRUE(table.in_progress(dialog, dialogs));
  // The flags are set by hand to walk through one INVITE's life: a non-2xx final ends the
  // progress, a 2xx keeps it going until the ACK is recorded. A new INVITE sent in that gap would
  // be glare.
  table.entry(invite)->final_response = true;  // a non-2xx final
  EXPECT_FALSE(table.in_progress(dialog, dialogs));
  table.entry(invite)->answered = true;  // a 2xx not yet acknowledged
  EXPECT_TRUE(table.in_progress(dialog, dialogs));
  table.record_ack(invite, parse(kInvite), endpoint::RequestTarget{});
  EXPECT_FALSE(table.in_progress(dialog, dialogs));
  table.record_ack({9, 9}, parse(kInvite), endpoint::RequestTarget{});  // no entry: dropped
  EXPECT_EQ(table.entries(), 1u);

  // Server re-INVITE and UPDATE entries go when their transaction does.
  using transaction::TransactionId;
  using transaction::TransactionKind;
  table.set_server_invite(dialog, {4, 0});
  // The call returns the transaction that was recorded before: nothing the first time, then 5.0
  // when 6.0 takes its place. The caller thus learns which one it displaced.
  EXPECT_FALSE(table.set_update_transaction(dialog, 5, 0));
  EXPECT_EQ(*table.set_update_transaction(dialog, 6, 0), (SlotHandle{5, 0}));
  table.remove_transaction(TransactionId{TransactionKind::NonInviteServer, 5, 0});  // not the one recorded
  EXPECT_TRUE(table.update_transaction(dialog));
  table.remove_transaction(TransactionId{TransactionKind::NonInviteServer, 6, 0});
  EXPECT_FALSE(table.update_transaction(dialog));
  // Slot and generation match the recorded server INVITE, but the kind does not. Numbers alone do
  // not identify a transaction, so removal has to compare the kind as well.
  table.remove_transaction(TransactionId{TransactionKind::NonInviteClient, 4, 0});  // client: nothing
  EXPECT_TRUE(table.server_invite(dialog));
  table.remove_transaction(TransactionId{TransactionKind::InviteServer, 4, 0});
  EXPECT_FALSE(table.server_invite(dialog));
  // The InviteClient kind with slot 7 and generation 2 is the handle the entry was inserted under,
  // so this removes the entry itself.
  table.remove_transaction(TransactionId{TransactionKind::InviteClient, 7, 2});
  EXPECT_EQ(table.entries(), 0u);
  EXPECT_FALSE(table.in_progress(dialog, dialogs));
}

}  // namespace
}  // namespace tavrin::dialog
