// The call table on its own: numbering shared with referrals and its wrap,
// look-ups through every map that leads to a call, an erase that leaves no
// entry naming the call, forks taking an INVITE over, session changes moving
// between their maps, referrals, and check() catching an index that no
// longer matches its record.
#include "ua/call_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tavrin::ua {
namespace {

using transaction::SlotHandle;
using transaction::TransactionId;
using transaction::TransactionKind;

// A complete 401 answer to an INVITE, used wherever a record has to carry a message. The status a
// record states is passed beside it, so some tests pair this 401 text with a StatusCode of 407;
// the table tests rely on the record being there, not on the two agreeing.
constexpr const char* kChallenge =
    "SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\nFrom: <sip:a@x>;tag=1\r\n"
    "To: <sip:b@x>;tag=2\r\nCall-ID: c1\r\nCSeq: 2 INVITE\r\nContent-Length: 0\r\n\r\n";

// Parses the text anew on each call, so each record gets a message of its own that can be moved
// into the table.
sip::RawMessage challenge() { return sip::RawMessage::parse_owned(kChallenge).value(); }

// The three helpers differ only in the transaction kind, and the second slot field is fixed at 1.
// Within one helper the index alone tells two ids apart: client(20) and client(21) are different
// transactions, while repeated calls of client(20) name the same one.
TransactionId client(uint32_t index) { return TransactionId::of(TransactionKind::NonInviteClient, SlotHandle{index, 1}); }
TransactionId server(uint32_t index) { return TransactionId::of(TransactionKind::NonInviteServer, SlotHandle{index, 1}); }
TransactionId reinvite(uint32_t index) { return TransactionId::of(TransactionKind::InviteClient, SlotHandle{index, 1}); }

// Runs the table's own consistency check after a step and reports the step's name with the error.
// error() is read only when there is no value, and the expectation does not stop the test, so
// later steps still run.
void expect_sound(const CallTable& table, const char* step) {
  auto checked = table.check();
  EXPECT_TRUE(checked.has_value()) << step << ": " << (checked ? "" : checked.error());
}

// `count` calls holding the INVITE client transaction, as its forks do.
std::vector<CallId> insert_forks(CallTable& table, SlotHandle invite, int count) {
  // The handles come back in the order inserted. In a fresh table, which numbers from 0, that is
  // also ascending order, so the result compares directly with calls_of_invite().
  std::vector<CallId> forks;
  for (int i = 0; i < count; ++i) {
    Call fork;
    // Set before the insert, so the table indexes each fork under the INVITE from its record.
    // Which fork the INVITE's single map entry leads to is a separate matter, which the tests
    // settle with map_invite_client().
    fork.invite_client = invite;
    forks.push_back(table.insert(std::move(fork)));
  }
  return forks;
}

// Starts two numbers below the wrap, so the sequence runs 4294967294 (call), 4294967295
// (referral), 0 (call), 1 (a number taken with no record) and 2 (call). Each kind of taker moves
// the same counter on, so no call and referral here share a number.
TEST(CallTable, CallsAndReferralsShareOneCounterThatWraps) {
  CallTable table(UINT32_MAX - 1);
  EXPECT_EQ(table.insert(Call{}), UINT32_MAX - 1);
  EXPECT_EQ(table.insert_referral(Referral{}), UINT32_MAX);
  EXPECT_EQ(table.insert(Call{}), 0u) << "the counter wraps at 2^32";
  EXPECT_EQ(table.take_number(), 1u);
  EXPECT_EQ(table.insert(Call{}), 2u);
  // Ascending by number, not by age: the calls numbered after the wrap come before the oldest one.
  // The referral's number and the bare number 1 are both absent.
  EXPECT_EQ(table.handles(), (std::vector<CallId>{0, 2, UINT32_MAX - 1}));
  EXPECT_EQ(table.referrals(), 1u);
  EXPECT_FALSE(table.contains(UINT32_MAX)) << "a referral is no call";
  expect_sound(table, "numbered");
}

// A bounded listing takes the lowest numbers still held, ascending, also
// after erases and once the counter wrapped.
TEST(CallTable, FirstHandlesAreTheLowestNumbersHeld) {
  CallTable table(UINT32_MAX - 2);
  for (int i = 0; i < 6; ++i) table.insert(Call{});  // UINT32_MAX - 2 .. UINT32_MAX, 0, 1, 2
  EXPECT_EQ(table.first_handles(2), (std::vector<CallId>{0, 1}));
  table.erase(0);
  table.erase(UINT32_MAX - 1);
  // With 0 and UINT32_MAX - 1 erased, the numbers held are 1, 2, UINT32_MAX - 2 and UINT32_MAX.
  // The limit of 3 cuts off the last, so a listing skips the gaps instead of counting them.
  EXPECT_EQ(table.first_handles(3), (std::vector<CallId>{1, 2, UINT32_MAX - 2}));
  EXPECT_EQ(table.insert(Call{}), 3u) << "an erased call's number is not taken again before the wrap";
  // A limit above the number of calls held returns them all, here five for a limit of 10, and the
  // limit of 0 below returns an empty list.
  EXPECT_EQ(table.first_handles(10), (std::vector<CallId>{1, 2, 3, UINT32_MAX - 2, UINT32_MAX}));
  EXPECT_EQ(table.first_handles(0), std::vector<CallId>{});
  EXPECT_EQ(table.handles(), table.first_handles(table.size()));
  expect_sound(table, "listed");
}

// One call with an entry in every map, and a second call linked to it,
// looked up through each map, then erased: nothing names it afterwards and
// the other call keeps its own entries.
TEST(CallTable, EraseOfACallInEveryMapLeavesNoEntry) {
  CallTable table;
  const SlotHandle invite{4, 1};
  const SlotHandle incoming{9, 2};
  const dialog::DialogHandle early{7, 1};
  const dialog::DialogHandle confirmed{8, 1};
  const endpoint::ProvisionalHandle provisional{confirmed, 3, 1, 77};
  const util::Instant at = util::Instant::from_offset(util::Duration::from_secs(5));

  // Inserted first so that the second record can name it as its consultation. The link is then
  // found from the other end: links(other) gives id.
  const CallId other = table.insert(Call{});
  Call record;
  record.invite_client = invite;
  record.invite_server = incoming;
  record.consultation = other;
  const CallId id = table.insert(std::move(record));
  expect_sound(table, "inserted");

  // The insert has already indexed what the record itself holds. The calls from here on add
  // entries that are keyed by transactions, dialogs or handles, which the erase has to find again
  // starting from the call alone.
  table.map_invite_client(invite, id);
  table.map_invite_server(incoming, id);
  // This dialog is mapped to the call but never written into its record, which will hold the
  // confirmed one. An erase that followed only the record's dialog field would leave this entry
  // behind.
  table.map_dialog(early, id);
  // Binding does two things: it maps the dialog to the call and stores it in the record, as the
  // look-up through find(id) shows further down.
  table.bind_dialog(id, confirmed);
  table.track_request(id, client(20), sip::Method::Bye);
  table.track_request(id, client(21), sip::Method::Info);
  // The digit is filed under the transaction that carries it, not under the call, so it has to go
  // together with the tracked request client(21).
  table.note_digit_in_flight(client(21), '5');
  table.track_request(other, client(30), sip::Method::Bye);
  // The first argument is the holder and the second the call that was placed. The pair is noted in
  // both directions, so that the erase can be seen to remove the entry id holds and to leave the
  // one the other call holds.
  table.note_placed_call(id, other);
  table.note_placed_call(other, id);
  table.map_provisional(provisional, id);
  ASSERT_TRUE(table.start_digits(id, {QueuedDigit{100, '7', DtmfBodyForm::Relay}}));
  table.track_session_change(reinvite(40), id);
  table.note_challenged_change(client(41), ChallengedChange{id, sip::StatusCode{401}, challenge(), false});
  table.set_waiting_hold(id, true);
  table.add_certificate_wait(
      id, CertificateWait{{}, PendingIncomingCall{std::nullopt, challenge(), nullptr, VerificationPolicy::Report, {}, {}}, at});
  table.note_received_refer(server(50), id);
  table.arrivals().add(id, 3, "sip:bob@example.com", at);
  table.note_unpaired(id);
  expect_sound(table, "filled");

  // Each look-up is tried while the call exists. Without this, the empty results after the erase
  // would prove nothing, since an entry that was never made looks the same as one that was
  // removed.
  EXPECT_EQ(table.call_of_invite_client(invite), id);
  EXPECT_EQ(table.calls_of_invite(invite), (std::vector<CallId>{id}));
  EXPECT_EQ(table.call_of_invite_server(incoming), id);
  EXPECT_EQ(table.call_of_dialog(early), id);
  EXPECT_EQ(table.call_of_dialog(confirmed), id);
  EXPECT_EQ(table.calls_holding_dialog(confirmed), (std::vector<CallId>{id}));
  EXPECT_EQ(table.find(id)->dialog, confirmed);
  ASSERT_TRUE(table.request(client(20)).has_value());
  EXPECT_EQ(table.request(client(20))->method, sip::Method::Bye);
  EXPECT_EQ(table.links(other), (std::vector<CallId>{id}));
  EXPECT_EQ(table.holders_of_placed(other), (std::vector<CallId>{id}));
  EXPECT_EQ(table.call_of_provisional(provisional), id);
  ASSERT_NE(table.digits(id), nullptr);
  EXPECT_EQ(table.digits(id)->front().key, '7');
  EXPECT_EQ(table.call_of_session_change(reinvite(40)), id);
  ASSERT_NE(table.challenged_change(client(41)), nullptr);
  EXPECT_TRUE(table.hold_waiting(id));
  EXPECT_NE(table.certificate_wait(id), nullptr);
  EXPECT_EQ(table.certificate_waits(), 1u);
  EXPECT_TRUE(table.arrivals().contains(id));

  table.erase(id);
  expect_sound(table, "erased");
  EXPECT_FALSE(table.contains(id));
  EXPECT_EQ(table.call_of_invite_client(invite), std::nullopt);
  EXPECT_TRUE(table.calls_of_invite(invite).empty());
  EXPECT_EQ(table.call_of_invite_server(incoming), std::nullopt);
  EXPECT_EQ(table.call_of_dialog(early), std::nullopt);
  EXPECT_EQ(table.call_of_dialog(confirmed), std::nullopt);
  EXPECT_TRUE(table.calls_holding_dialog(confirmed).empty());
  EXPECT_FALSE(table.request(client(20)).has_value());
  EXPECT_FALSE(table.request(client(21)).has_value());
  // Digits in flight, received REFERs and unpaired calls are read by taking them out, so they are
  // looked up only after the erase, where a leftover entry would still come back.
  EXPECT_EQ(table.take_digit_in_flight(client(21)), std::nullopt);
  EXPECT_TRUE(table.links(other).empty());
  EXPECT_TRUE(table.holders_of_placed(other).empty());
  EXPECT_EQ(table.call_of_provisional(provisional), std::nullopt);
  EXPECT_EQ(table.digits(id), nullptr);
  EXPECT_EQ(table.call_of_session_change(reinvite(40)), std::nullopt);
  EXPECT_EQ(table.challenged_change(client(41)), nullptr);
  EXPECT_FALSE(table.hold_waiting(id));
  EXPECT_EQ(table.certificate_waits(), 0u);
  EXPECT_EQ(table.take_received_refer(server(50)), std::nullopt);
  EXPECT_FALSE(table.arrivals().contains(id));
  EXPECT_TRUE(table.take_unpaired().empty());

  // The other call keeps what names it, including the holder it reports to.
  EXPECT_TRUE(table.request(client(30)).has_value());
  // This entry belongs to the holder, not to the placed call, so it outlives the call it names. It
  // goes only when the holder itself is erased.
  EXPECT_EQ(table.holders_of_placed(id), (std::vector<CallId>{other}));
  table.erase(other);
  expect_sound(table, "all erased");
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.request(client(30)).has_value());
}

// An erased call lets go of what it held at once, and the next call
// inserted holds only its own record.
TEST(CallTable, AnErasedCallLetsGoOfItsRecordAtOnce) {
  CallTable table;
  // The shared pointer's use count shows who still holds the record: 2 while the test and the
  // table each have a reference, 1 once the table has let go.
  auto metadata = std::make_shared<const std::string>("held by the first call");
  Call first;
  first.recording_metadata = metadata;
  first.contact = "<sip:first@192.0.2.1>";
  first.invite_client = SlotHandle{3, 1};
  const CallId a = table.insert(std::move(first));
  ASSERT_EQ(metadata.use_count(), 2);
  table.erase(a);
  // Checked before anything else is inserted, so the release must come from the erase itself and
  // not from a later call overwriting the old record.
  EXPECT_EQ(metadata.use_count(), 1);
  EXPECT_EQ(table.size(), 0u);

  Call second;
  second.contact = "<sip:second@192.0.2.2>";
  const CallId b = table.insert(std::move(second));
  ASSERT_NE(table.find(b), nullptr);
  EXPECT_EQ(table.find(b)->contact, "<sip:second@192.0.2.2>");
  // The second call never set this field or invite_client. Either one holding a value would mean
  // that something of the first call's record had carried over.
  EXPECT_EQ(table.find(b)->recording_metadata, nullptr);
  EXPECT_FALSE(table.find(b)->invite_client);
  EXPECT_EQ(table.find(a), nullptr);
  EXPECT_EQ(table.size(), 1u);
  expect_sound(table, "second inserted");
}

// A record filled in place: it is indexed as an inserted one, a draft left
// without insert (a refused call) takes no number and leaves nothing in the
// next draft, and a call inserted whole while a draft is out leaves the
// draft as it was.
TEST(CallTable, DraftsAreFilledInPlaceAndAnAbandonedOneIsForgotten) {
  CallTable table;
  auto metadata = std::make_shared<const std::string>("held by the abandoned draft");
  // draft() hands out a record to fill in place, and insert_draft() turns it into a call. Until
  // then it has no number and no look-up leads to it.
  Call& abandoned = table.draft();
  abandoned.recording_metadata = metadata;
  abandoned.contact = "<sip:abandoned@192.0.2.1>";
  abandoned.invite_server = SlotHandle{4, 1};

  Call& first = table.draft();
  EXPECT_EQ(metadata.use_count(), 1) << "the next draft lets go of what the abandoned one held";
  EXPECT_EQ(first.contact, "");
  EXPECT_FALSE(first.invite_server);
  first.contact = "<sip:first@192.0.2.1>";
  first.invite_client = SlotHandle{5, 1};
  Call whole;
  whole.contact = "<sip:whole@192.0.2.3>";
  // Numbers are given out on insert, not when a draft is handed out: this call gets 0 although the
  // draft is older, and the draft gets 1 afterwards.
  const CallId a = table.insert(std::move(whole));
  const CallId b = table.insert_draft();
  EXPECT_EQ(a, 0u) << "the abandoned draft took no number";
  EXPECT_EQ(b, 1u);
  ASSERT_NE(table.find(b), nullptr);
  EXPECT_EQ(table.find(b)->contact, "<sip:first@192.0.2.1>");
  EXPECT_EQ(table.find(a)->contact, "<sip:whole@192.0.2.3>");
  EXPECT_EQ(table.calls_of_invite(SlotHandle{5, 1}), std::vector<CallId>{b});
  // The abandoned draft had this transaction in its record, but indexing happens on insert, so the
  // handle never reached a map.
  EXPECT_FALSE(table.call_of_invite_server(SlotHandle{4, 1}));
  expect_sound(table, "draft inserted");

  // The erased call's node serves the next draft, which starts empty.
  table.erase(b);
  Call& next = table.draft();
  EXPECT_EQ(next.contact, "");
  EXPECT_FALSE(next.invite_client);
  const CallId c = table.insert_draft();
  // Only the storage is used again, not the number: the erased call was 1 and this one is 2. The
  // two calls left are 0 and 2.
  EXPECT_EQ(c, 2u);
  EXPECT_EQ(table.size(), 2u);
  expect_sound(table, "second draft inserted");
}

// Two structures are at work here: the index of all the calls that hold an INVITE, and the one
// entry that says which of them the INVITE leads to. An erase always shrinks the first, but
// touches the second only when the mapped call goes.
TEST(CallTable, ForkTakesTheInviteOverWhenTheMappedCallGoes) {
  CallTable table;
  const SlotHandle invite{2, 1};
  const SlotHandle other_invite{3, 1};
  const std::vector<CallId> forks = insert_forks(table, invite, 3);
  const CallId elsewhere = table.insert(Call{});
  table.set_invite_client(elsewhere, other_invite);
  // Mapping the middle fork lets one test show both cases: erasing fork 0 leaves the entry at 1,
  // and erasing fork 1 then hands it on to 2.
  table.map_invite_client(invite, forks[1]);
  table.map_invite_client(other_invite, elsewhere);
  EXPECT_EQ(table.calls_of_invite(invite), forks);
  EXPECT_EQ(table.calls_of_invite(other_invite), (std::vector<CallId>{elsewhere}));
  expect_sound(table, "forked");
  EXPECT_TRUE(table.has_other_fork(invite, forks[0]));
  EXPECT_FALSE(table.has_other_fork(other_invite, elsewhere)) << "a call alone on its INVITE";
  EXPECT_TRUE(table.has_other_fork(other_invite, forks[0])) << "asked for a call that does not hold it";
  EXPECT_FALSE(table.has_other_fork(SlotHandle{9, 1}, elsewhere)) << "an INVITE no call holds";

  table.erase(forks[0]);
  EXPECT_EQ(table.call_of_invite_client(invite), forks[1]) << "an unmapped fork leaves the entry alone";
  table.erase(forks[1]);
  EXPECT_EQ(table.call_of_invite_client(invite), forks[2]) << "the lowest remaining fork takes it over";
  expect_sound(table, "taken over");
  EXPECT_FALSE(table.has_other_fork(invite, forks[2])) << "the last fork";
  table.erase(forks[2]);
  EXPECT_EQ(table.call_of_invite_client(invite), std::nullopt);
  EXPECT_TRUE(table.calls_of_invite(invite).empty());

  // A call moved to a new INVITE leaves the old one's forks.
  const SlotHandle resent{5, 1};
  // Moving a call takes three steps: the first changes the record and the fork index together, the
  // second drops the old INVITE's entry, the third makes the new one. Leaving out the second would
  // keep the old INVITE leading to a call that no longer holds it.
  table.set_invite_client(elsewhere, resent);
  table.unmap_invite_client(other_invite, elsewhere);
  table.map_invite_client(resent, elsewhere);
  EXPECT_TRUE(table.calls_of_invite(other_invite).empty());
  EXPECT_EQ(table.call_of_invite_client(other_invite), std::nullopt);
  EXPECT_EQ(table.calls_of_invite(resent), (std::vector<CallId>{elsewhere}));
  expect_sound(table, "resent");
}

// Several calls may hold one dialog, but the dialog leads to just one of them, the last one bound.
// The test moves one holder away and then unbinds the other, checking the list of holders and the
// single entry separately.
TEST(CallTable, DialogBindingFollowsTheCall) {
  CallTable table;
  const dialog::DialogHandle first{1, 1};
  const dialog::DialogHandle second{2, 1};
  const CallId a = table.insert(Call{});
  const CallId b = table.insert(Call{});
  table.bind_dialog(a, first);
  table.bind_dialog(b, first);
  EXPECT_EQ(table.calls_holding_dialog(first), (std::vector<CallId>{a, b}));
  EXPECT_EQ(table.call_of_dialog(first), b) << "the last binding leads there";
  // The entry for the first dialog names b by now, so moving a away must leave it alone and take
  // only a off the list of holders.
  table.bind_dialog(a, second);
  EXPECT_EQ(table.calls_holding_dialog(first), (std::vector<CallId>{b}));
  EXPECT_EQ(table.calls_holding_dialog(second), (std::vector<CallId>{a}));
  table.unbind_dialog(b);
  EXPECT_FALSE(table.find(b)->dialog.has_value());
  EXPECT_EQ(table.call_of_dialog(first), std::nullopt);
  EXPECT_TRUE(table.calls_holding_dialog(first).empty());
  expect_sound(table, "rebound");
}

// A change in flight and a challenged one are kept in separate maps under the same transaction id.
// The caller moves it: untrack first, then note the challenge. After that the transaction no
// longer counts as a session change, but still leads to its challenge.
TEST(CallTable, SessionChangesMoveBetweenTheirMaps) {
  CallTable table;
  const CallId id = table.insert(Call{});
  table.track_session_change(client(1), id);
  table.untrack_session_change(client(1));
  table.note_challenged_change(client(1), ChallengedChange{id, sip::StatusCode{407}, challenge(), false});
  EXPECT_EQ(table.call_of_session_change(client(1)), std::nullopt);
  ASSERT_NE(table.challenged_change(client(1)), nullptr);
  // Written through the returned pointer, straight into the stored change. The flag is what keeps
  // take_unanswered_changes() from handing this change out.
  table.challenged_change(client(1))->waiting_for_stream = true;
  table.track_session_change(client(2), id);
  expect_sound(table, "challenged");
  EXPECT_TRUE(table.any_change_waiting());
  EXPECT_TRUE(table.take_unanswered_changes().empty()) << "a change waiting for a stream is kept";
  EXPECT_EQ(table.waiting_changes().size(), 1u);

  // The resend moves the change to a new transaction.
  table.untrack_session_change(client(1));
  table.forget_challenged_change(client(1));
  table.track_session_change(client(3), id);
  EXPECT_FALSE(table.any_change_waiting());
  expect_sound(table, "resent");

  table.set_waiting_hold(id, false);
  // Drops every change of the call at once: client(2) and client(3) are both still tracked at this
  // point.
  table.forget_session_changes(id);
  EXPECT_FALSE(table.any_session_change());
  EXPECT_FALSE(table.hold_waiting(id));
  expect_sound(table, "forgotten");
}

// A referral takes its number from the calls' counter, and it can be the holder of a placed call
// or of a received REFER just as a call can. Erasing it removes only the entries under its own
// handle, so the REFER noted for the call can still be taken afterwards.
TEST(CallTable, ReferralsLeaveTheirReceivedRefersWithThem) {
  CallTable table;
  const CallId call = table.insert(Call{});
  Referral record;
  record.dialog = dialog::DialogHandle{6, 1};
  const CallId handle = table.insert_referral(std::move(record));
  EXPECT_EQ(handle, call + 1);
  table.note_received_refer(server(1), handle);
  table.note_received_refer(server(2), call);
  table.note_placed_call(handle, call);
  EXPECT_EQ(table.referral_of_dialog(dialog::DialogHandle{6, 1}), handle);
  // Both fields of the handle count: {6, 2} shares the first with the referral's dialog {6, 1} and
  // still finds nothing.
  EXPECT_EQ(table.referral_of_dialog(dialog::DialogHandle{6, 2}), std::nullopt);
  expect_sound(table, "referred");

  table.erase_referral(handle);
  EXPECT_EQ(table.find_referral(handle), nullptr);
  EXPECT_EQ(table.take_received_refer(server(1)), std::nullopt);
  EXPECT_TRUE(table.holders_of_placed(call).empty());
  EXPECT_EQ(table.take_received_refer(server(2)), call);
  expect_sound(table, "referral gone");
}

// The challenge is filed under the INVITE, not under a call, so its life is tied to the group of
// forks. Erasing fork 0, the mapped one, keeps it because fork 1 still holds the INVITE; erasing
// fork 1 removes it, and with it the waiting state.
TEST(CallTable, TheLastForkOfAnInviteTakesItsChallengeAlong) {
  CallTable table;
  const SlotHandle invite{2, 1};
  const std::vector<CallId> forks = insert_forks(table, invite, 2);
  table.map_invite_client(invite, forks[0]);
  table.note_challenged_invite(invite, ChallengedInvite{sip::StatusCode{401}, challenge(), CallEndReason::Refused, true});
  expect_sound(table, "challenged");
  EXPECT_TRUE(table.any_invite_waiting());
  table.erase(forks[0]);
  EXPECT_NE(table.challenged_invite(invite), nullptr) << "a fork still holds the INVITE";
  expect_sound(table, "one fork left");
  table.erase(forks[1]);
  EXPECT_EQ(table.challenged_invite(invite), nullptr);
  EXPECT_FALSE(table.any_invite_waiting());
  expect_sound(table, "no fork left");
}

// A call whose INVITE transactions, dialog and session change in flight
// lead back to it, then one of them spoiled per row.
TEST(CallTable, CheckFindsACallWhoseEntriesDoNotLeadBackToIt) {
  const SlotHandle incoming{9, 2};
  const dialog::DialogHandle dialog{8, 1};
  const struct {
    const char* name;
    // A plain function pointer, so the rows can capture nothing and have to write handles out
    // again: {8, 1} in the dialog row must stay equal to the local dialog above. The arguments are
    // the table, the call under test and a second call that holds nothing.
    void (*spoil)(CallTable&, CallId, CallId);
    // A piece of the error text that check() must report, or null for the row that spoils nothing.
    // That row shows that the setup itself is sound, so an error in another row comes from its
    // spoiling.
    const char* found;
  } cases[] = {
      {"nothing", [](CallTable&, CallId, CallId) {}, nullptr},
      {"server transaction moved behind its back",
       [](CallTable& t, CallId id, CallId) { t.find(id)->invite_server = SlotHandle{3, 3}; },
       "INVITE server transaction not mapped"},
      {"server transaction of a call that holds another",
       [](CallTable& t, CallId, CallId other) { t.map_invite_server(SlotHandle{4, 4}, other); },
       "INVITE server transaction the call left"},
      {"dialog mapped to another call",
       [](CallTable& t, CallId, CallId other) { t.map_dialog(dialog::DialogHandle{8, 1}, other); },
       "dialog not mapped to its call"},
      {"session change in flight never tracked",
       [](CallTable& t, CallId id, CallId) {
         // The setup tracks client(4) and has the record name it too. Here only the record
         // changes, to client(5), which no map knows.
         t.find(id)->session_change.in_flight = InFlightChange{.offer = std::nullopt, .transaction = client(5)};
       },
       "session change in flight not tracked"},
      {"challenged INVITE of no call",
       [](CallTable& t, CallId, CallId) {
         t.note_challenged_invite(SlotHandle{7, 1}, ChallengedInvite{sip::StatusCode{407}, challenge()});
       },
       "challenged INVITE of no call"},
      {"arrival of a gone call",
       [](CallTable& t, CallId, CallId) { t.arrivals().add(99, 1, "sip:bob@example.com", util::Instant{}); },
       "arrival of a gone call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallTable table;
    Call record;
    record.invite_server = incoming;
    record.dialog = dialog;
    const CallId id = table.insert(std::move(record));
    const CallId other = table.insert(Call{});
    table.track_session_change(client(4), id);
    // The record and the map have to name the same transaction. find() gives direct access to the
    // record and updates no index, which is why both sides are written here.
    table.find(id)->session_change.in_flight = InFlightChange{.offer = std::nullopt, .transaction = client(4)};
    EXPECT_EQ(table.call_of_invite_server(incoming), id) << "indexed on insert";
    EXPECT_EQ(table.call_of_dialog(dialog), id) << "indexed on insert";
    c.spoil(table, id, other);
    auto checked = table.check();
    if (c.found == nullptr) {
      EXPECT_TRUE(checked.has_value()) << (checked ? "" : checked.error());
      // Skips the checks below, which need an error to read and a text to search for.
      continue;
    }
    // Has to stop the test on failure, because the next line reads the error, which exists only
    // when the check failed.
    ASSERT_FALSE(checked.has_value());
    EXPECT_NE(checked.error().find(c.found), std::string::npos) << checked.error();
  }
}

// find() lets a caller change a record without the table noticing, while set_invite_client()
// changes the record and the index together. The same move from {1, 1} to {2, 1} is made both
// ways: check() rejects the first and accepts the second.
TEST(CallTable, CheckFindsAnIndexThatNoLongerMatchesItsRecord) {
  CallTable table;
  Call fork;
  fork.invite_client = SlotHandle{1, 1};
  const CallId id = table.insert(std::move(fork));
  expect_sound(table, "inserted");
  // Changed behind the table's back: the fork index still names the old INVITE.
  table.find(id)->invite_client = SlotHandle{2, 1};
  EXPECT_FALSE(table.check().has_value());
  table.find(id)->invite_client = SlotHandle{1, 1};
  expect_sound(table, "restored");
  table.set_invite_client(id, SlotHandle{2, 1});
  expect_sound(table, "moved through the table");

  // Here the record gains a dialog that was never mapped. bind_dialog() would have made the entry
  // as well.
  table.find(id)->dialog = dialog::DialogHandle{4, 1};
  EXPECT_FALSE(table.check().has_value());
}

}  // namespace
}  // namespace tavrin::ua
