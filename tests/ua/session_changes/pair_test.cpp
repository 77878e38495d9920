// Session changes between two agents on the in-memory link, on virtual
// time: alice calls bob, holds and resumes by re-INVITE with both ends
// told; an UPDATE in the early dialog; and two holds that cross, both
// answered 491, each retried after its own end's wait on the 10 ms grid.
// Bob's side of the INVITE is played by the test where the incoming-call
// layer would take it (the call entered with its INVITE, answered, and
// confirmed by the ACK).
#include <gtest/gtest.h>

#include "../agent/agent_link.hpp"
#include "core/sdp/parser.hpp"
#include "core/sip/name_addr.hpp"
#include "ua/call_session.hpp"

namespace tavrin::ua::test {
namespace {

using agent_events::SessionChanged;
using agent_events::SessionChangeFailed;

std::string description_at(std::string_view user, std::string_view address, uint16_t port) {
  return "v=0\r\no=" + std::string(user) + " 7 1 IN IP4 " + std::string(address) + "\r\ns=-\r\nc=IN IP4 " +
         std::string(address) + "\r\nt=0 0\r\nm=audio " + std::to_string(port) +
         " RTP/AVP 0 8\r\na=sendrecv\r\n";
}
const std::string kAliceSdp = description_at("alice", "192.0.2.1", 4000);
const std::string kBobSdp = description_at("bob", "192.0.2.2", 5000);

struct Pair {
  UserAgent alice;
  UserAgent bob;
  AgentLink link;
  CallId alice_call = 0;
  std::optional<CallId> bob_call;

  static Pair make() {
    std::array<uint8_t, 32> alice_entropy{}, bob_entropy{};
    alice_entropy.fill(0xa1);
    bob_entropy.fill(0xb2);
    return Pair(agent_at(kLinkAlice, alice_entropy), agent_at(kLinkBob, bob_entropy));
  }

  Pair(UserAgent a, UserAgent b) : alice(std::move(a)), bob(std::move(b)), link(alice, bob) {
    link.intercept = [this](size_t to, const std::string& bytes, util::Instant now) {
      return to == 1 && take_invite(bytes, now);
    };
  }

  // Alice places the call to bob with her description.
  void place(util::Instant now) {
    AccountId account = alice.add_account(Account::create(uri("sip:alice@example.com"),
                                                           uri("sip:alice@192.0.2.1:5060"), uri("sip:192.0.2.2"),
                                                           kLinkBob, 0, std::nullopt, util::Duration::zero()));
    PlaceRequest request{.headers = {}, .target = uri("sip:bob@192.0.2.2:5060"),
                         .sdp = std::make_shared<const std::string>(kAliceSdp), .recording_metadata = nullptr,
                         .transport = 0, .destination = std::nullopt};
    auto placed = alice.place_call(account, request, now);
    ASSERT_TRUE(placed) << placed.error().text();
    alice_call = *placed;
  }

  // Bob's incoming INVITE becomes a call with alice's offer; other datagrams pass.
  bool take_invite(const std::string& bytes, util::Instant now) {
    std::vector<sip::HeaderField> scratch;
    auto message = sip::RawMessage::parse_default(bytes, scratch);
    if (!message || !message->request_method() || !message->request_method()->is(sip::Method::Invite)) return false;
    if (message->to_header()->tag()) return false;
    EXPECT_TRUE(bob.endpoint().handle_input(endpoint::input::Datagram{kLinkAlice, kLinkBob, bytes, 0}, now));
    while (auto event = bob.endpoint().poll_event()) {
      auto* invite = std::get_if<endpoint::events::IncomingInvite>(&*event);
      if (!invite) continue;
      Call call;
      call.incoming = true;
      call.state = CallState::Incoming;
      call.invite_server = invite->transaction;
      call.request = invite->request;
      call.contact = "<sip:bob@192.0.2.2:5060>";
      set_remote_description(call, *sdp::sdp_parse_default(invite->request.body()));
      bob_call = bob.insert_call(std::move(call));
      bob.map_invite_server(invite->transaction, *bob_call);
    }
    return true;
  }

  // Bob answers; the ACK confirms his call as the incoming-call layer does.
  void answered_and_confirmed() {
    ASSERT_TRUE(bob_call);
    ASSERT_TRUE(bob.answer(*bob_call, kBobSdp, link.now()));
    link.run_until(link.now().saturating_add(util::Duration::from_millis(50)));
    Call* call = bob.find_call(*bob_call);
    call->state = CallState::Confirmed;
    call->acked = true;
    call->awaiting_ack.reset();
    ASSERT_EQ(alice.call(alice_call)->state, CallState::Confirmed);
    drain_events(alice);
    drain_events(bob);
  }

  // The one SessionChanged each end reported since the last look; none
  // unless each reported exactly one.
  std::optional<std::pair<SessionChanged, SessionChanged>> changed_on_both() {
    auto at_alice = events_of<SessionChanged>(drain_events(alice));
    auto at_bob = events_of<SessionChanged>(drain_events(bob));
    EXPECT_EQ(at_alice.size(), 1u);
    EXPECT_EQ(at_bob.size(), 1u);
    if (at_alice.size() != 1 || at_bob.size() != 1) return std::nullopt;
    return std::pair{at_alice[0], at_bob[0]};
  }

  void run_for(uint64_t ms) { link.run_until(link.now().saturating_add(util::Duration::from_millis(ms))); }
};

std::vector<std::string> methods_sent(const AgentLink& link, size_t side) {
  std::vector<std::string> out;
  for (const std::string& bytes : link.sent(side)) {
    std::vector<sip::HeaderField> scratch;
    auto message = sip::RawMessage::parse_default(bytes, scratch);
    if (message && message->request_method()) out.emplace_back(message->request_method()->text());
    if (message && message->status()) out.push_back(std::to_string(message->status()->value));
  }
  return out;
}

TEST(SessionChangePair, HoldAndResumeByReinviteTellBothEnds) {
  Pair pair = Pair::make();
  pair.place(pair.link.now());
  pair.run_for(20);
  pair.answered_and_confirmed();
  const size_t alice_before = pair.link.sent(0).size();

  ASSERT_TRUE(pair.alice.hold(pair.alice_call, pair.link.now()));
  pair.run_for(100);
  auto changed = pair.changed_on_both();
  ASSERT_TRUE(changed);
  auto& [at_alice, at_bob] = *changed;
  EXPECT_TRUE(at_alice.hold.local);
  EXPECT_FALSE(at_alice.hold.remote);
  EXPECT_FALSE(at_bob.hold.local);
  EXPECT_TRUE(at_bob.hold.remote);
  // Bob answered by himself: his side receives only, alice's sends only.
  auto bob_answer = *sdp::sdp_parse_default(*at_alice.remote);
  EXPECT_EQ(bob_answer.media.at(0).direction(bob_answer), sdp::MediaDirection::Recvonly);
  EXPECT_EQ(*at_bob.local, *at_alice.remote);
  EXPECT_EQ(*at_bob.remote, *at_alice.local);
  std::vector<std::string> alice_sent = methods_sent(pair.link, 0);
  alice_sent.erase(alice_sent.begin(), alice_sent.begin() + alice_before);
  EXPECT_EQ(alice_sent, (std::vector<std::string>{"INVITE", "ACK"}));

  ASSERT_TRUE(pair.alice.resume(pair.alice_call, pair.link.now()));
  pair.run_for(100);
  ASSERT_TRUE(pair.changed_on_both());
  EXPECT_EQ(pair.alice.call_hold_state(pair.alice_call), (std::pair<uint8_t, uint8_t>{0, 0}));
  EXPECT_EQ(pair.bob.call_hold_state(*pair.bob_call), (std::pair<uint8_t, uint8_t>{0, 0}));
  EXPECT_EQ(pair.alice.call(pair.alice_call)->sdp_version, 3u);
}

TEST(SessionChangePair, UpdateInTheEarlyDialog) {
  Pair pair = Pair::make();
  pair.place(pair.link.now());
  pair.run_for(20);
  ASSERT_TRUE(pair.bob_call);
  ASSERT_TRUE(pair.bob.ring(*pair.bob_call, kBobSdp, pair.link.now()));
  pair.run_for(20);
  ASSERT_EQ(pair.alice.call(pair.alice_call)->state, CallState::EarlyMedia);
  drain_events(pair.alice);

  // The 183 listed UPDATE in its Allow: an early hold goes as an UPDATE.
  ASSERT_TRUE(pair.alice.hold(pair.alice_call, pair.link.now()));
  pair.run_for(50);
  EXPECT_EQ(methods_sent(pair.link, 0).back(), "UPDATE");
  EXPECT_EQ(methods_sent(pair.link, 1).back(), "200");
  auto changed = pair.changed_on_both();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->first.hold.local);
  EXPECT_TRUE(changed->second.hold.remote);
  EXPECT_EQ(pair.alice.call(pair.alice_call)->state, CallState::EarlyMedia);
}

TEST(SessionChangePair, CrossingHoldsAreRetriedAfterEachEndsWait) {
  Pair pair = Pair::make();
  pair.place(pair.link.now());
  pair.run_for(20);
  pair.answered_and_confirmed();
  const util::Instant start = pair.link.now();

  ASSERT_TRUE(pair.alice.hold(pair.alice_call, start));
  ASSERT_TRUE(pair.bob.hold(*pair.bob_call, start));
  pair.run_for(30);
  auto alice_failed = events_of<SessionChangeFailed>(drain_events(pair.alice));
  auto bob_failed = events_of<SessionChangeFailed>(drain_events(pair.bob));
  ASSERT_EQ(alice_failed.size(), 1u);
  ASSERT_EQ(bob_failed.size(), 1u);
  for (const auto* failed : {&alice_failed[0], &bob_failed[0]}) {
    EXPECT_EQ(failed->status, sip::StatusCode{491});
    ASSERT_TRUE(failed->retry_in);
    EXPECT_EQ(failed->retry_in->as_nanos_saturating() % 10'000'000, 0u) << "the 10 ms grid";
  }
  // The end that placed the call waits 2.1 s to 4 s, the other at most 2 s.
  EXPECT_GE(*alice_failed[0].retry_in, util::Duration::from_millis(2100));
  EXPECT_LE(*alice_failed[0].retry_in, util::Duration::from_millis(4000));
  EXPECT_LE(*bob_failed[0].retry_in, util::Duration::from_millis(2000));

  pair.run_for(4500);
  EXPECT_EQ(pair.alice.call_hold_state(pair.alice_call), (std::pair<uint8_t, uint8_t>{1, 1}));
  EXPECT_EQ(pair.bob.call_hold_state(*pair.bob_call), (std::pair<uint8_t, uint8_t>{1, 1}));
  EXPECT_TRUE(events_of<SessionChangeFailed>(drain_events(pair.alice)).empty());
  EXPECT_TRUE(events_of<SessionChangeFailed>(drain_events(pair.bob)).empty());
}

}  // namespace
}  // namespace tavrin::ua::test
