// SHA-1 and SHA-256 block functions for CPUs without the SHA extensions, with
// the message schedule of two blocks at once on 256-bit vector registers (one
// block in each 128-bit lane). Both run in assembly, their rounds and schedule
// ordered by hand: sha1_vector_rounds.S and sha256_vector_rounds.S. They use
// AVX2, BMI1 and BMI2 and run only after sha_path.cpp has seen the CPU and the
// system report them.
#include <cstddef>
#include <cstdint>

#include "crypto/sha256_constants.hpp"
#include "crypto/sha_blocks.hpp"

// In sha1_vector_rounds.S: compresses `count` blocks into `state`.
extern "C" void crypto_sha1_vector_blocks(uint32_t* state, const uint8_t* blocks, size_t count);

// In sha256_vector_rounds.S: compresses `count` blocks into `state`, with
// `constants` the 64 round constants.
extern "C" void crypto_sha256_vector_blocks(uint32_t* state, const uint8_t* blocks, size_t count,
                                            const uint32_t* constants);

namespace tavrin::crypto::detail {

void sha1_blocks_vector(uint32_t* state, const uint8_t* blocks, size_t count) {
  crypto_sha1_vector_blocks(state, blocks, count);
}

void sha256_blocks_vector(uint32_t* state, const uint8_t* blocks, size_t count) {
  crypto_sha256_vector_blocks(state, blocks, count, kSha256RoundConstants);
}

}  // namespace tavrin::crypto::detail
