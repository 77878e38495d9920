// A TURN client on a real loopback socket.
#include "turn_endpoint.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "coturn_peer.hpp"

namespace tavrin::test {

// A null `password` selects the one coturn was started with; the wrong-password test passes its
// own. The configuration is built in a lambda called on the spot, so `client_` can be constructed
// complete in the initializer list.
TurnEndpoint::TurnEndpoint(const util::SocketAddress& server, bool over_tcp, uint8_t id_prefix, const char* password)
    : client_([&] {
        nat::TurnClientConfig config;
        config.credentials =
            nat::TurnCredentials{CoturnPeer::kUser, util::SecretBuffer(std::string_view(password ? password : CoturnPeer::kPassword))};
        config.over_stream = over_tcp;
        return config;
      }()),
      server_(server),
      id_prefix_(id_prefix) {
  if (!over_tcp) {
    udp_ = std::make_unique<UdpSocket>(*util::SocketAddress::parse("127.0.0.1:0"));
    return;
  }
  tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage address{};
  const size_t length = server.to_sockaddr(address);
  // A failed connect puts `tcp_` back to -1, the value that `connected()`, `send_raw()`, `step()`
  // and the destructor test for.
  if (tcp_ >= 0 && ::connect(tcp_, reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(length)) != 0) {
    ::close(tcp_);
    tcp_ = -1;
  }
}

TurnEndpoint::~TurnEndpoint() {
  if (tcp_ >= 0) ::close(tcp_);
}

bool TurnEndpoint::connected() const { return udp_ ? udp_->bound() : tcp_ >= 0; }

// The skew moves only the time the client is told. `pump()` measures its limit on the unskewed
// clock, so skewing an endpoint by 30 s brings its timers forward without using up the wait.
util::Instant TurnEndpoint::now() const { return util::monotonic_now().saturating_add(skew_); }

void TurnEndpoint::top_up() {
  while (client_.transaction_ids_wanted() > 0) {
    const uint32_t n = next_id_++;
    // Twelve bytes: the endpoint's prefix, fixed filler, then the counter with its high byte
    // first, so n = 258 ends in 0, 0, 1, 2. Different prefixes keep two endpoints' ids apart.
    client_.supply_transaction_id({id_prefix_, 0x74, 0x76, 0x72, 0x6e, 0x21, 0, 0, static_cast<uint8_t>(n >> 24),
                                   static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
}

void TurnEndpoint::take(std::span<const uint8_t> message) {
  // STUN messages and ChannelData share the path, and the first byte tells them apart: an Allocate
  // error response starts with 0x01, data on channel 0x4000 with 0x40.
  if (!message.empty() && message[0] <= 3) {
    if (const auto parsed = nat::StunMessage::parse_exact(message); parsed && parsed->error_code()) {
      error_codes.push_back(parsed->error_code()->code);
    }
  }
  // Ids are supplied before the client sees the message, because an answer such as a 401 can make
  // it issue a new request.
  top_up();
  const nat::TurnReceived received = client_.receive(message, now());
  if (received.kind == nat::TurnReceived::Kind::Data) {
    // `start` and `end` are offsets into `message`, which is only a view, so the payload is copied
    // out.
    data.push_back({received.data.peer, std::vector<uint8_t>(message.begin() + static_cast<std::ptrdiff_t>(received.data.start),
                                                            message.begin() + static_cast<std::ptrdiff_t>(received.data.end))});
  }
}

void TurnEndpoint::send_raw(std::span<const uint8_t> bytes) {
  if (udp_) {
    udp_->send_to(bytes, server_);
  } else if (tcp_ >= 0) {
    size_t at = 0;
    while (at < bytes.size()) {
      // A stream send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
      // closed connection into an error return instead of a SIGPIPE that would end the test
      // process.
      const ssize_t n = ::send(tcp_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  }
}

void TurnEndpoint::step(util::Duration wait) {
  top_up();
  // Only messages the client queued itself count in `sent`; bytes a test passes straight to
  // `send_raw()` do not.
  while (auto bytes = client_.pop_transmit()) {
    ++sent;
    send_raw(*bytes);
  }
  if (udp_) {
    if (auto datagram = udp_->receive(wait)) take(datagram->bytes);
  } else if (tcp_ >= 0) {
    pollfd p{tcp_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.as_millis())) > 0) {
      uint8_t buffer[65536];
      const ssize_t n = ::recv(tcp_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        client_.stream_closed();
      } else {
        client_.push_stream_bytes(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
        // One read can hold several frames or just part of one, so frames are taken until the
        // client has no complete one left.
        while (true) {
          top_up();
          const auto received = client_.receive_stream(now());
          if (!received || !*received) break;
          if (const auto frame = client_.stream_frame(); !frame.empty() && frame[0] <= 3) {
            if (const auto parsed = nat::StunMessage::parse_exact(frame); parsed && parsed->error_code()) {
              error_codes.push_back(parsed->error_code()->code);
            }
          }
          if ((*received)->kind == nat::TurnReceived::Kind::Data) {
            const auto frame = client_.stream_frame();
            data.push_back({(*received)->data.peer,
                            std::vector<uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>((*received)->data.start),
                                                 frame.begin() + static_cast<std::ptrdiff_t>((*received)->data.end))});
          }
        }
      }
    }
  }
  top_up();
  // The deadline is compared with the skewed clock, which is how a test makes a refresh due early.
  if (const auto deadline = client_.next_deadline(); deadline && *deadline <= now()) client_.handle_timeout(now());
  while (auto event = client_.pop_event()) events.push_back(std::move(*event));
}

// `done` is tested before the time limit, so a condition already met succeeds without waiting. The
// endpoints are stepped in turn on one thread, each waiting at most 2 ms for input so that none
// holds up the others for long.
bool pump(const std::vector<TurnEndpoint*>& endpoints, const std::function<bool()>& done, double seconds) {
  const util::Instant end = util::monotonic_now().saturating_add(util::Duration::from_millis(static_cast<uint64_t>(seconds * 1000)));
  while (!done()) {
    if (util::monotonic_now() > end) return false;
    for (TurnEndpoint* endpoint : endpoints) endpoint->step(util::Duration::from_millis(2));
  }
  // What the last step queued goes out too.
  for (TurnEndpoint* endpoint : endpoints) endpoint->step(util::Duration::zero());
  return true;
}

}  // namespace tavrin::test
