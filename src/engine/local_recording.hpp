// LocalRecording: a call's two directions (or a local conference's mix)
// written to a WAV/RF64 or Ogg Opus file, mixed into one channel or as a
// stereo pair (this end left, the far end right), at the file's rate. Frames
// come one direction at a time and are paired before they are written; a
// direction whose frame never came is written as silence. Every checkpoint
// interval the file is made playable (the WAV header rewritten, the open Ogg
// page written); finish closes it, and dropping a recording finishes it too.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "engine/engine_error.hpp"
#include "engine/session/session_outputs.hpp"
#include "media/formats/ogg_opus_writer.hpp"
#include "media/formats/wav_writer.hpp"
#include "media/resample.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

struct LocalRecordingOptions {
  std::optional<uint32_t> rate = std::nullopt;  // none: from the source rate
  std::optional<uint32_t> bitrate = std::nullopt;  // Ogg Opus only; none: the encoder's choice
  util::Duration checkpoint = util::Duration::from_secs(5);
  bool ogg_opus = false;
  bool stereo = false;
};

// The file's rate for frames arriving at `source_rate`: Ogg Opus takes a
// bitrate of 6000..510000 (checked first, RecordingBitrate) and a rate of
// 8000, 12000, 16000, 24000 or 48000 (RecordingRate), by default the source
// rate when it is one of the first four and 48000 otherwise; WAV takes
// 8000..48000, by default the source rate.
std::expected<uint32_t, EngineError> validate_recording_options(const LocalRecordingOptions& options,
                                                                uint32_t source_rate);

enum class RecordingDirection : uint8_t { ThisEnd = 0, FarEnd = 1 };

// One converter per direction from the source rate to the file's.
struct RecordingConverters {
  media::Resampler this_end;
  media::Resampler far_end;
};

// The converters from `source_rate` to `file_rate`; none when the rates are
// equal, RecordingRate (the file rate) when the resampler refuses them.
std::expected<std::optional<RecordingConverters>, EngineError> recording_resampler(uint32_t source_rate,
                                                                                   uint32_t file_rate);

class LocalRecording final : public CaptureRecording {
 public:
  // The file's writer; closed once finished.
  using Output = std::variant<std::monostate, media::formats::WavWriter, media::formats::OggOpusWriter>;

  // Checks the options, writes the file's headers into the sink (which the
  // recording owns from here on) and sets up the conversion from the source
  // rate. A failure drops the sink.
  static std::expected<std::unique_ptr<LocalRecording>, EngineError> open(
      std::unique_ptr<media::formats::RecordingOutput> sink, const LocalRecordingOptions& options,
      uint32_t source_rate, uint32_t ogg_serial);
  // Only open makes one.
  class Opened {
    friend class LocalRecording;
    Opened() = default;
  };
  LocalRecording(Opened, Output output, std::optional<RecordingConverters> converters, uint32_t file_rate,
                 uint32_t source_rate, bool stereo, uint64_t checkpoint_samples);
  ~LocalRecording() override;
  LocalRecording(const LocalRecording&) = delete;
  LocalRecording& operator=(const LocalRecording&) = delete;

  // One direction's frame at the source rate: written with the other
  // direction's waiting frame, or kept until that one comes (a second frame
  // of the same direction writes the waiting one alone first).
  std::expected<void, EngineError> tap(RecordingDirection direction, std::span<const int16_t> frame);
  // One pair; either side may be empty (silence), and a shorter side is
  // padded with silence to the longer one's length.
  std::expected<void, EngineError> write(std::span<const int16_t> this_end, std::span<const int16_t> far_end);
  // Writes a waiting frame alone.
  std::expected<void, EngineError> flush_pending();
  // Writes what waits, closes the file and reports the first failure; a
  // second call does nothing.
  std::expected<void, EngineError> finish() override;

  std::expected<void, EngineError> tap_capture(std::span<const int16_t> samples) override {
    return tap(RecordingDirection::ThisEnd, samples);
  }
  std::expected<void, EngineError> tap_playback(std::span<const int16_t> samples) override {
    return tap(RecordingDirection::FarEnd, samples);
  }
  // Samples written per channel, as time at the file's rate.
  util::Duration written() const override;
  std::expected<void, EngineError> change_rate(uint32_t rate) override;

  uint32_t file_rate() const { return file_rate_; }
  uint32_t source_rate() const { return source_rate_; }
  uint64_t samples_written() const { return samples_written_; }

 private:
  LocalRecording(Output output, std::optional<RecordingConverters> converters, uint32_t file_rate, uint32_t source_rate,
                 bool stereo, uint64_t checkpoint_samples);
  std::expected<void, EngineError> write_out(std::span<const int16_t> samples);
  std::expected<void, EngineError> checkpoint();

  Output output_;
  std::optional<RecordingConverters> converters_;
  std::vector<int16_t> pending_;
  std::optional<RecordingDirection> pending_direction_;
  std::vector<int16_t> silence_;
  std::vector<int16_t> padded_[2];
  std::vector<int16_t> converted_[2];
  std::vector<int16_t> out_;
  uint64_t samples_written_ = 0;
  uint64_t since_checkpoint_ = 0;
  uint64_t checkpoint_samples_;
  uint32_t file_rate_;
  uint32_t source_rate_;
  bool stereo_;
};

}  // namespace tavrin::engine
