// The AES block and counter-mode wrappers over libcrypto's EVP interface.
#include "crypto/aes.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "util/bytes.hpp"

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

// A counter block as two big-endian 64-bit halves in one vector register.
typedef long long CounterBlock __attribute__((vector_size(16)));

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
  aes.context_ = keyed(ecb_cipher(key.size()), key);
  if (!aes.context_) return std::nullopt;
  return aes;
}

bool AesCtr::apply(std::span<const uint8_t, 16> counter, std::span<uint8_t> data) {
  if (!context_) return false;
  // The keystream in runs of up to kRunBlocks blocks: the counter blocks,
  // encrypted in place, XORed into the data. The counter is the 128-bit
  // number (high, low), wrapping to zero after all ones.
  constexpr size_t kRunBlocks = 16;
  alignas(16) uint8_t stream[kRunBlocks * 16];
  uint64_t high = util::load_be64(counter.data());
  uint64_t low = util::load_be64(counter.data() + 8);
  size_t used = 0;  // how much of the stream buffer held keystream
  bool ok = true;
  for (size_t done = 0; done < data.size();) {
    const size_t length = std::min(data.size() - done, sizeof stream);
    const size_t blocks = (length + 15) / 16;
    for (size_t i = 0; i < blocks; ++i) {
      // One 16-byte store per block: the cipher reads each block with one
      // load, which narrower stores could not forward to.
      const CounterBlock block = {static_cast<long long>(__builtin_bswap64(high)),
                                  static_cast<long long>(__builtin_bswap64(low))};
      std::memcpy(stream + 16 * i, &block, 16);
      if (++low == 0) ++high;
    }
    used = std::max(used, blocks * 16);
    int written = 0;
    if (EVP_EncryptUpdate(context_.get(), stream, &written, stream, static_cast<int>(blocks * 16)) != 1 ||
        static_cast<size_t>(written) != blocks * 16) {
      ok = false;
      break;
    }
    uint8_t* out = data.data() + done;
    for (size_t i = 0; i < length; ++i) out[i] ^= stream[i];
    done += length;
  }
  if (used != 0) OPENSSL_cleanse(stream, used);
  return ok;
}

}  // namespace tavrin::crypto
