// The tone bank's frequency and power measurements on pure tones.
#include "media/inband/tone_bank.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "signals.hpp"

namespace tavrin::media::inband {
namespace {

using inband_test::Sine;

struct BankCase {
  bool wideband;
  double tone;
  double expected_offset;
};

// Feeds the tone for hops hops and analyses after each.
void run_hops(ToneBank& bank, std::span<const int16_t> audio, size_t hops) {
  size_t at = 0;
  for (size_t h = 0; h < hops; ++h) {
    for (;;) {
      const PushResult r = bank.push(audio.subspan(at));
      at += r.consumed;
      if (r.hop_completed) break;
    }
    bank.analyze();
  }
}

TEST(ToneBank, MeasuresOffsetAndCorrectedPower) {
  const std::array<double, 2> bins = {1000.0, 1500.0};
  for (const BankCase& c : {BankCase{false, 1000.0, 0.0}, BankCase{false, 1010.0, 10.0},
                            BankCase{true, 1000.0, 0.0}, BankCase{true, 990.0, -10.0},
                            BankCase{false, 1520.0, 20.0}}) {
    SCOPED_TRACE(testing::Message() << "wideband " << c.wideband << " tone " << c.tone);
    const uint32_t rate = c.wideband ? 16000 : 8000;
    ToneBank bank(c.wideband, 20, 5, bins);
    std::vector<int16_t> audio(rate / 5, 0);
    const std::array<Sine, 1> sine = {Sine{c.tone, -10.0}};
    inband_test::add_sines(audio, rate, sine, 0, audio.size());
    run_hops(bank, audio, 8);
    const size_t bin = c.tone > 1250 ? 1 : 0;
    const auto m = bank.measure(bin);
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(m->has_frequency);
    EXPECT_NEAR(m->offset_hz, c.expected_offset, 0.05);
    EXPECT_NEAR(m->power / dbm0_power(-10.0), 1.0, 2e-3);
  }
}

TEST(ToneBank, NoRefinedFrequencyBeforeSecondHopAndNoMissingBin) {
  const std::array<double, 1> bins = {697.0};
  ToneBank bank(false, 20, 5, bins);
  std::vector<int16_t> audio(400, 0);
  const std::array<Sine, 1> sine = {Sine{697.0, -10.0}};
  inband_test::add_sines(audio, 8000, sine, 0, audio.size());
  run_hops(bank, audio, 1);
  ASSERT_TRUE(bank.measure(0).has_value());
  EXPECT_FALSE(bank.measure(0)->has_frequency);
  EXPECT_FALSE(bank.measure(1).has_value());
  run_hops(bank, std::span<const int16_t>(audio).subspan(40), 1);
  EXPECT_TRUE(bank.measure(0)->has_frequency);
}

TEST(ToneBank, LeakageExplainsANeighbouringToneAtAnotherFrequency) {
  // A tone at 1394 Hz measured in the 1336 Hz bin predicts the coefficient at
  // 1394 Hz: what remains after subtracting the leakage is small.
  const std::array<double, 1> bins = {1336.0};
  ToneBank bank(false, 20, 5, bins);
  std::vector<int16_t> audio(1600, 0);
  const std::array<Sine, 1> sine = {Sine{1360.0, -10.0}};
  inband_test::add_sines(audio, 8000, sine, 0, audio.size());
  run_hops(bank, audio, 10);
  const auto m = bank.measure(0);
  ASSERT_TRUE(m && m->has_frequency);
  const std::array<MeasuredTone, 1> tones = {MeasuredTone{0, 1336.0 + m->offset_hz}};
  for (double target : {1394.0, 1300.0, 1420.0}) {
    const Leakage leak = bank.leakage_at(target, tones);
    const std::complex<double> direct = bank.goertzel_at(target);
    EXPECT_LT(std::abs(direct - leak.value), 0.02 * std::abs(direct)) << target;
  }
}

}  // namespace
}  // namespace tavrin::media::inband
