// The agent's matching rules: account ranking as a table, missing realms,
// unannounced incoming calls, NOTIFY to subscription, and the WebSocket
// answer's token tests.
#include "ua/matching.hpp"

#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "ua/websocket/handshake.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

// Feeds small hand-made tables to the agent's matching functions, without a running agent or a
// clock. Three of the functions are walks: they take a position by reference, start at it and
// leave it behind their hit, so a repeated call with the same variable finds the next match and
// finally none. The account ranking looks at a whole candidate list at once and gives back an id.
// Its accounts come from ranked: without a server the address stays the default one and
// address_known is false, so that address must not count as a match.
Account ranked(std::string_view contact, uint32_t transport, std::optional<util::SocketAddress> server) {
  Account account = account_to(server.value_or(util::SocketAddress{}), contact);
  account.transport = transport;
  account.address_known = server.has_value();
  return account;
}

// The rules are ranked, not counted: the request URI, then the input account, then the source
// address, then the lower id. In "URI beats source and input account" candidate 1 matches on two
// of them and candidate 2 on the URI alone, and 2 is chosen. The two "same URI" rows with swapped
// lists show that the order of the candidates does not matter.
TEST(AccountRanking, Table) {
  const sip::SipUri request = uri("sip:alice@192.0.2.10:5060");
  const sip::SipUri tel = uri("tel:+15551234");
  const auto source = addr("192.0.2.1:5060");
  const auto v6 = util::SocketAddress{*util::IpAddress::parse("2001:db8::1"), 5060, 0, 3};
  auto v6_other_scope = v6;
  v6_other_scope.scope_id = 4;
  const Account same_uri_a = ranked("sip:alice@192.0.2.10:5060", 0, std::nullopt);
  const Account same_uri_b = ranked("sip:alice@192.0.2.10:5060", 0, std::nullopt);
  const Account other_uri_source = ranked("sip:bob@192.0.2.10:5060", 2, source);
  const Account uri_other_transport = ranked("sip:alice@192.0.2.10:5060", 9, std::nullopt);
  const Account transport_only = ranked("sip:carol@192.0.2.10", 2, std::nullopt);
  const Account source_only = ranked("sip:dave@192.0.2.10", 3, source);
  // The row "unknown server never equals" gives no source either. If two absent addresses counted
  // as equal, candidate 2 would win; the choice of 1 shows that they do not.
  const Account unknown_server = ranked("sip:erin@192.0.2.10", 3, std::nullopt);
  const Account v6_account = ranked("sip:frank@192.0.2.10", 3, v6_other_scope);
  const struct {
    const char* name;
    std::vector<AccountCandidate> candidates;
    const sip::SipUri* request_uri;
    std::optional<AccountId> input_account;
    std::optional<util::SocketAddress> from;
    std::optional<AccountId> chosen;
  } cases[] = {
      {"no candidate", {}, &request, 1, source, std::nullopt},
      {"equal on all: lower id", {{5, &same_uri_a}, {3, &same_uri_b}}, &request, std::nullopt, std::nullopt, 3},
      {"same URI: the input account", {{3, &same_uri_a}, {5, &same_uri_b}}, &request, 5, source, 5},
      {"same URI: the input account, other order", {{5, &same_uri_b}, {3, &same_uri_a}}, &request, 5, source, 5},
      {"URI beats source and input account", {{1, &other_uri_source}, {2, &uri_other_transport}}, &request, 1, source,
       2},
      {"tel URI: input account first", {{1, &source_only}, {2, &transport_only}}, &tel, 2, source, 2},
      {"tel URI: then source", {{1, &unknown_server}, {2, &source_only}}, &tel, 7, source, 2},
      {"unknown server never equals", {{2, &unknown_server}, {1, &source_only}}, nullptr, std::nullopt, std::nullopt, 1},
      {"IPv6 scope differs: no source match", {{1, &unknown_server}, {2, &v6_account}}, nullptr, std::nullopt, v6, 1},
      {"IPv6 equal", {{1, &unknown_server}, {2, &v6_account}}, nullptr, std::nullopt, v6_other_scope, 2},
      {"no input account", {{4, &transport_only}, {3, &unknown_server}}, &tel, std::nullopt, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare_account_matches(c.candidates, c.request_uri, c.input_account, c.from), c.chosen);
  }
}

// Looks for an entry of the first list that the second lacks, letter case included: A.example is
// missing although a.example is there. An empty first list has nothing to miss, while an empty
// second list lacks whatever the first names.
TEST(MissingRealm, FirstListAgainstSecond) {
  const std::vector<std::string> three = {"a.example", "b.example", "c.example"};
  const struct {
    std::vector<std::string> first;
    std::vector<std::string> second;
    bool missing;
  } cases[] = {
      {{"a.example", "c.example"}, three, false},
      {{"a.example", "d.example"}, three, true},
      {{"A.example"}, three, true},
      {{}, three, false},
      {{"x"}, {}, true},
  };
  for (const auto& c : cases) {
    size_t position = 0;
    EXPECT_EQ(first_missing_text(c.first, position, c.second), c.missing);
  }
  // The walk continues where it stopped.
  std::vector<std::string> first = {"x", "a.example", "y"};
  // The position ends one past the entry reported: x at 0 leaves 1, a.example is passed over, y at
  // 2 leaves 3. At 3, the size of the list, the answer is false.
  size_t position = 0;
  EXPECT_TRUE(first_missing_text(first, position, three));
  EXPECT_EQ(position, 1u);
  EXPECT_TRUE(first_missing_text(first, position, three));
  EXPECT_EQ(position, 3u);
  EXPECT_FALSE(first_missing_text(first, position, three));
}

sip::RawMessage request_from(std::string_view from_line) {
  std::string text = "INVITE sip:a@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n";
  // The From line brings its own CRLF; an empty string leaves the field out without a blank line,
  // which would end the headers early.
  text += from_line;
  text += "To: <sip:a@192.0.2.10>\r\nCall-ID: c1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
  std::vector<sip::HeaderField> scratch;
  return *sip::RawMessage::parse_default(text, scratch);
}

TEST(UnannouncedCalls, SkipsOtherEventsAndAnnouncedCalls) {
  std::vector<AgentEvent> events;
  events.push_back(agent_events::Registering{0});
  events.push_back(agent_events::IncomingCall{1, 0, request_from("From: <sip:bob@example.com>;tag=1\r\n"), nullptr});
  events.push_back(agent_events::IncomingCall{2, 0, request_from("From: \"C\" <sip:carol@example.com>;tag=2\r\n"), nullptr});
  events.push_back(agent_events::IncomingCall{3, 0, request_from(""), nullptr});
  // The position counts events, not calls: Registering holds index 0 and the announced call 1
  // index 1, so call 2 is found at 2. A call without a From is still reported, and the last search
  // leaves the position at 4, the number of events.
  auto announced = [](CallId call) { return call == 1; };
  size_t position = 0;
  auto first = next_unannounced_call(events, position, announced);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->call, 2u);
  EXPECT_EQ(first->position, 2u);
  ASSERT_TRUE(first->caller);
  EXPECT_EQ(first->caller->text(), "sip:carol@example.com");
  auto second = next_unannounced_call(events, position, announced);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->call, 3u);
  EXPECT_FALSE(second->caller) << "no From";
  EXPECT_FALSE(next_unannounced_call(events, position, announced));
  EXPECT_EQ(position, 4u);
}

TEST(NotifyMatch, EveryFieldMustAgree) {
  auto event = *sip::parse_event("dialog;id=7");
  // The fields are Call-ID, To tag, From tag and Event. The stored Event is parsed before it is
  // compared, so "dialog ;id=7" equals "dialog;id=7", and a row that cannot be parsed is passed
  // over without ending the walk. An absent remote tag is no wildcard.
  std::vector<std::pair<SubscriptionId, NotifyMatchFields>> subscriptions = {
      {1, {"call", "local", std::nullopt, "dialog;id=7"}},    // no remote tag yet
      {2, {"call", "local", "remote-x", "dialog;id=7"}},      // From tag differs
      {3, {"call", "local", "remote", "presence"}},           // another package
      {4, {"call", "local", "remote", "dialog;id=8"}},        // another id
      {5, {"call", "other", "remote", "dialog;id=7"}},        // To tag differs
      {6, {"Call", "local", "remote", "dialog;id=7"}},        // Call-ID differs in case
      {7, {"call", "local", "remote", "not an event ;;"}},    // unreadable stored Event
      {8, {"call", "local", "remote", "dialog ;id=7"}},       // matches
      {9, {"call", "local", "remote", "dialog;id=7"}},        // matches too, later
  };
  size_t position = 0;
  auto found = subscription_for_notify<SubscriptionId>(subscriptions, position, "call", "local", event, "remote");
  EXPECT_EQ(found, 8u);
  EXPECT_EQ(subscription_for_notify<SubscriptionId>(subscriptions, position, "call", "local", event, "remote"), 9u);
  EXPECT_FALSE(subscription_for_notify<SubscriptionId>(subscriptions, position, "call", "local", event, "remote"));
}

// The field is split at commas, trimmed and compared without regard to letter case, and a whole
// token must agree: a longer word or one with a space inside fails.
TEST(WebSocketAnswerTokens, UpgradeConnectionAndExtensions) {
  EXPECT_TRUE(header_has_token("upgrade", " Keep-Alive ,  Upgrade  "));
  EXPECT_TRUE(header_has_token("upgrade", "keep-alive,\xc2\xa0Upgrade\xc2\xa0")) << "no-break spaces are white space";
  EXPECT_TRUE(header_has_token("websocket", "WebSocket"));
  EXPECT_FALSE(header_has_token("upgrade", "Upgraded"));
  EXPECT_FALSE(header_has_token("upgrade", "up grade"));
  WebSocketAnswerFields fields;
  // Two values under one name: a match in the second is enough. A name with no entry, as "upgrade"
  // below, gives false.
  fields["connection"] = {"keep-alive", "Upgrade"};
  EXPECT_TRUE(any_header_has_token(fields, "connection", "upgrade"));
  EXPECT_FALSE(any_header_has_token(fields, "upgrade", "websocket"));
  EXPECT_FALSE(has_extensions_header(fields));
  fields["sec-websocket-extensions"] = {""};
  EXPECT_TRUE(has_extensions_header(fields)) << "present though empty";
}

}  // namespace
}  // namespace tavrin::ua
