// The route's source address, through a short-lived connected UDP socket.
#include "ffi/route.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

constexpr int kTries = 8;

// Closes the socket when the scope ends.
class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  ~SocketGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string errno_text(int error) {
  char buffer[256] = {};
  // The GNU strerror_r answers a pointer that may or may not be the buffer.
  return std::string(strerror_r(error, buffer, sizeof buffer));
}

// One try: the local address of a UDP socket connected to the peer.
std::expected<SocketAddress, std::string> connected_source(const SocketAddress& peer) {
  int family = peer.family == SocketAddress::Family::V4 ? AF_INET : AF_INET6;
  SocketGuard socket_fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket_fd.fd() < 0) return std::unexpected(errno_text(errno));
  sockaddr_storage any{};
  SocketAddress unspecified;
  unspecified.family = peer.family;
  size_t any_length = unspecified.to_sockaddr(any);
  if (::bind(socket_fd.fd(), reinterpret_cast<const sockaddr*>(&any), static_cast<socklen_t>(any_length)) != 0) {
    return std::unexpected(errno_text(errno));
  }
  sockaddr_storage target{};
  size_t target_length = peer.to_sockaddr(target);
  if (::connect(socket_fd.fd(), reinterpret_cast<const sockaddr*>(&target), static_cast<socklen_t>(target_length)) !=
      0) {
    return std::unexpected(errno_text(errno));
  }
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  if (::getsockname(socket_fd.fd(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    return std::unexpected(errno_text(errno));
  }
  std::optional<SocketAddress> read = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&local));
  if (!read) return std::unexpected(std::string("the socket's own address is of an unknown family"));
  return *read;
}

}  // namespace

std::expected<SocketAddress, AdvertiseError> route_source_address(const SocketAddress& local,
                                                                  const SocketAddress& peer) {
  SocketAddress chosen = local;
  if (local.is_unspecified()) {
    bool found = false;
    for (int attempt = 0; attempt < kTries && !found; ++attempt) {
      std::expected<SocketAddress, std::string> source = connected_source(peer);
      if (!source) return std::unexpected(AdvertiseError{AdvertiseError::Kind::NoRoute, source.error(), local, peer});
      if (!source->is_unspecified()) {
        chosen = *source;
        found = true;
      }
    }
    if (!found) {
      return std::unexpected(AdvertiseError{AdvertiseError::Kind::NoRoute,
                                            "the route's source address stayed unspecified", local, peer});
    }
  }
  chosen.port = local.port;
  if (chosen.is_loopback() && !peer.is_loopback()) {
    return std::unexpected(AdvertiseError{AdvertiseError::Kind::Loopback, {}, chosen, peer});
  }
  return chosen;
}

std::string advertised_address_error_text(const AdvertiseError& error) {
  if (error.kind == AdvertiseError::Kind::NoRoute) return "no route to the peer: " + error.detail;
  return util::format(
      "{} is a loopback address {} cannot reach this end at: bind to the address of the interface that routes to it",
      {error.local.to_text(), error.peer.to_text()});
}

}  // namespace tavrin::ffi
