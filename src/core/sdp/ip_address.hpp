// IpAddress and SocketAddress: the IPv4 and IPv6 addresses that session
// descriptions name, read from and written in their standard textual forms
// (dotted quad; IPv6 in the compressed form of RFC 5952).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::sdp {

class IpAddress {
 public:
  enum class Family : uint8_t { V4, V6 };

  static IpAddress v4(std::array<uint8_t, 4> octets);
  static IpAddress v6(std::array<uint8_t, 16> octets);
  // The standard textual form; none for anything else (no zone, no brackets,
  // no leading zeros in IPv4 parts).
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  // 4 bytes for IPv4, 16 for IPv6.
  const uint8_t* octets() const { return octets_.data(); }
  size_t size() const { return is_v4() ? 4 : 16; }
  // 0.0.0.0 or ::
  bool is_unspecified() const;
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<uint8_t, 16> octets_{};
};

struct SocketAddress {
  IpAddress ip;
  uint16_t port = 0;
  // "192.0.2.1:5004", "[2001:db8::1]:5004"
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace tavrin::sdp
