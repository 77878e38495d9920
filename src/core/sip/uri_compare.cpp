// The URI comparison of RFC 3261 section 19.1.4 and the escape normalisation
// it compares under.
#include <array>

#include "core/sip/uri.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

bool is_unreserved(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '!': case '~': case '*': case '\'': case '(': case ')': return true;
    default: return false;
  }
}

// Normalised texts compared exactly or with ASCII letter case ignored.
bool uri_component_eq(std::string_view a, std::string_view b, bool ignore_case) {
  MaybeOwned left = normalize_escapes(a);
  MaybeOwned right = normalize_escapes(b);
  return ignore_case ? util::equals_ignore_case(left.view(), right.view()) : left.view() == right.view();
}

bool optional_component_eq(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || uri_component_eq(*a, *b, false);
}

bool is_compared_when_alone(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {"user", "ttl", "method", "maddr", "transport"};
  MaybeOwned normalized = normalize_escapes(name);
  for (std::string_view known : kNames) {
    if (util::equals_ignore_case(normalized.view(), known)) return true;
  }
  return false;
}

// Every parameter of `a` that `b` also has must carry the same value (ASCII
// case ignored, no value counting as empty); the five parameters that change
// where a request goes must be on both sides.
bool uri_params_match(std::string_view a, std::string_view b) {
  UriParams params_a(a);
  while (auto pa = params_a.next()) {
    std::optional<UriParam> found;
    UriParams params_b(b);
    while (auto pb = params_b.next()) {
      if (uri_component_eq(pa->name, pb->name, true)) {
        found = pb;
        break;
      }
    }
    if (!found) {
      if (is_compared_when_alone(pa->name)) return false;
      continue;
    }
    if (!uri_component_eq(pa->value.value_or(""), found->value.value_or(""), true)) return false;
  }
  return true;
}

// Each header of `a` must appear in `b` under the same name at the same rank
// among the headers of that name, with an equal value.
bool uri_headers_match(std::string_view a, std::string_view b) {
  UriHeaders headers_a(a);
  size_t index = 0;
  while (auto ha = headers_a.next()) {
    size_t rank = 0;
    UriHeaders earlier(a);
    for (size_t i = 0; i < index; ++i) {
      auto h = earlier.next();
      if (uri_component_eq(h->name, ha->name, true)) ++rank;
    }
    ++index;
    std::optional<UriHeader> found;
    UriHeaders headers_b(b);
    while (auto hb = headers_b.next()) {
      if (!uri_component_eq(hb->name, ha->name, true)) continue;
      if (rank == 0) {
        found = hb;
        break;
      }
      --rank;
    }
    if (!found || !uri_component_eq(ha->value, found->value, false)) return false;
  }
  return true;
}

}  // namespace

MaybeOwned normalize_escapes(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return MaybeOwned(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 4);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    int high = i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      out += "%25";
      continue;
    }
    auto byte = static_cast<unsigned char>(high * 16 + low);
    if (is_unreserved(byte)) {
      out.push_back(static_cast<char>(byte));
    } else {
      out.push_back('%');
      out.push_back(kHex[high]);
      out.push_back(kHex[low]);
    }
    i += 2;
  }
  return MaybeOwned(std::move(out));
}

bool SipUri::equivalent(const SipUri& a, const SipUri& b) {
  if (a.is_sip_form_ != b.is_sip_form_) return false;
  if (!a.is_sip_form_) return a.scheme() == b.scheme() && a.at(a.rest_) == b.at(b.rest_);
  if (a.sips_ != b.sips_) return false;
  SipUriParts pa = *a.parts();
  SipUriParts pb = *b.parts();
  if (!optional_component_eq(pa.user, pb.user)) return false;
  if (!optional_component_eq(pa.password, pb.password)) return false;
  if (!pa.host.same_host(pb.host)) return false;
  if (pa.port != pb.port) return false;
  if (!uri_params_match(pa.params, pb.params) || !uri_params_match(pb.params, pa.params)) return false;
  return uri_headers_match(pa.headers, pb.headers) && uri_headers_match(pb.headers, pa.headers);
}

}  // namespace tavrin::sip
