// Signing and verifying a SHAKEN PASSporT in an Identity header field value,
// by the library and by libcrypto alone, under one P-256 key.
// BM_passport_sign: from the claims to the Identity value (header and claims
// JSON, base64url, ES256 over the signing input, the r||s signature in
// base64url, the parameters). Ours writes canonical JSON from a value tree and
// derives the nonce by RFC 6979; the libcrypto case writes the same bytes by
// concatenation (libcrypto has no JSON writer; its set-up checks that its
// signing input equals ours) and draws a random nonce (OpenSSL 3.0 has no
// deterministic ECDSA); both produce an Identity value that verifies.
// BM_passport_verify: from the Identity value to a verified signature (split the
// field, decode the three parts, ES256 over the signing input with the
// end-entity key). Ours reads the parameters, the header and the claims as
// JSON and checks every form rule; the libcrypto case compares the parameters,
// header and claims with the bytes it expects, which holds only for this one
// value: ours does more, so the ratio bounds our cost from above.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/ecdsa_p256.hpp"
#include "ua/stir/chain_verification.hpp"
#include "ua/stir/identity_header.hpp"

namespace {

using namespace tavrin::stir;

const std::string kUrl = "https://cert.example/sp/chain.pem";
const std::string kOrigid = "8b2f5e9c-0d1a-4b6e-9f3c-2a7d1e5c4b00";
const std::string kHeader = R"({"alg":"ES256","ppt":"shaken","typ":"passport","x5u":")" + kUrl + R"("})";
const std::string kParameters = ";info=<" + kUrl + ">;alg=ES256;ppt=shaken";

struct Keys {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  std::optional<StirKey> ours;
  std::optional<tavrin::crypto::P256PublicKey> public_key;
  Keys() {
    BIGNUM* priv = nullptr;
    if (pkey == nullptr || EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1)
      throw std::runtime_error("no libcrypto key");
    std::vector<uint8_t> scalar(32);
    BN_bn2binpad(priv, scalar.data(), 32);
    BN_clear_free(priv);
    auto key = StirKey::create(scalar, kUrl);
    if (!key) throw std::runtime_error("no key of ours");
    ours.emplace(*std::move(key));
    public_key = tavrin::crypto::P256PublicKey::from_point(ours->key().public_point());
  }
  ~Keys() { EVP_PKEY_free(pkey); }
};

const Keys& keys() {
  static const Keys k;
  return k;
}

PassportClaims claims() {
  PassportClaims c;
  c.orig = "15551234567";
  c.dest = PassportParty::of_tn("15557654321");
  c.iat = 1700000000;
  c.attest = Attestation::A;
  c.origid = parse_uuid(kOrigid);
  return c;
}

// base64url without padding through EVP_EncodeBlock.
std::string libcrypto_base64url(const uint8_t* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string libcrypto_base64url(const std::string& text) {
  return libcrypto_base64url(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::optional<std::vector<uint8_t>> libcrypto_base64url_decode(std::string_view text) {
  std::string padded(text);
  for (char& c : padded) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (padded.size() % 4 != 0) padded += '=';
  std::vector<uint8_t> out(padded.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
  if (n < 0) return std::nullopt;
  size_t pad = text.size() % 4 == 2 ? 2 : text.size() % 4 == 3 ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string libcrypto_claims(const PassportClaims& c) {
  return R"({"attest":"A","dest":{"tn":[")" + c.dest.tn[0] + R"("]},"iat":)" + std::to_string(c.iat) +
         R"(,"orig":{"tn":")" + c.orig + R"("},"origid":")" + kOrigid + R"("})";
}

std::string libcrypto_identity(EVP_PKEY* pkey, const PassportClaims& c) {
  std::string signing_input = libcrypto_base64url(kHeader) + "." + libcrypto_base64url(libcrypto_claims(c));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char der[80];
  size_t der_size = sizeof der;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) != 1 ||
      EVP_DigestSign(ctx, der, &der_size, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1)
    throw std::runtime_error("EVP_DigestSign failed");
  EVP_MD_CTX_free(ctx);
  const unsigned char* cursor = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_size));
  uint8_t raw[64];
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
  ECDSA_SIG_free(sig);
  return signing_input + "." + libcrypto_base64url(raw, sizeof raw) + kParameters;
}

bool libcrypto_verify(EVP_PKEY* pkey, const std::string& value, const std::string& expected_claims) {
  size_t parameters = value.find(';');
  if (parameters == std::string::npos || std::string_view(value).substr(parameters) != kParameters) return false;
  std::string_view jws = std::string_view(value).substr(0, parameters);
  size_t first = jws.find('.');
  size_t second = jws.find('.', first + 1);
  auto header = libcrypto_base64url_decode(jws.substr(0, first));
  auto body = libcrypto_base64url_decode(jws.substr(first + 1, second - first - 1));
  auto raw = libcrypto_base64url_decode(jws.substr(second + 1));
  if (!header || !body || !raw || raw->size() != 64) return false;
  if (std::string(header->begin(), header->end()) != kHeader) return false;
  if (std::string(body->begin(), body->end()) != expected_claims) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(raw->data(), 32, nullptr), BN_bin2bn(raw->data() + 32, 32, nullptr));
  unsigned char der[80];
  unsigned char* out = der;
  int der_size = i2d_ECDSA_SIG(sig, &out);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string_view signing_input = jws.substr(0, second);
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, der, static_cast<size_t>(der_size),
                             reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

void BM_passport_sign_tavrin(benchmark::State& state) {
  const StirKey& key = *keys().ours;
  const PassportClaims c = claims();
  for (auto _ : state) benchmark::DoNotOptimize(sign_identity(key, c));
}
BENCHMARK(BM_passport_sign_tavrin)->Name("BM_passport_sign/tavrin");

void BM_passport_sign_libcrypto(benchmark::State& state) {
  EVP_PKEY* pkey = keys().pkey;
  const PassportClaims c = claims();
  const std::string theirs = libcrypto_identity(pkey, c);
  const std::string ours = *sign_identity(*keys().ours, c);
  auto signing_input = [](const std::string& value) { return value.substr(0, value.find('.', value.find('.') + 1)); };
  if (signing_input(theirs) != signing_input(ours))
    state.SkipWithError("the libcrypto signing input differs from ours");
  if (!libcrypto_verify(pkey, theirs, libcrypto_claims(c))) state.SkipWithError("the libcrypto value does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(libcrypto_identity(pkey, c));
}
BENCHMARK(BM_passport_sign_libcrypto)->Name("BM_passport_sign/libcrypto");

void BM_passport_verify_tavrin(benchmark::State& state) {
  const std::string value = *sign_identity(*keys().ours, claims());
  const VerifyPolicy policy{{"https"}, 60, false};
  for (auto _ : state) {
    auto pending = verify_identity(policy, value, std::nullopt);
    if (!pending || !passport_signature_verifies(*pending, *keys().public_key)) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_passport_verify_tavrin)->Name("BM_passport_verify/tavrin");

void BM_passport_verify_libcrypto(benchmark::State& state) {
  const std::string value = *sign_identity(*keys().ours, claims());
  const std::string expected_claims = libcrypto_claims(claims());
  EVP_PKEY* pkey = keys().pkey;
  for (auto _ : state) {
    if (!libcrypto_verify(pkey, value, expected_claims)) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_passport_verify_libcrypto)->Name("BM_passport_verify/libcrypto");

}  // namespace
