// Ogg Opus files (RFC 7845): OpusHead alone on page 0, OpusTags alone on
// page 1, then 20 ms Opus packets laced onto pages of one second (earlier
// when a page's lacing values run out). Each packet is laced one frame late,
// so that finish can put the last one on the last page with the end granule
// trimmed to the exact input length: pre-skip + samples in 48 kHz units.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "media/formats/ogg_stream.hpp"
#include "media/formats/recording_output.hpp"
#include "media/opus_codec.hpp"

namespace tavrin::media::formats {

inline constexpr size_t kOpusHeadSize = 19;

// The identification header: version 1, the channels, the pre-skip, the
// input rate, gain 0 and mapping family 0.
std::array<uint8_t, kOpusHeadSize> opus_head(uint32_t rate, uint16_t pre_skip, bool stereo);
// The comment header with vendor "tavrin" and the comments given (counts and
// lengths saturate at 0xFFFFFFFF).
std::vector<uint8_t> opus_tags(std::span<const std::span<const uint8_t>> comments = {});

using OggOpusError = std::variant<IoError, OpusCodecError>;

class OggOpusWriter {
 public:
  // An encoder at `rate` (8000, 12000, 16000, 24000 or 48000) with 20 ms
  // frames, mono or stereo, at `bitrate` when given; the two header pages
  // are written to the sink, which the writer owns from here on.
  static std::expected<OggOpusWriter, OggOpusError> open(std::unique_ptr<RecordingOutput> sink, uint32_t rate,
                                                         bool stereo, std::optional<uint32_t> bitrate,
                                                         uint32_t serial);

  // Interleaved samples; every whole frame among what waits is encoded.
  std::expected<void, OggOpusError> write(std::span<const int16_t> samples);
  // Writes the open page, when it holds anything, and flushes the sink.
  IoResult<> checkpoint();
  // Encodes what waits and the encoder's delay, and writes the last page
  // with the end granule.
  std::expected<void, OggOpusError> finish();

  uint16_t pre_skip() const { return pre_skip_; }

 private:
  OggOpusWriter(std::unique_ptr<RecordingOutput> sink, OpusEncoderAdapter encoder, uint32_t serial,
                uint16_t pre_skip, uint32_t rate, uint8_t channels);
  std::expected<void, OggOpusError> encode_frame();
  IoResult<> lace_held();
  std::expected<void, OggOpusError> flush_sink();

  std::unique_ptr<RecordingOutput> sink_;
  OpusEncoderAdapter encoder_;
  OggStream stream_;
  std::vector<int16_t> pending_;
  size_t pending_start_ = 0;
  std::array<uint8_t, 1276> packet_{};
  std::vector<uint8_t> held_;
  uint32_t held_duration_ = 0;
  uint16_t pre_skip_;
  uint32_t rate_;
  uint8_t channels_;
  uint64_t granule_ = 0;
  uint64_t page_start_granule_ = 0;
  uint64_t samples_on_page_ = 0;
  uint64_t input_count_ = 0;
  uint64_t encoded_count_ = 0;
};

}  // namespace tavrin::media::formats
