// AES-GCM over libcrypto's EVP interface, opening in place.
#include "crypto/aes_gcm.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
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

// The tag moves through the parameter interface directly: the control call
// builds the same single parameter and adds a dispatch on every message.
bool get_tag(evp_cipher_ctx_st* context, uint8_t* tag) {
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kGcmTagSize),
                         OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(context, params) == 1;
}

bool set_tag(evp_cipher_ctx_st* context, uint8_t* tag) {
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kGcmTagSize),
                         OSSL_PARAM_construct_end()};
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

bool AesGcm::start(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<const std::span<const uint8_t>> aad,
                   int encrypt) {
  if (!context_) return false;
  if (EVP_CipherInit_ex2(context_.get(), nullptr, nullptr, nonce.data(), encrypt, nullptr) != 1) return false;
  for (const auto& part : aad) {
    if (part.empty()) continue;
    if (part.size() > INT_MAX) return false;
    int written = 0;
    if (EVP_CipherUpdate(context_.get(), nullptr, &written, part.data(), static_cast<int>(part.size())) != 1) {
      return false;
    }
  }
  return true;
}

bool AesGcm::seal(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<const std::span<const uint8_t>> aad,
                  std::span<uint8_t> data, std::span<uint8_t, kGcmTagSize> tag) {
  if (data.size() > INT_MAX || !start(nonce, aad, 1)) return false;
  int written = 0;
  if (!data.empty() &&
      (EVP_EncryptUpdate(context_.get(), data.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
       static_cast<size_t>(written) != data.size())) {
    return false;
  }
  uint8_t end[16];
  if (EVP_EncryptFinal_ex(context_.get(), end, &written) != 1) return false;
  return get_tag(context_.get(), tag.data());
}

bool AesGcm::reapply_keystream(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<uint8_t> data) {
  if (data.empty()) return true;
  // Encrypting with the same nonce and no additional data XORs the same
  // counter blocks; the tag it would give is never finished.
  if (EVP_CipherInit_ex2(context_.get(), nullptr, nullptr, nonce.data(), 1, nullptr) != 1) return false;
  int written = 0;
  return EVP_EncryptUpdate(context_.get(), data.data(), &written, data.data(), static_cast<int>(data.size())) == 1 &&
         static_cast<size_t>(written) == data.size();
}

bool AesGcm::open(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<const std::span<const uint8_t>> aad,
                  std::span<uint8_t> data, std::span<const uint8_t, kGcmTagSize> tag) {
  if (data.size() > max_open_ || !start(nonce, aad, 0)) return false;
  int written = 0;
  // libcrypto refuses a GCM update only for lengths far beyond max_open, and
  // then before it writes; a short count cannot happen for a stream mode but
  // would still be undone below.
  if (!data.empty() &&
      EVP_DecryptUpdate(context_.get(), data.data(), &written, data.data(), static_cast<int>(data.size())) != 1) {
    return false;
  }
  uint8_t expected[kGcmTagSize];
  std::memcpy(expected, tag.data(), kGcmTagSize);
  uint8_t end[16];
  int ended = 0;
  if (static_cast<size_t>(written) == data.size() &&
      set_tag(context_.get(), expected) &&
      EVP_DecryptFinal_ex(context_.get(), end, &ended) == 1) {
    return true;
  }
  reapply_keystream(nonce, data.first(static_cast<size_t>(written)));
  return false;
}

}  // namespace tavrin::crypto
