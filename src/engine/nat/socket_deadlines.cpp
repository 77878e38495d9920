// The deadline index of the NAT engines.
#include "engine/nat/socket_deadlines.hpp"

#include <algorithm>

namespace tavrin::engine {

// Two containers hold the same deadlines, one found by socket and one sorted by time, and set
// changes both together. The socket breaks ties in time, so sockets sharing an instant stay
// distinct.
bool SocketDeadlines::TimeOrder::operator()(const std::pair<util::Instant, util::SocketAddress>& a,
                                            const std::pair<util::Instant, util::SocketAddress>& b) const {
  if (a.first != b.first) return a.first < b.first;
  return SocketAddressOrder{}(a.second, b.second);
}

void SocketDeadlines::set(const util::SocketAddress& socket, std::optional<util::Instant> deadline) {
  const auto found = by_socket_.find(socket);
  if (found != by_socket_.end()) {
    if (deadline && *deadline == found->second) return;
    by_time_.erase({found->second, socket});
    by_socket_.erase(found);
  }
  if (!deadline) return;
  by_time_.insert({*deadline, socket});
  try {
    // If this insertion throws, the time entry is taken back, or due would return a socket that
    // set could no longer find.
    by_socket_.emplace(socket, *deadline);
  } catch (...) {
    by_time_.erase({*deadline, socket});
    throw;
  }
}

std::optional<util::Instant> SocketDeadlines::earliest() const {
  if (by_time_.empty()) return std::nullopt;
  return by_time_.begin()->first;
}

std::vector<util::SocketAddress> SocketDeadlines::due(util::Instant now) const {
  std::vector<util::SocketAddress> out;
  for (auto it = by_time_.begin(); it != by_time_.end() && it->first <= now; ++it) out.push_back(it->second);
  // The scan yields time order, so it is sorted again into socket order.
  std::sort(out.begin(), out.end(), SocketAddressOrder{});
  return out;
}

}  // namespace tavrin::engine
