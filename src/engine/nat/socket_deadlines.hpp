// The index of the NAT engines' sockets' next deadlines; where several
// sockets are due at once they are handled in the engine's socket order. The index lets a
// timer step visit only the sockets that are due instead of every socket.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "engine/socket_address_order.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

class SocketDeadlines {
 public:
  // Sets the socket's deadline; none takes it out of the index.
  void set(const util::SocketAddress& socket, std::optional<util::Instant> deadline);
  void erase(const util::SocketAddress& socket) { set(socket, std::nullopt); }
  std::optional<util::Instant> earliest() const;
  // The sockets whose deadline is not after `now`, in socket order.
  std::vector<util::SocketAddress> due(util::Instant now) const;
  size_t size() const { return by_socket_.size(); }

 private:
  struct TimeOrder {
    bool operator()(const std::pair<util::Instant, util::SocketAddress>& a,
                    const std::pair<util::Instant, util::SocketAddress>& b) const;
  };
  std::map<util::SocketAddress, util::Instant, SocketAddressOrder> by_socket_;
  std::set<std::pair<util::Instant, util::SocketAddress>, TimeOrder> by_time_;
};

}  // namespace tavrin::engine
