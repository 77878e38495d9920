// WAV files for the tests that hand audio to a peer program or read back what
// one recorded: 16-bit PCM and 8-bit µ-law mono writers, and a reader of
// 16-bit PCM files (the first channel when there are several).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::test {

struct WavAudio {
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::vector<int16_t> samples;  // the first channel
};

// Reads a 16-bit PCM WAV file; none when it is missing, short or of another format.
std::optional<WavAudio> read_pcm16_wav(const std::filesystem::path& path);
bool write_pcm16_wav(const std::filesystem::path& path, std::span<const int16_t> samples, uint32_t rate);
// An 8 kHz µ-law (format 7) WAV file of the samples, each encoded by the
// G.711 µ-law rule.
bool write_ulaw_wav(const std::filesystem::path& path, std::span<const int16_t> samples);
// G.711 µ-law, written here from the rule (bias 132, segment and mantissa,
// bits inverted) as the independent reference the tests compare against.
uint8_t ulaw_encode(int16_t sample);
int16_t ulaw_decode(uint8_t code);

}  // namespace tavrin::test
