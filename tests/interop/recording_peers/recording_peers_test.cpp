// Our recording files read by other programs: soxi and sox read a WAV file
// and a sparse RF64 one (4 GiB of data, a 440 Hz second at its start);
// (sox reads all of it, about 10 s); opusinfo checks our Ogg Opus files and opusdec decodes them to the input's
// length (3 s mono at 48 kHz, 2 s stereo at 16 kHz); and a call with baresip
// (it dials tavrin_call, 3 s, PCMU) recorded in stereo holds our 400 Hz tone
// on the left and baresip's 1000 Hz on the right.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/local_recording.hpp"
#include "engine/recording_file.hpp"
#include "media/formats/ogg_opus_writer.hpp"
#include "media/formats/wav_writer.hpp"
#include "support/baresip_peer.hpp"
#include "support/call_program.hpp"
#include "support/peer_programs.hpp"
#include "support/run_directory.hpp"
#include "support/tone_measure.hpp"
#include "support/udp_socket.hpp"
#include "support/wav_file.hpp"

namespace tavrin::test {
namespace {

std::string quoted_path(const std::string& path) { return "'" + path + "'"; }

// sox's "Rough frequency" of its stat effect; 0 when it printed none.
int rough_frequency(const std::string& stat) {
  const std::string key = "Rough   frequency:";
  const size_t at = stat.find(key);
  return at == std::string::npos ? 0 : std::atoi(stat.c_str() + at + key.size());
}

// `samples_per_channel` of a tone (negated on the right in stereo) through a
// recording file.
template <class Writer>
void write_tone(Writer& writer, uint32_t rate, bool stereo, size_t samples_per_channel, double frequency) {
  const auto tone = test::tone(samples_per_channel, frequency, 8000, rate);
  std::vector<int16_t> interleaved;
  for (const int16_t s : tone) {
    interleaved.push_back(s);
    if (stereo) interleaved.push_back(static_cast<int16_t>(-s));
  }
  for (size_t at = 0; at < interleaved.size(); at += 640) {
    ASSERT_TRUE(writer.write(std::span(interleaved).subspan(at, std::min<size_t>(640, interleaved.size() - at)))
                    .has_value());
  }
}

TEST(RecordingPeers, SoxReadsWavAndRf64) {
  TAVRIN_REQUIRE_PROGRAM("soxi", "sox");
  TAVRIN_REQUIRE_PROGRAM("sox", "sox");
  RunDirectory dir("tavrin-rec-sox");
  const std::string wav = dir.file("tone.wav");
  {
    auto file = engine::open_recording_file(wav);
    ASSERT_TRUE(file.has_value()) << file.error().sentence;
    auto writer = media::formats::WavWriter::open(std::move(*file), 16000, true);
    ASSERT_TRUE(writer.has_value());
    write_tone(*writer, 16000, true, 16000, 440);
    ASSERT_TRUE(writer->rewrite_header().has_value());
  }
  EXPECT_EQ(run_command("soxi -c " + quoted_path(wav)).output, "2\n");
  EXPECT_EQ(run_command("soxi -r " + quoted_path(wav)).output, "16000\n");
  EXPECT_EQ(run_command("soxi -s " + quoted_path(wav)).output, "16000\n");
  const CommandRun stat = run_command("sox " + quoted_path(wav) + " -n remix 1 stat 2>&1");
  EXPECT_NEAR(rough_frequency(stat.output), 440, 5) << stat.output;

  // RF64: the writer's header for 4 GiB of mono 8 kHz data, a second of the
  // tone, then a hole to the full size.
  const std::string rf64 = dir.file("long.wav");
  constexpr uint64_t kData = 0x100000000;
  {
    auto file = engine::open_recording_file(rf64);
    ASSERT_TRUE(file.has_value());
    auto writer = media::formats::WavWriter::open(std::move(*file), 8000, false);
    ASSERT_TRUE(writer.has_value());
    write_tone(*writer, 8000, false, 8000, 440);
  }
  auto header = media::formats::wav_header(8000, false, kData);
  ASSERT_TRUE(header.has_value());
  const int fd = ::open(rf64.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, header->data(), header->size(), 0), 80);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(80 + kData)), 0);
  ::close(fd);
  // sox reads the whole 4 GiB (zeros from the hole) even to trim: one run.
  const CommandRun head = run_command("sox -V3 " + quoted_path(rf64) + " -n trim 0 1 stat 2>&1");
  EXPECT_NE(head.output.find("2147483648 samples"), std::string::npos) << head.output;
  EXPECT_NEAR(rough_frequency(head.output), 440, 5) << head.output;
}

TEST(RecordingPeers, OpusToolsReadOurOggOpus) {
  TAVRIN_REQUIRE_PROGRAM("opusinfo", "opus-tools");
  TAVRIN_REQUIRE_PROGRAM("opusdec", "opus-tools");
  struct Row {
    const char* name;
    uint32_t rate;
    bool stereo;
    size_t samples;
    const char* length;  // opusinfo's playback length
  };
  const Row rows[] = {{"3 s mono at 48 kHz", 48000, false, 144000, "0m:03.000s"},
                      {"2 s stereo at 16 kHz", 16000, true, 32000, "0m:02.000s"}};
  RunDirectory dir("tavrin-rec-opus");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.file("tone.opus");
    {
      auto file = engine::open_recording_file(path);
      ASSERT_TRUE(file.has_value());
      auto writer = media::formats::OggOpusWriter::open(std::move(*file), row.rate, row.stereo, 48000, 0x5eed);
      ASSERT_TRUE(writer.has_value());
      write_tone(*writer, row.rate, row.stereo, row.samples, 440);
      ASSERT_TRUE(writer->finish().has_value());
    }
    const CommandRun info = run_command("opusinfo " + quoted_path(path) + " 2>&1");
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(info.output.find("WARNING"), std::string::npos) << info.output;
    EXPECT_EQ(info.output.find("ERROR"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Pre-skip: 312"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Playback length: " + std::string(row.length)), std::string::npos) << info.output;
    EXPECT_NE(info.output.find(row.stereo ? "Channels: 2" : "Channels: 1"), std::string::npos) << info.output;

    const std::string decoded = dir.file("decoded.wav");
    const CommandRun dec = run_command("opusdec --quiet --rate " + std::to_string(row.rate) + " " + quoted_path(path) +
                                       " " + quoted_path(decoded) + " 2>&1");
    ASSERT_EQ(dec.status, 0) << dec.output;
    const auto audio = read_pcm16_wav(decoded);
    ASSERT_TRUE(audio.has_value());
    EXPECT_EQ(audio->channels, row.stereo ? 2 : 1);
    EXPECT_EQ(audio->samples.size(), row.samples) << "pre-skip and end trim give the input's length";
    EXPECT_GE(tone_share(audio->samples, 440, row.rate), 0.9);
  }
}

TEST(RecordingPeers, StereoRecordingOfACallWithBaresip) {
  TAVRIN_REQUIRE_BARESIP();
  BaresipSettings settings;
  settings.account_parameters = "audio_codecs=pcmu";
  settings.tone_hz = 1000;
  settings.tone_rate = 8000;
  BaresipPeer bob(settings);
  ASSERT_TRUE(bob.ready()) << bob.error();
  RunDirectory dir("tavrin-rec-call");
  const std::string path = dir.file("call.wav");
  const uint16_t our_sip = free_udp_port();
  ASSERT_NE(our_sip, 0);
  UdpPortBlock our_block;
  ASSERT_TRUE(our_block.held());
  CallProgram us(TAVRIN_CALL_PROGRAM,
                 {"--listen", "127.0.0.1:" + std::to_string(our_sip), "--answer", "--calls", "1", "--tone", "400",
                  "--expect", "1000", "--rtp-ports",
                  std::to_string(our_block.first()) + "-" + std::to_string(our_block.last()), "--record", path,
                  "--record-stereo"});
  ASSERT_TRUE(us.listening()) << us.output();
  const BaresipReply dialled = bob.command("dial", "sip:alice@127.0.0.1:" + std::to_string(our_sip), 300);
  ASSERT_TRUE(dialled.ok) << dialled.text;
  ASSERT_TRUE(bob.log_has("Call established", 5000) || bob.log_has("established", 0)) << bob.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_TRUE(bob.command("hangup", "", 200).ok);
  ASSERT_TRUE(us.wait(15000)) << us.output();
  bob.stop();
  EXPECT_TRUE(us.shows("recording call=1 file=" + path + " format=wav layout=stereo")) << us.output();
  EXPECT_TRUE(us.shows("recorded call=1 ms=")) << us.output();

  const std::string file = read_text_file(path);
  const std::vector<uint8_t> bytes(file.begin(), file.end());
  ASSERT_GT(bytes.size(), 80u + 4 * 8000 * 2);
  std::vector<int16_t> left, right;
  for (size_t at = 80; at + 3 < bytes.size(); at += 4) {
    left.push_back(static_cast<int16_t>(bytes[at] | bytes[at + 1] << 8));
    right.push_back(static_cast<int16_t>(bytes[at + 2] | bytes[at + 3] << 8));
  }
  // Past the first half second (the far end's first packets, the jitter buffer).
  const auto settled_left = std::span(left).subspan(4000), settled_right = std::span(right).subspan(4000);
  EXPECT_GE(tone_share(settled_left, 400, 8000), 0.9) << "this end on the left";
  EXPECT_GE(tone_share(settled_right, 1000, 8000), 0.9) << "baresip on the right";
}

}  // namespace
}  // namespace tavrin::test
