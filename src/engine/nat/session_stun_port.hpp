// SessionStunPort: a running call media session as the stack's STUN switch
// asks and feeds it (under the session's lock), and StunClaim, what it and
// the calls' ICE map slots answer when asked whether a datagram is theirs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nat/turn_stream_framer.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

// Whether a datagram is a candidate's own: Ours, RelayControl (from the TURN
// server of one of its relays, carrying no peer data) or NotOurs.
enum class StunClaim : uint8_t { Ours = 0, RelayControl = 1, NotOurs = 2 };

// What reading the connection to the TURN server gave: not the session's
// (no relay of its agent uses it), a frame, nothing whole yet, or a framing
// failure (`failure` says why) after which the connection is lost.
struct RelayStreamRead {
  enum class Kind : uint8_t { NotTaken, Frame, Nothing, FramingError };
  Kind kind = Kind::NotTaken;
  std::optional<nat::TurnFramingError> failure = std::nullopt;
};

class SessionStunPort {
 public:
  virtual ~SessionStunPort() = default;
  // Whose the datagram from `source` on the session's socket is; changes nothing.
  virtual StunClaim claim_datagram(const util::SocketAddress& source, std::span<const uint8_t> bytes) = 0;
  // The datagram goes through the session's receive path; whether it took it.
  virtual bool take_datagram(std::span<const uint8_t> bytes, const util::SocketAddress& source, util::Instant now) = 0;

  // The TURN server the session's full agent reaches over the media
  // socket's TCP or TLS connection; none otherwise.
  virtual std::optional<util::SocketAddress> relay_stream_server() = 0;
  // Appends bytes of that connection (none to read on) and reads its next
  // whole frame, copied into `frame`, through the session's agent (its
  // media played).
  virtual RelayStreamRead read_relay_stream(std::span<const uint8_t> bytes, std::vector<uint8_t>& frame,
                                            util::Instant now) = 0;
  // The media socket's connection to the TURN server closed.
  virtual void relay_stream_closed(util::Instant now) = 0;
};

}  // namespace tavrin::engine
