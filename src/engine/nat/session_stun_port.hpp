// SessionStunPort: a running call media session as the stack's STUN switch
// asks and feeds it (under the session's lock), and StunClaim, what it and
// the calls' ICE map slots answer when asked whether a datagram is theirs.
#pragma once

#include <cstdint>
#include <span>

#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

// Whether a datagram is a candidate's own: Ours, RelayControl (from the TURN
// server of one of its relays, carrying no peer data) or NotOurs.
enum class StunClaim : uint8_t { Ours = 0, RelayControl = 1, NotOurs = 2 };

class SessionStunPort {
 public:
  virtual ~SessionStunPort() = default;
  // Whose the datagram from `source` on the session's socket is; changes nothing.
  virtual StunClaim claim_datagram(const util::SocketAddress& source, std::span<const uint8_t> bytes) = 0;
  // The datagram goes through the session's receive path; whether it took it.
  virtual bool take_datagram(std::span<const uint8_t> bytes, const util::SocketAddress& source, util::Instant now) = 0;
};

}  // namespace tavrin::engine
