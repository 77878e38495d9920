// A TURN relay as the stack hands it to a call: a client allocated over UDP
// through the scripted TURN server (credentials alice and wonderland, realm
// turn.example), for the given media socket.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "../../nat/turn_test_server.hpp"
#include "engine/nat/stack_relays.hpp"

namespace tavrin::engine::ice_test {

inline const util::SocketAddress kTurnServer = ::tavrin::test::addr("192.0.2.50:3478");

// Allocated with the relayed address given (the server's own gives
// 198.51.100.7:50000 and maps this end at 203.0.113.9:6002); its events
// drained and its pool of transaction ids full.
inline RelayHandOver handed_relay(const util::SocketAddress& socket,
                                  std::optional<util::SocketAddress> relayed = std::nullopt) {
  using ::tavrin::test::at_ms;
  nat::testing::TestServer server;
  nat::testing::IdSource ids;
  nat::TurnClient client(nat::testing::config_with_credentials());
  ids.top_up(client);
  EXPECT_TRUE(client.allocate(at_ms(0)));
  client.receive(server.challenge(nat::testing::only(client), 401), at_ms(0));
  ids.top_up(client);
  const auto request = nat::testing::only(client);
  if (relayed) {
    client.receive(server.success(request,
                                  [&](nat::StunWriter& w, const nat::StunMessage&) {
                                    EXPECT_TRUE(w.add_xor_address(nat::stun_attr::XorRelayedAddress, *relayed));
                                    nat::testing::TestServer::add_lifetime(w, 600);
                                  }),
                   at_ms(0));
  } else {
    client.receive(server.allocated(request), at_ms(0));
  }
  EXPECT_EQ(client.state(), nat::TurnClientState::Allocated);
  nat::testing::events(client);
  ids.top_up(client);
  return RelayHandOver{std::move(client), socket, kTurnServer};
}

}  // namespace tavrin::engine::ice_test
