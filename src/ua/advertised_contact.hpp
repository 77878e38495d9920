// The advertised-address check: whether a peer at a destination can reach
// this end at the address a Contact URI or a session description names.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/sdp/model.hpp"
#include "core/sip/uri.hpp"
#include "util/ip_address.hpp"

namespace tavrin::ua {

// The Contact's address (host, with ":port" when the URI has one) and the
// destination that could not reach it.
struct UnreachableContact {
  std::string advertised;
  util::SocketAddress peer;
  util::IpAddress address;  // the advertised host's address
};

// A Contact whose host is not an IP address passes; one naming the
// unspecified address (0.0.0.0 or ::) fails; one naming a loopback address
// (127.0.0.0/8, ::1 or their IPv4-mapped forms) fails unless the destination
// is a loopback address too; everything else passes.
std::expected<void, UnreachableContact> uri_destination(const sip::SipUri& contact,
                                                        const util::SocketAddress& destination);
// The same check on the parts of a URI read in place (none for a URI of
// another scheme, which passes).
std::expected<void, UnreachableContact> uri_destination(const std::optional<sip::SipUriParts>& parts,
                                                        const util::SocketAddress& destination);

// The same rule for a description's connection addresses (the session's c=
// first, then each section's; names and absent lines passed over): the first
// loopback address fails unless the destination is a loopback address too;
// unspecified addresses pass (they put a stream on hold).
std::expected<void, UnreachableContact> description_destination(const sdp::SessionDescription& description,
                                                                const util::SocketAddress& destination);

}  // namespace tavrin::ua
