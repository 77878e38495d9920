// The full ICE agent's report of the paths it tried: one record per candidate
// pair it formed for a stream, with what became of the pair (PathStatus), and
// one summary per TURN relay it holds, with the relay's state. The call's
// media session turns both into the path candidates the application reads.
#pragma once

#include <cstdint>
#include <optional>

#include "util/ip_address.hpp"

namespace tavrin::nat {

enum class IceCandidateType : uint8_t { Host = 0, ServerReflexive = 1, PeerReflexive = 2, Relayed = 3 };

// What became of a pair. Values 0 to 23 are a TURN error that refused the
// pair's relay its permission (the error's own number).
namespace path_status {
inline constexpr uint16_t kChecking = 24;
inline constexpr uint16_t kSucceeded = 25;
inline constexpr uint16_t kSelected = 26;
inline constexpr uint16_t kSucceededLower = 27;
inline constexpr uint16_t kSuperseded = 28;
inline constexpr uint16_t kTimedOut = 29;
inline constexpr uint16_t kRefused = 30;
inline constexpr uint16_t kNotSymmetric = 31;
inline constexpr uint16_t kNoMappedAddress = 32;
inline constexpr uint16_t kFailed = 34;
}  // namespace path_status

struct PathCandidateRecord {
  util::SocketAddress local;   // for a relayed candidate, its relayed address
  util::SocketAddress remote;
  uint16_t status = path_status::kChecking;
  // The STUN error code of a refused check, or the TURN error code of a
  // refused permission; none otherwise.
  std::optional<uint16_t> error_code = std::nullopt;
  uint64_t stream = 0;
  uint64_t priority = 0;
  uint16_t component = 1;
  IceCandidateType local_type = IceCandidateType::Host;
  IceCandidateType remote_type = IceCandidateType::Host;
};

enum class RelayStatus : uint8_t {
  Allocating = 0,  // not started, or allocating
  Held = 1,        // allocated
  Carrying = 2,    // allocated, and a selected pair was checked from it
  Released = 3,
  Refused = 4,     // failed while the allocation was being made
  Lost = 5,        // failed after it had been allocated
};

struct RelaySummary {
  RelayStatus status = RelayStatus::Allocating;
  std::optional<uint16_t> error_code = std::nullopt;  // the TURN error of Refused and Lost
  util::SocketAddress server;
  std::optional<util::SocketAddress> relayed = std::nullopt;
};

}  // namespace tavrin::nat
