// Discontinuous transmission of the G.729 encoder (see encoder_dtx.hpp).
#include "media/g729/encoder_dtx.hpp"

#include <span>

#include "media/g729/basic_ops.hpp"
#include "media/g729/encoder.hpp"
#include "media/g729/frame.hpp"
#include "media/g729/encoder_kernels.hpp"
#include "media/g729/encoder_lp.hpp"
#include "media/g729/tables.hpp"
#include "media/g729/toolkit.hpp"

namespace tavrin::media::g729 {

namespace {

// Keeps a history of autocorrelations and, for inactive frames, decides whether a SID frame goes
// out, while building the comfort noise either way. dtx_record must enter a frame before
// dtx_inactive_frame handles it, since the latter sums the two newest sets. That sum gives the
// current filter and energy, which are tested against the last SID. On a send, a past-average or
// current filter is chosen and quantised, and its LSPs and gain stay in DtxState to drive the
// noise of later frames. Both thresholds are Q15 fractions of the residual energy: 4855 / 32768
// allows about 14.8% excess, 3161 about 9.6%.
constexpr int16_t kChangeThreshold = 4855;     // current filter against the reference
constexpr int16_t kStationaryThreshold = 3161; // current filter against the past average

// The local arrays hold three entries, so `count` must be 1 to 3. The sets may have different
// scales; the kernel aligns them before adding and normalises the result.
void sum_sets(const ScaledAutocorrelation* sets, int count, int16_t sum[11], int16_t& scale) {
  const int16_t* values[3];
  int16_t scales[3];
  for (int i = 0; i < count; ++i) {
    values[i] = sets[i].r;
    scales[i] = sets[i].scale;
  }
  sum_autocorrelations(values, scales, count, sum, scale);
}

// The newest summed set becomes the sum of the two recent frames' sets.
void push_summed(DtxState& st) {
  // Oldest first, or a set would be overwritten before it moves on.
  st.summed[2] = st.summed[1];
  st.summed[1] = st.summed[0];
  sum_sets(st.recent, 2, st.summed[0].r, st.summed[0].scale);
}

// The normalised autocorrelation of a filter's coefficients.
void coefficient_autocorrelation(const int16_t c[11], int16_t out[11], int16_t& scale) {
  const int32_t energy = l_mac_sum(0, c, c, 11);
  const int16_t n = norm_l(energy);
  out[0] = round16(l_shl(energy, n));
  for (int i = 1; i <= 10; ++i) out[i] = round16(l_shl(l_mac_sum(0, c, c + i, 11 - i), n));
  scale = n;
}

// Whether the filter whose coefficient autocorrelation is `reference` differs
// from the autocorrelation `acf` with residual energy `energy` by more than
// the threshold.
bool filters_differ(const int16_t reference[11], int16_t reference_scale, const int16_t acf[11],
                    int16_t energy, int16_t threshold) {
  int16_t shift[2] = {0, 0};
  int which = 1;
  int32_t d;
  for (;;) {
    bool saturated = false;
    int16_t t1 = shr(reference[0], shift[0]);
    int16_t t2 = shr(acf[0], shift[1]);
    d = l_shr(l_mult(t1, t2, saturated), 1);
    for (int i = 1; i <= 10; ++i) {
      t1 = shr(reference[i], shift[0]);
      t2 = shr(acf[i], shift[1]);
      d = l_mac(d, t1, t2, saturated);
    }
    if (!saturated) break;
    // On overflow the whole sum is redone with one operand halved, first `acf`, then `reference`,
    // in turn. Each halving takes one bit off the shift applied to the energy below, so both sides
    // keep the same scale.
    shift[which] = add(shift[which], 1);
    which = 1 - which;
  }
  int32_t t = l_add(l_deposit_l(mult_r(energy, threshold)), l_deposit_l(energy));
  const int16_t s = sub(add(reference_scale, 9), add(shift[0], shift[1]));
  t = l_shl(t, s);
  return l_sub(d, t) > 0;
}

// The SID LSF quantiser: the noise predictor mode, the first-stage entry of
// the SID map (5 bits) and the second-stage entry (4 bits); the predictor
// memory advances and `lsp_q` gets the quantised LSPs.
void quantise_sid_lsp(const int16_t lsp[10], LsfPredictor& predictor, int16_t lsp_q[10],
                      uint16_t index[3]) {
  int16_t lsf[10];
  lsp_to_lsf_q13(lsp, lsf);
  if (lsf[0] < 41) lsf[0] = 41;
  for (int i = 0; i < 9; ++i) {
    // Working upwards lets a raised value push the next one: after 1000, a 1200 becomes 1642, and
    // the following one must then reach 2284.
    if (sub(lsf[i + 1], lsf[i]) < 2 * 321) lsf[i + 1] = add(lsf[i], 2 * 321);
  }
  if (lsf[9] > 25682) lsf[9] = 25682;
  if (lsf[9] < lsf[8]) lsf[8] = sub(lsf[9], 321);

  int16_t weights[10];
  lsf_weights(lsf, weights);

  int16_t residual[2][10];
  // Both residuals come from the same predictor memory, which must not advance until the indices
  // are final.
  for (int mode = 0; mode < 2; ++mode) {
    lsf_prediction_residual(lsf, predictor, kNoiseFg[mode], kNoiseFgSumInv[mode],
                            residual[mode]);
  }

  // First stage: the four best (mode, row) pairs over the 32 mapped rows.
  int16_t error[2][32];
  for (int p = 0; p < 2; ++p) {
    for (int m = 0; m < 32; ++m) {
      int32_t acc = 0;
      for (int l = 0; l < 10; ++l) {
        const int16_t d = sub(residual[p][l], kLspcb1[kSidFirstStage[m]][l]);
        acc = l_mac(acc, d, d);
      }
      error[p][m] = mult(extract_h(acc), kNoiseModeWeight[p]);
    }
  }
  int cand_mode[4], cand_row[4];
  int16_t cand_residual[4][10];
  for (int q = 0; q < 4; ++q) {
    int16_t least = 32767;
    cand_mode[q] = 0;
    cand_row[q] = 0;
    for (int p = 0; p < 2; ++p) {
      for (int m = 0; m < 32; ++m) {
        // Strictly less, so on a tie the lower mode, then the lower row, wins.
        if (error[p][m] < least) {
          least = error[p][m];
          cand_mode[q] = p;
          cand_row[q] = m;
        }
      }
    }
    // Taken out of the running, so that the next pass finds the next best pair.
    error[cand_mode[q]][cand_row[q]] = 32767;
    for (int l = 0; l < 10; ++l) {
      cand_residual[q][l] = sub(residual[cand_mode[q]][l], kLspcb1[kSidFirstStage[cand_row[q]]][l]);
    }
  }

  // Second stage: the single best (candidate, entry) pair.
  int16_t least = 32767;
  int best_q = 0, best_m = 0;
  for (int q = 0; q < 4; ++q) {
    const int mode = cand_mode[q];
    int16_t scaled_weight[10];
    for (int l = 0; l < 10; ++l) {
      // The residual was formed with the inverse predictor sum; weighting by the squared sum makes
      // errors of the two modes comparable.
      const int16_t s = extract_h(l_shl(l_mult(kNoiseFgSum[mode][l], kNoiseFgSum[mode][l]), 2));
      scaled_weight[l] = mult(s, weights[l]);
    }
    for (int m = 0; m < 16; ++m) {
      int32_t acc = 0;
      for (int l = 0; l < 10; ++l) {
        // One entry number selects both halves, but through separate maps, so the low and high
        // five columns can come from different rows.
        const int16_t cb = l < 5 ? kLspcb2Low[kSidSecondStage[0][m]][l]
                                 : kLspcb2High[kSidSecondStage[1][m]][l - 5];
        const int16_t d = sub(cand_residual[q][l], cb);
        const int16_t w = extract_h(l_shl(l_mult(scaled_weight[l], d), 3));
        acc = l_mac(acc, w, d);
      }
      const int16_t e = extract_h(acc);
      if (e < least) {
        least = e;
        best_q = q;
        best_m = m;
      }
    }
  }
  index[0] = static_cast<uint16_t>(cand_mode[best_q]);
  index[1] = static_cast<uint16_t>(cand_row[best_q]);
  index[2] = static_cast<uint16_t>(best_m);

  int16_t lsf_q[10];
  // Rebuilding the LSFs from the indices alone gives what a decoder gets from them, and advances
  // the predictor memory. It must run once per SID sent.
  sid_lsf_decode(predictor, index[0], index[1], index[2], lsf_q);
  lsf_to_lsp(lsf_q, std::span<int16_t, 10>(lsp_q, 10));
}

}  // namespace

void dtx_record(DtxState& st, const int16_t r_h[11], int16_t exponent, uint8_t decision) {
  st.recent[1] = st.recent[0];
  for (int i = 0; i < 11; ++i) st.recent[0].r[i] = r_h[i];
  st.recent[0].scale = negate(add(16, exponent));
  st.phase = static_cast<uint8_t>(st.phase + 1);
  if (st.phase == 2) {
    st.phase = 0;
    // For an inactive frame the sum is put off: phase 0 tells dtx_inactive_frame to push it at its
    // end, after the past average has been taken without this pair.
    if (decision != 0) push_summed(st);
  }
}

// `sid_word` is written only when the result is true; the excitation and both filters are produced
// in either case.
bool dtx_inactive_frame(G729Encoder& enc, int16_t aq[2][11], uint16_t& sid_word) {
  DtxState& st = enc.dtx;
  // Read before the decision is overwritten below; true for the first inactive frame after an
  // active one.
  const bool first = enc.previous_decision != 0;
  enc.older_decision = enc.previous_decision;
  enc.previous_decision = 0;

  // Residual energy of this frame from the two recent autocorrelation sets.
  st.energy[1] = st.energy[0];
  st.energy_scale[1] = st.energy_scale[0];
  int16_t current_acf[11];
  sum_sets(st.recent, 2, current_acf, st.energy_scale[0]);
  int16_t current_filter[11];
  // With no signal the recursion is skipped: the filter is 1.0 in Q12 and the residual energy is
  // zero.
  if (current_acf[0] == 0) {
    st.energy[0] = 0;
    for (int i = 0; i < 11; ++i) current_filter[i] = i == 0 ? 4096 : 0;
  } else {
    const int16_t zero[11] = {};
    int16_t rc[2];
    levinson(current_acf, zero, enc.fallback, current_filter, rc, st.energy[0]);
  }

  // SID energy over the counted residual energies.
  if (first) {
    st.energy_count = 1;
  } else if (st.energy_count < 2) {
    ++st.energy_count;
  }
  const int count = st.energy_count;
  // Energies are aligned to the smallest scale, less a margin that depends on the count. With
  // scales 10 and 14 the shifts are 16 - margin and 12 - margin.
  int16_t sh = st.energy_scale[0];
  for (int i = 1; i < count; ++i) {
    if (st.energy_scale[i] < sh) sh = st.energy_scale[i];
  }
  sh = add(sh, static_cast<int16_t>(16 - kSidEnergyMargin[count]));
  int32_t total = 0;
  for (int i = 0; i < count; ++i) {
    total = l_add(total, l_shl(l_deposit_l(st.energy[i]), sub(sh, st.energy_scale[i])));
  }
  total = mpy_32_16(total, kSidEnergyFactor[count]);
  const SidEnergy quantised = sid_gain_index(total, sh);
  const int16_t quantised_energy = quantised.energy_db;
  const int16_t energy_index = quantised.index;

  bool send;
  if (first) {
    send = true;
  } else {
    // `changed` stays set until a SID is sent, so a change seen during the waiting time is not
    // lost even if the signal returns.
    if (filters_differ(st.reference, st.reference_scale, current_acf, st.energy[0],
                       kChangeThreshold)) {
      st.changed = 1;
    }
    if (sub(abs_s(sub(st.sid_energy, quantised_energy)), 2) > 0) st.changed = 1;
    st.frames_since_sid = add(st.frames_since_sid, 1);
    // The two frames after a SID never send. The third may, and from then on the counter is held
    // at 3, so any change triggers a SID at once.
    if (st.frames_since_sid < 3) {
      send = false;
    } else {
      send = st.changed != 0;
      st.frames_since_sid = 3;
    }
  }

  if (send) {
    st.frames_since_sid = 0;
    st.changed = 0;

    // The past average filter over the three summed sets.
    int16_t past_acf[11], past_scale;
    sum_sets(st.summed, 3, past_acf, past_scale);
    int16_t past_filter[11];
    if (past_acf[0] == 0) {
      for (int i = 0; i < 11; ++i) past_filter[i] = i == 0 ? 4096 : 0;
    } else {
      const int16_t zero[11] = {};
      int16_t rc[2], unused = 0;
      levinson(past_acf, zero, enc.fallback, past_filter, rc, unused);
    }
    // The reference must be filled from the past average before the test below reads it. If the
    // current signal fits that average badly, both the filter and the reference switch to the
    // current frame's.
    coefficient_autocorrelation(past_filter, st.reference, st.reference_scale);
    const int16_t* chosen = past_filter;
    if (filters_differ(st.reference, st.reference_scale, current_acf, st.energy[0],
                       kStationaryThreshold)) {
      chosen = current_filter;
      coefficient_autocorrelation(current_filter, st.reference, st.reference_scale);
    }

    int16_t lsp[10];
    // The previous quantised LSPs are taken over if fewer than ten roots are found.
    lpc_to_lsp(chosen, enc.previous_lsp_q.data(), lsp);
    uint16_t index[3];
    quantise_sid_lsp(lsp, enc.lsf_predictor, st.sid_lsp, index);

    st.sid_energy = quantised_energy;
    st.sid_gain = kSidGain[energy_index];
    sid_word = pack_sid_word(G729Sid{index[0], index[1], index[2],
                                     static_cast<uint16_t>(energy_index)});
  }

  // Comfort-noise excitation, as the far end's decoder makes it.
  if (first) {
    st.current_gain = st.sid_gain;
  } else {
    // Seven eighths of the old gain plus one eighth of the SID gain, in every later inactive
    // frame, sent or not: 800 moving towards 1600 gives 700 + 200 = 900.
    st.current_gain = add(mult_r(st.current_gain, 28672), mult_r(st.sid_gain, 4096));
  }
  random_excitation(st.current_gain, enc.excitation, enc.noise_seed, &enc.taming);

  int16_t lsp_mid[10];
  // Halved before adding, since a sum such as 30000 + 20000 would not fit 16 bits. The first
  // subframe uses this midpoint, the second the SID filter itself.
  for (int i = 0; i < 10; ++i) lsp_mid[i] = add(shr(st.sid_lsp[i], 1), shr(enc.previous_lsp_q[i], 1));
  lsp_to_lpc(lsp_mid, std::span<int16_t, 11>(aq[0], 11));
  lsp_to_lpc(st.sid_lsp, std::span<int16_t, 11>(aq[1], 11));
  // Only now, as the midpoint and the LSP search above still need the previous frame's values.
  for (int i = 0; i < 10; ++i) enc.previous_lsp_q[i] = st.sid_lsp[i];

  if (st.phase == 0) push_summed(st);
  return send;
}

}  // namespace tavrin::media::g729
