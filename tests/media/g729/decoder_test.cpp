// The decoder on its own: payload splitting, the choice between concealment
// and comfort noise for missing frames, the pitch delay of frames with a
// parity error, the decay of concealed frames, and recovery after arbitrary
// bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "media/g729/decoder.hpp"

namespace tavrin::media::g729 {
namespace {

// A speech frame of near silence (every field mid-range but small gains).
constexpr std::array<uint8_t, 10> kQuietFrame = {0x78, 0x52, 0x80, 0xa0, 0x00, 0xfa, 0xc2, 0x00, 0x07, 0xd6};

// A loud voiced frame: long-delay pitch, large gains.
std::array<uint8_t, 10> loud_frame(uint16_t p1) {
  G729Params p;
  p.l0 = 0;
  p.l1 = 40;
  p.l2 = 7;
  p.l3 = 20;
  p.p1 = p1;
  p.p0 = pitch_parity(p1);
  p.c1 = 0x1234;
  p.s1 = 0xa;
  p.ga1 = 7;
  p.gb1 = 11;
  p.p2 = 17;
  p.c2 = 0x0abc;
  p.s2 = 0x5;
  p.ga2 = 7;
  p.gb2 = 11;
  std::array<uint8_t, 10> bytes;
  pack_speech_frame(p, bytes);
  return bytes;
}

double energy(std::span<const int16_t> samples) {
  double sum = 0;
  for (int16_t s : samples) sum += double(s) * s;
  return sum;
}

TEST(G729Payload, SplitsFramesAndSid) {
  struct Case {
    size_t length;
    size_t capacity;
    size_t samples;
    bool past_speech;
  };
  const Case cases[] = {
      {0, 800, 0, true},     // nothing
      {1, 800, 0, true},     // shorter than a SID frame
      {2, 800, 80, false},   // one SID frame: comfort noise
      {10, 800, 80, true},   // one speech frame
      {12, 800, 160, false}, // a speech frame then a SID frame
      {12, 80, 80, true},    // the SID frame does not fit and is dropped
      {12, 120, 80, true},   // room for one and a half frames: whole frames only
      {25, 800, 160, true},  // two frames; the last 5 bytes ignored
      {23, 800, 160, true},  // remainder 3: ignored
      {30, 160, 160, true},  // three frames, room for two
      {42, 800, 400, false}, // four frames and a SID frame
  };
  for (const Case& c : cases) {
    G729Decoder decoder;
    std::vector<uint8_t> payload(c.length, 0x5a);
    std::vector<int16_t> out(c.capacity, 1234);
    EXPECT_EQ(g729_decode(decoder, payload, out), c.samples) << c.length << " bytes, room " << c.capacity;
    EXPECT_EQ(decoder.past_speech(), c.past_speech) << c.length << " bytes, room " << c.capacity;
    // Nothing beyond the samples reported is written.
    for (size_t i = c.samples; i < out.size(); ++i) ASSERT_EQ(out[i], 1234) << c.length << " at " << i;
  }
}

TEST(G729Payload, SpeechFramesDecodeAsTheirParameters) {
  G729Decoder by_payload;
  G729Decoder by_params;
  std::vector<uint8_t> payload;
  for (uint16_t p1 : {50, 120, 180}) {
    const auto frame = loud_frame(p1);
    payload.insert(payload.end(), frame.begin(), frame.end());
  }
  std::vector<int16_t> out(240);
  ASSERT_EQ(g729_decode(by_payload, payload, out), 240u);
  for (int k = 0; k < 3; ++k) {
    std::array<int16_t, 80> frame_out;
    by_params.speech_frame(unpack_speech_frame(std::span<const uint8_t, 10>(payload.data() + 10 * k, 10)), frame_out);
    EXPECT_TRUE(std::equal(frame_out.begin(), frame_out.end(), out.begin() + 80 * k)) << k;
  }
}

TEST(G729Missing, ConcealsAfterSpeechAndContinuesNoiseAfterSid) {
  G729Decoder decoder;
  std::array<int16_t, 80> out;
  for (int i = 0; i < 5; ++i) g729_unpack(decoder, loud_frame(100), out);
  ASSERT_TRUE(decoder.past_speech());

  // After speech: a lost frame is an erased speech frame.
  G729Decoder copy = decoder;
  std::array<int16_t, 80> missing;
  std::array<int16_t, 80> erased;
  decoder.decode_missing(missing);
  copy.speech_frame(G729Params{}, erased);
  EXPECT_EQ(missing, erased);
  EXPECT_TRUE(decoder.past_speech());

  // A SID frame switches to comfort noise; a lost frame then continues the noise.
  const std::array<uint8_t, 2> sid = {0x12, 0x34};
  std::vector<int16_t> noise(80);
  ASSERT_EQ(g729_decode(decoder, sid, noise), 80u);
  EXPECT_FALSE(decoder.past_speech());
  copy = decoder;
  decoder.decode_missing(missing);
  std::array<int16_t, 80> conceal;
  g729_conceal(copy, conceal);
  EXPECT_EQ(missing, conceal);
  EXPECT_FALSE(decoder.past_speech());
  EXPECT_GT(energy(missing), 0.0);

  // The next speech frame returns to speech.
  g729_unpack(decoder, loud_frame(100), out);
  EXPECT_TRUE(decoder.past_speech());
}

TEST(G729Missing, FirstUntransmittedFrameTakesItsLevelFromTheLastSpeech) {
  // Without any SID frame, comfort noise after loud speech is louder than
  // after quiet speech.
  const auto noise_energy = [](const std::array<uint8_t, 10>& speech) {
    G729Decoder decoder;
    std::array<int16_t, 80> out;
    for (int i = 0; i < 10; ++i) g729_unpack(decoder, speech, out);
    double total = 0;
    for (int i = 0; i < 10; ++i) {
      g729_conceal(decoder, out);
      total += energy(out);
    }
    return total;
  };
  EXPECT_GT(noise_energy(loud_frame(100)), 100 * noise_energy(kQuietFrame));
}

TEST(G729Erasure, ParityErrorUsesTheLastDelay) {
  // A fresh decoder's last delay is 20. A frame whose parity bit is wrong
  // decodes its first subframe at that delay with fraction 0, exactly as the
  // same frame with P1 = 2 (delay 20, fraction 0) and a correct parity bit.
  auto bad = loud_frame(150);
  G729Params p = unpack_speech_frame(bad);
  p.p0 ^= 1;
  pack_speech_frame(p, bad);
  G729Params q = p;
  q.p1 = 2;
  q.p0 = pitch_parity(2);
  std::array<uint8_t, 10> good;
  pack_speech_frame(q, good);

  G729Decoder a;
  G729Decoder b;
  std::array<int16_t, 80> out_a;
  std::array<int16_t, 80> out_b;
  g729_unpack(a, bad, out_a);
  g729_unpack(b, good, out_b);
  EXPECT_EQ(out_a, out_b);
  // Both then hold the second subframe's delay as the last delay: an erased
  // frame continues identically.
  a.decode_missing(out_a);
  b.decode_missing(out_b);
  EXPECT_EQ(out_a, out_b);
  // The same frame with its parity right decodes differently.
  G729Decoder c;
  g729_unpack(c, loud_frame(150), out_b);
  G729Decoder d;
  g729_unpack(d, bad, out_a);
  EXPECT_NE(out_a, out_b);
}

TEST(G729Erasure, ConcealedFramesDecay) {
  G729Decoder decoder;
  std::array<int16_t, 80> out;
  for (int i = 0; i < 20; ++i) g729_unpack(decoder, loud_frame(60), out);
  const double loud = energy(out);
  ASSERT_GT(loud, 1e6);
  std::vector<double> energies;
  for (int i = 0; i < 60; ++i) {
    decoder.decode_missing(out);
    energies.push_back(energy(out));
  }
  // Per subframe the pitch gain falls by 0.9 and the code gain by 0.98 with the
  // predicted energy sinking: after 60 frames the output has all but vanished.
  EXPECT_LT(energies.back(), loud * 1e-4);
  EXPECT_LT(energies[59], energies[10]);
  EXPECT_LT(energies[30], energies[5]);
}

TEST(G729Robustness, ArbitraryBytesThenRecovery) {
  // Property: any bytes decode without fault to the announced number of
  // samples, and afterwards a run of ordinary frames brings the decoder back
  // to what a fresh decoder produces from the same frames: within one step
  // of the output from the 100th frame on.
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 20; ++trial) {
    G729Decoder hit;
    for (int n = 0; n < 100; ++n) {
      std::vector<uint8_t> payload(rng() % 45);
      for (auto& b : payload) b = static_cast<uint8_t>(rng());
      if (rng() % 4 == 0 && !payload.empty()) std::fill(payload.begin(), payload.end(), rng() % 2 ? 0xff : 0x00);
      std::vector<int16_t> out(rng() % 500);
      const size_t frames = std::min(payload.size() / 10, out.size() / 80);
      size_t expected = frames * 80;
      if (payload.size() % 10 == 2 && frames == payload.size() / 10 && out.size() >= expected + 80) expected += 80;
      ASSERT_EQ(g729_decode(hit, payload, out), expected);
      if (rng() % 8 == 0) {
        std::array<int16_t, 80> missing;
        hit.decode_missing(missing);
      }
    }
    G729Decoder fresh;
    std::array<int16_t, 80> a;
    std::array<int16_t, 80> b;
    int largest = 0;  // the largest difference from frame 100 on
    int identical = 0;
    for (int frame = 0; frame < 300; ++frame) {
      const auto& bytes = frame % 7 == 3 ? loud_frame(90) : kQuietFrame;
      g729_unpack(hit, bytes, a);
      g729_unpack(fresh, bytes, b);
      if (frame < 100) continue;
      identical += a == b;
      for (int i = 0; i < 80; ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    }
    // What remains is at most a rounding step left circulating in the output
    // filter's 32-bit memory.
    EXPECT_LE(largest, 1) << "trial " << trial;
    EXPECT_GT(identical, 150) << "trial " << trial;
  }
}

}  // namespace
}  // namespace tavrin::media::g729
