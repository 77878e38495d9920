// The path candidates of a call's media: each pair its ICE agent tried and
// each TURN relay it holds, with what became of it, as the session reports
// them to the application (PathOutcome numbers the outcomes 0 to 13).
#pragma once

#include <cstdint>
#include <optional>

#include "nat/ice/ice_path_report.hpp"
#include "util/ip_address.hpp"

namespace tavrin::engine {

enum class PathKind : uint8_t { Pair = 1, Relay = 2 };

enum class PathOutcome : uint8_t {
  Selected = 0,
  Succeeded = 1,
  Checking = 2,  // or a relay still allocating
  SucceededLower = 3,
  Superseded = 4,
  TimedOut = 5,
  Refused = 6,
  NotSymmetric = 7,
  NoMappedAddress = 8,
  RelayRefused = 9,  // for a pair: the relay's permission was refused
  Failed = 10,
  RelayHeld = 11,
  RelayReleased = 12,
  RelayLost = 13,
};

struct PathRecord {
  util::SocketAddress local;   // a relay's relayed address
  util::SocketAddress remote;  // a relay's TURN server
  uint64_t priority = 0;
  uint64_t stream = 0;
  uint16_t component = 1;
  PathKind kind = PathKind::Pair;
  PathOutcome outcome = PathOutcome::Checking;
  uint32_t error_code = 0;  // the STUN or TURN error behind a refusal or loss
  nat::IceCandidateType local_type = nat::IceCandidateType::Host;
  std::optional<nat::IceCandidateType> remote_type;
};

}  // namespace tavrin::engine
