// The conference focus role of a call: what the far end's Contact says of
// it (isfocus in any case, with or without a value; no Contact or "*" keeps
// what was known), the conference subscription at its URI and its
// refusals, and this end declaring itself the focus on its Contact.
#include <gtest/gtest.h>

#include <string>

#include "../session_changes/session_fixture.hpp"
#include "ua/agent_focus.hpp"

namespace tavrin::ua::test {
namespace {

// A request of bob's in the call's dialog with the header lines given.
sip::RawMessage bob_says(const ConfirmedCall& call, const std::string& lines) {
  std::string text = "UPDATE sip:alice@192.0.2.10:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bKf\r\n"
                     "From: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>;tag=" +
                     call.alice_tag + "\r\nCall-ID: " + call.call_id + "\r\nCSeq: 5 UPDATE\r\n" + lines +
                     "Content-Length: 0\r\n\r\n";
  return sip::RawMessage::parse_owned(text).value();
}

TEST(ConferenceFocus, ContactSaysWhetherTheFarEndIsAFocus) {
  UserAgent agent = make_agent();
  ConfirmedCall call = confirmed_call(agent, at_ms(0));
  struct Step {
    const char* name;
    std::string lines;
    std::optional<std::string> focus;  // after the step
  };
  const Step steps[] = {
      {"plain Contact", "Contact: <sip:bob@192.0.2.2:5060>\r\n", std::nullopt},
      {"isfocus", "Contact: <sip:conf1@192.0.2.2:5060>;isfocus\r\n", "sip:conf1@192.0.2.2:5060"},
      {"no Contact keeps it", "", "sip:conf1@192.0.2.2:5060"},
      {"the wildcard keeps it", "Contact: *\r\n", "sip:conf1@192.0.2.2:5060"},
      {"an unreadable Contact keeps it", "Contact: <sip:conf9@192.0.2.2\r\n", "sip:conf1@192.0.2.2:5060"},
      {"any case, with a value, replaces it", "Contact: \"Room\" <sip:conf2@192.0.2.2>;IsFocus=yes;expires=60\r\n",
       "sip:conf2@192.0.2.2"},
      {"a URI parameter is not the feature", "Contact: <sip:conf3@192.0.2.2;isfocus>\r\n", std::nullopt},
      {"upper case", "Contact: <sip:conf4@192.0.2.2>;ISFOCUS\r\n", "sip:conf4@192.0.2.2"},
      {"an isfocus Contact that does not read keeps it", "Contact: <sip:conf5@192.0.2.2:99999>;isfocus\r\n",
       "sip:conf4@192.0.2.2"},
      {"a Contact without the word forgets it", "Contact: <sip:bob@192.0.2.2:5060>;expires=60\r\n", std::nullopt},
      {"the word in a compact Contact", "m: <sip:conf6@192.0.2.2>;isFOCUS\r\n", "sip:conf6@192.0.2.2"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    agent.note_remote_focus(call.id, bob_says(call, step.lines));
    EXPECT_EQ(conference_uri(agent, call.id), step.focus);
  }
  EXPECT_EQ(conference_uri(agent, call.id + 100), std::nullopt) << "no such call";
}

TEST(ConferenceFocus, AllowListingUpdateIsNotedCaseSensitively) {
  struct Row {
    const char* allow;
    bool noted;
  };
  const Row rows[] = {{"Allow: INVITE, ACK, update\r\n", false},
                      {"Allow: INVITE, ACK\r\nAllow: BYE,  UPDATE \r\n", true},
                      {"", false},
                      {"Allow: UPDATE\r\n", true},
                      {"Allow: INVITE,\tUPDATE\t,BYE\r\n", true},
                      {"Allow: X-UPDATE, UPDATES, UPDATE-X\r\n", false},
                      {"Allow: X-UPDATE, UPDATES,UPDATE\r\n", true},
                      {"Allow: INVITE, \"BYE, UPDATE\"\r\n", false},
                      {"Allow: \"BYE\", UPDATE\r\n", true},
                      {"Allow: INVITE, <UPDATE>\r\n", false},
                      // Lists longer than one sixteen-byte step, the mark past it.
                      {"Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, UPDATE\r\n", true},
                      {"Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, <UPDATE>\r\n", false},
                      {"Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, \"INFO, UPDATE\"\r\n", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.allow);
    UserAgent agent = make_agent();
    ConfirmedCall call = confirmed_call(agent, at_ms(0));
    agent.find_call(call.id)->update_allowed = false;
    agent.note_remote_focus(call.id, bob_says(call, row.allow));
    EXPECT_EQ(agent.call(call.id)->update_allowed, row.noted);
  }
}

TEST(ConferenceFocus, SubscribesToTheConferenceAtTheFocusUri) {
  UserAgent agent = make_agent();
  AccountId account = agent.add_account(account_to());
  ConfirmedCall call = confirmed_call(agent, at_ms(0));
  agent.find_call(call.id)->account = account;

  auto refused = subscribe_conference(agent, call.id, at_ms(10));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AgentErrorKind::NotAFocus);
  EXPECT_EQ(refused.error().text(), "the far end of the call did not say it is a conference focus");
  EXPECT_TRUE(drain_sent(agent).empty());

  agent.note_remote_focus(call.id, bob_says(call, "Contact: <sip:conf1@192.0.2.2:5060>;isfocus\r\n"));
  auto started = subscribe_conference(agent, call.id, at_ms(20));
  ASSERT_TRUE(started) << started.error().text();
  auto sent = sent_messages(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request_method()->text(), "SUBSCRIBE");
  EXPECT_EQ(std::string(sent[0].bytes()).substr(0, 44), "SUBSCRIBE sip:conf1@192.0.2.2:5060 SIP/2.0\r\n");
  EXPECT_EQ(sent[0].header(sip::HeaderKind(sip::HeaderKind::Event)), "conference");
  EXPECT_EQ(sent[0].header(sip::HeaderKind(sip::HeaderKind::Accept)), "application/conference-info+xml");
  EXPECT_EQ(sent[0].header(sip::HeaderKind(sip::HeaderKind::Expires)), "3600");
  EXPECT_EQ(agent.subscription(*started)->account, account);

  struct Refusal {
    const char* name;
    CallId call;
    std::optional<AccountId> account;
    const char* text;
  };
  const Refusal refusals[] = {
      {"no such call", call.id + 100, account, "no such call"},
      {"a call on no account", call.id, std::nullopt, "no such account"},
      {"the account removed", call.id, account + 50, "no such account"},
  };
  for (const Refusal& k : refusals) {
    SCOPED_TRACE(k.name);
    agent.find_call(call.id)->account = k.account;
    auto failed = subscribe_conference(agent, k.call, at_ms(30));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), k.text);
    EXPECT_TRUE(drain_sent(agent).empty());
  }
}

TEST(ConferenceFocus, SetFocusPutsOneIsfocusOnTheContactAndTakesItOff) {
  struct Row {
    const char* before;
    bool on;
    const char* after;
  };
  const Row rows[] = {
      {"", true, ";isfocus"},
      {";isfocus", true, ";isfocus"},
      {";isfocus", false, ""},
      {"", false, ""},
      {";+sip.src", true, ";+sip.src;isfocus"},
      {";isfocus;+sip.src", false, ";+sip.src"},
      {";isfocusx", true, ";isfocusx;isfocus"},
      {";isfocusx", false, ";isfocusx"},
  };
  UserAgent agent = make_agent();
  ConfirmedCall call = confirmed_call(agent, at_ms(0));
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.before) + (row.on ? " on" : " off"));
    agent.find_call(call.id)->contact_params = row.before;
    ASSERT_TRUE(set_focus(agent, call.id, row.on));
    EXPECT_EQ(agent.call(call.id)->contact_params, row.after);
  }
  // On twice, then off: the text it had before.
  agent.find_call(call.id)->contact_params = ";+sip.src";
  ASSERT_TRUE(set_focus(agent, call.id, true));
  ASSERT_TRUE(set_focus(agent, call.id, true));
  EXPECT_EQ(agent.call(call.id)->contact_params, ";+sip.src;isfocus");
  ASSERT_TRUE(set_focus(agent, call.id, false));
  EXPECT_EQ(agent.call(call.id)->contact_params, ";+sip.src");
  EXPECT_TRUE(drain_sent(agent).empty()) << "nothing is sent";
  auto missing = set_focus(agent, call.id + 100, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no such call");
}

}  // namespace
}  // namespace tavrin::ua::test
