// Fuzz target for an endpoint's receive path: the input is a script of
// datagrams (UDP and WebSocket), stream reads on a TCP flow, time steps, and
// the flow closing and being bound again. Whatever arrives, nothing may
// crash, every queued answer must be a message the parser reads back with a
// status the endpoint gives on its own, the server transactions never exceed
// their limit, and a stream's buffer never holds more than the message limit
// plus the read that was just handed in.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/endpoint/endpoint.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::endpoint;

constexpr TransportId kUdp = 1;
constexpr TransportId kTcp = 2;
constexpr TransportId kWs = 3;

struct Script {
  const uint8_t* data;
  size_t size;
  size_t at = 0;

  bool done() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  std::string_view take(size_t n) {
    n = std::min(n, size - at);
    std::string_view out(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return out;
  }
};

void bind_tcp(Endpoint& endpoint, util::Instant now) {
  (void)endpoint.handle_input(input::Bound{*util::SocketAddress::parse("192.0.2.10:5061"),
                                           *util::SocketAddress::parse("198.51.100.7:40000"), kTcp,
                                           sip::TransportProtocol::Tcp},
                              now);
}

// The answers the endpoint sends without the user agent.
bool endpoint_status(uint16_t status) {
  switch (status) {
    case 100: case 200: case 400: case 408: case 481: case 482: case 487: case 491: case 500: case 503: case 513:
      return true;
    default:
      return false;
  }
}

void drain(Endpoint& endpoint) {
  std::vector<sip::HeaderField> scratch;
  while (auto transmit = endpoint.poll_transmit()) {
    if (!transmit->bytes) std::abort();
    std::string_view bytes = *transmit->bytes;
    if (bytes.find_first_not_of("\r\n") == std::string_view::npos) continue;  // keep-alive answers
    auto parsed = sip::RawMessage::parse_default(bytes, scratch);
    if (!parsed || !parsed->is_response()) std::abort();
    if (!endpoint_status(parsed->status()->value)) std::abort();
  }
  while (endpoint.poll_event()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<uint8_t, 32> entropy{};
  EndpointConfig config;
  config.parse_limits = {4096, 1024, 32};  // small limits reach the limit paths
  config.max_server_transactions = 8;
  auto created = Endpoint::create(config, entropy);
  if (!created) std::abort();
  Endpoint& endpoint = *created;
  util::Instant now;
  const auto udp_from = *util::SocketAddress::parse("198.51.100.7:5060");
  const auto local = *util::SocketAddress::parse("192.0.2.10:5060");
  (void)endpoint.handle_input(input::Bound{local, std::nullopt, kUdp, sip::TransportProtocol::Udp}, now);
  (void)endpoint.handle_input(input::Bound{*util::SocketAddress::parse("192.0.2.10:5062"), udp_from, kWs,
                                           sip::TransportProtocol::Ws},
                              now);
  bind_tcp(endpoint, now);

  Script script{data, size};
  while (!script.done()) {
    uint8_t op = script.byte();
    size_t high = script.byte();
    size_t length = high << 8 | script.byte();
    switch (op % 5) {
      case 0:
        (void)endpoint.handle_input(input::Datagram{udp_from, local, script.take(length), kUdp}, now);
        break;
      case 1:
        (void)endpoint.handle_input(input::Datagram{udp_from, local, script.take(length), kWs}, now);
        break;
      case 2: {
        std::string_view chunk = script.take(length % 1500);
        (void)endpoint.handle_input(input::Stream{chunk, kTcp}, now);
        auto transport = endpoint.transports().find(kTcp);
        if (transport != endpoint.transports().end() && transport->second.stream &&
            transport->second.stream->unconsumed() > config.parse_limits.max_message_bytes + chunk.size()) {
          std::abort();
        }
        break;
      }
      case 3:
        now = now.saturating_add(util::Duration::from_millis(length));
        if (endpoint.poll_timeout() && *endpoint.poll_timeout() < util::Instant()) std::abort();
        break;
      case 4:
        if (length % 2 == 0) {
          (void)endpoint.handle_input(input::Closed{kTcp}, now);
        } else {
          bind_tcp(endpoint, now);
        }
        break;
    }
    drain(endpoint);
    if (endpoint.transactions().live_servers() > config.max_server_transactions) std::abort();
  }
  return 0;
}
