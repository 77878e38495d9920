// The Opus adapter: one-frame-per-call encoding and decoding through libopus
// in VoIP mode, at the five sample rates and six frame durations the library
// addresses by table index, with the library's own error values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

struct OpusEncoder;
struct OpusDecoder;

namespace tavrin::media {

// Sample rates by index 0..4 and frame durations by index 0..5.
inline constexpr uint32_t kOpusRates[5] = {8000, 12000, 16000, 24000, 48000};
inline constexpr uint32_t kOpusFrameDurationsUs[6] = {2500, 5000, 10000, 20000, 40000, 60000};

// Samples per channel in one frame of the given rate and duration indexes
// (0 when an index is out of range).
uint32_t opus_frame_samples(uint8_t rate_index, uint8_t duration_index);

enum class OpusCodecErrorKind : uint8_t {
  BadFrameDuration,   // value: microseconds
  BadBitrate,         // value: bits a second
  BadLossPercentage,  // value: the percentage
  FrameLength,        // value: samples given, expected: samples expected
  BufferTooShort,     // value: the buffer's length in samples or bytes
  InvalidPacket,
  BadArgument,
  AllocationFailed,
  InternalError,
};

struct OpusCodecError {
  OpusCodecErrorKind kind;
  int64_t value = 0;
  uint64_t expected = 0;

  static OpusCodecError bad_frame_duration(uint32_t microseconds);
  static OpusCodecError bad_bitrate(int32_t bits_per_second);
  static OpusCodecError bad_loss_percentage(uint32_t percent);
  static OpusCodecError frame_length(size_t given, size_t expected);
  static OpusCodecError buffer_too_short(size_t length);

  std::string message() const;
  bool operator==(const OpusCodecError&) const = default;
};

// The error for a negative libopus result; buffer_length is the length of the
// output buffer the caller passed (carried by BufferTooShort).
OpusCodecError opus_error_from_result(int result, size_t buffer_length);

struct OpusEncoderDeleter {
  void operator()(OpusEncoder* encoder) const;
};
struct OpusDecoderDeleter {
  void operator()(OpusDecoder* decoder) const;
};

class OpusEncoderAdapter {
 public:
  static constexpr int32_t kMinBitrate = 6000;
  static constexpr int32_t kMaxBitrate = 510000;

  // A mono (create) or stereo (create_stereo) VoIP encoder at the indexed
  // rate, coding frames of the indexed duration.
  static std::expected<OpusEncoderAdapter, OpusCodecError> create(uint8_t rate_index, uint8_t duration_index);
  static std::expected<OpusEncoderAdapter, OpusCodecError> create_stereo(uint8_t rate_index,
                                                                         uint8_t duration_index);

  std::expected<void, OpusCodecError> set_bitrate(int32_t bits_per_second);
  std::expected<void, OpusCodecError> set_inband_fec(bool enabled);
  std::expected<void, OpusCodecError> set_packet_loss_perc(uint32_t percent);
  // The expected packet loss the encoder works with, in percent.
  std::expected<uint32_t, OpusCodecError> packet_loss_perc();

  // Samples per channel in one frame.
  uint32_t frame_samples() const { return opus_frame_samples(rate_index_, duration_index_); }
  uint8_t channels() const { return channels_; }
  uint32_t sample_rate() const { return kOpusRates[rate_index_]; }

  // Encodes exactly one frame of interleaved samples (frame_samples() x
  // channels()) into out and returns the packet's length.
  std::expected<size_t, OpusCodecError> encode(std::span<const int16_t> samples, std::span<uint8_t> out);

  // The encoder's delay in samples at its own rate.
  std::expected<int32_t, OpusCodecError> lookahead();
  // The look-ahead at 48000 Hz, rounded up: the pre-skip of an Ogg Opus header.
  std::expected<uint16_t, OpusCodecError> pre_skip();

 private:
  OpusEncoderAdapter(std::unique_ptr<OpusEncoder, OpusEncoderDeleter> state, uint8_t rate_index,
                     uint8_t duration_index, uint8_t channels)
      : state_(std::move(state)), rate_index_(rate_index), duration_index_(duration_index), channels_(channels) {}
  static std::expected<OpusEncoderAdapter, OpusCodecError> open(uint8_t rate_index, uint8_t duration_index,
                                                                uint8_t channels);

  std::unique_ptr<OpusEncoder, OpusEncoderDeleter> state_;
  uint8_t rate_index_;
  uint8_t duration_index_;
  uint8_t channels_;
};

class OpusDecoderAdapter {
 public:
  // A mono decoder at the indexed rate whose frames last the indexed duration.
  static std::expected<OpusDecoderAdapter, OpusCodecError> create(uint8_t rate_index, uint8_t duration_index);

  uint32_t frame_samples() const { return opus_frame_samples(rate_index_, duration_index_); }

  // Decodes a packet into out (at least one frame long) and returns the
  // samples decoded, which may be more than a frame when the packet holds
  // more audio and out has room.
  std::expected<size_t, OpusCodecError> decode(std::span<const uint8_t> packet, std::span<int16_t> out);

  // Conceals one lost frame; out must be exactly one frame long.
  std::expected<size_t, OpusCodecError> conceal(std::span<int16_t> out);

  // Rebuilds the frame before this packet from its in-band redundancy; out
  // must be exactly one frame long.
  std::expected<size_t, OpusCodecError> decode_fec(std::span<const uint8_t> packet, std::span<int16_t> out);

 private:
  OpusDecoderAdapter(std::unique_ptr<OpusDecoder, OpusDecoderDeleter> state, uint8_t rate_index,
                     uint8_t duration_index)
      : state_(std::move(state)), rate_index_(rate_index), duration_index_(duration_index) {}

  std::unique_ptr<OpusDecoder, OpusDecoderDeleter> state_;
  uint8_t rate_index_;
  uint8_t duration_index_;
};

}  // namespace tavrin::media
