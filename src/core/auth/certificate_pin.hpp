// The pinned certificate check: an account may trust exactly one TLS
// certificate, named by the SHA-256 fingerprint of its DER encoding. A pin is
// read from the usual text forms (bare hexadecimal, colon-separated pairs,
// the openssl tool's "sha256 Fingerprint=" line, RFC 8122's "sha-256 ").
// With a pin the fingerprint is the whole verdict, compared in constant
// time; the validity dates are read leniently from the DER only to report
// an expired or not yet valid certificate.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace tavrin::auth {

using CertificatePin = std::array<uint8_t, 32>;

enum class PinError : uint8_t {
  NotHex = 0,     // "a certificate pin is 32 bytes of hexadecimal, colons between them or not"
  OtherHash = 1,  // "a certificate pin is a SHA-256 fingerprint"
};

std::string_view pin_error_text(PinError error);

struct PinCheck {
  bool matched = false;  // false: Mismatch, the certificate is not the pinned one
  // Match: seconds since 1970-01-01T00:00:00Z, present when the validity could be read.
  std::optional<uint64_t> not_before;
  std::optional<uint64_t> not_after;
  bool expired = false;        // not_after < now
  bool not_yet_valid = false;  // now < not_before
};

std::expected<CertificatePin, PinError> parse_certificate_pin(std::string_view text);

// The error of a pin text that did not parse, decided from its label:
// OtherHash for sha1, sha-512, md5 and the like, NotHex otherwise.
PinError normalize_fingerprint(std::string_view text);

// The verdict on a certificate's DER bytes at `now` (seconds since 1970).
PinCheck check_certificate(const CertificatePin& pin, std::span<const uint8_t> der, uint64_t now);

// One DER element: the tag byte (taken whole), the contents and what follows.
struct DerElement {
  uint8_t tag = 0;
  std::span<const uint8_t> contents;
  std::span<const uint8_t> rest;
};
std::optional<DerElement> der_element(std::span<const uint8_t> bytes);

// A UTCTime (tag 23) or GeneralizedTime (tag 24) of the form ...MMDDHHMMSSZ
// as seconds since 1970.
std::optional<uint64_t> asn1_time_days(uint8_t tag, std::span<const uint8_t> contents);

// Days since 1970-01-01 in the proleptic Gregorian calendar; none before it.
std::optional<uint64_t> days_from_civil(int64_t year, unsigned month, unsigned day);

}  // namespace tavrin::auth
