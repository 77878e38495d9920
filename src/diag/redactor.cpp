// Redactor: keyed pseudonyms and substitute addresses with their caches.
#include "diag/redactor.hpp"

#include <algorithm>

#include "crypto/hex.hpp"
#include "util/secret.hpp"

namespace tavrin::diag {

namespace {
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
}  // namespace

Redactor::Redactor(std::span<const uint8_t> key) : key_(key) {}

std::string Redactor::redact_pseudonym_name(std::string_view name) {
  if (auto found = names_.find(name); found != names_.end()) return found->second;
  crypto::Sha256Digest digest = key_.mac(bytes_of(name));
  std::string text = crypto::to_lower_hex(std::span<const uint8_t>(digest.data(), 8));
  names_.emplace(std::string(name), text);
  return text;
}

std::array<uint8_t, 4> Redactor::redact_pseudonym_ipv4(const std::array<uint8_t, 4>& address) {
  uint32_t key = uint32_t{address[0]} << 24 | uint32_t{address[1]} << 16 | uint32_t{address[2]} << 8 | address[3];
  if (auto found = ipv4_.find(key); found != ipv4_.end()) return found->second;
  crypto::Sha256Digest digest = key_.mac(address);
  std::array<uint8_t, 4> substitute;
  std::copy_n(digest.begin(), substitute.size(), substitute.begin());
  ipv4_.emplace(key, substitute);
  return substitute;
}

std::array<uint8_t, 16> Redactor::redact_pseudonym_ipv6(const std::array<uint8_t, 16>& address) {
  if (auto found = ipv6_.find(address); found != ipv6_.end()) return found->second;
  crypto::Sha256Digest digest = key_.mac(address);
  std::array<uint8_t, 16> substitute;
  std::copy_n(digest.begin(), substitute.size(), substitute.begin());
  ipv6_.emplace(address, substitute);
  return substitute;
}

}  // namespace tavrin::diag
