#include "engine/socket_address_order.hpp"

#include <cstring>
#include <tuple>

namespace tavrin::engine {

bool SocketAddressOrder::operator()(const util::SocketAddress& a, const util::SocketAddress& b) const {
  if (a.ip.is_v4() != b.ip.is_v4()) return a.ip.is_v4();
  const int order = std::memcmp(a.ip.octets(), b.ip.octets(), a.ip.size());
  if (order != 0) return order < 0;
  if (a.port != b.port) return a.port < b.port;
  if (a.ip.is_v4()) return false;
  return std::tie(a.flow_info, a.scope_id) < std::tie(b.flow_info, b.scope_id);
}

}  // namespace tavrin::engine
