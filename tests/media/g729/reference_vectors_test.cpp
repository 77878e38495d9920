// The ITU-T G.729 test vectors, byte for byte: the Annex A coder turns each
// input (.IN) into its bit stream (.BIT) and the decoder each bit stream into
// its output (.PST); the Annex A+B coder turns tstseqN.bin into tstseqNa.bit
// and the decoder tstseqNa.bit, tstseq5.bit and tstseq6.bit into their .out.
//
// Files are 16-bit little-endian words. A bit stream is the ITU serial format:
// per 10 ms frame a sync word (0x6B21), a length word (80 for speech, 16 for a
// SID frame, 0 for a frame not transmitted) and one word per bit (0x007F for
// 0, 0x0081 for 1). A frame with a zero bit word or another sync word is
// erased.
//
// The 15 short vectors (under 4 s of audio each) run in every build. The 12
// long ones (LSP, PITCH, SPEECH, tstseq1, 3 and 4: 8 to 38 s each) skip
// under the sanitizers, where they take from 6 s to half a minute on a busy
// machine, and run in the Release build.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "media/g729/decoder.hpp"
#include "media/g729/encoder.hpp"

namespace tavrin::media::g729 {
namespace {

constexpr uint16_t kSyncWord = 0x6B21;
constexpr uint16_t kBitZero = 0x007F;
constexpr uint16_t kBitOne = 0x0081;

// GCC defines __SANITIZE_ADDRESS__ in the sanitizer build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::vector<uint16_t> read_words(const std::string& name) {
  std::ifstream file(std::string(TAVRIN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file.is_open()) << name;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<uint16_t> words(bytes.size() / 2);
  for (size_t i = 0; i < words.size(); ++i) {
    words[i] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  }
  return words;
}

// One frame of a serial bit stream.
struct SerialFrame {
  bool erased = false;
  std::vector<uint16_t> bits;  // 0 or 1 each
};

// Splits a serial bit stream into frames; nothing when a frame runs past the end.
std::optional<std::vector<SerialFrame>> read_serial(std::span<const uint16_t> words) {
  std::vector<SerialFrame> frames;
  size_t at = 0;
  while (at < words.size()) {
    if (at + 2 > words.size() || at + 2 + words[at + 1] > words.size()) return std::nullopt;
    SerialFrame frame;
    frame.erased = words[at] != kSyncWord;
    for (uint16_t w : words.subspan(at + 2, words[at + 1])) {
      frame.erased = frame.erased || w == 0;
      frame.bits.push_back(w == kBitOne ? 1 : 0);
    }
    at += 2 + words[at + 1];
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Bits, most significant first, into bytes.
template <size_t N>
std::array<uint8_t, N> pack_bits(std::span<const uint16_t> bits) {
  std::array<uint8_t, N> bytes{};
  for (size_t i = 0; i < bits.size() && i < 8 * N; ++i) bytes[i / 8] |= static_cast<uint8_t>(bits[i] << (7 - i % 8));
  return bytes;
}

std::vector<uint16_t> encode_serial(std::span<const int16_t> samples, bool annex_b) {
  G729Encoder encoder = annex_b ? G729Encoder() : G729Encoder::without_annex_b();
  std::vector<uint16_t> words;
  for (size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
    const G729EncodedFrame frame = encoder.encode_frame(samples.subspan(at).first<kFrame>());
    const std::span<const uint8_t> payload = frame.payload();
    words.push_back(kSyncWord);
    words.push_back(static_cast<uint16_t>(8 * payload.size()));
    for (size_t i = 0; i < 8 * payload.size(); ++i) words.push_back(payload[i / 8] >> (7 - i % 8) & 1 ? kBitOne : kBitZero);
  }
  return words;
}

// How many frames of each kind a bit stream holds.
struct FrameCounts {
  size_t speech = 0, sid = 0, untransmitted = 0, erased = 0;
  bool operator==(const FrameCounts&) const = default;
};
std::ostream& operator<<(std::ostream& out, const FrameCounts& c) {
  return out << c.speech << " speech, " << c.sid << " SID, " << c.untransmitted << " not transmitted, " << c.erased
             << " erased";
}
FrameCounts count_frames(std::span<const SerialFrame> frames) {
  FrameCounts counts;
  for (const SerialFrame& frame : frames) {
    if (frame.erased) {
      ++counts.erased;
    } else if (frame.bits.size() == 8 * kSpeechFrameBytes) {
      ++counts.speech;
    } else if (frame.bits.size() == 8 * kSidFrameBytes) {
      ++counts.sid;
    } else {
      ++counts.untransmitted;
    }
  }
  return counts;
}

std::vector<uint16_t> decode_serial(std::span<const SerialFrame> frames) {
  G729Decoder decoder;
  std::vector<uint16_t> out;
  std::array<int16_t, kFrame> pcm{};
  for (const SerialFrame& frame : frames) {
    if (frame.erased) {
      decoder.decode_missing(pcm);
    } else if (frame.bits.size() == 8 * kSpeechFrameBytes) {
      g729_unpack(decoder, pack_bits<kSpeechFrameBytes>(frame.bits), pcm);
    } else if (frame.bits.size() == 8 * kSidFrameBytes) {
      decoder.noise_frame(read_sid_word(pack_bits<kSidFrameBytes>(frame.bits)), pcm);
    } else {
      decoder.noise_frame(std::nullopt, pcm);
    }
    for (int16_t s : pcm) out.push_back(static_cast<uint16_t>(s));
  }
  return out;
}

// Where two files differ, as text for a failure message; empty when they
// are equal.
std::string first_difference(std::span<const uint16_t> got, std::span<const uint16_t> expected) {
  if (std::ranges::equal(got, expected)) return {};
  const size_t at = static_cast<size_t>(std::ranges::mismatch(got, expected).in1 - got.begin());
  return "lengths " + std::to_string(got.size()) + " and " + std::to_string(expected.size()) +
         " words; first difference at word " + std::to_string(at);
}

enum class Stage { Encode, Decode };

struct VectorCase {
  const char* input;
  const char* expected;
  Stage stage;
  bool annex_b;
  // Frames in the bit stream: speech, SID, not transmitted, erased.
  FrameCounts frames;
};

void run_vector(const VectorCase& c) {
  SCOPED_TRACE(testing::Message() << (c.stage == Stage::Encode ? "coder " : "decoder ") << c.input << " -> "
                                  << c.expected);
  const std::vector<uint16_t> input = read_words(c.input);
  const std::vector<uint16_t> expected = read_words(c.expected);
  ASSERT_FALSE(input.empty());
  ASSERT_FALSE(expected.empty());
  const std::optional<std::vector<SerialFrame>> stream =
      read_serial(c.stage == Stage::Encode ? std::span<const uint16_t>(expected) : std::span<const uint16_t>(input));
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(count_frames(*stream), c.frames);
  if (c.stage == Stage::Encode) {
    std::vector<int16_t> samples(input.size());
    std::ranges::transform(input, samples.begin(), [](uint16_t w) { return static_cast<int16_t>(w); });
    EXPECT_EQ(first_difference(encode_serial(samples, c.annex_b), expected), "");
  } else {
    EXPECT_EQ(first_difference(decode_serial(*stream), expected), "");
  }
}

// The frame counts were read from the files apart from this reader: every
// Annex A stream is speech frames but for its erasures; the Annex A+B ones mix
// speech, SID and untransmitted frames, and tstseq6.bit has an erased SID
// frame and a frame with a wrong sync word.
const VectorCase kShortVectors[] = {
    {"annex-a/ALGTHM.IN", "annex-a/ALGTHM.BIT", Stage::Encode, false, {35, 0, 0, 0}},
    {"annex-a/FIXED.IN", "annex-a/FIXED.BIT", Stage::Encode, false, {120, 0, 0, 0}},
    {"annex-a/TAME.IN", "annex-a/TAME.BIT", Stage::Encode, false, {128, 0, 0, 0}},
    {"annex-a/TEST.IN", "annex-a/TEST.BIT", Stage::Encode, false, {176, 0, 0, 0}},
    {"annex-a/ALGTHM.BIT", "annex-a/ALGTHM.PST", Stage::Decode, false, {35, 0, 0, 0}},
    {"annex-a/ERASURE.BIT", "annex-a/ERASURE.PST", Stage::Decode, false, {240, 0, 0, 60}},
    {"annex-a/FIXED.BIT", "annex-a/FIXED.PST", Stage::Decode, false, {120, 0, 0, 0}},
    {"annex-a/OVERFLOW.BIT", "annex-a/OVERFLOW.PST", Stage::Decode, false, {383, 0, 0, 1}},
    {"annex-a/PARITY.BIT", "annex-a/PARITY.PST", Stage::Decode, false, {300, 0, 0, 0}},
    {"annex-a/TAME.BIT", "annex-a/TAME.PST", Stage::Decode, false, {128, 0, 0, 0}},
    {"annex-a/TEST.BIT", "annex-a/TEST.pst", Stage::Decode, false, {176, 0, 0, 0}},
    {"annex-ab/tstseq2.bin", "annex-ab/tstseq2a.bit", Stage::Encode, true, {130, 13, 130, 0}},
    {"annex-ab/tstseq2a.bit", "annex-ab/tstseq2a.out", Stage::Decode, true, {130, 13, 130, 0}},
    {"annex-ab/tstseq5.bit", "annex-ab/tstseq5a.out", Stage::Decode, true, {45, 1, 0, 0}},
    {"annex-ab/tstseq6.bit", "annex-ab/tstseq6a.out", Stage::Decode, true, {74, 6, 18, 2}},
};

const VectorCase kLongVectors[] = {
    {"annex-a/LSP.IN", "annex-a/LSP.BIT", Stage::Encode, false, {2232, 0, 0, 0}},
    {"annex-a/PITCH.IN", "annex-a/PITCH.BIT", Stage::Encode, false, {1835, 0, 0, 0}},
    {"annex-a/SPEECH.IN", "annex-a/SPEECH.BIT", Stage::Encode, false, {3750, 0, 0, 0}},
    {"annex-a/LSP.BIT", "annex-a/LSP.PST", Stage::Decode, false, {2232, 0, 0, 0}},
    {"annex-a/PITCH.BIT", "annex-a/PITCH.PST", Stage::Decode, false, {1835, 0, 0, 0}},
    {"annex-a/SPEECH.BIT", "annex-a/SPEECH.PST", Stage::Decode, false, {3750, 0, 0, 0}},
    {"annex-ab/tstseq1.bin", "annex-ab/tstseq1a.bit", Stage::Encode, true, {485, 85, 428, 0}},
    {"annex-ab/tstseq3.bin", "annex-ab/tstseq3a.bit", Stage::Encode, true, {302, 79, 475, 0}},
    {"annex-ab/tstseq4.bin", "annex-ab/tstseq4a.bit", Stage::Encode, true, {472, 62, 266, 0}},
    {"annex-ab/tstseq1a.bit", "annex-ab/tstseq1a.out", Stage::Decode, true, {485, 85, 428, 0}},
    {"annex-ab/tstseq3a.bit", "annex-ab/tstseq3a.out", Stage::Decode, true, {302, 79, 475, 0}},
    {"annex-ab/tstseq4a.bit", "annex-ab/tstseq4a.out", Stage::Decode, true, {472, 62, 266, 0}},
};

// Runs every vector of a table; returns how many ran.
size_t run_vectors(std::span<const VectorCase> table) {
  size_t handled = 0;
  for (const VectorCase& c : table) {
    run_vector(c);
    ++handled;
  }
  return handled;
}

TEST(G729ReferenceVectors, ShortVectorsAreReproducedByteForByte) {
  EXPECT_EQ(run_vectors(kShortVectors), 15u);
}

TEST(G729ReferenceVectors, LongVectorsAreReproducedByteForByte) {
  if (kSanitized) GTEST_SKIP() << "the long vectors run outside the sanitizer build (too slow under it)";
  EXPECT_EQ(run_vectors(kLongVectors), 12u);
}

}  // namespace
}  // namespace tavrin::media::g729
