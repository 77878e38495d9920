// The four local-recording exports over a connected call between two stacks
// (PCMU and G.722, 20 ms frames carried in virtual time): the refusals made
// before the handle is looked at, a stereo WAV and an Ogg Opus recording
// made and stopped, the second start and second stop, the file's mode under
// umask 022 and over an existing 0644 file, paths that cannot be written (a
// missing directory, a directory, a NUL byte) and a file system that fills
// up (a 16 KiB tmpfs, when this process may mount one).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../media/media_fixture.hpp"
#include "support/recording_sink.hpp"
#include "support/run_directory.hpp"
#include "support/tone_measure.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t mode_of(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0xFFFFFFFF;
  return status.st_mode & 07777;
}

uint32_t start(tavrin_handle_t media, const std::string& path, const tavrin_recording_options_t* options) {
  return tavrin_media_record_start_with(media, path.data(), path.size(), options);
}

tavrin_recording_options_t options_of(uint32_t format, uint32_t layout, uint32_t rate = 0, uint32_t bitrate = 0) {
  tavrin_recording_options_t o{};
  o.size = sizeof o;
  o.format = format;
  o.layout = layout;
  o.sample_rate = rate;
  o.bitrate = bitrate;
  return o;
}

class LocalRecording : public MediaCallTest {
 protected:
  // `frames` frames each way: alice sends a 600 Hz tone, bob a 1400 Hz one;
  // alice plays what bob sent.
  void talk(size_t frames) {
    const size_t n = frame_length(alice);
    for (size_t i = 0; i < frames; ++i) {
      const auto mine = tone_frame(600, n, sent_);
      const auto theirs = tone_frame(1400, n, sent_);
      sent_ += n;
      carry(true, mine);
      carry(false, theirs);
      play(alice);
      pair.now_ms += 20;
    }
  }
  std::vector<int16_t> tone_frame(double frequency, size_t n, size_t offset) {
    const auto whole = test::tone(offset + n, frequency, 8000, rate_);
    return std::vector<int16_t>(whole.end() - static_cast<std::ptrdiff_t>(n), whole.end());
  }
  uint32_t rate_ = 8000;
  size_t sent_ = 0;
  RunDirectory dir{"tavrin-rec"};
};

TEST_F(LocalRecording, OptionsAreRefusedBeforeTheHandle) {
  const std::string path = dir.file("never.wav");
  struct Row {
    const char* name;
    tavrin_recording_options_t options;
    uint32_t status;
    std::string text;
  };
  const Row rows[] = {
      // The control: every check passes and the handle is looked at.
      {"good options", options_of(1, 1, 16000, 6000), TAVRIN_STATUS_INVALID_HANDLE, ""},
      {"format 2", options_of(2, 0), 1, "format is 2; it is 0 for WAV or 1 for Ogg Opus"},
      {"format 2 and layout 5", options_of(2, 5), 1, "format is 2; it is 0 for WAV or 1 for Ogg Opus"},
      {"layout 5", options_of(0, 5), 1, "layout is 5; it is 0 for mixed or 1 for stereo"},
      {"Ogg Opus at 5999 bit/s", options_of(1, 0, 0, 5999), 1, "an Ogg Opus recording cannot be written at 5999 bit/s"},
      {"Ogg Opus at 510001 bit/s", options_of(1, 0, 0, 510001), 1,
       "an Ogg Opus recording cannot be written at 510001 bit/s"},
      {"Ogg Opus at 510000 bit/s", options_of(1, 0, 0, 510000), TAVRIN_STATUS_INVALID_HANDLE, ""},
      {"Ogg Opus at 44.1 kHz", options_of(1, 0, 44100), 1, "a recording in this format cannot be written at 44100 Hz"},
      {"WAV at 44.1 kHz", options_of(0, 0, 44100), TAVRIN_STATUS_INVALID_HANDLE, ""},
      {"WAV at 7999 Hz", options_of(0, 0, 7999), 1, "a recording in this format cannot be written at 7999 Hz"},
      {"WAV at 48001 Hz", options_of(0, 1, 48001), 1, "a recording in this format cannot be written at 48001 Hz"},
      {"WAV at 1 bit/s", options_of(0, 0, 0, 1), TAVRIN_STATUS_INVALID_HANDLE, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(start(TAVRIN_HANDLE_NONE, path, &row.options), row.status);
    if (!row.text.empty()) {
      EXPECT_EQ(media_error(), row.text);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_EQ(start(TAVRIN_HANDLE_NONE, path, nullptr), 1u);
  EXPECT_EQ(media_error(), "tavrin_recording_options is null");
  EXPECT_EQ(tavrin_media_record_start(TAVRIN_HANDLE_NONE, nullptr, 0), 1u);
  EXPECT_EQ(media_error(), "path is required and was not given");
  const std::string with_nul = dir.file("a") + std::string(1, '\0') + "b.wav";
  EXPECT_EQ(tavrin_media_record_start(TAVRIN_HANDLE_NONE, with_nul.data(), with_nul.size()), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
}

TEST_F(LocalRecording, StereoWavOfACall) {
  connect(CallShape{});
  const std::string path = dir.file("call.wav");
  const mode_t old_mask = ::umask(022);
  const auto options = options_of(0, 1);
  ASSERT_EQ(start(alice, path, &options), TAVRIN_STATUS_OK) << media_error();
  ::umask(old_mask);
  EXPECT_EQ(mode_of(path), 0600u) << "only the owner reads a private call";

  // A second start is refused and the file at its path never made.
  const std::string second = dir.file("second.wav");
  EXPECT_EQ(start(alice, second, &options), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(media_error(), "this call is already being recorded");
  EXPECT_FALSE(std::filesystem::exists(second));

  talk(50);
  uint32_t running = 0;
  uint64_t recorded = 0;
  ASSERT_EQ(tavrin_media_record_state(alice, &running, &recorded), TAVRIN_STATUS_OK);
  EXPECT_EQ(running, 1u);
  EXPECT_EQ(recorded, 1000u);
  ASSERT_EQ(tavrin_media_record_state(alice, nullptr, nullptr), TAVRIN_STATUS_OK);
  ASSERT_EQ(tavrin_media_record_stop(alice), TAVRIN_STATUS_OK) << media_error();
  EXPECT_EQ(tavrin_media_record_stop(alice), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(media_error(), "nothing is being recorded on this call");
  ASSERT_EQ(tavrin_media_record_state(alice, &running, &recorded), TAVRIN_STATUS_OK);
  EXPECT_EQ(running, 0u);
  EXPECT_EQ(recorded, 0u);

  const auto bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), 80u + 50 * 160 * 4);
  EXPECT_EQ(read_le(bytes, 58, 2), 2u);
  EXPECT_EQ(read_le(bytes, 60, 4), 8000u);
  EXPECT_EQ(read_le(bytes, 76, 4), 50u * 160 * 4);
  std::vector<int16_t> left, right;
  for (size_t at = 80; at + 3 < bytes.size(); at += 4) {
    left.push_back(static_cast<int16_t>(read_le(bytes, at, 2)));
    right.push_back(static_cast<int16_t>(read_le(bytes, at + 2, 2)));
  }
  // This end left, the far end right (past the playout's first frames).
  EXPECT_GE(tone_share(left, 600, 8000), 0.9);
  EXPECT_GE(tone_share(std::span(right).subspan(2400), 1400, 8000), 0.9);
}

TEST_F(LocalRecording, OggOpusOfAG722CallAndAnExistingFile) {
  connect(CallShape{.codec = "G722"});
  rate_ = 16000;
  const std::string path = dir.file("call.opus");
  {
    std::ofstream old(path);
    old << std::string(100000, 'x');
  }
  ::chmod(path.c_str(), 0644);
  const auto options = options_of(1, 0);
  ASSERT_EQ(start(alice, path, &options), TAVRIN_STATUS_OK) << media_error();
  EXPECT_EQ(mode_of(path), 0600u) << "the old file keeps no other reader";
  EXPECT_LT(std::filesystem::file_size(path), 1000u) << "and was truncated";
  talk(50);
  ASSERT_EQ(tavrin_media_record_stop(alice), TAVRIN_STATUS_OK) << media_error();
  const auto pages = read_ogg_pages(file_bytes(path));
  ASSERT_GE(pages.size(), 3u);
  EXPECT_EQ(read_le(pages[0].body, 12, 4), 16000u) << "the G.722 call's rate";
  EXPECT_EQ(pages.back().granule, 312 + 48000);
}

TEST_F(LocalRecording, CallEndAndStackTeardownFinishTheFile) {
  // bob's recording finishes when alice hangs up; alice's when her stack
  // goes while the call still runs. Each file's header then counts its data.
  connect(CallShape{});
  const std::string at_hangup = dir.file("hangup.wav"), at_teardown = dir.file("teardown.wav");
  ASSERT_EQ(tavrin_media_record_start(bob, at_hangup.data(), at_hangup.size()), TAVRIN_STATUS_OK) << media_error();
  ASSERT_EQ(tavrin_media_record_start(alice, at_teardown.data(), at_teardown.size()), TAVRIN_STATUS_OK);
  for (int i = 0; i < 20; ++i) {
    carry(false, tone_frame(1400, 160, 160 * i));
    carry(true, tone_frame(600, 160, 160 * i));
    play(bob);
    pair.now_ms += 20;
  }
  ASSERT_EQ(tavrin_call_hangup(pair.bob.stack, pair.bob.call, pair.now_ms), TAVRIN_STATUS_OK) << media_error();
  for (int i = 0; i < 10; ++i) pair.step(20);
  uint32_t running = 1;
  EXPECT_EQ(tavrin_media_record_state(bob, &running, nullptr), TAVRIN_STATUS_WRONG_STATE) << "the call's media ended";
  auto bytes = file_bytes(at_hangup);
  ASSERT_EQ(bytes.size(), 80u + 20 * 320);
  EXPECT_EQ(read_le(bytes, 76, 4), 20u * 320);

  pair.destroy(pair.alice);
  bytes = file_bytes(at_teardown);
  ASSERT_GE(bytes.size(), 80u + 19 * 320);
  EXPECT_EQ(read_le(bytes, 76, 4), bytes.size() - 80);
}

TEST_F(LocalRecording, PathsThatCannotBeWritten) {
  connect(CallShape{});
  struct Row {
    const char* name;
    std::string path;
    std::string text;
  };
  const Row rows[] = {
      {"a missing directory", dir.file("no/such/dir.wav"),
       "path is \"" + dir.file("no/such/dir.wav") + "\", which cannot be written: No such file or directory (os error 2)"},
      {"a directory", dir.path().string(),
       "path is \"" + dir.path().string() + "\", which cannot be written: Is a directory (os error 21)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tavrin_media_record_start(alice, row.path.data(), row.path.size()), 1u);
    EXPECT_EQ(media_error(), row.text);
    uint32_t running = 7;
    ASSERT_EQ(tavrin_media_record_state(alice, &running, nullptr), TAVRIN_STATUS_OK);
    EXPECT_EQ(running, 0u);
  }
  talk(3);  // the call goes on
}

TEST_F(LocalRecording, FullFileSystemStopsTheRecording) {
  // A private mount namespace keeps the small tmpfs to this process.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tavrin-full", dir.path().c_str(), "tmpfs", 0, "size=16k") != 0) {
    GTEST_SKIP() << "this process may not mount a tmpfs";
  }
  connect(CallShape{});
  const std::string path = dir.file("full.wav");
  ASSERT_EQ(tavrin_media_record_start(alice, path.data(), path.size()), TAVRIN_STATUS_OK) << media_error();
  talk(100);  // 100 frames of 320 bytes: the 16 KiB run out after about 50
  uint32_t running = 1;
  ASSERT_EQ(tavrin_media_record_state(alice, &running, nullptr), TAVRIN_STATUS_OK);
  EXPECT_EQ(running, 0u);
  pair.step(20);
  const PairEvent* stopped = nullptr;
  for (const PairEvent& event : pair.alice.events) {
    if (event.kind == TAVRIN_EVENT_KIND_RECORDING_STOPPED) stopped = &event;
  }
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->payload.media.recorded_ms, 20u * ((16384 - 80) / 320)) << "every whole frame that fitted";
  // The reason's text lives only while the callback runs; its kind stays.
  EXPECT_EQ(stopped->payload.media.fault, TAVRIN_MEDIA_FAULT_RECORDING);
  EXPECT_EQ(tavrin_media_record_stop(alice), TAVRIN_STATUS_WRONG_STATE);
  talk(3);  // the call goes on
  ::umount2(dir.path().c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace tavrin::test
