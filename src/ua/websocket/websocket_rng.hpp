// The random source of one WebSocket connection: blocks of SHA-1 over a seed
// text and a 64-bit counter. It gives the connection's host name, its
// handshake key and every masking key, so a run with the same endpoint seed
// produces the same bytes on the wire.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tavrin::ua {

struct WebSocketRng {
  std::string seed;  // a fresh endpoint tag: 32 lower-case hexadecimal characters
  uint64_t counter = 0;
};

// SHA-1 of the seed's bytes followed by the counter as 8 bytes big-endian;
// the counter then moves on by one.
std::array<uint8_t, 20> next_random_block(WebSocketRng& rng);

// Twelve characters of [a-z0-9] from the first 12 bytes of the next block
// (each byte modulo 36), then ".invalid": the host name of RFC 7118 section 5.
std::string random_token12(WebSocketRng& rng);

// The first four bytes of the next block, the masking key of one frame.
std::array<uint8_t, 4> next_masking_key(WebSocketRng& rng);

}  // namespace tavrin::ua
