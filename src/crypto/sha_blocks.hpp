// The block functions behind SHA-1 and SHA-256: portable, with the message
// schedule on AVX2 vector registers, and over the x86 SHA extensions; and the
// one in use. Each compresses `count` whole 64-byte blocks
// into the chaining words. Internal to the crypto folder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::crypto::detail {

using BlockFunction = void (*)(uint32_t* state, const uint8_t* blocks, size_t count);

void sha1_blocks_portable(uint32_t* state, const uint8_t* blocks, size_t count);
void sha1_blocks_vector(uint32_t* state, const uint8_t* blocks, size_t count);
void sha1_blocks_extensions(uint32_t* state, const uint8_t* blocks, size_t count);
void sha256_blocks_portable(uint32_t* state, const uint8_t* blocks, size_t count);
void sha256_blocks_vector(uint32_t* state, const uint8_t* blocks, size_t count);
void sha256_blocks_extensions(uint32_t* state, const uint8_t* blocks, size_t count);

// The functions of the current path (sha_path.hpp).
BlockFunction sha1_blocks();
BlockFunction sha256_blocks();

}  // namespace tavrin::crypto::detail
