// AES through libcrypto, keyed once and reused: AesEcb encrypts whole 16-byte
// blocks, AesCtr XORs the counter-mode keystream (a 128-bit big-endian counter
// starting at the given block) into data in place. Each holds one EVP context
// prepared with its key when it is made, and nothing is allocated per call.
// AesCtr's context is an ECB one: a call writes the counter blocks on the
// stack, encrypts them in one update and XORs them into the data, so that no
// call re-initialises the context (with libcrypto 3 that costs more than the
// blocks of a short packet). libcrypto clears the key schedule when the
// context is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

struct evp_cipher_ctx_st;

namespace tavrin::crypto {

struct EvpCipherContextFree {
  void operator()(evp_cipher_ctx_st* context) const;
};
using EvpCipherContext = std::unique_ptr<evp_cipher_ctx_st, EvpCipherContextFree>;

class AesEcb {
 public:
  AesEcb() = default;
  // A 16-, 24- or 32-byte key; none for any other length or a libcrypto failure.
  static std::optional<AesEcb> create(std::span<const uint8_t> key);

  bool valid() const { return context_ != nullptr; }
  // Encrypts one block; in and out may be the same bytes.
  bool encrypt_block(const uint8_t* in, uint8_t* out);

 private:
  EvpCipherContext context_;
};

class AesCtr {
 public:
  AesCtr() = default;
  static std::optional<AesCtr> create(std::span<const uint8_t> key);

  bool valid() const { return context_ != nullptr; }
  // XORs the keystream that starts at counter block `counter` into data.
  bool apply(std::span<const uint8_t, 16> counter, std::span<uint8_t> data);

 private:
  EvpCipherContext context_;
};

}  // namespace tavrin::crypto
