// The in-band pieces' AVX2 and AVX-512 bodies against the portable ones,
// each forced in turn on the same input: the same coefficients, powers and
// samples, bit for bit. Skipped on a CPU without AVX2 and FMA, where only the
// portable bodies run; a CPU without AVX-512 compares the AVX2 ones alone.
#include "media/inband/vector_path.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <iterator>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "media/inband/dtmf.hpp"
#include "media/inband/tone_bank.hpp"
#include "media/inband/tone_player.hpp"
#include "signals.hpp"

namespace tavrin::media::inband {
namespace {

// Restores the automatic choice's path when the test ends.
class ForcedPaths : public testing::Test {
 protected:
  void SetUp() override {
    if (!inband_path_supported(InbandPath::Avx2)) GTEST_SKIP() << "this CPU has no AVX2 and FMA";
  }
  void TearDown() override { set_inband_path(automatic_); }

  // Runs `body` once for each vector path this CPU has, which on_both then
  // compares with the portable one.
  template <class Body>
  void for_each_vector_path(Body&& body) {
    size_t compared = 0;
    for (const InbandPath path : {InbandPath::Avx2, InbandPath::Avx512}) {
      if (!inband_path_supported(path)) continue;
      SCOPED_TRACE(path == InbandPath::Avx2 ? "AVX2" : "AVX-512");
      vector_ = path;
      body();
      ++compared;
    }
    EXPECT_GE(compared, 1u);
  }

  // Runs `step` on the portable bodies, then on the vector path in turn.
  template <class Step>
  void on_both(Step&& step) {
    ASSERT_TRUE(set_inband_path(InbandPath::Portable));
    step(0);
    ASSERT_TRUE(set_inband_path(vector_));
    step(1);
  }

 private:
  InbandPath vector_ = InbandPath::Avx2;
  InbandPath automatic_ = inband_path();
};

TEST_F(ForcedPaths, ToneBankGivesTheSameNumbers) {
  for_each_vector_path([&] {
    // Eleven frequencies: a full group of eight lanes and a part of one; the
    // eight key frequencies alone, the DTMF bank's own shape; and five, a
    // part group in the lanes of that shape (as the SIT bank has).
    const std::vector<double> eleven = {697, 770, 852, 941, 1209, 1336, 1477, 1633, 350, 440, 2000};
    const std::vector<double> eight(eleven.begin(), eleven.begin() + 8);
    const std::vector<double> five(eleven.begin() + 3, eleven.begin() + 8);
    struct Shape {
      bool wideband;
      uint32_t window_ms;  // 13 ms: segments of an odd number of samples
      uint32_t hop_ms;
    };
    // Windows of four and five whole hops are summed from their hops' own
    // coefficients; the others run over whole windows.
    for (const std::vector<double>* set : {&eleven, &eight, &five}) {
      const std::vector<double>& frequencies = *set;
      for (const Shape shape : {Shape{false, 13, 5}, Shape{true, 20, 10}, Shape{false, 20, 5}, Shape{true, 50, 10}}) {
        SCOPED_TRACE(testing::Message() << frequencies.size() << " frequencies, wideband " << shape.wideband
                                        << " window " << shape.window_ms);
        const uint32_t rate = shape.wideband ? 16000 : 8000;
        std::vector<int16_t> audio = inband_test::speech_like(rate, 0.6, 7);
        const std::array<inband_test::Sine, 2> digit = {inband_test::Sine{770, -8}, inband_test::Sine{1336, -10}};
        inband_test::add_sines(audio, rate, digit, rate / 10, rate / 5);
        inband_test::add_noise(audio, 1e4, 3);

        std::array<ToneBank, 2> banks = {ToneBank(shape.wideband, shape.window_ms, shape.hop_ms, frequencies),
                                         ToneBank(shape.wideband, shape.window_ms, shape.hop_ms, frequencies)};
        size_t at = 0;
        size_t hops = 0;
        while (at < audio.size()) {
          std::array<PushResult, 2> pushed;
          on_both([&](size_t side) { pushed[side] = banks[side].push(std::span(audio).subspan(at)); });
          ASSERT_EQ(pushed[0].consumed, pushed[1].consumed);
          at += pushed[0].consumed;
          if (!pushed[0].hop_completed) continue;
          ++hops;
          std::array<std::array<std::complex<double>, 2>, 2> harmonics;
          on_both([&](size_t side) {
            banks[side].analyze();
            harmonics[side] = banks[side].goertzel_pair(2 * 770.0, 2 * 1336.0);
          });
          ASSERT_EQ(banks[0].windowed_power(), banks[1].windowed_power()) << "hop " << hops;
          EXPECT_EQ(harmonics[0], harmonics[1]) << "hop " << hops;
          for (size_t bin = 0; bin < frequencies.size(); ++bin) {
            const auto portable = banks[0].measure(bin);
            const auto avx2 = banks[1].measure(bin);
            ASSERT_TRUE(portable && avx2);
            ASSERT_EQ(portable->coefficient, avx2->coefficient) << "hop " << hops << " bin " << bin;
            ASSERT_EQ(portable->power, avx2->power) << "hop " << hops << " bin " << bin;
          }
        }
        EXPECT_GT(hops, 50u);
        // The digit is there to be measured: the comparison is not of silence.
        EXPECT_GT(banks[1].windowed_power(), 0.0);
      }
    }
  });
}

TEST_F(ForcedPaths, SecondHarmonicsGiveTheSameNumbers) {
  for_each_vector_path([&] {
    // The DTMF bank's shape at both rates over 0.6 s of a key in speech-like
    // sound; after every hop, second_harmonics of 24 pairs of tones (a row
    // bin and a column bin): 20 at random frequencies up to 130 Hz from their
    // bins, and four placed on the leakage's special cases (a tone at the
    // other's harmonic, one a bin spacing from it, a harmonic on a tone's own
    // bin, and a tone too far from its bin to leak), bit for bit.
    const std::vector<double> keys = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
    for (const bool wideband : {false, true}) {
      SCOPED_TRACE(testing::Message() << "wideband " << wideband);
      const uint32_t rate = wideband ? 16000 : 8000;
      const double spacing = rate / (wideband ? 320.0 : 160.0);
      std::vector<int16_t> audio = inband_test::speech_like(rate, 0.6, 11);
      const std::array<inband_test::Sine, 2> digit = {inband_test::Sine{852, -9}, inband_test::Sine{1477, -11}};
      inband_test::add_sines(audio, rate, digit, rate / 10, rate / 4);
      inband_test::add_noise(audio, 1e4, 5);
      std::array<ToneBank, 2> banks = {ToneBank(wideband, 20, 5, keys), ToneBank(wideband, 20, 5, keys)};
      std::mt19937 rng(23);
      std::uniform_int_distribution<size_t> row_bin(0, 3), column_bin(4, 7);
      std::uniform_real_distribution<double> offset(-130.0, 130.0);
      const auto tone = [&](size_t bin, double frequency) {
        const double turn = std::numbers::pi * frequency / spacing;
        const double omega = 4.0 * std::numbers::pi * frequency / rate;
        return TurnedTone{.bin = bin,
                          .frequency = frequency,
                          .half_turn = {std::cos(turn), std::sin(turn)},
                          .harmonic_unit = {std::cos(omega), std::sin(omega)},
                          .segment_turn = {std::cos(omega * 20.0), -std::sin(omega * 20.0)}};
      };
      size_t hops = 0, pairs = 0, leaking = 0;
      for (size_t at = 0; at < audio.size();) {
        std::array<PushResult, 2> pushed;
        on_both([&](size_t side) { pushed[side] = banks[side].push(std::span(audio).subspan(at)); });
        at += pushed[0].consumed;
        if (!pushed[0].hop_completed) continue;
        ++hops;
        on_both([&](size_t side) { banks[side].analyze(); });
        std::vector<std::array<TurnedTone, 2>> cases;
        for (size_t c = 0; c < 20; ++c) {
          const size_t r = row_bin(rng), k = column_bin(rng);
          cases.push_back({tone(r, keys[r] + offset(rng)), tone(k, keys[k] + offset(rng))});
        }
        cases.push_back({tone(1, 697.0), tone(5, 1394.0)});                  // the column at the row's harmonic
        cases.push_back({tone(2, 841.5), tone(7, 2 * 841.5 - spacing)});     // a bin spacing below it
        cases.push_back({tone(0, 1336.0 / 2), tone(5, 1336.0)});             // the harmonic on the column's bin
        cases.push_back({tone(3, 941.0 + 3.5 * spacing), tone(7, 1633.0)});  // a row too far to leak
        for (const std::array<TurnedTone, 2>& pair : cases) {
          std::array<std::array<Harmonic, 2>, 2> out;
          on_both([&](size_t side) { out[side] = banks[side].second_harmonics(std::span<const TurnedTone, 2>(pair)); });
          for (size_t h = 0; h < 2; ++h) {
            ASSERT_EQ(out[0][h].coefficient, out[1][h].coefficient) << "hop " << hops << " pair " << pairs;
            ASSERT_EQ(out[0][h].leakage.value, out[1][h].leakage.value) << "hop " << hops << " pair " << pairs;
            ASSERT_EQ(out[0][h].leakage.response, out[1][h].leakage.response) << "hop " << hops << " pair " << pairs;
            leaking += out[0][h].leakage.response > 0.0;
          }
          ++pairs;
        }
      }
      EXPECT_EQ(hops, audio.size() / (wideband ? 80 : 40));
      EXPECT_EQ(pairs, 24 * hops);
      // Most harmonics take some leakage; the far row's takes only the column's.
      EXPECT_GT(leaking, pairs);
      EXPECT_LT(leaking, 2 * pairs);
    }
  });
}

TEST_F(ForcedPaths, DtmfDetectorDecidesTheSameOnBothPaths) {
  for_each_vector_path([&] {
    // 1.2 s of speech-like sound with noise and six presses over it (levels
    // from -28 to -6 dBm0, both twists, deviations near the 2.5% limit, one
    // with a second harmonic at -12 dB), at both rates: every hop's decision,
    // drift verdict and amplitudes from a detector on each path, bit for bit.
    struct Press {
      size_t key;
      double row_dbm0;
      double column_dbm0;
      double deviation;
      double harmonic_db;  // the row's second harmonic relative to it; below -100 for none
    };
    const Press presses[] = {{5, -10, -10, 0.0, -200},      {1, -28, -27, 0.012, -200}, {9, -6, -13.5, -0.024, -200},
                             {12, -15, -11.5, 0.026, -200}, {0, -12, -12, -0.005, -12}, {15, -20, -20, 0.024, -200}};
    for (const bool wideband : {false, true}) {
      SCOPED_TRACE(testing::Message() << "wideband " << wideband);
      const uint32_t rate = wideband ? 16000 : 8000;
      std::vector<int16_t> audio = inband_test::speech_like(rate, 1.2, 5);
      for (size_t p = 0; p < std::size(presses); ++p) {
        const Press& press = presses[p];
        const double row = kDtmfRows[kDtmfKeyRow[press.key]] * (1.0 + press.deviation);
        const double column = kDtmfColumns[kDtmfKeyColumn[press.key]] * (1.0 + press.deviation);
        const std::array<inband_test::Sine, 3> sines = {inband_test::Sine{row, press.row_dbm0},
                                                        inband_test::Sine{column, press.column_dbm0},
                                                        inband_test::Sine{2 * row, press.row_dbm0 + press.harmonic_db}};
        inband_test::add_sines(audio, rate, sines, (p * rate) / 5 + rate / 50, rate / 10);
      }
      inband_test::add_noise(audio, 2e3, 9);
      std::array<DtmfDetector, 2> detectors = {DtmfDetector::with_defaults(wideband),
                                               DtmfDetector::with_defaults(wideband)};
      size_t hops = 0, decided = 0;
      for (size_t at = 0; at < audio.size();) {
        std::array<PushResult, 2> pushed;
        on_both([&](size_t side) { pushed[side] = detectors[side].bank().push(std::span(audio).subspan(at)); });
        ASSERT_EQ(pushed[0].consumed, pushed[1].consumed);
        at += pushed[0].consumed;
        if (!pushed[0].hop_completed) continue;
        ++hops;
        std::array<std::optional<DtmfDecision>, 2> decisions;
        std::array<bool, 2> continues{};
        on_both([&](size_t side) {
          decisions[side] = detectors[side].decide();
          continues[side] = detectors[side].digit_continues(decisions[side]);
        });
        ASSERT_EQ(decisions[0].has_value(), decisions[1].has_value()) << "hop " << hops;
        if (decisions[0]) {
          ++decided;
          EXPECT_EQ(decisions[0]->key, decisions[1]->key) << "hop " << hops;
          EXPECT_EQ(decisions[0]->row_frequency, decisions[1]->row_frequency) << "hop " << hops;
          EXPECT_EQ(decisions[0]->column_frequency, decisions[1]->column_frequency) << "hop " << hops;
          EXPECT_EQ(decisions[0]->power, decisions[1]->power) << "hop " << hops;
        }
        EXPECT_EQ(continues[0], continues[1]) << "hop " << hops;
        EXPECT_EQ(detectors[0].amplitudes(), detectors[1].amplitudes()) << "hop " << hops;
      }
      EXPECT_EQ(hops, audio.size() / detectors[0].bank().hop_length());
      // The presses are decided for about thirty hops of the 240, the
      // comparison is not only of refusals.
      EXPECT_GT(decided, 25u);
      EXPECT_LT(decided, hops / 2);
    }
  });
}

TEST_F(ForcedPaths, TonePlayerGivesTheSameSamples) {
  for_each_vector_path([&] {
    // Frequencies that change and carry on, one to three at once, lengths that
    // are not multiples of eight, and frames of 37 and 160 samples.
    const std::vector<ToneSegment> segments = {{.frequencies = {350, 440}, .on_samples = 1003, .off_samples = 501},
                                               {.frequencies = {440, 480, 620}, .on_samples = 77, .off_samples = 0},
                                               {.frequencies = {440}, .on_samples = 2000, .off_samples = 13}};
    for (const size_t frame : {size_t{37}, size_t{160}}) {
      SCOPED_TRACE(testing::Message() << "frame " << frame);
      std::array<TonePlayer, 2> players = {TonePlayer(8000, segments, -3.0), TonePlayer(8000, segments, -3.0)};
      std::array<std::vector<int16_t>, 2> out = {std::vector<int16_t>(frame), std::vector<int16_t>(frame)};
      size_t loud = 0;
      for (size_t done = 0; done < 16000; done += frame) {
        on_both([&](size_t side) { players[side].render(out[side]); });
        ASSERT_EQ(out[0], out[1]) << "from sample " << done;
        for (const int16_t v : out[0]) loud += v > 10000 || v < -10000;
      }
      EXPECT_GT(loud, 1000u);
    }
  });
}

}  // namespace
}  // namespace tavrin::media::inband
