// The WAV/RF64 header and the writer that keeps it up to date.
#include "media/formats/wav_writer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tavrin::media::formats {
namespace {

void put_text(WavHeader& header, size_t at, const char (&text)[5]) { std::memcpy(header.data() + at, text, 4); }

void put_le(WavHeader& header, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) header[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

IoResult<WavHeader> wav_header(uint32_t rate, bool stereo, uint64_t data_size) {
  const uint32_t channels = stereo ? 2 : 1;
  const uint64_t byte_rate = uint64_t{rate} * channels * 2;
  if (rate == 0 || byte_rate > std::numeric_limits<uint32_t>::max()) return std::unexpected(invalid_input());
  WavHeader header{};
  const bool rf64 = data_size >= kRf64DataSize;
  put_text(header, 0, rf64 ? "RF64" : "RIFF");
  put_le(header, 4, rf64 ? 0xFFFFFFFFu : data_size + 72, 4);
  put_text(header, 8, "WAVE");
  put_text(header, 12, rf64 ? "ds64" : "JUNK");
  put_le(header, 16, 28, 4);
  if (rf64) {
    put_le(header, 20, add_saturating(data_size, 72), 8);
    put_le(header, 28, data_size, 8);
    put_le(header, 36, data_size / (2 * channels), 8);
    put_le(header, 44, 0, 4);
  }
  put_text(header, 48, "fmt ");
  put_le(header, 52, 16, 4);
  put_le(header, 56, 1, 2);
  put_le(header, 58, channels, 2);
  put_le(header, 60, rate, 4);
  put_le(header, 64, byte_rate, 4);
  put_le(header, 68, channels * 2, 2);
  put_le(header, 70, 16, 2);
  put_text(header, 72, "data");
  put_le(header, 76, rf64 ? 0xFFFFFFFFu : data_size, 4);
  return header;
}

IoResult<WavWriter> WavWriter::open(std::unique_ptr<RecordingOutput> sink, uint32_t rate, bool stereo) {
  if (auto rewound = sink->rewind(); !rewound) return std::unexpected(rewound.error());
  auto header = wav_header(rate, stereo, 0);
  if (!header) return std::unexpected(header.error());
  auto position = sink->stream_position();
  if (!position) return std::unexpected(position.error());
  if (auto written = sink->write_all(*header); !written) return std::unexpected(written.error());
  return WavWriter(std::move(sink), *position, rate, stereo);
}

IoResult<> WavWriter::write(std::span<const int16_t> samples) {
  if (stereo_ && samples.size() % 2 != 0) return std::unexpected(invalid_input());
  constexpr size_t kChunkSamples = 2048;
  while (!samples.empty()) {
    const size_t count = std::min(samples.size(), kChunkSamples);
    for (size_t i = 0; i < count; ++i) {
      const auto value = static_cast<uint16_t>(samples[i]);
      chunk_[2 * i] = static_cast<uint8_t>(value);
      chunk_[2 * i + 1] = static_cast<uint8_t>(value >> 8);
    }
    if (auto written = sink_->write_all(std::span(chunk_).first(2 * count)); !written) {
      return std::unexpected(written.error());
    }
    data_size_ = add_saturating(data_size_, 2 * count);
    samples = samples.subspan(count);
  }
  return {};
}

IoResult<> WavWriter::rewrite_header() {
  auto header = wav_header(rate_, stereo_, data_size_);
  if (!header) return std::unexpected(header.error());
  auto here = sink_->stream_position();
  if (!here) return std::unexpected(here.error());
  if (auto moved = sink_->seek(header_position_); !moved) return std::unexpected(moved.error());
  if (auto written = sink_->write_all(*header); !written) return std::unexpected(written.error());
  if (auto back = sink_->seek(*here); !back) return std::unexpected(back.error());
  return sink_->flush();
}

}  // namespace tavrin::media::formats
