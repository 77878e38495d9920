// The call table: numbering shared with referrals, the ascending handle
// list, the side maps, and the queries on known and unknown calls.
#include <gtest/gtest.h>

#include "call_fixture.hpp"
#include "core/sdp/parser.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

TEST(CallTable, NumbersCallsAndReferralsFromOneCounter) {
  UserAgent agent = make_agent();
  EXPECT_TRUE(agent.call_handles().empty());
  EXPECT_EQ(agent.insert_call(Call{}), 0u) << "the first call of a new agent";
  EXPECT_EQ(agent.take_call_number(), 1u) << "a referral recorded between two calls";
  EXPECT_EQ(agent.insert_call(Call{}), 2u);
  for (int i = 0; i < 7; ++i) agent.insert_call(Call{});
  agent.end_call(0, CallEndReason::LocalHangup, std::nullopt, std::nullopt);
  agent.end_call(5, CallEndReason::LocalHangup, std::nullopt, std::nullopt);
  EXPECT_EQ(agent.call_handles(), (std::vector<CallId>{2, 3, 4, 6, 7, 8, 9}));
}

TEST(CallTable, QueriesAnswerForKnownAndUnknownCalls) {
  UserAgent agent = make_agent();
  AccountId plain = agent.add_account(account_to());
  AccountId with_instance =
      agent.add_account(account_to().with_instance_id("<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>"));

  Call without_account;
  without_account.contact = "<sip:alice@192.0.2.10:5060>";
  without_account.contact_params = ";isfocus";
  CallId bare = agent.insert_call(std::move(without_account));

  Call on_account;
  on_account.account = plain;
  on_account.incoming = true;
  on_account.state = CallState::Ringing;
  on_account.contact = "<sip:ignored@192.0.2.99>";
  on_account.private_call = true;
  on_account.local.emplace();
  CallId accounted = agent.insert_call(std::move(on_account));

  Call gruu;
  gruu.account = with_instance;
  gruu.state = CallState::Confirmed;
  gruu.dialog = dialog::DialogHandle{3, 1};
  CallId gruu_call = agent.insert_call(std::move(gruu));
  const CallId unknown = 77;

  struct Case {
    const char* name;
    CallId call;
    uint8_t state;
    std::optional<AccountId> account;
    bool local;
    uint8_t incoming;
    bool uses_gruu;
    std::optional<dialog::DialogHandle> dialog;
  };
  const Case cases[] = {
      {"no account", bare, 0, std::nullopt, false, 0, false, std::nullopt},
      {"incoming on an account", accounted, 2, plain, true, 1, false, std::nullopt},
      {"account with an instance id", gruu_call, 4, with_instance, false, 0, true, dialog::DialogHandle{3, 1}},
      {"unknown", unknown, 255, std::nullopt, false, 2, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent.call_state(c.call), c.state);
    EXPECT_EQ(agent.call_account(c.call), c.account);
    EXPECT_EQ(agent.call_has_local_sdp(c.call), c.local);
    EXPECT_EQ(agent.call_is_incoming(c.call), c.incoming);
    EXPECT_EQ(agent.call_uses_gruu(c.call), c.uses_gruu);
    EXPECT_EQ(agent.call_dialog(c.call), c.dialog);
  }

  // The call's own Contact without an account; the account's (no binding
  // is live) with one; the call's parameters after both.
  EXPECT_EQ(agent.call_contact(bare, at_ms(0)), "<sip:alice@192.0.2.10:5060>;isfocus");
  EXPECT_EQ(agent.call_contact(accounted, at_ms(0)), "<sip:alice@192.0.2.10:5060>");
  EXPECT_FALSE(agent.call_contact(unknown, at_ms(0)));
  EXPECT_EQ(agent.call_signalling_secure(unknown), 2);
  EXPECT_EQ(agent.call_signalling_secure(bare), 2) << "no dialog and no transaction: unknown";
}

TEST(CallTable, SignallingSecurityFollowsTheRoute) {
  UserAgent agent = make_agent();
  // A TLS transport besides the main UDP one.
  ASSERT_TRUE(agent.pump_input(
      endpoint::input::Bound{addr("192.0.2.10:5061"), addr("192.0.2.2:5061"), 1, sip::TransportProtocol::Tls},
      at_ms(0)));
  CallId over_udp = outgoing_call(agent, at_ms(0));
  drain_sent(agent);
  EXPECT_EQ(agent.call_signalling_secure(over_udp), 0);

  AccountId id = agent.add_account(account_to());
  PlaceRequest explicit_tls = place_to("sip:bob@example.com");
  explicit_tls.transport = 1;
  explicit_tls.destination = addr("192.0.2.2:5061");
  EXPECT_EQ(agent.account_signalling_secure(id, explicit_tls), 1);
  PlaceRequest nowhere = explicit_tls;
  nowhere.transport = 9;
  EXPECT_EQ(agent.account_signalling_secure(id, nowhere), 2) << "a transport that is not bound";
  PlaceRequest by_account = explicit_tls;
  by_account.destination.reset();
  EXPECT_EQ(agent.account_signalling_secure(id, by_account), 0) << "the account's UDP transport";
}

TEST(CallTable, CallerIdentityOfBothDirections) {
  UserAgent agent = make_agent();
  auto invite = bob_invites(agent, "ident-1", at_ms(0));
  CallId incoming = incoming_call(agent, invite);
  auto read = agent.caller_identity(incoming);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->from_uri, "sip:bob@example.com");
  EXPECT_EQ(read->from_display, "Bob");
  EXPECT_EQ(read->to_uri, "sip:alice@example.com");
  EXPECT_EQ(read->call_id, "ident-1");

  // A stored presentation wins over the request.
  auto stored = std::make_shared<CallerIdentity>();
  stored->from_uri = "sip:stored@example.com";
  agent.find_call(incoming)->identity = stored;
  EXPECT_EQ(agent.caller_identity(incoming)->from_uri, "sip:stored@example.com");

  Call placed;
  placed.from = "\"Anonymous\" <sip:anonymous@anonymous.invalid>";
  placed.call_id = std::make_shared<const std::string>("0123456789abcdef0123456789abcdef");
  placed.place_request.emplace(place_to("sip:carol@example.com"));
  CallId outgoing = agent.insert_call(placed);
  auto own = agent.caller_identity(outgoing);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->from_uri, "sip:anonymous@anonymous.invalid");
  EXPECT_EQ(own->from_display, "Anonymous");
  EXPECT_EQ(own->to_uri, "sip:carol@example.com");
  EXPECT_EQ(own->call_id, "0123456789abcdef0123456789abcdef");

  // Each missing piece leaves an outgoing call without one.
  Call no_request = placed;
  no_request.place_request.reset();
  Call no_call_id = placed;
  no_call_id.call_id.reset();
  Call bad_from = placed;
  bad_from.from = "\"unterminated <sip:a@b>";
  for (Call* broken : {&no_request, &no_call_id, &bad_from}) {
    EXPECT_FALSE(agent.caller_identity(agent.insert_call(*broken)));
  }
  EXPECT_FALSE(agent.caller_identity(999));
}

}  // namespace
}  // namespace tavrin::ua

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

TEST(CallTable, ReachabilityOfAnAnswerFromTheCallsDestination) {
  UserAgent agent = make_agent();
  auto with_destination = [&](std::optional<util::SocketAddress> destination) {
    Call call;
    call.destination = destination;
    return agent.insert_call(std::move(call));
  };
  CallId remote = with_destination(addr("192.0.2.2:5060"));
  CallId local = with_destination(addr("127.0.0.1:5070"));
  CallId nowhere = with_destination(std::nullopt);
  auto description = [](const std::string& session, const std::string& media) {
    return "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\n" + session + "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\n" + media;
  };

  struct Case {
    const char* name;
    CallId call;
    std::string contact;
    std::optional<std::string> description;
    const char* refusal;  // null: reachable
  };
  const Case cases[] = {
      {"a routable Contact", remote, "<sip:alice@192.0.2.10:5060>", std::nullopt, nullptr},
      {"a host name is not checked", remote, "<sip:alice@pc.example.com>", std::nullopt, nullptr},
      {"a loopback Contact toward a remote peer", remote, "<sip:alice@127.0.0.1:5060>;+sip.instance=\"x\"",
       std::nullopt,
       "127.0.0.1 is not an address 192.0.2.2 can reach this end at: bind to the address of the interface that "
       "routes to it"},
      {"a bare URI", remote, "sip:alice@0.0.0.0", std::nullopt,
       "0.0.0.0 is not an address 192.0.2.2 can reach this end at: bind to the address of the interface that routes "
       "to it"},
      {"loopback toward loopback", local, "<sip:alice@127.0.0.1:5060>", description("c=IN IP4 127.0.0.1\r\n", ""),
       nullptr},
      {"a loopback media address", remote, "<sip:alice@192.0.2.10>",
       description("c=IN IP4 192.0.2.10\r\n", "c=IN IP6 ::1\r\n"),
       "::1 is not an address 192.0.2.2 can reach this end at: bind to the address of the interface that routes to "
       "it"},
      {"an unspecified media address is a hold", remote, "<sip:alice@192.0.2.10>",
       description("c=IN IP4 0.0.0.0\r\n", ""), nullptr},
      {"a description that does not read", remote, "<sip:alice@192.0.2.10>", std::string("v=9\r\n"), nullptr},
      {"no destination", nowhere, "<sip:alice@127.0.0.1>", description("c=IN IP4 127.0.0.1\r\n", ""), nullptr},
      {"no such call", 99, "<sip:alice@192.0.2.10>", std::nullopt, "no such call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As ring and answer hand it over: read once, nothing when it does not read.
    std::optional<sdp::SessionDescription> parsed;
    if (c.description) {
      if (auto read = sdp::sdp_parse(*c.description, sdp::SdpLimits{})) parsed = std::move(*read);
    }
    auto checked = agent.check_reachable(c.call, c.contact, parsed);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace tavrin::ua
