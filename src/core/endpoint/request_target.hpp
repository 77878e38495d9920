// RequestTarget and TransportId: where one message goes and over which of the
// endpoint's transports. Client transactions, dialogs and every queued
// Transmit carry one.
#pragma once

#include <cstdint>
#include <optional>

#include "core/sip/transport.hpp"
#include "util/ip_address.hpp"

namespace tavrin::endpoint {

// The number the application gave a transport when it bound it.
using TransportId = uint32_t;

struct RequestTarget {
  util::SocketAddress destination;
  // This end's address to send from; absent lets the application choose.
  std::optional<util::SocketAddress> source;
  TransportId transport = 0;
  sip::TransportProtocol protocol = sip::TransportProtocol::Udp;

  // Everything but UDP delivers in order and retransmits by itself.
  bool reliable() const { return protocol != sip::TransportProtocol::Udp; }

  friend bool operator==(const RequestTarget&, const RequestTarget&) = default;
};

}  // namespace tavrin::endpoint
