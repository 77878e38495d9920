// MESSAGEs inside dialogs, between two agents on the in-memory link on
// virtual time: alice calls bob, bob answers, the call is confirmed at both
// ends; then each sends a MESSAGE inside the call's dialog and the other's
// MessageReceived names its own call. A MESSAGE outside any dialog, after
// the call, names none.
#include <gtest/gtest.h>

#include "agent_link.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

std::string description_at(std::string_view user, std::string_view address, uint16_t port) {
  return "v=0\r\no=" + std::string(user) + " 7 1 IN IP4 " + std::string(address) + "\r\ns=-\r\nc=IN IP4 " +
         std::string(address) + "\r\nt=0 0\r\nm=audio " + std::to_string(port) + " RTP/AVP 0\r\na=sendrecv\r\n";
}

Account account_of(std::string_view user, const util::SocketAddress& own, const util::SocketAddress& peer,
                   std::string_view peer_host) {
  return Account::create(uri("sip:" + std::string(user) + "@example.com"),
                         uri("sip:" + std::string(user) + "@" + own.to_string()), uri("sip:" + std::string(peer_host)),
                         peer, 0, std::nullopt, util::Duration::zero());
}

// A MESSAGE inside the call's dialog, sent by the agent's endpoint.
void message_in_call(UserAgent& from, CallId call, std::string_view text, util::Instant now) {
  const Call* record = from.call(call);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(record->dialog);
  auto sent = from.endpoint().send_in_dialog(
      *record->dialog,
      sip::DialogRequest(sip::Method::Message).with_body("text/plain", std::make_shared<const std::string>(text)),
      now);
  ASSERT_TRUE(sent);
}

TEST(AgentMessage, MessageInsideACallsDialogNamesTheCall) {
  std::array<uint8_t, 32> alice_entropy{}, bob_entropy{};
  alice_entropy.fill(0xa1);
  bob_entropy.fill(0xb2);
  UserAgent alice = agent_at(kLinkAlice, alice_entropy);
  UserAgent bob = agent_at(kLinkBob, bob_entropy);
  const AccountId alice_account = alice.add_account(account_of("alice", kLinkAlice, kLinkBob, "192.0.2.2"));
  const AccountId bob_account = bob.add_account(account_of("bob", kLinkBob, kLinkAlice, "192.0.2.1"));
  AgentLink link(alice, bob);

  PlaceRequest request{.headers = {}, .target = uri("sip:bob@192.0.2.2:5060"),
                       .sdp = std::make_shared<const std::string>(description_at("alice", "192.0.2.1", 4000)),
                       .recording_metadata = nullptr, .transport = 0, .destination = std::nullopt};
  auto placed = alice.place_call(alice_account, request, link.now());
  ASSERT_TRUE(placed) << placed.error().text();
  link.run_until(at_ms(100));
  auto incoming = events_of<agent_events::IncomingCall>(drain_events(bob));
  ASSERT_EQ(incoming.size(), 1u);
  const CallId bob_call = incoming[0].call;
  ASSERT_TRUE(bob.answer(bob_call, description_at("bob", "192.0.2.2", 5000), link.now()));
  link.run_until(at_ms(300));
  ASSERT_EQ(alice.call(*placed)->state, CallState::Confirmed);
  ASSERT_EQ(bob.call(bob_call)->state, CallState::Confirmed);
  drain_events(alice);
  drain_events(bob);

  message_in_call(alice, *placed, "to bob in the call", link.now());
  link.run_until(at_ms(400));
  auto at_bob = events_of<agent_events::MessageReceived>(drain_events(bob));
  ASSERT_EQ(at_bob.size(), 1u);
  EXPECT_EQ(at_bob[0].call, std::optional<CallId>(bob_call));
  EXPECT_EQ(at_bob[0].account, std::optional<AccountId>(bob_account));
  EXPECT_EQ(at_bob[0].request.body(), "to bob in the call");

  message_in_call(bob, bob_call, "to alice in the call", link.now());
  link.run_until(at_ms(500));
  auto at_alice = events_of<agent_events::MessageReceived>(drain_events(alice));
  ASSERT_EQ(at_alice.size(), 1u);
  EXPECT_EQ(at_alice[0].call, std::optional<CallId>(*placed));
  EXPECT_EQ(at_alice[0].request.body(), "to alice in the call");

  // Both 200s came back: each MESSAGE was answered once.
  size_t answered = 0;
  for (size_t side = 0; side < 2; ++side) {
    for (const std::string& bytes : link.sent(side)) answered += bytes.starts_with("SIP/2.0 200") ? 1 : 0;
  }
  EXPECT_EQ(answered, 3u) << "the INVITE's 200 and the two MESSAGEs'";

  // Outside the dialog: no call.
  auto outside = alice.send_message(alice_account, uri("sip:bob@192.0.2.2:5060"), "text/plain", "outside", link.now());
  ASSERT_TRUE(outside) << outside.error().text();
  link.run_until(at_ms(600));
  at_bob = events_of<agent_events::MessageReceived>(drain_events(bob));
  ASSERT_EQ(at_bob.size(), 1u);
  EXPECT_FALSE(at_bob[0].call);
}

}  // namespace
}  // namespace tavrin::ua
