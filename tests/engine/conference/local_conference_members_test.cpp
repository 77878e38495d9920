// The mixing local conference's configuration, membership refusals, its
// bounded packet queue and the recording of its mix to a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/local_conference_mixer.hpp"
#include "engine/recording_file.hpp"
#include "engine/session/call_media_session.hpp"
#include "engine/session/session_fixture.hpp"

namespace tavrin::engine {
namespace {

using media::CodecKind;
using session_test::at_ms;

// Drives MixingConference directly, with no Engine, by creating it from a three-value
// configuration, adding PCMU sessions from the helper here and calling tick with explicit times,
// so no test waits on a real clock. Results come back through pop_event for membership,
// poll_transmit for packets and, for the recording, the bytes of the finished file. Refusals are
// compared by their full text, so rewording an error breaks these tests. A session that cannot be
// built fails an expectation and comes back as null.
std::shared_ptr<CallMediaSession> pcmu_call(uint32_t call) {
  auto made = make_call_media_session(call, nullptr, CallMediaSetup{.codec = CodecKind::Pcmu, .frame_ms = 20},
                                      session_test::plain_stream(CodecKind::Pcmu), NoSessionIce{});
  EXPECT_TRUE(made) << (made ? "" : made.error().text());
  return made ? *made : nullptr;
}

TEST(LocalConferenceMembers, ConfigurationsGiveTheirCapacityRateAndFrameOrTheirRefusal) {
  // A config's values are max_members, local and sample_rate, in that order. A refused row leaves
  // the expected values at 0, and they are never compared.
  struct Row {
    LocalConferenceConfig config;
    const char* refusal;  // none: accepted
    size_t capacity;
    uint32_t rate;
    size_t frame;
    uint64_t members;
  };
  // A max_members of 0 yields 16 places and a rate of 0 yields 16000 Hz. A frame is 20 ms, so
  // 48000 Hz gives 48000 / 50 = 960 samples. The rows with 1024 and 1025 sit on either side of the
  // capacity limit.
  const Row rows[] = {
      {{0, true, 0}, nullptr, 16, 16000, 320, 1},
      {{1024, true, 48000}, nullptr, 1024, 48000, 960, 1},
      {{3, true, 8000}, nullptr, 3, 8000, 160, 1},
      {{0, false, 12345}, nullptr, 16, 16000, 320, 0},  // without this end the rate is not read
      {{1025, true, 0}, "the conference holds 1025 members and has no place left", 0, 0, 0, 0},
      {{0, true, 44100},
       "a conference mixes 8, 16, 32 and 48 kHz with frames of up to 60 ms, and this is 44100 Hz with frames of 0 "
       "samples",
       0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config.max_members);
    SCOPED_TRACE(row.config.sample_rate);
    auto made = MixingConference::create(row.config, 1);
    if (row.refusal != nullptr) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().text(), row.refusal);
      // A refusal leaves no conference to inspect, so the row ends here.
      continue;
    }
    ASSERT_TRUE(made) << made.error().text();
    auto& conference = **made;
    EXPECT_EQ(conference.capacity(), row.capacity);
    EXPECT_EQ(conference.sample_rate(), row.rate);
    EXPECT_EQ(conference.frame_samples(), row.frame);
    EXPECT_EQ(conference.member_count(), row.members);
    const auto first = conference.pop_event();
    EXPECT_EQ(first.has_value(), row.config.local) << "this end's arrival is queued when it takes part";
    if (first) {
      const auto* joined = std::get_if<conference_events::Joined>(&*first);
      ASSERT_NE(joined, nullptr);
      EXPECT_TRUE(joined->member.is_this_end());
    }
  }
}

// One conference of capacity 2 with this end in, one operation after another.
TEST(LocalConferenceMembers, AddAndRemoveRefuseEachCaseAndChangeNothingWhenTheyDo) {
  // This end takes one of the two places, so just one call fits at a time.
  auto made = MixingConference::create({2, true, 16000}, 1);
  ASSERT_TRUE(made);
  auto& conference = **made;
  auto one = pcmu_call(1), two = pcmu_call(2), ended = pcmu_call(3);
  ended->mark_ended();
  const std::string in_conference = "this call is already in a conference or joined into a pair, which drives it";
  const std::string not_in = "that member is not in the conference";
  // The operation is stored as a callable so that it runs in the loop and not while the table is
  // being built.
  struct Row {
    const char* what;
    std::function<std::expected<void, EngineError>()> run;
    std::optional<std::string> refusal;
    std::vector<uint32_t> members_after;
  };
  // The rows share one conference and depend on their order: call 2 is refused while call 1 holds
  // the last place, and fits once call 1 has been removed.
  const std::vector<Row> rows = {
      {"an ended call", [&] { return conference.add_member(3, ended); }, "no such call", {}},
      {"a call", [&] { return conference.add_member(1, one); }, std::nullopt, {1}},
      {"the same call twice", [&] { return conference.add_member(1, one); }, in_conference, {1}},
      {"a second call with this end in",
       [&] { return conference.add_member(2, two); },
       "the conference holds 2 members and has no place left",
       {1}},
      {"removing a call not in it", [&] { return conference.remove_member(2); }, not_in, {1}},
      {"removing the call", [&] { return conference.remove_member(1); }, std::nullopt, {}},
      {"a gain of a removed member",
       [&] { return conference.set_gain(ConferenceMember::of_call(1), ConferenceDirection::Input, 0); },
       not_in,
       {}},
      {"the second call now fits", [&] { return conference.add_member(2, two); }, std::nullopt, {2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto done = row.run();
    if (row.refusal) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text(), *row.refusal);
    } else {
      EXPECT_TRUE(done) << done.error().text();
    }
    // Checked after refusals as well, which shows that a refused operation left the member list as
    // it was.
    EXPECT_EQ(conference.member_calls(), row.members_after);
  }
  // Call 2 is still a member when the queue is drained, so a departure found here can only be that
  // of call 1.
  while (auto event = conference.pop_event()) {
    if (const auto* left = std::get_if<conference_events::Left>(&*event)) {
      EXPECT_EQ(left->call, 1u);
      EXPECT_EQ(left->departure, Departure::Removed);
    }
  }
}

TEST(LocalConferenceMembers, UncollectedPacketsBeyondTheQueueDropTheOldestAndAreCounted) {
  auto made = MixingConference::create({0, false, 0}, 1);
  ASSERT_TRUE(made);
  auto& conference = **made;
  auto call = pcmu_call(5);
  ASSERT_TRUE(conference.add_member(5, call));
  // Must stay above kPacketLimit + 4, because the bounds below subtract in unsigned arithmetic and
  // would wrap.
  constexpr size_t kTicks = 1100;
  for (size_t t = 0; t < kTicks; ++t) ASSERT_TRUE(conference.tick({}, at_ms(1000 + 20 * t)));
  EXPECT_EQ(conference.packets_queued(), MixingConference::kPacketLimit);
  const uint64_t dropped = conference.packets_dropped();
  // One packet a tick, less the few the mixer held back at the start.
  EXPECT_GE(dropped, kTicks - MixingConference::kPacketLimit - 4);
  EXPECT_LE(dropped, kTicks - MixingConference::kPacketLimit);
  // What is left are the newest, in order: the first kept is the one after
  // the last dropped.
  std::vector<uint16_t> sequences;
  while (auto packet = conference.poll_transmit()) {
    EXPECT_EQ(packet->call, 5u);
    sequences.push_back(session_test::read_sent(packet->bytes).sequence);
  }
  ASSERT_EQ(sequences.size(), MixingConference::kPacketLimit);
  // Sequence numbers start at kFirstSequence and rise by one a packet, so if 70 were dropped the
  // first kept would be kFirstSequence + 70. The cast keeps the sum in 16 bits, where sequence
  // numbers wrap.
  EXPECT_EQ(sequences.front(), static_cast<uint16_t>(session_test::kFirstSequence + dropped));
  for (size_t i = 1; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], static_cast<uint16_t>(sequences[i - 1] + 1));
}

// The stream buffer iterators copy raw bytes without skipping whitespace. A file that cannot be
// opened gives an empty vector.
std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Reads four bytes, lowest first: 80 3E 00 00 in hex is 128 + 62 * 256 = 16000. The top byte is
// widened before its shift so that it cannot land in an int's sign bit. The caller must make sure
// that at + 3 is inside the vector.
uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

TEST(LocalConferenceMembers, TheMixIsRecordedToAnOwnerOnlyFileAtTheRateAsked) {
  // The process id keeps test processes running at the same time out of each other's files.
  const auto directory = std::filesystem::temp_directory_path() / ("conference_rec_" + std::to_string(getpid()));
  std::filesystem::create_directories(directory);
  // Under this mask a file created with the usual 0666 would end up as 0644, so finding 0600 later
  // shows that the restriction came from the code that opens the file.
  const mode_t previous = umask(022);
  struct Row {
    uint32_t conference_rate;
    bool ogg_opus;
    uint32_t file_rate;
  };
  // The Opus row expects 48000 and not the conference's 32000, which is not a rate Opus codes at.
  for (const Row row : {Row{16000, false, 16000}, Row{32000, true, 48000}}) {
    SCOPED_TRACE(row.conference_rate);
    auto made = MixingConference::create({0, true, row.conference_rate}, 9);
    ASSERT_TRUE(made);
    auto& conference = **made;
    const auto path = directory / (row.ogg_opus ? "mix.opus" : "mix.wav");
    auto stereo_sink = open_recording_file(path.string());
    ASSERT_TRUE(stereo_sink);
    // The refused start has already been given its sink, so the same path is opened again below
    // for the recording that counts.
    const auto stereo = conference.start_recording(std::move(*stereo_sink), {.stereo = true});
    ASSERT_FALSE(stereo);
    EXPECT_EQ(stereo.error().text(), "a conference is recorded as one mix, in one channel, not in stereo");
    EXPECT_FALSE(conference.recording());
    auto sink = open_recording_file(path.string());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(conference.start_recording(std::move(*sink), {.ogg_opus = row.ogg_opus}));
    // A different path, so that opening it cannot disturb the file being recorded.
    auto again = open_recording_file((directory / "second").string());
    ASSERT_TRUE(again);
    EXPECT_FALSE(conference.start_recording(std::move(*again), {}));
    // One frame repeated on every tick. 440 Hz makes 8.8 cycles in 20 ms, so the tone jumps
    // between frames, which does not matter as only headers and lengths are checked.
    const auto tone = session_test::sine(conference.frame_samples(), 440, 8000, row.conference_rate);
    for (uint64_t t = 0; t < 50; ++t) ASSERT_TRUE(conference.tick(tone, at_ms(1000 + 20 * t)));
    ASSERT_TRUE(conference.recording_duration());
    EXPECT_GT(conference.recording_duration()->as_micros(), 500'000u);
    // The file is read only after this, since the data length near its start depends on every
    // sample recorded.
    ASSERT_TRUE(conference.stop_recording());
    EXPECT_FALSE(conference.stop_recording()) << "nothing runs any more";

    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const auto bytes = file_bytes(path);
    ASSERT_GT(bytes.size(), 64u);
    if (row.ogg_opus) {
      // Built from a range and not a C string, so zero bytes in the file do not cut the search
      // short.
      const std::string text(bytes.begin(), bytes.end());
      EXPECT_EQ(text.substr(0, 4), "OggS");
      const auto head = text.find("OpusHead");
      ASSERT_NE(head, std::string::npos);
      // The eight letters of the marker and a version byte come before the channel count.
      EXPECT_EQ(bytes[head + 9], 1) << "one channel";
      EXPECT_EQ(le32(bytes, head + 12), row.file_rate);
    } else {
      const std::string text(bytes.begin(), bytes.end());
      EXPECT_EQ(text.substr(0, 4), "RIFF");
      const auto format = text.find("fmt ");
      const auto data = text.find("data");
      ASSERT_NE(format, std::string::npos);
      ASSERT_NE(data, std::string::npos);
      // The chunk's name, its size and the format tag take ten bytes, and the low byte of the
      // channel count follows.
      EXPECT_EQ(bytes[format + 10], 1) << "one channel";
      EXPECT_EQ(le32(bytes, format + 12), row.file_rate);
      // One second of 16-bit samples, give or take the mixer's first ticks.
      EXPECT_GT(le32(bytes, data + 4), 16000u * 2 * 9 / 10);
      // 50 ticks of 320 samples at 2 bytes make 32000 bytes. The lower bound is 28800, so at most
      // four whole ticks of 640 bytes may be missing.
      EXPECT_LE(le32(bytes, data + 4), 16000u * 2);
    }
  }
  // The mask belongs to the whole process, so it is put back for the tests that run after this
  // one.
  umask(previous);
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace tavrin::engine
