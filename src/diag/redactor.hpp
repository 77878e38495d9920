// Redactor: one redaction state. It hands out keyed pseudonyms under the
// stack's pseudonym key: a name (a URI user part, a telephone number, a
// display name, an SDP origin user name) becomes 16 lowercase hexadecimal
// digits of HMAC-SHA256, an IPv4 or IPv6 address a substitute of the same
// family made of the first 4 or 16 bytes of HMAC-SHA256 of its octets.
//
// The caches only remember results, so a redactor built afresh from the same
// key gives the same pseudonyms; they are bounded by their owner replacing the
// whole redactor. A redactor has no lock: one thread uses it at a time.
//
// The free-text form of redaction, Redactor::redact, lives in
// line_redaction.cpp with the line rules it applies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "crypto/hmac.hpp"

namespace tavrin::diag {

class Redactor {
 public:
  // A redactor over a copy of the key (kept as its prepared HMAC states,
  // wiped when the redactor goes), with empty caches.
  explicit Redactor(std::span<const uint8_t> key);

  // The pseudonym of a name's exact bytes: the first 8 bytes of HMAC-SHA256
  // in lowercase hexadecimal.
  std::string redact_pseudonym_name(std::string_view name);
  // The first 4 bytes of HMAC-SHA256 over the address's octets.
  std::array<uint8_t, 4> redact_pseudonym_ipv4(const std::array<uint8_t, 4>& address);
  // The first 16 bytes of HMAC-SHA256 over the address's octets.
  std::array<uint8_t, 16> redact_pseudonym_ipv6(const std::array<uint8_t, 16>& address);

  // Free text, pseudonymising: credentials and keys removed, URI user parts,
  // telephone numbers and IP addresses replaced (line_redaction.cpp).
  std::string redact(std::string_view text);

  // How many results the caches hold.
  size_t cached() const { return names_.size() + ipv4_.size() + ipv6_.size(); }

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct Ipv6Hash {
    size_t operator()(const std::array<uint8_t, 16>& address) const {
      return std::hash<std::string_view>{}(
          std::string_view(reinterpret_cast<const char*>(address.data()), address.size()));
    }
  };

  crypto::HmacSha256Key key_;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> names_;
  std::unordered_map<uint32_t, std::array<uint8_t, 4>> ipv4_;
  std::unordered_map<std::array<uint8_t, 16>, std::array<uint8_t, 16>, Ipv6Hash> ipv6_;
};

}  // namespace tavrin::diag
