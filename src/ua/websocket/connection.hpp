// WebSocketConnection: one SIP-over-WebSocket connection of the agent, keyed
// by its transport: its state, its timers (handshake wait, next ping, pong
// wait, close wait), the messages held until the handshake is answered, the
// far end it frames for, the host name it was opened for and its own
// masking-key generator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ua/websocket/websocket_rng.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

enum class WebSocketState : uint8_t { Handshaking, Open, Closing };

struct WebSocketConnection {
  static constexpr util::Duration kHandshakeWait = util::Duration::from_secs(10);
  static constexpr util::Duration kPingInterval = util::Duration::from_secs(25);
  static constexpr util::Duration kPongWait = util::Duration::from_secs(10);

  WebSocketState state = WebSocketState::Handshaking;
  std::optional<util::Instant> handshake_deadline;
  std::optional<util::Instant> next_ping;
  std::optional<util::Instant> pong_deadline;
  std::optional<util::Instant> close_deadline;
  // SIP messages sent while the handshake runs, in order.
  std::vector<std::string> held;
  util::SocketAddress peer;
  // The byte the frame queue takes with the peer (the protocol of the flow).
  uint8_t peer_byte = 0;
  std::string host;
  WebSocketRng rng;

  // The timer that matters in the connection's state: the handshake wait,
  // the earlier of the next ping and the pong wait, or the close wait.
  std::optional<util::Instant> deadline() const {
    switch (state) {
      case WebSocketState::Handshaking: return handshake_deadline;
      case WebSocketState::Open:
        if (next_ping && pong_deadline) return std::min(*next_ping, *pong_deadline);
        return next_ping ? next_ping : pong_deadline;
      case WebSocketState::Closing: return close_deadline;
    }
    return std::nullopt;
  }
};

}  // namespace tavrin::ua
