// The tone bank's frequency and power measurements on pure tones.
#include "media/inband/tone_bank.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "media/inband/vector_path.hpp"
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

TEST(ToneBank, CoefficientElsewhereIsOfTheAnalysedWindowAfterLaterHops) {
  // Three banks analyse hop 9 of a key in noise; each asks for the
  // coefficients at 1540 and 2954 Hz after 0, 1 and 2 further hops, and at
  // 1700 Hz (one at a time) after 3: all are those of hop 9's window.
  const std::array<double, 8> bins = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
  for (const bool wideband : {false, true}) {
    SCOPED_TRACE(testing::Message() << "wideband " << wideband);
    const uint32_t rate = wideband ? 16000 : 8000;
    std::vector<int16_t> audio(rate / 2, 0);
    const std::array<Sine, 2> key = {Sine{770, -8}, Sine{1477, -9}};
    inband_test::add_sines(audio, rate, key, 0, audio.size());
    inband_test::add_noise(audio, 1e5, 5);
    std::array<std::array<std::complex<double>, 2>, 3> pairs;
    std::array<std::complex<double>, 3> singles;
    for (size_t later = 0; later < 3; ++later) {
      ToneBank bank(wideband, 20, 5, bins);
      run_hops(bank, audio, 9);
      const size_t hop = bank.hop_length();
      size_t at = 9 * hop;
      for (size_t h = 0; h < later; ++h, at += hop) {
        ASSERT_TRUE(bank.push(std::span(audio).subspan(at, hop)).hop_completed);
      }
      pairs[later] = bank.goertzel_pair(1540.0, 2954.0);
      for (size_t h = later; h < 3; ++h, at += hop) {
        ASSERT_TRUE(bank.push(std::span(audio).subspan(at, hop)).hop_completed);
      }
      singles[later] = bank.goertzel_at(1700.0);
    }
    EXPECT_NE(pairs[0][0], std::complex<double>{});
    for (size_t later = 1; later < 3; ++later) {
      EXPECT_EQ(pairs[later], pairs[0]) << later << " hops later";
      EXPECT_EQ(singles[later], singles[0]) << later << " hops later";
    }
  }
}

TEST(ToneBank, WindowedPowerIsOfTheAnalysedWindowWhenReadLater) {
  // A key in noise, analysed at hop 9; the window's power is read after 0 to
  // 3 further hops, alone or after the window was windowed for a coefficient
  // elsewhere (prepare_window, goertzel_at): every read gives the same bits,
  // and they match a direct sum over hop 9's window. Both rates, on every
  // path the CPU runs (the path in force restored at the end).
  const std::array<double, 8> bins = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
  enum class Read { Alone, Prepared, AfterCoefficient };
  const InbandPath automatic = inband_path();
  size_t reads = 0;
  for (const InbandPath path : kInbandPaths) {
    if (!set_inband_path(path)) continue;
    for (const bool wideband : {false, true}) {
      SCOPED_TRACE(testing::Message() << "wideband " << wideband << " path " << static_cast<int>(path));
      const uint32_t rate = wideband ? 16000 : 8000;
      std::vector<int16_t> audio(rate / 2, 0);
      const std::array<Sine, 2> key = {Sine{852, -7}, Sine{1209, -9}};
      inband_test::add_sines(audio, rate, key, rate / 40, audio.size());
      inband_test::add_noise(audio, 3e4, 11);
      std::optional<double> first;
      for (const Read read : {Read::Alone, Read::Prepared, Read::AfterCoefficient}) {
        for (size_t later = 0; later <= 3; ++later) {
          ToneBank bank(wideband, 20, 5, bins);
          run_hops(bank, audio, 9);
          const size_t hop = bank.hop_length();
          if (!first) {
            // Σ (x w)² / Σ w² over the window that ends with hop 9.
            const size_t window = bank.window_length(), end = 9 * hop;
            long double sum = 0, weights = 0;
            for (size_t i = 0; i < window; ++i) {
              const long double w = 0.5L - 0.5L * std::cos(2 * std::numbers::pi_v<long double> * i / window);
              const long double v = audio[end - window + i] * w;
              sum += v * v;
              weights += w * w;
            }
            const long double expected = sum / weights;
            EXPECT_LT(std::fabs(static_cast<long double>(bank.windowed_power()) - expected), 1e-12L * expected);
            first = bank.windowed_power();
            ++reads;
            continue;
          }
          for (size_t h = 0; h < later; ++h) {
            ASSERT_TRUE(bank.push(std::span(audio).subspan((9 + h) * hop, hop)).hop_completed);
          }
          if (read == Read::Prepared) bank.prepare_window();
          if (read == Read::AfterCoefficient) (void)bank.goertzel_at(1700.0);
          EXPECT_EQ(bank.windowed_power(), *first) << later << " hops later, read " << static_cast<int>(read);
          ++reads;
        }
      }
    }
  }
  set_inband_path(automatic);
  EXPECT_GE(reads, 24u);
}

// Random samples in runs of `run`: two runs of full-scale noise, then one
// of quiet noise (-40 to 40), and so on.
std::vector<int16_t> loud_and_quiet(size_t samples, size_t run, std::mt19937& rng) {
  std::vector<int16_t> audio(samples);
  std::uniform_int_distribution<int> loud(-32768, 32767), quiet(-40, 40);
  for (size_t i = 0; i < audio.size(); ++i) {
    audio[i] = static_cast<int16_t>((i / run) % 3 == 2 ? quiet(rng) : loud(rng));
  }
  return audio;
}

// The terms (1/2 - 1/2 cos(2 pi i / N)) e^(-j 2 pi f i / rate) of a window of
// N samples at frequency f, in long double.
std::vector<std::complex<long double>> direct_terms(size_t length, double f, uint32_t rate) {
  constexpr long double kPi = std::numbers::pi_v<long double>;
  std::vector<std::complex<long double>> terms(length);
  for (size_t i = 0; i < length; ++i) {
    const long double w = 0.5L - 0.5L * std::cos(2 * kPi * i / length);
    terms[i] = std::polar(w, -2 * kPi * f * i / rate);
  }
  return terms;
}

// The window's coefficient summed directly over the N samples ending at
// `end` (zero before the first).
std::complex<long double> direct_coefficient(std::span<const int16_t> audio, size_t end,
                                             const std::vector<std::complex<long double>>& terms) {
  const size_t length = terms.size();
  std::complex<long double> sum = 0;
  for (size_t i = 0; i < length; ++i) {
    if (end + i >= length) sum += static_cast<long double>(audio[end + i - length]) * terms[i];
  }
  return sum;
}

TEST(ToneBank, CoefficientsMatchADirectWindowedSum) {
  // Random full-scale and quiet audio in random pieces (1 to 200 samples),
  // 600 hops per shape, analysed after a random two hops in three, so that
  // the previous window is sometimes the last one analysed and sometimes one
  // never analysed; each analysed hop's current coefficient and phase
  // advance are checked at eleven frequencies (a group of eight and part of
  // one) against a direct sum. Windows of four and five whole hops, and ones
  // of two hops and of a fraction of a hop more than two.
  const std::array<double, 11> bins = {697, 770, 852, 941, 1209, 1336, 1477, 1633, 350, 440, 2000};
  struct Shape {
    bool wideband;
    uint32_t window_ms;
    uint32_t hop_ms;
  };
  size_t analysed = 0, skipped = 0, after_skip = 0;
  for (const Shape shape : {Shape{false, 20, 5}, Shape{true, 20, 5}, Shape{false, 50, 10}, Shape{true, 20, 10},
                            Shape{false, 13, 5}}) {
    SCOPED_TRACE(testing::Message() << "wideband " << shape.wideband << " window " << shape.window_ms << " hop "
                                    << shape.hop_ms);
    const uint32_t rate = shape.wideband ? 16000 : 8000;
    const size_t window = shape.window_ms * rate / 1000, hop = shape.hop_ms * rate / 1000;
    constexpr size_t kHops = 600;
    std::mt19937 rng(shape.window_ms * 7 + shape.hop_ms + (shape.wideband ? 1 : 0));
    std::vector<int16_t> audio = loud_and_quiet(kHops * hop, 700, rng);
    const std::array<Sine, 2> key = {Sine{852, -6}, Sine{1477, -8}};
    inband_test::add_sines(audio, rate, key, audio.size() / 4, audio.size() / 4);

    std::vector<std::vector<std::complex<long double>>> terms;
    for (const double f : bins) terms.push_back(direct_terms(window, f, rate));
    ToneBank bank(shape.wideband, shape.window_ms, shape.hop_ms, bins);
    std::uniform_int_distribution<size_t> piece(1, 200), pick(0, 2);
    size_t at = 0, hops = 0;
    bool last_analysed = false;
    while (at < audio.size()) {
      const size_t length = std::min(piece(rng), audio.size() - at);
      const PushResult r = bank.push(std::span<const int16_t>(audio).subspan(at, length));
      at += r.consumed;
      if (!r.hop_completed) continue;
      ++hops;
      if (pick(rng) == 0) {
        ++skipped;
        last_analysed = false;
        continue;
      }
      if (!last_analysed && hops > 1) ++after_skip;
      last_analysed = true;
      ++analysed;
      bank.analyze();
      long double scale = 1;  // the largest |X| the window could give
      for (size_t i = 0; i < window && i < at; ++i) scale += std::abs(audio[at - 1 - i]);
      for (size_t b = 0; b < bins.size(); ++b) {
        const std::complex<long double> now = direct_coefficient(audio, at, terms[b]);
        const std::optional<ToneMeasure> m = bank.measure(b);
        ASSERT_TRUE(m.has_value());
        const std::complex<long double> got(m->coefficient.real(), m->coefficient.imag());
        ASSERT_LT(std::abs(got - now), 1e-13L * scale) << "hop " << hops << " bin " << b;
        if (hops < 2) continue;
        // X_now conj(X_before) e^(-j w n), against the direct previous window.
        const std::complex<long double> before = direct_coefficient(audio, at - hop, terms[b]);
        const long double angle = -2 * std::numbers::pi_v<long double> * bins[b] * hop / rate;
        const std::complex<long double> expected = now * std::conj(before) * std::polar(1.0L, angle);
        const std::optional<std::complex<double>> advance = bank.phase_advance(b);
        if (!advance) {
          ASSERT_EQ(before, std::complex<long double>{}) << "hop " << hops << " bin " << b;
          continue;
        }
        const std::complex<long double> advance_got(advance->real(), advance->imag());
        ASSERT_LT(std::abs(advance_got - expected), 5e-13L * scale * scale) << "hop " << hops << " bin " << b;
      }
    }
    EXPECT_EQ(hops, kHops);
  }
  EXPECT_GT(analysed, 1500u);
  EXPECT_GT(skipped, 700u);
  EXPECT_GT(after_skip, 400u);
}

TEST(ToneBank, PairCoefficientsMatchADirectWindowedSum) {
  // Random full-scale and quiet audio, 300 hops per shape, on the portable
  // bodies and on the automatic choice: after each analysed hop the
  // coefficients of goertzel_pair at two random frequencies (100 to 3900 Hz
  // at 8000 Hz, to 7900 Hz at 16000 Hz) against a direct sum, and once in
  // eight hops the same frequency twice, as goertzel_at asks.
  struct Shape {
    bool wideband;
    uint32_t window_ms;
    uint32_t hop_ms;
  };
  const InbandPath automatic = inband_path();
  size_t checked = 0, same_twice = 0;
  for (const InbandPath path : {InbandPath::Portable, automatic}) {
    ASSERT_TRUE(set_inband_path(path));
    for (const Shape shape : {Shape{false, 20, 5}, Shape{true, 20, 5}, Shape{false, 50, 10}, Shape{false, 13, 5}}) {
      SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << " wideband " << shape.wideband
                                      << " window " << shape.window_ms);
      const uint32_t rate = shape.wideband ? 16000 : 8000;
      const size_t window = shape.window_ms * rate / 1000, hop = shape.hop_ms * rate / 1000;
      constexpr size_t kHops = 300;
      std::mt19937 rng(shape.window_ms * 11 + shape.hop_ms + (shape.wideband ? 3 : 0));
      const std::vector<int16_t> audio = loud_and_quiet(kHops * hop, 900, rng);
      const std::array<double, 8> bins = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
      ToneBank bank(shape.wideband, shape.window_ms, shape.hop_ms, bins);
      std::uniform_real_distribution<double> frequency(100.0, rate / 2.0 - 100.0);
      size_t at = 0, hops = 0;
      while (at < audio.size()) {
        const PushResult r = bank.push(std::span<const int16_t>(audio).subspan(at));
        at += r.consumed;
        if (!r.hop_completed) continue;
        ++hops;
        bank.analyze();
        const double f1 = frequency(rng);
        const double f2 = hops % 8 == 0 ? f1 : frequency(rng);
        same_twice += f1 == f2;
        const std::array<std::complex<double>, 2> got = bank.goertzel_pair(f1, f2);
        long double scale = 1;  // the largest |X| the window could give
        for (size_t i = 0; i < window && i < at; ++i) scale += std::abs(audio[at - 1 - i]);
        const std::array<double, 2> fs = {f1, f2};
        for (size_t k = 0; k < 2; ++k) {
          const std::complex<long double> expected = direct_coefficient(audio, at, direct_terms(window, fs[k], rate));
          const std::complex<long double> value(got[k].real(), got[k].imag());
          ASSERT_LT(std::abs(value - expected), 1e-13L * scale) << "hop " << hops << " at " << fs[k] << " Hz";
          ++checked;
        }
      }
      EXPECT_EQ(hops, kHops);
    }
  }
  set_inband_path(automatic);
  EXPECT_EQ(checked, 2u * 4u * 300u * 2u);
  EXPECT_EQ(same_twice, 2u * 4u * (300u / 8u));
}

}  // namespace
}  // namespace tavrin::media::inband
