// The streaming shared by the Merkle-Damgard hashes (MD5, SHA-1, SHA-256,
// SHA-512/256): a block buffer whose fill is the count of bytes absorbed
// modulo the block size, whole blocks compressed straight from the caller's
// bytes, and the final padding: 0x80, zeros, and the message length in bits.
// Internal to the crypto folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/secret.hpp"

namespace tavrin::crypto::detail {

enum class LengthOrder : uint8_t { LittleEndian, BigEndian };

// Absorbs `size` bytes: tops up the buffer, compresses it when full, compresses
// the whole blocks that follow directly from `data`, keeps the remainder.
template <size_t BlockSize, class Word>
void absorb(Word* state, uint8_t* buffer, uint64_t& length, const uint8_t* data, size_t size,
            void (*blocks)(Word*, const uint8_t*, size_t)) {
  if (size == 0) return;
  const size_t fill = static_cast<size_t>(length % BlockSize);
  length += size;
  if (fill != 0) {
    const size_t room = BlockSize - fill;
    if (size < room) {
      std::memcpy(buffer + fill, data, size);
      return;
    }
    std::memcpy(buffer + fill, data, room);
    blocks(state, buffer, 1);
    data += room;
    size -= room;
  }
  const size_t whole = size / BlockSize;
  if (whole != 0) {
    blocks(state, data, whole);
    data += whole * BlockSize;
    size -= whole * BlockSize;
  }
  if (size != 0) std::memcpy(buffer, data, size);
}

// Appends 0x80, zeros and the length in bits as a LengthBytes-byte number (its
// top bytes zero beyond 64 bits), and compresses the last block or two. The
// buffer is left wiped.
template <size_t BlockSize, size_t LengthBytes, class Word>
void pad(Word* state, uint8_t* buffer, uint64_t length, LengthOrder order,
         void (*blocks)(Word*, const uint8_t*, size_t)) {
  static_assert(LengthBytes >= 8 && LengthBytes < BlockSize);
  size_t fill = static_cast<size_t>(length % BlockSize);
  buffer[fill++] = 0x80;
  if (fill > BlockSize - LengthBytes) {
    std::memset(buffer + fill, 0, BlockSize - fill);
    blocks(state, buffer, 1);
    fill = 0;
  }
  std::memset(buffer + fill, 0, BlockSize - fill);
  // The bit count is length * 8: a 67-bit number.
  const uint64_t low = length << 3;
  const uint64_t high = length >> 61;
  uint8_t* field = buffer + BlockSize - LengthBytes;
  for (size_t i = 0; i < 8; ++i) {
    const auto low_byte = static_cast<uint8_t>(low >> (8 * i));
    if (order == LengthOrder::BigEndian) {
      field[LengthBytes - 1 - i] = low_byte;
    } else {
      field[i] = low_byte;
    }
  }
  if (LengthBytes > 8) field[LengthBytes - 9] = static_cast<uint8_t>(high);
  blocks(state, buffer, 1);
  util::wipe(buffer, BlockSize);
}

}  // namespace tavrin::crypto::detail
