// The sentences and codes of TURN client failures.
#include "nat/turn_error.hpp"

namespace tavrin::nat {

// Turns a failure kind, a redirect address or a server's error code into the sentence and optional
// code the application sees. turn_error_for_code maps a known code to its kind and lets turn_error
// supply the text, so each of those sentences is spelled once. The functions keep no state and
// return fresh values. TurnError compares by sentence as well as code, and channel_failed depends
// on that equality.
TurnError turn_error(TurnErrorKind kind) {
  using K = TurnErrorKind;
  switch (kind) {
    case K::NoResponse: return {"no response", std::nullopt};
    case K::IntegrityFailed: return {"every response failed its integrity check", std::nullopt};
    case K::CredentialsRefused: return {"the server refused the credentials", 401};
    case K::AllocationMismatch: return {"the server has no allocation on this 5-tuple", 437};
    case K::WrongCredentials: return {"these credentials did not create this allocation", 441};
    case K::QuotaReached: return {"this user is at the allocation quota", 486};
    case K::InsufficientCapacity: return {"the server has nothing left to allocate", 508};
    case K::FamilyNotSupported: return {"the server does not relay that family", 440};
    case K::TransportNotSupported: return {"the server does not relay over that", 442};
    case K::PeerFamilyMismatch: return {"a peer of a family this allocation does not relay", 443};
    case K::Forbidden: return {"refused by the server's administrator", 403};
    case K::UnknownAttribute: return {"a comprehension-required attribute nobody here understands", 420};
    case K::StaleNonceLoop: return {"the nonce keeps going stale", std::nullopt};
    case K::MissingPasswordAlgorithms: return {"the nonce promises password algorithms that are missing", std::nullopt};
    case K::NoCommonPasswordAlgorithm: return {"no password algorithm in common with the server", std::nullopt};
    case K::EmptySuccess: return {"a success response with nothing in it", std::nullopt};
    case K::ChannelMismatch: return {"the channel bindings disagree with the server", std::nullopt};
    case K::RequestTooLarge: return {"the request does not fit a message", std::nullopt};
    case K::ConnectionClosed: return {"the connection to the server closed", std::nullopt};
  }
  // Reached only by a value outside the enumerators, since each of them returns from the switch.
  return {"no response", std::nullopt};
}

// Code 300 is set here because turn_error_for_code(300) would give the general sentence without
// the address.
TurnError turn_try_alternate(const util::SocketAddress& server) {
  return {"redirected to " + server.to_string(), 300};
}

TurnError turn_error_for_code(uint16_t code) {
  using K = TurnErrorKind;
  // These codes must match the ones turn_error attaches: 486 selects QuotaReached, which carries
  // 486 again.
  switch (code) {
    case 401: return turn_error(K::CredentialsRefused);
    case 403: return turn_error(K::Forbidden);
    case 420: return turn_error(K::UnknownAttribute);
    case 437: return turn_error(K::AllocationMismatch);
    case 440: return turn_error(K::FamilyNotSupported);
    case 441: return turn_error(K::WrongCredentials);
    case 442: return turn_error(K::TransportNotSupported);
    case 443: return turn_error(K::PeerFamilyMismatch);
    case 486: return turn_error(K::QuotaReached);
    case 508: return turn_error(K::InsufficientCapacity);
    // Other codes keep their number: 400 becomes "error response 400" with code 400, the value
    // channel_failed compares against.
    default: break;
  }
  // A response without ERROR-CODE counts as code 0, which names no code.
  return {"error response " + std::to_string(code), code == 0 ? std::nullopt : std::optional<uint16_t>(code)};
}

}  // namespace tavrin::nat
