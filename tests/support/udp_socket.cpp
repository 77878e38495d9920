// A loopback UDP socket for interop tests.
#include "support/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace tavrin::test {

// Finds, reserves and uses loopback UDP ports through plain system calls. A single free port comes
// from binding to port 0 and reading back the kernel's choice, while a block of ports is claimed
// with a file lock and then probed port by port. The socket class takes ownership of its
// descriptor only once every setup step has succeeded, so a failed construction leaves it unbound.
uint16_t free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

UdpPortBlock::UdpPortBlock() {
  // That makes 500 blocks. Multiplying the process id by 7919 puts neighbouring ids 419 blocks
  // apart, modulo 500.
  constexpr unsigned kBlocks = 10000 / kSize;
  // Tests in parallel start looking at different blocks.
  const unsigned start = static_cast<unsigned>(::getpid()) * 7919u;
  for (unsigned step = 0; step < kBlocks; ++step) {
    // Block index 7 gives 20000 + 7 * 20 = 20140, covering ports 20140 to 20159.
    const auto first = static_cast<uint16_t>(20000 + (start + step) % kBlocks * kSize);
    const std::string name =
        (std::filesystem::temp_directory_path() / ("tavrin-udp-ports-" + std::to_string(first) + ".lock")).string();
    const int lock = ::open(name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (lock < 0) continue;
    // The lock belongs to this open of the file, so a second object in the same process is refused
    // as well. LOCK_NB makes a taken block fail at once, and the search moves on.
    bool free = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    for (uint16_t port = first; free && port < first + kSize; ++port) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      // Binding is only a probe: the port is closed again right away so that the peer can bind it,
      // and the file lock alone keeps the block reserved.
      free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      if (fd >= 0) ::close(fd);
    }
    if (free) {
      // The lock stays open until destruction. If no block qualifies, lock_ keeps its -1 and
      // held() is false.
      lock_ = lock;
      first_ = first;
      return;
    }
    ::close(lock);
  }
}

UdpPortBlock::~UdpPortBlock() {
  if (lock_ >= 0) ::close(lock_);
}

UdpSocket::UdpSocket(const util::SocketAddress& local) {
  sockaddr_storage storage{};
  const size_t length = local.to_sockaddr(storage);
  const int fd = ::socket(storage.ss_family, SOCK_DGRAM, 0);
  if (fd < 0) return;
  socklen_t bound_length = sizeof storage;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), static_cast<socklen_t>(length)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &bound_length) != 0) {
    ::close(fd);
    return;
  }
  const auto address = util::SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage));
  if (!address) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  local_ = *address;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpSocket::send_to(std::span<const uint8_t> bytes, const util::SocketAddress& destination) {
  sockaddr_storage storage{};
  const size_t length = destination.to_sockaddr(storage);
  // True only when the whole datagram was accepted.
  return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&storage),
                  static_cast<socklen_t>(length)) == static_cast<ssize_t>(bytes.size());
}

std::optional<ReceivedDatagram> UdpSocket::receive(util::Duration wait) {
  pollfd entry{fd_, POLLIN, 0};
  const int timeout = static_cast<int>(std::min<uint64_t>(wait.as_millis(), 60'000));
  // On an unbound socket poll ignores the negative descriptor, so this waits out the time and
  // returns none.
  if (::poll(&entry, 1, timeout) <= 0) return std::nullopt;
  // Larger than any UDP payload, so a datagram is not cut short.
  std::vector<uint8_t> buffer(65536);
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
  if (n < 0) return std::nullopt;
  const auto source = util::SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&from));
  if (!source) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  return ReceivedDatagram{std::move(buffer), *source};
}

}  // namespace tavrin::test
