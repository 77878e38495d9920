// IpAddress and SocketAddress: IPv4 and IPv6 addresses, alone or with a port,
// in their standard textual forms (dotted quad without leading zeros; IPv6 as
// inet_pton reads it, written in the compressed form of RFC 5952), and the
// platform's socket address forms. Only numeric hosts are read: nothing here
// ever resolves a name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace tavrin::util {

class IpAddress {
 public:
  enum class Family : uint8_t { V4, V6 };

  IpAddress() = default;
  static IpAddress v4(std::array<uint8_t, 4> octets);
  static IpAddress v6(std::array<uint8_t, 16> octets);
  // The standard textual form; none for anything else (no zone, no brackets,
  // no leading zeros in IPv4 parts).
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  bool is_v6() const { return family_ == Family::V6; }
  // 4 bytes for IPv4, 16 for IPv6, in network byte order.
  const uint8_t* octets() const { return octets_.data(); }
  uint8_t* mutable_octets() { return octets_.data(); }
  size_t size() const { return is_v4() ? 4 : 16; }
  // 0.0.0.0, :: or ::ffff:0.0.0.0.
  bool is_unspecified() const;
  // 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
  bool is_loopback() const;
  // ::ffff:a.b.c.d
  bool is_v4_mapped() const;
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<uint8_t, 16> octets_{};
};

struct SocketAddress {
  IpAddress ip;
  uint16_t port = 0;
  uint32_t flow_info = 0;  // IPv6 only
  uint32_t scope_id = 0;   // IPv6 only

  // Reads "a.b.c.d:port" or "[v6]:port", a port of at most five digits up to
  // 65535. An IPv6 host may carry a zone id ("[fe80::1%2]:5060" or
  // "[fe80::1%eth0]:5060"), which becomes the scope id.
  static std::optional<SocketAddress> parse(std::string_view text);

  bool is_unspecified() const { return ip.is_unspecified(); }
  bool is_loopback() const { return ip.is_loopback(); }

  // "192.0.2.1:5004", "[2001:db8::1]:5004", "[fe80::1%2]:5004" (a scope id is
  // written as its number)
  std::string to_string() const;

  // Conversions to and from the platform's socket addresses.
  size_t to_sockaddr(sockaddr_storage& out) const;
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* address);

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace tavrin::util
