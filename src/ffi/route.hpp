// The address a peer sees for a socket the application bound: a specified
// address stands as it is; an unspecified one (0.0.0.0, ::) takes the source
// address of the route to the peer, learned from a UDP socket connected to the
// peer (nothing is sent). A loopback answer is refused unless the peer is on
// loopback too.
#pragma once

#include <expected>
#include <string>

#include "ffi/socket_address.hpp"

namespace tavrin::ffi {

struct AdvertiseError {
  enum class Kind : uint8_t {
    NoRoute,   // the socket could not be opened, connected or read
    Loopback,  // a loopback address the peer cannot reach
  };
  Kind kind;
  // NoRoute: the platform's sentence. Loopback: unused.
  std::string detail;
  SocketAddress local;
  SocketAddress peer;
};

std::expected<SocketAddress, AdvertiseError> route_source_address(const SocketAddress& local,
                                                                  const SocketAddress& peer);

// The last-error text of a failure.
std::string advertised_address_error_text(const AdvertiseError& error);

}  // namespace tavrin::ffi
