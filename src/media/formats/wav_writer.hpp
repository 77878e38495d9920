// WAV files of 16-bit PCM that grow into RF64 (EBU Tech 3306): an 80-byte
// header whose 28-byte JUNK chunk holds exactly the room of a ds64 chunk, so
// that the header can be rewritten in place in either form. A data size D
// below 0xFFFFFFB7 keeps the RIFF form (its RIFF size D + 72 then fits in 32
// bits); from there on the header reads RF64 with the sizes in ds64.
//
// WavWriter writes the provisional header at open, the samples as they come,
// and the header with the size reached at every rewrite_header (a checkpoint
// or the finish), so the file plays at every checkpoint.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>

#include "media/formats/recording_output.hpp"

namespace tavrin::media::formats {

inline constexpr size_t kWavHeaderSize = 80;
// The first data size that takes the RF64 form.
inline constexpr uint64_t kRf64DataSize = 0xFFFFFFB7;

using WavHeader = std::array<uint8_t, kWavHeaderSize>;

// The header for a rate, a channel count (two when stereo) and a data size;
// a rate of 0 or one whose byte rate passes 32 bits is refused (InvalidInput).
IoResult<WavHeader> wav_header(uint32_t rate, bool stereo, uint64_t data_size);

class WavWriter {
 public:
  // Rewinds the sink and writes the header of an empty file there. The
  // writer owns the sink from here on; a failed open drops it.
  static IoResult<WavWriter> open(std::unique_ptr<RecordingOutput> sink, uint32_t rate, bool stereo);

  // Interleaved samples (left, right, ... in stereo, where an odd count is
  // refused), written little-endian in chunks of 2048; a failed chunk stops
  // the write, the chunks before it counted.
  IoResult<> write(std::span<const int16_t> samples);
  // The header with the data size reached, written over the first one; the
  // sink is left where it was and flushed.
  IoResult<> rewrite_header();

  uint64_t data_size() const { return data_size_; }

 private:
  WavWriter(std::unique_ptr<RecordingOutput> sink, uint64_t header_position, uint32_t rate, bool stereo)
      : sink_(std::move(sink)), header_position_(header_position), rate_(rate), stereo_(stereo) {}

  std::unique_ptr<RecordingOutput> sink_;
  uint64_t header_position_;
  uint64_t data_size_ = 0;
  uint32_t rate_;
  bool stereo_;
  std::array<uint8_t, 4096> chunk_{};
};

}  // namespace tavrin::media::formats
