// Dialog ids, the dialog table with its sets and reservations, the CSeq rule
// of requests built from a dialog, loose and strict routing, the ACK's
// fields, and the texts of the dialog, acknowledgement and response errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dialog/ack_error.hpp"
#include "core/dialog/dialog_request.hpp"
#include "core/dialog/dialog_table.hpp"
#include "core/sip/serialiser.hpp"

namespace tavrin::dialog {
namespace {

sip::SipUri uri(std::string_view text) {
  auto parsed = sip::SipUri::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

// The scratch vector lives for this call alone, while callers read the returned message
// afterwards, so the parse must leave nothing in it that points into the vector.
sip::RawMessage message(const std::string& text) {
  std::vector<sip::HeaderField> scratch;
  auto parsed = sip::RawMessage::parse_default(text, scratch);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

// Gives a confirmed dialog that the tests adjust. Its defaults, call-1 with the tags lt and rt,
// are the texts that later checks spell out, so a change here means a change there. Passing
// nullopt as remote_tag makes a dialog whose far end has no tag.
Dialog make_dialog(std::vector<std::string> routes = {}, std::optional<std::string> remote_tag = "rt") {
  auto route_set = std::make_shared<std::vector<sip::SipUri>>();
  for (const auto& r : routes) route_set->push_back(uri(r));
  // The values are given by position and must follow the order in which Dialog declares its
  // members. The two empty ones leave the dialog without sequence numbers, so its first request
  // gets CSeq 1.
  return Dialog{std::nullopt,
                std::nullopt,
                uri("sip:alice@example.com"),
                uri("sip:bob@example.com"),
                uri("sip:192.0.2.9;transport=tcp"),
                DialogId::of("call-1", "lt", remote_tag),
                std::move(route_set),
                false,
                DialogState::Confirmed};
}

TEST(DialogId, Equality) {
  struct Case {
    DialogId a, b;
    bool equal;
    const char* name;
  };
  // The rows on unequal bytes guard against folding by the 0x20 bit alone. The last bytes of Ä and
  // ä, 0x84 and 0xa4, differ by just that bit, and so do @ and ` and also [ and {, which sit next
  // to the letter ranges. None of these pairs may count as equal.
  const Case cases[] = {
      {DialogId::of("c", "AbC", "x"), DialogId::of("c", "abc", "x"), true, "local tags fold case"},
      {DialogId::of("c", "t", "XyZ"), DialogId::of("c", "t", "xyz"), true, "remote tags fold case"},
      {DialogId::of("AbC", "t", "x"), DialogId::of("abc", "t", "x"), false, "Call-IDs keep case"},
      {DialogId::of("c", "t", "x"), DialogId::of("c", "t", std::nullopt), false, "remote tag on one side"},
      {DialogId::of("c", "t", std::nullopt), DialogId::of("c", "t", std::nullopt), true, "no remote tags"},
      {DialogId::of("c", "t\xc3\x84", "x"), DialogId::of("c", "t\xc3\xa4", "x"), false, "only ASCII folds"},
      {DialogId::of("c", "ABCDEFGHIJKLMNOPQRSTUVWXYZ-09", "Zz.A"),
       DialogId::of("c", "abcdefghijklmnopqrstuvwxyz-09", "zZ.a"), true, "every letter folds, past eight bytes"},
      {DialogId::of("c", "t@[", "x"), DialogId::of("c", "t`{", "x"), false, "the bytes beside the letters keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // A view compares and hashes as the id it is read from.
    EXPECT_EQ(DialogIdEqual()(c.a.view(), c.b), c.equal);
    EXPECT_EQ(DialogIdEqual()(c.a, c.b.view()), c.equal);
    // Equal ids must hash alike or a lookup would miss them. For unequal ids nothing is asked of
    // the hash, as two of them may share one.
    if (c.equal) {
      EXPECT_EQ(DialogIdHash()(c.a), DialogIdHash()(c.b));
      EXPECT_EQ(DialogIdHash()(c.a.view()), DialogIdHash()(c.b));
    }
  }
}


// The hash reads texts a word at a time with a short last word: at every
// length from 0 to 40 bytes (whole words, a short tail, none), tags that
// differ only in letter case hash alike, and a Call-ID changed in any one
// byte hashes apart (each word's step is a bijection of the hash state, so
// one changed word always shows). 41 lengths, 820 changed positions.
TEST(DialogId, HashAtEveryLengthAndPosition) {
  size_t lengths = 0, positions = 0;
  for (size_t length = 0; length <= 40; ++length) {
    std::string upper, lower, call;
    // The letters run through the alphabet and start again, so at length 40 the tags hold A to Z
    // followed by A to N.
    for (size_t i = 0; i < length; ++i) {
      upper.push_back(static_cast<char>('A' + i % 26));
      lower.push_back(static_cast<char>('a' + i % 26));
      call.push_back(static_cast<char>('0' + i % 10));
    }
    const DialogIdView folded{call, upper, std::string_view(upper)};
    const DialogIdView plain{call, lower, std::string_view(lower)};
    // Both tags differ in case at once, while the Call-ID is the same text, so a hash that did not
    // fold would show here at any length above 0.
    EXPECT_EQ(DialogIdHash()(folded), DialogIdHash()(plain)) << length;
    const size_t base = DialogIdHash()(plain);
    for (size_t at = 0; at < length; ++at) {
      std::string changed = call;
      // The Call-ID is made of digits, so x differs from whatever stood at that position and every
      // round tests a real change.
      changed[at] = 'x';
      EXPECT_NE(DialogIdHash()(DialogIdView{changed, lower, std::string_view(lower)}), base)
          << "length " << length << ", byte " << at;
      ++positions;
    }
    ++lengths;
  }
  // The counts prove that the loops covered the whole range: 41 lengths, and 0 + 1 + ... + 40 =
  // 820 positions. A narrowed loop would otherwise pass unnoticed.
  EXPECT_EQ(lengths, 41u);
  EXPECT_EQ(positions, 820u);
}


// Each text of an id is held on its own: one kept past the id (as the tables
// keep a dialog's Call-ID) still reads its bytes, texts too long to sit
// inside a string object included; an empty remote tag is a tag, not none.
TEST(DialogId, TextsOutliveTheirId) {
  const std::string call = "a84b4c76e66710-call-id-longer-than-a-short-string";
  const std::string local = "1928301774-local-tag-longer-than-sixteen";
  const std::string remote = "a6c85cf-remote-tag-longer-than-sixteen";
  SharedText kept_call, kept_local, kept_remote;
  {
    // The id is destroyed at the end of this block. The three handles copied from it must each
    // keep their own text alive, which the reads after the block check.
    DialogId id = DialogId::of(call, local, remote);
    kept_call = id.call_id;
    kept_local = id.local_tag;
    kept_remote = id.remote_tag;
  }
  ASSERT_TRUE(kept_call && kept_local && kept_remote);
  EXPECT_EQ(*kept_call, call);
  EXPECT_EQ(*kept_local, local);
  EXPECT_EQ(*kept_remote, remote);

  DialogId empty_remote = DialogId::of("c", "t", "");
  ASSERT_TRUE(empty_remote.remote_tag_text());
  EXPECT_EQ(*empty_remote.remote_tag_text(), "");
  EXPECT_FALSE(DialogId::of("c", "t", std::nullopt).remote_tag);
  // If the two compared equal, a dialog whose peer sent an empty tag could be mistaken for one
  // whose peer sent no tag.
  EXPECT_FALSE(empty_remote == DialogId::of("c", "t", std::nullopt));
}
TEST(PrepareRequest, CseqRule) {
  struct Case {
    std::optional<uint32_t> before;
    std::optional<uint32_t> sent;  // none: SequenceExhausted
  };
  // The number after 2147483646 is 2147483647, or 2^31 - 1, the highest that may be sent. A dialog
  // already there, or above it as in the last row, is refused; the count never wraps back to a low
  // value.
  const Case cases[] = {
      {std::nullopt, 1}, {1, 2}, {2147483646u, 2147483647u}, {2147483647u, std::nullopt}, {4000000000u, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before ? std::to_string(*c.before) : "empty");
    Dialog dialog = make_dialog();
    dialog.local_cseq = c.before;
    auto fields = prepare_request(dialog, sip::Method::Bye);
    if (c.sent) {
      ASSERT_TRUE(fields);
      EXPECT_EQ(fields->cseq, *c.sent);
      // The number sent is also the one stored, so the next request continues from it. On refusal
      // the stored value stays as it was.
      EXPECT_EQ(dialog.local_cseq, c.sent);
    } else {
      ASSERT_FALSE(fields);
      EXPECT_EQ(fields.error().text(), "local sequence number exhausted");
      EXPECT_EQ(dialog.local_cseq, c.before);
    }
  }
  for (sip::Method method : {sip::Method(sip::Method::Ack), sip::Method(sip::Method::Cancel)}) {
    Dialog dialog = make_dialog();
    auto refused = prepare_request(dialog, method);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "ACK and CANCEL are built from the request they answer");
    // The refusal comes before a number is taken: the dialog still has none, so the next proper
    // request does not skip one.
    EXPECT_FALSE(dialog.local_cseq);
  }
}

TEST(PrepareRequest, Routing) {
  struct Case {
    std::vector<std::string> route_set;
    std::string request_uri;
    std::vector<std::string> routes;
  };
  // The first route decides. With lr in any letter case, with or without a value, the remote
  // target stays in the Request-URI and all routes are sent. Without lr the first route moves into
  // the Request-URI and the target goes to the end: p1, p2;lr gives Request-URI p1 and the routes
  // p2;lr, target. The last row shows that the method parameter and the header part are dropped
  // when a route becomes the Request-URI.
  const Case cases[] = {
      {{}, "sip:192.0.2.9;transport=tcp", {}},
      {{"sip:p1;lr", "sip:p2;lr"}, "sip:192.0.2.9;transport=tcp", {"<sip:p1;lr>", "<sip:p2;lr>"}},
      {{"sip:p1", "sip:p2;lr"}, "sip:p1", {"<sip:p2;lr>", "<sip:192.0.2.9;transport=tcp>"}},
      {{"sip:p1;LR"}, "sip:192.0.2.9;transport=tcp", {"<sip:p1;LR>"}},
      {{"sip:p1;lr=on"}, "sip:192.0.2.9;transport=tcp", {"<sip:p1;lr=on>"}},
      {{"sip:p1;method=INVITE?X=1"}, "sip:p1", {"<sip:192.0.2.9;transport=tcp>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route_set.empty() ? "no routes" : c.route_set.front());
    Dialog dialog = make_dialog(c.route_set);
    auto fields = prepare_request(dialog, sip::Method::Info);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->request_uri.text(), c.request_uri);
    EXPECT_EQ(fields->routes, c.routes);
    EXPECT_EQ(fields->method, "INFO");
    // The far end's tag goes with To and this end's with From, the reverse of a request received
    // in the same dialog.
    EXPECT_EQ(fields->to, "<sip:bob@example.com>;tag=rt");
    EXPECT_EQ(fields->from, "<sip:alice@example.com>;tag=lt");
    EXPECT_EQ(*fields->call_id, "call-1");
  }
  // Without a remote tag the To field ends after the URI; an empty ;tag= must not be written.
  Dialog untagged = make_dialog({}, std::nullopt);
  EXPECT_EQ(prepare_request(untagged, sip::Method::Update)->to, "<sip:bob@example.com>");
}

TEST(PrepareAck, CarriesTheInvitesCseqAndCredentials) {
  Dialog dialog = make_dialog({"sip:p1;lr"});
  // The INVITE went out as 7 and the UPDATE below takes 8, so the dialog's counter has moved on
  // before the ACK is built. An ACK numbered from the counter would no longer match its INVITE.
  dialog.local_cseq = 7;
  ASSERT_TRUE(prepare_request(dialog, sip::Method::Update));  // CSeq 8
  auto invite = message(
      "INVITE sip:bob@example.com SIP/2.0\r\nProxy-Authorization: Digest p1\r\nAuthorization: Digest a1\r\n"
      "CSeq: 7 INVITE\r\nProxy-Authorization: Digest p2\r\nContent-Length: 0\r\n\r\n");
  auto ack = prepare_ack(dialog, invite);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->cseq, 7u);
  EXPECT_EQ(ack->method, "ACK");
  // Building an ACK spends no number, so the counter still stands at the UPDATE's 8.
  EXPECT_EQ(dialog.local_cseq, 8u);
  // The credentials are copied by kind, not in message order: Authorization comes first although
  // it stood second in the INVITE, and the two Proxy-Authorization values keep their order among
  // themselves.
  ASSERT_EQ(ack->extra.size(), 3u);
  EXPECT_EQ(ack->extra[0].kind, sip::HeaderKind(sip::HeaderKind::Authorization));
  EXPECT_EQ(ack->extra[0].value, "Digest a1");
  EXPECT_EQ(ack->extra[1].value, "Digest p1");
  EXPECT_EQ(ack->extra[2].value, "Digest p2");
  EXPECT_EQ(ack->routes, std::vector<std::string>{"<sip:p1;lr>"});

  // With two CSeq lines there is no telling which number to acknowledge, so the ACK is refused
  // instead of using the first.
  auto two = message("INVITE sip:b@h SIP/2.0\r\nCSeq: 7 INVITE\r\nCSeq: 8 INVITE\r\nContent-Length: 0\r\n\r\n");
  auto refused = prepare_ack(dialog, two);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "dialog field: header field appears more than once");
}

TEST(BuildRequestHeaders, EntriesInOrderAndWritable) {
  Dialog dialog = make_dialog({"sip:p1;lr"});
  auto invite = message("INVITE sip:b@h SIP/2.0\r\nAuthorization: Digest a1\r\nCSeq: 3 INVITE\r\n"
                        "Content-Length: 0\r\n\r\n");
  auto ack = prepare_ack(dialog, invite);
  ASSERT_TRUE(ack);
  sip::RequestDraft draft = build_request_headers(*ack);
  EXPECT_TRUE(draft.method.is(sip::Method::Ack));
  // Four entries are fixed, From, To, Call-ID and CSeq, and the one route and the one credential
  // follow them. Via and Max-Forwards are not among them and must be added before the draft is
  // written.
  ASSERT_EQ(draft.message.headers.size(), 6u);
  EXPECT_EQ(draft.message.headers[0].kind, sip::HeaderKind(sip::HeaderKind::From));
  EXPECT_EQ(draft.message.headers[3].kind, sip::HeaderKind(sip::HeaderKind::CSeq));
  EXPECT_EQ(draft.message.headers[4].kind, sip::HeaderKind(sip::HeaderKind::Route));
  EXPECT_EQ(draft.message.headers[5].kind, sip::HeaderKind(sip::HeaderKind::Authorization));
  draft.message.push_text(sip::HeaderKind::Via, "SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKack");
  draft.message.push_max_forwards(70);
  auto written = sip::write_request(draft);
  ASSERT_TRUE(written) << written.error().text();
  // Via and Max-Forwards were pushed last but are written near the top, so the order on the wire
  // comes from the serialiser and not from the draft. Content-Length was never pushed; the writer
  // adds it.
  EXPECT_EQ(written->bytes(),
            "ACK sip:192.0.2.9;transport=tcp SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKack\r\nRoute: <sip:p1;lr>\r\nMax-Forwards: 70\r\n"
            "From: <sip:alice@example.com>;tag=lt\r\nTo: <sip:bob@example.com>;tag=rt\r\nCall-ID: call-1\r\n"
            "CSeq: 3 ACK\r\nAuthorization: Digest a1\r\nContent-Length: 0\r\n\r\n");
}

// An extension method's draft names it in the CSeq after the draft moved:
// the draft's own Method text goes along with the move, the CSeq's does not.
TEST(BuildRequestHeaders, ExtensionMethodSurvivesAMovedDraft) {
  Dialog dialog = make_dialog();
  auto fields = prepare_request(dialog, *sip::Method::parse("FOO"));
  ASSERT_TRUE(fields);
  sip::RequestDraft built = build_request_headers(*fields);
  // The CSeq entry has to hold the method name in a way that stays good when the draft changes
  // place. A view into the old draft's method text could dangle here.
  sip::RequestDraft draft = std::move(built);
  draft.message.push_text(sip::HeaderKind::Via, "SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKfoo");
  draft.message.push_max_forwards(70);
  auto written = sip::write_request(draft);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_TRUE(written->bytes().starts_with("FOO sip:192.0.2.9;transport=tcp SIP/2.0\r\n"));
  // The dialog had no sequence number, so this first request is number 1.
  EXPECT_EQ(*sip::first_header_value(*written, sip::HeaderKind::CSeq), "1 FOO");
}

DialogSlot owned_slot(Dialog dialog) {
  // The id is copied before the dialog is moved into the slot. Reading it in the initialiser after
  // the move would take it from an emptied object.
  DialogId id = dialog.id;
  return DialogSlot{{}, std::move(dialog), {}, {}, {}, {}, id, 0, {}};
}

TEST(DialogTable, HandlesAndGenerations) {
  DialogTable table;
  Dialog first = make_dialog();
  DialogHandle a = table.insert_slot(owned_slot(first));
  // Storing and indexing are two steps: insert_slot gives the handle, and find() relies on the
  // index entry made here. A slot without that step can be reached by its handle but not by its
  // id.
  table.index_dialog(first.id, a);
  EXPECT_EQ(a.debug_text(), "dialog#0.0");
  EXPECT_EQ(table.find(DialogId::of("call-1", "LT", "RT")), a);
  auto info = table.snapshot(a);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info->call_id, "call-1");
  EXPECT_EQ(info->remote_target.text(), "sip:192.0.2.9;transport=tcp");
  // Removal also clears the index entry, so find() by id no longer answers. Doing it twice is
  // harmless: the second call reports that nothing was there.
  ASSERT_TRUE(table.remove_slot(a));
  EXPECT_FALSE(table.remove_slot(a));
  EXPECT_FALSE(table.snapshot(a));
  EXPECT_FALSE(table.find(first.id));
  DialogHandle reused = table.insert_slot(owned_slot(make_dialog()));
  // The new dialog takes slot 0 again with the generation raised to 1. The old handle 0.0
  // therefore stays invalid and cannot reach the dialog that now sits in its place.
  EXPECT_EQ(reused, (DialogHandle{0, 1}));
  EXPECT_FALSE(table.get(a));
  EXPECT_TRUE(table.get(reused));
  // A slot freed at the last generation is never handed out again.
  ASSERT_TRUE(table.remove_slot(reused));
  // The generation is set by hand, since reaching the last one by removing and inserting would
  // take over four billion rounds.
  table.slots_for_test().set_generation_for_test(0, UINT32_MAX);
  DialogHandle last = table.insert_slot(owned_slot(make_dialog()));
  EXPECT_EQ(last, (DialogHandle{0, UINT32_MAX}));
  ASSERT_TRUE(table.remove_slot(last));
  // Another use of slot 0 would have to wrap its generation to 0 and make the very first handle
  // valid again. The slot is retired, and the table opens slot 1.
  EXPECT_EQ(table.insert_slot(owned_slot(make_dialog())), (DialogHandle{1, 0}));
}

// A received request names the dialog whose local tag is its To tag and
// whose remote tag is its From tag, tags in any letter case.
TEST(DialogTable, FindsTheDialogARequestNames) {
  DialogTable table;
  Dialog held = make_dialog();
  DialogHandle handle = table.insert_slot(owned_slot(held));
  table.index_dialog(held.id, handle);
  struct Case {
    const char* from;
    const char* to;
    const char* call_id;
    bool found;
  };
  // The third row has the tags swapped, as if this end had sent the request, and must find
  // nothing. The last row differs in the Call-ID's letter case alone, which counts, unlike the
  // case of the tags in the second row.
  const Case cases[] = {
      {"<sip:b@x>;tag=rt", "<sip:a@x>;tag=lt", "call-1", true},
      {"<sip:b@x>;tag=RT", "<sip:a@x>;tag=Lt", "call-1", true},
      {"<sip:b@x>;tag=lt", "<sip:a@x>;tag=rt", "call-1", false},
      {"<sip:b@x>", "<sip:a@x>;tag=lt", "call-1", false},
      {"<sip:b@x>;tag=rt", "<sip:a@x>", "call-1", false},
      {"<sip:b@x>;tag=rt", "<sip:a@x>;tag=lt", "CALL-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " / " + c.to + " / " + c.call_id);
    sip::RawMessage request = message(std::string("BYE sip:a@x SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n") +
                                      "From: " + c.from + "\r\nTo: " + c.to + "\r\nCall-ID: " + c.call_id +
                                      "\r\nCSeq: 2 BYE\r\n\r\n");
    auto expected = DialogId::from_request(request);
    // The lookup straight from the request must agree with the longer way of building an id first
    // and looking that up. Where no id can be built, as without a To tag, the answer is none.
    EXPECT_EQ(table.find_for_request(request), expected ? table.find(*expected) : std::nullopt);
    EXPECT_EQ(table.find_for_request(request).has_value(), c.found);
  }
}

TEST(DialogTable, SetsReservationsAndOccupancy) {
  DialogTable table;
  auto invite = message("INVITE sip:b@h SIP/2.0\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
  SlotHandle transaction{4, 2};
  // The set is filed under the INVITE's transaction and holds one reservation, which stands for
  // the dialog the call may yet produce.
  SlotHandle set = table.insert_early(invite, false, transaction);
  EXPECT_EQ(table.set_of_invite(transaction), set);
  EXPECT_EQ(table.reservations(), 1u);
  EXPECT_EQ(dialog_occupancy(table, 0), 1u);  // counted before any dialog exists
  // The second argument is added to the table's own count: 1 reservation + 2 = 3.
  EXPECT_EQ(dialog_occupancy(table, 2), 3u);

  // The first dialog of the set takes the reservation's place.
  Dialog early = make_dialog();
  // Here the dialog lives in the set and the slot below merely refers to it by the set's index and
  // generation. The test does by hand the steps that go together: add the dialog, count it as
  // held, release the reservation, then insert and index the slot.
  table.set_mut(set)->dialogs.push_back(SetDialog{early, std::nullopt});
  table.set_mut(set)->dialogs_held = 1;
  // Without this release the call would be counted twice, once as a reservation and once as a
  // dialog, and the occupancy below would be 2.
  table.release_reservation(set);
  DialogHandle handle = table.insert_slot(DialogSlot{{}, InSet{set.index, set.generation}, {}, {}, {}, {}, early.id, 0, {}});
  table.index_dialog(early.id, handle);
  EXPECT_EQ(dialog_occupancy(table, 0), 1u);
  EXPECT_EQ(table.get(handle)->id, early.id);

  auto ack = message("ACK sip:b@h SIP/2.0\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
  endpoint::RequestTarget target{*util::SocketAddress::parse("192.0.2.9:5060"), std::nullopt, 1,
                                 sip::TransportProtocol::Udp};
  // One call writes to two places: the ACK goes to the dialog's entry in the set, the address it
  // was sent to goes into the slot.
  table.record_ack(handle, ack, target);
  EXPECT_TRUE(table.set(set)->dialogs[0].sent_ack);
  EXPECT_EQ(table.slot(handle)->ack_target, target);
  // Called on the set itself, the dialog is looked for by id, and an unknown one is reported as an
  // error instead of being dropped.
  auto missing = table.set_mut(set)->record_ack(DialogId::of("other", "lt", "rt"), ack);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no dialog of that name here");

  // Forgetting the last dialog while the INVITE lives without a final
  // response takes the reservation back.
  ASSERT_TRUE(table.remove_slot(handle));
  // The INVITE can still produce another dialog, so its place has to stay counted. The set itself
  // also stays, for a later response to find.
  EXPECT_EQ(table.reservations(), 1u);
  EXPECT_TRUE(table.set(set));
  // Once the transaction is gone the set goes with its last dialog.
  table.set_mut(set)->transaction.reset();
  // The reservation that the last removal took back is released by hand here, so the final
  // occupancy of 0 depends on the dialog alone.
  table.release_reservation(set);
  DialogHandle again = table.insert_slot(DialogSlot{{}, InSet{set.index, set.generation}, {}, {}, {}, {}, early.id, 0, {}});
  table.set_mut(set)->dialogs_held = 1;
  ASSERT_TRUE(table.remove_slot(again));
  // With no transaction and no dialog left, nothing can use the set. Its handle stops resolving
  // and the table counts no live set.
  EXPECT_FALSE(table.set(set));
  EXPECT_EQ(table.live_sets(), 0u);
  EXPECT_EQ(dialog_occupancy(table, 0), 0u);
}

TEST(Errors, Texts) {
  // An error that wraps one from the SIP layer puts its own short prefix before that layer's text,
  // so the message tells both where the fault arose and what it was.
  EXPECT_EQ(DialogError::field(sip::HeaderError::UnexpectedRepeat).text(),
            "dialog field: header field appears more than once");
  EXPECT_EQ(DialogError::uri(sip::UriError::NotUtf8).text(), "dialog URI: not UTF-8");
  struct Text {
    // The string owns its text, since the error objects that the rows are built from are
    // temporaries and are gone before the loop below reads them.
    std::string actual;
    const char* expected;
  };
  const Text texts[] = {
      {DialogError(DialogError::MissingTag).text(), "no tag on our side of the dialog"},
      {DialogError(DialogError::WrongKind).text(), "request where a response was expected, or the reverse"},
      {DialogError(DialogError::NotDialogCreating).text(), "response does not establish a dialog"},
      {DialogError(DialogError::NoRemoteTarget).text(), "no Contact to take the remote target from"},
      {DialogError(DialogError::NotItsOwnRequest).text(), "ACK and CANCEL are built from the request they answer"},
      {DialogError(DialogError::SequenceExhausted).text(), "local sequence number exhausted"},
      {DialogError(DialogError::NoSuchDialog).text(), "no dialog of that name here"},
      {AckError(AckError::NoSuchDialog).text(), "no such dialog"},
      {AckError(AckError::NotOurCall).text(), "this end did not place the call"},
      {AckError(AckError::NotAnswered).text(), "nothing to acknowledge yet"},
      {AckError(AckError::AlreadyAcknowledged).text(), "already acknowledged"},
      {RespondError(RespondError::NoSuchTransaction).text(), "no such transaction"},
      {RespondError::build(sip::BuildError::missing_field("Via")).text(),
       "cannot build the response: Via is required"},
      {RespondError(RespondError::TooLate).text(), "the transaction has already answered"},
      {RespondError(RespondError::MustBeReliable).text(), "this INVITE requires 100rel"},
      {RespondError(RespondError::NotProvisional).text(), "only 101 to 199 may be sent reliably"},
      {RespondError(RespondError::NotOffered).text(), "the far end did not offer 100rel"},
      {RespondError(RespondError::StillUnacknowledged).text(), "the previous reliable response is unacknowledged"},
  };
  for (const auto& t : texts) EXPECT_EQ(t.actual, t.expected);
  // debug_text() gives the enumerator's name, while text() gives the sentence for people. Both
  // dialog and ACK errors have a NoSuchDialog with different sentences, so the type matters when
  // reading one.
  EXPECT_EQ(AckError(AckError::NotOurCall).debug_text(), "NotOurCall");
  EXPECT_EQ(RespondError(RespondError::TooLate).debug_text(), "TooLate");
}

}  // namespace
}  // namespace tavrin::dialog
