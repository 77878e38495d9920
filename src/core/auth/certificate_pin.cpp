// Pin parsing, the constant-time fingerprint compare and the validity walk.
#include "core/auth/certificate_pin.hpp"

#include <string>

#include "crypto/sha256.hpp"
#include "util/secret.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tavrin::auth {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && util::equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

std::optional<unsigned> decimal(std::span<const uint8_t> digits) {
  unsigned value = 0;
  for (uint8_t d : digits) {
    if (d < '0' || d > '9') return std::nullopt;
    value = value * 10 + (d - '0');
  }
  return value;
}

}  // namespace

std::string_view pin_error_text(PinError error) {
  switch (error) {
    case PinError::NotHex: return "a certificate pin is 32 bytes of hexadecimal, colons between them or not";
    case PinError::OtherHash: return "a certificate pin is a SHA-256 fingerprint";
  }
  return {};
}

PinError normalize_fingerprint(std::string_view text) {
  size_t end = text.find_first_of("= ");
  if (end == std::string_view::npos) return PinError::NotHex;
  std::string label;
  for (char c : text.substr(0, end)) {
    if (c == '-' || c == '_') continue;
    label.push_back(static_cast<char>(util::ascii_lower(c)));
  }
  bool alphanumeric = !label.empty();
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) alphanumeric = false;
  }
  bool hash_name = (label.size() >= 3 && label.starts_with("sha")) || (label.size() >= 2 && label.starts_with("md"));
  return hash_name && alphanumeric && label != "sha256" ? PinError::OtherHash : PinError::NotHex;
}

std::expected<CertificatePin, PinError> parse_certificate_pin(std::string_view text) {
  const std::string_view trimmed = util::trim_white_space(text);
  std::string_view rest = trimmed;
  for (std::string_view label : {std::string_view("sha256 fingerprint="), std::string_view("sha-256 "),
                                 std::string_view("SHA256=")}) {
    if (starts_with_ignore_case(rest, label)) {
      rest.remove_prefix(label.size());
      break;
    }
  }
  CertificatePin pin{};
  size_t bytes = 0;
  int high = -1;
  for (char c : rest) {
    if (c == ':' || c == ' ') continue;
    int value = hex_value(c);
    if (value < 0 || bytes == pin.size()) return std::unexpected(normalize_fingerprint(trimmed));
    if (high < 0) {
      high = value;
    } else {
      pin[bytes++] = static_cast<uint8_t>(high << 4 | value);
      high = -1;
    }
  }
  if (bytes != pin.size()) return std::unexpected(normalize_fingerprint(trimmed));
  return pin;
}

std::optional<DerElement> der_element(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  DerElement element;
  element.tag = bytes[0];
  uint8_t first = bytes[1];
  size_t offset = 2;
  uint64_t length = 0;
  if (first < 0x80) {
    length = first;
  } else if (first >= 0x81 && first <= 0x84) {
    size_t count = first - 0x80;
    if (bytes.size() - offset < count) return std::nullopt;
    for (size_t i = 0; i < count; ++i) length = length << 8 | bytes[offset + i];
    offset += count;
  } else {
    return std::nullopt;
  }
  if (bytes.size() - offset < length) return std::nullopt;
  element.contents = bytes.subspan(offset, length);
  element.rest = bytes.subspan(offset + length);
  return element;
}

std::optional<uint64_t> days_from_civil(int64_t year, unsigned month, unsigned day) {
  if (month < 1 || month > 12) return std::nullopt;
  if (month <= 2) year -= 1;
  if (year < 0) return std::nullopt;
  const int64_t era = year / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t shifted_month = month > 2 ? month - 3 : month + 9;
  const int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const int64_t days = era * 146097 + day_of_era - 719468;
  if (days < 0) return std::nullopt;
  return static_cast<uint64_t>(days);
}

std::optional<uint64_t> asn1_time_days(uint8_t tag, std::span<const uint8_t> contents) {
  int64_t year = 0;
  size_t year_digits = 0;
  if (tag == 23) {
    year_digits = 2;
  } else if (tag == 24) {
    year_digits = 4;
  } else {
    return std::nullopt;
  }
  if (contents.size() != year_digits + 11) return std::nullopt;
  auto year_value = decimal(contents.first(year_digits));
  if (!year_value) return std::nullopt;
  year = *year_value;
  if (tag == 23) year += year < 50 ? 2000 : 1900;
  std::span<const uint8_t> rest = contents.subspan(year_digits);
  if (rest[10] != 'Z') return std::nullopt;
  auto month = decimal(rest.subspan(0, 2));
  auto day = decimal(rest.subspan(2, 2));
  auto hour = decimal(rest.subspan(4, 2));
  auto minute = decimal(rest.subspan(6, 2));
  auto second = decimal(rest.subspan(8, 2));
  if (!month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59) return std::nullopt;
  auto days = days_from_civil(year, *month, *day);
  if (!days) return std::nullopt;
  const uint64_t seconds = *second > 60 ? 60 : *second;
  return *days * 86400 + uint64_t{*hour} * 3600 + uint64_t{*minute} * 60 + seconds;
}

namespace {

struct Validity {
  uint64_t not_before;
  uint64_t not_after;
};

std::optional<Validity> read_validity(std::span<const uint8_t> der) {
  auto certificate = der_element(der);
  if (!certificate || certificate->tag != 0x30 || certificate->contents.empty()) return std::nullopt;
  auto tbs = der_element(certificate->contents);
  if (!tbs || tbs->tag != 0x30 || tbs->contents.empty()) return std::nullopt;
  auto element = der_element(tbs->contents);  // the version, or the serial number of a version 1 certificate
  if (!element) return std::nullopt;
  if (element->tag == 0xA0) element = der_element(element->rest);  // the serial number
  if (!element) return std::nullopt;
  auto algorithm = der_element(element->rest);
  if (!algorithm) return std::nullopt;
  auto issuer = der_element(algorithm->rest);
  if (!issuer) return std::nullopt;
  auto validity = der_element(issuer->rest);
  if (!validity || validity->tag != 0x30) return std::nullopt;
  auto not_before = der_element(validity->contents);
  if (!not_before) return std::nullopt;
  auto not_after = der_element(not_before->rest);
  if (!not_after) return std::nullopt;
  auto before = asn1_time_days(not_before->tag, not_before->contents);
  auto after = asn1_time_days(not_after->tag, not_after->contents);
  if (!before || !after) return std::nullopt;
  return Validity{*before, *after};
}

}  // namespace

PinCheck check_certificate(const CertificatePin& pin, std::span<const uint8_t> der, uint64_t now) {
  const crypto::Sha256Digest digest = crypto::sha256(der);
  PinCheck check;
  if (!util::constant_time_equal(digest, pin)) return check;
  check.matched = true;
  if (auto validity = read_validity(der)) {
    check.not_before = validity->not_before;
    check.not_after = validity->not_after;
    check.expired = validity->not_after < now;
    check.not_yet_valid = now < validity->not_before;
  }
  return check;
}

}  // namespace tavrin::auth
