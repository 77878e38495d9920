// The shared relay: two users' permissions, the 64-event queue of a user
// that never takes its events, release by the last user (once per handle),
// handing the bare client back, the relayed address per family, and the
// relay left as it was by an operation that throws under its lock. Its use
// from two threads is in concurrency/.
#include <gtest/gtest.h>

#include <new>

#include "nat/shared_relay.hpp"
#include "support/allocation_counter.hpp"
#include "turn_test_server.hpp"

namespace tavrin::nat {
namespace {

using namespace testing;

const auto kServer = addr("192.0.2.1:3478");
const auto kPeerP = addr("192.0.2.20:5000");
const auto kPeerQ = addr("192.0.2.21:5000");

struct Fixture {
  TestServer server;
  IdSource ids;
  std::shared_ptr<SharedRelay> relay = SharedRelay::create(kServer, allocated_client(server, ids));

  void top_up() {
    relay->with_client(at_ms(0), [&](TurnClient& client) { ids.top_up(client); });
  }
  // Answers every queued request with success at `now`.
  void answer_all(util::Instant now) {
    while (auto request = relay->pop_transmit()) {
      top_up();
      relay->receive_datagram(server.success(*request), now);
    }
  }
  std::vector<std::vector<uint8_t>> sent() {
    std::vector<std::vector<uint8_t>> out;
    while (auto bytes = relay->pop_transmit()) out.push_back(std::move(*bytes));
    return out;
  }
};

TEST(SharedRelay, PeersNeededByAnotherUserStay) {
  Fixture f;
  auto a = SharedRelay::register_user(f.relay);
  auto b = SharedRelay::register_user(f.relay);
  EXPECT_EQ(a.user_id(), 0u);
  EXPECT_EQ(b.user_id(), 1u);
  f.top_up();
  f.relay->permit(a.user_id(), kPeerP, at_ms(0));
  f.relay->permit(b.user_id(), kPeerP, at_ms(0));
  f.relay->permit(b.user_id(), kPeerQ, at_ms(0));
  f.answer_all(at_ms(1));
  auto permitted = [&] {
    return f.relay->with_client(at_ms(2), [](TurnClient& c) {
      std::vector<util::IpAddress> peers;
      for (const auto& p : c.permissions()) {
        if (p.expires_at) peers.push_back(p.peer);
      }
      return peers;
    });
  };
  EXPECT_EQ(permitted(), (std::vector<util::IpAddress>{kPeerP.ip, kPeerQ.ip}));
  f.relay->release_user(a, at_ms(3));
  EXPECT_EQ(permitted(), (std::vector<util::IpAddress>{kPeerP.ip, kPeerQ.ip}));
  EXPECT_TRUE(f.sent().empty());
  // The last user's release refreshes with lifetime 0, once.
  f.relay->release_user(b, at_ms(4));
  f.relay->release_user(b, at_ms(5));
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto lifetime = StunMessage::parse_exact(sent[0])->attribute(stun_attr::Lifetime);
  EXPECT_EQ(std::vector<uint8_t>(lifetime->begin(), lifetime->end()), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(f.relay->user_count(), 0u);

  // A user that leaves alone withdraws the peers only it listed.
  Fixture g;
  auto c = SharedRelay::register_user(g.relay);
  auto d = SharedRelay::register_user(g.relay);
  g.top_up();
  g.relay->permit(c.user_id(), kPeerP, at_ms(0));
  g.relay->permit(d.user_id(), kPeerQ, at_ms(0));
  g.answer_all(at_ms(1));
  g.relay->release_user(c, at_ms(2));
  EXPECT_EQ(g.relay->with_client(at_ms(2), [](TurnClient& client) { return client.withdrawn_peers(); }),
            std::vector<util::IpAddress>{kPeerP.ip});
}

TEST(SharedRelay, AnswersReachEveryUserAtOnce) {
  for (const uint16_t code : {0, 403}) {
    SCOPED_TRACE(code);
    Fixture f;
    auto a = SharedRelay::register_user(f.relay);
    auto b = SharedRelay::register_user(f.relay);
    f.top_up();
    f.relay->permit_ip(a.user_id(), kPeerP.ip, at_ms(0));
    const auto request = f.sent().at(0);
    f.relay->receive_datagram(code ? f.server.error(request, code) : f.server.success(request), at_ms(7));
    // Distributed by the receiving operation itself, stamped with its instant.
    for (const auto* user : {&a, &b}) {
      EXPECT_EQ(f.relay->queued_events(user->user_id()), 1u);
      EXPECT_EQ(f.relay->pending_since(user->user_id()), at_ms(7));
    }
  }
}

TEST(SharedRelay, EventQueuesKeepTheNewest64) {
  Fixture f;
  auto a = SharedRelay::register_user(f.relay);
  auto b = SharedRelay::register_user(f.relay);
  // 70 permissions, each answered: 70 PermissionCreated events.
  for (uint8_t n = 0; n < 70; ++n) {
    f.top_up();
    f.relay->permit_ip(a.user_id(), util::IpAddress::v4({10, 0, 0, n}), at_ms(100 + n));
    f.answer_all(at_ms(100 + n));
  }
  EXPECT_EQ(f.relay->queued_events(a.user_id()), 64u);
  EXPECT_EQ(f.relay->pending_since(a.user_id()), at_ms(100));  // dropping old events does not move it
  EXPECT_EQ(f.relay->next_deadline(a.user_id()), at_ms(100));
  const auto first = f.relay->pop_event(a.user_id(), at_ms(200));
  EXPECT_EQ(first, TurnEvent(turn_events::PermissionCreated{util::IpAddress::v4({10, 0, 0, 6})}));
  size_t taken = 1;
  while (f.relay->pop_event(a.user_id(), at_ms(200))) ++taken;
  EXPECT_EQ(taken, 64u);
  EXPECT_FALSE(f.relay->pending_since(a.user_id()).has_value());
  EXPECT_EQ(f.relay->queued_events(b.user_id()), 64u);  // b's own queue is untouched
  // A user not found: the client's deadline alone.
  EXPECT_EQ(f.relay->next_deadline(99), f.relay->with_client(at_ms(0), [](TurnClient& c) { return c.next_deadline(); }));
}

TEST(SharedRelay, HandingTheClientBack) {
  Fixture f;
  auto a = SharedRelay::register_user(f.relay);
  auto shared = SharedRelay::into_client(f.relay);  // users remain
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<SharedRelay>>(shared));
  f.relay->unregister(a);
  EXPECT_EQ(f.relay->user_count(), 0u);
  EXPECT_TRUE(f.sent().empty());  // nothing is refreshed
  a = SharedRelayHandle();
  // Two references (f.relay and `shared`): still shared.
  auto again = SharedRelay::into_client(std::move(std::get<std::shared_ptr<SharedRelay>>(shared)));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<SharedRelay>>(again));
  again = SharedRelayHandle().relay();
  auto bare = SharedRelay::into_client(std::move(f.relay));
  ASSERT_TRUE(std::holds_alternative<BareRelay>(bare));
  EXPECT_EQ(std::get<BareRelay>(bare).server, kServer);
  EXPECT_EQ(std::get<BareRelay>(bare).client.state(), TurnClientState::Allocated);

  // A handle dropped without release only unregisters its user.
  Fixture g;
  {
    auto dropped = SharedRelay::register_user(g.relay);
    auto kept = SharedRelay::register_user(g.relay);
    (void)kept;
    SharedRelayHandle moved = std::move(dropped);
  }
  EXPECT_EQ(g.relay->user_count(), 0u);
  EXPECT_TRUE(g.sent().empty());
  EXPECT_EQ(g.relay->client_state(), TurnClientState::Allocated);
}

TEST(SharedRelay, RelayedAddressPerFamily) {
  Fixture f;
  EXPECT_EQ(f.relay->relayed_address(util::IpAddress::Family::V4), addr("198.51.100.7:50000"));
  EXPECT_FALSE(f.relay->relayed_address(util::IpAddress::Family::V6).has_value());
  EXPECT_EQ(f.relay->mapped_address(), addr("203.0.113.9:6002"));
  EXPECT_EQ(f.relay->server_address(), kServer);
  EXPECT_FALSE(f.relay->over_stream());
  auto allocating = SharedRelay::create(kServer, TurnClient(config_with_credentials()));
  EXPECT_FALSE(allocating->relayed_address(util::IpAddress::Family::V4).has_value());
}

// What a test compares before and after a failed operation.
std::string describe(SharedRelay& relay, uint64_t a, uint64_t b) {
  return relay.with_client(at_ms(0), [&](TurnClient& c) {
    std::string text = c.state_text();
    for (const auto& p : c.permissions()) {
      text += " p" + p.peer.to_string() + "@" + std::to_string(p.refresh_at.since_origin().as_millis()) + "/" +
              (p.expires_at ? std::to_string(p.expires_at->since_origin().as_millis()) : "-");
    }
    for (const auto& ch : c.channels()) {
      text += " c" + std::to_string(ch.number) + ch.peer.to_string() + "/" +
              (ch.expires_at ? std::to_string(ch.expires_at->since_origin().as_millis()) : "-");
    }
    for (const auto& r : c.released_channels()) text += " r" + std::to_string(r.number);
    for (const auto& w : c.withdrawn_peers()) text += " w" + w.to_string();
    text += " q" + std::to_string(c.queued_transmits()) + " e" + std::to_string(c.queued_events()) + " i" +
            std::to_string(c.transaction_ids_wanted());
    const auto deadline = c.next_deadline();
    text += " d" + (deadline ? std::to_string(deadline->since_origin().as_millis()) : std::string("-"));
    return text;
  }) + " ua" + std::to_string(relay.queued_events(a)) + " ub" + std::to_string(relay.queued_events(b));
}

// Each operation is run with allocations failing after 0, 1, 2 ... successes
// until it completes; every failed run must leave the relay as it was, and
// the other user then finds its allocation, permission and channel working.
TEST(SharedRelay, AnOperationThatThrowsLeavesTheRelayAsItWas) {
  struct Operation {
    const char* name;
    std::function<void(Fixture&, SharedRelayHandle&, std::vector<uint8_t>&)> prepare;  // outside the failing window
    std::function<void(Fixture&, SharedRelayHandle&, const std::vector<uint8_t>&)> run;
  };
  const Operation operations[] = {
      {"permit a new peer", {},
       [](Fixture& f, SharedRelayHandle& a, const std::vector<uint8_t>&) { f.relay->permit(a.user_id(), kPeerQ, at_ms(10)); }},
      {"ChannelBind answer", [](Fixture& f, SharedRelayHandle& a, std::vector<uint8_t>& answer) {
         f.relay->permit(a.user_id(), kPeerQ, at_ms(10));
         for (const auto& request : f.sent()) {
           if (StunMessage::parse_exact(request)->method() == stun_method::ChannelBind) answer = f.server.success(request);
         }
       },
       [](Fixture& f, SharedRelayHandle&, const std::vector<uint8_t>& answer) { f.relay->receive_datagram(answer, at_ms(11)); }},
      {"timer step with refreshes", {},
       [](Fixture& f, SharedRelayHandle&, const std::vector<uint8_t>&) { f.relay->handle_timeout(at_ms(540'000)); }},
      {"release of a user", {},
       [](Fixture& f, SharedRelayHandle& a, const std::vector<uint8_t>&) { f.relay->release_user(a, at_ms(10)); }},
      {"a 438 to a refresh", [](Fixture& f, SharedRelayHandle&, std::vector<uint8_t>& answer) {
         f.relay->handle_timeout(at_ms(540'000));
         for (const auto& request : f.sent()) {
           if (StunMessage::parse_exact(request)->method() == stun_method::Refresh) {
             f.server.nonce = "fresh-nonce";
             answer = f.server.challenge(request, 438);
           } else {
             f.relay->receive_datagram(f.server.success(request), at_ms(540'000));  // the lapsed permission
           }
         }
       },
       [](Fixture& f, SharedRelayHandle&, const std::vector<uint8_t>& answer) { f.relay->receive_datagram(answer, at_ms(540'001)); }},
  };
  size_t failed_runs = 0;
  for (const auto& op : operations) {
    SCOPED_TRACE(op.name);
    bool completed = false;
    for (size_t allowed = 0; allowed < 400 && !completed; ++allowed) {
      SCOPED_TRACE(allowed);
      Fixture f;
      auto a = SharedRelay::register_user(f.relay);
      auto b = SharedRelay::register_user(f.relay);
      f.top_up();
      f.relay->permit(b.user_id(), kPeerP, at_ms(0));
      f.answer_all(at_ms(1));
      std::vector<uint8_t> answer;
      if (op.prepare) op.prepare(f, a, answer);
      f.top_up();
      const std::string before = describe(*f.relay, a.user_id(), b.user_id());
      test::fail_allocations_after(allowed);
      try {
        op.run(f, a, answer);
        completed = true;
      } catch (const std::bad_alloc&) {
      }
      test::allow_allocations();
      if (completed) break;
      ++failed_runs;
      EXPECT_EQ(describe(*f.relay, a.user_id(), b.user_id()), before);
      EXPECT_FALSE(a.released());
      // The other holder carries on: its channel carries data both ways.
      std::vector<uint8_t> out;
      ASSERT_EQ(f.relay->wrap(kPeerP, std::vector<uint8_t>{7, 7}, out), 6u);
      EXPECT_EQ(out[0], 0x40);
      EXPECT_EQ(f.relay->claims(out), (TurnData{kPeerP, 4, 6}));
      f.relay->permit(b.user_id(), addr("192.0.2.22:5000"), at_ms(20));
      EXPECT_FALSE(f.sent().empty());
    }
    EXPECT_TRUE(completed);
  }
  // Every operation allocates: each was made to fail at least once.
  EXPECT_GE(failed_runs, std::size(operations));
}

}  // namespace
}  // namespace tavrin::nat
