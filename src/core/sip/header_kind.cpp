// The table of known header names and compact forms, and the look-up of a
// field name's kind.
#include "core/sip/header_kind.hpp"

#include <array>

#include "util/byte_scan.hpp"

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

// The candidates of a full name by its first letter and length: at most two
// known names share both, so a look-up compares against two names at most.
constexpr size_t kLongestName = 19;  // "Request-Disposition", "Proxy-Authorization"

// A kind's index plus one; 0 is no candidate.
struct Candidates {
  uint8_t first = 0;
  uint8_t second = 0;
};

constexpr std::array<std::array<Candidates, kLongestName + 1>, 26> make_candidates() {
  std::array<std::array<Candidates, kLongestName + 1>, 26> table{};
  for (size_t i = 0; i < kNames.size(); ++i) {
    Candidates& slot = table[static_cast<size_t>(fold(kNames[i].name[0]) - 'a')][kNames[i].name.size()];
    if (slot.first == 0) {
      slot.first = static_cast<uint8_t>(i + 1);
    } else if (slot.second == 0) {
      slot.second = static_cast<uint8_t>(i + 1);
    } else {
      throw "three known names share a first letter and a length";
    }
  }
  return table;
}

constexpr auto kCandidates = make_candidates();

// Each name with every byte OR 0x20, padded with 0x20 to 32 bytes. Within a
// token, OR 0x20 folds letter case and maps no other byte onto a letter or a
// hyphen, the only bytes of the names: a token equals a name with ASCII case
// ignored exactly when their OR 0x20 forms are equal.
struct alignas(16) FoldedName {
  std::array<char, 32> bytes{};
};

constexpr std::array<FoldedName, HeaderKind::kKnownCount> make_folded_names() {
  std::array<FoldedName, HeaderKind::kKnownCount> folded{};
  for (size_t i = 0; i < kNames.size(); ++i) {
    folded[i].bytes.fill(0x20);
    for (size_t k = 0; k < kNames[i].name.size(); ++k) folded[i].bytes[k] = static_cast<char>(kNames[i].name[k] | 0x20);
  }
  return folded;
}

constexpr std::array<FoldedName, HeaderKind::kKnownCount> kFoldedNames = make_folded_names();

// The lanes below `n` (at most sixteen) all ones, the others zero.
constexpr std::array<uint8_t, 32> make_keep_bytes() {
  std::array<uint8_t, 32> bytes{};
  for (size_t i = 0; i < 16; ++i) bytes[i] = 0xFF;
  return bytes;
}
constexpr std::array<uint8_t, 32> kKeepBytes = make_keep_bytes();

[[gnu::always_inline]] inline __m128i keep_lanes_below(size_t n) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepBytes.data() + 16 - n));
}

// Whether a folded name of at most sixteen bytes (its bytes OR 0x20, the
// lanes past it 0x20) equals the known name `index`: one sixteen-byte compare.
[[gnu::always_inline]] inline bool folded_equals_known(__m128i folded, size_t index) {
  const __m128i want = _mm_load_si128(reinterpret_cast<const __m128i*>(kFoldedNames[index].bytes.data()));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(folded, want)) == 0xFFFF;
}

// Whether the token `name` (17 to kLongestName bytes) equals the known name
// `index` of the same length with case ignored: two sixteen-byte compares,
// its first and its last sixteen bytes.
bool long_token_equals_known(std::string_view name, size_t index) {
  const __m128i fold_mask = _mm_set1_epi8(0x20);
  const char* folded = kFoldedNames[index].bytes.data();
  const size_t n = name.size();
  const __m128i head = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(name.data())), fold_mask);
  const __m128i tail =
      _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(name.data() + n - 16)), fold_mask);
  const __m128i want_head = _mm_load_si128(reinterpret_cast<const __m128i*>(folded));
  const __m128i want_tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(folded + n - 16));
  const __m128i same = _mm_and_si128(_mm_cmpeq_epi8(head, want_head), _mm_cmpeq_epi8(tail, want_tail));
  return _mm_movemask_epi8(same) == 0xFFFF;
}

// The candidates of a token of two or more bytes, or null when no known name
// has its first letter and length.
[[gnu::always_inline]] inline const Candidates* candidates_of(std::string_view name) {
  const char first = fold(name[0]);
  if (first < 'a' || first > 'z' || name.size() > kLongestName) return nullptr;
  const Candidates& candidates = kCandidates[static_cast<size_t>(first - 'a')][name.size()];
  return candidates.first == 0 ? nullptr : &candidates;
}

// The known kind among a token's candidates that `equals(index)` accepts, or
// Other.
template <typename Equals>
[[gnu::always_inline]] inline HeaderKind::Known kind_among_candidates(std::string_view name, Equals equals) {
  const Candidates* candidates = candidates_of(name);
  if (candidates == nullptr) return HeaderKind::Other;
  for (uint8_t candidate : {candidates->first, candidates->second}) {
    if (candidate != 0 && equals(candidate - 1u)) return static_cast<HeaderKind::Known>(candidate - 1);
  }
  return HeaderKind::Other;
}

// The kind of a token of two to sixteen bytes given folded as for
// folded_equals_known.
[[gnu::always_inline]] inline HeaderKind::Known kind_of_folded(std::string_view name, __m128i folded) {
  return kind_among_candidates(name, [folded](size_t index) { return folded_equals_known(folded, index); });
}

constexpr size_t longest_name() {
  size_t longest = 0;
  for (const KnownName& known : kNames) longest = known.name.size() > longest ? known.name.size() : longest;
  return longest;
}
static_assert(longest_name() == kLongestName);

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

namespace {

// The lanes of `block` holding a byte that is not a token byte (a letter, a
// digit or one of - . ! % * _ + ` ' ~).
[[gnu::always_inline]] inline __m128i non_token_lanes(__m128i block) {
  const __m128i letters = util::lanes_in_range(_mm_or_si128(block, _mm_set1_epi8(0x20)), 'a', 26);
  const __m128i digits = util::lanes_in_range(block, '0', 10);
  const __m128i pairs = _mm_or_si128(util::lanes_in_range(block, '*', 2), util::lanes_in_range(block, '-', 2));
  const __m128i singles = util::lanes_equal_to_any(block, '!', '%', '\'', '_', '`', '~');
  const __m128i token = _mm_or_si128(_mm_or_si128(letters, digits), _mm_or_si128(pairs, singles));
  return _mm_xor_si128(token, _mm_set1_epi8(-1));
}

}  // namespace

bool has_non_token_char(std::string_view text) {
  // A short text, a byte at a time; a longer one (a random tag, most often)
  // sixteen bytes at a time.
  if (text.size() < 16) {
    for (char c : text) {
      if (!util::is_token_char(c)) return true;
    }
    return false;
  }
  return util::find_first_byte(text, 0, [](__m128i block) { return non_token_lanes(block); }) != text.size();
}

HeaderKind::Known known_kind_of_token(std::string_view name) {
  if (name.empty()) return HeaderKind::Other;
  if (name.size() == 1) {
    const char letter = fold(name[0]);
    return letter >= 'a' && letter <= 'z' ? kCompactKinds[static_cast<size_t>(letter - 'a')] : HeaderKind::Other;
  }
  if (name.size() <= 16) {
    // load_short_block leaves the lanes past the name zero, which OR 0x20 pads.
    return kind_of_folded(name, _mm_or_si128(util::load_short_block(name.data(), name.size()), _mm_set1_epi8(0x20)));
  }
  return kind_among_candidates(name, [name](size_t index) { return long_token_equals_known(name, index); });
}

HeaderKind::Known known_kind_of_token_within(std::string_view bytes, size_t start, size_t n) {
  if (n < 2 || n > 16 || bytes.size() - start < 16) return known_kind_of_token(bytes.substr(start, n));
  // One load of sixteen bytes, the lanes past the name cleared and then padded.
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + start));
  const __m128i folded = _mm_or_si128(_mm_and_si128(block, keep_lanes_below(n)), _mm_set1_epi8(0x20));
  return kind_of_folded(bytes.substr(start, n), folded);
}

std::optional<HeaderKind> header_kind_from_name(std::string_view name) {
  if (name.empty() || has_non_token_char(name)) return std::nullopt;
  HeaderKind::Known known = known_kind_of_token(name);
  if (known == HeaderKind::Other) return HeaderKind::other(name);
  return HeaderKind(known);
}

}  // namespace tavrin::sip
