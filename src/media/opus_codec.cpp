// The Opus adapter over libopus: creation, the few encoder controls the
// library uses, one-frame encode and decode, concealment and FEC recovery,
// and the mapping of libopus results to the library's error.
#include "media/opus_codec.hpp"

#include <opus.h>

#include <algorithm>
#include <climits>

#include "util/text.hpp"

namespace tavrin::media {
namespace {

// The rate and duration tables are subscripted without a bounds check, so the functions here that
// take the two indexes call this before they touch the tables.
bool valid_indexes(uint8_t rate_index, uint8_t duration_index) {
  return rate_index < std::size(kOpusRates) && duration_index < std::size(kOpusFrameDurationsUs);
}

// libopus takes lengths as int. A buffer longer than INT_MAX is offered as INT_MAX, which only
// understates the room, where a plain cast could turn negative.
int clamp_to_int(size_t n) { return static_cast<int>(std::min<size_t>(n, INT_MAX)); }

// libopus returns a count or a negative error code in the same int. The count is samples for the
// decoder and bytes for the encoder, which shares this; buffer_length serves only to fill in a
// BufferTooShort error.
std::expected<size_t, OpusCodecError> decoded(int result, size_t buffer_length) {
  if (result < 0) return std::unexpected(opus_error_from_result(result, buffer_length));
  return static_cast<size_t>(result);
}

// For control calls, whose result carries no count. No buffer is involved, so the length passed on
// is 0.
std::expected<void, OpusCodecError> checked(int result) {
  if (result < 0) return std::unexpected(opus_error_from_result(result, 0));
  return {};
}

}  // namespace

uint32_t opus_frame_samples(uint8_t rate_index, uint8_t duration_index) {
  if (!valid_indexes(rate_index, duration_index)) return 0;
  // Multiplying before dividing keeps short frames from vanishing: 8000 Hz for 2500 us is 20000000
  // / 1000000 = 20 samples, while 8000 / 1000000 first would be 0.
  return kOpusRates[rate_index] * kOpusFrameDurationsUs[duration_index] / 1000000;
}

OpusCodecError OpusCodecError::bad_frame_duration(uint32_t microseconds) {
  return {OpusCodecErrorKind::BadFrameDuration, microseconds, 0};
}
OpusCodecError OpusCodecError::bad_bitrate(int32_t bits_per_second) {
  return {OpusCodecErrorKind::BadBitrate, bits_per_second, 0};
}
OpusCodecError OpusCodecError::bad_loss_percentage(uint32_t percent) {
  return {OpusCodecErrorKind::BadLossPercentage, percent, 0};
}
OpusCodecError OpusCodecError::frame_length(size_t given, size_t expected) {
  return {OpusCodecErrorKind::FrameLength, static_cast<int64_t>(given), expected};
}
OpusCodecError OpusCodecError::buffer_too_short(size_t length) {
  return {OpusCodecErrorKind::BufferTooShort, static_cast<int64_t>(length), 0};
}

// What value holds depends on kind: microseconds, bit/s, percent, or a length. The kinds below
// that print no number leave it out of the text.
std::string OpusCodecError::message() const {
  switch (kind) {
    case OpusCodecErrorKind::BadFrameDuration:
      return util::format("{} us is not a frame duration Opus cuts", {value});
    case OpusCodecErrorKind::BadBitrate:
      return util::format("{} bit/s is outside {} to {}",
                          {value, OpusEncoderAdapter::kMinBitrate, OpusEncoderAdapter::kMaxBitrate});
    case OpusCodecErrorKind::BadLossPercentage:
      return util::format("a loss estimate of {} is not a percentage", {value});
    case OpusCodecErrorKind::FrameLength:
      return util::format("a frame of {} samples, {} expected", {value, expected});
    case OpusCodecErrorKind::BufferTooShort:
      return util::format("a buffer of {}, which is too short", {value});
    case OpusCodecErrorKind::InvalidPacket:
      return "not a decodable Opus packet";
    case OpusCodecErrorKind::BadArgument:
      return "libopus refused an argument";
    case OpusCodecErrorKind::AllocationFailed:
      return "libopus could not allocate";
    case OpusCodecErrorKind::InternalError:
      return "libopus failed internally";
  }
  // Reached only when kind holds a number that is none of the enumerators. With no default label
  // in the switch, a compiler can still warn about an enumerator that has no case.
  return "libopus failed internally";
}

// Expects a failed result. Anything not listed, OPUS_OK included, falls to InternalError, so
// callers must test for success first. buffer_length is used for OPUS_BUFFER_TOO_SMALL alone.
OpusCodecError opus_error_from_result(int result, size_t buffer_length) {
  switch (result) {
    case OPUS_BAD_ARG:
      return {OpusCodecErrorKind::BadArgument};
    case OPUS_BUFFER_TOO_SMALL:
      return OpusCodecError::buffer_too_short(buffer_length);
    case OPUS_INVALID_PACKET:
      return {OpusCodecErrorKind::InvalidPacket};
    case OPUS_ALLOC_FAIL:
      return {OpusCodecErrorKind::AllocationFailed};
    default:
      return {OpusCodecErrorKind::InternalError};
  }
}

void OpusEncoderDeleter::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
void OpusDecoderDeleter::operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }

// The common path of create and create_stereo, which differ only in the channel count. That count
// is kept in the adapter because encode needs it to check the length of its input.
std::expected<OpusEncoderAdapter, OpusCodecError> OpusEncoderAdapter::open(uint8_t rate_index,
                                                                           uint8_t duration_index,
                                                                           uint8_t channels) {
  if (!valid_indexes(rate_index, duration_index)) return std::unexpected(OpusCodecError{OpusCodecErrorKind::BadArgument});
  int error = OPUS_OK;
  OpusEncoder* raw = opus_encoder_create(static_cast<opus_int32>(kOpusRates[rate_index]), channels,
                                         OPUS_APPLICATION_VOIP, &error);
  // Ownership is taken before the error is looked at, so every return below releases the encoder
  // through its deleter.
  std::unique_ptr<OpusEncoder, OpusEncoderDeleter> state(raw);
  if (error != OPUS_OK || state == nullptr) {
    // A null state reported with OPUS_OK is turned into an allocation failure; passed on as it is,
    // OPUS_OK would map to InternalError.
    return std::unexpected(opus_error_from_result(error == OPUS_OK ? OPUS_ALLOC_FAIL : error, 0));
  }
  return OpusEncoderAdapter(std::move(state), rate_index, duration_index, channels);
}

std::expected<OpusEncoderAdapter, OpusCodecError> OpusEncoderAdapter::create(uint8_t rate_index,
                                                                             uint8_t duration_index) {
  return open(rate_index, duration_index, 1);
}

std::expected<OpusEncoderAdapter, OpusCodecError> OpusEncoderAdapter::create_stereo(uint8_t rate_index,
                                                                                    uint8_t duration_index) {
  return open(rate_index, duration_index, 2);
}

std::expected<void, OpusCodecError> OpusEncoderAdapter::set_bitrate(int32_t bits_per_second) {
  // Checked here so that the error names the refused bitrate; a refusal by libopus comes back as
  // BadArgument with no number.
  if (bits_per_second < kMinBitrate || bits_per_second > kMaxBitrate) {
    return std::unexpected(OpusCodecError::bad_bitrate(bits_per_second));
  }
  return checked(opus_encoder_ctl(state_.get(), OPUS_SET_BITRATE(bits_per_second)));
}

// libopus spends bits on the redundancy only when it also expects loss, so this has an effect
// together with a nonzero set_packet_loss_perc.
std::expected<void, OpusCodecError> OpusEncoderAdapter::set_inband_fec(bool enabled) {
  return checked(opus_encoder_ctl(state_.get(), OPUS_SET_INBAND_FEC(enabled ? 1 : 0)));
}

std::expected<void, OpusCodecError> OpusEncoderAdapter::set_packet_loss_perc(uint32_t percent) {
  // The check comes before the cast to a signed type, which could turn a huge percent negative.
  if (percent > 100) return std::unexpected(OpusCodecError::bad_loss_percentage(percent));
  return checked(opus_encoder_ctl(state_.get(), OPUS_SET_PACKET_LOSS_PERC(static_cast<opus_int32>(percent))));
}

std::expected<size_t, OpusCodecError> OpusEncoderAdapter::encode(std::span<const int16_t> samples,
                                                                 std::span<uint8_t> out) {
  // samples holds all channels interleaved, while opus_encode wants the count per channel. A
  // stereo frame of 960 per channel must therefore arrive as 1920 samples and is passed on as 960.
  const size_t expected = size_t{frame_samples()} * channels_;
  if (samples.size() != expected) return std::unexpected(OpusCodecError::frame_length(samples.size(), expected));
  // libopus would answer a zero-length buffer with OPUS_BAD_ARG; caught here, it is reported as a
  // short buffer instead.
  if (out.empty()) return std::unexpected(OpusCodecError::buffer_too_short(0));
  const opus_int32 result = opus_encode(state_.get(), samples.data(), static_cast<int>(frame_samples()), out.data(),
                                        static_cast<opus_int32>(clamp_to_int(out.size())));
  return decoded(result, out.size());
}

std::expected<uint32_t, OpusCodecError> OpusEncoderAdapter::packet_loss_perc() {
  opus_int32 percent = 0;
  if (auto ok = checked(opus_encoder_ctl(state_.get(), OPUS_GET_PACKET_LOSS_PERC(&percent))); !ok) {
    return std::unexpected(ok.error());
  }
  // A negative value would become a huge percentage in the cast below.
  if (percent < 0) return std::unexpected(OpusCodecError{OpusCodecErrorKind::InternalError});
  return static_cast<uint32_t>(percent);
}

std::expected<int32_t, OpusCodecError> OpusEncoderAdapter::lookahead() {
  opus_int32 samples = 0;
  if (auto ok = checked(opus_encoder_ctl(state_.get(), OPUS_GET_LOOKAHEAD(&samples))); !ok) {
    return std::unexpected(ok.error());
  }
  if (samples < 0) return std::unexpected(OpusCodecError{OpusCodecErrorKind::InternalError});
  return samples;
}

// The encoder's delay in 48 kHz samples, whatever rate it runs at. A lookahead of 104 at 16000 Hz
// gives (104 * 48000 + 15999) / 16000 = 312; adding rate - 1 rounds up, so the skip is never
// shorter than the delay.
std::expected<uint16_t, OpusCodecError> OpusEncoderAdapter::pre_skip() {
  const auto samples = lookahead();
  if (!samples) return std::unexpected(samples.error());
  const uint64_t rate = sample_rate();
  const uint64_t at_48k = (uint64_t(*samples) * 48000 + rate - 1) / rate;
  // The cast to 16 bits would wrap silently above this.
  if (at_48k > 65535) return std::unexpected(OpusCodecError{OpusCodecErrorKind::InternalError});
  return static_cast<uint16_t>(at_48k);
}

std::expected<OpusDecoderAdapter, OpusCodecError> OpusDecoderAdapter::create(uint8_t rate_index,
                                                                             uint8_t duration_index) {
  if (!valid_indexes(rate_index, duration_index)) return std::unexpected(OpusCodecError{OpusCodecErrorKind::BadArgument});
  int error = OPUS_OK;
  // The decoder is opened with one channel, so libopus mixes stereo packets down and counts here
  // are plain samples.
  OpusDecoder* raw = opus_decoder_create(static_cast<opus_int32>(kOpusRates[rate_index]), 1, &error);
  std::unique_ptr<OpusDecoder, OpusDecoderDeleter> state(raw);
  if (error != OPUS_OK || state == nullptr) {
    return std::unexpected(opus_error_from_result(error == OPUS_OK ? OPUS_ALLOC_FAIL : error, 0));
  }
  return OpusDecoderAdapter(std::move(state), rate_index, duration_index);
}

std::expected<size_t, OpusCodecError> OpusDecoderAdapter::decode(std::span<const uint8_t> packet,
                                                                 std::span<int16_t> out) {
  // libopus takes a zero-length packet as a lost one and would conceal it, returning made-up audio
  // as a success.
  if (packet.empty()) return std::unexpected(OpusCodecError{OpusCodecErrorKind::InvalidPacket});
  // A lower bound, not an exact length: the packet itself decides how many samples come out, and
  // that count is returned. One that holds more than out has room for fails in libopus as
  // BufferTooShort.
  if (out.size() < frame_samples()) return std::unexpected(OpusCodecError::buffer_too_short(out.size()));
  if (packet.size() > INT_MAX) return std::unexpected(OpusCodecError{OpusCodecErrorKind::InvalidPacket});
  return decoded(opus_decode(state_.get(), packet.data(), static_cast<opus_int32>(packet.size()), out.data(),
                             clamp_to_int(out.size()), 0),
                 out.size());
}

std::expected<size_t, OpusCodecError> OpusDecoderAdapter::conceal(std::span<int16_t> out) {
  if (out.size() != frame_samples()) return std::unexpected(OpusCodecError::frame_length(out.size(), frame_samples()));
  // A null packet tells libopus that a frame was lost; it extends the sound from its decoder
  // state. The length given is how much audio to make up, hence the exact size check above.
  return decoded(opus_decode(state_.get(), nullptr, 0, out.data(), static_cast<int>(frame_samples()), 0), out.size());
}

// Recovers the frame before packet from the redundancy inside packet. Call it in place of the lost
// frame and then decode the same packet normally for its own audio; the other order would feed the
// decoder state out of sequence. When the packet carries no redundancy, libopus conceals instead.
std::expected<size_t, OpusCodecError> OpusDecoderAdapter::decode_fec(std::span<const uint8_t> packet,
                                                                     std::span<int16_t> out) {
  if (packet.empty()) return std::unexpected(OpusCodecError{OpusCodecErrorKind::InvalidPacket});
  // Exact, unlike in decode, because with the FEC flag of 1 the frame size tells libopus how much
  // audio is missing.
  if (out.size() != frame_samples()) return std::unexpected(OpusCodecError::frame_length(out.size(), frame_samples()));
  if (packet.size() > INT_MAX) return std::unexpected(OpusCodecError{OpusCodecErrorKind::InvalidPacket});
  return decoded(opus_decode(state_.get(), packet.data(), static_cast<opus_int32>(packet.size()), out.data(),
                             static_cast<int>(frame_samples()), 1),
                 out.size());
}

}  // namespace tavrin::media
