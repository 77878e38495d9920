// A call's INVITE sent again: after a 401 answered with the account's
// credentials (only under a realm the account answers: no digest leaves for
// any other), and after a 3xx whose Contact targets it follows in q order
// (never from sips: down to sip:).
#include <gtest/gtest.h>

#include "call_fixture.hpp"
#include "core/auth/credentials.hpp"

namespace tavrin::ua::test {
namespace {

const std::string kBobContact = "Contact: <sip:bob@192.0.2.2:5060>\r\n";

// Bob's answer, written as the account's server at 192.0.2.1 sends it.
void from_server(UserAgent& agent, const std::string& text, util::Instant now) {
  auto taken = agent.pump_input(endpoint::input::Datagram{kRegistrar, kLocal, text, 0}, now);
  ASSERT_TRUE(taken) << taken.error().text();
}

std::string challenge(std::string_view realm) {
  return "WWW-Authenticate: Digest realm=\"" + std::string(realm) + "\", nonce=\"n7\", algorithm=MD5\r\n";
}

TEST(OutgoingRetry, AChallengedInviteIsAnsweredOnlyUnderTheAccountsRealms) {
  struct Case {
    const char* name;
    std::vector<std::string> realms;  // the account's listed realms
    const char* challenged;
    bool answered;
  };
  const Case cases[] = {
      {"a listed realm", {"example.com"}, "example.com", true},
      {"a realm the account does not list", {"example.com"}, "far.example.org", false},
      {"no realm listed: the account's first challenge teaches its realm", {}, "example.com", true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Account owner = account_to().with_credentials(auth::Credentials::create("alice", "s3cret-pw"));
    if (!row.realms.empty()) owner = std::move(owner).with_realms(row.realms);
    // Through the account's server, which challenges.
    PlacedCall call([](PlaceRequest& request) { request.destination.reset(); }, std::move(owner));
    UserAgent& agent = call.agent;
    ASSERT_EQ(call.invite.transmit.destination, kRegistrar);

    from_server(agent, answer_text(call.invite, 401, challenge(row.challenged)), at_ms(100));
    auto sent = drain_sent(agent);
    auto events = drain_events(agent);
    auto invites = invites_of(sent);
    if (row.answered) {
      ASSERT_EQ(invites.size(), 1u);
      sip::RawMessage again = invites[0].message();
      EXPECT_EQ(again.header_by_name("CSeq"), "2 INVITE");
      EXPECT_EQ(again.header_by_name("Call-ID"), call.invite.message().header_by_name("Call-ID"));
      ASSERT_TRUE(again.header(sip::HeaderKind::Authorization));
      EXPECT_NE(again.header(sip::HeaderKind::Authorization)->find("realm=\"example.com\""), std::string_view::npos);
      EXPECT_TRUE(events_of<agent_events::CallEnded>(events).empty());

      from_server(agent, with_body(answer_text(invites[0], 200, kBobContact), kBobSdp), at_ms(200));
      EXPECT_EQ(events_of<agent_events::CallConfirmed>(drain_events(agent)).size(), 1u);
      EXPECT_EQ(agent.call_state(call.id), static_cast<uint8_t>(CallState::Confirmed));
      auto acks = drain_sent(agent);
      ASSERT_EQ(acks.size(), 1u);
      EXPECT_TRUE(acks[0].text().starts_with("ACK "));
    } else {
      EXPECT_TRUE(invites.empty());
      auto declined = events_of<agent_events::ChallengeDeclined>(events);
      ASSERT_EQ(declined.size(), 1u);
      EXPECT_EQ(declined[0].why, ChallengeRefusal::NotTheAccountsRealm);
      EXPECT_EQ(declined[0].realms, std::vector<std::string>{row.challenged});
      auto ended = events_of<agent_events::CallEnded>(events);
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0].reason, CallEndReason::Refused);
      EXPECT_EQ(ended[0].status, sip::StatusCode{401});
      EXPECT_EQ(agent.find_call(call.id), nullptr);
      // Nothing the agent sent then or later carries a digest.
      for (uint64_t ms = 200; ms <= 40000; ms += 1000) agent.tick(at_ms(ms));
      for (const Sent& one : drain_sent(agent)) sent.push_back(one);
      for (const Sent& one : sent) {
        EXPECT_EQ(one.text().find("Authorization"), std::string::npos) << one.text();
        EXPECT_EQ(one.text().find("response="), std::string::npos) << one.text();
      }
    }
  }
}

// A second challenge after the credentials were sent ends the call with it.
TEST(OutgoingRetry, AChallengeOfTheAnsweredInviteEndsTheCall) {
  Account owner = account_to()
                      .with_credentials(auth::Credentials::create("alice", "s3cret-pw"))
                      .with_realms({"example.com"});
  PlacedCall call([](PlaceRequest& request) { request.destination.reset(); }, std::move(owner));
  UserAgent& agent = call.agent;
  from_server(agent, answer_text(call.invite, 401, challenge("example.com")), at_ms(100));
  auto again = invites_of(drain_sent(agent));
  ASSERT_EQ(again.size(), 1u);
  from_server(agent, answer_text(again[0], 403), at_ms(200));
  auto ended = ended_events(agent);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].call, call.id);
  EXPECT_EQ(ended[0].status, sip::StatusCode{403});
}

// The Request-URIs of the INVITEs the agent sent, in order.
std::vector<std::string> request_uris(const std::vector<Sent>& invites) {
  std::vector<std::string> out;
  for (const Sent& one : invites) {
    std::string text = one.text();
    size_t start = text.find(' ') + 1;
    out.push_back(text.substr(start, text.find(' ', start) - start));
  }
  return out;
}

TEST(OutgoingRetry, RedirectionsAreFollowedInQOrder) {
  PlacedCall call([](PlaceRequest& request) { request.follow_redirects = true; });
  UserAgent& agent = call.agent;
  from_bob(agent,
           answer_text(call.invite, 302,
                       "Contact: <sip:carol@192.0.2.3>;q=0.5, <sip:dave@192.0.2.4>;q=1, <sip:bob@example.com>\r\n"),
           at_ms(100));
  auto first = invites_of(drain_sent(agent));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(ended_events(agent).empty());
  sip::RawMessage to_dave = first[0].message();
  EXPECT_EQ(request_uris(first), std::vector<std::string>{"sip:dave@192.0.2.4"});
  EXPECT_EQ(to_dave.header_by_name("CSeq"), "2 INVITE");
  EXPECT_EQ(to_dave.header_by_name("To"), "<sip:bob@example.com>");
  EXPECT_EQ(to_dave.header_by_name("Call-ID"), call.invite.message().header_by_name("Call-ID"));
  EXPECT_EQ(agent.call_state(call.id), static_cast<uint8_t>(CallState::Calling));

  // Dave rings, then sends the call on: only carol is left (dave and bob were tried).
  from_bob(agent, answer_text(first[0], 180, kBobContact), at_ms(150));
  drain_events(agent);
  from_bob(agent, answer_text(first[0], 302, "Contact: <sip:dave@192.0.2.4>\r\n"), at_ms(200));
  auto second = invites_of(drain_sent(agent));
  EXPECT_EQ(request_uris(second), std::vector<std::string>{"sip:carol@192.0.2.3"});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(agent.call_state(call.id), static_cast<uint8_t>(CallState::Calling));

  // Carol's branch answers on the same call, with no fork made of dave's early dialog.
  from_bob(agent, with_body(answer_text(second[0], 200, "Contact: <sip:carol@192.0.2.3>\r\n"), kBobSdp),
           at_ms(300));
  auto events = drain_events(agent);
  EXPECT_TRUE(events_of<agent_events::CallForked>(events).empty());
  auto confirmed = events_of<agent_events::CallConfirmed>(events);
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(confirmed[0].call, call.id);
  EXPECT_EQ(agent.call_handles(), std::vector<CallId>{call.id});
}

TEST(OutgoingRetry, RedirectionsThatAreNotFollowed) {
  struct Case {
    const char* name;
    const char* target;
    bool follow;
    uint16_t status;
    const char* contact;
  };
  const Case cases[] = {
      {"placed without follow_redirects", "sip:bob@example.com", false, 302, "<sip:carol@192.0.2.3>"},
      {"from sips: down to sip:", "sips:bob@example.com", true, 302, "<sip:bob@192.0.2.3>"},
      {"an alternative service", "sip:bob@example.com", true, 380, "<sip:carol@192.0.2.3>"},
      {"only the placed target", "sip:bob@example.com", true, 301, "<sip:bob@example.com>"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const bool secure = std::string_view(row.target).starts_with("sips:");
    // A sips: call leaves over a TLS connection to bob.
    PlacedCall call([&](PlaceRequest& request, UserAgent& agent) {
      request.target = uri(row.target);
      request.follow_redirects = row.follow;
      if (secure) {
        ASSERT_TRUE(agent.pump_input(endpoint::input::Bound{kLocal, kBob, 1, sip::TransportProtocol::Tls}, at_ms(0)));
        request.transport = 1;
      }
    });
    UserAgent& agent = call.agent;
    ASSERT_TRUE(call.invite.transmit.bytes);
    std::string answer = answer_text(call.invite, row.status, "Contact: " + std::string(row.contact) + "\r\n");
    if (secure) {
      ASSERT_TRUE(agent.pump_input(endpoint::input::Stream{answer, 1}, at_ms(100)));
    } else {
      from_bob(agent, answer, at_ms(100));
    }
    EXPECT_TRUE(invites_of(drain_sent(agent)).empty());
    auto ended = ended_events(agent);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, CallEndReason::Refused);
    EXPECT_EQ(ended[0].status, sip::StatusCode{row.status});
    ASSERT_TRUE(ended[0].response) << "the application sees the Contact addresses";
  }
}

// The placed target and eight more: the ninth redirection ends the call.
TEST(OutgoingRetry, AtMostEightRedirections) {
  PlacedCall call([](PlaceRequest& request) { request.follow_redirects = true; });
  UserAgent& agent = call.agent;
  Sent last = call.invite;
  for (int hop = 1; hop <= 9; ++hop) {
    SCOPED_TRACE(hop);
    std::string contact = "Contact: <sip:hop" + std::to_string(hop) + "@192.0.2.3>\r\n";
    from_bob(agent, answer_text(last, 302, contact), at_ms(100 * hop));
    auto invites = invites_of(drain_sent(agent));
    if (hop <= 8) {
      ASSERT_EQ(invites.size(), 1u);
      last = invites[0];
    } else {
      EXPECT_TRUE(invites.empty());
    }
  }
  auto ended = ended_events(agent);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].status, sip::StatusCode{302});
}

}  // namespace
}  // namespace tavrin::ua::test
