// The G.729 encoder on its own: the block and buffer rules of g729_encode,
// determinism, extreme input, the Annex B frame sequence of digital silence
// and of speech onsets, and the quality of its round trip through our decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "bcg729_peer.hpp"
#include "media/g729/decoder.hpp"
#include "media/g729/encoder.hpp"

namespace tavrin::media::g729 {
namespace {

using Kind = G729EncodedFrame::Kind;

std::vector<Kind> kinds(G729Encoder& encoder, const std::vector<int16_t>& samples) {
  std::vector<Kind> out;
  for (size_t at = 0; at + 80 <= samples.size(); at += 80) {
    out.push_back(encoder.encode_frame(std::span<const int16_t, 80>(samples.data() + at, 80)).kind);
  }
  return out;
}

TEST(G729Encoder, EncodeCodesWholeBlocksThatFit) {
  const auto audio = test::speech_like(320, 9000, 1);
  uint8_t out[40] = {};

  struct Case {
    size_t samples, room, expected;
  };
  for (const Case c : {Case{159, 20, 10}, Case{160, 15, 10}, Case{79, 40, 0}, Case{320, 9, 0}, Case{320, 40, 40}}) {
    G729Encoder encoder = G729Encoder::without_annex_b();
    EXPECT_EQ(g729_encode(encoder, std::span(audio.data(), c.samples), std::span(out, c.room)), c.expected)
        << c.samples << " samples, " << c.room << " bytes";
  }

  // A block that found no room never reaches the encoder: coding continues
  // from the state after the blocks that were coded.
  G729Encoder cut = G729Encoder::without_annex_b();
  G729Encoder whole = G729Encoder::without_annex_b();
  uint8_t a[20], b[20];
  ASSERT_EQ(g729_encode(cut, std::span(audio.data(), 160), std::span(a, 15)), 10u);
  ASSERT_EQ(g729_encode(cut, std::span(audio.data() + 80, 80), std::span(a + 10, 10)), 10u);
  ASSERT_EQ(g729_encode(whole, std::span(audio.data(), 160), std::span(b, 20)), 20u);
  EXPECT_TRUE(std::equal(a, a + 20, b));
}

TEST(G729Encoder, SameInputSameBytesAndExtremesCode) {
  const auto inputs = {test::speech_like(8000, 12000, 3), test::clipped(4000), std::vector<int16_t>(800, 0),
                       std::vector<int16_t>(800, -32768)};
  for (const auto& input : inputs) {
    G729Encoder one = G729Encoder::without_annex_b();
    G729Encoder two = G729Encoder::without_annex_b();
    std::vector<uint8_t> a(input.size() / 8), b(input.size() / 8);
    ASSERT_EQ(g729_encode(one, input, a), a.size());
    ASSERT_EQ(g729_encode(two, input, b), b.size());
    EXPECT_EQ(a, b);
  }
  // A full-scale square wave: every block still a 10-byte frame.
  std::vector<int16_t> square(4000);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 20) % 2 ? 32767 : -32767;
  G729Encoder encoder = G729Encoder::without_annex_b();
  for (const Kind k : kinds(encoder, square)) EXPECT_EQ(k, Kind::Speech);
}

TEST(G729Encoder, DigitalSilenceGivesSidThenNothing) {
  G729Encoder encoder;
  const auto k = kinds(encoder, std::vector<int16_t>(8000, 0));
  ASSERT_EQ(k.size(), 100u);
  EXPECT_EQ(k[0], Kind::Sid);
  for (size_t i = 1; i < k.size(); ++i) EXPECT_EQ(k[i], Kind::NoTransmission) << "frame " << i;
  // Without Annex B the same silence is coded frame by frame.
  G729Encoder plain = G729Encoder::without_annex_b();
  for (const Kind kind : kinds(plain, std::vector<int16_t>(800, 0))) EXPECT_EQ(kind, Kind::Speech);
}

TEST(G729Encoder, SidFrameLayout) {
  G729Encoder encoder;
  const int16_t silence[80] = {};
  const G729EncodedFrame sid = encoder.encode_frame(silence);
  ASSERT_EQ(sid.kind, Kind::Sid);
  ASSERT_EQ(sid.payload().size(), 2u);
  EXPECT_EQ(sid.payload()[1] & 1, 0);  // the last bit is always 0
  uint8_t out[30];
  G729Encoder again;
  // Room counts 10 bytes per block whatever the block yields.
  EXPECT_EQ(g729_encode(again, std::vector<int16_t>(240, 0), std::span(out, 30)), 2u);
}

TEST(G729Encoder, SpeechOnsetAfterSilenceIsSentAsSpeech) {
  // Silence long enough to settle the detector, then speech starting at
  // different points of a block. A frame codes the last 40 samples of the
  // previous block and the first 40 of its own (the rest is look-ahead): the
  // first frame whose coded samples hold speech is sent as speech, and speech
  // is not cut while it lasts.
  for (const size_t onset : {0u, 17u, 40u, 79u}) {
    std::vector<int16_t> input(8000 * 2 + onset, 0);
    const auto speech = test::speech_like(8000, 16000, 8);
    // Start the speech inside a syllable, not in one of its pauses.
    input.insert(input.end(), speech.begin() + 400, speech.begin() + 3000);
    G729Encoder encoder;
    const auto k = kinds(encoder, input);
    const size_t first = (8000 * 2 + onset + 40) / 80;
    EXPECT_NE(k[first - 2], Kind::Speech) << "onset " << onset;
    for (size_t i = first + 1; i < first + 20; ++i) EXPECT_EQ(k[i], Kind::Speech) << "onset " << onset << " frame " << i;
    EXPECT_EQ(k[first], Kind::Speech) << "onset " << onset;
  }
}

TEST(G729Encoder, FirstInactiveFrameAfterSpeechSendsSid) {
  std::vector<int16_t> input = test::speech_like(8000, 16000, 9);
  input.resize(8000 * 2, 0);  // a second of digital silence after the speech
  G729Encoder encoder;
  const auto k = kinds(encoder, input);
  size_t last_speech = 0;
  for (size_t i = 0; i < k.size(); ++i) {
    if (k[i] == Kind::Speech) last_speech = i;
  }
  ASSERT_LT(last_speech + 3, k.size());
  EXPECT_EQ(k[last_speech + 1], Kind::Sid);
  EXPECT_EQ(k[last_speech + 2], Kind::NoTransmission);
  EXPECT_EQ(k[last_speech + 3], Kind::NoTransmission);
}

}  // namespace
}  // namespace tavrin::media::g729
