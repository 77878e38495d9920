// The readers of a registrar's answer and the Contact and refresh rules.
#include "ua/registrar_answer.hpp"

#include <algorithm>

#include "core/sip/lexical.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/params.hpp"
#include "ua/account.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

// Reads what a registrar's answer says about a binding and applies the rules for using it later.
// The header readers work on one element at a time: they bound its length, unfold it, reject
// control bytes and only then parse it, and one bad Service-Route or P-Associated-URI entry
// empties the whole set and marks it ignored. The Contact readers first find the account's own
// binding, by URI for the expiry and by instance id for the GRUUs. The functions keep no state
// between calls, apart from one shared empty record.
constexpr size_t kLongestEntry = 512;
constexpr size_t kMostServiceRoutes = 8;
constexpr size_t kMostAssociatedUris = 32;

bool is_control(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
  // control bytes, refusing UTF-8 text.
  auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

bool has_control_byte(std::string_view text) { return std::any_of(text.begin(), text.end(), is_control); }

// Letters, digits and the URI marks and reserved bytes that a URI taken into
// later requests may hold.
bool is_uri_byte(char c) {
  // Quotes, spaces and angle brackets are left out; contact_with_gruu later sets a GRUU between
  // angle brackets, which a bracket inside the URI would end early.
  static constexpr std::string_view kMarks = "-_.!~*'()%;/?:@&=+$,[]";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kMarks.find(c) != std::string_view::npos;
}

bool only_uri_bytes(std::string_view text) { return std::all_of(text.begin(), text.end(), is_uri_byte); }

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string_view strip_brackets(std::string_view text) {
  // The size test keeps a lone bracket from being read as both ends, which would make the length
  // below wrap.
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>') return text.substr(1, text.size() - 2);
  return text;
}

bool starts_with_urn(std::string_view text) {
  return text.size() >= 4 && util::equals_ignore_case(text.substr(0, 4), "urn:");
}

// One Service-Route entry as it will stand in a route set, or none when unsafe.
std::optional<std::string> service_route_entry(std::string_view element) {
  if (element.size() > kLongestEntry) return std::nullopt;
  std::string text = sip::unfold(element).into_string();
  // Looked at after unfolding, because the CR and LF of a folded line would themselves count as
  // control bytes.
  if (has_control_byte(text)) return std::nullopt;
  auto entry = sip::parse_route_entry(text);
  if (!entry) return std::nullopt;
  auto parsed = sip::SipUri::parse_utf8(as_bytes(entry->addr_spec));
  if (!parsed || !parsed->is_sip() || !parsed->has_lr() || !parsed->header_text().empty()) return std::nullopt;
  // The URI byte set admits '?', so it is looked for separately; this also refuses a bare '?' with
  // no header text after it.
  if (entry->addr_spec.find('?') != std::string_view::npos || !only_uri_bytes(entry->addr_spec)) return std::nullopt;
  // The whole unfolded entry is returned, not just the URI that was checked, since it goes into a
  // route set as it stands.
  return text;
}

std::optional<sip::SipUri> associated_entry(std::string_view element) {
  if (element.size() > kLongestEntry) return std::nullopt;
  std::string text = sip::unfold(element).into_string();
  if (has_control_byte(text)) return std::nullopt;
  auto entry = sip::parse_name_addr(text);
  if (!entry || !entry->bracketed) return std::nullopt;
  auto parsed = sip::SipUri::parse_utf8(as_bytes(entry->addr_spec));
  if (!parsed) return std::nullopt;
  auto kind = parsed->scheme().kind();
  if (kind != sip::UriScheme::Sip && kind != sip::UriScheme::Sips && kind != sip::UriScheme::Tel) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// For 3600 s and the default lead the candidates are 3570 and 3060, so the refresh comes at 3060;
// a push lead of 900 s brings it to 2700. For 60 s the lead leaves 30, which is also the half. The
// half is a floor: a lead of 3000 s on 3600 would leave 600, but 1800 is used.
uint64_t refresh_in_seconds(uint64_t granted, std::optional<util::Duration> push_lead) {
  if (granted == 0) return 0;
  uint64_t lead = push_lead && push_lead->secs() >= 31 ? push_lead->secs() : 30;
  // The numbers are unsigned, so a lead longer than the grant must give 0 here instead of wrapping
  // to a huge delay.
  uint64_t before_lead = lead > granted ? 0 : granted - lead;
  uint64_t scaled = granted > UINT64_MAX / 85 ? UINT64_MAX : granted * 85;
  uint64_t out = std::max(granted / 2, std::min(before_lead, scaled / 100));
  // A grant of 1 s makes both candidates 0, and 0 is kept for a grant of nothing.
  return out == 0 ? 1 : out;
}

std::optional<util::Duration> retry_after_seconds(const sip::RawMessage& message) {
  auto value = sip::first_header_value(message, sip::HeaderKind::RetryAfter);
  if (!value) return std::nullopt;
  std::string_view text = *value;
  while (!text.empty() && sip::is_sip_whitespace(text.front())) text.remove_prefix(1);
  // Only the leading digits count, so "120 (busy)" gives 120 s; text after them is not examined.
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  auto number = sip::parse_decimal_u32(text.substr(0, digits));
  if (!number || !number->fits) return std::nullopt;
  return util::Duration::from_secs(number->value);
}

GruuParam read_gruu_param(std::string_view params, std::string_view name) {
  std::optional<std::string_view> value;
  bool found = false;
  std::string_view remaining = params;
  while (auto param = sip::next_param(remaining)) {
    if (!util::equals_ignore_case(param->name, name)) continue;
    // A repeated parameter is refused even when the first value was good, since nothing tells
    // which one holds.
    if (found) return {GruuParam::Kind::Refused, std::nullopt};
    found = true;
    value = param->value;
  }
  if (!found) return {};
  const GruuParam refused{GruuParam::Kind::Refused, std::nullopt};
  if (!value) return refused;
  std::string_view trimmed = sip::trim(*value);
  if (!sip::is_quoted_string(trimmed)) return refused;
  std::string unquoted = sip::unquote(trimmed).into_string();
  // The limit applies to the unquoted text, so the quotes and escapes do not count towards the 512
  // bytes.
  if (unquoted.size() > kLongestEntry) return refused;
  std::string text = sip::unfold(unquoted).into_string();
  if (has_control_byte(text) || !only_uri_bytes(text)) return refused;
  auto uri = sip::SipUri::parse_utf8(as_bytes(text));
  if (!uri || !uri->is_sip() || !uri->has_param("gr") || !uri->header_text().empty() ||
      text.find('?') != std::string::npos) {
    return refused;
  }
  return {GruuParam::Kind::Found, std::move(*uri)};
}

// <urn:uuid:AB-1> equals urn:UUID:ab-1, while urn:x:Ab and urn:x:aB differ because only uuid
// ignores case after the namespace. A URN without a second colon falls back to the exact
// comparison.
bool same_instance_urn(std::string_view a, std::string_view b) {
  a = strip_brackets(a);
  b = strip_brackets(b);
  if (!starts_with_urn(a) || !starts_with_urn(b)) return a == b;
  size_t a_colon = a.find(':', 4);
  size_t b_colon = b.find(':', 4);
  if (a_colon == std::string_view::npos || b_colon == std::string_view::npos) return a == b;
  std::string_view a_space = a.substr(4, a_colon - 4);
  std::string_view b_space = b.substr(4, b_colon - 4);
  if (!util::equals_ignore_case(a_space, b_space)) return false;
  std::string_view a_rest = a.substr(a_colon + 1);
  std::string_view b_rest = b.substr(b_colon + 1);
  if (util::equals_ignore_case(a_space, "uuid")) return util::equals_ignore_case(a_rest, b_rest);
  return a_rest == b_rest;
}

RouteSet read_service_route(const sip::RawMessage& response) {
  RouteSet out;
  sip::HeaderElements elements(response, sip::HeaderKind::other("Service-Route"));
  while (auto element = elements.next()) {
    // A ninth entry is treated like a bad one, so the routes gathered so far are dropped too and
    // not cut to the first eight.
    auto entry = out.routes.size() < kMostServiceRoutes ? service_route_entry(*element) : std::nullopt;
    if (!entry) return {{}, true};
    out.routes.push_back(std::move(*entry));
  }
  return out;
}

AssociatedUris read_associated_uris(const sip::RawMessage& response) {
  std::vector<std::string_view> elements;
  sip::HeaderElements walk(response, sip::HeaderKind::other("P-Associated-URI"));
  bool any = false;
  while (auto element = walk.next()) {
    elements.push_back(*element);
    any = any || !element->empty();
  }
  // A field with nothing but empty elements counts as absent, not as refused. Once one element has
  // text, the empty ones go through associated_entry and count towards the limit like the others.
  if (!any) return {};
  if (elements.size() > kMostAssociatedUris) return {{}, true};
  AssociatedUris out;
  for (std::string_view element : elements) {
    auto uri = associated_entry(element);
    if (!uri) return {{}, true};
    out.uris.push_back(std::move(*uri));
  }
  return out;
}

PushEcho read_push_echo(const sip::RawMessage& response, std::string_view provider) {
  PushEcho echo;
  sip::HeaderElements elements(response, sip::HeaderKind::other("Feature-Caps"));
  while (auto element = elements.next()) {
    std::string_view params = sip::split_params(*element).params;
    if (auto pns = sip::find_param(params, "+sip.pns"); pns && util::equals_ignore_case(pns->view(), provider)) {
      // Once set this stays set, whatever later elements name. The lead differs: a later readable
      // one replaces an earlier one, and an unreadable one leaves it alone.
      echo.accepted = true;
    }
    if (auto lead = sip::find_param(params, "+sip.pnsreg")) {
      auto number = sip::parse_decimal_u32(lead->view());
      if (number && number->fits) echo.refresh_lead = util::Duration::from_secs(number->value);
    }
  }
  return echo;
}

std::optional<uint32_t> granted_expiry(const sip::RawMessage& response, const sip::SipUri& contact) {
  if (auto contacts = response.contacts(); contacts && !contacts->wildcard) {
    while (auto element = contacts->elements.next()) {
      auto address = sip::parse_name_addr(*element);
      if (!address) continue;
      auto uri = sip::SipUri::parse(address->addr_spec);
      if (!uri || !sip::SipUri::equivalent(*uri, contact)) continue;
      auto expires = address->expires();
      // The Contact's own value wins over the field: expires=600 beside Expires: 3600 gives 600. A
      // 0 is returned as 0, not as none.
      if (expires && *expires && (*expires)->fits) return (*expires)->value;
      // The first equivalent Contact settles the search; without a usable number it leaves the
      // answer to the Expires field.
      break;
    }
  }
  auto expires = response.expires();
  if (expires && expires->fits) return expires->value;
  return std::nullopt;
}

GruuPair read_gruus(const sip::RawMessage& response, std::string_view instance_id) {
  auto contacts = response.contacts();
  if (!contacts || contacts->wildcard) return {};
  while (auto element = contacts->elements.next()) {
    auto address = sip::parse_name_addr(*element);
    if (!address) continue;
    auto instance = sip::find_param(address->params(), "+sip.instance");
    if (!instance || !same_instance_urn(instance->view(), instance_id)) continue;
    auto expires = address->expires();
    // A Contact with expires 0 is a binding being removed, so the search goes on to a live one
    // with the same instance. A missing or unreadable expiry does not count as 0.
    if (expires && *expires && (*expires)->fits && (*expires)->value == 0) continue;
    GruuPair out;
    GruuParam pub = read_gruu_param(address->params(), "pub-gruu");
    GruuParam temp = read_gruu_param(address->params(), "temp-gruu");
    out.public_gruu = std::move(pub.uri);
    out.temporary_gruu = std::move(temp.uri);
    // One refused value sets the flag but leaves the other GRUU in use.
    out.ignored = pub.kind == GruuParam::Kind::Refused || temp.kind == GruuParam::Kind::Refused;
    return out;
  }
  return {};
}

std::string contact_with_gruu(const Account& account, const RegistrarInfo* info, bool privacy) {
  if (info != nullptr) {
    const std::optional<sip::SipUri>& chosen =
        privacy || !info->public_gruu ? info->temporary_gruu : info->public_gruu;
    if (chosen) return "<" + std::string(chosen->text()) + ">";
  }
  return account.contact_value(nullptr, false);
}

// One value other than none is enough: "none;id" asks for privacy, while "none" or an empty value
// does not. Each field of that name is looked at until one asks.
bool headers_ask_privacy(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (!util::equals_ignore_case(name, "Privacy")) continue;
    std::string_view rest = value;
    while (true) {
      size_t semicolon = rest.find(';');
      std::string_view piece = sip::trim(rest.substr(0, semicolon));
      if (!piece.empty() && !util::equals_ignore_case(piece, "none")) return true;
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
  }
  return false;
}

std::shared_ptr<const RegistrarInfo> share_registrar_info(RegistrarInfo info) {
  if (info.service_route.empty() && info.associated.empty() && !info.public_gruu && !info.temporary_gruu) {
    // Every holder gets this same record, which is why it is const; the static is built once even
    // when first calls overlap.
    static const std::shared_ptr<const RegistrarInfo> nothing = std::make_shared<const RegistrarInfo>();
    return nothing;
  }
  return std::make_shared<const RegistrarInfo>(std::move(info));
}

}  // namespace tavrin::ua
