// WebSocketConnection: one SIP-over-WebSocket connection of the agent, keyed
// by its transport: its state, its timers (handshake wait, next ping, pong
// wait, close wait), the messages held until the handshake is answered, the
// far end it frames for, the host name it was opened for and its own
// masking-key generator; while the handshake runs, the answer bytes so far
// and the accept value the answer must carry; once open, the frame reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ua/websocket/frames.hpp"
#include "ua/websocket/websocket_rng.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

enum class WebSocketState : uint8_t { Handshaking, Open, Closing };

struct WebSocketConnection {
  static constexpr util::Duration kHandshakeWait = util::Duration::from_secs(10);
  static constexpr util::Duration kPingInterval = util::Duration::from_secs(25);
  static constexpr util::Duration kPongWait = util::Duration::from_secs(10);
  // The longest handshake answer waited for without its empty line.
  static constexpr size_t kAnswerLimit = 8192;
  // The most output a connection may have waiting for the application
  // before it fails: a server that floods pings while the application polls
  // slowly cannot grow the queue without bound.
  static constexpr uint64_t kOutputLimit = 262144;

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
  // This end's address of the connection: where received messages arrived.
  util::SocketAddress local;
  // The Sec-WebSocket-Accept value the answer must carry.
  std::string expected_accept;
  // The handshake answer received so far.
  std::vector<uint8_t> answer_buffer;
  WebSocketReader reader;
  // Bytes of this connection's frames waiting in the agent's WebSocket
  // output and of the messages held for after the handshake.
  uint64_t queued_bytes = 0;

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
