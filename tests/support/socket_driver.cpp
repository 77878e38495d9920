// The loopback socket driver.
#include "support/socket_driver.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "support/endpoint_pair.hpp"

namespace tavrin::test {

// Runs a sans-I/O endpoint or agent over real sockets. Each constructor wraps the object it drives
// in four callbacks (input_, transmit_, fire_, deadline_), so the loop in run_until is the same
// whichever is driven. A pass of that loop fires due timers and delivers events, sends what is
// queued, tests the caller's condition, then sleeps in poll until the next deadline or until a
// datagram or stream data arrives, which receive hands back in. The sockets are kept by transport
// id in udp_ and tcp_. The callbacks hold references, so the driven object must outlive every use
// of the driver.
SocketDriver::SocketDriver(endpoint::Endpoint& endpoint) {
  input_ = [&endpoint](const endpoint::TransportInput& input, util::Instant now) {
    (void)endpoint.handle_input(input, now);
  };
  transmit_ = [&endpoint] { return endpoint.poll_transmit(); };
  fire_ = [this, &endpoint](util::Instant now) {
    fire_client_timers(endpoint, now);
    // The handler is read through this at each event, so one assigned after construction still
    // takes effect. Without a handler the queue is drained all the same and the events are
    // dropped.
    while (auto event = endpoint.poll_event()) {
      if (on_event) on_event(*event);
    }
  };
  deadline_ = [&endpoint] { return endpoint.poll_timeout(); };
}

SocketDriver::SocketDriver(ua::UserAgent& agent) {
  input_ = [&agent](const endpoint::TransportInput& input, util::Instant now) { (void)agent.pump_input(input, now); };
  transmit_ = [&agent] { return agent.poll_transmit(); };
  fire_ = [this, &agent](util::Instant now) {
    // The agent is ticked only once its own wakeup is due, but its events are popped on every
    // pass.
    if (auto due = agent.next_wakeup(); due && *due <= now) agent.tick(now);
    while (auto event = agent.pop_event()) {
      if (on_agent_event) on_agent_event(*event);
    }
  };
  deadline_ = [&agent] { return agent.next_wakeup(); };
}

SocketDriver::~SocketDriver() {
  // No Closed input is reported here, so destruction does not call into the driven object.
  for (auto& [transport, fd] : udp_) ::close(fd);
  for (auto& [transport, fd] : tcp_) ::close(fd);
}

util::Instant SocketDriver::now() const {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  // Instants count from the steady clock's own epoch, so they compare only with other instants of
  // that clock, not with wall time.
  return util::Instant::from_offset(
      util::Duration::from_nanos(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count())));
}

namespace {

std::optional<util::SocketAddress> local_address(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return util::SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage));
}

}  // namespace

std::optional<util::SocketAddress> SocketDriver::bind_udp(endpoint::TransportId transport,
                                                          const util::SocketAddress& local) {
  sockaddr_storage storage{};
  const size_t length = local.to_sockaddr(storage);
  int fd = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), static_cast<socklen_t>(length)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  auto bound = local_address(fd);
  if (!bound) {
    ::close(fd);
    return std::nullopt;
  }
  // The address handed in is the one read back from the socket, so a request for port 0 is
  // announced with the port the kernel picked. UDP has no fixed peer, hence the empty second
  // field.
  input_(endpoint::input::Bound{*bound, std::nullopt, transport, sip::TransportProtocol::Udp}, now());
  udp_[transport] = fd;
  return bound;
}

std::optional<util::SocketAddress> SocketDriver::connect_tcp(endpoint::TransportId transport,
                                                             const util::SocketAddress& server) {
  sockaddr_storage storage{};
  const size_t length = server.to_sockaddr(storage);
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // The socket is blocking, so this returns only when the connection is up or has failed; no other
  // socket is served meanwhile.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), static_cast<socklen_t>(length)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  auto bound = local_address(fd);
  if (!bound) {
    ::close(fd);
    return std::nullopt;
  }
  input_(endpoint::input::Bound{*bound, server, transport, sip::TransportProtocol::Tcp}, now());
  tcp_[transport] = fd;
  return bound;
}

void SocketDriver::flush_transmits() {
  while (auto transmit = transmit_()) {
    // The observer runs before the transport is looked up, so it also sees a transmit whose
    // transport has no socket and which is then dropped.
    if (on_transmit) on_transmit(*transmit);
    const std::string& bytes = *transmit->bytes;
    if (auto udp = udp_.find(transmit->transport); udp != udp_.end()) {
      sockaddr_storage storage{};
      const size_t length = transmit->destination.to_sockaddr(storage);
      ::sendto(udp->second, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&storage),
               static_cast<socklen_t>(length));
    } else if (auto tcp = tcp_.find(transmit->transport); tcp != tcp_.end()) {
      size_t sent = 0;
      // A stream send may take only part of the bytes: if 2000 of 5000 are accepted, the next call
      // starts at offset 2000. An error abandons the rest.
      while (sent < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and end the test process.
        ssize_t n = ::send(tcp->second, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
  }
}

void SocketDriver::close_tcp(endpoint::TransportId transport) {
  auto found = tcp_.find(transport);
  if (found == tcp_.end()) return;
  ::close(found->second);
  // The entry must go with the descriptor, or a later flush, poll or the destructor would use a
  // number the kernel may have given to another socket.
  tcp_.erase(found);
  input_(endpoint::input::Closed{transport}, now());
}

bool SocketDriver::receive(int fd, endpoint::TransportId transport, bool stream) {
  std::vector<char> buffer(65536);
  if (stream) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      input_(endpoint::input::Stream{std::string_view(buffer.data(), static_cast<size_t>(n)), transport}, now());
      return true;
    }
    // An orderly end (0) and an error (negative) both count as closed. The descriptor is left open
    // here; run_until closes it and drops the entry on false.
    input_(endpoint::input::Closed{transport}, now());
    return false;
  }
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
  // A failed UDP read still returns true, because false would make run_until close the socket. An
  // empty datagram (0 bytes) is valid and is handed in.
  if (n < 0) return true;
  auto peer = util::SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&from));
  auto local = local_address(fd);
  if (!peer || !local) return true;
  input_(endpoint::input::Datagram{*peer, *local, std::string_view(buffer.data(), static_cast<size_t>(n)), transport},
         now());
  return true;
}

bool SocketDriver::run_until(const std::function<bool()>& done, util::Duration timeout) {
  const util::Instant deadline = now().saturating_add(timeout);
  while (true) {
    fire_(now());
    flush_transmits();
    // The condition is tested after events were delivered and their answers sent, so a reply to
    // the last message is out before this returns. It also comes before the timeout test, so a
    // zero timeout still gets one full pass.
    if (done()) return true;
    const util::Instant current = now();
    if (current >= deadline) return false;
    util::Instant wake = deadline;
    if (auto next = deadline_(); next && *next < wake) wake = *next;
    // The added millisecond keeps a short remainder from truncating to 0 and making the loop spin:
    // 0.4 ms left gives 1.4, so a wait of 1. The poll below caps the wait at one second.
    const uint64_t wait_ms = wake.saturating_since(current).as_secs_f64() * 1000 + 1;

    std::vector<pollfd> fds;
    // Entry i here names the transport behind fds[i], and whether it is a stream. Both lists are
    // rebuilt on each pass, so sockets added or closed since the last one are accounted for.
    std::vector<std::pair<endpoint::TransportId, bool>> owners;
    for (auto& [transport, fd] : udp_) {
      fds.push_back({fd, POLLIN, 0});
      owners.emplace_back(transport, false);
    }
    for (auto& [transport, fd] : tcp_) {
      fds.push_back({fd, POLLIN, 0});
      owners.emplace_back(transport, true);
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(std::min<uint64_t>(wait_ms, 1000)));
    for (size_t i = 0; i < fds.size(); ++i) {
      // POLLHUP and POLLERR are reported without being asked for; reading then is what turns them
      // into a Closed input.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (!receive(fds[i].fd, owners[i].first, owners[i].second)) {  // the peer closed the connection
        ::close(fds[i].fd);
        tcp_.erase(owners[i].first);
      }
    }
  }
}

}  // namespace tavrin::test
