// Packet-loss concealment: the history it keeps, the period it finds, how the
// concealment continues a voiced signal and fades, and how it hands back to
// real audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "media/plc.hpp"
#include "signals.hpp"

namespace tavrin::media {
namespace {

// A voiced sound with a 50-sample pitch period (160 Hz at 8 kHz): a
// fundamental with decaying harmonics.
std::vector<int16_t> voiced_signal(size_t count, size_t offset = 0) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i + offset) / 8000.0;
    double v = 0.0;
    for (int h = 1; h <= 5; ++h) v += std::sin(2.0 * std::numbers::pi * 160.0 * h * t + h) / h;
    out[i] = static_cast<int16_t>(std::lround(8000.0 * v));
  }
  return out;
}

int max_step(std::span<const int16_t> s) {
  int step = 0;
  for (size_t i = 1; i < s.size(); ++i) step = std::max(step, std::abs(int{s[i]} - int{s[i - 1]}));
  return step;
}

TEST(Plc, NothingToConcealFrom) {
  Plc plc;
  std::vector<int16_t> out(160, 7);
  EXPECT_EQ(plc.conceal_for_decoder(out), PlcOutcome::NoHistory);
  for (int16_t v : out) ASSERT_EQ(v, 0);
  EXPECT_FALSE(plc.concealing());
  // Still in history mode: a push is stored without a cross-fade.
  auto frame = voiced_signal(160);
  const auto original = frame;
  plc.push(frame);
  EXPECT_EQ(frame, original);
  EXPECT_EQ(plc.history().size(), 160u);
}

TEST(Plc, HistoryKeepsTheLatest320Samples) {
  Plc plc;
  auto long_push = voiced_signal(500);
  plc.push(long_push);
  ASSERT_EQ(plc.history().size(), 320u);
  EXPECT_TRUE(std::equal(plc.history().begin(), plc.history().end(), long_push.begin() + 180));
  auto more = voiced_signal(100, 500);
  plc.push(more);
  ASSERT_EQ(plc.history().size(), 320u);
  EXPECT_TRUE(std::equal(plc.history().begin(), plc.history().begin() + 220, long_push.begin() + 280));
  EXPECT_TRUE(std::equal(plc.history().begin() + 220, plc.history().end(), more.begin()));
}

TEST(Plc, DecoderConcealmentRestartsTheHistoryPlayoutConcealmentDoesNot) {
  for (bool for_decoder : {true, false}) {
    SCOPED_TRACE(for_decoder ? "decoder" : "playout");
    Plc plc;
    auto first = voiced_signal(200);
    plc.push(first);
    std::vector<int16_t> gap(80);
    if (for_decoder) {
      EXPECT_EQ(plc.conceal_for_decoder(gap), PlcOutcome::Concealed);
    } else {
      EXPECT_EQ(plc.conceal_in_playout(gap), PlcOutcome::Concealed);
    }
    auto next = voiced_signal(50, 280);
    const auto before_fade = next;
    plc.push(next);
    EXPECT_EQ(plc.history().size(), for_decoder ? 50u : 250u);
    // The history holds the samples as decoded, not as cross-faded.
    EXPECT_TRUE(std::equal(before_fade.begin(), before_fade.end(), plc.history().end() - 50));
  }
}

TEST(Plc, PureToneConcealsWithAMultipleOfItsPeriodAndNoStep) {
  // 100 Hz at 8 kHz: 80 samples a period.
  const auto tone = codec_test::sine(400, 100.0, 8000.0, 10000.0);
  Plc plc;
  auto history = std::vector<int16_t>(tone.begin(), tone.begin() + 320);
  plc.push(history);
  std::vector<int16_t> out(80);
  ASSERT_EQ(plc.conceal_for_decoder(out), PlcOutcome::Concealed);
  EXPECT_EQ(plc.period() % 80, 0u) << plc.period();
  ASSERT_TRUE(plc.pitch().has_value());
  // The first concealed sample continues the tone: it is as close to the
  // true next sample as neighbouring samples of the tone are to each other.
  const int natural_step = max_step(tone);
  EXPECT_LE(std::abs(int{out[0]} - int{tone[320]}), natural_step / 4);
  EXPECT_LE(std::abs(int{out[0]} - int{history.back()}), natural_step);
}

TEST(Plc, VoicedConcealmentContinuesThePitch) {
  const auto signal = voiced_signal(320 + 480);
  Plc plc;
  auto history = std::vector<int16_t>(signal.begin(), signal.begin() + 320);
  plc.push(history);
  std::vector<int16_t> out(160);
  ASSERT_EQ(plc.conceal_for_decoder(out), PlcOutcome::Concealed);
  // The period is a whole number of pitch periods, give or take the one
  // sample that the preference for longer lags may add.
  const uint32_t off = plc.period() % 50;
  EXPECT_TRUE(off <= 1 || off == 49) << plc.period();
  ASSERT_TRUE(plc.pitch().has_value());
  EXPECT_EQ(plc.pitch()->lag / plc.pitch()->divisor, 50u) << plc.pitch()->lag << " / " << plc.pitch()->divisor;
  // The concealment's fundamental is the signal's.
  EXPECT_NEAR(codec_test::dominant_frequency(out, 8000.0, 100.0, 250.0), 160.0, 3.0);
  // Within the first period, concealment and the true continuation agree in
  // shape: their correlation is high.
  double cross = 0.0, a = 0.0, b = 0.0;
  for (size_t i = 0; i < 50; ++i) {
    cross += double(out[i]) * signal[320 + i];
    a += double(out[i]) * out[i];
    b += double(signal[320 + i]) * signal[320 + i];
  }
  EXPECT_GT(cross / std::sqrt(a * b), 0.95);
}

// The gain falls linearly across 480 samples, stepping once per period, the
// last 32 samples fade to nothing, and later calls write silence.
TEST(Plc, FadesToSilenceOver480Samples) {
  // A constant signal makes the gain visible directly.
  std::vector<int16_t> flat(320, 16000);
  Plc plc;
  plc.push(flat);
  std::vector<int16_t> out(480);
  ASSERT_EQ(plc.conceal_in_playout(out), PlcOutcome::Concealed);
  const uint32_t period = plc.period();
  ASSERT_GT(period, 0u);
  // In the middle of each period (past the junction) the level is the
  // linear gain at that period's middle, within rounding.
  for (uint32_t start = period; start + period <= 448; start += period) {
    const uint32_t middle = start + period / 2;
    const double expected = 16000.0 * (480.0 - middle) / 480.0;
    EXPECT_NEAR(out[start + period - 1], expected, 16000.0 * period / 480.0 / 2 + 2) << "period at " << start;
  }
  // Monotonic fall, final fade, nothing left at the end.
  for (size_t i = 1; i < out.size(); ++i) ASSERT_LE(out[i], out[i - 1]) << i;
  EXPECT_LT(std::abs(int{out[470]}), std::abs(int{out[447]}) / 2);
  EXPECT_LT(std::abs(int{out[479]}), 16);  // 60 dB down
  std::vector<int16_t> more(100, 5);
  EXPECT_EQ(plc.conceal_in_playout(more), PlcOutcome::Exhausted);
  for (int16_t v : more) ASSERT_EQ(v, 0);
}

TEST(Plc, ConcealmentCarriesOnAcrossCalls) {
  const auto signal = voiced_signal(320);
  Plc one_call, two_calls;
  auto h1 = signal, h2 = signal;
  one_call.push(h1);
  two_calls.push(h2);
  std::vector<int16_t> whole(300), first(120), second(180);
  one_call.conceal_for_decoder(whole);
  EXPECT_EQ(two_calls.conceal_for_decoder(first), PlcOutcome::Concealed);
  EXPECT_EQ(two_calls.conceal_in_playout(second), PlcOutcome::Concealed);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), whole.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), whole.begin() + 120));
  // The restart flag of the first call holds: the next push starts afresh.
  std::vector<int16_t> next(40, 100);
  two_calls.push(next);
  EXPECT_EQ(two_calls.history().size(), 40u);
}

// Real audio returning after a loss: the junction shows no step larger than
// the signal's own, where splicing it in raw would click.
TEST(Plc, CrossFadesIntoTheNextRealFrameWithoutAClick) {
  const auto signal = voiced_signal(320 + 80 + 160);
  Plc plc;
  auto history = std::vector<int16_t>(signal.begin(), signal.begin() + 320);
  plc.push(history);
  std::vector<int16_t> concealed(80);
  ASSERT_EQ(plc.conceal_for_decoder(concealed), PlcOutcome::Concealed);
  // The next frame arrives out of step with the concealment (shifted by a
  // quarter period) so a raw splice would jump.
  auto next = voiced_signal(160, 320 + 80 + 12);
  const auto raw = next;
  plc.push(next);

  std::vector<int16_t> played(concealed);
  played.insert(played.end(), next.begin(), next.end());
  std::vector<int16_t> spliced(concealed);
  spliced.insert(spliced.end(), raw.begin(), raw.end());
  const int natural = max_step(signal);
  const int junction = max_step(std::span(played).subspan(70, 50));
  const int raw_junction = std::abs(int{raw[0]} - int{concealed.back()});
  EXPECT_LE(junction, natural * 11 / 10) << "natural " << natural << ", raw splice " << raw_junction;
  EXPECT_GT(raw_junction, natural) << "the test's splice should click without the fade";
  // The fade starts from the concealment and ends on the real audio.
  EXPECT_TRUE(std::equal(next.begin() + 32, next.end(), raw.begin() + 32));
  EXPECT_EQ(next[31], raw[31]);
}

TEST(Plc, CrossFadeLengthFollowsThePush) {
  const auto signal = voiced_signal(320);
  // A push of one sample after a concealment is stored without a fade.
  {
    Plc plc;
    auto h = signal;
    plc.push(h);
    std::vector<int16_t> gap(40);
    plc.conceal_in_playout(gap);
    std::vector<int16_t> one = {1234};
    plc.push(one);
    EXPECT_EQ(one[0], 1234);
    EXPECT_FALSE(plc.concealing());
  }
  // A push of ten fades all ten, from the concealment's next sample to the
  // real one, in steps of 32768 / 9.
  {
    Plc plc, reference;
    auto h1 = signal, h2 = signal;
    plc.push(h1);
    reference.push(h2);
    std::vector<int16_t> gap(40), continued(50);
    plc.conceal_in_playout(gap);
    reference.conceal_in_playout(continued);  // 40 samples of gap, then 10 more
    std::vector<int16_t> ten(10, 3000);
    plc.push(ten);
    EXPECT_EQ(ten[0], continued[40]);
    EXPECT_EQ(ten[9], 3000);
    for (size_t i = 1; i < 9; ++i) {
      const int32_t w = static_cast<int32_t>(i * 32768 / 9);
      const int32_t t = (w * w) >> 15;
      const int32_t s = std::clamp(3 * t - 2 * ((w * t) >> 15), 0, 32768);
      const int64_t expected = (int64_t{3000} * s + int64_t{32768 - s} * continued[40 + i]) >> 15;
      EXPECT_EQ(ten[i], expected) << i;
    }
  }
}

TEST(Plc, ShortHistoryUsesTheRememberedPitch) {
  const auto signal = voiced_signal(2000);
  Plc plc;
  auto full = std::vector<int16_t>(signal.begin(), signal.begin() + 320);
  plc.push(full);
  std::vector<int16_t> gap(160);
  plc.conceal_for_decoder(gap);
  ASSERT_TRUE(plc.pitch().has_value());
  const PlcPitch remembered = *plc.pitch();
  // After the restart only 100 samples are known: the period comes from the
  // remembered pitch (the longest candidate below 100), not a new search.
  auto short_frame = std::vector<int16_t>(signal.begin() + 480, signal.begin() + 580);
  plc.push(short_frame);
  ASSERT_EQ(plc.history().size(), 100u);
  plc.conceal_for_decoder(gap);
  EXPECT_EQ(plc.pitch(), remembered);
  EXPECT_EQ(plc.period() % 50, 0u);
  EXPECT_LT(plc.period(), 100u);
  EXPECT_GE(plc.period(), 20u);
  // A history too short for a search repeats all of it.
  Plc tiny;
  std::vector<int16_t> few(30, 500);
  tiny.push(few);
  EXPECT_EQ(tiny.conceal_in_playout(gap), PlcOutcome::Concealed);
  EXPECT_EQ(tiny.period(), 30u);
  EXPECT_FALSE(tiny.pitch().has_value());
}

}  // namespace
}  // namespace tavrin::media
