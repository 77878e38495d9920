// StreamDestinations: the destinations the send path asked a stream
// transport for (TransportWanted), and those that settled without one, the
// only destinations an oversized request may still reach as a datagram.
#pragma once

#include <algorithm>
#include <vector>

#include "util/ip_address.hpp"

namespace tavrin::endpoint {

class StreamDestinations {
 public:
  void note_wanted(const util::SocketAddress& destination) { add(wanted_, destination); }
  bool was_wanted(const util::SocketAddress& destination) const { return contains(wanted_, destination); }
  // The application found no stream to the destination: oversized requests
  // may go to it as datagrams up to datagram_without_stream_bytes.
  void settle_without_stream(const util::SocketAddress& destination) {
    std::erase(wanted_, destination);
    add(settled_, destination);
  }
  bool settled_without_stream(const util::SocketAddress& destination) const {
    return contains(settled_, destination);
  }
  // A stream to the destination exists now.
  void forget(const util::SocketAddress& destination) {
    std::erase(wanted_, destination);
    std::erase(settled_, destination);
  }
  void clear() {
    wanted_.clear();
    settled_.clear();
  }
  // Settles every wanted destination without a stream (or only forgets them); false when none waited or none settled.
  bool settle_all(bool settle) {
    bool moved = settle && !wanted_.empty();
    if (settle) {
      for (const auto& destination : wanted_) add(settled_, destination);
    }
    wanted_.clear();
    return moved;
  }

 private:
  static bool contains(const std::vector<util::SocketAddress>& list, const util::SocketAddress& destination) {
    return std::find(list.begin(), list.end(), destination) != list.end();
  }
  static void add(std::vector<util::SocketAddress>& list, const util::SocketAddress& destination) {
    if (!contains(list, destination)) list.push_back(destination);
  }

  // A handful of destinations at most: the next hops of one stack.
  std::vector<util::SocketAddress> wanted_;
  std::vector<util::SocketAddress> settled_;
};

}  // namespace tavrin::endpoint
