// LSF dequantisation: the two-stage codebook with its moving-average
// predictor, the spreading and stabilising of the result, the residual that
// carries an erased frame, and the Annex B noise LSFs of SID frames.
#include <algorithm>

#include "media/g729/basic_ops.hpp"
#include "media/g729/toolkit.hpp"

namespace tavrin::media::g729 {

// Turns codebook indexes into ten ordered LSFs. Speech and SID decoding both sum two codebook
// stages into a residual, spread it, mix it with the four past residuals in memory, push it as the
// newest and stabilise the result. Mixing must come before pushing, since memory has to hold only
// earlier frames at that point. lsf_erasure runs the mix backwards from the last speech LSFs to
// find a residual for a lost frame.
LsfPredictor::LsfPredictor() {
  for (auto& row : memory) std::copy(std::begin(kFreqPrevReset), std::end(kFreqPrevReset), row);
  std::copy(std::begin(kFreqPrevReset), std::end(kFreqPrevReset), last_lsf);
}

void lsf_spread(std::span<int16_t, 10> lsf, int16_t gap) {
  for (int j = 1; j < 10; ++j) {
    // A pair that is too close moves apart by half the shortfall each: 100 and 104 with gap 10
    // become 97 and 107. An odd shortfall rounds down, and lowering the left value can narrow the
    // pair before it, which this pass does not revisit.
    int16_t t = sub(add(lsf[j - 1], gap), lsf[j]);
    if (t > 0) {
      t = static_cast<int16_t>(t >> 1);
      lsf[j - 1] = sub(lsf[j - 1], t);
      lsf[j] = add(lsf[j], t);
    }
  }
}

void lsf_stabilise(std::span<int16_t, 10> lsf) {
  // Insertion sort: complete and stable.
  for (int i = 1; i < 10; ++i) {
    const int16_t value = lsf[i];
    int j = i;
    while (j > 0 && lsf[j - 1] > value) {
      lsf[j] = lsf[j - 1];
      --j;
    }
    lsf[j] = value;
  }
  if (lsf[0] < 41) lsf[0] = 41;
  for (int j = 0; j < 9; ++j) {
    // Working upwards lets each raised value push the next: 1000, 1100, 1200 become 1000, 1321,
    // 1642.
    if (int32_t{lsf[j + 1]} - lsf[j] < 321) lsf[j + 1] = add(lsf[j], 321);
  }
  // Applied last, so the upper limit takes priority over the minimum gap.
  if (lsf[9] >= 25682) lsf[9] = 25682;
}

void lsf_push_residual(LsfPredictor& predictor, std::span<const int16_t, 10> residual) {
  // Moves the oldest row first; the opposite order would copy the newest residual into every row.
  for (int k = 3; k > 0; --k) std::copy(predictor.memory[k - 1], predictor.memory[k - 1] + 10, predictor.memory[k]);
  std::copy(residual.begin(), residual.end(), predictor.memory[0]);
}

namespace {

// Moving-average prediction: the residual plus the weighted past residuals.
void lsf_compose(const LsfPredictor& predictor, std::span<const int16_t, 10> residual, const int16_t (&fg)[4][10],
                 const int16_t (&fg_sum)[10], std::span<int16_t, 10> lsf) {
  for (int j = 0; j < 10; ++j) {
    int32_t s = l_mult(residual[j], fg_sum[j]);
    for (int k = 0; k < 4; ++k) s = l_mac(s, predictor.memory[k][j], fg[k][j]);
    lsf[j] = extract_h(s);
  }
}

}  // namespace

void lsf_decode(LsfPredictor& predictor, uint16_t l0, uint16_t l1, uint16_t l2, uint16_t l3,
                std::span<int16_t, 10> lsf) {
  const int mode = l0 & 1;
  const int16_t* first = kLspcb1[l1 & 0x7f];
  int16_t residual[10];
  for (int j = 0; j < 5; ++j) {
    residual[j] = add(first[j], kLspcb2Low[l2 & 0x1f][j]);
    residual[j + 5] = add(first[j + 5], kLspcb2High[l3 & 0x1f][j]);
  }
  lsf_spread(residual, 10);
  // The second, narrower pass repairs pairs squeezed by the first: 100, 100, 100 become 95, 98,
  // 107 and then 94, 99, 107.
  lsf_spread(residual, 5);
  lsf_compose(predictor, residual, kFg[mode], kFgSum[mode], lsf);
  // The history takes the spread residual; stabilising changes only the output and last_lsf.
  lsf_push_residual(predictor, residual);
  lsf_stabilise(lsf);
  std::copy(lsf.begin(), lsf.end(), predictor.last_lsf);
  predictor.last_switch = static_cast<uint16_t>(mode);
}

void lsf_erasure(const LsfPredictor& predictor, const int16_t (&fg)[4][10], const int16_t (&fg_sum_inv)[10],
                 std::span<int16_t, 10> residual) {
  for (int j = 0; j < 10; ++j) {
    int32_t s = l_deposit_h(predictor.last_lsf[j]);
    // Takes away what the past residuals contributed, so fg must be the weights that lsf_compose
    // would use for the same mode.
    for (int k = 0; k < 4; ++k) s = l_msu(s, predictor.memory[k][j], fg[k][j]);
    const int16_t difference = extract_h(s);
    // Multiplies by fg_sum_inv / 4096, so an entry of 4096 leaves the difference unchanged. The
    // predictor is const here: the history moves on only once the residual is given to
    // lsf_push_residual.
    residual[j] = extract_h(l_shl(l_mult(difference, fg_sum_inv[j]), 3));
  }
}

void sid_lsf_decode(LsfPredictor& predictor, uint16_t predictor_switch, uint16_t first_stage,
                    uint16_t second_stage, std::span<int16_t, 10> lsf) {
  const int mode = predictor_switch & 1;
  const int16_t* first = kLspcb1[kSidFirstStage[first_stage & 0x1f]];
  // One 4-bit index selects both halves, through separate rows of the mapping table.
  const int16_t* lower = kLspcb2Low[kSidSecondStage[0][second_stage & 0xf]];
  const int16_t* upper = kLspcb2High[kSidSecondStage[1][second_stage & 0xf]];
  int16_t residual[10];
  for (int j = 0; j < 5; ++j) {
    residual[j] = add(first[j], lower[j]);
    residual[j + 5] = add(first[j + 5], upper[j]);
  }
  lsf_spread(residual, 10);
  lsf_compose(predictor, residual, kNoiseFg[mode], kNoiseFgSum[mode], lsf);
  // Noise residuals enter the same history that speech frames predict from, but last_lsf and
  // last_switch keep their values from lsf_decode.
  lsf_push_residual(predictor, residual);
  lsf_stabilise(lsf);
}

}  // namespace tavrin::media::g729
