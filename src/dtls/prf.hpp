// The TLS 1.2 pseudo-random function over HMAC-SHA256 (P_SHA256 of RFC 5246
// section 5) as a stream: the secret keys HMAC once, the seed is the label
// followed by any number of seed pieces, and successive fills continue one
// output. Every intermediate is wiped when the stream ends.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "crypto/hmac.hpp"

namespace tavrin::dtls {

class TlsPrf {
 public:
  static constexpr size_t kMaxSeedPieces = 4;

  // Secret, label and seed pieces are borrowed for the stream's lifetime. At
  // most kMaxSeedPieces pieces; more is a programming error.
  TlsPrf(std::span<const uint8_t> secret, std::string_view label,
         std::initializer_list<std::span<const uint8_t>> seed);
  ~TlsPrf();
  TlsPrf(const TlsPrf&) = delete;
  TlsPrf& operator=(const TlsPrf&) = delete;

  // Writes the next destination.size() bytes of the output.
  void fill(std::span<uint8_t> destination);

 private:
  void absorb_seed(crypto::HmacSha256& mac) const;

  crypto::HmacSha256Key key_;
  std::string_view label_;
  std::span<const uint8_t> seed_[kMaxSeedPieces];
  size_t seed_count_ = 0;
  crypto::Sha256Digest a_{};
  crypto::Sha256Digest block_{};
  size_t position_ = crypto::kSha256DigestSize;
};

// One output of the PRF.
void dtls_prf_sha256(std::span<const uint8_t> secret, std::string_view label,
                     std::initializer_list<std::span<const uint8_t>> seed, std::span<uint8_t> destination);

// One output stream spread over four destinations in order.
void dtls_prf_sha256_split(std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> seed1,
                           std::span<const uint8_t> seed2, std::span<uint8_t> out1, std::span<uint8_t> out2,
                           std::span<uint8_t> out3, std::span<uint8_t> out4);

}  // namespace tavrin::dtls
