// uri_destination and description_destination.
#include "ua/advertised_contact.hpp"

#include <optional>

namespace tavrin::ua {

std::expected<void, UnreachableContact> uri_destination(const sip::SipUri& contact,
                                                        const util::SocketAddress& destination) {
  return uri_destination(contact.parts(), destination);
}

std::expected<void, UnreachableContact> uri_destination(const std::optional<sip::SipUriParts>& parts,
                                                        const util::SocketAddress& destination) {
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

namespace {

// The first loopback address among the connection, if any: a failure
// unless the destination is a loopback address too.
using Verdict = std::expected<void, UnreachableContact>;

std::optional<Verdict> loopback_verdict(const std::optional<sdp::SdpConnection>& connection,
                                        const util::SocketAddress& destination) {
  if (!connection) return std::nullopt;
  std::optional<util::IpAddress> address = connection->ip_address();
  if (!address || !address->is_loopback()) return std::nullopt;
  if (destination.ip.is_loopback()) return Verdict{};
  return std::unexpected(UnreachableContact{address->to_string(), destination, *address});
}

}  // namespace

std::expected<void, UnreachableContact> description_destination(const sdp::SessionDescription& description,
                                                                const util::SocketAddress& destination) {
  if (auto verdict = loopback_verdict(description.connection, destination)) return *std::move(verdict);
  for (const sdp::MediaDescription& section : description.media) {
    if (auto verdict = loopback_verdict(section.connection, destination)) return *std::move(verdict);
  }
  return {};
}

}  // namespace tavrin::ua
