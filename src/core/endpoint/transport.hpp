// Transport and Transmit: one entry of the endpoint's transport table (a
// socket or connection the application owns, known by its TransportId) and
// one message waiting in the transmit queue for the application to send.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/endpoint/request_target.hpp"
#include "core/endpoint/stream_framing.hpp"
#include "core/endpoint/timer_queue.hpp"
#include "util/ip_address.hpp"

namespace tavrin::endpoint {

struct Transport {
  sip::TransportProtocol protocol = sip::TransportProtocol::Udp;
  util::SocketAddress local;
  // The far end of a stream bound to one peer.
  std::optional<util::SocketAddress> peer;
  // The sent-by that Via carries on this transport.
  std::optional<std::string> sent_by;
  // Framing state of TCP and TLS; UDP and WebSocket input arrives whole.
  std::optional<StreamFraming> stream;
  std::optional<TimerKey> keepalive_timer;
  std::optional<TimerKey> pong_timer;
  bool answers_pings = false;

  // Where keep-alive answers and trace captures name the far end.
  const util::SocketAddress& far_end() const { return peer ? *peer : local; }
};

struct Transmit {
  util::SocketAddress destination;
  std::optional<util::SocketAddress> source;
  std::shared_ptr<const std::string> bytes;
  TransportId transport = 0;
  sip::TransportProtocol protocol = sip::TransportProtocol::Udp;

  RequestTarget target() const { return {destination, source, transport, protocol}; }
};

// One message cut from a stream while trace capture is on.
struct CapturedMessage {
  util::SocketAddress from;
  std::string bytes;
  TransportId transport = 0;
};

}  // namespace tavrin::endpoint
