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

// The names are in alphabetical order, so those sharing a first letter form
// one run of the table: a look-up compares only against its run.
struct Bucket {
  uint8_t start = 0;
  uint8_t end = 0;
};

constexpr std::array<Bucket, 26> make_buckets() {
  std::array<Bucket, 26> buckets{};
  for (size_t i = 0; i < kNames.size(); ++i) {
    Bucket& bucket = buckets[static_cast<size_t>(fold(kNames[i].name[0]) - 'a')];
    if (bucket.end == 0) bucket.start = static_cast<uint8_t>(i);
    bucket.end = static_cast<uint8_t>(i + 1);
  }
  return buckets;
}

constexpr std::array<Bucket, 26> kBuckets = make_buckets();

// The kind of each compact letter, Other where a letter has none.
constexpr std::array<HeaderKind::Known, 26> make_compact_kinds() {
  std::array<HeaderKind::Known, 26> kinds{};
  kinds.fill(HeaderKind::Other);
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i].compact != 0) kinds[static_cast<size_t>(kNames[i].compact - 'a')] = static_cast<HeaderKind::Known>(i);
  }
  return kinds;
}

constexpr std::array<HeaderKind::Known, 26> kCompactKinds = make_compact_kinds();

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

HeaderKind::Known known_kind_of_token(std::string_view name) {
  if (name.empty()) return HeaderKind::Other;
  char first = fold(name[0]);
  if (first < 'a' || first > 'z') return HeaderKind::Other;
  if (name.size() == 1) return kCompactKinds[static_cast<size_t>(first - 'a')];
  const Bucket& bucket = kBuckets[static_cast<size_t>(first - 'a')];
  for (size_t i = bucket.start; i < bucket.end; ++i) {
    if (kNames[i].name.size() == name.size() && header_name_equals(kNames[i].name, name)) {
      return static_cast<HeaderKind::Known>(i);
    }
  }
  return HeaderKind::Other;
}

std::optional<HeaderKind> header_kind_from_name(std::string_view name) {
  if (name.empty() || has_non_token_char(name)) return std::nullopt;
  HeaderKind::Known known = known_kind_of_token(name);
  if (known == HeaderKind::Other) return HeaderKind::other(name);
  return HeaderKind(known);
}

}  // namespace tavrin::sip
