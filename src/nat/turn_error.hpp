// TurnError: how a TURN client's allocation, permission or channel failed, as
// the English sentence the application is shown and the STUN error code the
// server refused with (none where no usable answer gave one). The makers
// below hold every sentence the client can report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/ip_address.hpp"

namespace tavrin::nat {

struct TurnError {
  std::string sentence;
  std::optional<uint16_t> code;
  friend bool operator==(const TurnError&, const TurnError&) = default;
};

// The failures the client names; ErrorResponse and TryAlternate carry more
// and have makers of their own.
enum class TurnErrorKind : uint8_t {
  NoResponse,
  IntegrityFailed,
  CredentialsRefused,
  AllocationMismatch,
  WrongCredentials,
  QuotaReached,
  InsufficientCapacity,
  FamilyNotSupported,
  TransportNotSupported,
  PeerFamilyMismatch,
  Forbidden,
  UnknownAttribute,
  StaleNonceLoop,
  MissingPasswordAlgorithms,
  NoCommonPasswordAlgorithm,
  EmptySuccess,
  ChannelMismatch,
  RequestTooLarge,
  ConnectionClosed,
};

TurnError turn_error(TurnErrorKind kind);
// "redirected to " and the address, code 300.
TurnError turn_try_alternate(const util::SocketAddress& server);
// The error a server's ERROR-CODE stands for: the named failure of a code
// the client knows, else "error response " and the code. Code 300 without
// an ALTERNATE-SERVER lands here too.
TurnError turn_error_for_code(uint16_t code);

}  // namespace tavrin::nat
