// Two SHA-1 compressions at once, for HMAC computations that run side by
// side: each lane's chaining words absorb one 64-byte block. The two chains
// are independent, so the instructions of one fill the latency of the
// other's rounds and the pair takes about the time of one block. Internal to
// the crypto folder.
#pragma once

#include <cstdint>

namespace tavrin::crypto::detail {

// On the SHA extensions, the rounds of both lanes interleaved.
void sha1_two_blocks_extensions(uint32_t* first, const uint8_t* first_block, uint32_t* second,
                                const uint8_t* second_block);

// On the current SHA path: the interleaved form on the SHA extensions, else
// the path's block function once per lane.
void sha1_two_blocks(uint32_t* first, const uint8_t* first_block, uint32_t* second, const uint8_t* second_block);

}  // namespace tavrin::crypto::detail
