// ECDSA over P-256 with SHA-256. Signing is ours: the nonce is the
// deterministic one of RFC 6979 (an HMAC-DRBG keyed with the private scalar and
// the digest, over our HMAC-SHA256), and the signature arithmetic uses
// libcrypto's big-number and curve-point calls; the same key and message always
// give the same signature, so no generator is drawn. Verification is
// libcrypto's EVP verifier. Signatures travel as DER ECDSA-Sig-Value
// (SEQUENCE { INTEGER r, INTEGER s }). The private scalar lives in a secret
// buffer and every intermediate that depends on it is wiped.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crypto/sha256.hpp"
#include "util/secret.hpp"

struct evp_pkey_st;

namespace tavrin::crypto {

inline constexpr size_t kP256ScalarSize = 32;
inline constexpr size_t kP256PointSize = 65;  // 04 || X || Y
using P256Point = std::array<uint8_t, kP256PointSize>;

// Whether 32 big-endian bytes are a P-256 scalar between 1 and n - 1, read
// without an early exit on the first differing byte.
bool is_p256_scalar(std::span<const uint8_t> value);

// The big-endian r and s of one signature.
struct EcdsaP256Signature {
  std::array<uint8_t, kP256ScalarSize> r{};
  std::array<uint8_t, kP256ScalarSize> s{};
};

class P256PrivateKey {
 public:
  // A key from a 32-byte big-endian scalar; nothing when the scalar is 0 or
  // not below the group order.
  static std::optional<P256PrivateKey> from_scalar(std::span<const uint8_t> scalar);

  // The uncompressed public point.
  const P256Point& public_point() const { return public_point_; }
  std::span<const uint8_t> scalar() const { return scalar_.view(); }

  // The signature of a 32-byte digest with the nonce of RFC 6979.
  EcdsaP256Signature sign_digest(const Sha256Digest& digest) const;
  // The DER signature of SHA-256(message).
  std::vector<uint8_t> sign(std::span<const uint8_t> message) const;

  // The ECDH shared secret with a peer's point: the 32-byte big-endian x
  // coordinate of scalar * point. Nothing when the point is not 65 bytes
  // starting with 04 and on the curve.
  std::optional<util::SecretBuffer> diffie_hellman(std::span<const uint8_t> peer_point) const;

 private:
  P256PrivateKey(util::SecretBuffer scalar, const P256Point& point)
      : scalar_(std::move(scalar)), public_point_(point) {}
  util::SecretBuffer scalar_;
  P256Point public_point_{};
};

// The nonce k of RFC 6979 section 3.2 for P-256 and a SHA-256 digest, 32
// big-endian bytes. `attempt` 0 is the first candidate; each further attempt
// is the next one the generator yields (taken when a signature gives r or s
// of zero).
util::SecretBuffer rfc6979_p256_nonce(std::span<const uint8_t> scalar, const Sha256Digest& digest,
                                      unsigned attempt = 0);

// DER ECDSA-Sig-Value of r and s (minimal positive INTEGERs).
std::vector<uint8_t> ecdsa_signature_der(const EcdsaP256Signature& signature);

// A P-256 public key prepared once for libcrypto's verifier.
class P256PublicKey {
 public:
  // Nothing when the bytes are not an uncompressed point on the curve.
  static std::optional<P256PublicKey> from_point(std::span<const uint8_t> point);
  ~P256PublicKey();
  P256PublicKey(P256PublicKey&&) noexcept;
  P256PublicKey& operator=(P256PublicKey&&) noexcept;

  // Whether the DER signature verifies over a 32-byte digest. libcrypto reads
  // the signature strictly: a non-minimal or trailing encoding fails.
  bool verify_prehashed(const Sha256Digest& digest, std::span<const uint8_t> der_signature) const;
  // Whether the DER signature verifies over SHA-256(message).
  bool verify(std::span<const uint8_t> message, std::span<const uint8_t> der_signature) const;

  const P256Point& point() const { return point_; }

 private:
  P256PublicKey() = default;
  struct Free {
    void operator()(evp_pkey_st* key) const;
  };
  std::unique_ptr<evp_pkey_st, Free> key_;
  P256Point point_{};
};

}  // namespace tavrin::crypto
