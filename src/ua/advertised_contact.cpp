// uri_destination and description_destination.
#include "ua/advertised_contact.hpp"

#include <optional>
#include <vector>

namespace tavrin::ua {

std::expected<void, UnreachableContact> uri_destination(const sip::SipUri& contact,
                                                        const util::SocketAddress& destination) {
  auto parts = contact.parts();
  if (!parts || parts->host.kind == sip::HostKind::Name) return {};
  const auto& bytes = parts->host.address;
  util::IpAddress address = parts->host.kind == sip::HostKind::Ipv4
                                ? util::IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]})
                                : util::IpAddress::v6(bytes);
  bool refused = address.is_unspecified() || (address.is_loopback() && !destination.ip.is_loopback());
  if (!refused) return {};
  std::string advertised = parts->host.text();
  if (parts->port) advertised += ":" + std::to_string(*parts->port);
  return std::unexpected(UnreachableContact{std::move(advertised), destination, address});
}

std::expected<void, UnreachableContact> description_destination(const sdp::SessionDescription& description,
                                                                const util::SocketAddress& destination) {
  std::vector<const sdp::SdpConnection*> connections;
  if (description.connection) connections.push_back(&*description.connection);
  for (const sdp::MediaDescription& section : description.media) {
    if (section.connection) connections.push_back(&*section.connection);
  }
  for (const sdp::SdpConnection* connection : connections) {
    std::optional<util::IpAddress> address = connection->ip_address();
    if (!address || !address->is_loopback()) continue;
    if (destination.ip.is_loopback()) return {};
    return std::unexpected(UnreachableContact{address->to_string(), destination, *address});
  }
  return {};
}

}  // namespace tavrin::ua
