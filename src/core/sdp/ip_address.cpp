// Textual IPv4 and IPv6 addresses, over inet_pton and inet_ntop.
#include "core/sdp/ip_address.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "util/text.hpp"

namespace tavrin::sdp {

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
  // The longest IPv6 text is 45 characters; anything longer is not an address.
  char buffer[64];
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddress a;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buffer, a.octets_.data()) != 1) return std::nullopt;
    a.family_ = Family::V4;
  } else {
    if (inet_pton(AF_INET6, buffer, a.octets_.data()) != 1) return std::nullopt;
    a.family_ = Family::V6;
  }
  return a;
}

bool IpAddress::is_unspecified() const {
  for (size_t i = 0; i < size(); ++i) {
    if (octets_[i] != 0) return false;
  }
  return true;
}

std::string IpAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN];
  const char* text = inet_ntop(is_v4() ? AF_INET : AF_INET6, octets_.data(), buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string();
}

std::string SocketAddress::to_string() const {
  std::string out;
  if (ip.is_v4()) {
    out = ip.to_string();
  } else {
    out += '[';
    out += ip.to_string();
    out += ']';
  }
  out += ':';
  util::append_decimal(out, uint64_t{port});
  return out;
}

}  // namespace tavrin::sdp
