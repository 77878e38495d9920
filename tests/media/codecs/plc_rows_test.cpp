// Packet-loss concealment as tables: what the history keeps and which samples
// are cross-faded when audio returns after each kind of concealment, and the
// outcome of concealment calls on each side of the 480-sample limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "media/plc.hpp"
#include "signals.hpp"

namespace tavrin::media {
namespace {

// A voiced sound at 8 kHz (a 140 Hz pulse-rich tone with a syllabic
// envelope), cut into consecutive pieces.
std::vector<int16_t> voiced_at(size_t count, size_t offset) {
  const auto whole = codec_test::voiced(offset + count, 8000.0, 16000.0);
  return {whole.begin() + static_cast<ptrdiff_t>(offset), whole.end()};
}

enum class Conceal { None, ForDecoder, InPlayout };

PlcOutcome run_conceal(Plc& plc, Conceal how, std::span<int16_t> out) {
  return how == Conceal::ForDecoder ? plc.conceal_for_decoder(out) : plc.conceal_in_playout(out);
}

// The cross-fade in the test's own terms, in real numbers: the weight of the
// returning audio follows the smoothstep 3x^2 - 2x^3 from 0 at the first
// faded sample to 1 at the last, the concealment takes the rest. The library
// computes it in 15-bit fixed point, so a sample may differ by a little.
double cross_fade_model(int16_t real, int16_t concealment, size_t i, size_t fade_length) {
  const double x = static_cast<double>(i) / static_cast<double>(fade_length - 1);
  const double s = 3 * x * x - 2 * x * x * x;
  return real * s + concealment * (1 - s);
}
constexpr double kFixedPointSlack = 2.0;

// A few samples worked by hand: the first faded sample is all concealment,
// the last all new audio, the middle one of an odd-length fade half of each.
TEST(PlcRows, CrossFadeModelByHand) {
  EXPECT_DOUBLE_EQ(cross_fade_model(1000, -1000, 0, 32), -1000.0);
  EXPECT_DOUBLE_EQ(cross_fade_model(1000, -1000, 31, 32), 1000.0);
  EXPECT_DOUBLE_EQ(cross_fade_model(1000, -1000, 5, 11), 0.0);
  // x = 1/4: s = 3/16 - 2/64 = 0.15625.
  EXPECT_DOUBLE_EQ(cross_fade_model(3200, 0, 1, 5), 500.0);
}

// Push `history` samples, optionally conceal `concealed` samples in one of the
// two ways, then push `pushed` more samples of the same sound.
struct PushRow {
  const char* name;
  size_t history;
  Conceal conceal;
  size_t concealed;
  PlcOutcome outcome;  // of the concealment, when there is one
  size_t pushed;
  size_t history_after;  // samples the history then holds
  size_t faded;          // leading samples of the push that are cross-faded
};

TEST(PlcRows, HistoryAndCrossFadeAfterAPush) {
  const PushRow rows[] = {
      {"no history: zeros, then a plain append", 0, Conceal::ForDecoder, 160, PlcOutcome::NoHistory, 160, 160, 0},
      {"500 samples keep the last 320", 0, Conceal::None, 0, PlcOutcome::Concealed, 500, 320, 0},
      {"a push into a partial history appends", 100, Conceal::None, 0, PlcOutcome::Concealed, 60, 160, 0},
      {"one sample after concealment is not faded", 320, Conceal::InPlayout, 40, PlcOutcome::Concealed, 1, 320, 0},
      {"two samples fade both", 320, Conceal::InPlayout, 40, PlcOutcome::Concealed, 2, 320, 2},
      {"ten samples fade all ten", 320, Conceal::InPlayout, 40, PlcOutcome::Concealed, 10, 320, 10},
      {"a long push fades its first 32", 320, Conceal::InPlayout, 40, PlcOutcome::Concealed, 160, 320, 32},
      {"decoder concealment restarts the history", 320, Conceal::ForDecoder, 80, PlcOutcome::Concealed, 50, 50, 32},
      {"decoder restart, then a push longer than the history", 320, Conceal::ForDecoder, 80, PlcOutcome::Concealed,
       400, 320, 32},
      {"playout concealment appends to the old history", 200, Conceal::InPlayout, 80, PlcOutcome::Concealed, 50, 250,
       32},
      {"playout concealment keeps at most 320", 320, Conceal::InPlayout, 80, PlcOutcome::Concealed, 50, 320, 32},
      {"audio after the concealment ran out fades from silence", 320, Conceal::InPlayout, 600,
       PlcOutcome::Concealed, 20, 320, 20},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto old_audio = voiced_at(row.history, 0);
    const auto new_audio = voiced_at(row.pushed, row.history + row.concealed);
    Plc plc, twin;
    auto first = old_audio, first_twin = old_audio;
    plc.push(first);
    twin.push(first_twin);
    ASSERT_EQ(first, old_audio) << "a push with no concealment before it is not changed";

    // The twin conceals on past the gap: its next samples are what the
    // cross-fade mixes from.
    std::optional<std::vector<int16_t>> continuation;
    if (row.conceal != Conceal::None) {
      std::vector<int16_t> gap(row.concealed, 7);
      EXPECT_EQ(run_conceal(plc, row.conceal, gap), row.outcome);
      std::vector<int16_t> longer(row.concealed + Plc::kCrossFade);
      run_conceal(twin, row.conceal, longer);
      continuation.emplace(longer.begin() + static_cast<ptrdiff_t>(row.concealed), longer.end());
      if (row.outcome == PlcOutcome::NoHistory) {
        for (int16_t v : gap) ASSERT_EQ(v, 0);
      }
    }

    auto played = new_audio;
    plc.push(played);
    EXPECT_FALSE(plc.concealing());
    for (size_t i = 0; i < played.size(); ++i) {
      if (i < row.faded) {
        ASSERT_NEAR(played[i], cross_fade_model(new_audio[i], (*continuation)[i], i, row.faded), kFixedPointSlack)
            << "sample " << i;
      } else {
        ASSERT_EQ(played[i], new_audio[i]) << "sample " << i << " is past the fade";
      }
    }

    // The history holds the audio as decoded (never the faded samples), the
    // newest last.
    std::vector<int16_t> expected;
    const bool restart = row.conceal == Conceal::ForDecoder && row.outcome == PlcOutcome::Concealed;
    if (!restart) expected = old_audio;
    expected.insert(expected.end(), new_audio.begin(), new_audio.end());
    ASSERT_EQ(plc.history().size(), row.history_after);
    EXPECT_TRUE(std::equal(plc.history().begin(), plc.history().end(), expected.end() - static_cast<ptrdiff_t>(row.history_after)));
  }
}

// Concealment calls in a row: the outcome of each, and where the output
// turns to silence for good.
struct ConcealRow {
  const char* name;
  size_t history;
  std::vector<size_t> calls;
  std::vector<PlcOutcome> outcomes;
  size_t silent_from;  // concealed samples after which every sample is 0
};

TEST(PlcRows, OutcomesAroundTheConcealmentLimit) {
  using enum PlcOutcome;
  const ConcealRow rows[] = {
      {"no history at all", 0, {160, 160}, {NoHistory, NoHistory}, 0},
      {"480 in one call, then silence", 320, {480, 160, 1}, {Concealed, Exhausted, Exhausted}, 480},
      {"479, then one more, then silence", 320, {479, 1, 1}, {Concealed, Concealed, Exhausted}, 480},
      {"a call that crosses the limit is still concealment", 320, {400, 160, 160}, {Concealed, Concealed, Exhausted},
       480},
      {"20 ms frames", 320, {160, 160, 160, 160, 160}, {Concealed, Concealed, Concealed, Exhausted, Exhausted}, 480},
      {"a short history conceals too", 30, {160, 160, 160, 160}, {Concealed, Concealed, Concealed, Exhausted}, 480},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Plc plc;
    auto history = voiced_at(row.history, 0);
    plc.push(history);
    std::vector<int16_t> all;
    for (size_t call = 0; call < row.calls.size(); ++call) {
      std::vector<int16_t> out(row.calls[call], 7);
      EXPECT_EQ(plc.conceal_in_playout(out), row.outcomes[call]) << "call " << call;
      all.insert(all.end(), out.begin(), out.end());
    }
    for (size_t i = row.silent_from; i < all.size(); ++i) ASSERT_EQ(all[i], 0) << "sample " << i;
    if (row.silent_from > 0) {
      // Before the limit the concealment is still audible.
      EXPECT_TRUE(std::any_of(all.begin(), all.begin() + static_cast<ptrdiff_t>(row.silent_from) - 32,
                              [](int16_t v) { return v != 0; }));
    }
  }
}

// A pure tone concealed from a full history: when the tone's period divides
// the longest lag (160 samples), the repeated period is a whole number of the
// tone's periods and the first concealed sample continues the tone. (Other
// periods may come out up to 5% long: the search prefers a longer lag that
// correlates nearly as well.)
TEST(PlcRows, PureTonesRepeatWholePeriodsWithoutAStep) {
  struct Row {
    double frequency;
    uint32_t samples_per_period;
  };
  for (const Row row : {Row{100.0, 80}, Row{200.0, 40}, Row{250.0, 32}, Row{400.0, 20}, Row{50.0, 160}}) {
    SCOPED_TRACE(row.frequency);
    const auto tone = codec_test::sine(321, row.frequency, 8000.0, 10000.0);
    Plc plc;
    auto history = std::vector<int16_t>(tone.begin(), tone.begin() + 320);
    plc.push(history);
    std::vector<int16_t> out(160);
    ASSERT_EQ(plc.conceal_for_decoder(out), PlcOutcome::Concealed);
    EXPECT_EQ(plc.period() % row.samples_per_period, 0u) << plc.period();
    // Neighbouring samples of the tone differ by up to 2 pi f / rate of the
    // peak; the first concealed sample is far closer than that to the truth.
    const double natural_step = 10000.0 * 2.0 * std::numbers::pi * row.frequency / 8000.0;
    EXPECT_LE(std::abs(int{out[0]} - int{tone[320]}), natural_step / 4);
  }
}

}  // namespace
}  // namespace tavrin::media
