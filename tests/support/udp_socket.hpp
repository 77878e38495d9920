// UdpSocket: one UDP socket bound on loopback for interop tests that carry a
// sans-I/O component's datagrams to a peer program: send to an address, and
// wait a bounded time for the next datagram with its source. Closed when
// destroyed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::test {

struct ReceivedDatagram {
  std::vector<uint8_t> bytes;
  util::SocketAddress source;
};

// A loopback UDP port that nothing holds just now (0 when none could be had).
uint16_t free_udp_port();
// The first of `count` consecutive loopback UDP ports, starting at an even
// one, that nothing holds just now (0 when none were found), taken below the
// kernel's ephemeral range so that free_udp_port() never hands them out; for
// a peer's RTP port range.
uint16_t free_udp_range(uint16_t count);

class UdpSocket {
 public:
  // Binds to `local` (port 0 picks a free one); `bound()` says whether it worked.
  explicit UdpSocket(const util::SocketAddress& local);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool bound() const { return fd_ >= 0; }
  // The address the socket is bound to.
  util::SocketAddress local() const { return local_; }
  bool send_to(std::span<const uint8_t> bytes, const util::SocketAddress& destination);
  // The next datagram, or none when `wait` passes without one.
  std::optional<ReceivedDatagram> receive(util::Duration wait);

 private:
  int fd_ = -1;
  util::SocketAddress local_;
};

}  // namespace tavrin::test
