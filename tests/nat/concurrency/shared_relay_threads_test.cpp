// Two holders of one shared relay on two threads: each wraps and claims
// ChannelData and drives the client's timers and its own event queue through
// the relay's lock (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <thread>

#include "nat/shared_relay.hpp"
#include "nat/turn_test_server.hpp"

namespace tavrin::nat {
namespace {

using namespace testing;

TEST(SharedRelay, WrapAndClaimFromTwoThreads) {
  TestServer server;
  IdSource ids;
  auto relay = SharedRelay::create(addr("192.0.2.1:3478"), allocated_client(server, ids));
  const auto peer = addr("192.0.2.20:5000");
  auto a = SharedRelay::register_user(relay);
  auto b = SharedRelay::register_user(relay);
  relay->with_client(at_ms(0), [&](TurnClient& c) { ids.top_up(c); });
  relay->permit(a.user_id(), peer, at_ms(0));
  while (auto request = relay->pop_transmit()) {
    relay->with_client(at_ms(0), [&](TurnClient& c) { ids.top_up(c); });
    relay->receive_datagram(server.success(*request), at_ms(1));
  }
  // 2 threads x 2000 wraps and claims, with timer steps between them.
  auto work = [&](uint64_t user) {
    std::vector<uint8_t> out;
    size_t claimed = 0;
    for (int i = 0; i < 2000; ++i) {
      out.clear();
      if (relay->wrap(peer, std::vector<uint8_t>{1, 2, 3}, out) && relay->claims(out)) ++claimed;
      relay->handle_timeout(at_ms(2));
      (void)relay->pop_event(user, at_ms(2));
    }
    return claimed;
  };
  size_t other = 0;
  std::thread thread([&] { other = work(b.user_id()); });
  const size_t mine = work(a.user_id());
  thread.join();
  EXPECT_EQ(mine, 2000u);
  EXPECT_EQ(other, 2000u);
}

}  // namespace
}  // namespace tavrin::nat
