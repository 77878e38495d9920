// The one order the engine keeps socket addresses in: IPv4 before IPv6, then
// by address bytes, port and (IPv6) flow information and scope id. Where
// several sockets are handled at once they are handled in this order.
#pragma once

#include "util/ip_address.hpp"

namespace tavrin::engine {

struct SocketAddressOrder {
  bool operator()(const util::SocketAddress& a, const util::SocketAddress& b) const;
};

}  // namespace tavrin::engine
