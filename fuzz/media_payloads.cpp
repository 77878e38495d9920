// Fuzzes the audio payload readers that take packet bytes straight from the
// network: comfort-noise payloads and G.722 payloads.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/comfort_noise.hpp"
#include "media/g722.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> payload(data, data + size);

  const auto parameters = tavrin::media::cn_decode(payload);
  if (parameters) {
    if (parameters->level > 127 || parameters->coefficient_count > 16) __builtin_trap();
    tavrin::media::ComfortNoise noise(tavrin::media::ComfortNoise::kSessionSeed);
    noise.switch_on(*parameters);
    int16_t frame[160];
    tavrin::media::cn_generate(noise, frame);
  }

  tavrin::media::G722Decoder decoder;
  std::vector<int16_t> samples(payload.size() * 2 + 1);
  if (tavrin::media::g722_decode(decoder, payload, samples) != payload.size() * 2) __builtin_trap();
  return 0;
}
