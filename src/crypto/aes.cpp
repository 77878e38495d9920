// The AES block and counter-mode wrappers over libcrypto's EVP interface.
#include "crypto/aes.hpp"

#include <openssl/evp.h>

#include <climits>

namespace tavrin::crypto {

void EvpCipherContextFree::operator()(evp_cipher_ctx_st* context) const { EVP_CIPHER_CTX_free(context); }

namespace {

const EVP_CIPHER* ecb_cipher(size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    case 32: return EVP_aes_256_ecb();
    default: return nullptr;
  }
}

const EVP_CIPHER* ctr_cipher(size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_ctr();
    case 24: return EVP_aes_192_ctr();
    case 32: return EVP_aes_256_ctr();
    default: return nullptr;
  }
}

EvpCipherContext keyed(const EVP_CIPHER* cipher, std::span<const uint8_t> key) {
  if (cipher == nullptr) return nullptr;
  EvpCipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_EncryptInit_ex(context.get(), cipher, nullptr, key.data(), nullptr) != 1) return nullptr;
  EVP_CIPHER_CTX_set_padding(context.get(), 0);
  return context;
}

}  // namespace

std::optional<AesEcb> AesEcb::create(std::span<const uint8_t> key) {
  AesEcb aes;
  aes.context_ = keyed(ecb_cipher(key.size()), key);
  if (!aes.context_) return std::nullopt;
  return aes;
}

bool AesEcb::encrypt_block(const uint8_t* in, uint8_t* out) {
  if (!context_) return false;
  int written = 0;
  return EVP_EncryptUpdate(context_.get(), out, &written, in, 16) == 1 && written == 16;
}

std::optional<AesCtr> AesCtr::create(std::span<const uint8_t> key) {
  AesCtr aes;
  aes.context_ = keyed(ctr_cipher(key.size()), key);
  if (!aes.context_) return std::nullopt;
  return aes;
}

bool AesCtr::apply(std::span<const uint8_t, 16> counter, std::span<uint8_t> data) {
  if (!context_) return false;
  if (EVP_EncryptInit_ex(context_.get(), nullptr, nullptr, nullptr, counter.data()) != 1) return false;
  size_t done = 0;
  while (done < data.size()) {
    const size_t chunk = std::min<size_t>(data.size() - done, INT_MAX & ~size_t{15});
    int written = 0;
    if (EVP_EncryptUpdate(context_.get(), data.data() + done, &written, data.data() + done, static_cast<int>(chunk)) != 1 ||
        static_cast<size_t>(written) != chunk) {
      return false;
    }
    done += chunk;
  }
  return true;
}

}  // namespace tavrin::crypto
