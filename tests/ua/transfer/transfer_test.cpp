// Transfers on the wire between the agent (alice) and a scripted far end
// (bob, and carol for the referred call): the REFER this end sends, blind
// and attended, with bob's 202 and NOTIFYs read into TransferProgress and
// TransferDone and the hang-up after a success; bob's REFER accepted (202,
// the sipfrag NOTIFYs of the referred call, the INVITE with Replaces and
// Referred-By), refused, refreshed and run out; referrals outside a dialog.
#include <gtest/gtest.h>

#include "transfer_fixture.hpp"
#include "ua/agent_errors.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

const util::SocketAddress kCarol = addr("192.0.2.3:5060");
const std::string kCarolContact = "Contact: <sip:carol@192.0.2.3>\r\n";

std::string notify(UpCall& up, const std::string& state, const std::string& sipfrag,
                   const std::string& event = "refer") {
  return in_dialog(up, "NOTIFY", "Event: " + event + "\r\nSubscription-State: " + state + "\r\n",
                   "message/sipfrag;version=2.0", sipfrag);
}

void from(UserAgent& agent, const util::SocketAddress& source, const std::string& text, util::Instant now) {
  auto taken = agent.pump_input(endpoint::input::Datagram{source, kLocal, text, 0}, now);
  ASSERT_TRUE(taken) << taken.error().text();
}

// What went out, one word each: the status of a response, the method of a request.
std::vector<std::string> summary(const std::vector<Sent>& sent) {
  std::vector<std::string> out;
  for (const Sent& one : sent) {
    sip::RawMessage message = one.message();
    out.push_back(message.is_response() ? std::to_string(message.status()->value)
                                        : std::string(message.method_text()));
  }
  return out;
}

std::optional<Sent> first_request(const std::vector<Sent>& sent, std::string_view method) {
  for (const Sent& one : sent) {
    if (one.message().is_request() && one.message().method_text() == method) return one;
  }
  return std::nullopt;
}

// Bob answers every NOTIFY among what the agent sent with 200.
void answer_notifies(UserAgent& agent, const std::vector<Sent>& out, util::Instant now) {
  for (const Sent& sent : out) {
    if (sent.message().is_request() && sent.message().method_text() == "NOTIFY") {
      from_bob(agent, answer_text(sent, 200), now);
    }
  }
}

template <class T>
std::vector<T> take(UserAgent& agent) {
  return events_of<T>(drain_events(agent));
}

TEST(Transfer, BlindTransferReportsTheFarEndsNotifiesAndHangsUpAfterSuccess) {
  UserAgent agent = make_agent();
  UpCall up = up_call(agent);

  ASSERT_TRUE(agent.transfer(up.id, "sip:carol@example.com", at_ms(10)));
  auto sent = drain_sent(agent);
  ASSERT_EQ(summary(sent), std::vector<std::string>{"REFER"});
  sip::RawMessage refer = sent[0].message();
  EXPECT_EQ(refer.header(sip::HeaderKind::ReferTo), "<sip:carol@example.com>");
  EXPECT_EQ(refer.header(sip::HeaderKind::ReferredBy), "<sip:alice@example.com>");
  EXPECT_EQ(refer.header(sip::HeaderKind::Contact), "<sip:alice@192.0.2.10:5060>");
  const uint32_t refer_cseq = refer.cseq()->number;

  auto second = agent.transfer(up.id, "sip:dave@example.com", at_ms(11));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "the call is confirmed");

  from_bob(agent, answer_text(sent[0], 202), at_ms(20));
  EXPECT_TRUE(drain_events(agent).empty()) << "a 202 reports nothing";

  const std::string id = "refer;id=" + std::to_string(refer_cseq);
  from_bob(agent, notify(up, "active;expires=60", "SIP/2.0 100 Trying\r\n", id), at_ms(30));
  from_bob(agent, notify(up, "active;expires=60", "SIP/2.0 180 Ringing\r\n"), at_ms(31));
  // Unreadable status lines are answered and raise nothing.
  from_bob(agent, notify(up, "active", "SIP/2.0 99 Early\r\n"), at_ms(32));
  from_bob(agent, notify(up, "active", "HTTP/1.1 200 OK\r\n"), at_ms(33));
  EXPECT_EQ(summary(drain_sent(agent)), (std::vector<std::string>{"200", "200", "200", "200"}));
  // A NOTIFY naming another REFER is not this transfer's.
  from_bob(agent, notify(up, "active", "SIP/2.0 200 OK\r\n", "refer;id=999"), at_ms(34));
  EXPECT_EQ(summary(drain_sent(agent)), std::vector<std::string>{"481"});
  auto progress = take<agent_events::TransferProgress>(agent);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].status.value, 100);
  EXPECT_EQ(progress[1].status.value, 180);
  EXPECT_EQ(progress[1].call, up.id);

  from_bob(agent, notify(up, "terminated;reason=noresource", "SIP/2.0 200 OK\r\n", id), at_ms(40));
  EXPECT_EQ(summary(drain_sent(agent)), (std::vector<std::string>{"200", "BYE"}));
  auto done = take<agent_events::TransferDone>(agent);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status.value, 200);
  EXPECT_EQ(agent.call_state(up.id), static_cast<uint8_t>(CallState::Terminating));
}

TEST(Transfer, AFailedTransferLeavesTheCallUpAndFreeForAnother) {
  const struct {
    const char* name;
    uint16_t refer_answer;
    const char* final_sipfrag;  // none: the REFER itself fails
    uint16_t done;
  } cases[] = {
      {"REFER refused", 403, nullptr, 403},
      {"referred call busy", 202, "SIP/2.0 486 Busy Here\r\n", 486},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    UpCall up = up_call(agent);
    ASSERT_TRUE(agent.transfer(up.id, "sip:carol@example.com", at_ms(10)));
    Sent refer = drain_sent(agent).at(0);
    from_bob(agent, answer_text(refer, c.refer_answer), at_ms(20));
    if (c.final_sipfrag) from_bob(agent, notify(up, "terminated;reason=noresource", c.final_sipfrag), at_ms(30));
    auto done = take<agent_events::TransferDone>(agent);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status.value, c.done);
    EXPECT_FALSE(first_request(drain_sent(agent), "BYE"));
    EXPECT_EQ(agent.call_state(up.id), static_cast<uint8_t>(CallState::Confirmed));
    EXPECT_TRUE(agent.transfer(up.id, "sip:dave@example.com", at_ms(40))) << "no REFER is outstanding";
  }
}

TEST(Transfer, AttendedTransferNamesTheOtherCallsDialogWithReplaces) {
  UserAgent agent = make_agent();
  UpCall first = up_call(agent);
  UpCall second = up_call(agent);

  ASSERT_TRUE(agent.transfer_to(first.id, second.id, at_ms(10)));
  auto sent = drain_sent(agent);
  ASSERT_EQ(summary(sent), std::vector<std::string>{"REFER"});
  sip::RawMessage refer = sent[0].message();
  EXPECT_EQ(refer.call_id().value(), first.call_id) << "the REFER goes on the first call";
  std::string replaces = second.call_id + ";to-tag=b1;from-tag=" + second.local_tag;
  EXPECT_EQ(refer.header(sip::HeaderKind::ReferTo),
            "<sip:bob@192.0.2.2:5060?Replaces=" + percent_encode_unreserved(replaces) + ">");
  EXPECT_NE(refer.header(sip::HeaderKind::ReferTo)->find("%3Bto-tag%3Db1%3Bfrom-tag%3D"), std::string_view::npos);

  auto unknown = agent.transfer_to(first.id, 999, at_ms(11));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "no such call");
  CallId calling = outgoing_call(agent, at_ms(12));
  auto not_up = agent.transfer_to(second.id, calling, at_ms(13));
  ASSERT_FALSE(not_up);
  EXPECT_EQ(not_up.error().text(), "the call is calling");
}

// Bob's REFER in the call asking alice to call carol.
std::string bob_refers(UpCall& up, const std::string& extra = "") {
  return in_dialog(up, "REFER",
                   "Refer-To: <sip:carol@example.com?Replaces=x%3Bto-tag%3D1%3Bfrom-tag%3D2>\r\n"
                   "Referred-By: <sip:bob@example.com>\r\n" + extra);
}

PlaceRequest settings_to_carol(std::vector<std::pair<std::string, std::string>> headers = {}) {
  PlaceRequest settings = place_to("sip:unused@example.com");
  settings.headers = std::move(headers);
  settings.destination = kCarol;
  return settings;
}

TEST(Transfer, AcceptedReferPlacesTheCallAndReportsItsProgressBySipfrag) {
  UserAgent agent = make_agent();
  AccountId account = agent.add_account(account_to());
  UpCall up = up_call(agent, account);

  from_bob(agent, bob_refers(up), at_ms(10));
  const uint32_t refer_cseq = up.cseq;
  EXPECT_TRUE(drain_sent(agent).empty()) << "the REFER waits for the application";
  auto requested = take<agent_events::TransferRequested>(agent);
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].call, up.id);
  EXPECT_EQ(requested[0].target, "sip:carol@example.com");
  EXPECT_TRUE(requested[0].attended);

  // The REFER writes Replaces and Referred-By; the application may not.
  auto refused = agent.handle_refer_accept(up.id, nullptr, settings_to_carol({{"replaces", "y"}}), at_ms(20));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "cannot take the header field: Replaces is written by the stack itself, and a second line of it is a "
            "message the two ends read differently");
  EXPECT_TRUE(drain_sent(agent).empty());

  auto placed = agent.handle_refer_accept(up.id, nullptr, settings_to_carol({{"X-Tenant", "blue"}}), at_ms(30));
  ASSERT_TRUE(placed) << placed.error().text();
  auto sent = drain_sent(agent);
  ASSERT_EQ(summary(sent), (std::vector<std::string>{"202", "NOTIFY", "INVITE"}));
  sip::RawMessage first = sent[1].message();
  EXPECT_EQ(first.header(sip::HeaderKind::Event), "refer;id=" + std::to_string(refer_cseq));
  EXPECT_EQ(first.header(sip::HeaderKind::SubscriptionState), "active;expires=3600");
  EXPECT_EQ(first.header(sip::HeaderKind::ContentType), "message/sipfrag;version=2.0");
  EXPECT_EQ(first.body(), "SIP/2.0 100 Trying\r\n");
  sip::RawMessage invite = sent[2].message();
  EXPECT_EQ(sent[2].transmit.destination, kCarol);
  EXPECT_EQ(invite.request_uri_text(), "sip:carol@example.com");
  std::vector<std::string> fields;
  for (const auto& field : invite.headers()) {
    std::string name(invite.name_of(field));
    if (name == "X-Tenant" || name == "Replaces" || name == "Referred-By") {
      fields.push_back(name + ": " + std::string(invite.value_of(field)));
    }
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"X-Tenant: blue", "Replaces: x;to-tag=1;from-tag=2",
                                              "Referred-By: <sip:bob@example.com>"}));
  EXPECT_EQ(agent.call(*placed)->transfer_of, up.id);

  // A second answer finds nothing waiting.
  auto again = agent.reject_transfer(up.id, 603, at_ms(31));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "the call is confirmed");

  from(agent, kCarol, answer_text(sent[2], 183, kCarolContact), at_ms(1500));
  auto progress = drain_sent(agent);
  ASSERT_EQ(summary(progress), std::vector<std::string>{"NOTIFY"});
  EXPECT_EQ(progress[0].message().body(), "SIP/2.0 183 Session Progress\r\n");
  EXPECT_EQ(progress[0].message().header(sip::HeaderKind::SubscriptionState), "active;expires=3598")
      << "the time left of the subscription, in whole seconds";

  from(agent, kCarol, answer_text(sent[2], 200, kCarolContact), at_ms(2000));
  std::optional<Sent> last = first_request(drain_sent(agent), "NOTIFY");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->message().body(), "SIP/2.0 200 OK\r\n");
  EXPECT_EQ(last->message().header(sip::HeaderKind::SubscriptionState), "terminated;reason=noresource");
  EXPECT_FALSE(agent.call(*placed)->transfer_of) << "the subscription is over";
  EXPECT_TRUE(agent.referral_of(up.id)->finished);
}

TEST(Transfer, AReferredCallThatEndsWithoutAStatusReports408) {
  UserAgent agent = make_agent();
  UpCall up = up_call(agent, agent.add_account(account_to()));
  from_bob(agent, bob_refers(up), at_ms(10));
  auto placed = agent.handle_refer_accept(up.id, nullptr, settings_to_carol(), at_ms(20));
  ASSERT_TRUE(placed);
  drain_sent(agent);
  agent.end_call(*placed, CallEndReason::Unreachable, std::nullopt, std::nullopt);
  std::optional<Sent> final_notify = first_request(drain_sent(agent), "NOTIFY");
  ASSERT_TRUE(final_notify);
  EXPECT_EQ(final_notify->message().body(), "SIP/2.0 408 Request Timeout\r\n");
}

TEST(Transfer, ReferWithoutSubscriptionIsAnsweredWithReferSubFalseAndNeverNotified) {
  UserAgent agent = make_agent();
  UpCall up = up_call(agent, agent.add_account(account_to()));
  from_bob(agent, bob_refers(up, "Refer-Sub: false\r\n"), at_ms(10));
  auto placed = agent.handle_refer_accept(up.id, nullptr, settings_to_carol(), at_ms(20));
  ASSERT_TRUE(placed);
  auto sent = drain_sent(agent);
  ASSERT_EQ(summary(sent), (std::vector<std::string>{"202", "INVITE"}));
  EXPECT_EQ(sent[0].message().header(sip::HeaderKind::other("Refer-Sub")), "false");
  from(agent, kCarol, answer_text(sent[1], 200, kCarolContact), at_ms(30));
  EXPECT_FALSE(first_request(drain_sent(agent), "NOTIFY"));
}

TEST(Transfer, ReceivedRefersThatAreRefused) {
  const struct {
    const char* name;
    std::string refer_fields;
    bool second_refer;     // a second REFER while the first waits
    uint16_t rejected_with;  // 0: the application does not answer
    std::vector<std::string> wire;
    size_t requested;  // TransferRequested events raised
  } cases[] = {
      {"the application refuses with 603", "Refer-To: <sip:carol@example.com>\r\n", false, 603, {"603"}, 1},
      {"a second REFER while the first waits", "Refer-To: <sip:carol@example.com>\r\n", true, 0, {"491"}, 1},
      {"two Refer-To values", "Refer-To: <sip:carol@example.com>, <sip:dave@example.com>\r\n", false, 0, {"400"},
       0},
      {"a Replaces with a line feed", "Refer-To: <sip:carol@example.com?Replaces=a%0Ab>\r\n", false, 0, {"400"}, 0},
      {"a Referred-By with a control byte",
       "Refer-To: <sip:carol@example.com>\r\nReferred-By: <sip:a@b>\x01\r\n", false, 0, {"400"}, 0},
      {"a Referred-By with a DEL byte in a folded quoted name",
       "Refer-To: <sip:carol@example.com>\r\nReferred-By: \"A\x7F\"\r\n <sip:a@b>\r\n", false, 0, {"400"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    UpCall up = up_call(agent, agent.add_account(account_to()));
    from_bob(agent, in_dialog(up, "REFER", c.refer_fields), at_ms(10));
    if (c.second_refer) from_bob(agent, in_dialog(up, "REFER", c.refer_fields), at_ms(11));
    if (c.rejected_with) {
      ASSERT_TRUE(agent.reject_transfer(up.id, c.rejected_with, at_ms(12)));
      auto twice = agent.reject_transfer(up.id, c.rejected_with, at_ms(13));
      ASSERT_FALSE(twice);
      EXPECT_EQ(twice.error().text(), "the call is confirmed");
      EXPECT_FALSE(agent.referral_of(up.id));
    }
    EXPECT_EQ(summary(drain_sent(agent)), c.wire);
    EXPECT_EQ(take<agent_events::TransferRequested>(agent).size(), c.requested);
    if (c.requested == 0) {
      EXPECT_FALSE(agent.referral_of(up.id)) << "no subscription";
    }
  }
}

TEST(Transfer, RefreshingAndRunningOutTheImplicitSubscription) {
  UserAgent agent = make_agent();
  UpCall up = up_call(agent, agent.add_account(account_to()));
  from_bob(agent, bob_refers(up), at_ms(10));
  const std::string event = "Event: refer;id=" + std::to_string(up.cseq) + "\r\n";
  ASSERT_TRUE(agent.handle_refer_accept(up.id, nullptr, settings_to_carol(), at_ms(20)));
  auto accepted = drain_sent(agent);
  answer_notifies(agent, accepted, at_ms(21));
  Sent invite = *first_request(accepted, "INVITE");
  from(agent, kCarol, answer_text(invite, 180, kCarolContact), at_ms(30));
  answer_notifies(agent, drain_sent(agent), at_ms(31));

  from_bob(agent, in_dialog(up, "SUBSCRIBE", event + "Expires: 7200\r\n"), at_ms(1000));
  auto sent = drain_sent(agent);
  ASSERT_EQ(summary(sent), (std::vector<std::string>{"200", "NOTIFY"}));
  EXPECT_EQ(sent[0].message().header(sip::HeaderKind::Expires), "3600");
  EXPECT_EQ(sent[1].message().header(sip::HeaderKind::SubscriptionState), "active;expires=3600");
  EXPECT_EQ(sent[1].message().body(), "SIP/2.0 180 Ringing\r\n");
  from_bob(agent, answer_text(sent[1], 200), at_ms(1001));

  from_bob(agent, in_dialog(up, "SUBSCRIBE", "Event: refer;id=1\r\nExpires: 60\r\n"), at_ms(1002));
  EXPECT_EQ(summary(drain_sent(agent)), std::vector<std::string>{"403"}) << "another REFER's id";

  // The subscription runs out an hour after the refresh.
  agent.tick(at_ms(1000 + 3599'000));
  EXPECT_FALSE(first_request(drain_sent(agent), "NOTIFY"));
  agent.tick(at_ms(1000 + 3600'000));
  std::optional<Sent> last = first_request(drain_sent(agent), "NOTIFY");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->message().header(sip::HeaderKind::SubscriptionState), "terminated;reason=timeout");
  EXPECT_EQ(last->message().body(), "SIP/2.0 180 Ringing\r\n");

  from_bob(agent, in_dialog(up, "SUBSCRIBE", event + "Expires: 60\r\n"), at_ms(3700'000));
  EXPECT_EQ(summary(drain_sent(agent)), std::vector<std::string>{"403"}) << "finished";
}

TEST(Transfer, UnsubscribingEndsTheSubscriptionWithTheLastStatus) {
  UserAgent agent = make_agent();
  UpCall up = up_call(agent, agent.add_account(account_to()));
  from_bob(agent, bob_refers(up), at_ms(10));
  ASSERT_TRUE(agent.handle_refer_accept(up.id, nullptr, settings_to_carol(), at_ms(20)));
  Sent invite = *first_request(drain_sent(agent), "INVITE");
  from(agent, kCarol, answer_text(invite, 180, kCarolContact), at_ms(30));
  drain_sent(agent);
  from_bob(agent, in_dialog(up, "SUBSCRIBE", "Event: refer\r\nExpires: 0\r\n"), at_ms(40));
  auto sent = drain_sent(agent);
  ASSERT_EQ(summary(sent), (std::vector<std::string>{"200", "NOTIFY"}));
  EXPECT_EQ(sent[0].message().header(sip::HeaderKind::Expires), "0");
  EXPECT_EQ(sent[1].message().header(sip::HeaderKind::SubscriptionState), "terminated;reason=timeout");
  EXPECT_EQ(sent[1].message().body(), "SIP/2.0 180 Ringing\r\n");
  from(agent, kCarol, answer_text(invite, 200, kCarolContact), at_ms(50));
  EXPECT_FALSE(first_request(drain_sent(agent), "NOTIFY")) << "nothing after the final NOTIFY";
}

TEST(Transfer, AcceptingWithACallAlreadyAnsweredReportsItsSuccessAtOnce) {
  UserAgent agent = make_agent();
  UpCall up = up_call(agent, agent.add_account(account_to()));
  UpCall other = up_call(agent);
  from_bob(agent, bob_refers(up), at_ms(10));
  auto self = agent.accept_transfer_placed(up.id, up.id, at_ms(15));
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().text(), "the call is confirmed");
  ASSERT_TRUE(agent.accept_transfer_placed(up.id, other.id, at_ms(20)));
  auto sent = drain_sent(agent);
  ASSERT_EQ(summary(sent), (std::vector<std::string>{"202", "NOTIFY", "NOTIFY"}));
  EXPECT_EQ(sent[1].message().body(), "SIP/2.0 100 Trying\r\n");
  EXPECT_EQ(sent[2].message().body(), "SIP/2.0 200 OK\r\n");
  EXPECT_EQ(sent[2].message().header(sip::HeaderKind::SubscriptionState), "terminated;reason=noresource");
}

TEST(Transfer, ConsultationLinksBothCallsOnce) {
  UserAgent agent = make_agent();
  UpCall up = up_call(agent, agent.add_account(account_to()));
  auto consultation = agent.consult(up.id, settings_to_carol(), at_ms(10));
  ASSERT_TRUE(consultation) << consultation.error().text();
  EXPECT_EQ(agent.call(*consultation)->consulting_for, up.id);
  EXPECT_EQ(agent.call(up.id)->consultation, *consultation);
  auto again = agent.consult(up.id, settings_to_carol(), at_ms(11));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "the call is confirmed");
}

// A REFER outside any dialog from bob to alice's address of record.
std::string referral_text(int n, const std::string& user = "alice") {
  const std::string to = "<sip:" + user + "@example.com>";
  return "REFER sip:" + user + "@192.0.2.10:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bKref" +
         std::to_string(n) + "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.com>;tag=r" + std::to_string(n) +
         "\r\nTo: " + to + "\r\nCall-ID: referral-" + std::to_string(n) +
         "\r\nCSeq: 1 REFER\r\nContact: <sip:bob@192.0.2.2:5060>\r\nRefer-To: <sip:carol@example.com>\r\n"
         "Referred-By: <sip:bob@example.com>\r\nContent-Length: 0\r\n\r\n";
}

TEST(Transfer, ReferralsOutsideADialog) {
  UserAgent agent = make_agent();
  AccountId account = agent.add_account(account_to());
  agent.set_invite_rate(InviteLimiter::Rate::unlimited());

  from_bob(agent, referral_text(0), at_ms(0));
  EXPECT_EQ(summary(drain_sent(agent)), std::vector<std::string>{"403"}) << "referrals are off";

  agent.set_referrals(true);
  from_bob(agent, referral_text(1, "nobody"), at_ms(1));
  EXPECT_EQ(summary(drain_sent(agent)), std::vector<std::string>{"404"});
  for (int n = 2; n < 18; ++n) from_bob(agent, referral_text(n), at_ms(2));
  EXPECT_TRUE(drain_sent(agent).empty()) << "sixteen held";
  auto requested = take<agent_events::ReferralRequested>(agent);
  ASSERT_EQ(requested.size(), 16u);
  EXPECT_EQ(requested[0].account, account);
  EXPECT_EQ(requested[0].target, "sip:carol@example.com");
  EXPECT_EQ(requested[0].referred_by, "<sip:bob@example.com>");
  EXPECT_FALSE(requested[0].attended);
  from_bob(agent, referral_text(18), at_ms(3));
  EXPECT_EQ(summary(drain_sent(agent)), std::vector<std::string>{"486"}) << "the seventeenth";
  // Waiting referrals read 1; a number that names none reads 0.
  EXPECT_EQ(agent.referral_state(requested[0].referral), 1);
  EXPECT_EQ(agent.referral_state(requested[15].referral), 1);
  EXPECT_EQ(agent.referral_state(requested[15].referral + 1), 0);

  // One refused, one accepted; the other fourteen lapse after 64 x T1.
  ASSERT_TRUE(agent.reject_transfer(requested[0].referral, 603, at_ms(4)));
  EXPECT_EQ(summary(drain_sent(agent)), std::vector<std::string>{"603"});
  auto twice = agent.reject_transfer(requested[0].referral, 603, at_ms(5));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "no such call");
  EXPECT_EQ(agent.referral_state(requested[0].referral), 0) << "refused";

  auto placed = agent.handle_refer_accept(requested[1].referral, nullptr, settings_to_carol(), at_ms(6));
  ASSERT_TRUE(placed) << placed.error().text();
  auto sent = drain_sent(agent);
  ASSERT_EQ(summary(sent), (std::vector<std::string>{"202", "NOTIFY", "INVITE"}));
  EXPECT_EQ(sent[0].message().header(sip::HeaderKind::Contact), "<sip:alice@192.0.2.10:5060>");
  EXPECT_EQ(sent[1].message().call_id().value(), "referral-3") << "in the subscription's dialog";
  EXPECT_EQ(sent[1].message().header(sip::HeaderKind::Event), "refer;id=1");
  from(agent, kCarol, answer_text(sent[2], 180, kCarolContact), at_ms(7));
  answer_notifies(agent, drain_sent(agent), at_ms(8));
  from_bob(agent, answer_text(sent[1], 200), at_ms(8));
  EXPECT_EQ(agent.referral_state(requested[1].referral), 2) << "accepted, its subscription reporting";
  EXPECT_EQ(agent.referral_state(*placed), 0) << "the placed call is a call";

  agent.tick(at_ms(2 + 32'000));
  auto lapsed_wire = summary(drain_sent(agent));
  EXPECT_EQ(std::count(lapsed_wire.begin(), lapsed_wire.end(), "408"), 14);
  EXPECT_EQ(take<agent_events::ReferralLapsed>(agent).size(), 14u);

  from(agent, kCarol, answer_text(sent[2], 200, kCarolContact), at_ms(33'000));
  std::optional<Sent> last = first_request(drain_sent(agent), "NOTIFY");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->message().body(), "SIP/2.0 200 OK\r\n");
  EXPECT_EQ(agent.referral(requested[1].referral), nullptr) << "a finished referral is forgotten";
  EXPECT_EQ(agent.referral_state(requested[1].referral), 0);
  EXPECT_EQ(agent.referral_state(requested[2].referral), 0) << "lapsed";
}

}  // namespace
}  // namespace tavrin::ua
