// Reading and printing socket addresses, and their platform forms.
#include "ffi/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "util/text.hpp"

namespace tavrin::ffi {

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

bool is_v4_mapped(const std::array<uint8_t, 16>& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress address;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host.assign(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    address.family = Family::V6;
    if (host.empty() || inet_pton(AF_INET6, host.c_str(), address.ip.data()) != 1) return std::nullopt;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host.assign(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    address.family = Family::V4;
    if (host.empty() || inet_pton(AF_INET, host.c_str(), address.ip.data()) != 1) return std::nullopt;
  }
  std::optional<uint16_t> port = parse_port(port_text);
  if (!port) return std::nullopt;
  address.port = *port;
  return address;
}

bool SocketAddress::is_unspecified() const {
  if (family == Family::V4) return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0;
  static constexpr std::array<uint8_t, 16> kZero{};
  if (ip == kZero) return true;
  return is_v4_mapped(ip) && ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 0;
}

bool SocketAddress::is_loopback() const {
  if (family == Family::V4) return ip[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip == kLoopback) return true;
  return is_v4_mapped(ip) && ip[12] == 127;
}

std::string SocketAddress::to_text() const {
  char host[INET6_ADDRSTRLEN] = {};
  bool v4 = family == Family::V4;
  inet_ntop(v4 ? AF_INET : AF_INET6, ip.data(), host, sizeof host);
  std::string out;
  out.reserve(sizeof host + 8);
  if (!v4) out.push_back('[');
  out.append(host, std::strlen(host));
  if (!v4) out.push_back(']');
  out.push_back(':');
  util::append_decimal(out, static_cast<uint64_t>(port));
  return out;
}

size_t SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (family == Family::V4) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&v4.sin_addr, ip.data(), 4);
    std::memcpy(&out, &v4, sizeof v4);
    return sizeof v4;
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_flowinfo = htonl(flow_info);
  v6.sin6_scope_id = scope_id;
  std::memcpy(&v6.sin6_addr, ip.data(), 16);
  std::memcpy(&out, &v6, sizeof v6);
  return sizeof v6;
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  SocketAddress out;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    out.family = Family::V4;
    std::memcpy(out.ip.data(), &v4.sin_addr, 4);
    out.port = ntohs(v4.sin_port);
    return out;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    out.family = Family::V6;
    std::memcpy(out.ip.data(), &v6.sin6_addr, 16);
    out.port = ntohs(v6.sin6_port);
    out.flow_info = ntohl(v6.sin6_flowinfo);
    out.scope_id = v6.sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

}  // namespace tavrin::ffi
