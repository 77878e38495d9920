// Names of the SIP transports.
#include "core/sip/transport.hpp"

#include <array>

#include "util/text.hpp"

namespace tavrin::sip {
namespace {

constexpr std::array<std::string_view, 5> kNames = {"UDP", "TCP", "TLS", "WS", "WSS"};

}  // namespace

std::string_view transport_name(TransportProtocol transport) {
  auto index = static_cast<size_t>(transport);
  return index < kNames.size() ? kNames[index] : std::string_view{};
}

std::optional<TransportProtocol> parse_transport_token(std::string_view text) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (util::equals_ignore_case(text, kNames[i])) return static_cast<TransportProtocol>(i);
  }
  return std::nullopt;
}

}  // namespace tavrin::sip
