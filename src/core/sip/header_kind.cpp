// The table of known header names and compact forms, and the look-up of a
// field name's kind.
#include "core/sip/header_kind.hpp"

#include <array>

#include "util/text.hpp"

namespace tavrin::sip {
namespace {

struct KnownName {
  std::string_view name;
  char compact;  // 0 when the kind has no compact form
};

constexpr std::array<KnownName, HeaderKind::kKnownCount> kNames = {{
    {"Accept", 0},
    {"Accept-Contact", 'a'},
    {"Allow", 0},
    {"Allow-Events", 'u'},
    {"Authorization", 0},
    {"Call-ID", 'i'},
    {"Contact", 'm'},
    {"Content-Encoding", 'e'},
    {"Content-Length", 'l'},
    {"Content-Type", 'c'},
    {"CSeq", 0},
    {"Date", 0},
    {"Event", 'o'},
    {"Expires", 0},
    {"From", 'f'},
    {"Identity", 'y'},
    {"Max-Forwards", 0},
    {"Min-Expires", 0},
    {"Min-SE", 0},
    {"Proxy-Authenticate", 0},
    {"Proxy-Authorization", 0},
    {"Proxy-Require", 0},
    {"RAck", 0},
    {"Record-Route", 0},
    {"Refer-To", 'r'},
    {"Referred-By", 'b'},
    {"Reject-Contact", 'j'},
    {"Replaces", 0},
    {"Request-Disposition", 'd'},
    {"Require", 0},
    {"Retry-After", 0},
    {"Route", 0},
    {"RSeq", 0},
    {"Session-Expires", 'x'},
    {"Subject", 's'},
    {"Subscription-State", 0},
    {"Supported", 'k'},
    {"To", 't'},
    {"Unsupported", 0},
    {"User-Agent", 0},
    {"Via", 'v'},
    {"Warning", 0},
    {"WWW-Authenticate", 0},
}};

constexpr char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string_view HeaderKind::name() const {
  return known_ == Other ? other_name_ : kNames[known_].name;
}

std::optional<char> HeaderKind::compact_form() const {
  if (known_ == Other || kNames[known_].compact == 0) return std::nullopt;
  return kNames[known_].compact;
}

bool operator==(const HeaderKind& a, const HeaderKind& b) {
  if (a.known_ != b.known_) return false;
  return a.known_ != HeaderKind::Other || header_name_equals(a.other_name_, b.other_name_);
}

bool has_non_token_char(std::string_view text) {
  for (char c : text) {
    if (!util::is_token_char(c)) return true;
  }
  return false;
}

std::optional<HeaderKind> header_kind_from_name(std::string_view name) {
  if (name.empty() || has_non_token_char(name)) return std::nullopt;
  if (name.size() == 1) {
    char letter = fold(name[0]);
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (kNames[i].compact == letter) return HeaderKind(static_cast<HeaderKind::Known>(i));
    }
    return HeaderKind::other(name);
  }
  char first = fold(name[0]);
  for (size_t i = 0; i < kNames.size(); ++i) {
    const KnownName& known = kNames[i];
    if (known.name.size() == name.size() && fold(known.name[0]) == first &&
        header_name_equals(known.name, name)) {
      return HeaderKind(static_cast<HeaderKind::Known>(i));
    }
  }
  return HeaderKind::other(name);
}

}  // namespace tavrin::sip
