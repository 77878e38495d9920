// ECDSA P-256 signing with RFC 6979 nonces over libcrypto's BN and EC_POINT
// calls, and verification through EVP.
#include "crypto/ecdsa_p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <cstring>
#include <stdexcept>

#include "crypto/hmac.hpp"

namespace tavrin::crypto {
namespace {

// The big-endian group order n of P-256.
constexpr std::array<uint8_t, kP256ScalarSize> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

const EC_GROUP& p256_group() {
  struct Holder {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    ~Holder() { EC_GROUP_free(group); }
  };
  static const Holder holder;
  if (holder.group == nullptr) throw std::runtime_error("libcrypto has no P-256 group");
  return *holder.group;
}

// Owners of libcrypto objects; secret numbers are cleared when freed.
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct BnClearFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct PointClearFree {
  void operator()(EC_POINT* point) const { EC_POINT_clear_free(point); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointClearFree>;

void require(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(what);
}

template <typename T>
T* require_ptr(T* ptr, const char* what) {
  if (ptr == nullptr) throw std::runtime_error(what);
  return ptr;
}

BnPtr new_bn() { return BnPtr(require_ptr(BN_new(), "BN_new failed")); }

BnPtr secret_bn(std::span<const uint8_t> bytes) {
  BnPtr bn(require_ptr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), "BN_bin2bn failed"));
  BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

void bn_to_bytes(const BIGNUM* bn, std::span<uint8_t, kP256ScalarSize> out) {
  require(BN_bn2binpad(bn, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size()),
          "BN_bn2binpad failed");
}

// scalar * G, uncompressed.
P256Point multiply_generator(const BIGNUM* scalar, BN_CTX* ctx) {
  const EC_GROUP& group = p256_group();
  PointPtr point(require_ptr(EC_POINT_new(&group), "EC_POINT_new failed"));
  require(EC_POINT_mul(&group, point.get(), scalar, nullptr, nullptr, ctx), "EC_POINT_mul failed");
  P256Point out{};
  require(EC_POINT_point2oct(&group, point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx) ==
              out.size(),
          "EC_POINT_point2oct failed");
  return out;
}

// The HMAC-DRBG of RFC 6979 section 3.2 for qlen = hlen = 256: candidates are
// single 32-byte V blocks. K and V are wiped when it ends.
class NonceGenerator {
 public:
  NonceGenerator(std::span<const uint8_t> scalar, const Sha256Digest& digest) {
    // bits2octets(h1): the digest reduced modulo n (one subtraction at most).
    std::array<uint8_t, kP256ScalarSize> reduced = digest;
    if (!is_p256_scalar(reduced)) subtract_order_if_needed(reduced);
    v_.fill(0x01);
    k_.fill(0x00);
    for (uint8_t separator : {uint8_t{0x00}, uint8_t{0x01}}) {
      HmacSha256 mac = HmacSha256Key(k_).start();
      mac.update(v_);
      mac.update(std::span<const uint8_t>(&separator, 1));
      mac.update(scalar);
      mac.update(reduced);
      k_ = mac.finish();
      v_ = HmacSha256Key(k_).mac(v_);
    }
  }
  ~NonceGenerator() {
    util::wipe(k_.data(), k_.size());
    util::wipe(v_.data(), v_.size());
  }
  NonceGenerator(const NonceGenerator&) = delete;
  NonceGenerator& operator=(const NonceGenerator&) = delete;

  // The next candidate in [1, n-1]; every call after the first first steps
  // K and V past the candidate the caller refused.
  util::SecretBuffer next() {
    if (started_) step();
    started_ = true;
    for (;;) {
      v_ = HmacSha256Key(k_).mac(v_);
      if (is_p256_scalar(v_)) return util::SecretBuffer(v_);
      step();
    }
  }

 private:
  void step() {
    const uint8_t zero = 0;
    HmacSha256 mac = HmacSha256Key(k_).start();
    mac.update(v_);
    mac.update(std::span<const uint8_t>(&zero, 1));
    k_ = mac.finish();
    v_ = HmacSha256Key(k_).mac(v_);
  }

  static void subtract_order_if_needed(std::array<uint8_t, kP256ScalarSize>& value) {
    // value >= n here (or value == 0, left as it is).
    bool zero = true;
    for (uint8_t b : value) zero = zero && b == 0;
    if (zero) return;
    unsigned borrow = 0;
    for (size_t i = kP256ScalarSize; i-- > 0;) {
      const unsigned difference = unsigned{value[i]} - kOrder[i] - borrow;
      value[i] = static_cast<uint8_t>(difference);
      borrow = (difference >> 8) & 1u;
    }
  }

  Sha256Digest k_{};
  Sha256Digest v_{};
  bool started_ = false;
};

// Appends a DER INTEGER of a 32-byte big-endian magnitude.
void append_der_integer(std::vector<uint8_t>& out, std::span<const uint8_t, kP256ScalarSize> magnitude) {
  size_t start = 0;
  while (start + 1 < magnitude.size() && magnitude[start] == 0) ++start;
  const bool pad = magnitude[start] >= 0x80;
  out.push_back(0x02);
  out.push_back(static_cast<uint8_t>(magnitude.size() - start + (pad ? 1 : 0)));
  if (pad) out.push_back(0x00);
  out.insert(out.end(), magnitude.begin() + static_cast<ptrdiff_t>(start), magnitude.end());
}

}  // namespace

bool is_p256_scalar(std::span<const uint8_t> value) {
  if (value.size() != kP256ScalarSize) return false;
  unsigned less = 0, greater = 0, nonzero = 0;
  for (size_t i = 0; i < kP256ScalarSize; ++i) {
    const unsigned a = value[i], b = kOrder[i];
    const unsigned decided = less | greater;
    less |= ~decided & (a < b ? 1u : 0u);
    greater |= ~decided & (a > b ? 1u : 0u);
    nonzero |= a;
  }
  return (less & 1u) && nonzero != 0;
}

util::SecretBuffer rfc6979_p256_nonce(std::span<const uint8_t> scalar, const Sha256Digest& digest,
                                      unsigned attempt) {
  NonceGenerator generator(scalar, digest);
  util::SecretBuffer nonce = generator.next();
  for (unsigned i = 0; i < attempt; ++i) nonce = generator.next();
  return nonce;
}

std::optional<P256PrivateKey> P256PrivateKey::from_scalar(std::span<const uint8_t> scalar) {
  if (!is_p256_scalar(scalar)) return std::nullopt;
  BnCtxPtr ctx(require_ptr(BN_CTX_new(), "BN_CTX_new failed"));
  BnPtr d = secret_bn(scalar);
  const P256Point point = multiply_generator(d.get(), ctx.get());
  return P256PrivateKey(util::SecretBuffer(scalar), point);
}

EcdsaP256Signature P256PrivateKey::sign_digest(const Sha256Digest& digest) const {
  const EC_GROUP& group = p256_group();
  const BIGNUM* order = EC_GROUP_get0_order(&group);
  BnCtxPtr ctx(require_ptr(BN_CTX_secure_new(), "BN_CTX_new failed"));
  BnPtr d = secret_bn(scalar_.view());
  // e: the digest as an integer (qlen = hlen, so no bits are dropped) mod n.
  BnPtr e(require_ptr(BN_bin2bn(digest.data(), static_cast<int>(digest.size()), nullptr), "BN_bin2bn failed"));
  require(BN_nnmod(e.get(), e.get(), order, ctx.get()), "BN_nnmod failed");

  NonceGenerator generator(scalar_.view(), digest);
  BnPtr r = new_bn(), s = new_bn(), k_inverse = new_bn(), x = new_bn();
  PointPtr point(require_ptr(EC_POINT_new(&group), "EC_POINT_new failed"));
  for (;;) {
    const util::SecretBuffer nonce = generator.next();
    BnPtr k = secret_bn(nonce.view());
    // r = x(kG) mod n
    require(EC_POINT_mul(&group, point.get(), k.get(), nullptr, nullptr, ctx.get()), "EC_POINT_mul failed");
    require(EC_POINT_get_affine_coordinates(&group, point.get(), x.get(), nullptr, ctx.get()),
            "EC_POINT_get_affine_coordinates failed");
    require(BN_nnmod(r.get(), x.get(), order, ctx.get()), "BN_nnmod failed");
    if (BN_is_zero(r.get())) continue;
    // s = k^-1 (e + r d) mod n; k carries the constant-time flag.
    require_ptr(BN_mod_inverse(k_inverse.get(), k.get(), order, ctx.get()), "BN_mod_inverse failed");
    require(BN_mod_mul(s.get(), r.get(), d.get(), order, ctx.get()), "BN_mod_mul failed");
    require(BN_mod_add(s.get(), s.get(), e.get(), order, ctx.get()), "BN_mod_add failed");
    require(BN_mod_mul(s.get(), s.get(), k_inverse.get(), order, ctx.get()), "BN_mod_mul failed");
    if (BN_is_zero(s.get())) continue;
    EcdsaP256Signature signature;
    bn_to_bytes(r.get(), signature.r);
    bn_to_bytes(s.get(), signature.s);
    return signature;
  }
}

std::vector<uint8_t> P256PrivateKey::sign(std::span<const uint8_t> message) const {
  return ecdsa_signature_der(sign_digest(sha256(message)));
}

std::optional<util::SecretBuffer> P256PrivateKey::diffie_hellman(std::span<const uint8_t> peer_point) const {
  if (peer_point.size() != kP256PointSize || peer_point[0] != 0x04) return std::nullopt;
  const EC_GROUP& group = p256_group();
  BnCtxPtr ctx(require_ptr(BN_CTX_secure_new(), "BN_CTX_new failed"));
  PointPtr peer(require_ptr(EC_POINT_new(&group), "EC_POINT_new failed"));
  // oct2point refuses a point that is not on the curve.
  if (EC_POINT_oct2point(&group, peer.get(), peer_point.data(), peer_point.size(), ctx.get()) != 1) return std::nullopt;
  BnPtr d = secret_bn(scalar_.view());
  PointPtr shared(require_ptr(EC_POINT_new(&group), "EC_POINT_new failed"));
  require(EC_POINT_mul(&group, shared.get(), nullptr, peer.get(), d.get(), ctx.get()), "EC_POINT_mul failed");
  if (EC_POINT_is_at_infinity(&group, shared.get()) == 1) return std::nullopt;
  BnPtr x = new_bn();
  require(EC_POINT_get_affine_coordinates(&group, shared.get(), x.get(), nullptr, ctx.get()),
          "EC_POINT_get_affine_coordinates failed");
  util::SecretBuffer secret = util::SecretBuffer::zeroed(kP256ScalarSize);
  bn_to_bytes(x.get(), std::span<uint8_t, kP256ScalarSize>(secret.data(), kP256ScalarSize));
  return secret;
}

std::vector<uint8_t> ecdsa_signature_der(const EcdsaP256Signature& signature) {
  std::vector<uint8_t> body;
  body.reserve(70);
  append_der_integer(body, signature.r);
  append_der_integer(body, signature.s);
  std::vector<uint8_t> out;
  out.reserve(body.size() + 2);
  out.push_back(0x30);
  out.push_back(static_cast<uint8_t>(body.size()));  // at most 70
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void P256PublicKey::Free::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

P256PublicKey::~P256PublicKey() = default;
P256PublicKey::P256PublicKey(P256PublicKey&&) noexcept = default;
P256PublicKey& P256PublicKey::operator=(P256PublicKey&&) noexcept = default;

std::optional<P256PublicKey> P256PublicKey::from_point(std::span<const uint8_t> point) {
  if (point.size() != kP256PointSize || point[0] != 0x04) return std::nullopt;
  P256Point bytes{};
  std::memcpy(bytes.data(), point.data(), bytes.size());
  char group_name[] = "prime256v1";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, bytes.data(), bytes.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx == nullptr) return std::nullopt;
  EVP_PKEY* key = nullptr;
  // libcrypto refuses a point that is not on the curve.
  const bool ok = EVP_PKEY_fromdata_init(ctx) == 1 &&
                  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(key);
    return std::nullopt;
  }
  P256PublicKey out;
  out.key_.reset(key);
  out.point_ = bytes;
  return out;
}

bool P256PublicKey::verify_prehashed(const Sha256Digest& digest, std::span<const uint8_t> der_signature) const {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr);
  if (ctx == nullptr) return false;
  const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, der_signature.data(), der_signature.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

bool P256PublicKey::verify(std::span<const uint8_t> message, std::span<const uint8_t> der_signature) const {
  return verify_prehashed(sha256(message), der_signature);
}

}  // namespace tavrin::crypto
