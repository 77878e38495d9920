// Textual and platform forms of IP and socket addresses, over inet_pton and inet_ntop.
#include "util/ip_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "util/text.hpp"

namespace tavrin::util {

namespace {

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<IpAddress> parse_family(std::string_view text, IpAddress::Family family) {
  // The longest IPv6 text is 45 characters; anything longer is not an address.
  char buffer[64];
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  std::array<uint8_t, 16> octets{};
  bool v4 = family == IpAddress::Family::V4;
  if (inet_pton(v4 ? AF_INET : AF_INET6, buffer, octets.data()) != 1) return std::nullopt;
  if (v4) return IpAddress::v4({octets[0], octets[1], octets[2], octets[3]});
  return IpAddress::v6(octets);
}

}  // namespace

IpAddress IpAddress::v4(std::array<uint8_t, 4> octets) {
  IpAddress a;
  a.family_ = Family::V4;
  std::memcpy(a.octets_.data(), octets.data(), 4);
  return a;
}

IpAddress IpAddress::v6(std::array<uint8_t, 16> octets) {
  IpAddress a;
  a.family_ = Family::V6;
  a.octets_ = octets;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  return parse_family(text, text.find(':') == std::string_view::npos ? Family::V4 : Family::V6);
}

bool IpAddress::is_v4_mapped() const {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return is_v6() && std::memcmp(octets_.data(), kPrefix, sizeof kPrefix) == 0;
}

bool IpAddress::is_unspecified() const {
  const uint8_t* p = octets_.data();
  if (is_v4_mapped()) p += 12;
  size_t n = is_v4() || is_v4_mapped() ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

bool IpAddress::is_loopback() const {
  if (is_v4()) return octets_[0] == 127;
  if (is_v4_mapped()) return octets_[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return octets_ == kLoopback;
}

std::string IpAddress::to_string() const {
  if (is_v4()) {
    // Written by hand: it runs for every media datagram handed out, where
    // inet_ntop's formatted printing cost as much as the packet's cipher.
    char buffer[16];
    size_t length = 0;
    for (size_t part = 0; part < 4; ++part) {
      const unsigned octet = octets_[part];
      if (octet >= 100) buffer[length++] = static_cast<char>('0' + octet / 100);
      if (octet >= 10) buffer[length++] = static_cast<char>('0' + octet / 10 % 10);
      buffer[length++] = static_cast<char>('0' + octet % 10);
      if (part < 3) buffer[length++] = '.';
    }
    return std::string(buffer, length);
  }
  char buffer[INET6_ADDRSTRLEN];
  const char* text = inet_ntop(AF_INET6, octets_.data(), buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string();
}

namespace {
// A zone id: decimal digits (the interface index, not 0), or the name of an
// interface of this host.
std::optional<uint32_t> parse_zone(std::string_view zone) {
  if (zone.empty() || zone.size() >= IF_NAMESIZE) return std::nullopt;
  if (zone.find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t value = 0;
    for (char c : zone) value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value == 0 || value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
  }
  char name[IF_NAMESIZE] = {};
  std::memcpy(name, zone.data(), zone.size());
  const unsigned index = if_nametoindex(name);
  if (index == 0) return std::nullopt;
  return index;
}
}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::optional<IpAddress> ip;
  std::string_view port_text;
  uint32_t scope_id = 0;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view host = text.substr(1, close - 1);
    // A zone id after '%' (RFC 6874): an interface's number, or its name.
    if (size_t percent = host.find('%'); percent != std::string_view::npos) {
      auto zone = parse_zone(host.substr(percent + 1));
      if (!zone) return std::nullopt;
      scope_id = *zone;
      host = host.substr(0, percent);
    }
    ip = parse_family(host, IpAddress::Family::V6);
    port_text = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    ip = parse_family(text.substr(0, colon), IpAddress::Family::V4);
    port_text = text.substr(colon + 1);
  }
  if (!ip) return std::nullopt;
  std::optional<uint16_t> port = parse_port(port_text);
  if (!port) return std::nullopt;
  return SocketAddress{*ip, *port, 0, scope_id};
}

std::string SocketAddress::to_string() const {
  std::string out;
  if (ip.is_v4()) {
    out = ip.to_string();
  } else {
    out += '[';
    out += ip.to_string();
    if (scope_id != 0) {
      out += '%';
      append_decimal(out, uint64_t{scope_id});
    }
    out += ']';
  }
  out += ':';
  append_decimal(out, uint64_t{port});
  return out;
}

size_t SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (ip.is_v4()) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&v4.sin_addr, ip.octets(), 4);
    std::memcpy(&out, &v4, sizeof v4);
    return sizeof v4;
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_flowinfo = htonl(flow_info);
  v6.sin6_scope_id = scope_id;
  std::memcpy(&v6.sin6_addr, ip.octets(), 16);
  std::memcpy(&out, &v6, sizeof v6);
  return sizeof v6;
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    std::array<uint8_t, 4> octets;
    std::memcpy(octets.data(), &v4.sin_addr, 4);
    return SocketAddress{IpAddress::v4(octets), ntohs(v4.sin_port)};
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    std::array<uint8_t, 16> octets;
    std::memcpy(octets.data(), &v6.sin6_addr, 16);
    return SocketAddress{IpAddress::v6(octets), ntohs(v6.sin6_port), ntohl(v6.sin6_flowinfo), v6.sin6_scope_id};
  }
  return std::nullopt;
}

}  // namespace tavrin::util
