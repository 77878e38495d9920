// Reading, decoding and writing SDES a=crypto values.
#include "core/sdp/crypto.hpp"

#include <array>
#include <charconv>

#include "core/sdp/lexical.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace tavrin::sdp {

namespace {

struct SuiteRow {
  std::string_view name;
  size_t key_length;
  size_t salt_length;
};

constexpr std::array<SuiteRow, 7> kSuites = {{
    {"AES_CM_128_HMAC_SHA1_80", 16, 14},
    {"AES_CM_128_HMAC_SHA1_32", 16, 14},
    {"F8_128_HMAC_SHA1_80", 16, 14},
    {"AES_256_CM_HMAC_SHA1_80", 32, 14},
    {"AES_256_CM_HMAC_SHA1_32", 32, 14},
    {"AEAD_AES_128_GCM", 16, 12},
    {"AEAD_AES_256_GCM", 32, 12},
}};

const SuiteRow& row(CryptoSuite suite) { return kSuites[static_cast<size_t>(suite) % kSuites.size()]; }

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits with no leading zero unless the text is exactly "0".
bool canonical_digits(std::string_view text) {
  return all_digits(text) && (text.size() == 1 || text.front() != '0');
}

std::string_view without_plus(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return text;
}

std::optional<Uint128> parse_u128(std::string_view digits) {
  Uint128 value = 0;
  const Uint128 max = ~Uint128{0};
  for (char c : digits) {
    auto digit = static_cast<Uint128>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && util::equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

constexpr uint64_t kMaxLifetime = uint64_t{1} << 31;

std::optional<uint64_t> parse_lifetime(std::string_view piece) {
  if (piece.starts_with("2^")) {
    std::string_view exponent = piece.substr(2);
    if (!canonical_digits(exponent)) return std::nullopt;
    auto e = parse_unsigned(exponent, 63);
    if (!e) return std::nullopt;
    uint64_t value = uint64_t{1} << *e;
    if (value > kMaxLifetime) return std::nullopt;
    return value;
  }
  if (!canonical_digits(piece) || piece == "0") return std::nullopt;
  return parse_unsigned(piece, kMaxLifetime);
}

std::optional<SdesMki> parse_mki(std::string_view piece) {
  size_t colon = piece.find(':');
  std::string_view value_text = without_plus(piece.substr(0, colon));
  std::string_view length_text = without_plus(piece.substr(colon + 1));
  if (!canonical_digits(value_text) || !canonical_digits(length_text)) return std::nullopt;
  auto value = parse_u128(value_text);
  auto length = parse_unsigned(length_text, 128);
  if (!value || !length || *length == 0) return std::nullopt;
  return SdesMki{*value, static_cast<uint8_t>(*length)};
}

// A decimal number with an optional '+' no greater than max.
std::optional<uint64_t> session_number(std::string_view text, uint64_t max) {
  if (!all_digits(without_plus(text))) return std::nullopt;
  return parse_unsigned(text, max);
}

bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

unsigned log2_exact(uint64_t v) {
  unsigned e = 0;
  while (v > 1) {
    v >>= 1;
    ++e;
  }
  return e;
}

}  // namespace

std::optional<CryptoSuite> crypto_suite_from_name(std::string_view name) {
  for (size_t i = 0; i < kSuites.size(); ++i) {
    if (util::equals_ignore_case(kSuites[i].name, name)) return static_cast<CryptoSuite>(i);
  }
  return std::nullopt;
}

std::string_view crypto_suite_name(CryptoSuite suite) { return row(suite).name; }
size_t master_key_length(CryptoSuite suite) { return row(suite).key_length; }
size_t master_salt_length(CryptoSuite suite) { return row(suite).salt_length; }

std::string decimal_u128(Uint128 value) {
  char digits[40];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  std::string out;
  while (n > 0) out += digits[--n];
  return out;
}

bool KeySalt::ct_eq(const KeySalt& other) const {
  if (key_len != other.key_len || bytes.size() != other.bytes.size()) return false;
  uint8_t difference = 0;
  const uint8_t* a = bytes.data();
  const uint8_t* b = other.bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  // Keep the compiler from turning the loop into an early exit.
  volatile uint8_t settled = difference;
  return settled == 0;
}

CryptoKeys::CryptoKeys(uint32_t tag_number, CryptoSuite crypto_suite, KeySalt key)
    : tag(tag_number), suite(crypto_suite) {
  keys.push_back(SdesKey{std::nullopt, std::nullopt, std::move(key)});
}

CryptoKeys CryptoKeys::clone() const {
  CryptoKeys out;
  for (const auto& k : keys) out.keys.push_back(k.clone());
  out.session_params = session_params;
  out.tag = tag;
  out.suite = suite;
  return out;
}

CryptoAttribute CryptoAttribute::clone() const {
  CryptoAttribute out;
  out.tag = tag;
  out.suite = suite;
  out.key_params = key_params.clone();
  out.session_params = session_params;
  return out;
}

bool operator==(const CryptoAttribute& a, const CryptoAttribute& b) {
  return a.tag == b.tag && a.suite == b.suite && a.key_params.size() == b.key_params.size() &&
         a.key_params.equals(b.key_params.view()) && a.session_params == b.session_params;
}

std::optional<CryptoAttribute> CryptoAttribute::parse(std::string_view value) {
  AsciiFields fields(value);
  auto tag_text = fields.next();
  if (!tag_text || !canonical_digits(*tag_text)) return std::nullopt;
  auto tag = parse_unsigned(*tag_text, UINT32_MAX);
  if (!tag) return std::nullopt;
  auto suite = fields.next();
  if (!suite) return std::nullopt;
  auto key_params = fields.next();
  if (!key_params) return std::nullopt;
  CryptoAttribute out;
  out.tag = static_cast<uint32_t>(*tag);
  out.suite = std::string(*suite);
  out.key_params = util::SecretBuffer(*key_params);
  while (auto param = fields.next()) out.session_params.emplace_back(*param);
  return out;
}

util::WipedString CryptoAttribute::to_text() const {
  size_t size = 10 + 1 + suite.size() + 1 + key_params.size();
  for (const auto& p : session_params) size += 1 + p.size();
  util::WipedString out;
  out.reserve(size);
  char digits[10];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, tag);
  out.append(digits, end);
  out += ' ';
  out += suite;
  out += ' ';
  out += key_params_text();
  for (const auto& p : session_params) {
    out += ' ';
    out += p;
  }
  return out;
}

SdpAttribute CryptoAttribute::to_attribute() const { return SdpAttribute("crypto", to_text()); }

std::optional<CryptoKeys> CryptoAttribute::decode_keys() const {
  auto crypto_suite = crypto_suite_from_name(suite);
  if (!crypto_suite) return std::nullopt;
  CryptoKeys out;
  out.tag = tag;
  out.suite = *crypto_suite;
  std::string_view rest = key_params_text();
  while (true) {
    size_t semicolon = rest.find(';');
    auto key = parse_crypto_key_param(rest.substr(0, semicolon), *crypto_suite);
    if (!key) return std::nullopt;
    out.keys.push_back(std::move(*key));
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  if (out.keys.size() >= 2) {
    for (const auto& k : out.keys) {
      if (!k.mki) return std::nullopt;
    }
  }
  auto params = parse_crypto_session_params(session_params);
  if (!params) return std::nullopt;
  out.session_params = *params;
  return out;
}

CryptoAttribute CryptoAttribute::write(const CryptoKeys& keys) {
  CryptoAttribute out;
  out.tag = keys.tag;
  out.suite = std::string(crypto_suite_name(keys.suite));
  for (size_t i = 0; i < keys.keys.size(); ++i) {
    if (i != 0) out.key_params.append(std::string_view(";"));
    write_crypto_key_params(keys.keys[i], out.key_params);
  }
  out.session_params = write_crypto_session_params(keys.session_params);
  return out;
}

void write_crypto_key_params(const SdesKey& key, util::SecretBuffer& out) {
  out.append(std::string_view("inline:"));
  {
    std::string encoded = util::base64_encode(key.key.bytes.view());
    out.append(encoded);
    util::wipe(encoded.data(), encoded.size());
  }
  if (key.lifetime) {
    std::string text = "|";
    if (is_power_of_two(*key.lifetime)) {
      text += "2^";
      util::append_decimal(text, uint64_t{log2_exact(*key.lifetime)});
    } else {
      util::append_decimal(text, *key.lifetime);
    }
    out.append(text);
  }
  if (key.mki) {
    std::string text = "|";
    text += decimal_u128(key.mki->value);
    text += ':';
    util::append_decimal(text, uint64_t{key.mki->length});
    out.append(text);
  }
}

std::optional<SdesKey> parse_crypto_key_param(std::string_view text, CryptoSuite suite) {
  constexpr std::string_view kInline = "inline:";
  if (!starts_with_ignore_case(text, kInline)) return std::nullopt;
  text.remove_prefix(kInline.size());
  size_t bar = text.find('|');
  std::string_view encoded = text.substr(0, bar);
  while (!encoded.empty() && encoded.back() == '=') encoded.remove_suffix(1);
  auto decoded = util::base64_decode_with(encoded, util::Base64Alphabet::Standard);
  if (!decoded) return std::nullopt;
  SdesKey key;
  key.key.key_len = master_key_length(suite);
  key.key.bytes = std::move(*decoded);  // wiped by its destructor on every failure below
  if (key.key.bytes.size() != master_key_length(suite) + master_salt_length(suite)) return std::nullopt;
  size_t pieces = 0;
  while (bar != std::string_view::npos) {
    text.remove_prefix(bar + 1);
    bar = text.find('|');
    std::string_view piece = text.substr(0, bar);
    if (++pieces > 2 || piece.empty()) return std::nullopt;
    if (piece.find(':') != std::string_view::npos) {
      if (key.mki) return std::nullopt;
      key.mki = parse_mki(piece);
      if (!key.mki) return std::nullopt;
    } else {
      if (key.lifetime || key.mki) return std::nullopt;
      key.lifetime = parse_lifetime(piece);
      if (!key.lifetime) return std::nullopt;
    }
  }
  return key;
}

std::optional<SdesSessionParams> parse_crypto_session_params(std::span<const std::string> params) {
  SdesSessionParams out;
  for (const std::string& p : params) {
    std::string_view token = p;
    if (token.starts_with('-')) continue;
    if (util::equals_ignore_case(token, "UNENCRYPTED_SRTP")) {
      out.unencrypted_srtp = true;
    } else if (util::equals_ignore_case(token, "UNENCRYPTED_SRTCP")) {
      out.unencrypted_srtcp = true;
    } else if (util::equals_ignore_case(token, "UNAUTHENTICATED_SRTP")) {
      out.unauthenticated_srtp = true;
    } else if (starts_with_ignore_case(token, "KDR=")) {
      auto v = session_number(token.substr(4), 24);
      if (!v) return std::nullopt;
      out.kdr = static_cast<uint8_t>(*v);
    } else if (starts_with_ignore_case(token, "WSH=")) {
      auto v = session_number(token.substr(4), UINT32_MAX);
      if (!v || *v < 64) return std::nullopt;
      out.wsh = static_cast<uint32_t>(*v);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::vector<std::string> write_crypto_session_params(const SdesSessionParams& params) {
  std::vector<std::string> out;
  auto numbered = [](std::string_view name, uint64_t value) {
    std::string text(name);
    util::append_decimal(text, value);
    return text;
  };
  if (params.kdr) out.push_back(numbered("KDR=", *params.kdr));
  if (params.unencrypted_srtp) out.emplace_back("UNENCRYPTED_SRTP");
  if (params.unencrypted_srtcp) out.emplace_back("UNENCRYPTED_SRTCP");
  if (params.unauthenticated_srtp) out.emplace_back("UNAUTHENTICATED_SRTP");
  if (params.wsh) out.push_back(numbered("WSH=", *params.wsh));
  return out;
}

std::optional<CryptoKeys> CryptoAttributeIter::next() {
  while (!rest_.empty()) {
    const SdpAttribute& a = rest_.front();
    rest_ = rest_.subspan(1);
    if (a.name != "crypto" || !a.value) continue;
    auto attribute = CryptoAttribute::parse(*a.value);
    if (!attribute) continue;
    if (auto keys = attribute->decode_keys()) return keys;
  }
  return std::nullopt;
}

}  // namespace tavrin::sdp
