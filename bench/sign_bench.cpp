// P-256 ECDSA over SHA-256 of a 256-byte message (the size of a small
// certificate body or PASSporT). BM_p256_sign/tavrin is our deterministic
// signer (RFC 6979 nonce: one HMAC-DRBG run, then libcrypto's BN and EC calls);
// BM_p256_sign/libcrypto is EVP_DigestSign with a random nonce under the same
// key. Both hash the message and produce a DER signature. BM_p256_verify
// checks one signature through our prepared key and through EVP_DigestVerify
// directly; both hash the message and build a verify context per call.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "crypto/ecdsa_p256.hpp"

namespace {

using tavrin::crypto::P256PrivateKey;
using tavrin::crypto::P256PublicKey;

const std::vector<uint8_t>& message() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> out(256);
    uint32_t x = 0x6979;
    for (auto& b : out) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(x >> 24);
    }
    return out;
  }();
  return data;
}

struct Keys {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  std::optional<P256PrivateKey> ours;
  Keys() {
    BIGNUM* priv = nullptr;
    if (pkey == nullptr || EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1)
      throw std::runtime_error("no libcrypto key");
    std::vector<uint8_t> scalar(32);
    BN_bn2binpad(priv, scalar.data(), 32);
    BN_clear_free(priv);
    ours = P256PrivateKey::from_scalar(scalar);
  }
  ~Keys() { EVP_PKEY_free(pkey); }
};

const Keys& keys() {
  static const Keys k;
  return k;
}

std::vector<uint8_t> libcrypto_sign(EVP_PKEY* pkey, const std::vector<uint8_t>& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t size = 80;
  std::vector<uint8_t> out(size);
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) != 1 ||
      EVP_DigestSign(ctx, out.data(), &size, data.data(), data.size()) != 1)
    throw std::runtime_error("EVP_DigestSign failed");
  EVP_MD_CTX_free(ctx);
  out.resize(size);
  return out;
}

void BM_p256_sign_tavrin(benchmark::State& state) {
  const auto& key = *keys().ours;
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(message()));
}
BENCHMARK(BM_p256_sign_tavrin)->Name("BM_p256_sign/tavrin");

void BM_p256_sign_libcrypto(benchmark::State& state) {
  EVP_PKEY* pkey = keys().pkey;
  for (auto _ : state) benchmark::DoNotOptimize(libcrypto_sign(pkey, message()));
}
BENCHMARK(BM_p256_sign_libcrypto)->Name("BM_p256_sign/libcrypto");

void BM_p256_verify_tavrin(benchmark::State& state) {
  const auto public_key = P256PublicKey::from_point(keys().ours->public_point());
  const std::vector<uint8_t> signature = keys().ours->sign(message());
  for (auto _ : state) {
    if (!public_key->verify(message(), signature)) state.SkipWithError("signature refused");
  }
}
BENCHMARK(BM_p256_verify_tavrin)->Name("BM_p256_verify/tavrin");

void BM_p256_verify_libcrypto(benchmark::State& state) {
  EVP_PKEY* pkey = keys().pkey;
  const std::vector<uint8_t> signature = keys().ours->sign(message());
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), message().data(), message().size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) state.SkipWithError("signature refused");
  }
}
BENCHMARK(BM_p256_verify_libcrypto)->Name("BM_p256_verify/libcrypto");

}  // namespace
