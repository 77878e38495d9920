// A 1 kHz tone carried between this G.722 and spandsp's, in both directions
// (our encoder heard through spandsp's decoder, spandsp's encoder heard
// through ours): the level, the frequency and the signal-to-noise ratio must
// be what a standard pair of endpoints gives.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "media/g722.hpp"
#include "signals.hpp"
#include "spandsp_peer.hpp"
#include "tone_fit.hpp"

namespace tavrin::media {
namespace {

constexpr double kRate = 16000.0;

std::vector<int16_t> through_us_then_peer(std::span<const int16_t> input) {
  G722Encoder encoder;
  std::vector<uint8_t> bytes(input.size() / 2);
  bytes.resize(g722_encode(encoder, input, bytes));
  codec_test::SpandspG722 peer;
  return peer.decode(bytes);
}

std::vector<int16_t> through_peer_then_us(std::span<const int16_t> input) {
  codec_test::SpandspG722 peer;
  const auto bytes = peer.encode(input);
  G722Decoder decoder;
  std::vector<int16_t> out(bytes.size() * 2);
  out.resize(g722_decode(decoder, bytes, out));
  return out;
}

struct Measured {
  double level_db;      // output amplitude over input amplitude
  double frequency;     // from the phase drift across the measured second
  double snr_db;
};

// One second after 100 ms of settling (16 samples a period: whole periods).
Measured measure(std::span<const int16_t> output, double input_amplitude) {
  const size_t settle = 1600;
  const size_t length = 16000;
  EXPECT_GE(output.size(), settle + length);
  const auto second = output.subspan(settle, length);
  const auto whole = codec_test::fit_tone(second, 1000.0, kRate, settle);
  const auto early = codec_test::fit_tone(second.first(length / 2), 1000.0, kRate, settle);
  const auto late = codec_test::fit_tone(second.subspan(length / 2), 1000.0, kRate, settle + length / 2);
  const double drift = std::remainder(late.phase - early.phase, 2.0 * std::numbers::pi);
  return {codec_test::db(whole.amplitude / input_amplitude), 1000.0 + drift / (2.0 * std::numbers::pi * 0.5),
          whole.snr_db};
}

// Levels from near full scale down to a quiet talker. Both directions must
// keep the level within 0.5 dB and reach the SNR floor of the row: what
// 64 kbit/s G.722 gives a 1 kHz tone, measured as 47.7 dB at -3 and -10 dBFS,
// 46.3 dB at -20 and 43.7 dB at -30 (the same whichever end encodes), less
// about 3 dB.
TEST(G722WithPeer, ToneKeepsLevelFrequencyAndSnrInBothDirections) {
  struct Row {
    double dbfs;
    double min_snr_db;
  };
  for (const Row row : {Row{-3.0, 44.0}, Row{-10.0, 44.0}, Row{-20.0, 43.0}, Row{-30.0, 40.0}}) {
    SCOPED_TRACE(testing::Message() << row.dbfs << " dBFS");
    const double amplitude = 32767.0 * std::pow(10.0, row.dbfs / 20.0);
    const auto input = codec_test::sine(19200, 1000.0, kRate, amplitude);
    const auto sent = measure(through_us_then_peer(input), amplitude);
    const auto received = measure(through_peer_then_us(input), amplitude);
    for (const auto& [direction, m] : {std::pair{"ours to spandsp", sent}, std::pair{"spandsp to ours", received}}) {
      SCOPED_TRACE(direction);
      EXPECT_NEAR(m.level_db, 0.0, 0.5);
      EXPECT_NEAR(m.frequency, 1000.0, 0.01);
      EXPECT_GE(m.snr_db, row.min_snr_db);
    }
    // Either end hears the same level.
    EXPECT_NEAR(sent.level_db, received.level_db, 0.1);
  }
}

}  // namespace
}  // namespace tavrin::media
