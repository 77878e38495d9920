// A new INVITE on the wire: the refusals before any call exists with their
// exact responses, the Replaces judgements against calls of the table, and
// an INVITE that passes becoming an incoming call with its presentation and
// offer.
#include <gtest/gtest.h>

#include "incoming_support.hpp"
#include "ua/incoming_call.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

struct Refusal {
  const char* name;
  std::string extra;
  std::string body;
  uint16_t status;
  // The one header field the refusal carries besides the usual ones, if any.
  const char* field = nullptr;
  const char* value = nullptr;
};

TEST(NewInvite, RefusedBeforeAnyCallExistsWithTheExactResponse) {
  const std::vector<Refusal> cases = {
      {"unsupported tags in order", "Require: timer, 100rel, foo\r\nRequire: bar\r\n", kOffer, 420, "Unsupported",
       "foo, bar"},
      {"gruu without an instance id", "Require: gruu\r\n", kOffer, 420, "Unsupported", "gruu"},
      {"a body that is no SDP", "Content-Type: text/plain\r\n", "hello", 415, "Accept", "application/sdp"},
      {"an encoded body", "Content-Encoding: gzip\r\n", kOffer, 415, "Accept-Encoding", "identity"},
      {"sdp refused, any type taken", "Accept: application/sdp;q=0, */*\r\n", kOffer, 406},
      {"sdp refused with zeros", "Accept: application/sdp;level=1;q=0.000\r\n", kOffer, 406},
      {"only text", "Accept: text/plain\r\n", kOffer, 406},
      {"two Replaces fields", "Replaces: a;to-tag=1;from-tag=2\r\nReplaces: b;to-tag=1;from-tag=2\r\n", kOffer, 400},
      {"two Replaces values", "Replaces: a;to-tag=1;from-tag=2, b;to-tag=1;from-tag=2\r\n", kOffer, 400},
      {"Replaces without from-tag", "Replaces: a;to-tag=1\r\n", kOffer, 400},
      {"Replaces naming no dialog", "Replaces: nothing;to-tag=1;from-tag=2\r\n", kOffer, 481},
      {"interval below 90 s", "Session-Expires: 60\r\n", kOffer, 422, "Min-SE", "90"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    from_bob(agent, invite_text("refused", c.extra, c.body), at_ms(0));
    auto sent = without_trying(drain_sent(agent));
    ASSERT_EQ(sent.size(), 1u);
    sip::RawMessage refusal = sent[0].message();
    EXPECT_EQ(refusal.status()->value, c.status);
    for (std::string_view name : {"Unsupported", "Accept", "Accept-Encoding", "Min-SE", "Allow", "Contact"}) {
      if (c.field && name == c.field) {
        EXPECT_EQ(refusal.header_by_name(name), c.value) << name;
      } else {
        EXPECT_FALSE(refusal.header_by_name(name)) << name;
      }
    }
    EXPECT_TRUE(events_of<agent_events::IncomingCall>(drain_events(agent)).empty());
    EXPECT_TRUE(agent.call_handles().empty());
  }
}

TEST(NewInvite, ChecksThatPassLeaveACall) {
  struct Passing {
    const char* name;
    std::string extra;
    std::string body;
    bool described;
  };
  const std::vector<Passing> cases = {
      {"no Accept", "", kOffer, true},
      {"application/* refused, sdp named", "Accept: application/*;q=0.0, application/sdp\r\n", kOffer, true},
      {"q with no value", "Accept: application/sdp;q\r\n", kOffer, true},
      {"interval of 90 s", "Session-Expires: 90\r\n", kOffer, true},
      {"unreadable interval", "Session-Expires: soon\r\n", kOffer, true},
      {"upper-case tags", "Require: TIMER, 100REL\r\n", kOffer, true},
      {"a body that may be ignored", "Content-Type: text/plain\r\nContent-Disposition: render;handling=optional\r\n",
       "hello", false},
      {"no body", "", "", false},
  };
  for (const Passing& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    auto incoming = invited(agent, "passes", c.extra, c.body, at_ms(0));
    ASSERT_TRUE(incoming);
    const Call* call = agent.call(incoming->call);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->remote.has_value(), c.described);
    EXPECT_TRUE(without_trying(drain_sent(agent)).empty());
  }
}

TEST(NewInvite, GruuIsTakenForAnAccountWithAnInstanceId) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to().with_instance_id("<urn:uuid:00000000-0000-0000-0000-000000000001>"));
  auto incoming = invited(agent, "gruu", "Require: gruu\r\n", kOffer, at_ms(0));
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->account, id);
}

TEST(NewInvite, BecomesAnIncomingCallWithItsIdentityAndOffer) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to().with_trusted_peer(kBob.ip));
  auto incoming = invited(agent, "new-1",
                          "P-Asserted-Identity: \"Bob Smith\" <sip:+15551230000@example.com>\r\n"
                          "Alert-Info: <urn:alert:service:call-waiting>\r\n",
                          kOffer, at_ms(0));
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->account, id);
  EXPECT_EQ(incoming->request.call_id().value(), "new-1");
  ASSERT_TRUE(incoming->identity);
  EXPECT_TRUE(incoming->identity->trusted);
  ASSERT_NE(incoming->identity->asserted_party(), nullptr);
  EXPECT_EQ(incoming->identity->asserted_party()->uri, "sip:+15551230000@example.com");
  EXPECT_EQ(incoming->identity->from_uri, "sip:bob@example.com");
  EXPECT_FALSE(incoming->identity->verification) << "no verification was asked for";

  const Call* call = agent.call(incoming->call);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->state, CallState::Incoming);
  EXPECT_TRUE(call->incoming);
  EXPECT_EQ(call->account, id);
  EXPECT_EQ(call->from, "<sip:alice@example.com>");
  EXPECT_EQ(call->contact, "<sip:alice@192.0.2.10:5060>");
  EXPECT_EQ(call->destination, kBob);
  EXPECT_EQ(call->identity, incoming->identity) << "one shared presentation";
  ASSERT_TRUE(call->request);
  EXPECT_EQ(call->request->bytes().data(), incoming->request.bytes().data()) << "the INVITE's own buffers";
  ASSERT_TRUE(call->remote);
  EXPECT_EQ(call->remote->media.size(), 1u);
  ASSERT_TRUE(call->invite_server);
  EXPECT_EQ(agent.call_of_invite_server(*call->invite_server), incoming->call);
}

TEST(NewInvite, ACallOfNoAccountIsReachedAtTheAgentsOwnAddressAndTrustsNobody) {
  UserAgent agent = make_agent();
  auto incoming = invited(agent, "new-2", "P-Asserted-Identity: <sip:+15551230000@example.com>\r\n", kOffer, at_ms(0));
  ASSERT_TRUE(incoming);
  EXPECT_FALSE(incoming->account);
  ASSERT_TRUE(incoming->identity);
  EXPECT_FALSE(incoming->identity->trusted);
  EXPECT_TRUE(incoming->identity->asserted.empty());
  EXPECT_EQ(agent.call(incoming->call)->contact, "<sip:192.0.2.10:5060>");
}

TEST(NewInvite, TheContactOfACallOfNoAccountNamesAStreamTransport) {
  EXPECT_EQ(own_address_contact(addr("[2001:db8::1]:5061"), sip::TransportProtocol::Tls),
            "<sip:[2001:db8::1]:5061;transport=tls>");
  EXPECT_EQ(own_address_contact(addr("192.0.2.10:5060"), sip::TransportProtocol::Udp), "<sip:192.0.2.10:5060>");
}

// A confirmed outgoing call to bob, its dialog's Call-ID and tags as bob's
// Replaces names them.
struct ConfirmedCall {
  CallId id;
  std::string replaces;
};

ConfirmedCall confirmed_call(UserAgent& agent) {
  CallId id = outgoing_call(agent, at_ms(0));
  Sent invite = drain_sent(agent).at(0);
  bob_answers(agent, id, invite, at_ms(5));
  drain_sent(agent);
  drain_events(agent);
  const dialog::Dialog* dialog = agent.endpoint().dialogs().get(*agent.call(id)->dialog);
  return {id, *dialog->id.call_id + ";to-tag=" + *dialog->id.local_tag + ";from-tag=" + *dialog->id.remote_tag};
}

TEST(NewInvite, ReplacesIsJudgedByTheNamedCallsSourceAndState) {
  struct Case {
    const char* name;
    bool same_source;
    CallState state;
    const char* params;
    uint16_t status;  // 0: the new call replaces the old one
  };
  const std::vector<Case> cases = {
      {"confirmed, same source", true, CallState::Confirmed, "", 0},
      {"confirmed, elsewhere", false, CallState::Confirmed, "", 403},
      {"confirmed, early-only", true, CallState::Confirmed, ";early-only", 486},
      {"terminating", true, CallState::Terminating, "", 603},
      {"an early call this end placed", true, CallState::Ringing, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    ConfirmedCall old = confirmed_call(agent);
    Call* held = agent.find_call(old.id);
    held->state = c.state;
    if (c.same_source) held->destination = kBob;
    from_bob(agent, invite_text("replacing", "Replaces: " + old.replaces + c.params + "\r\n", kOffer), at_ms(10));
    auto sent = without_trying(drain_sent(agent));
    auto incoming = events_of<agent_events::IncomingCall>(drain_events(agent));
    if (c.status == 0) {
      EXPECT_TRUE(sent.empty());
      ASSERT_EQ(incoming.size(), 1u);
      EXPECT_EQ(agent.call(incoming[0].call)->replaces, old.id);
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].message().status()->value, c.status);
      EXPECT_TRUE(incoming.empty());
    }
    EXPECT_EQ(agent.invite_limiter().replaces_refusals, c.status == 403 ? 1u : 0u);
  }
}

TEST(NewInvite, ReplacesNamingThisEndsOwnRingingIncomingCallIsRefused481) {
  UserAgent agent = make_agent();
  auto first = invited(agent, "early-in", "", kOffer, at_ms(0));
  ASSERT_TRUE(first);
  ASSERT_TRUE(agent.ring(first->call, std::nullopt, at_ms(1)));
  Sent ringing = responses_with(drain_sent(agent), 180).at(0);
  std::string to_tag = ringing.message().to_header()->tag()->into_string();
  from_bob(agent, invite_text("taking-early", "Replaces: early-in;to-tag=" + to_tag + ";from-tag=b1\r\n", kOffer),
           at_ms(2));
  auto sent = without_trying(drain_sent(agent));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message().status()->value, 481);
}

}  // namespace
}  // namespace tavrin::ua
