// Canonical telephone numbers and URIs.
#include "ua/stir/canonical.hpp"

#include "core/sip/uri.hpp"
#include "ua/stir/uri_text.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tavrin::stir {

namespace {

constexpr size_t kTnMaxChars = 15;

bool is_tn_char(char c) { return (c >= '0' && c <= '9') || c == '#' || c == '*'; }

}  // namespace

std::optional<std::string> canonical_tn(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  std::string out;
  bool has_digit = false;
  for (char c : text) {
    if (is_tn_char(c)) {
      if (out.size() == kTnMaxChars) return std::nullopt;
      out += c;
      has_digit = has_digit || (c >= '0' && c <= '9');
    } else if (c != ' ' && c != '(' && c != ')' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  if (out.empty() || !has_digit) return std::nullopt;
  return out;
}

std::optional<std::string> check_tn_chars(std::string_view text) {
  if (text.empty() || text.size() > kTnMaxChars) return std::nullopt;
  for (char c : text) {
    if (!is_tn_char(c)) return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::string> tn_from_uri(const sip::SipUri& uri, std::optional<CanonicalTnVia> via) {
  sip::SipUriView view = uri.view();
  std::string_view number;
  switch (view.scheme.kind()) {
    case sip::UriScheme::Sip:
    case sip::UriScheme::Sips:
      if (!view.sip || !view.sip->user) return std::nullopt;
      number = *view.sip->user;
      break;
    case sip::UriScheme::Tel:
      number = view.rest;
      break;
    case sip::UriScheme::Other:
      return std::nullopt;
  }
  number = number.substr(0, number.find(';'));
  if (via) return (*via)(number);
  return canonical_tn(number);
}

std::string canonical_passport_uri(std::string_view text) {
  std::string_view trimmed = util::trim_white_space(text);
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return std::string(trimmed);
  std::string scheme = util::to_ascii_lower(trimmed.substr(0, colon));
  std::string_view rest = trimmed.substr(colon + 1);
  if (scheme != "sip" && scheme != "sips") return scheme + ":" + std::string(rest);

  rest = rest.substr(0, rest.find('?'));
  std::optional<std::string_view> user;
  std::string_view host = rest;
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    user = userinfo.substr(0, userinfo.find(':'));
    host = rest.substr(at + 1);
  }
  host = host.substr(0, host.find(';'));
  if (size_t bracket = host.find(']'); host.starts_with('[') && bracket != std::string_view::npos) {
    host = host.substr(0, bracket + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  std::string out = scheme + ":";
  if (user) {
    out += normalize_uri_part(*user);
    out += '@';
  }
  out += normalize_uri_part(host);
  return out;
}

}  // namespace tavrin::stir
