// What a registrar's 2xx to REGISTER taught the account (its Service-Route,
// P-Associated-URIs and GRUUs), and its answer about push notification.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/sip/uri.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

struct RegistrarInfo {
  // Route entries as received (unfolded), in order; empty when none or when the set was refused.
  std::vector<std::string> service_route;
  // P-Associated-URI entries in order.
  std::vector<sip::SipUri> associated;
  std::optional<sip::SipUri> public_gruu;
  std::optional<sip::SipUri> temporary_gruu;
};

// RFC 8599: whether the registrar named the account's push provider in a
// Feature-Caps "+sip.pns", and the lead its "+sip.pnsreg" asks for.
struct PushEcho {
  bool accepted = false;
  std::optional<util::Duration> refresh_lead;
};

}  // namespace tavrin::ua
