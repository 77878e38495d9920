// Readers of a registrar's answer to REGISTER and the small rules around it:
// when to refresh a granted binding, the Retry-After of a refusal, the GRUU
// parameters of the account's own Contact, Service-Route and P-Associated-URI
// sets (refused whole when any entry is unsafe to reuse), the RFC 8599 push
// echo, instance URN equality, and which Contact the account's other
// requests carry (a GRUU where the registrar gave one, never the public one
// when the request asks for privacy).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sip/raw_message.hpp"
#include "core/sip/uri.hpp"
#include "ua/registrar_info.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

struct Account;

// The refresh time in whole seconds of a binding granted for `granted`
// seconds: max(G / 2, min(G - L, G * 85 / 100)), at least 1, where the lead
// L is the push echo's lead when it is at least 31 s, else 30 s. 0 for G = 0.
uint64_t refresh_in_seconds(uint64_t granted, std::optional<util::Duration> push_lead);

// The first Retry-After field's leading run of digits as seconds; none
// without a field, without digits, or above 2^32 - 1.
std::optional<util::Duration> retry_after_seconds(const sip::RawMessage& message);

// A GRUU parameter of a Contact's parameter text: absent, refused (present
// but unusable: repeated, unquoted, over 512 bytes, unsafe bytes, not a SIP
// URI with "gr" and without headers), or the URI.
struct GruuParam {
  enum class Kind : uint8_t { Absent, Refused, Found };
  Kind kind = Kind::Absent;
  std::optional<sip::SipUri> uri;
};
GruuParam read_gruu_param(std::string_view params, std::string_view name);

// "+sip.instance" URN equality: one pair of enclosing angle brackets dropped
// from each side; two URNs compare their namespace without letter case and
// the rest exactly (a uuid without letter case too); anything else exactly.
bool same_instance_urn(std::string_view a, std::string_view b);

// A list read from a response, and whether it was refused (then empty).
struct RouteSet {
  std::vector<std::string> routes;
  bool ignored = false;
};
RouteSet read_service_route(const sip::RawMessage& response);

struct AssociatedUris {
  std::vector<sip::SipUri> uris;
  bool ignored = false;
};
AssociatedUris read_associated_uris(const sip::RawMessage& response);

// The push echo of a 2xx for an account whose push provider is `provider`.
PushEcho read_push_echo(const sip::RawMessage& response, std::string_view provider);

// The granted expiry the 2xx states: the expires parameter of the first
// Contact equivalent to `contact`, else the Expires field; none when neither
// reads as a number.
std::optional<uint32_t> granted_expiry(const sip::RawMessage& response, const sip::SipUri& contact);

// The public and temporary GRUUs of the account's own binding among the
// response's Contacts, and whether a present value was refused.
struct GruuPair {
  std::optional<sip::SipUri> public_gruu;
  std::optional<sip::SipUri> temporary_gruu;
  bool ignored = false;
};
GruuPair read_gruus(const sip::RawMessage& response, std::string_view instance_id);

// The info a granted binding taught, as its registration and its Registered
// event share it: a new record, or, when it teaches nothing (no route, no
// associated URI, no GRUU: most registrars' answers), one record that every
// such binding shares, so that a refresh neither makes one nor frees the one
// its last refresh made.
std::shared_ptr<const RegistrarInfo> share_registrar_info(RegistrarInfo info);

// The Contact value of one of the account's requests: without registrar
// info its own Contact without push parameters; else the temporary GRUU
// when privacy is asked or no public one exists, else the public GRUU, and
// the account's Contact when neither exists.
std::string contact_with_gruu(const Account& account, const RegistrarInfo* info, bool privacy);

// Whether some extra field named Privacy holds a value other than none.
bool headers_ask_privacy(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace tavrin::ua
