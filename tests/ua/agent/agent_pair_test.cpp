// Two agents joined by an in-memory datagram link on virtual time, no
// sockets: alice probes bob with OPTIONS and sends him a MESSAGE; bob
// answers both and his application is told of the MESSAGE, alice's of its
// 200. The run steps from deadline to deadline. Bob's side is recorded, and
// the recording replays into a fresh agent to the same transmits.
#include <gtest/gtest.h>

#include <deque>

#include "agent_fixture.hpp"
#include "agent_link.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

const util::SocketAddress kAlice = kLinkAlice;
const util::SocketAddress kBob = kLinkBob;

Account bob_account() {
  return Account::create(uri("sip:bob@example.com"), uri("sip:bob@192.0.2.2:5060"), std::nullopt, kAlice, 0,
                         std::nullopt, util::Duration::zero());
}

TEST(AgentPair, OptionsAndAMessageOnVirtualTimeAndBobsRunReplays) {
  std::array<uint8_t, 32> alice_entropy{}, bob_entropy{};
  alice_entropy.fill(0xa1);
  bob_entropy.fill(0xb2);
  UserAgent alice = agent_at(kAlice, alice_entropy);
  UserAgent bob = agent_at(kBob, bob_entropy);
  // Alice's requests go straight to bob's address.
  AccountId from = alice.add_account(Account::create(uri("sip:alice@example.com"), uri("sip:alice@192.0.2.1:5060"),
                                                     uri("sip:192.0.2.2"), kBob, 0, std::nullopt,
                                                     util::Duration::zero()));
  bob.start_recording("two agents");
  AccountId to = bob.add_account(bob_account());
  AgentLink link(alice, bob);

  auto probe = alice.probe_server(from, link.now());
  ASSERT_TRUE(probe);
  link.run_until(at_ms(100));
  auto probed = events_of<agent_events::ServerProbed>(drain_events(alice));
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(probed[0].outcome.status.value, 200);
  EXPECT_EQ(probed[0].outcome.round_trip, util::Duration::from_millis(10)) << "two crossings of the link";

  auto message = alice.send_message(from, uri("sip:bob@192.0.2.2:5060"), "text/plain; charset=utf-8",
                                    "hello over the link", link.now());
  ASSERT_TRUE(message) << message.error().text();
  link.run_until(at_ms(200));
  auto received = events_of<agent_events::MessageReceived>(drain_events(bob));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].account, to);
  EXPECT_EQ(received[0].request.body(), "hello over the link");
  auto sent = events_of<agent_events::MessageSent>(drain_events(alice));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message, *message);
  EXPECT_EQ(sent[0].status.value, 200);

  // Past every transaction's end: nothing more crosses the link.
  const size_t crossings = link.sent(0).size() + link.sent(1).size();
  link.run_until(at_ms(60000));
  EXPECT_EQ(link.sent(0).size() + link.sent(1).size(), crossings);
  EXPECT_TRUE(drain_events(alice).empty());
  ASSERT_EQ(link.sent(1).size(), 2u) << "bob answered the OPTIONS and the MESSAGE";

  const auto* outcome = bob.stop_recording();
  ASSERT_TRUE(outcome && outcome->has_value());
  auto text = diag::write_recording(**outcome);
  auto read = diag::read_recording(text.text());
  ASSERT_TRUE(read) << read.error().text();
  UserAgent replay = agent_at(kBob, read->seed);
  replay.add_account(bob_account());
  std::vector<std::string> replayed;
  for (const auto& entry : read->entries) {
    util::Instant at = at_ms(0).saturating_add(entry.offset);
    if (auto input = read->input_of(entry)) {
      (void)replay.pump_input(*input, at);
    } else {
      replay.tick(at);
    }
    for (auto& transmit : drain_sent(replay)) replayed.push_back(transmit.text());
  }
  EXPECT_EQ(replayed, link.sent(1));
  EXPECT_EQ(events_of<agent_events::MessageReceived>(drain_events(replay)).size(), 1u);
}

}  // namespace
}  // namespace tavrin::ua
