// Local recordings: the rate and bitrate rules, the pairing of the two
// directions (stereo and mixed, a direction whose frame never came, frames
// of different lengths), the checkpoint interval, a resampler that refuses
// its rates, the file finished once, and a failing file stopping a call's
// recording with the duration recorded (20 ms frames of 8 kHz audio).
#include <gtest/gtest.h>

#include <vector>

#include "../session/session_fixture.hpp"
#include "engine/engine_errors.hpp"
#include "engine/local_recording.hpp"
#include "engine/local_recording_session.hpp"
#include "support/recording_sink.hpp"

namespace tavrin::engine {
namespace {

using test::MemoryFile;
using test::read_le;

// The 16-bit samples after the 80-byte header.
std::vector<int16_t> samples_of(const MemoryFile& file) {
  std::vector<int16_t> out;
  for (size_t at = 80; at + 1 < file.bytes.size(); at += 2) {
    out.push_back(static_cast<int16_t>(read_le(file.bytes, at, 2)));
  }
  return out;
}

std::unique_ptr<LocalRecording> wav(const std::shared_ptr<MemoryFile>& file, bool stereo, uint32_t source_rate = 8000,
                                    std::optional<uint32_t> rate = std::nullopt) {
  auto made = LocalRecording::open(test::memory_output(file),
                                   LocalRecordingOptions{.rate = rate, .stereo = stereo}, source_rate, 1);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
  return made ? std::move(*made) : nullptr;
}

TEST(LocalRecording, RateAndBitrateRules) {
  struct Row {
    const char* name;
    LocalRecordingOptions options;
    uint32_t source;
    std::optional<uint32_t> rate;  // none: refused with `text`
    const char* text;
  };
  const auto ogg = [](std::optional<uint32_t> rate, std::optional<uint32_t> bitrate = std::nullopt) {
    return LocalRecordingOptions{.rate = rate, .bitrate = bitrate, .ogg_opus = true};
  };
  const auto wav_at = [](std::optional<uint32_t> rate, std::optional<uint32_t> bitrate = std::nullopt) {
    return LocalRecordingOptions{.rate = rate, .bitrate = bitrate};
  };
  const Row rows[] = {
      {"Ogg Opus on a PCMU call", ogg({}), 8000, 8000, ""},
      {"Ogg Opus on a G.722 call", ogg({}), 16000, 16000, ""},
      {"Ogg Opus on an Opus call", ogg({}), 48000, 48000, ""},
      {"Ogg Opus of a 32 kHz conference", ogg({}), 32000, 48000, ""},
      {"Ogg Opus at 12 kHz", ogg(12000), 8000, 12000, ""},
      {"Ogg Opus at 44.1 kHz", ogg(44100), 48000, std::nullopt, "a recording in this format cannot be written at 44100 Hz"},
      {"Ogg Opus at 6000 bit/s", ogg({}, 6000), 8000, 8000, ""},
      {"Ogg Opus at 510000 bit/s", ogg({}, 510000), 8000, 8000, ""},
      {"Ogg Opus at 5999 bit/s", ogg({}, 5999), 8000, std::nullopt, "an Ogg Opus recording cannot be written at 5999 bit/s"},
      {"Ogg Opus at 510001 bit/s", ogg({}, 510001), 8000, std::nullopt,
       "an Ogg Opus recording cannot be written at 510001 bit/s"},
      {"the bitrate is checked first", ogg(44100, 5999), 8000, std::nullopt,
       "an Ogg Opus recording cannot be written at 5999 bit/s"},
      {"WAV at the call's rate", wav_at({}), 16000, 16000, ""},
      {"WAV of a 32 kHz conference", wav_at({}), 32000, 32000, ""},
      {"WAV at 44.1 kHz", wav_at(44100), 8000, 44100, ""},
      {"WAV ignores the bitrate", wav_at({}, 1), 8000, 8000, ""},
      {"WAV at 7999 Hz", wav_at(7999), 8000, std::nullopt, "a recording in this format cannot be written at 7999 Hz"},
      {"WAV at 48001 Hz", wav_at(48001), 48000, std::nullopt, "a recording in this format cannot be written at 48001 Hz"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto rate = validate_recording_options(row.options, row.source);
    if (row.rate) {
      ASSERT_TRUE(rate.has_value()) << rate.error().text();
      EXPECT_EQ(*rate, *row.rate);
      // The file is opened at that rate.
      auto file = std::make_shared<MemoryFile>();
      auto opened = LocalRecording::open(test::memory_output(file), row.options, row.source, 5);
      ASSERT_TRUE(opened.has_value()) << opened.error().text();
      EXPECT_EQ((*opened)->file_rate(), *row.rate);
    } else {
      ASSERT_FALSE(rate.has_value());
      EXPECT_EQ(rate.error().text(), row.text);
      auto file = std::make_shared<MemoryFile>();
      auto opened = LocalRecording::open(test::memory_output(file), row.options, row.source, 5);
      ASSERT_FALSE(opened.has_value());
      EXPECT_TRUE(file->bytes.empty()) << "refused before anything was written";
    }
  }
}

TEST(LocalRecording, ResamplerRefusalLeavesOnlyTheHeader) {
  // 48000 to 47999 Hz needs a filter table past 65536 coefficients.
  auto file = std::make_shared<MemoryFile>();
  auto opened = LocalRecording::open(test::memory_output(file), LocalRecordingOptions{.rate = 47999}, 48000, 1);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, EngineErrorKind::RecordingRate);
  EXPECT_EQ(opened.error().text(), "a recording in this format cannot be written at 47999 Hz");
  EXPECT_EQ(file->bytes.size(), 80u);
  EXPECT_TRUE(file->closed);
}

TEST(LocalRecording, PairsTheTwoDirections) {
  const std::vector<int16_t> a(160, 1000), b(160, 3000), loud(160, 32767);
  struct Row {
    const char* name;
    bool stereo;
    std::vector<std::pair<RecordingDirection, const std::vector<int16_t>*>> taps;
    std::vector<int16_t> first_samples;  // the file's first samples after finish
    size_t length;
  };
  const auto here = RecordingDirection::ThisEnd;
  const auto there = RecordingDirection::FarEnd;
  const Row rows[] = {
      {"stereo: this end left", true, {{here, &a}, {there, &b}}, {1000, 3000, 1000, 3000}, 320},
      {"stereo: the far end first", true, {{there, &b}, {here, &a}}, {1000, 3000}, 320},
      {"mixed: halves summed", false, {{here, &a}, {there, &b}}, {2000, 2000}, 160},
      {"mixed: full scale is limited", false, {{here, &loud}, {there, &loud}}, {32767, 32767}, 160},
      // The first frame of this end goes out with a silent far end; the
      // second waits and goes out alone at finish.
      {"two frames of this end", true, {{here, &a}, {here, &loud}}, {1000, 0, 1000, 0}, 640},
      {"one frame never paired", false, {{there, &b}}, {1500, 1500}, 160},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto file = std::make_shared<MemoryFile>();
    auto recording = wav(file, row.stereo);
    ASSERT_TRUE(recording);
    for (const auto& [direction, frame] : row.taps) ASSERT_TRUE(recording->tap(direction, *frame).has_value());
    ASSERT_TRUE(recording->finish().has_value());
    const auto samples = samples_of(*file);
    ASSERT_EQ(samples.size(), row.length);
    for (size_t i = 0; i < row.first_samples.size(); ++i) EXPECT_EQ(samples[i], row.first_samples[i]) << i;
    EXPECT_EQ(read_le(file->bytes, 76, 4), 2 * row.length) << "the header has the final size";
    EXPECT_TRUE(file->closed);
  }
}

TEST(LocalRecording, FramesOfDifferentLengthsArePaddedWithSilence) {
  // 20 ms of this end with 30 ms of the far end (a frame length changed at
  // the same rate): 30 ms of stereo, this end silent for its last 10 ms.
  auto file = std::make_shared<MemoryFile>();
  auto recording = wav(file, true);
  ASSERT_TRUE(recording);
  ASSERT_TRUE(recording->tap(RecordingDirection::ThisEnd, std::vector<int16_t>(160, 700)).has_value());
  ASSERT_TRUE(recording->tap(RecordingDirection::FarEnd, std::vector<int16_t>(240, -900)).has_value());
  ASSERT_TRUE(recording->finish().has_value());
  const auto samples = samples_of(*file);
  ASSERT_EQ(samples.size(), 480u);
  for (size_t i = 0; i < 240; ++i) {
    EXPECT_EQ(samples[2 * i], i < 160 ? 700 : 0) << i;
    EXPECT_EQ(samples[2 * i + 1], -900) << i;
  }
  EXPECT_EQ(recording->written(), util::Duration::from_millis(30));
}

TEST(LocalRecording, CheckpointRewritesTheHeader) {
  // Every 5 s at 8000 Hz: the header is rewritten after 40000 samples.
  auto file = std::make_shared<MemoryFile>();
  auto opened = LocalRecording::open(test::memory_output(file),
                                     LocalRecordingOptions{.checkpoint = util::Duration::from_secs(5)}, 8000, 1);
  ASSERT_TRUE(opened.has_value());
  const std::vector<int16_t> frame(160, 5);
  for (int i = 0; i < 249; ++i) {
    ASSERT_TRUE((*opened)->write(frame, frame).has_value());
  }
  EXPECT_EQ(read_le(file->bytes, 76, 4), 0u);
  ASSERT_TRUE((*opened)->write(frame, frame).has_value());
  EXPECT_EQ(read_le(file->bytes, 76, 4), 80000u);
  EXPECT_EQ(read_le(file->bytes, 4, 4), 80072u);
  ASSERT_TRUE((*opened)->write(frame, frame).has_value());
  EXPECT_EQ(read_le(file->bytes, 76, 4), 80000u) << "not again until the next 5 s";
}

TEST(LocalRecording, ResampledAndFinishedOnce) {
  // 8 kHz frames into a 16 kHz mono file: about twice the samples.
  auto file = std::make_shared<MemoryFile>();
  auto recording = wav(file, false, 8000, 16000);
  ASSERT_TRUE(recording);
  const std::vector<int16_t> frame(160, 2000);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(recording->write(frame, frame).has_value());
  EXPECT_GE(recording->samples_written(), 16000u - 100);
  EXPECT_LE(recording->samples_written(), 16000u);
  ASSERT_TRUE(recording->finish().has_value());
  const size_t length = file->bytes.size();
  EXPECT_TRUE(recording->finish().has_value()) << "a second finish does nothing";
  EXPECT_EQ(file->bytes.size(), length);
}

TEST(LocalRecording, CodecChangeWritesWhatWaitsAndResamples) {
  // An 8 kHz file; the call moves from 8 kHz to a 16 kHz codec after one
  // frame of this end (written alone at once), then 25 pairs of 320 samples
  // come down to 8 kHz (half a second, less the converter's look-ahead).
  auto file = std::make_shared<MemoryFile>();
  auto recording = wav(file, false);
  ASSERT_TRUE(recording);
  ASSERT_TRUE(recording->tap(RecordingDirection::ThisEnd, std::vector<int16_t>(160, 800)).has_value());
  ASSERT_TRUE(recording->change_rate(16000).has_value());
  EXPECT_EQ(recording->samples_written(), 160u);
  EXPECT_EQ(recording->source_rate(), 16000u);
  const std::vector<int16_t> frame(320, 800);
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(recording->tap(RecordingDirection::ThisEnd, frame).has_value());
    ASSERT_TRUE(recording->tap(RecordingDirection::FarEnd, frame).has_value());
  }
  EXPECT_GE(recording->samples_written(), 160u + 4000 - 40);
  EXPECT_LE(recording->samples_written(), 160u + 4000);
  const auto samples = samples_of(*file);
  EXPECT_EQ(samples[0], 400) << "the frame written alone: half of 800 against silence";
  EXPECT_NEAR(samples.back(), 800, 8) << "both directions, resampled";
  // 48 kHz to a 47999 Hz file is past what the resampler takes.
  auto wide = wav(std::make_shared<MemoryFile>(), false, 8000, 8000);
  EXPECT_EQ(wide->change_rate(47999).error().kind, EngineErrorKind::RecordingRate);
}

TEST(LocalRecording, FailingFileStopsTheCallsRecording) {
  auto session = session_test::plain_session(media::CodecKind::Pcmu);
  auto file = std::make_shared<MemoryFile>();
  ASSERT_TRUE(start_local_recording(*session, test::memory_output(file), LocalRecordingOptions{.stereo = true}));
  auto again = start_local_recording(*session, test::memory_output(std::make_shared<MemoryFile>()), {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "this call is already being recorded");

  // Ten frames reach the file (640 bytes each in stereo), then it is full.
  file->fail_after = 80 + 10 * 640;
  const std::vector<int16_t> frame(160, 1200);
  uint64_t clock = 0;
  std::vector<int16_t> played(160);
  for (int i = 0; i < 12; ++i) {
    session_test::capture_frames(*session, frame, 1, clock);
    session->playback(played);
  }
  EXPECT_FALSE(session->recording());
  std::optional<media_events::RecordingStopped> stopped;
  while (auto event = session->pop_event()) {
    if (auto* s = std::get_if<media_events::RecordingStopped>(&*event)) stopped = *s;
  }
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->written, util::Duration::from_millis(200));
  EXPECT_EQ(stopped->reason.text(), "recording: no storage space");
  EXPECT_TRUE(file->closed);
  EXPECT_EQ(stop_local_recording(*session).error().text(), "nothing is being recorded on this call");
  // The call goes on.
  EXPECT_TRUE(session_test::capture_frames(*session, frame, 1, clock)[0].has_value());
}

}  // namespace
}  // namespace tavrin::engine
