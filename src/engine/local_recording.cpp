// Pairing, converting, laying out and writing a recording's frames, its
// checkpoints and its finish.
#include "engine/local_recording.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "engine/engine_errors.hpp"
#include "media/nway/mix_weighted.hpp"

namespace tavrin::engine {
namespace {

// Turns single-direction frames into samples in a WAV or Ogg Opus writer. open settles the file's
// rate and builds the writer and the converters. From then on tap holds at most one frame until
// its partner arrives, and write pads, converts and lays out the pair before write_out passes it
// to the writer. The sample counters move only after a successful write and decide when a
// checkpoint is due. finish and change_rate flush the waiting frame first, because it still
// belongs to the open writer and the old source rate.
__extension__ using u128 = unsigned __int128;

constexpr uint32_t kOggOpusRates[] = {8000, 12000, 16000, 24000, 48000};

// Compares a with the room left above b, so the test itself cannot wrap. With b at 10, an a of the
// maximum minus 9 gives the maximum instead of 0.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Overflow gives the maximum, so a huge checkpoint interval is still huge after open divides it by
// 1000, where a wrapped product could be tiny.
uint64_t mul_saturating(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

bool ogg_opus_rate(uint32_t rate) { return std::ranges::find(kOggOpusRates, rate) != std::end(kOggOpusRates); }

EngineError io_failure(const media::formats::IoError& error) { return engine_errors::recording(error.kind); }

EngineError writer_failure(const media::formats::OggOpusError& error) {
  // std::get below throws on an alternative other than IoError, so a further kind of OggOpusError
  // would need its own branch before it.
  if (const auto* codec = std::get_if<media::OpusCodecError>(&error)) return engine_errors::codec(*codec);
  return io_failure(std::get<media::formats::IoError>(error));
}

}  // namespace

std::expected<uint32_t, EngineError> validate_recording_options(const LocalRecordingOptions& options,
                                                                uint32_t source_rate) {
  if (options.ogg_opus) {
    if (options.bitrate && (*options.bitrate < 6000 || *options.bitrate > 510000)) {
      return std::unexpected(engine_errors::recording_bitrate(*options.bitrate));
    }
    if (options.rate) {
      if (!ogg_opus_rate(*options.rate)) return std::unexpected(engine_errors::recording_rate(*options.rate));
      return *options.rate;
    }
    // A source at 16000 keeps 16000, while 44100 is not in the table and becomes 48000.
    return source_rate != 48000 && ogg_opus_rate(source_rate) ? source_rate : 48000;
  }
  const uint32_t rate = options.rate.value_or(source_rate);
  // Checked after the default is filled in, so a source at 96000 with no rate set is refused as
  // well. 44100 passes and stays 44100.
  if (rate < 8000 || rate > 48000) return std::unexpected(engine_errors::recording_rate(rate));
  return rate;
}

std::expected<std::optional<RecordingConverters>, EngineError> recording_resampler(uint32_t source_rate,
                                                                                   uint32_t file_rate) {
  // The empty optional is a success: it tells write to use the frames unconverted.
  if (source_rate == file_rate) return std::nullopt;
  auto this_end = media::Resampler::create(source_rate, file_rate);
  auto far_end = media::Resampler::create(source_rate, file_rate);
  if (!this_end || !far_end) return std::unexpected(engine_errors::recording_rate(file_rate));
  return RecordingConverters{std::move(*this_end), std::move(*far_end)};
}

// make_unique needs a public constructor; the Opened tag, which outside code cannot create, keeps
// it reserved for open.
LocalRecording::LocalRecording(Opened, Output output, std::optional<RecordingConverters> converters, uint32_t file_rate,
                               uint32_t source_rate, bool stereo, uint64_t checkpoint_samples)
    : output_(std::move(output)),
      converters_(std::move(converters)),
      checkpoint_samples_(checkpoint_samples),
      file_rate_(file_rate),
      source_rate_(source_rate),
      stereo_(stereo) {}

// The result is lost here, so a caller that wants to know of a failure must call finish itself.
// After that call nothing is left for this one to do.
LocalRecording::~LocalRecording() { (void)finish(); }

std::expected<std::unique_ptr<LocalRecording>, EngineError> LocalRecording::open(
    std::unique_ptr<media::formats::RecordingOutput> sink, const LocalRecordingOptions& options,
    uint32_t source_rate, uint32_t ogg_serial) {
  auto rate = validate_recording_options(options, source_rate);
  if (!rate) return std::unexpected(rate.error());
  Output output;
  if (options.ogg_opus) {
    auto writer = media::formats::OggOpusWriter::open(std::move(sink), *rate, options.stereo,
                                                      options.bitrate, ogg_serial);
    if (!writer) return std::unexpected(writer_failure(writer.error()));
    output.emplace<media::formats::OggOpusWriter>(std::move(*writer));
  } else {
    auto writer = media::formats::WavWriter::open(std::move(sink), *rate, options.stereo);
    if (!writer) return std::unexpected(io_failure(writer.error()));
    output.emplace<media::formats::WavWriter>(std::move(*writer));
  }
  // Counted per channel at the file's rate: 5000 ms at 48000 gives 240000 samples. A result of 0
  // turns the periodic checkpoints off in write.
  const uint64_t checkpoint_samples = mul_saturating(options.checkpoint.as_millis(), *rate) / 1000;
  auto converters = recording_resampler(source_rate, *rate);
  if (!converters) return std::unexpected(converters.error());
  return std::make_unique<LocalRecording>(Opened{}, std::move(output), std::move(*converters), *rate, source_rate,
                                          options.stereo, checkpoint_samples);
}

std::expected<void, EngineError> LocalRecording::tap(RecordingDirection direction, std::span<const int16_t> frame) {
  if (!pending_direction_) {
    pending_.assign(frame.begin(), frame.end());
    pending_direction_ = direction;
    return {};
  }
  const RecordingDirection waiting = *pending_direction_;
  // Cleared before writing, so a failed write leaves no frame waiting and the same samples are not
  // written twice.
  pending_direction_.reset();
  if (waiting != direction) {
    // The frame that arrived last may be either side, so the arguments are put in order here: this
    // end first, the far end second.
    return direction == RecordingDirection::ThisEnd ? write(frame, pending_) : write(pending_, frame);
  }
  // The other direction's frame never came: the waiting one goes alone.
  auto written = waiting == RecordingDirection::ThisEnd ? write(pending_, {}) : write({}, pending_);
  if (!written) return written;
  pending_.assign(frame.begin(), frame.end());
  pending_direction_ = direction;
  return {};
}

std::expected<void, EngineError> LocalRecording::flush_pending() {
  if (!pending_direction_) return {};
  const RecordingDirection waiting = *pending_direction_;
  pending_direction_.reset();
  return waiting == RecordingDirection::ThisEnd ? write(pending_, {}) : write({}, pending_);
}

std::expected<void, EngineError> LocalRecording::write(std::span<const int16_t> this_end,
                                                       std::span<const int16_t> far_end) {
  const size_t longest = std::max(this_end.size(), far_end.size());
  // This buffer only grows and nothing but zeros goes into it, so any leading part of it can stand
  // in for a missing side.
  if (silence_.size() < longest) silence_.resize(longest, 0);
  // Each side at the longer length: a missing side is silence, and a shorter
  // one (a frame length changed between the two directions) ends in silence.
  std::array<std::span<const int16_t>, 2> sides = {this_end, far_end};
  for (size_t k = 0; k < 2; ++k) {
    if (sides[k].empty()) {
      sides[k] = std::span<const int16_t>(silence_).first(longest);
    } else if (sides[k].size() < longest) {
      // The frame is a read-only view and cannot be extended, so it is copied first. Against a
      // frame of 320 samples, one of 160 gets 160 zeros.
      padded_[k].assign(sides[k].begin(), sides[k].end());
      padded_[k].resize(longest, 0);
      sides[k] = padded_[k];
    }
  }
  size_t frame = longest;
  if (converters_) {
    std::array<media::Resampler*, 2> resamplers = {&converters_->this_end, &converters_->far_end};
    std::array<size_t, 2> produced{};
    for (size_t k = 0; k < 2; ++k) {
      // Sized for the most the resampler may give; the span taken below covers only what it did
      // give.
      converted_[k].resize(resamplers[k]->max_output(longest));
      auto made = resamplers[k]->process(sides[k], converted_[k]);
      produced[k] = made ? *made : 0;
      sides[k] = std::span<const int16_t>(converted_[k]).first(produced[k]);
    }
    // The two converters may give different counts, and the shorter one keeps the reads below
    // inside both sides.
    frame = std::min(produced[0], produced[1]);
  }
  if (stereo_) {
    out_.resize(2 * frame);
    for (size_t i = 0; i < frame; ++i) {
      out_[2 * i] = sides[0][i];
      out_[2 * i + 1] = sides[1][i];
    }
  } else {
    out_.resize(frame);
    const std::array<std::span<const int16_t>, 2> inputs = {sides[0].first(frame), sides[1].first(frame)};
    // Equal weights, so neither direction is favoured in the single channel.
    constexpr std::array<int32_t, 2> kHalves = {16384, 16384};
    media::nway::mix_weighted(out_, inputs, kHalves);
  }
  if (auto written = write_out(out_); !written) return written;
  // frame counts samples per channel, so a stereo pair does not count twice and written gives the
  // same time for either layout.
  samples_written_ = add_saturating(samples_written_, frame);
  since_checkpoint_ = add_saturating(since_checkpoint_, frame);
  if (checkpoint_samples_ >= 1 && since_checkpoint_ >= checkpoint_samples_) {
    // Reset before the checkpoint runs, so one that fails is not tried again until a whole
    // interval has passed. Samples beyond the interval are not carried over.
    since_checkpoint_ = 0;
    return checkpoint();
  }
  return {};
}

std::expected<void, EngineError> LocalRecording::write_out(std::span<const int16_t> samples) {
  if (auto* wav = std::get_if<media::formats::WavWriter>(&output_)) {
    if (auto written = wav->write(samples); !written) return std::unexpected(io_failure(written.error()));
  } else if (auto* ogg = std::get_if<media::formats::OggOpusWriter>(&output_)) {
    if (auto written = ogg->write(samples); !written) return std::unexpected(writer_failure(written.error()));
  }
  return {};
}

std::expected<void, EngineError> LocalRecording::checkpoint() {
  media::formats::IoResult<> done;
  if (auto* wav = std::get_if<media::formats::WavWriter>(&output_)) {
    done = wav->rewrite_header();
  } else if (auto* ogg = std::get_if<media::formats::OggOpusWriter>(&output_)) {
    // This returns the same result type as the WAV header rewrite, so io_failure covers both and
    // no codec error has to be sorted out.
    done = ogg->checkpoint();
  }
  if (!done) return std::unexpected(io_failure(done.error()));
  return {};
}

std::expected<void, EngineError> LocalRecording::finish() {
  // Must come before output_ is emptied, since the waiting frame is written through it. Its
  // failure is held back so that the file is still closed.
  auto flushed = flush_pending();
  // Leaves the recording without a writer, which is how a second call finds nothing to close.
  Output output = std::exchange(output_, std::monostate{});
  std::expected<void, EngineError> closed;
  if (auto* wav = std::get_if<media::formats::WavWriter>(&output)) {
    if (auto header = wav->rewrite_header(); !header) closed = std::unexpected(io_failure(header.error()));
  } else if (auto* ogg = std::get_if<media::formats::OggOpusWriter>(&output)) {
    if (auto ended = ogg->finish(); !ended) closed = std::unexpected(writer_failure(ended.error()));
  }
  // The writer goes here, and with it the file.
  output = std::monostate{};
  // The flush happened first, so its error wins over one from closing.
  if (!flushed) return flushed;
  return closed;
}

util::Duration LocalRecording::written() const {
  const uint64_t rate = file_rate_ == 0 ? 1 : file_rate_;
  // In 64 bits the product would overflow after about 18.4 billion samples, some 4.4 days at
  // 48000. For 12000 samples at 8000 the result is 1 second and 500000000 nanoseconds.
  const auto nanos = static_cast<u128>(samples_written_) * 1000000000u / rate;
  const auto secs = static_cast<uint64_t>(std::min<u128>(nanos / 1000000000u, UINT64_MAX));
  return util::Duration::from_parts(secs, static_cast<uint64_t>(nanos % 1000000000u));
}

std::expected<void, EngineError> LocalRecording::change_rate(uint32_t rate) {
  // The waiting frame has the old rate, so it must pass through the old converters before they are
  // replaced.
  if (auto flushed = flush_pending(); !flushed) return flushed;
  auto converters = recording_resampler(rate, file_rate_);
  // On this failure the previous converters and source rate both stay in place.
  if (!converters) return std::unexpected(converters.error());
  converters_ = std::move(*converters);
  source_rate_ = rate;
  return {};
}

}  // namespace tavrin::engine
