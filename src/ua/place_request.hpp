// PlaceRequest: what an outgoing call is placed with. A copy stays in the
// call so that every INVITE of the call (after a challenge, a 422 or a
// redirection) is written from the same request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sip/uri.hpp"
#include "util/ip_address.hpp"

namespace tavrin::ua {

struct PlaceRequest {
  // The application's header fields for the INVITE, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // Who is called: Request-URI and To.
  sip::SipUri target;
  // The session description to offer.
  std::shared_ptr<const std::string> sdp;
  // The recording metadata document of a recording-session call.
  std::shared_ptr<const std::string> recording_metadata;
  // The transport the INVITE leaves on when `destination` is given.
  uint32_t transport = 0;
  // Where the INVITE goes; none: the account's server.
  std::optional<util::SocketAddress> destination;
  bool keep_all_forks = false;
  // This end is a conference focus: ";isfocus" on every Contact of the call.
  bool focus = false;
  bool follow_redirects = false;
};

}  // namespace tavrin::ua
