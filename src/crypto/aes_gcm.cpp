// AES-GCM over libcrypto's EVP interface, opening in place.
#include "crypto/aes_gcm.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace tavrin::crypto {

std::optional<AesGcm> AesGcm::create(std::span<const uint8_t> key, size_t max_open) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 32 ? EVP_aes_256_gcm() : nullptr;
  if (cipher == nullptr || max_open > INT_MAX) return std::nullopt;
  AesGcm gcm;
  gcm.context_.reset(EVP_CIPHER_CTX_new());
  if (!gcm.context_ || EVP_EncryptInit_ex(gcm.context_.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(gcm.context_.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(gcm.context_.get(), nullptr, nullptr, key.data(), nullptr) != 1) {
    return std::nullopt;
  }
  gcm.max_open_ = max_open;
  return gcm;
}

bool AesGcm::start(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<const std::span<const uint8_t>> aad,
                   int encrypt) {
  if (!context_) return false;
  if (EVP_CipherInit_ex(context_.get(), nullptr, nullptr, nullptr, nonce.data(), encrypt) != 1) return false;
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
  return EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag.data()) == 1;
}

bool AesGcm::reapply_keystream(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<uint8_t> data) {
  if (data.empty()) return true;
  // Encrypting with the same nonce and no additional data XORs the same
  // counter blocks; the tag it would give is never finished.
  if (EVP_CipherInit_ex(context_.get(), nullptr, nullptr, nullptr, nonce.data(), 1) != 1) return false;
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
      EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), expected) == 1 &&
      EVP_DecryptFinal_ex(context_.get(), end, &ended) == 1) {
    return true;
  }
  reapply_keystream(nonce, data.first(static_cast<size_t>(written)));
  return false;
}

}  // namespace tavrin::crypto
