// RSA public keys and RSASSA-PKCS1-v1_5 verification with SHA-256 (RFC 8017),
// a thin wrapper over libcrypto's EVP verifier. Used to check the handshake
// signatures of DTLS peers whose certificates carry RSA keys.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "crypto/sha256.hpp"

struct evp_pkey_st;

namespace tavrin::crypto {

class RsaPublicKey {
 public:
  // A key from the big-endian modulus and public exponent (leading zero bytes
  // allowed); nothing when libcrypto refuses the pair.
  static std::optional<RsaPublicKey> from_parts(std::span<const uint8_t> modulus, std::span<const uint8_t> exponent);
  ~RsaPublicKey();
  RsaPublicKey(RsaPublicKey&&) noexcept;
  RsaPublicKey& operator=(RsaPublicKey&&) noexcept;

  size_t modulus_bits() const { return modulus_bits_; }
  size_t modulus_bytes() const { return (modulus_bits_ + 7) / 8; }

  // Whether the signature verifies as PKCS#1 v1.5 with the SHA-256 DigestInfo
  // of this digest.
  bool verify_pkcs1_sha256(const Sha256Digest& digest, std::span<const uint8_t> signature) const;

 private:
  RsaPublicKey() = default;
  struct Free {
    void operator()(evp_pkey_st* key) const;
  };
  std::unique_ptr<evp_pkey_st, Free> key_;
  size_t modulus_bits_ = 0;
};

}  // namespace tavrin::crypto
