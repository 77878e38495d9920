// The encoder against bcg729, an independent G.729 Annex A/B coder, on varied
// audio. bcg729 is not bit-exact with the Recommendation's fixed-point
// reference, which this encoder follows operator for operator: it rounds the
// code gain where the reference truncates (see decoder_peer_test.cpp), and its
// LSF quantiser weighs the first LSF more heavily than the reference's
// weights (on digital silence the second frame's lower second-stage index is
// 7 by the reference's weighted distance, 21 in bcg729; fed bcg729's own
// index history, the reference weights reproduce its other choices on those
// frames, and a heavier first weight reproduces all of them). From the
// first such frame each coder's memories carry its own history, so the
// streams agree on their first frames only. What must hold is the quality:
// our stream, decoded by either decoder, stays within a stated segmental SNR
// of bcg729's own round trip; our SID frames decode in bcg729 to comfort
// noise at the level of the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bcg729_peer.hpp"
#include "media/g729/decoder.hpp"
#include "media/g729/encoder.hpp"
#include "support/peers.hpp"

namespace tavrin::media::g729 {
namespace {

using test::CodedFrame;

std::vector<CodedFrame> encode_ours(const std::vector<int16_t>& samples, bool vad) {
  G729Encoder encoder = vad ? G729Encoder() : G729Encoder::without_annex_b();
  std::vector<CodedFrame> frames;
  for (size_t at = 0; at + 80 <= samples.size(); at += 80) {
    const auto frame = encoder.encode_frame(std::span<const int16_t, 80>(samples.data() + at, 80));
    const auto bytes = frame.payload();
    frames.emplace_back(bytes.begin(), bytes.end());
  }
  return frames;
}

std::vector<int16_t> decode_ours(const std::vector<CodedFrame>& frames) {
  G729Decoder decoder;
  std::vector<int16_t> out(frames.size() * 80);
  for (size_t k = 0; k < frames.size(); ++k) {
    const std::span<int16_t, 80> slot(out.data() + 80 * k, 80);
    if (frames[k].empty()) {
      decoder.decode_missing(slot);
    } else {
      EXPECT_EQ(g729_decode(decoder, frames[k], slot), 80u);
    }
  }
  return out;
}

// Segmental SNR (dB) of decoded audio against the input, which the codec
// delays by 40 samples: the mean over 10 ms segments whose input is above
// -50 dBFS of the per-segment SNR, each bounded to [-10, 40] dB.
double segmental_snr(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded) {
  constexpr size_t kDelay = 40;
  double total = 0;
  int segments = 0;
  for (size_t at = 0; at + 80 + kDelay <= decoded.size() && at + 80 <= input.size(); at += 80) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < 80; ++i) {
      const double x = input[at + i];
      const double y = decoded[at + i + kDelay];
      signal += x * x;
      noise += (x - y) * (x - y);
    }
    if (signal < 80.0 * 100.0) continue;
    total += std::clamp(10 * std::log10(signal / (noise + 1)), -10.0, 40.0);
    ++segments;
  }
  return segments == 0 ? 0.0 : total / segments;
}

// How far (dB of segmental SNR) our round trip may fall below bcg729's.
constexpr double kSnrMargin = 1.0;

struct SignalCase {
  std::string name;
  std::vector<int16_t> samples;
};

std::vector<SignalCase> signal_cases() {
  return {
      {"speech", test::speech_like(8000 * 6, 12000, 1)},
      {"loud_speech", test::speech_like(8000 * 4, 30000, 2)},
      {"tones", test::tone_sweep(12000)},
      {"clipped", test::clipped(8000 * 2)},
      {"noise", test::white_noise(8000 * 3, 2000, 9)},
      {"speech_pauses_noise",
       test::concat({test::speech_like(8000 * 2, 9000, 4), test::white_noise(8000 * 2, 200, 5),
                     std::vector<int16_t>(8000, 0), test::speech_like(8000 * 2, 9000, 6),
                     test::white_noise(8000 * 2, 2000, 7)})},
      {"quiet_speech", test::speech_like(8000 * 4, 300, 3)},
      {"low_noise", test::white_noise(8000 * 3, 40, 9)},
  };
}

#if TAVRIN_HAVE_BCG729
std::vector<CodedFrame> encode_peer(const std::vector<int16_t>& samples, bool vad) {
  test::Bcg729Encoder encoder(vad);
  std::vector<CodedFrame> frames;
  for (size_t at = 0; at + 80 <= samples.size(); at += 80) {
    frames.push_back(encoder.encode(std::span<const int16_t, 80>(samples.data() + at, 80)));
  }
  return frames;
}

std::vector<int16_t> decode_peer(const std::vector<CodedFrame>& frames) {
  test::Bcg729Decoder decoder;
  std::vector<int16_t> out(frames.size() * 80);
  for (size_t k = 0; k < frames.size(); ++k) {
    decoder.decode(frames[k], std::span<int16_t, 80>(out.data() + 80 * k, 80));
  }
  return out;
}
#endif

TEST(G729EncoderPeer, RoundTripsAsWellAsBcg729OnVariedAudio) {
  if (!test::kHaveBcg729) TAVRIN_PEER_MISSING("bcg729 (libbcg729-dev) is not installed");
#if TAVRIN_HAVE_BCG729
  size_t frames_total = 0;
  size_t frames_equal = 0;
  for (const SignalCase& c : signal_cases()) {
    const auto ours = encode_ours(c.samples, false);
    const auto peers = encode_peer(c.samples, false);
    ASSERT_EQ(ours.size(), peers.size());
    for (size_t k = 0; k < ours.size(); ++k) {
      ASSERT_EQ(ours[k].size(), 10u) << c.name << " frame " << k;
      frames_equal += ours[k] == peers[k];
    }
    frames_total += ours.size();

    const double reference = segmental_snr(c.samples, decode_peer(peers));
    const double ours_by_peer = segmental_snr(c.samples, decode_peer(ours));
    const double ours_by_ours = segmental_snr(c.samples, decode_ours(ours));
    EXPECT_GE(ours_by_peer, reference - kSnrMargin) << c.name;
    EXPECT_GE(ours_by_ours, reference - kSnrMargin) << c.name;
  }
  // The streams start equal and part where bcg729's rounding first differs;
  // from there each coder's memories carry its own history.
  EXPECT_GT(frames_equal, 0u);
  RecordProperty("frames_equal", std::to_string(frames_equal) + " of " + std::to_string(frames_total));
#endif
}

// Power (dB) of samples [from, to) of a signal.
double level_db(const std::vector<int16_t>& x, size_t from, size_t to) {
  double energy = 0;
  for (size_t i = from; i < to; ++i) energy += double(x[i]) * x[i];
  return 10 * std::log10(energy / double(to - from) + 1);
}

TEST(G729EncoderPeer, AnnexBStreamDecodesInBcg729) {
  if (!test::kHaveBcg729) TAVRIN_PEER_MISSING("bcg729 (libbcg729-dev) is not installed");
#if TAVRIN_HAVE_BCG729
  // Speech, a pause of noise at two levels, speech again.
  const auto input = test::concat({test::speech_like(8000 * 2, 9000, 4), test::white_noise(8000 * 2, 300, 5),
                                   test::white_noise(8000 * 2, 1200, 6), test::speech_like(8000 * 2, 9000, 7)});
  const auto ours = encode_ours(input, true);
  const auto peers = encode_peer(input, true);
  size_t sid = 0, silent = 0;
  for (const CodedFrame& f : ours) {
    sid += f.size() == 2;
    silent += f.empty();
    if (f.size() == 2) {
      EXPECT_EQ(f[1] & 1, 0);  // the SID frame's last bit is 0
    }
  }
  size_t peer_sid = 0, peer_silent = 0;
  for (const CodedFrame& f : peers) {
    peer_sid += f.size() == 2;
    peer_silent += f.empty();
  }
  EXPECT_GT(sid, 2u);
  EXPECT_GT(silent, 40u);
  EXPECT_GT(peer_silent, 40u);

  const auto by_peer = decode_peer(ours);
  const auto by_ours = decode_ours(ours);
  const auto reference = decode_peer(peers);
  // Speech sections: as good as bcg729's own round trip.
  const std::vector<int16_t> first(input.begin(), input.begin() + 16000);
  const double ref_snr = segmental_snr(first, reference);
  EXPECT_GE(segmental_snr(first, by_peer), ref_snr - kSnrMargin);
  EXPECT_GE(segmental_snr(first, by_ours), ref_snr - kSnrMargin);
  // Comfort noise where the input was noise (the second half of each noise
  // section, once the SID updates settled): both decoders play our SID
  // frames at one level, within 6 dB of bcg729's own round trip.
  for (const auto& [from, to] : {std::pair<size_t, size_t>{24000, 32000}, {40000, 48000}}) {
    EXPECT_NEAR(level_db(by_peer, from, to), level_db(by_ours, from, to), 0.5) << from;
    EXPECT_NEAR(level_db(by_peer, from, to), level_db(reference, from, to), 6.0) << from;
  }
#endif
}

}  // namespace
}  // namespace tavrin::media::g729
