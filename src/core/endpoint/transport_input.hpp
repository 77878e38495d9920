// TransportInput, what the network hands the endpoint (a datagram, stream
// bytes, or a transport bound, closed or failed), and InputError, the
// refusal of an input with its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/endpoint/request_target.hpp"
#include "core/sip/framing_error.hpp"
#include "core/sip/transport.hpp"
#include "util/ip_address.hpp"

namespace tavrin::endpoint {

// Why a transport failed, as the application reported it. The endpoint does
// not act on it; a recording writes it ("refused", "reset", "unreachable",
// "timed-out", "closed", "other").
enum class TransportFailure : uint8_t { Refused = 0, Reset = 1, Unreachable = 2, TimedOut = 3, Closed = 4, Other = 5 };
std::string_view transport_failure_name(TransportFailure failure);

namespace input {
// A UDP datagram or one WebSocket message, whole.
struct Datagram {
  util::SocketAddress from;
  util::SocketAddress to;
  std::string_view bytes;
  TransportId transport = 0;
};
// Bytes just read from a TCP or TLS connection, any length.
struct Stream {
  std::string_view bytes;
  TransportId transport = 0;
};
struct Closed {
  TransportId transport = 0;
};
struct Bound {
  util::SocketAddress local;
  std::optional<util::SocketAddress> peer;
  TransportId transport = 0;
  sip::TransportProtocol protocol = sip::TransportProtocol::Udp;
};
struct Failed {
  TransportId transport = 0;
  TransportFailure reason = TransportFailure::Other;
};
}  // namespace input

using TransportInput = std::variant<input::Datagram, input::Stream, input::Closed, input::Bound, input::Failed>;

class InputError {
 public:
  enum Kind : uint8_t { NoSuchTransport = 0, WrongTransport = 1, Malformed = 2 };

  constexpr InputError(Kind kind) : kind_(kind) {}
  static constexpr InputError malformed(sip::FramingError error) {
    InputError out(Malformed);
    out.framing_ = error;
    return out;
  }
  constexpr Kind kind() const { return kind_; }
  // The parser's refusal of a Malformed input.
  constexpr const sip::FramingError& framing_error() const { return framing_; }
  // "no such transport", "wrong kind of transport", "malformed message: " + the framing error.
  std::string text() const;

  friend constexpr bool operator==(const InputError&, const InputError&) = default;

 private:
  Kind kind_;
  sip::FramingError framing_;
};

}  // namespace tavrin::endpoint
