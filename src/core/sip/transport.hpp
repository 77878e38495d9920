// TransportProtocol: the SIP transports a transport, a Via and a datagram
// name, with their upper-case names and the reading of a Via transport token.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::sip {

enum class TransportProtocol : uint8_t {
  Udp = 0,
  Tcp = 1,
  Tls = 2,
  Ws = 3,
  Wss = 4,
};

// "UDP", "TCP", "TLS", "WS", "WSS".
std::string_view transport_name(TransportProtocol transport);

// udp, tcp, tls, ws and wss in any ASCII letter case, on their exact length;
// anything else (whitespace around the token included) gives nothing.
std::optional<TransportProtocol> parse_transport_token(std::string_view text);

}  // namespace tavrin::sip
