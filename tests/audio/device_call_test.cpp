// A device-mode call end to end: alice's loopback microphone plays a WAV file
// of 1000 Hz (48 kHz), and her call to bob, who runs his audio in
// application mode and sends 400 Hz, runs for 2.5 s of real time over
// loopback UDP, for PCMU, G.722 and opus (the pump resampling to 8 and 16 kHz,
// and not at all). Over the last second bob hears 1000 Hz (energy share at
// least 0.9), the loopback speaker's samples, saved as a WAV file and read
// back, hold bob's 400 Hz, every packet the transmit callback was handed left
// alice's media socket and reached bob's, and once bob hangs up the call's
// media leaves the engine, which closes the devices.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

#include "device_call_pair.hpp"
#include "support/run_directory.hpp"
#include "support/tone_measure.hpp"
#include "support/wav_file.hpp"

namespace tavrin::test {
namespace {

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Row {
  const char* codec;
  uint32_t rate;  // bob's frames, the codec's decode rate
};

TEST(AudioDeviceCall, TheFarEndHearsTheMicrophoneAndTheSpeakerPlaysTheFarEnd) {
  const Row rows[] = {{"PCMU", 8000}, {"G722", 16000}, {"opus", 48000}};
  size_t rows_run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.codec);
    RunDirectory directory("tavrin-device-call");
    ASSERT_TRUE(directory.made());
    const std::string microphone = directory.file("microphone.wav");
    ASSERT_TRUE(write_pcm16_wav(microphone, tone(48000, 1000, 8000, 48000), 48000));
    std::optional<std::vector<int16_t>> played_by_microphone = audio::decode_wav(file_bytes(microphone));
    ASSERT_TRUE(played_by_microphone.has_value());

    DeviceCallPair pair(row.codec);
    pair.control->set_capture_samples(*played_by_microphone);
    pair.create();
    if (::testing::Test::HasFatalFailure()) return;
    pair.connect();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(pair.bob_rate(), row.rate);
    uint32_t gain = 0;
    ASSERT_EQ(tavrin_audio_call_gain(pair.alice.stack, pair.alice.call, TAVRIN_AUDIO_DIRECTION_INPUT, &gain),
              TAVRIN_STATUS_OK)
        << "the engine carries the call: " << last_error();
    EXPECT_EQ(gain, 256u);

    pair.run_for(2500);
    if (::testing::Test::HasFatalFailure()) return;
    const size_t sent = pair.transmitted();
    // What is still in flight arrives within a few rounds.
    (void)pair.run_until([&] { return pair.bob.arrived_from_peer >= sent; }, 200);
    {
      std::lock_guard lock(pair.transmits.mutex);
      EXPECT_EQ(pair.transmits.malformed, 0u);
      EXPECT_GE(pair.transmits.packets, 100u) << "2.5 s of 20 ms frames";
    }
    EXPECT_GE(sent, 100u);
    EXPECT_GE(pair.bob.arrived_from_peer, sent) << "every packet handed to the callback left alice's socket";
    EXPECT_GE(pair.bob.media_taken + 5, sent);

    const size_t second = static_cast<size_t>(row.rate);
    ASSERT_GE(pair.heard_by_bob.size(), second);
    const std::span<const int16_t> at_bob = std::span<const int16_t>(pair.heard_by_bob).last(second);
    const double bob_hears = tone_share(at_bob, 1000, row.rate);

    const std::vector<int16_t> speaker = pair.control->played(false);
    ASSERT_GE(speaker.size(), 48000u);
    const std::string speaker_file = directory.file("speaker.wav");
    {
      const std::vector<int16_t> last(speaker.end() - 48000, speaker.end());
      const std::vector<uint8_t> wav = audio::encode_wav(last, 48000);
      std::ofstream out(speaker_file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    }
    std::optional<WavAudio> heard_by_speaker = read_pcm16_wav(speaker_file);
    ASSERT_TRUE(heard_by_speaker.has_value());
    EXPECT_EQ(heard_by_speaker->rate, 48000u);
    const double speaker_far = tone_share(heard_by_speaker->samples, 400, 48000);
    const double speaker_own = tone_share(heard_by_speaker->samples, 1000, 48000);
    std::printf("%s: %zu packets sent, %zu reached bob; bob hears 1000 Hz %.3f; "
                "the speaker 400 Hz %.3f, 1000 Hz %.4f\n",
                row.codec, sent, pair.bob.arrived_from_peer, bob_hears, speaker_far, speaker_own);
    EXPECT_GE(bob_hears, 0.9);
    EXPECT_GE(speaker_far, 0.9);
    EXPECT_LT(speaker_own, 0.05) << "the microphone does not reach alice's own speaker";

    ASSERT_EQ(tavrin_call_hangup(pair.bob.stack, pair.bob.call, pair.bob.now_ms()), TAVRIN_STATUS_OK)
        << last_error();
    EXPECT_TRUE(pair.run_until(
        [&] { return pair.alice.saw(TAVRIN_EVENT_KIND_CALL_ENDED) && pair.control->open_streams() == 0; }, 3000))
        << "the call ended " << pair.alice.saw(TAVRIN_EVENT_KIND_CALL_ENDED) << ", streams open "
        << pair.control->open_streams();
    EXPECT_EQ(tavrin_audio_call_gain(pair.alice.stack, pair.alice.call, TAVRIN_AUDIO_DIRECTION_INPUT, &gain),
              TAVRIN_STATUS_WRONG_STATE);
    tavrin_audio_info_t info{};
    info.size = sizeof info;
    ASSERT_EQ(tavrin_audio_info(pair.alice.stack, &info), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(info.active, 0u) << "no call needs the devices";
    ++rows_run;
  }
  EXPECT_EQ(rows_run, 3u);
}

}  // namespace
}  // namespace tavrin::test
