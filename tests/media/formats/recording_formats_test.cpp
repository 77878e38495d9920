// The recording file formats: WAV/RF64 headers at the sizes where the form
// changes, the WAV writer's in-place header, a sparse 4 GiB RF64 file read by
// sndfile-info, Ogg lacing, the Ogg Opus page layout and granules (1 to 3 s
// of a 440 Hz tone), the page CRC against libogg, and the ended stream.
#include <fcntl.h>
#include <ogg/ogg.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/ogg_crc.hpp"
#include "media/formats/ogg_opus_writer.hpp"
#include "media/formats/ogg_stream.hpp"
#include "media/formats/wav_writer.hpp"
#include "support/peer_programs.hpp"
#include "support/recording_sink.hpp"
#include "support/run_directory.hpp"
#include "support/tone_measure.hpp"

namespace tavrin::media::formats {
namespace {

using test::MemoryFile;
using test::read_le;

std::string text_at(const WavHeader& header, size_t at) {
  return std::string(reinterpret_cast<const char*>(header.data() + at), 4);
}

TEST(RecordingFormats, WavHeaderFields) {
  struct Row {
    const char* name;
    uint32_t rate;
    bool stereo;
    uint64_t data;
    const char* form;
    uint32_t size_at_4, data_at_76, byte_rate;
    uint16_t channels, align;
    const char* chunk;
    uint64_t ds64_riff, ds64_data, ds64_frames;
  };
  const Row rows[] = {
      {"mono 8 kHz empty", 8000, false, 0, "RIFF", 72, 0, 16000, 1, 2, "JUNK", 0, 0, 0},
      {"stereo 48 kHz", 48000, true, 1000, "RIFF", 1072, 1000, 192000, 2, 4, "JUNK", 0, 0, 0},
      {"largest RIFF", 8000, false, 0xFFFFFFB6, "RIFF", 0xFFFFFFFE, 0xFFFFFFB6, 16000, 1, 2, "JUNK", 0, 0, 0},
      {"first RF64", 8000, false, 0xFFFFFFB7, "RF64", 0xFFFFFFFF, 0xFFFFFFFF, 16000, 1, 2, "ds64", 0xFFFFFFFF,
       0xFFFFFFB7, 2147483611},
      {"RF64 stereo past 4 GiB", 16000, true, 0x100000000, "RF64", 0xFFFFFFFF, 0xFFFFFFFF, 64000, 2, 4, "ds64",
       0x100000048, 0x100000000, 0x40000000},
      {"RIFF size saturates", 8000, false, UINT64_MAX, "RF64", 0xFFFFFFFF, 0xFFFFFFFF, 16000, 1, 2, "ds64",
       UINT64_MAX, UINT64_MAX, UINT64_MAX / 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto made = wav_header(row.rate, row.stereo, row.data);
    ASSERT_TRUE(made.has_value());
    const WavHeader& h = *made;
    EXPECT_EQ(text_at(h, 0), row.form);
    EXPECT_EQ(read_le(h, 4, 4), row.size_at_4);
    EXPECT_EQ(text_at(h, 8), "WAVE");
    EXPECT_EQ(text_at(h, 12), row.chunk);
    EXPECT_EQ(read_le(h, 16, 4), 28u);
    EXPECT_EQ(read_le(h, 20, 8), row.ds64_riff);
    EXPECT_EQ(read_le(h, 28, 8), row.ds64_data);
    EXPECT_EQ(read_le(h, 36, 8), row.ds64_frames);
    EXPECT_EQ(read_le(h, 44, 4), 0u);
    EXPECT_EQ(text_at(h, 48), "fmt ");
    EXPECT_EQ(read_le(h, 52, 4), 16u);
    EXPECT_EQ(read_le(h, 56, 2), 1u);
    EXPECT_EQ(read_le(h, 58, 2), row.channels);
    EXPECT_EQ(read_le(h, 60, 4), row.rate);
    EXPECT_EQ(read_le(h, 64, 4), row.byte_rate);
    EXPECT_EQ(read_le(h, 68, 2), row.align);
    EXPECT_EQ(read_le(h, 70, 2), 16u);
    EXPECT_EQ(text_at(h, 72), "data");
    EXPECT_EQ(read_le(h, 76, 4), row.data_at_76);
  }
  // A rate of 0 and one whose byte rate passes 32 bits cannot be described.
  EXPECT_EQ(wav_header(0, false, 0).error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(wav_header(0x40000000, true, 0).error().text, "invalid input parameter");
  EXPECT_TRUE(wav_header(0x7FFFFFFF, false, 0).has_value());
}

TEST(RecordingFormats, WavWriterKeepsItsHeaderCurrent) {
  auto file = std::make_shared<MemoryFile>();
  auto writer = WavWriter::open(test::memory_output(file), 8000, true);
  ASSERT_TRUE(writer.has_value());
  ASSERT_EQ(file->bytes.size(), 80u);
  EXPECT_EQ(writer->write(std::vector<int16_t>(3, 1)).error().kind, IoErrorKind::InvalidInput);
  // 5000 samples go as chunks of 2048, 2048 and 904; -2 is 0xFFFE little-endian.
  std::vector<int16_t> samples(5000, -2);
  samples[0] = 0x1234;
  ASSERT_TRUE(writer->write(samples).has_value());
  ASSERT_EQ(file->bytes.size(), 80u + 10000u);
  EXPECT_EQ(file->bytes[80], 0x34);
  EXPECT_EQ(file->bytes[81], 0x12);
  EXPECT_EQ(file->bytes[82], 0xFE);
  EXPECT_EQ(file->bytes[83], 0xFF);
  EXPECT_EQ(read_le(file->bytes, 76, 4), 0u);  // not rewritten yet
  ASSERT_TRUE(writer->rewrite_header().has_value());
  EXPECT_EQ(read_le(file->bytes, 4, 4), 10072u);
  EXPECT_EQ(read_le(file->bytes, 76, 4), 10000u);
  EXPECT_EQ(file->position, 80u + 10000u);  // back where the samples end
  EXPECT_EQ(file->flushes, 1u);

  // A sink that fills up midway: the chunks before it count, nothing after.
  file->fail_after = file->written + 4096 + 100;
  EXPECT_EQ(writer->write(samples).error().kind, IoErrorKind::StorageFull);
  EXPECT_EQ(writer->data_size(), 10000u + 4096u);
  // A header that cannot be put back is reported.
  file->fail_after.reset();
  file->fail_seek = true;
  EXPECT_FALSE(writer->rewrite_header().has_value());
}

TEST(RecordingFormats, SparseRf64FileReadsInSndfileInfo) {
  TAVRIN_REQUIRE_PROGRAM("sndfile-info", "sndfile-programs");
  test::RunDirectory dir("tavrin-rf64");
  ASSERT_TRUE(dir.made());
  const std::string path = dir.file("long.wav");
  // The header for 4 GiB of mono 8 kHz samples, then a hole up to that size.
  constexpr uint64_t kData = 0x100000000;
  auto header = wav_header(8000, false, kData);
  ASSERT_TRUE(header.has_value());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, header->data(), header->size()), 80);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(80 + kData)), 0);
  ::close(fd);
  const test::CommandRun run = test::run_command("sndfile-info '" + path + "' 2>&1");
  EXPECT_NE(run.output.find("ds64"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Data size : 4294967296"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Frames      : 2147483648"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Duration    : 74:33:55.456"), std::string::npos) << run.output;
}

TEST(RecordingFormats, OggLacing) {
  struct Row {
    size_t length;
    std::vector<uint8_t> lacing;
  };
  const Row rows[] = {
      {0, {0}}, {1, {1}}, {254, {254}}, {255, {255, 0}}, {256, {255, 1}}, {510, {255, 255, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    auto file = std::make_shared<MemoryFile>();
    test::MemoryOutput sink(file);
    OggStream stream(7);
    std::vector<uint8_t> packet(row.length, 0xA5);
    ASSERT_EQ(stream.push_packet(packet, sink), false);
    ASSERT_TRUE(stream.write_page(sink, true).has_value());
    const auto pages = test::read_ogg_pages(file->bytes);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].lacing, row.lacing);
    EXPECT_EQ(pages[0].body, packet);
    EXPECT_EQ(pages[0].type, kOggFirstPage | kOggLastPage);
  }
}

TEST(RecordingFormats, OggPacketSpillsOverAFullPage) {
  auto file = std::make_shared<MemoryFile>();
  test::MemoryOutput sink(file);
  OggStream stream(0x01020304);
  // 254 one-byte packets leave one lacing value; a packet of 600 bytes takes
  // it with 255 and goes on (255, 90) on a page that says it continues.
  for (int i = 0; i < 254; ++i) ASSERT_EQ(stream.push_packet(std::vector<uint8_t>{1}, sink), false);
  stream.set_granule(1000);
  ASSERT_EQ(stream.push_packet(std::vector<uint8_t>(600, 2), sink), true);
  stream.set_granule(2000);
  ASSERT_TRUE(stream.write_page(sink, false).has_value());
  const auto pages = test::read_ogg_pages(file->bytes);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].lacing.size(), 255u);
  EXPECT_EQ(pages[0].lacing.back(), 255);
  EXPECT_EQ(pages[0].type, kOggFirstPage);
  EXPECT_EQ(pages[0].granule, 1000);
  EXPECT_EQ(pages[1].lacing, (std::vector<uint8_t>{255, 90}));
  EXPECT_EQ(pages[1].type, kOggContinued);
  EXPECT_EQ(pages[1].granule, 2000);
  EXPECT_EQ(pages[1].sequence, 1u);
  EXPECT_EQ(pages[1].serial, 0x01020304u);
}

// The page's CRC as libogg computes it over the same bytes.
uint32_t libogg_crc(const test::OggPage& page) {
  std::vector<uint8_t> bytes = page.whole;
  const size_t header_len = 27 + page.lacing.size();
  ogg_page view{bytes.data(), static_cast<long>(header_len), bytes.data() + header_len,
                static_cast<long>(bytes.size() - header_len)};
  ogg_page_checksum_set(&view);
  return static_cast<uint32_t>(read_le(bytes, 22, 4));
}

std::vector<uint8_t> opus_file(uint32_t rate, bool stereo, size_t samples_per_channel, uint32_t serial) {
  auto file = std::make_shared<MemoryFile>();
  auto writer = OggOpusWriter::open(test::memory_output(file), rate, stereo, 32000, serial);
  EXPECT_TRUE(writer.has_value());
  if (!writer) return {};
  const std::vector<int16_t> tone = test::tone(samples_per_channel, 440.0, 8000.0, rate);
  std::vector<int16_t> interleaved;
  for (const int16_t s : tone) {
    interleaved.push_back(s);
    if (stereo) interleaved.push_back(static_cast<int16_t>(-s));
  }
  // In uneven pieces, as frames of another length would come.
  for (size_t at = 0; at < interleaved.size(); at += 1234) {
    EXPECT_TRUE(writer->write(std::span(interleaved).subspan(at, std::min<size_t>(1234, interleaved.size() - at)))
                    .has_value());
  }
  EXPECT_TRUE(writer->finish().has_value());
  return file->bytes;
}

TEST(RecordingFormats, OggOpusPagesAndGranules) {
  struct Row {
    const char* name;
    uint32_t rate;
    bool stereo;
    size_t samples;
    std::vector<int64_t> audio_granules;  // the audio pages', the last one's included
  };
  // libopus's look-ahead in VoIP mode is 312 samples at 48 kHz (2.5 ms of
  // the frame's delay and 4 ms of the resampler's), at every rate; it is the
  // pre-skip and the start of the end granule.
  const Row rows[] = {
      {"1 s at 48 kHz mono", 48000, false, 48000, {48000, 48312}},
      {"3 s at 16 kHz stereo", 16000, true, 48000, {48000, 96000, 144000, 144312}},
      {"half a second at 8 kHz", 8000, false, 4000, {24312}},
      {"2.01 s at 12 kHz", 12000, false, 24120, {48000, 96000, 96792}},
      {"nothing at 24 kHz", 24000, false, 0, {312}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> bytes = opus_file(row.rate, row.stereo, row.samples, 0xCAFE0001);
    const auto pages = test::read_ogg_pages(bytes);
    ASSERT_EQ(pages.size(), 2 + row.audio_granules.size());
    size_t paged = 0;
    for (const auto& page : pages) paged += page.whole.size();
    ASSERT_EQ(paged, bytes.size());  // nothing past the last page

    // Page 0: OpusHead alone.
    EXPECT_EQ(pages[0].type, kOggFirstPage);
    EXPECT_EQ(pages[0].granule, 0);
    ASSERT_EQ(pages[0].lacing, (std::vector<uint8_t>{19}));
    const auto& head = pages[0].body;
    EXPECT_EQ(std::string(head.begin(), head.begin() + 8), "OpusHead");
    EXPECT_EQ(head[8], 1);
    EXPECT_EQ(head[9], row.stereo ? 2 : 1);
    EXPECT_EQ(read_le(head, 10, 2), 312u);
    EXPECT_EQ(read_le(head, 12, 4), row.rate);
    EXPECT_EQ(read_le(head, 16, 2), 0u);
    EXPECT_EQ(head[18], 0);
    // Page 1: OpusTags alone, vendor "tavrin", no comment.
    EXPECT_EQ(pages[1].type, 0);
    EXPECT_EQ(pages[1].granule, 0);
    const std::vector<uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 6, 0, 0, 0,
                                       't', 'a', 'v', 'r', 'i', 'n', 0, 0, 0, 0};
    EXPECT_EQ(pages[1].body, tags);

    for (size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].serial, 0xCAFE0001u);
      EXPECT_EQ(pages[i].sequence, i);
      EXPECT_EQ(pages[i].crc, libogg_crc(pages[i])) << "page " << i;
      if (i >= 2) {
        EXPECT_EQ(pages[i].granule, row.audio_granules[i - 2]) << "page " << i;
        EXPECT_EQ((pages[i].type & kOggLastPage) != 0, i + 1 == pages.size()) << "page " << i;
        EXPECT_EQ(pages[i].type & kOggContinued, 0);
      }
    }
  }
}

TEST(RecordingFormats, OggCrc) {
  EXPECT_EQ(crypto::ogg_crc32({}), 0u);
  // Arbitrary bytes, as a page: libogg's checksum over the same bytes.
  std::vector<uint8_t> bytes(27 + 3 + 300);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  std::memcpy(bytes.data(), "OggS", 4);
  bytes[26] = 3;
  bytes[27] = 255;
  bytes[28] = 40;
  bytes[29] = 5;
  test::OggPage page;
  page.whole = bytes;
  page.lacing = {255, 40, 5};
  std::vector<uint8_t> zeroed = bytes;
  std::fill(zeroed.begin() + 22, zeroed.begin() + 26, 0);
  EXPECT_EQ(crypto::ogg_crc32(zeroed), libogg_crc(page));
}

TEST(RecordingFormats, EndedStreamAndFailedPages) {
  auto file = std::make_shared<MemoryFile>();
  test::MemoryOutput sink(file);
  OggStream stream(1);
  ASSERT_TRUE(stream.push_packet(std::vector<uint8_t>(10, 1), sink).has_value());
  // A page the sink refuses stays open and goes out whole on the next try.
  file->fail_after = 0;
  EXPECT_EQ(stream.write_page(sink, false).error().kind, IoErrorKind::StorageFull);
  file->fail_after.reset();
  ASSERT_TRUE(stream.write_page(sink, true).has_value());
  auto pages = test::read_ogg_pages(file->bytes);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].sequence, 0u);
  EXPECT_EQ(pages[0].lacing, (std::vector<uint8_t>{10}));
  const IoError ended{IoErrorKind::Other, "the Ogg stream has already ended"};
  EXPECT_EQ(stream.push_packet(std::vector<uint8_t>{1}, sink).error(), ended);
  EXPECT_EQ(stream.write_page(sink, false).error(), ended);

  // An Ogg Opus file written to its end takes no more audio and no second finish.
  auto opus = std::make_shared<MemoryFile>();
  auto writer = OggOpusWriter::open(test::memory_output(opus), 48000, false, std::nullopt, 9);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->write(std::vector<int16_t>(960, 100)).has_value());
  ASSERT_TRUE(writer->finish().has_value());
  const size_t length = opus->bytes.size();
  auto late = writer->write(std::vector<int16_t>(960, 100));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(std::get<IoError>(late.error()), ended);
  auto again = writer->finish();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(std::get<IoError>(again.error()), ended);
  EXPECT_EQ(opus->bytes.size(), length);
}

}  // namespace
}  // namespace tavrin::media::formats
