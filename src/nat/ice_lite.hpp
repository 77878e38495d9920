// The ICE-lite responder (RFC 8445 sections 2.5 and 7.3): it answers the far
// end's connectivity checks on this end's host address, takes the source of
// the last nominating request as a component's path, and keeps the previous
// credentials acceptable during a restart until a nomination arrives under
// the new ones. It never gathers, checks or nominates, and never becomes
// controlling.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nat/ice/ice_credentials.hpp"
#include "nat/stun_credentials.hpp"
#include "util/time.hpp"

namespace tavrin::nat {

struct IceLitePath {
  uint16_t component = 1;
  util::SocketAddress local;
  util::SocketAddress remote;
  friend bool operator==(const IceLitePath&, const IceLitePath&) = default;
};

struct IceLiteOutcome {
  enum class Kind : uint8_t { Answered, Refused, Nothing };
  Kind kind = Kind::Nothing;
  std::vector<uint8_t> datagram;
};

struct QueuedDatagram {
  util::SocketAddress destination;
  std::vector<uint8_t> bytes;
};

struct EarlyRequest {
  std::vector<uint8_t> bytes;
  util::SocketAddress source;
  util::Instant arrived;
};

class IceLite {
 public:
  static constexpr size_t kMaxAnswered = 256;
  static constexpr size_t kMaxRefused = 128;
  static constexpr size_t kMaxEarlyRequests = 32;

  IceLite(std::string ufrag, std::string password, uint64_t tie_breaker);

  IceLiteOutcome serve_request(uint16_t component, const util::SocketAddress& local,
                               const util::SocketAddress& source, std::span<const uint8_t> datagram);
  std::optional<IceLitePath> selected_path(uint16_t component) const;
  // At an ICE restart: the current credentials become the previous ones.
  void set_local_credentials(std::string ufrag, std::string password);
  const std::string& local_ufrag() const { return current_.ufrag; }

  // Queues an outcome's datagram towards the request's source within the
  // queue's bounds; a datagram that finds the queue full is counted.
  void queue_outcome(const IceLiteOutcome& outcome, const util::SocketAddress& source);
  // As above, taking the outcome's datagram instead of copying it.
  void queue_outcome(IceLiteOutcome&& outcome, const util::SocketAddress& source);
  std::optional<QueuedDatagram> pop_response();
  uint64_t dropped_responses() const { return dropped_responses_; }

  // A restart offer's credentials not yet in force; changing them empties
  // the held requests.
  void set_pending(std::optional<std::pair<std::string, std::string>> pending);
  const std::optional<std::pair<std::string, std::string>>& pending() const { return pending_; }
  // Holds a request for the pending credentials; the oldest goes beyond 32.
  void hold_early_request(EarlyRequest request);
  std::deque<EarlyRequest> take_early_requests();

  IceRole role() const { return role_; }

 private:
  // Whether an outcome of the kind is queued: not Nothing, and within its
  // bound (a datagram that finds the queue full is counted as dropped).
  bool room_for(IceLiteOutcome::Kind kind);

  // The credentials record the full agent uses too: the ufrag, the password
  // in a secret buffer, and the HMAC keys prepared once.
  using Credentials = ice::IceCredentials;

  Credentials current_;
  std::vector<IceLitePath> paths_;
  std::optional<Credentials> previous_;
  uint64_t tie_breaker_;
  IceRole role_ = IceRole::Controlled;
  std::deque<QueuedDatagram> responses_;
  std::deque<EarlyRequest> early_requests_;
  std::optional<std::pair<std::string, std::string>> pending_;
  uint64_t dropped_responses_ = 0;
};

}  // namespace tavrin::nat
