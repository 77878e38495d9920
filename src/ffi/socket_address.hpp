// SocketAddress: an IPv4 or IPv6 address with a port, as the C interface takes
// and gives it in text: "192.0.2.1:5060" or "[2001:db8::1]:5060". Only numeric
// hosts are read; the library never resolves a name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace tavrin::ffi {

struct SocketAddress {
  enum class Family : uint8_t { V4, V6 };

  Family family = Family::V4;
  // Network byte order; an IPv4 address fills the first four bytes.
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  uint32_t flow_info = 0;  // IPv6 only
  uint32_t scope_id = 0;   // IPv6 only

  // Reads "a.b.c.d:port" or "[v6]:port": dotted decimal without leading zeros,
  // a port of at most five digits up to 65535.
  static std::optional<SocketAddress> parse(std::string_view text);

  // 0.0.0.0, :: or ::ffff:0.0.0.0.
  bool is_unspecified() const;
  // 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
  bool is_loopback() const;

  // "host:port", an IPv6 host in square brackets.
  std::string to_text() const;

  // Conversions to and from the platform's socket addresses.
  size_t to_sockaddr(sockaddr_storage& out) const;
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* address);

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace tavrin::ffi
