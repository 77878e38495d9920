// The URI comparison of RFC 3261 section 19.1.4 and the escape normalisation
// it compares under.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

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

// A name or value as compared: escapes normalised, and ASCII letters in lower
// case where the comparison ignores case.
std::string compared_form(std::string_view text, bool ignore_case) {
  MaybeOwned normalized = normalize_escapes(text);
  return ignore_case ? util::to_ascii_lower(normalized.view()) : std::string(normalized.view());
}

bool is_compared_when_alone(std::string_view folded_name) {
  static constexpr std::array<std::string_view, 5> kNames = {"user", "ttl", "method", "maddr", "transport"};
  for (std::string_view known : kNames) {
    if (folded_name == known) return true;
  }
  return false;
}

// The parameters or headers of one URI in their compared form, sorted by name
// with the written order kept among equal names, so that two URIs compare in
// one pass over both lists (n log n, not n squared, for URIs with thousands
// of parameters).
struct NamedValue {
  std::string name;
  std::string value;
};

void sort_by_name(std::vector<NamedValue>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const NamedValue& x, const NamedValue& y) { return x.name < y.name; });
}

std::vector<NamedValue> sorted_params(std::string_view text) {
  std::vector<NamedValue> out;
  UriParams params(text);
  while (auto p = params.next()) out.push_back({compared_form(p->name, true), compared_form(p->value.value_or(""), true)});
  sort_by_name(out);
  return out;
}

std::vector<NamedValue> sorted_headers(std::string_view text) {
  std::vector<NamedValue> out;
  UriHeaders headers(text);
  while (auto h = headers.next()) out.push_back({compared_form(h->name, true), compared_form(h->value, false)});
  sort_by_name(out);
  return out;
}

// Parameters: every parameter of one side that the other also has must carry
// the value of the other's first parameter of that name (ASCII case ignored,
// no value counting as empty); the five parameters that change where a
// request goes must be on both sides.
bool uri_params_match(std::string_view a, std::string_view b) {
  const std::vector<NamedValue> left = sorted_params(a);
  const std::vector<NamedValue> right = sorted_params(b);
  size_t i = 0, j = 0;
  while (i < left.size() || j < right.size()) {
    const bool take_left = j == right.size() || (i < left.size() && left[i].name < right[j].name);
    const bool take_right = i == left.size() || (j < right.size() && right[j].name < left[i].name);
    if (take_left || take_right) {
      // A name on one side only.
      const std::vector<NamedValue>& side = take_left ? left : right;
      size_t& k = take_left ? i : j;
      if (is_compared_when_alone(side[k].name)) return false;
      const std::string& name = side[k].name;
      while (k < side.size() && side[k].name == name) ++k;
      continue;
    }
    // The name on both sides: each side's parameters of that name against the
    // other side's first.
    const std::string& name = left[i].name;
    const std::string& first_left = left[i].value;
    const std::string& first_right = right[j].value;
    for (; i < left.size() && left[i].name == name; ++i) {
      if (left[i].value != first_right) return false;
    }
    for (; j < right.size() && right[j].name == name; ++j) {
      if (right[j].value != first_left) return false;
    }
  }
  return true;
}

// Headers: each header must appear on the other side under the same name at
// the same rank among the headers of that name, with an equal value, and the
// other way round: the sorted lists are equal.
bool uri_headers_match(std::string_view a, std::string_view b) {
  const std::vector<NamedValue> left = sorted_headers(a);
  const std::vector<NamedValue> right = sorted_headers(b);
  if (left.size() != right.size()) return false;
  for (size_t k = 0; k < left.size(); ++k) {
    if (left[k].name != right[k].name || left[k].value != right[k].value) return false;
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
  return uri_params_match(pa.params, pb.params) && uri_headers_match(pa.headers, pb.headers);
}

}  // namespace tavrin::sip
