// The fixed-point operators, the frame formats and the shared routines of the
// G.729 codec: edge values of the operators, bit positions and parity of
// speech frames, SID words, LSF stabilisation and dequantisation, LP filters
// and conversions, gain decoding, SID energy quantisation, comfort-noise
// excitation and the taming state.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "media/g729/basic_ops.hpp"
#include "media/g729/frame.hpp"
#include "media/g729/toolkit.hpp"

namespace tavrin::media::g729 {
namespace {

TEST(G729Operators, SaturationAndNormalisationEdges) {
  bool saturated = false;
  EXPECT_EQ(shl32(5, 40, saturated), kMax32);
  EXPECT_TRUE(saturated);
  saturated = false;
  EXPECT_EQ(shl32(-5, 32, saturated), kMin32);
  EXPECT_TRUE(saturated);
  saturated = false;
  EXPECT_EQ(shl32(0, 40, saturated), 0);
  EXPECT_FALSE(saturated);
  EXPECT_EQ(shl32(-7, -32, saturated), -1);
  EXPECT_EQ(shl32(7, -40, saturated), 0);
  EXPECT_EQ(shl32(0x20000000, 1, saturated), 0x40000000);
  EXPECT_FALSE(saturated);
  EXPECT_EQ(shl32(0x40000000, 1, saturated), kMax32);
  EXPECT_TRUE(saturated);

  EXPECT_EQ(norm_l(0), 0);
  EXPECT_EQ(norm_l(-1), 31);
  EXPECT_EQ(norm_l(1), 30);
  EXPECT_EQ(norm_l(kMin32), 0);
  EXPECT_EQ(norm_s(0), 0);
  EXPECT_EQ(norm_s(-1), 15);
  EXPECT_EQ(norm_s(1), 14);
  EXPECT_EQ(norm_s(-16384), 1);

  EXPECT_EQ(l_mult(kMin16, kMin16), kMax32);
  EXPECT_EQ(mult(kMin16, kMin16), kMax16);
  EXPECT_EQ(mult_r(16384, 3), 2);
  EXPECT_EQ(l_shr_r(3, 1), 2);
  EXPECT_EQ(shr_r(-3, 1), -1);
  EXPECT_EQ(round16(0x7fff8000), kMax16);
  EXPECT_EQ(l_extract(-65536 - 6).hi, -2);
  EXPECT_EQ(l_extract(-65536 - 6).lo, 32765);
  EXPECT_EQ(l_comp(-2, 32765), -65536 - 6);
}

TEST(G729Operators, DivisionAndTableFunctions) {
  EXPECT_EQ(div_q15(5, 3), 0);
  EXPECT_EQ(div_q15(0, 7), 0);
  EXPECT_EQ(div_q15(3, -1), 0);
  EXPECT_EQ(div_q15(7, 7), 32767);
  EXPECT_EQ(div_q15(1, 2), 16384);
  EXPECT_EQ(div_q15(1, 3), 10922);
  // Log2, Pow2 and Inv_sqrt against floating point.
  for (int32_t x : {1, 3, 1000, 123456, 0x40000000, kMax32}) {
    const Log2Result log = fixed_log2(x);
    EXPECT_NEAR(log.exponent + log.fraction / 32768.0, std::log2(double(x)), 1e-4) << x;
    EXPECT_NEAR(inv_sqrt(x) / 1073741824.0, 1.0 / std::sqrt(double(x)), 1e-4 / std::sqrt(double(x)) + 1e-9) << x;
  }
  EXPECT_EQ(fixed_log2(0).exponent, 0);
  EXPECT_EQ(fixed_log2(-5).fraction, 0);
  EXPECT_EQ(inv_sqrt(0), 0x3fffffff);
  for (int16_t e : {0, 5, 14, 30}) {
    for (int16_t f : {0, 1000, 16384, 32767}) {
      const double expected = std::pow(2.0, e + f / 32768.0);
      EXPECT_NEAR(fixed_pow2(e, f), expected, expected * 1e-4 + 1) << e << "," << f;
    }
  }
  // The double-precision quotient.
  const int32_t denominator = 0x60000000;  // normalised, as the quotient needs
  const DoublePrecision d = l_extract(denominator);
  EXPECT_NEAR(div_32(0x20000000, d.hi, d.lo) / 2147483648.0, 1.0 / 3.0, 1e-5);
}

TEST(G729Operators, Generators) {
  int16_t seed = 11111;
  EXPECT_EQ(random16(seed), static_cast<int16_t>((11111 * 31821 + 13849) & 0xffff));
  seed = 0;
  int32_t sum = 0;
  int16_t copy = 0;
  for (int i = 0; i < 12; ++i) sum += random16(copy);
  EXPECT_EQ(gauss16(seed), sum >> 7);
  EXPECT_EQ(seed, copy);
}

TEST(G729Frame, BitPositions) {
  std::array<uint8_t, 10> bytes{};
  bytes[0] = 0xff;
  G729Params p = unpack_speech_frame(bytes);
  EXPECT_EQ(p.frame_present, 1);
  EXPECT_EQ(p.l0, 1);
  EXPECT_EQ(p.l1, 127);
  for (int f = 2; f < kParameterCount; ++f) EXPECT_EQ(p.field(f), 0) << f;
  bytes = {};
  bytes[9] = 0x01;
  p = unpack_speech_frame(bytes);
  EXPECT_EQ(p.gb2, 1);
  for (int f = 0; f < kParameterCount - 1; ++f) EXPECT_EQ(p.field(f), 0) << f;
  int total = 0;
  for (int32_t width : kFieldWidths) total += width;
  EXPECT_EQ(total, 80);
}

TEST(G729Frame, PackUnpackRoundTripAndParity) {
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::array<uint8_t, 10> bytes;
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    const G729Params p = unpack_speech_frame(bytes);
    for (int f = 0; f < kParameterCount; ++f) EXPECT_LT(p.field(f), 1u << kFieldWidths[f]);
    std::array<uint8_t, 10> again{};
    pack_speech_frame(p, again);
    EXPECT_EQ(again, bytes);
  }
  // 180 = 1011 0100: bits 7..2 hold four ones, so the parity bit is 1.
  EXPECT_EQ(pitch_parity(180), 1);
  EXPECT_EQ(pitch_parity(0), 1);
  EXPECT_EQ(pitch_parity(4), 0);
  EXPECT_EQ(pitch_parity(3), 1);  // the two low bits do not count
  // Fields wider than their width are cut when packed.
  G729Params wide;
  wide.l0 = 3;
  std::array<uint8_t, 10> out{};
  pack_speech_frame(wide, out);
  EXPECT_EQ(out[0], 0x80);
}

TEST(G729Frame, SidWord) {
  const G729Sid sid = unpack_sid_word(0x8000);
  EXPECT_EQ(sid.predictor, 1);
  EXPECT_EQ(sid.first_stage, 0);
  EXPECT_EQ(sid.second_stage, 0);
  EXPECT_EQ(sid.energy, 0);
  EXPECT_EQ(kSidGain[sid.energy], 2);
  for (uint32_t word = 0; word < 0x10000; word += 7) {
    const G729Sid s = unpack_sid_word(static_cast<uint16_t>(word));
    EXPECT_EQ(pack_sid_word(s), word & 0xfffe);
  }
  std::array<uint8_t, 2> bytes{};
  write_sid_frame({1, 31, 15, 31}, bytes);
  EXPECT_EQ(bytes[0], 0xff);
  EXPECT_EQ(bytes[1], 0xfe);
  EXPECT_EQ(read_sid_word(bytes), 0xfffe);
}

TEST(G729Lsf, StabiliseOrdersBoundsAndSpaces) {
  std::array<int16_t, 10> lsf = {20000, 18000, 16000, 14000, 12000, 10000, 8000, 6000, 4000, 2000};
  lsf_stabilise(lsf);
  EXPECT_TRUE(std::is_sorted(lsf.begin(), lsf.end()));
  EXPECT_EQ(lsf[0], 2000);
  EXPECT_EQ(lsf[9], 20000);

  lsf = {40, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 25700};
  lsf_stabilise(lsf);
  EXPECT_EQ(lsf[0], 41);
  EXPECT_EQ(lsf[9], 25682);

  lsf = {1000, 3000, 3000, 5000, 7000, 9000, 11000, 13000, 15000, 17000};
  lsf_stabilise(lsf);
  EXPECT_EQ(lsf[2] - lsf[1], 321);

  // Values crowded at the top end saturate rather than wrap, and the last is bounded.
  lsf = {32000, 32100, 32200, 32300, 32400, 32500, 32600, 32700, 32767, 32767};
  lsf_stabilise(lsf);
  EXPECT_EQ(lsf[9], 25682);
  for (int16_t v : lsf) EXPECT_GT(v, 0);
}

TEST(G729Lsf, SpreadPushesCloseNeighboursApart) {
  std::array<int16_t, 10> lsf = {1000, 1004, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000};
  lsf_spread(lsf, 10);
  EXPECT_EQ(lsf[0], 997);  // (1000 + 10 - 1004) / 2 = 3 moved from each side
  EXPECT_EQ(lsf[1], 1007);
  EXPECT_EQ(lsf[2], 3000);
}

TEST(G729Lsf, DecodeUpdatesPredictorAndErasureReproducesLastLsf) {
  LsfPredictor predictor;
  std::array<int16_t, 10> lsf;
  lsf_decode(predictor, 1, 17, 5, 30, lsf);
  EXPECT_TRUE(std::is_sorted(lsf.begin(), lsf.end()));
  EXPECT_EQ(predictor.last_switch, 1);
  EXPECT_TRUE(std::equal(lsf.begin(), lsf.end(), predictor.last_lsf));
  // The newest memory row is the codebook sum (after spreading).
  EXPECT_EQ(predictor.memory[0][0], kLspcb1[17][0] + kLspcb2Low[5][0]);
  EXPECT_EQ(predictor.memory[1][0], kFreqPrevReset[0]);

  // An erased frame: the residual pushed into the memory predicts the last LSFs again.
  std::array<int16_t, 10> residual;
  lsf_erasure(predictor, kFg[1], kFgSumInv[1], residual);
  const LsfPredictor before = predictor;
  lsf_push_residual(predictor, residual);
  EXPECT_EQ(predictor.memory[0][3], residual[3]);
  EXPECT_EQ(predictor.memory[1][3], before.memory[0][3]);
  for (int j = 0; j < 10; ++j) {
    int32_t s = l_mult(residual[j], kFgSum[1][j]);
    for (int k = 0; k < 4; ++k) s = l_mac(s, before.memory[k][j], kFg[1][k][j]);
    EXPECT_NEAR(extract_h(s), lsf[j], 4) << j;
  }
}

TEST(G729Lsf, SidDecodeUsesNoisePredictorAndMaps) {
  LsfPredictor a;
  LsfPredictor b;
  std::array<int16_t, 10> lsf_a;
  std::array<int16_t, 10> lsf_b;
  sid_lsf_decode(a, 0, 3, 7, lsf_a);
  sid_lsf_decode(b, 1, 3, 7, lsf_b);
  EXPECT_NE(lsf_a, lsf_b);
  EXPECT_EQ(a.memory[0][0], kLspcb1[kSidFirstStage[3]][0] + kLspcb2Low[kSidSecondStage[0][7]][0]);
  EXPECT_EQ(a.memory[0][9], kLspcb1[kSidFirstStage[3]][9] + kLspcb2High[kSidSecondStage[1][7]][4]);
  EXPECT_TRUE(std::is_sorted(lsf_a.begin(), lsf_a.end()));
  // A SID frame leaves the erasure memory alone.
  EXPECT_EQ(a.last_switch, 0);
  EXPECT_EQ(a.last_lsf[0], kFreqPrevReset[0]);
}

TEST(G729Lp, ConversionsOfTheInitialVector) {
  // The uniform LSFs map near the initial LSPs; the LP filter of a uniform set
  // is close to flat (a[1..10] small against a[0]).
  std::array<int16_t, 10> lsp;
  lsf_to_lsp(std::span<const int16_t, 10>(kFreqPrevReset), lsp);
  for (int j = 0; j < 10; ++j) EXPECT_NEAR(lsp[j], 32768 * std::cos(kFreqPrevReset[j] / 8192.0), 40) << j;
  std::array<int16_t, 11> a;
  lsp_to_lpc(lsp, a);
  EXPECT_EQ(a[0], 4096);
  for (int j = 1; j <= 10; ++j) EXPECT_LT(std::abs(a[j]), 700) << j;

  // A synthesis followed by the residual through the same filter returns the input.
  std::array<int16_t, 50> signal{};
  std::mt19937 rng(3);
  for (int i = 10; i < 50; ++i) signal[i] = static_cast<int16_t>(int(rng() % 2001) - 1000);
  std::array<int16_t, 10> memory{};
  std::array<int16_t, 50> synthesised{};
  EXPECT_FALSE(lp_synthesis(a, std::span<const int16_t>(signal).subspan(10), memory,
                            std::span<int16_t>(synthesised).subspan(10)));
  std::array<int16_t, 40> residual;
  lp_residual(a, synthesised, 10, residual);
  for (int i = 0; i < 40; ++i) EXPECT_NEAR(residual[i], signal[10 + i], 2) << i;
}

TEST(G729Lp, SynthesisReportsSaturation) {
  // A filter with a double pole at z = 0.5 (a DC gain of 4, no overshoot)
  // driven by a near full-scale step, then by the same step scaled down by 4.
  std::array<int16_t, 11> a = {4096, -4096, 1024, 0, 0, 0, 0, 0, 0, 0, 0};
  std::array<int16_t, 10> memory{};
  std::array<int16_t, 40> step;
  std::array<int16_t, 40> out;
  step.fill(32000);
  EXPECT_TRUE(lp_synthesis(a, step, memory, out));
  step.fill(32000 / 4);
  EXPECT_FALSE(lp_synthesis(a, step, memory, out));
  // Output length is the shorter of the two.
  std::array<int16_t, 5> short_out{};
  EXPECT_FALSE(lp_synthesis(a, step, memory, short_out));
}

TEST(G729Gain, DecodeAndErasure) {
  GainState state;
  std::array<int16_t, 40> code{};
  code[0] = 8191;
  code[11] = -8192;
  code[22] = 8191;
  code[33] = -8192;
  gain_decode(state, 3, 9, code);
  EXPECT_EQ(state.pitch_gain, kGbk1[kImap1[3]][0] + kGbk2[kImap2[9]][0]);
  EXPECT_GT(state.code_gain, 0);
  EXPECT_EQ(state.past_energy[1], -14336);
  EXPECT_GT(state.past_energy[0], -14336);

  GainState erased;
  erased.past_energy[0] = 2000;
  gain_erasure_update(erased);
  EXPECT_EQ(erased.past_energy[0], std::max((2000 - 3 * 14336) / 4 - 4096, -14336));
  EXPECT_EQ(erased.past_energy[1], 2000);
  GainState floor;
  gain_erasure_update(floor);
  EXPECT_EQ(floor.past_energy[0], -14336);
}

TEST(G729Gain, SidEnergyQuantiserBands) {
  // Tiny energies land on index 0, huge ones on 31, and the index rises with energy.
  EXPECT_EQ(sid_gain_index(1, 3).index, 0);
  EXPECT_EQ(sid_gain_index(1, 3).energy_db, -12);
  EXPECT_EQ(sid_gain_index(1, 0).index, 2);
  EXPECT_EQ(sid_gain_index(kMax32, 0).index, 31);
  EXPECT_EQ(sid_gain_index(kMax32, 0).energy_db, 66);
  int previous = 0;
  for (int64_t e = 1; e < 0x40000000; e = e * 5 / 4 + 1) {
    const SidEnergy q = sid_gain_index(static_cast<int32_t>(e), 0);
    EXPECT_GE(q.index, previous);
    EXPECT_LE(q.index, 31);
    previous = q.index;
  }
  // The exponent scales the energy down.
  EXPECT_LT(sid_gain_index(1 << 20, 10).index, sid_gain_index(1 << 20, 0).index);
}

TEST(G729Noise, RandomExcitationIsDeterministicAndScaled) {
  std::array<int16_t, kExcitationLength> quiet{};
  std::array<int16_t, kExcitationLength> loud{};
  int16_t seed_quiet = 11111;
  int16_t seed_loud = 11111;
  random_excitation(20, quiet, seed_quiet, nullptr);
  random_excitation(2000, loud, seed_loud, nullptr);
  EXPECT_EQ(seed_quiet, seed_loud);
  EXPECT_NE(seed_quiet, 11111);
  double e_quiet = 0;
  double e_loud = 0;
  for (int i = kExcitationHistory; i < kExcitationLength; ++i) {
    e_quiet += double(quiet[i]) * quiet[i];
    e_loud += double(loud[i]) * loud[i];
  }
  EXPECT_GT(e_loud, e_quiet * 1000);

  // Gain 0: zeros, seed untouched, taming records 0x4000 twice.
  std::array<int16_t, kExcitationLength> zero;
  zero.fill(5);
  int16_t seed = 77;
  TamingState taming;
  taming.error[0] = 99999;
  random_excitation(0, zero, seed, &taming);
  EXPECT_EQ(seed, 77);
  for (int i = kExcitationHistory; i < kExcitationLength; ++i) EXPECT_EQ(zero[i], 0);
  EXPECT_EQ(zero[0], 5);
  EXPECT_EQ(taming.error[0], 0x4000);
  EXPECT_EQ(taming.error[1], 0x4000);
  EXPECT_EQ(taming.error[2], 99999);
}

TEST(G729Noise, TamingZones) {
  TamingState state;
  state.error[0] = 1000000;
  state.error[1] = 2000000;
  state.error[2] = 3000000;
  state.error[3] = 4000000;
  const auto grown = [](int32_t e, int16_t g) { return l_add(0x4000, l_shl(mpy_32_16(e, g), 1)); };

  TamingState zones01 = state;  // delay 41: zones 0 and 1
  taming_update(zones01, 16384, 41);
  EXPECT_EQ(zones01.error[0], grown(2000000, 16384));
  EXPECT_EQ(zones01.error[1], 1000000);

  TamingState zones23 = state;  // delay 143: zones 2 and 3
  taming_update(zones23, 16384, 143);
  EXPECT_EQ(zones23.error[0], grown(4000000, 16384));

  TamingState newest = state;  // delay 30: the newest value, twice through the loop
  taming_update(newest, 16384, 30);
  EXPECT_EQ(newest.error[0], grown(grown(1000000, 16384), 16384));
  EXPECT_EQ(newest.error[3], 3000000);
}

}  // namespace
}  // namespace tavrin::media::g729
