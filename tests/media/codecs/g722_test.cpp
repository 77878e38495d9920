// G.722 against spandsp's implementation as the independent reference (the
// ITU-T test sequences are not available here): the same input must give the
// same bytes and the same decoded samples, and the level must survive a round
// trip with a standard peer in either direction.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "media/g722.hpp"
#include "signals.hpp"
#include "spandsp_peer.hpp"

namespace tavrin::media {
namespace {

using codec_test::SpandspG722;

std::vector<uint8_t> encode_all(std::span<const int16_t> samples) {
  G722Encoder encoder;
  std::vector<uint8_t> out(samples.size() / 2);
  // Frame by frame, the way a call feeds it.
  size_t written = 0;
  for (size_t at = 0; at + 320 <= samples.size(); at += 320) {
    written += g722_encode(encoder, samples.subspan(at, 320), std::span(out).subspan(written));
  }
  out.resize(written);
  return out;
}

std::vector<int16_t> decode_all(std::span<const uint8_t> bytes) {
  G722Decoder decoder;
  std::vector<int16_t> out(bytes.size() * 2);
  size_t written = 0;
  for (size_t at = 0; at + 160 <= bytes.size(); at += 160) {
    written += g722_decode(decoder, bytes.subspan(at, 160), std::span(out).subspan(written));
  }
  out.resize(written);
  return out;
}

// Where spandsp's decoder lets a sample overflow it wraps to the other sign; ours
// saturates. Everywhere else the two must agree exactly. Returns the index of
// the first other difference, or the size when there is none.
size_t first_difference_beyond_wrap(std::span<const int16_t> ours, std::span<const int16_t> theirs,
                                    size_t* saturated = nullptr) {
  for (size_t i = 0; i < ours.size(); ++i) {
    if (ours[i] == theirs[i]) continue;
    const bool wrapped = (ours[i] == 32767 && theirs[i] < 0) || (ours[i] == -32768 && theirs[i] > 0);
    if (!wrapped) return i;
    if (saturated != nullptr) ++*saturated;
  }
  return ours.size();
}

struct Signal {
  const char* name;
  std::vector<int16_t> samples;
};

// Signals whose sub-band values stay inside the band range, so the encoder's
// band limit never acts (spandsp has no such limit).
std::vector<Signal> signals() {
  constexpr size_t kCount = 16000 * 2;
  std::vector<int16_t> steps(kCount);
  for (size_t i = 0; i < kCount; ++i) steps[i] = static_cast<int16_t>((i / 37) % 2 ? 14500 : -14500);
  std::vector<int16_t> chirp(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    chirp[i] = static_cast<int16_t>(std::lround(20000.0 * std::sin(2.0 * 3.14159265358979 * (50.0 + 1900.0 * t) * t)));
  }
  return {
      {"silence", std::vector<int16_t>(kCount, 0)},
      {"sine_1k_minus_10dB", codec_test::sine(kCount, 1000.0, 16000.0, 32767.0 * 0.316)},
      {"sine_6k_loud", codec_test::sine(kCount, 6000.0, 16000.0, 30000.0)},
      {"sine_440_minus_1dB", codec_test::sine(kCount, 440.0, 16000.0, 29000.0)},
      {"chirp", chirp},
      {"voiced", codec_test::voiced(kCount, 16000.0, 16000.0)},
      {"quiet_noise", codec_test::noise(kCount, 300, 7)},
      {"full_scale_noise", codec_test::noise(kCount, 32767, 11)},
      {"square_minus_7dB", steps},
  };
}

TEST(G722, EncoderMatchesSpandspByteForByte) {
  for (const auto& signal : signals()) {
    SCOPED_TRACE(signal.name);
    SpandspG722 peer;
    const auto ours = encode_all(signal.samples);
    const auto theirs = peer.encode(signal.samples);
    ASSERT_EQ(ours.size(), theirs.size());
    size_t first_difference = ours.size();
    for (size_t i = 0; i < ours.size(); ++i) {
      if (ours[i] != theirs[i]) {
        first_difference = i;
        break;
      }
    }
    EXPECT_EQ(first_difference, ours.size()) << "first differing byte";
  }
}

TEST(G722, DecoderMatchesSpandspSampleForSample) {
  for (const auto& signal : signals()) {
    SCOPED_TRACE(signal.name);
    SpandspG722 peer;
    const auto bytes = peer.encode(signal.samples);
    const auto ours = decode_all(bytes);
    const auto theirs = peer.decode(bytes);
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_EQ(first_difference_beyond_wrap(ours, theirs), ours.size()) << "first differing sample";
  }
}

TEST(G722, DecoderMatchesSpandspOnArbitraryBytes) {
  // Every byte value, in a scrambled order, including codes a real encoder
  // rarely emits.
  std::vector<uint8_t> bytes(40000);
  uint32_t s = 12345;
  for (auto& b : bytes) {
    s = s * 1103515245u + 12345u;
    b = static_cast<uint8_t>(s >> 16);
  }
  SpandspG722 peer;
  const auto ours = decode_all(bytes);
  const auto theirs = peer.decode(bytes);
  ASSERT_EQ(ours.size(), theirs.size());
  size_t saturated = 0;
  EXPECT_EQ(first_difference_beyond_wrap(ours, theirs, &saturated), ours.size());
  // Random codes drive the output past full scale now and then: those samples
  // must be held at the rail rather than wrapped.
  EXPECT_GT(saturated, 0u);
}

// A sine sent by us and played by a standard peer, and the reverse, keeps its
// level within a fraction of a decibel: no 6 dB gain or loss at either end.
TEST(G722, LevelSurvivesEitherDirectionWithAStandardPeer) {
  const auto input = codec_test::sine(16000, 1000.0, 16000.0, 10000.0);
  const double in_level = codec_test::rms(std::span(input).subspan(3200));

  SpandspG722 peer_rx;
  const auto played_by_peer = peer_rx.decode(encode_all(input));
  EXPECT_NEAR(codec_test::db(codec_test::rms(std::span(played_by_peer).subspan(3200)) / in_level), 0.0, 0.3);

  SpandspG722 peer_tx;
  const auto played_by_us = decode_all(peer_tx.encode(input));
  EXPECT_NEAR(codec_test::db(codec_test::rms(std::span(played_by_us).subspan(3200)) / in_level), 0.0, 0.3);
}

// Full-scale input uses the whole 16-bit range: nothing is clipped at half
// scale, and where the filters overshoot the output is held at the rail.
TEST(G722, FullScaleInputComesBackAtFullScale) {
  const auto input = codec_test::sine(16000, 500.0, 16000.0, 32767.0);
  const auto output = decode_all(encode_all(input));
  const auto tail = std::span(output).subspan(3200);
  int peak = 0;
  for (int16_t v : tail) peak = std::max(peak, std::abs(static_cast<int>(v)));
  EXPECT_GT(peak, 31000);
  EXPECT_NEAR(codec_test::db(codec_test::rms(tail) / codec_test::rms(std::span(input).subspan(3200))), 0.0, 0.3);
}

// Silence codes to G.722's idle pattern and decodes to idle noise of a few
// units, exactly as the peer does.
TEST(G722, SilenceDecodesToIdleNoise) {
  const std::vector<int16_t> input(3200, 0);
  const auto bytes = encode_all(input);
  SpandspG722 peer;
  EXPECT_EQ(bytes, peer.encode(input));
  const auto output = decode_all(bytes);
  EXPECT_EQ(output, peer.decode(bytes));
  for (int16_t v : output) ASSERT_LE(std::abs(static_cast<int>(v)), 4);
}

// Signal-to-error ratio in dB of a decoded signal against its input, at the
// codec delay (searched) that fits best, past the first 3200 samples.
double round_trip_snr(std::span<const int16_t> input, std::span<const int16_t> output) {
  double best = std::numeric_limits<double>::infinity();
  double signal = 0;
  for (size_t i = 3200; i + 40 < input.size(); ++i) signal += double(input[i]) * input[i];
  for (size_t delay = 0; delay < 40; ++delay) {
    double error = 0;
    for (size_t i = 3200; i + 40 < input.size(); ++i) {
      const double e = double(output[i + delay]) - input[i];
      error += e * e;
    }
    best = std::min(best, error);
  }
  return 10.0 * std::log10(signal / best);
}

// Square waves at and near full scale, where spandsp and we part ways on
// purpose. The encoder holds its sub-band values inside the band range, so
// where the filter overshoots (full scale with sharp edges) its bytes differ
// from spandsp's in most positions; below that level they are the same byte
// for byte. The decoder holds an overflowing sample at the rail where
// spandsp's wraps it to the other sign. Either way our round trip keeps the
// wave's shape at least as well as spandsp's own, and far better where
// spandsp's wraps.
TEST(G722, FullScaleSquareWavesKeepTheBandLimit) {
  struct Row {
    int period;          // samples
    int amplitude;
    bool bytes_differ;   // the encoder's band limit acts
    bool decoder_wraps;  // spandsp's decoder wraps samples ours holds at the rail
    double min_snr;      // of our own round trip, dB
  };
  const Row rows[] = {
      {2, 32767, false, true, 35},   {4, 32767, false, true, 35},  {8, 32767, true, false, 10},
      {16, 32767, true, true, 10},   {37, 32767, true, true, 12},  {80, 32767, true, true, 12},
      {200, 32767, true, true, 15},  {200, 24000, false, true, 15}, {37, 24000, false, false, 12},
      {80, 16384, false, false, 12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("period " + std::to_string(row.period) + " amplitude " + std::to_string(row.amplitude));
    std::vector<int16_t> input(32000);
    for (size_t i = 0; i < input.size(); ++i) {
      const bool high = (i / static_cast<size_t>(row.period / 2)) % 2 != 0;
      input[i] = static_cast<int16_t>(high ? row.amplitude : -row.amplitude - (row.amplitude == 32767 ? 1 : 0));
    }
    SpandspG722 peer;
    const auto ours = encode_all(input);
    const auto theirs = peer.encode(input);
    ASSERT_EQ(ours.size(), theirs.size());
    size_t differing = 0;
    for (size_t i = 0; i < ours.size(); ++i) differing += ours[i] != theirs[i];
    if (row.bytes_differ) {
      EXPECT_GT(differing, ours.size() / 2);
    } else {
      EXPECT_EQ(differing, 0u);
    }

    // The same bytes through both decoders: equal but where spandsp wraps.
    const auto decoded = decode_all(theirs);
    const auto peer_decoded = peer.decode(theirs);
    size_t wrapped = 0;
    EXPECT_EQ(first_difference_beyond_wrap(decoded, peer_decoded, &wrapped), decoded.size());
    EXPECT_EQ(wrapped > 0, row.decoder_wraps) << wrapped << " wrapped samples";

    SpandspG722 peer_round_trip;
    const double ours_snr = round_trip_snr(input, decode_all(ours));
    const double theirs_snr = round_trip_snr(input, peer_round_trip.decode(peer_round_trip.encode(input)));
    EXPECT_GE(ours_snr, row.min_snr);
    EXPECT_GE(ours_snr, theirs_snr - 0.5);
  }
}

TEST(G722, CountsFollowTheShorterSide) {
  G722State state;
  std::vector<uint8_t> big(400);
  const auto odd = codec_test::sine(321, 1000.0, 16000.0, 1000.0);
  EXPECT_EQ(g722_encode(state.encoder, odd, big), 160u);
  std::vector<uint8_t> small(100);
  EXPECT_EQ(g722_encode(state.encoder, std::span(odd).first(320), small), 100u);

  std::vector<int16_t> samples(300);
  EXPECT_EQ(g722_decode(state.decoder, std::span(big).first(160), samples), 300u);
  std::vector<int16_t> odd_buffer(5);
  EXPECT_EQ(g722_decode(state.decoder, std::span(big).first(160), odd_buffer), 4u);
  EXPECT_EQ(g722_decode(state.decoder, {}, samples), 0u);
}

}  // namespace
}  // namespace tavrin::media
