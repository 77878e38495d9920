// The decoder against bcg729, an independent G.729 Annex A/B coder. bcg729
// encodes varied audio, with and without its voice activity detection (so
// that SID frames and untransmitted frames occur), and both decoders decode
// the stream.
//
// bcg729 is not bit-exact with the Recommendation's fixed-point reference,
// which this decoder follows operator for operator: it rounds where the
// reference truncates (the code gain is the clearest case, shown by
// CodeGainTruncatesAsTheReference below) and computes its comfort-noise
// excitation with its own rounding. The two outputs therefore agree closely,
// not sample for sample: the tests bound the difference in speech frames by
// a signal-to-difference ratio per kind of audio and the comfort-noise level
// by a fraction of a decibel.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bcg729_peer.hpp"
#include "media/g729/decoder.hpp"
#include "support/peers.hpp"

namespace tavrin::media::g729 {
namespace {

using test::CodedFrame;

struct SignalCase {
  std::string name;
  std::vector<int16_t> samples;
  double min_snr_db;  // over speech frames
};

std::vector<SignalCase> signal_cases() {
  return {
      {"speech", test::speech_like(8000 * 6, 12000, 1), 24},
      {"loud_speech", test::speech_like(8000 * 4, 30000, 2), 24},
      {"tones", test::tone_sweep(12000), 30},
      {"clipped", test::clipped(8000 * 2), 24},
      {"noise", test::white_noise(8000 * 3, 2000, 9), 38},
      {"speech_pauses_noise",
       test::concat({test::speech_like(8000 * 2, 9000, 4), test::white_noise(8000 * 2, 200, 5),
                     std::vector<int16_t>(8000, 0), test::speech_like(8000 * 2, 9000, 6),
                     test::white_noise(8000 * 2, 2000, 7)}),
       24},
      // At a few steps of amplitude the rounding differences are the signal's size.
      {"quiet_speech", test::speech_like(8000 * 4, 300, 3), 7},
      {"low_noise", test::white_noise(8000 * 3, 40, 9), 16},
  };
}

#if TAVRIN_HAVE_BCG729
std::vector<CodedFrame> encode(const std::vector<int16_t>& samples, bool vad) {
  test::Bcg729Encoder encoder(vad);
  std::vector<CodedFrame> frames;
  for (size_t at = 0; at + 80 <= samples.size(); at += 80) {
    frames.push_back(encoder.encode(std::span<const int16_t, 80>(samples.data() + at, 80)));
  }
  return frames;
}

struct Comparison {
  double speech_energy = 0;
  double speech_difference = 0;
  double noise_energy_peer = 0;
  double noise_energy_ours = 0;
  size_t noise_frames = 0;
  double snr_db() const { return 10 * std::log10((speech_energy + 1) / (speech_difference + 1)); }
  double noise_level_db() const { return 10 * std::log10((noise_energy_ours + 1) / (noise_energy_peer + 1)); }
};

Comparison compare(const std::vector<CodedFrame>& frames) {
  test::Bcg729Decoder peer;
  G729Decoder ours;
  Comparison c;
  for (const CodedFrame& frame : frames) {
    int16_t expected[80];
    int16_t got[80];
    peer.decode(frame, expected);
    if (frame.empty()) {
      ours.decode_missing(got);
    } else {
      EXPECT_EQ(g729_decode(ours, frame, got), 80u);
    }
    for (int i = 0; i < 80; ++i) {
      if (frame.size() == 10) {
        c.speech_energy += double(expected[i]) * expected[i];
        c.speech_difference += double(expected[i] - got[i]) * (expected[i] - got[i]);
      } else {
        c.noise_energy_peer += double(expected[i]) * expected[i];
        c.noise_energy_ours += double(got[i]) * got[i];
      }
    }
    c.noise_frames += frame.size() != 10;
  }
  return c;
}
#endif

TEST(G729DecoderPeer, CloseToBcg729OnVariedAudio) {
  if (!test::kHaveBcg729) TAVRIN_PEER_MISSING("bcg729 (libbcg729-dev) is not installed");
#if TAVRIN_HAVE_BCG729
  size_t noise_frames = 0;
  for (const SignalCase& c : signal_cases()) {
    for (bool vad : {false, true}) {
      const std::string label = c.name + (vad ? " with VAD" : "");
      const Comparison result = compare(encode(c.samples, vad));
      EXPECT_GE(result.snr_db(), c.min_snr_db) << label;
      noise_frames += result.noise_frames;
      // Comfort noise: the same level, where there is a level to speak of.
      if (result.noise_frames > 0 && result.noise_energy_peer > 100.0 * 100.0 * 80 * result.noise_frames) {
        EXPECT_NEAR(result.noise_level_db(), 0.0, 0.5) << label;
      }
      if (!vad) {
        EXPECT_EQ(result.noise_frames, 0u) << label;
      }
    }
  }
  EXPECT_GT(noise_frames, 200u);  // the VAD runs produced SID and untransmitted frames
#endif
}

TEST(G729DecoderPeer, SilenceDecodesToSilence) {
  if (!test::kHaveBcg729) TAVRIN_PEER_MISSING("bcg729 (libbcg729-dev) is not installed");
#if TAVRIN_HAVE_BCG729
  // Digital silence with VAD: a SID frame, then nothing; both decoders stay silent.
  const auto frames = encode(std::vector<int16_t>(8000, 0), true);
  const Comparison result = compare(frames);
  EXPECT_EQ(result.noise_frames, frames.size());
  EXPECT_EQ(result.noise_energy_peer, 0.0);
  EXPECT_EQ(result.noise_energy_ours, 0.0);
#endif
}

TEST(G729DecoderPeer, CodeGainTruncatesAsTheReference) {
  if (!test::kHaveBcg729) TAVRIN_PEER_MISSING("bcg729 (libbcg729-dev) is not installed");
#if TAVRIN_HAVE_BCG729
  // The frame bcg729 makes of digital silence without VAD. In its second
  // subframe the reference arithmetic gives a code gain of 1.83 in Q1, which
  // it truncates to 1: the four unit pulses scaled by it round to an
  // excitation of zero, and the subframe is silent. bcg729 keeps a gain of 2
  // and plays the pulses. The first subframe (gain 2.06) agrees.
  const auto frames = encode(std::vector<int16_t>(800, 0), false);
  ASSERT_EQ(frames[0], (CodedFrame{0x78, 0x52, 0x80, 0xa0, 0x00, 0xfa, 0xc2, 0x00, 0x07, 0xd6}));
  test::Bcg729Decoder peer;
  G729Decoder ours;
  int16_t expected[80];
  int16_t got[80];
  peer.decode(frames[0], expected);
  ASSERT_EQ(g729_decode(ours, frames[0], got), 80u);
  EXPECT_TRUE(std::equal(expected, expected + 40, got));
  bool peer_plays = false;
  bool ours_silent = true;
  for (int i = 40; i < 44; ++i) {
    peer_plays |= expected[i] != 0;
    ours_silent &= got[i] == 0;
  }
  EXPECT_TRUE(peer_plays);
  EXPECT_TRUE(ours_silent);
#endif
}

TEST(G729DecoderPeer, RecoversFromArbitraryBytesOnRealSpeech) {
  if (!test::kHaveBcg729) TAVRIN_PEER_MISSING("bcg729 (libbcg729-dev) is not installed");
#if TAVRIN_HAVE_BCG729
  // Property: after any bytes, decoding a real speech stream converges on
  // what a fresh decoder makes of it: the LSF and gain predictors forget in
  // four frames, the rest fades with the excitation and filter memories.
  const auto frames = encode(test::speech_like(8000 * 4, 12000, 11), false);
  uint32_t seed = 5;
  for (int trial = 0; trial < 10; ++trial) {
    G729Decoder hit;
    for (int n = 0; n < 50; ++n) {
      std::vector<uint8_t> junk(10 * (1 + n % 3) + (n % 5 == 0 ? 2 : 0));
      for (auto& b : junk) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
      }
      std::vector<int16_t> out(400);
      g729_decode(hit, junk, out);
    }
    G729Decoder fresh;
    double energy = 0;
    double difference = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
      int16_t a[80];
      int16_t b[80];
      g729_decode(hit, frames[k], a);
      g729_decode(fresh, frames[k], b);
      if (k < 50) continue;  // half a second to forget
      for (int i = 0; i < 80; ++i) {
        energy += double(b[i]) * b[i];
        difference += double(a[i] - b[i]) * (a[i] - b[i]);
      }
    }
    EXPECT_GT(10 * std::log10(energy / (difference + 1)), 60.0) << "trial " << trial;
  }
#endif
}

}  // namespace
}  // namespace tavrin::media::g729
