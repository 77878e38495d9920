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
// A block of consecutive loopback UDP ports, for a peer's RTP port range,
// held by this object so that no other test (in this process or another)
// takes it while it lives: each block of 20 below the kernel's ephemeral
// range (20000-29999, so free_udp_port() never hands them out) has a lock
// file in the temporary directory, locked (flock) until the object goes.
// Its ports were free when it was taken.
class UdpPortBlock {
 public:
  static constexpr uint16_t kSize = 20;
  UdpPortBlock();
  ~UdpPortBlock();
  UdpPortBlock(const UdpPortBlock&) = delete;
  UdpPortBlock& operator=(const UdpPortBlock&) = delete;

  bool held() const { return lock_ >= 0; }
  uint16_t first() const { return first_; }
  uint16_t last() const { return static_cast<uint16_t>(first_ + kSize - 1); }

 private:
  int lock_ = -1;
  uint16_t first_ = 0;
};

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
