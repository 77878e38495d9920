// Fuzz target for an endpoint's receive path: the input is a script of
// datagrams (UDP and WebSocket), stream reads on a TCP flow, time steps, and
// the flow closing and being bound again. Whatever arrives, nothing may
// crash, every queued answer must be a message the parser reads back, and a
// stream's buffer never holds more than the message limit plus the read that
// was just handed in. Time steps run the endpoint's timers, after which
// nothing is left due. A well-formed stream built from the same bytes and cut
// where the bytes say delivers every message it holds, with the same
// answers and the same bytes left over, as the stream in one read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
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

void drain(Endpoint& endpoint) {
  while (endpoint.poll_arrival()) {
  }
  std::vector<sip::HeaderField> scratch;
  while (auto transmit = endpoint.poll_transmit()) {
    if (!transmit->bytes) std::abort();
    std::string_view bytes = *transmit->bytes;
    if (bytes.find_first_not_of("\r\n") == std::string_view::npos) continue;  // keep-alive answers
    auto parsed = sip::RawMessage::parse_default(bytes, scratch);
    if (!parsed || !parsed->is_response()) std::abort();
    uint16_t status = parsed->status()->value;
    if (status != 400 && status != 513) std::abort();
  }
  while (endpoint.poll_event()) {
  }
}

Endpoint fresh_endpoint(const EndpointConfig& config) {
  std::array<uint8_t, 32> entropy{};
  auto created = Endpoint::create(config, entropy);
  if (!created) std::abort();
  bind_tcp(*created, util::Instant());
  return std::move(*created);
}

// Messages, pings, pongs and stray line endings; counts the messages.
std::string well_formed_stream(Script& script, size_t& messages) {
  std::string stream;
  for (int item = 0; item < 8 && !script.done(); ++item) {
    switch (script.byte() % 4) {
      case 0: {
        std::string_view body = script.take(script.byte());
        stream += "OPTIONS sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/TCP 198.51.100.7:40000;branch=z9hG4bK";
        stream += std::to_string(messages) + "\r\nFrom: <sip:a@example.com>;tag=a\r\nTo: <sip:b@example.com>\r\n";
        stream += "Call-ID: c\r\nCSeq: 1 OPTIONS\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        stream += body;
        ++messages;
        break;
      }
      case 1: stream += "\r\n\r\n"; break;
      case 2: stream += "\r\n"; break;
      default: stream += "\n"; break;
    }
  }
  return stream;
}

struct StreamResult {
  std::vector<std::string> arrivals;
  std::string transmitted;
  size_t unconsumed = 0;
  bool answers_pings = false;
  friend bool operator==(const StreamResult&, const StreamResult&) = default;
};

StreamResult feed_stream(const EndpointConfig& config, std::string_view stream, const std::vector<size_t>& cuts) {
  Endpoint endpoint = fresh_endpoint(config);
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t end : ends) {
    if (end <= from) continue;
    if (!endpoint.handle_input(input::Stream{stream.substr(from, end - from), kTcp}, util::Instant())) std::abort();
    from = end;
  }
  StreamResult result;
  while (auto arrival = endpoint.poll_arrival()) result.arrivals.emplace_back(arrival->message.bytes());
  while (auto transmit = endpoint.poll_transmit()) result.transmitted += *transmit->bytes;
  const Transport& transport = endpoint.transports().at(kTcp);
  result.unconsumed = transport.stream->unconsumed();
  result.answers_pings = transport.answers_pings;
  return result;
}

void check_stream_splits(const uint8_t* data, size_t size, const EndpointConfig& config) {
  Script script{data, size};
  size_t messages = 0;
  std::string stream = well_formed_stream(script, messages);
  std::vector<size_t> cuts;
  size_t at = 0;
  while (!script.done() && at < stream.size()) {
    at += 1 + script.byte() % 64;
    cuts.push_back(at);
  }
  StreamResult whole = feed_stream(config, stream, {});
  if (whole.arrivals.size() != messages) std::abort();
  if (feed_stream(config, stream, cuts) != whole) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<uint8_t, 32> entropy{};
  EndpointConfig config;
  config.parse_limits = {4096, 1024, 32};  // small limits reach the limit paths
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
        now = now.saturating_add(util::Duration::from_millis(uint64_t{length} * 16));
        endpoint.handle_timeout(now);
        if (endpoint.poll_timeout() && *endpoint.poll_timeout() <= now) std::abort();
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
  }
  check_stream_splits(data, size, config);
  return 0;
}
