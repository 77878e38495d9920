// The Ogg Opus writer: header pages, packets laced one frame behind the
// encoder, one-second pages and the trimmed last page.
#include "media/formats/ogg_opus_writer.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

namespace tavrin::media::formats {
namespace {

__extension__ using u128 = unsigned __int128;

constexpr uint8_t kTwentyMs = 3;  // the index of 20 ms among the Opus frame durations
constexpr uint32_t kPacketDuration = 960;  // 20 ms at 48 kHz, whatever the file's rate
constexpr uint64_t kPageDuration = 48000;

void put_le(std::vector<uint8_t>& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t saturating_u32(size_t value) {
  return static_cast<uint32_t>(std::min<size_t>(value, std::numeric_limits<uint32_t>::max()));
}

uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

std::array<uint8_t, kOpusHeadSize> opus_head(uint32_t rate, uint16_t pre_skip, bool stereo) {
  std::array<uint8_t, kOpusHeadSize> head{};
  std::memcpy(head.data(), "OpusHead", 8);
  head[8] = 1;
  head[9] = stereo ? 2 : 1;
  head[10] = static_cast<uint8_t>(pre_skip);
  head[11] = static_cast<uint8_t>(pre_skip >> 8);
  for (size_t i = 0; i < 4; ++i) head[12 + i] = static_cast<uint8_t>(rate >> (8 * i));
  // Output gain 0 and channel mapping family 0 stay zero.
  return head;
}

std::vector<uint8_t> opus_tags(std::span<const std::span<const uint8_t>> comments) {
  std::vector<uint8_t> tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  put_le(tags, 6, 4);
  tags.insert(tags.end(), {'t', 'a', 'v', 'r', 'i', 'n'});
  put_le(tags, saturating_u32(comments.size()), 4);
  for (const auto comment : comments) {
    put_le(tags, saturating_u32(comment.size()), 4);
    tags.insert(tags.end(), comment.begin(), comment.end());
  }
  return tags;
}

OggOpusWriter::OggOpusWriter(std::unique_ptr<RecordingOutput> sink, OpusEncoderAdapter encoder, uint32_t serial,
                             uint16_t pre_skip, uint32_t rate, uint8_t channels)
    : sink_(std::move(sink)),
      encoder_(std::move(encoder)),
      stream_(serial),
      pre_skip_(pre_skip),
      rate_(rate),
      channels_(channels) {
  held_.reserve(packet_.size());
}

std::expected<OggOpusWriter, OggOpusError> OggOpusWriter::open(std::unique_ptr<RecordingOutput> sink,
                                                               uint32_t rate, bool stereo,
                                                               std::optional<uint32_t> bitrate, uint32_t serial) {
  const auto* found = std::find(std::begin(kOpusRates), std::end(kOpusRates), rate);
  const auto rate_index = static_cast<uint8_t>(found - std::begin(kOpusRates));
  auto encoder = stereo ? OpusEncoderAdapter::create_stereo(rate_index, kTwentyMs)
                        : OpusEncoderAdapter::create(rate_index, kTwentyMs);
  if (!encoder) return std::unexpected(encoder.error());
  if (bitrate) {
    const auto bits = static_cast<int32_t>(std::min<uint32_t>(*bitrate, std::numeric_limits<int32_t>::max()));
    if (auto set = encoder->set_bitrate(bits); !set) return std::unexpected(set.error());
  }
  auto pre_skip = encoder->pre_skip();
  if (!pre_skip) return std::unexpected(pre_skip.error());
  OggOpusWriter writer(std::move(sink), std::move(*encoder), serial, *pre_skip, rate, stereo ? 2 : 1);
  const auto head = opus_head(rate, *pre_skip, stereo);
  const auto tags = opus_tags();
  for (const std::span<const uint8_t> header : {std::span<const uint8_t>(head), std::span<const uint8_t>(tags)}) {
    if (auto pushed = writer.stream_.push_packet(header, *writer.sink_); !pushed) {
      return std::unexpected(pushed.error());
    }
    writer.stream_.set_granule(0);
    if (auto written = writer.stream_.write_page(*writer.sink_, false); !written) {
      return std::unexpected(written.error());
    }
  }
  return writer;
}

std::expected<void, OggOpusError> OggOpusWriter::write(std::span<const int16_t> samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  input_count_ = add_saturating(input_count_, samples.size() / channels_);
  const size_t frame = size_t{encoder_.frame_samples()} * channels_;
  std::expected<void, OggOpusError> result;
  while (pending_.size() - pending_start_ >= frame) {
    result = encode_frame();
    if (!result) break;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_start_));
  pending_start_ = 0;
  return result;
}

IoResult<> OggOpusWriter::lace_held() {
  if (stream_.ended()) return std::unexpected(ogg_stream_ended());
  const uint64_t granule = granule_ + held_duration_;
  auto pushed = stream_.push_packet(held_, *sink_);
  if (!pushed) return std::unexpected(pushed.error());
  stream_.set_granule(static_cast<int64_t>(granule));
  if (*pushed) {
    // The packet spilled over a full page: the open page starts with it.
    page_start_granule_ = granule_;
    samples_on_page_ = held_duration_;
  } else {
    samples_on_page_ += held_duration_;
  }
  granule_ = granule;
  return {};
}

std::expected<void, OggOpusError> OggOpusWriter::encode_frame() {
  const size_t frame = size_t{encoder_.frame_samples()} * channels_;
  const auto samples = std::span<const int16_t>(pending_).subspan(pending_start_, frame);
  auto length = encoder_.encode(samples, packet_);
  if (!length) return std::unexpected(length.error());
  if (*length == 0 || *length > packet_.size()) return std::unexpected(invalid_input());
  if (held_duration_ != 0) {
    if (auto laced = lace_held(); !laced) return std::unexpected(laced.error());
    if (samples_on_page_ >= kPageDuration) {
      if (stream_.ended()) return std::unexpected(ogg_stream_ended());
      if (stream_.segments() != 0) {
        if (auto written = stream_.write_page(*sink_, false); !written) return std::unexpected(written.error());
      }
      page_start_granule_ = granule_;
      samples_on_page_ = 0;
    }
  }
  held_.assign(packet_.begin(), packet_.begin() + static_cast<std::ptrdiff_t>(*length));
  held_duration_ = kPacketDuration;
  pending_start_ += frame;
  encoded_count_ = add_saturating(encoded_count_, frame / channels_);
  return {};
}

std::expected<void, OggOpusError> OggOpusWriter::flush_sink() {
  if (auto flushed = sink_->flush(); !flushed) return std::unexpected(flushed.error());
  return {};
}

IoResult<> OggOpusWriter::checkpoint() {
  if (stream_.segments() != 0) {
    if (auto written = stream_.write_page(*sink_, false); !written) return std::unexpected(written.error());
    page_start_granule_ = granule_;
    samples_on_page_ = 0;
  }
  return sink_->flush();
}

std::expected<void, OggOpusError> OggOpusWriter::finish() {
  auto lookahead = encoder_.lookahead();
  if (!lookahead) return std::unexpected(lookahead.error());
  const uint64_t target = add_saturating(input_count_, static_cast<uint64_t>(std::max(*lookahead, 0)));
  const size_t frame = size_t{encoder_.frame_samples()} * channels_;
  while (encoded_count_ < target) {
    if (pending_.size() - pending_start_ < frame) pending_.resize(pending_start_ + frame, 0);
    if (auto encoded = encode_frame(); !encoded) return encoded;
  }
  pending_.clear();
  pending_start_ = 0;
  const uint64_t end = pre_skip_ + static_cast<uint64_t>((static_cast<u128>(input_count_) * 48000) / rate_);
  if (held_duration_ == 0) {
    if (input_count_ != 0) return std::unexpected(invalid_input());
    if (auto written = stream_.write_page(*sink_, true); !written) return std::unexpected(written.error());
    return flush_sink();
  }
  const uint64_t natural_end = granule_ + held_duration_;
  const bool fits = stream_.segments() == 0 || stream_.segments() + held_.size() / 255 + 1 <= kOggMaxSegments;
  const uint64_t lower = fits ? page_start_granule_ : granule_;
  if (end < lower || end > natural_end) return std::unexpected(invalid_input());
  if (stream_.ended()) return std::unexpected(ogg_stream_ended());
  auto pushed = stream_.push_packet(held_, *sink_);
  if (!pushed) return std::unexpected(pushed.error());
  stream_.set_granule(static_cast<int64_t>(end));
  if (auto written = stream_.write_page(*sink_, true); !written) return std::unexpected(written.error());
  return flush_sink();
}

}  // namespace tavrin::media::formats
