// Redirecting an incoming call: the 3xx with its Contact list and q values,
// this end's Diversion value ahead of the INVITE's, the refusals, and the
// writers of q values and Diversion reasons.
#include <gtest/gtest.h>

#include "call_fixture.hpp"
#include "ua/call_redirection.hpp"

namespace tavrin::ua::test {
namespace {

TEST(CallRedirect, QValuesAndReasonsAsWritten) {
  const std::pair<uint16_t, const char*> q_values[] = {{1000, "1"},  {1500, "1"},    {500, "0.5"}, {250, "0.25"},
                                                       {125, "0.125"}, {0, "0.0"}, {10, "0.01"}, {1, "0.001"}};
  for (const auto& [thousandths, written] : q_values) EXPECT_EQ(qvalue_text(thousandths), written) << thousandths;

  const std::pair<const char*, const char*> reasons[] = {
      {"unconditional", "unconditional"},
      {"user-busy", "user-busy"},
      {"out of office", "\"out of office\""},
      {"say \"no\"\\", "\"say \\\"no\\\"\\\\\""},
      {"bell\x07", "\"bell\""},
  };
  for (const auto& [reason, written] : reasons) {
    Redirection redirection = *Redirection::create(302);
    redirection.set_reason(reason);
    EXPECT_EQ(redirection.diversion_value("sip:a@example.com"),
              std::string("<sip:a@example.com>;reason=") + written + ";counter=1")
        << reason;
  }
}

TEST(CallRedirect, RedirectionsAreBuiltFor300To399Only) {
  for (uint16_t status : {200, 299, 400, 600}) {
    auto refused = Redirection::create(status);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "a " + std::to_string(status) + " is not a redirection: those are 300 to 399");
  }
  ASSERT_TRUE(Redirection::create(300));
  ASSERT_TRUE(Redirection::create(399));
}

TEST(CallRedirect, The3xxNamesTheTargetsAndTheDiversions) {
  UserAgent agent = make_agent();
  std::string text = bob_request("INVITE", 1, "redirect-1", "", "z9hG4bKred1",
                                 "Diversion: <sip:first@example.com>;reason=user-busy;counter=1\r\n"
                                 "Diversion: <sip:second@example.com>;reason=no-answer\r\n");
  ASSERT_TRUE(agent.endpoint().handle_input(endpoint::input::Datagram{kBob, kLocal, text, 0}, at_ms(0)));
  std::optional<endpoint::events::IncomingInvite> invite;
  while (auto event = agent.endpoint().poll_event()) {
    if (auto* incoming = std::get_if<endpoint::events::IncomingInvite>(&*event)) invite = *incoming;
  }
  ASSERT_TRUE(invite);
  CallId id = incoming_call(agent, *invite, CallState::Ringing);
  agent.find_call(id)->extra_headers = {{"X-Tenant", "blue"}};
  drain_sent(agent);

  Redirection redirection = *Redirection::create(302);
  redirection.add_target("sip:carol@example.com", 1000);
  redirection.add_target("sip:dave@example.com;transport=tcp", 500);
  redirection.add_target("tel:+15551234", std::nullopt);
  redirection.set_reason("out of office");
  ASSERT_TRUE(agent.redirect_call(id, redirection, at_ms(10)));

  auto sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 1u);
  sip::RawMessage moved = sent[0].message();
  EXPECT_EQ(moved.status()->value, 302);
  EXPECT_EQ(moved.header(sip::HeaderKind::Contact),
            "<sip:carol@example.com>;q=1, <sip:dave@example.com;transport=tcp>;q=0.5, <tel:+15551234>");
  EXPECT_EQ(moved.headers_by_name("Diversion"),
            (std::vector<std::string_view>{"<sip:alice@example.com>;reason=\"out of office\";counter=1",
                                           "<sip:first@example.com>;reason=user-busy;counter=1",
                                           "<sip:second@example.com>;reason=no-answer"}));
  EXPECT_EQ(moved.header(sip::HeaderKind::other("X-Tenant")), "blue");
  auto ended = ended_events(agent);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
  EXPECT_EQ(ended[0].status, sip::StatusCode{302});
  EXPECT_EQ(agent.find_call(id), nullptr);
}

TEST(CallRedirect, Refusals) {
  UserAgent agent = make_agent();
  CallId incoming = incoming_call(agent, bob_invites(agent, "redirect-2", at_ms(0)), CallState::Ringing);
  CallId outgoing = outgoing_call(agent, at_ms(0));
  drain_sent(agent);

  auto empty = agent.redirect_call(incoming, *Redirection::create(302), at_ms(10));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "a 302 with no Contact to name is not a redirection");
  EXPECT_TRUE(drain_sent(agent).empty());

  Redirection somewhere = *Redirection::create(301);
  somewhere.add_target("sip:carol@example.com", std::nullopt);
  EXPECT_EQ(agent.redirect_call(999, somewhere, at_ms(10)).error().text(), "no such call");
  EXPECT_EQ(agent.redirect_call(outgoing, somewhere, at_ms(10)).error().text(), "the call is calling");
  EXPECT_TRUE(agent.find_call(incoming));

  // A 380 needs no target: it names an alternative service, not a place.
  ASSERT_TRUE(agent.redirect_call(incoming, *Redirection::create(380), at_ms(20)));
  auto sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message().status()->value, 380);
  EXPECT_EQ(sent[0].message().count_headers(sip::HeaderKind::Contact), 0u);
  // Without a reason no Diversion value of this end is written.
  EXPECT_EQ(sent[0].message().count_headers(sip::HeaderKind::other("Diversion")), 0u);
}

}  // namespace
}  // namespace tavrin::ua::test
