// G.711 A-law and mu-law (codec kinds PCMA and PCMU) over signed 16-bit linear
// samples: stateless encoders and decoders that convert as much as both buffers
// hold and return the count.
//
// The A-law encoder takes the magnitude of a negative sample as its two's
// complement |x|, where some reference coders use the one's complement |x| - 1:
// a negative sample that is an exact multiple of its quantisation step therefore
// lands one step higher than in those coders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin::media {

// Any value other than MuLaw is taken as A-law.
enum class G711Law : uint8_t { MuLaw = 0, ALaw = 1 };

uint8_t alaw_encode_sample(int16_t sample);
uint8_t mulaw_encode_sample(int16_t sample);
int16_t alaw_decode_sample(uint8_t code);
int16_t mulaw_decode_sample(uint8_t code);

// Decodes min(codes, out) code words into the first samples of out.
size_t g711_decode(G711Law law, std::span<const uint8_t> codes, std::span<int16_t> out);
// Encodes min(samples, out) samples; a count of zero means nothing to send.
size_t g711_encode(G711Law law, std::span<const int16_t> samples, std::span<uint8_t> out);

}  // namespace tavrin::media
