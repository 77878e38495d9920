// AES-GCM through libcrypto with a detached 16-byte tag and a 12-byte nonce,
// keyed once and reused for every message. The additional data may come in
// several pieces, absorbed in order as if joined.
//
// `open` decrypts in place and answers false, with the message's bytes as
// they were, when the tag does not match: libcrypto writes plaintext as it
// decrypts and checks the tag only at the end, so a refused message gets its
// ciphertext back by applying the same keystream again (the nonce's counter
// blocks, which do not depend on the additional data). Nothing is allocated
// per message; a message longer than the key's `max_open` is refused before
// anything is decrypted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/aes.hpp"

namespace tavrin::crypto {

inline constexpr size_t kGcmTagSize = 16;
inline constexpr size_t kGcmNonceSize = 12;

class AesGcm {
 public:
  AesGcm() = default;
  AesGcm(AesGcm&&) noexcept = default;
  AesGcm& operator=(AesGcm&&) noexcept = default;

  // A 16- or 32-byte key; none for any other length or a libcrypto failure.
  // `max_open` is the longest message open takes.
  static std::optional<AesGcm> create(std::span<const uint8_t> key, size_t max_open);

  bool valid() const { return context_ != nullptr; }

  // Encrypts data in place and writes the tag.
  bool seal(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<const std::span<const uint8_t>> aad,
            std::span<uint8_t> data, std::span<uint8_t, kGcmTagSize> tag);
  // Decrypts data in place when the tag matches; false leaves data unchanged,
  // also for data longer than the key's max_open.
  bool open(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<const std::span<const uint8_t>> aad,
            std::span<uint8_t> data, std::span<const uint8_t, kGcmTagSize> tag);

 private:
  // Starts a message under the nonce in the direction (1 encrypt, 0 decrypt)
  // and absorbs the additional data; an open hands its expected tag over
  // (null for a seal).
  bool start(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<const std::span<const uint8_t>> aad, int encrypt,
             uint8_t* expected_tag);
  bool set_nonce(std::span<const uint8_t, kGcmNonceSize> nonce, int encrypt, uint8_t* expected_tag);
  bool absorb(const uint8_t* in, uint8_t* out, size_t size);
  bool finish();
  // XORs the nonce's keystream into data again: turns what open decrypted
  // back into the ciphertext it was.
  bool reapply_keystream(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<uint8_t> data);
  EvpCipherContext context_;
  size_t max_open_ = 0;
  int direction_ = -1;  // the direction the context last started a message in; -1 for none
};

}  // namespace tavrin::crypto
