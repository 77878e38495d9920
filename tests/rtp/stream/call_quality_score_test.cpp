// The E-model against worked values: G.711 (Ie 0, Bpl 25.1) and G.729A (Ie 11,
// Bpl 19) across loss and one-way delay, each row worked by hand from the
// G.107 formulas, and the network test's estimate that is made from it.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/call_quality.hpp"
#include "rtp/call_quality_score.hpp"

namespace tavrin::rtp {
namespace {

// The MOS fields hold tenths, so 44 stands for 4.4: R 93.2 maps to about 4.41. 127 is the mark for
// unavailable, used here because no external R factor is given.
TEST(CallQualityScore, G711AtOneHundredMillisecondsScoresNinetyThree) {
  const CallQualityScore score =
      call_quality_score({.present = true, .ie = 0, .bpl = 25.1, .ppl = 0, .burst_r = 1, .ta_ms = 100});
  EXPECT_EQ(score, (CallQualityScore{.r_factor = 93, .ext_r_factor = 127, .mos_lq = 44, .mos_cq = 44}));
}

// Loss and delay are set to values that would lower a real score, so 127 in the four fields shows
// that a missing codec entry overrides the other inputs.
TEST(CallQualityScore, AbsentCodecParametersGiveUnavailableInAllFields) {
  EXPECT_EQ(call_quality_score({.present = false, .ie = 0, .bpl = 25.1, .ppl = 3, .ta_ms = 300}),
            (CallQualityScore{127, 127, 127, 127}));
}

struct Worked {
  double ie, bpl, ppl;
  uint32_t ta;
  uint8_t r, mos_lq, mos_cq;
};

TEST(CallQualityScore, MatchesWorkedValuesAcrossLossAndDelay) {
  // Worked row {0, 25.1, 5, 0}: the loss term is 95 * 5 / (5 + 25.1) = 15.8, R is 93.2 - 15.8 =
  // 77.4, stored as 77, and the MOS 3.92 is stored as 39. The listening score leaves delay out: at
  // 300 ms without loss mos_lq stays 44 while mos_cq falls to 40.
  const Worked rows[] = {
      {0, 25.1, 0, 0, 93, 44, 44},     {0, 25.1, 0, 150, 93, 44, 44},   {0, 25.1, 0, 200, 90, 44, 43},
      {0, 25.1, 0, 300, 78, 44, 40},   {0, 25.1, 0, 600, 58, 44, 30},   {0, 25.1, 1, 100, 90, 43, 43},
      {0, 25.1, 1, 300, 75, 43, 38},   {0, 25.1, 2, 200, 83, 42, 41},   {0, 25.1, 5, 0, 77, 39, 39},
      {0, 25.1, 5, 400, 53, 39, 28},   {0, 25.1, 10, 150, 66, 34, 34},  {0, 25.1, 20, 600, 16, 26, 11},
      {11, 19, 0, 100, 82, 41, 41},    {11, 19, 1, 200, 75, 39, 38},    {11, 19, 5, 300, 50, 33, 26},
      {11, 19, 10, 400, 29, 27, 16},   {11, 19, 20, 600, 4, 20, 10},    {0, 25.1, 100, 0, 17, 12, 12},
  };
  for (const Worked& row : rows) {
    SCOPED_TRACE(testing::Message() << "Ie " << row.ie << " Ppl " << row.ppl << " Ta " << row.ta);
    const CallQualityScore score = call_quality_score(
        {.present = true, .ie = row.ie, .bpl = row.bpl, .ppl = row.ppl, .burst_r = 1, .ta_ms = row.ta});
    EXPECT_EQ(score.r_factor, row.r);
    EXPECT_EQ(score.mos_lq, row.mos_lq);
    EXPECT_EQ(score.mos_cq, row.mos_cq);
    EXPECT_EQ(score.ext_r_factor, 127);
  }
}

TEST(CallQualityScore, OutOfRangeInputsStayInsideTheFields) {
  // A zero burst ratio or zero Bpl can bring a division by zero into the loss term, and NaN fails
  // ordinary comparisons, so plain clamping may not catch it. As the codec is present, 127 is not
  // an acceptable R here.
  const EmodelInput inputs[] = {
      {.present = true, .ie = 0, .bpl = 25.1, .ppl = 1e9, .burst_r = 1, .ta_ms = UINT32_MAX},
      {.present = true, .ie = 0, .bpl = 0, .ppl = std::nan(""), .burst_r = 0, .ta_ms = 0},
      {.present = true, .ie = 200, .bpl = -5, .ppl = -3, .burst_r = 1, .ta_ms = 50},
      {.present = true, .ie = 0, .bpl = 0, .ppl = 5, .burst_r = 0, .ta_ms = 50},
  };
  for (const EmodelInput& input : inputs) {
    const CallQualityScore score = call_quality_score(input);
    EXPECT_LE(score.r_factor, 100);
    EXPECT_GE(score.mos_lq, 10);
    EXPECT_LE(score.mos_lq, 50);
    EXPECT_GE(score.mos_cq, 10);
    EXPECT_LE(score.mos_cq, 50);
  }
}

TEST(CallQualityScore, NetworkTestEstimateUsesTheSameModel) {
  // 2 % loss, 200 ms round trip and 100 ms playout: Ta 200 ms.
  const engine::QualityEstimate estimate = engine::call_quality_estimate(
      {util::Duration::from_millis(200), 98, 2, util::Duration::from_millis(10), util::Duration::from_millis(100)});
  const CallQualityScore score =
      call_quality_score({.present = true, .ie = 0, .bpl = 25.1, .ppl = 2, .burst_r = 1, .ta_ms = 200});
  // Half of the 200 ms round trip plus the 100 ms playout gives 200; the 10 ms argument adds
  // nothing to it.
  EXPECT_EQ(estimate.one_way_delay_ms, 200u);
  EXPECT_EQ(estimate.r_factor, score.r_factor);
  EXPECT_EQ(estimate.r_factor, 83);
  // The estimate carries the conversational MOS on the 1 to 5 scale, matching the 41 tenths worked
  // above for 2 % loss at 200 ms.
  EXPECT_FLOAT_EQ(estimate.mos, 4.1f);
}

}  // namespace
}  // namespace tavrin::rtp
