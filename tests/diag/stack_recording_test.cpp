// The stack recording: its exact text, offsets from the first entry, the text
// rules for data and notes and their failures, and the reader, which gives
// back every input's bytes exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/stack_recording.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::diag {
namespace {

using endpoint::TransportFailure;
using endpoint::TransportInput;
namespace input = endpoint::input;
using util::Duration;
using util::Instant;
using util::SocketAddress;

using ::tavrin::test::addr;
Instant at_us(uint64_t us) { return Instant::from_offset(Duration::from_micros(us)); }

endpoint::SeededRng::Seed counting_seed() {
  endpoint::SeededRng::Seed seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 9);
  return seed;
}

std::string text_of(const FinishedRecording& recording) { return std::string(write_recording(recording).text()); }

TEST(StackRecording, WritesEveryEntryKind) {
  auto recording = StackRecording::start(counting_seed(), "support case 7: one-way audio");
  recording.note_tick(at_us(5'000'000));
  recording.note_input(input::Datagram{addr("192.0.2.1:5060"), addr("198.51.100.2:5062"),
                                       "OPTIONS sip:a SIP/2.0\r\nX: \ttab\\slash\r\n\r\n", 0},
                       at_us(5'001'500));
  recording.note_input(input::Stream{"INVITE sip:b SIP/2.0\r\nVia: SIP/2.0/TCP h", 2}, at_us(6'000'000));
  recording.note_input(input::Stream{"", 2}, at_us(6'000'001));
  recording.note_input(input::Bound{addr("[2001:db8::5]:5061"), addr("[2001:db8::9]:5070"), 3,
                                    sip::TransportProtocol::Tls},
                       at_us(7'000'000));
  recording.note_input(input::Bound{addr("10.0.0.1:5060"), std::nullopt, 4, sip::TransportProtocol::Udp},
                       at_us(7'000'000));
  recording.note_input(input::Closed{2}, at_us(8'000'000));
  recording.note_input(input::Failed{3, TransportFailure::TimedOut}, at_us(4'294'972'296'000'000));
  recording.note_input(input::Failed{4}, at_us(4'294'972'296'000'001));
  auto finished = std::move(recording).take();
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(text_of(*finished),
            "tavrin-recording 3\n"
            "seed 0009121b242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3fc050e17\n"
            "note support case 7: one-way audio\n"
            "+0.000000000 wake\n"
            "+0.001500000 datagram 0 192.0.2.1:5060 198.51.100.2:5062\n"
            "| OPTIONS sip:a SIP/2.0\\r\n"
            "| X: \\ttab\\\\slash\\r\n"
            "| \\r\n"
            "+1.000000000 stream 2\n"
            "| INVITE sip:b SIP/2.0\\r\n"
            "| Via: SIP/2.0/TCP h\n"
            "\\ no line feed at the end\n"
            "+1.000001000 stream 2\n"
            "+2.000000000 bound 3 TLS [2001:db8::5]:5061 [2001:db8::9]:5070\n"
            "+2.000000000 bound 4 UDP 10.0.0.1:5060 -\n"
            "+3.000000000 closed 2\n"
            "+4294972291.000000000 failed 3 timed-out\n"
            "+4294972291.000001000 failed 4 other\n");
}

TEST(StackRecording, EmptyRecordingsAreTheirHeadLines) {
  auto plain = std::move(StackRecording::start(counting_seed(), std::nullopt)).take();
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(text_of(*plain), "tavrin-recording 3\nseed 0009121b242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3fc050e17\n");
  auto noted = std::move(StackRecording::start(counting_seed(), "n\xc3\xa9")).take();
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(text_of(*noted),
            "tavrin-recording 3\nseed 0009121b242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3fc050e17\nnote n\xc3\xa9\n");
}

TEST(StackRecording, NotesThatAreNotOneLineFailTheRecording) {
  for (std::string_view note : {std::string_view(""), std::string_view("a\tb"), std::string_view("a\nb"),
                                std::string_view("a\rb"), std::string_view("\x7f"), std::string_view("c1 \xc2\x85"),
                                std::string_view("bad \xff"), std::string_view("nul\0", 4)}) {
    SCOPED_TRACE(testing::PrintToString(std::string(note)));
    auto recording = StackRecording::start(counting_seed(), note);
    recording.note_tick(at_us(1));
    auto taken = std::move(recording).take();
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().text(), "a note and a cue label are one line of text");
  }
}

TEST(StackRecording, InputThatIsNotTextFailsAtItsFrame) {
  struct Case {
    const char* name;
    std::string bytes;
    bool text;
  };
  const std::vector<Case> cases = {
      {"tab, CR, LF and UTF-8", "a\tb\r\nc\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"NUL", std::string("a\0b", 3), false},
      {"escape", "\x1b[0m", false},
      {"DEL", "\x7f", false},
      {"C1 control", "\xc2\x80", false},
      {"invalid UTF-8", "\xff", false},
      {"truncated sequence", "\xe2\x82", false},
      {"overlong", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"WebSocket frame", std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_recordable_text(c.bytes), c.text);
    auto recording = StackRecording::start(counting_seed(), std::nullopt);
    recording.note_tick(at_us(1));
    recording.note_input(input::Bound{addr("192.0.2.1:5060"), std::nullopt, 1, sip::TransportProtocol::Tcp},
                         at_us(2));
    recording.note_input(input::Stream{c.bytes, 1}, at_us(3));
    recording.note_input(input::Stream{"fine", 1}, at_us(4));
    auto taken = std::move(recording).take();
    EXPECT_EQ(taken.has_value(), c.text);
    if (!c.text) {
      EXPECT_EQ(taken.error().text(), "frame 2 is not text, and a recording is text");
    }
  }
}

// Every input reads back to exactly its bytes, whatever its line feeds.
TEST(StackRecording, ReaderGivesBackEveryInputExactly) {
  const std::vector<std::string> data = {
      "",       "\n",      "\n\n",        "abc",     "abc\n",    "a\r\n",         "a\n\nb",
      "\\",     "\\t\\r",  "\t\r\\\n",    "\r",      "|",        "| not a line\n", "\\ no line feed at the end",
      "x\n\n",  "\n\nx",   "+0.000000000 wake\n",    "caf\xc3\xa9\n"};
  auto recording = StackRecording::start(counting_seed(), "round trip");
  uint64_t us = 0;
  for (const std::string& bytes : data) {
    recording.note_input(input::Datagram{addr("192.0.2.1:1"), addr("[::1]:2"), bytes, 7}, at_us(us += 1001));
    recording.note_input(input::Stream{bytes, 8}, at_us(us += 1));
    recording.note_tick(at_us(us += 999'999'999));
  }
  auto finished = std::move(recording).take();
  ASSERT_TRUE(finished.has_value());
  std::string text = text_of(*finished);
  auto read = read_recording(text);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->seed, finished->seed);
  EXPECT_EQ(read->note, finished->note);
  ASSERT_EQ(read->entries.size(), finished->entries.size());
  for (size_t i = 0; i < read->entries.size(); ++i) {
    SCOPED_TRACE(i);
    const RecordingEntry& a = finished->entries[i];
    const RecordingEntry& b = read->entries[i];
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.transport, b.transport);
    EXPECT_EQ(finished->data_of(a), read->data_of(b));
    EXPECT_EQ(finished->input_of(a).has_value(), read->input_of(b).has_value());
  }
  EXPECT_EQ(text_of(*read), text);
}

TEST(StackRecording, ReaderRefusesWhatIsNotARecording) {
  const std::string head = "tavrin-recording 3\nseed " + std::string(64, 'a') + "\n";
  struct Case {
    const char* name;
    std::string text;
    uint64_t line;
  };
  const std::vector<Case> cases = {
      {"empty", "", 1},
      {"another version", "tavrin-recording 2\nseed " + std::string(64, 'a') + "\n", 1},
      {"short seed", "tavrin-recording 3\nseed abc\n", 2},
      {"upper-case seed", "tavrin-recording 3\nseed " + std::string(64, 'A') + "\n", 2},
      {"no final line feed", head + "+0.000000000 wake", 3},
      {"data outside an entry", head + "| x\n", 3},
      {"data after a wake", head + "+0.000000000 wake\n| x\n", 4},
      {"bad escape", head + "+0.000000000 stream 1\n| \\x\n", 4},
      {"mark without data", head + "+0.000000000 stream 1\n\\ no line feed at the end\n", 4},
      {"unknown kind", head + "+0.000000000 sleep\n", 3},
      {"eight nanosecond digits", head + "+0.00000000 wake\n", 3},
      {"no plus", head + "0.000000000 wake\n", 3},
      {"extra word", head + "+0.000000000 closed 1 2\n", 3},
      {"transport too large", head + "+0.000000000 closed 4294967296\n", 3},
      {"bad address", head + "+0.000000000 datagram 1 host:5060 192.0.2.1:5060\n", 3},
      {"bad protocol", head + "+0.000000000 bound 1 SCTP 192.0.2.1:5060 -\n", 3},
      {"bad reason", head + "+0.000000000 failed 1 exploded\n", 3},
      {"late note", head + "+0.000000000 wake\nnote late\n", 4},
      {"note with a tab", head + "note a\tb\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_recording(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().line, c.line) << read.error().text();
  }
}

}  // namespace
}  // namespace tavrin::diag
