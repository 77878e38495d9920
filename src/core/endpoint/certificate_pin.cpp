// Reading a TLS certificate pin.
#include "core/endpoint/certificate_pin.hpp"

#include <string>

#include "core/sip/lexical.hpp"
#include "util/text.hpp"

namespace tavrin::endpoint {

namespace {

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && util::equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

// Drops a prefix naming SHA-256 ("sha256", "sha-256", then an optional
// "fingerprint" and separators); false when the text names another hash.
bool drop_hash_name(std::string_view& text) {
  for (std::string_view name : {std::string_view("sha-256"), std::string_view("sha256")}) {
    if (starts_with_ignore_case(text, name)) {
      text = trim_spaces(text.substr(name.size()));
      if (starts_with_ignore_case(text, "fingerprint")) text = trim_spaces(text.substr(11));
      while (!text.empty() && (text.front() == '=' || text.front() == ':' || text.front() == ' ')) text.remove_prefix(1);
      return true;
    }
  }
  // A prefix naming another hash (sha1, sha-512, md5).
  return !starts_with_ignore_case(text, "sha") && !starts_with_ignore_case(text, "md");
}

}  // namespace

std::string_view certificate_pin_error_text(CertificatePinError error) {
  switch (error) {
    case CertificatePinError::NotHex: return "a certificate pin is 32 bytes of hexadecimal, colons between them or not";
    case CertificatePinError::NotSha256: return "a certificate pin is a SHA-256 fingerprint";
  }
  return "";
}

std::expected<std::array<uint8_t, 32>, CertificatePinError> parse_certificate_pin(std::string_view text) {
  std::string_view rest = trim_spaces(text);
  if (!drop_hash_name(rest)) return std::unexpected(CertificatePinError::NotSha256);
  std::array<uint8_t, 32> pin{};
  size_t digits = 0;
  for (char c : rest) {
    if (c == ':' || c == ' ') continue;
    int value = sip::hex_digit_value(c);
    if (value < 0) return std::unexpected(CertificatePinError::NotHex);
    if (digits < 64) pin[digits / 2] = static_cast<uint8_t>(pin[digits / 2] << 4 | value);
    ++digits;
  }
  if (digits != 64) {
    // The length of a SHA-1, SHA-384 or SHA-512 fingerprint: another hash.
    if (digits == 40 || digits == 96 || digits == 128) return std::unexpected(CertificatePinError::NotSha256);
    return std::unexpected(CertificatePinError::NotHex);
  }
  return pin;
}

}  // namespace tavrin::endpoint
