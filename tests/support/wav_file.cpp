// WAV writers and reader.
#include "support/wav_file.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace tavrin::test {
namespace {

// Writes mono WAV files as 16-bit PCM or µ-law and reads 16-bit PCM ones back. The writers turn
// samples into a string of data bytes, which one shared function wraps in a header; the reader
// walks the chunks until it reaches the data. Header fields go through the little-endian helpers
// here, so the host's byte order does not matter.
void put16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}
void put32(std::string& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value & 0xffff));
  put16(out, static_cast<uint16_t>(value >> 16));
}
uint32_t get(const std::string& in, size_t at, size_t bytes) {
  uint32_t value = 0;
  // The cast through uint8_t stops bytes of 0x80 and above from sign-extending over the higher
  // bits.
  for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return value;
}

// A mono WAV file of `format` (1 PCM, 7 µ-law) holding `data`.
bool write_wav(const std::filesystem::path& path, uint16_t format, uint16_t bits, uint32_t rate,
               const std::string& data) {
  std::string out = "RIFF";
  // The size counts what follows this field: 4 for WAVE, 24 for the format chunk and 8 for the
  // data header, plus the data. 100 PCM samples give 236.
  put32(out, static_cast<uint32_t>(36 + data.size()));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, format);
  put16(out, 1);
  put32(out, rate);
  put32(out, rate * bits / 8);
  put16(out, bits / 8);
  put16(out, bits);
  out += "data";
  put32(out, static_cast<uint32_t>(data.size()));
  out += data;
  std::ofstream file(path, std::ios::binary);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  return file.good();
}

}  // namespace

uint8_t ulaw_encode(int16_t sample) {
  int value = sample;
  const int sign = value < 0 ? 0x80 : 0;
  if (value < 0) value = -value;
  // Clipping at 32635 keeps the sum with the bias of 132 within 32767, so the top bit is at most
  // 0x4000, where the search starts.
  value = std::min(value, 32635) + 132;
  int segment = 7;
  // The segment follows the highest set bit. A sample of 1000 becomes 1132, whose top bit is
  // 0x400: segment 3, mantissa 1, code 0xCE after inversion.
  for (int mask = 0x4000; (value & mask) == 0 && segment > 0; mask >>= 1) --segment;
  const int mantissa = (value >> (segment + 3)) & 0x0f;
  return static_cast<uint8_t>(~(sign | segment << 4 | mantissa));
}

int16_t ulaw_decode(uint8_t code) {
  const int inverted = ~code & 0xff;
  // Undoes the encoder up to its rounding: 0xCE inverts to 0x31, giving (8 + 132) << 3 = 1120, and
  // 988 once the bias is removed.
  const int magnitude = (((inverted & 0x0f) << 3) + 132) << ((inverted >> 4) & 0x07);
  return static_cast<int16_t>((inverted & 0x80) ? 132 - magnitude : magnitude - 132);
}

std::optional<WavAudio> read_pcm16_wav(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string in((std::istreambuf_iterator<char>(file)), {});
  if (in.size() < 12 || in.compare(0, 4, "RIFF") != 0 || in.compare(8, 4, "WAVE") != 0) return std::nullopt;
  WavAudio audio;
  bool pcm16 = false;
  for (size_t at = 12; at + 8 <= in.size();) {
    const std::string id = in.substr(at, 4);
    const size_t size = get(in, at + 4, 4);
    const size_t body = at + 8;
    // sndfile leaves a chunk being written with its final size unset: the
    // data then runs to the end of the file.
    const size_t length = std::min(size, in.size() - body);
    if (id == "fmt " && length >= 16) {
      pcm16 = get(in, body, 2) == 1 && get(in, body + 14, 2) == 16;
      audio.channels = static_cast<uint16_t>(get(in, body + 2, 2));
      audio.rate = get(in, body + 4, 4);
    } else if (id == "data") {
      // The format chunk must come before the data; otherwise, or for another sample format, there
      // is no result.
      if (!pcm16 || audio.channels == 0) return std::nullopt;
      const size_t frame = 2u * audio.channels;
      // Only the first channel of each frame is kept, and an incomplete last frame is dropped.
      for (size_t i = 0; i + frame <= length; i += frame) {
        audio.samples.push_back(static_cast<int16_t>(get(in, body + i, 2)));
      }
      return audio;
    }
    // Chunks are padded to an even length, so a 5-byte body advances by 6.
    at = body + length + (length & 1);
  }
  return std::nullopt;
}

bool write_pcm16_wav(const std::filesystem::path& path, std::span<const int16_t> samples, uint32_t rate) {
  std::string data;
  for (int16_t sample : samples) put16(data, static_cast<uint16_t>(sample));
  return write_wav(path, 1, 16, rate, data);
}

bool write_ulaw_wav(const std::filesystem::path& path, std::span<const int16_t> samples) {
  std::string data;
  for (int16_t sample : samples) data.push_back(static_cast<char>(ulaw_encode(sample)));
  return write_wav(path, 7, 8, 8000, data);
}

}  // namespace tavrin::test
