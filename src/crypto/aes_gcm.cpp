// AES-GCM over libcrypto's EVP interface, opening in place.
#include "crypto/aes_gcm.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace tavrin::crypto {

namespace {

// The provider's AES-GCM, fetched once for the process: a context made from
// it skips the implicit fetch a legacy cipher pointer costs, and the
// reference is never released (the process keeps it until exit).
const EVP_CIPHER* gcm_cipher(size_t key_size) {
  static EVP_CIPHER* const aes_128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes_256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return key_size == 16 ? aes_128 : key_size == 32 ? aes_256 : nullptr;
}

// The parameters go to the provider directly, built in place: the control
// calls would build the same single parameter and add a dispatch on every
// message. An octet string whose length is SIZE_MAX under the fixed-IV name
// restores the whole IV (what the fixed-IV control does with a length of -1).
OSSL_PARAM octets(const char* name, void* data, size_t size) {
  return OSSL_PARAM{name, OSSL_PARAM_OCTET_STRING, data, size, OSSL_PARAM_UNMODIFIED};
}

constexpr OSSL_PARAM kParamsEnd{nullptr, 0, nullptr, 0, 0};

bool get_tag(evp_cipher_ctx_st* context, uint8_t* tag) {
  OSSL_PARAM params[] = {octets(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kGcmTagSize), kParamsEnd};
  return EVP_CIPHER_CTX_get_params(context, params) == 1;
}

bool set_tag(evp_cipher_ctx_st* context, uint8_t* tag) {
  OSSL_PARAM params[] = {octets(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kGcmTagSize), kParamsEnd};
  return EVP_CIPHER_CTX_set_params(context, params) == 1;
}

// The nonce as the whole IV and, when opening, the expected tag with it: one
// pass over the provider's parameters instead of two. The provider keeps the
// tag until the message's last pass compares it, and applies the IV at the
// message's first pass, where it resets the hash state as an initialisation
// would.
bool restore_nonce(evp_cipher_ctx_st* context, const uint8_t* nonce, uint8_t* expected_tag) {
  OSSL_PARAM params[] = {octets(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, const_cast<uint8_t*>(nonce), SIZE_MAX),
                         kParamsEnd, kParamsEnd};
  if (expected_tag != nullptr) params[1] = octets(OSSL_CIPHER_PARAM_AEAD_TAG, expected_tag, kGcmTagSize);
  return EVP_CIPHER_CTX_set_params(context, params) == 1;
}

}  // namespace

std::optional<AesGcm> AesGcm::create(std::span<const uint8_t> key, size_t max_open) {
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  if (cipher == nullptr || max_open > INT_MAX) return std::nullopt;
  AesGcm gcm;
  gcm.context_.reset(EVP_CIPHER_CTX_new());
  // GCM's nonce is 12 bytes unless set otherwise; the key schedule and the
  // hash key are made here once, and each message sets only its nonce.
  static_assert(kGcmNonceSize == 12);
  if (!gcm.context_ || EVP_EncryptInit_ex2(gcm.context_.get(), cipher, key.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_get_iv_length(gcm.context_.get()) != static_cast<int>(kGcmNonceSize)) {
    return std::nullopt;
  }
  gcm.max_open_ = max_open;
  return gcm;
}

// A message in the direction the context already runs in restores only its
// nonce (and, when opening, hands the expected tag over in the same call):
// without the initialisation's parameter look-ups (OpenSSL 3.0 asks the
// context for its IV length again on every initialisation). A change of
// direction, or a refused restore, initialises the context afresh and sets
// the tag on its own.
bool AesGcm::set_nonce(std::span<const uint8_t, kGcmNonceSize> nonce, int encrypt, uint8_t* expected_tag) {
  if (direction_ == encrypt && restore_nonce(context_.get(), nonce.data(), expected_tag)) return true;
  direction_ = -1;
  if (EVP_CipherInit_ex2(context_.get(), nullptr, nullptr, nonce.data(), encrypt, nullptr) != 1) return false;
  if (expected_tag != nullptr && !set_tag(context_.get(), expected_tag)) return false;
  direction_ = encrypt;
  return true;
}

bool AesGcm::start(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<const std::span<const uint8_t>> aad,
                   int encrypt, uint8_t* expected_tag) {
  if (!context_) return false;
  if (!set_nonce(nonce, encrypt, expected_tag)) return false;
  for (const auto& part : aad) {
    if (part.empty()) continue;
    if (part.size() > INT_MAX || !absorb(part.data(), nullptr, part.size())) return false;
  }
  return true;
}

// One pass of the provider's GCM function without the update and final
// wrappers' bookkeeping: no output absorbs additional data, input and output
// encrypt or decrypt, neither finishes the message (and checks the tag when
// opening). The provider answers the count it wrote, -1 on failure.
bool AesGcm::absorb(const uint8_t* in, uint8_t* out, size_t size) {
  return EVP_Cipher(context_.get(), out, in, static_cast<unsigned int>(size)) == static_cast<int>(size);
}

bool AesGcm::finish() { return EVP_Cipher(context_.get(), nullptr, nullptr, 0) == 0; }

bool AesGcm::seal(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<const std::span<const uint8_t>> aad,
                  std::span<uint8_t> data, std::span<uint8_t, kGcmTagSize> tag) {
  if (data.size() > INT_MAX || !start(nonce, aad, 1, nullptr)) return false;
  if (!data.empty() && !absorb(data.data(), data.data(), data.size())) return false;
  return finish() && get_tag(context_.get(), tag.data());
}

bool AesGcm::reapply_keystream(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<uint8_t> data) {
  if (data.empty()) return true;
  // Encrypting with the same nonce and no additional data XORs the same
  // counter blocks; the tag it would give is never finished.
  if (!set_nonce(nonce, 1, nullptr)) return false;
  return absorb(data.data(), data.data(), data.size());
}

bool AesGcm::open(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<const std::span<const uint8_t>> aad,
                  std::span<uint8_t> data, std::span<const uint8_t, kGcmTagSize> tag) {
  uint8_t expected[kGcmTagSize];
  std::memcpy(expected, tag.data(), kGcmTagSize);
  if (data.size() > max_open_ || !start(nonce, aad, 0, expected)) return false;
  // libcrypto refuses a GCM pass only for lengths far beyond max_open, and
  // then before it writes; a refused tag leaves plaintext that is undone below.
  if (!data.empty() && !absorb(data.data(), data.data(), data.size())) return false;
  if (finish()) return true;
  reapply_keystream(nonce, data);
  return false;
}

}  // namespace tavrin::crypto
