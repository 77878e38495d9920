// Voice activity detection of the G.729 encoder (see encoder_vad.hpp).
#include "media/g729/encoder_vad.hpp"

#include "media/g729/basic_ops.hpp"
#include "media/g729/encoder_lp.hpp"
#include "media/g729/tables.hpp"
#include "media/g729/toolkit.hpp"

namespace tavrin::media::g729 {

namespace {

// Measures a frame's full-band and low-band energy, LSF distance and zero crossings, sets them
// against background means held in the state, and answers active or inactive. The first 32 frames
// gather the initial means; from frame 32 the boundary test decides, and energy and history rules
// may overturn it. After that the means adapt, and a minimum of recent energies pulls the energy
// mean back when it drifts. Frames must arrive in order on one state, because the eight-frame
// blocks and the hangover depend on it.
constexpr int16_t kEnergyFloor = 3072;

// 10 log10 of a 32-bit energy with the autocorrelation exponent, in the
// detector's units.
int16_t energy_db(int32_t energy, int16_t exponent) {
  // The result is (log2 + exponent - 2) x 616.5 - 4875, so 1 dB is about 205 units: 410 is 2 dB,
  // 614 is 3 dB and 2048 is 10 dB in the thresholds below.
  const Log2Result lg = fixed_log2(energy);
  int32_t acc = mpy_32_16(lg.exponent, lg.fraction, 9864);
  acc = l_mac(acc, 9864, sub(sub(exponent, 1), 1));
  acc = l_shl(acc, 11);
  return sub(extract_h(acc), 4875);
}

// The multi-boundary initial decision over the four differential features.
uint8_t boundary_decision(int16_t dSLE, int16_t dSE, int16_t SD, int16_t dSZC) {
  // The first boundary crossed settles the frame as active; 0 needs every test to fail. Features
  // sit in the high half so that the shifted line keeps its fraction bits. With dSZC = 0 this line
  // lies at 27.85, so SD = 28 crosses it.
  int32_t acc = l_mult(dSZC, -14680);
  acc = l_mac(acc, 8192, -28521);
  acc = l_shr(acc, 8);
  acc = l_add(acc, l_deposit_h(SD));
  if (acc > 0) return 1;

  acc = l_mult(dSZC, 19065);
  acc = l_mac(acc, 8192, -19446);
  acc = l_shr(acc, 7);
  acc = l_add(acc, l_deposit_h(SD));
  if (acc > 0) return 1;

  acc = l_mult(dSZC, 20480);
  acc = l_mac(acc, 8192, 16384);
  acc = l_shr(acc, 2);
  acc = l_add(acc, l_deposit_h(dSE));
  if (acc < 0) return 1;

  acc = l_mult(dSZC, -16384);
  acc = l_mac(acc, 8192, 19660);
  acc = l_shr(acc, 2);
  acc = l_add(acc, l_deposit_h(dSE));
  if (acc < 0) return 1;

  acc = l_mult(dSE, 32767);
  acc = l_mac(acc, 1024, 30802);
  if (acc < 0) return 1;

  acc = l_mult(SD, -28160);
  acc = l_mac(acc, 64, 19988);
  acc = l_mac(acc, dSE, 512);
  if (acc < 0) return 1;

  // Reads SD alone: 32 x 30199 / 32767 is about 29.5, so SD of 30 or more is active whatever the
  // other features say.
  acc = l_mult(SD, 32767);
  acc = l_mac(acc, 32, -30199);
  if (acc > 0) return 1;

  acc = l_mult(dSZC, -20480);
  acc = l_mac(acc, 8192, 22938);
  acc = l_shr(acc, 2);
  acc = l_add(acc, l_deposit_h(dSE));
  if (acc < 0) return 1;

  acc = l_mult(dSZC, 23831);
  acc = l_mac(acc, 4096, 31576);
  acc = l_shr(acc, 2);
  acc = l_add(acc, l_deposit_h(dSE));
  if (acc < 0) return 1;

  acc = l_mult(dSE, 32767);
  acc = l_mac(acc, 2048, 17367);
  if (acc < 0) return 1;

  acc = l_mult(SD, -22400);
  acc = l_mac(acc, 32, 25395);
  acc = l_mac(acc, dSLE, 256);
  if (acc < 0) return 1;

  acc = l_mult(dSE, -30427);
  acc = l_mac(acc, 256, -29959);
  acc = l_add(acc, l_deposit_h(dSLE));
  if (acc > 0) return 1;

  acc = l_mult(dSE, -23406);
  acc = l_mac(acc, 512, 28087);
  acc = l_add(acc, l_deposit_h(dSLE));
  if (acc < 0) return 1;

  acc = l_mult(dSE, 24576);
  acc = l_mac(acc, 1024, 29491);
  acc = l_mac(acc, dSLE, 16384);
  if (acc < 0) return 1;

  return 0;
}

// Smoothing weights (old, new) of the background means by update count.
struct MeanWeights {
  int16_t energy, energy_new, zc, zc_new, lsf, lsf_new;
};

// The count is raised before the lookup, so the 20th update already uses the second row. The new
// energy's weight falls from 1/4 to 1/200 as updates accumulate.
MeanWeights weights_for(int16_t update_count) {
  if (update_count < 20) return {24576, 8192, 26214, 6554, 19661, 13017};
  if (update_count < 30) return {31130, 1638, 30147, 2621, 21299, 11469};
  if (update_count < 40) return {31785, 983, 30802, 1966, 22938, 9830};
  if (update_count < 50) return {32440, 328, 31457, 1311, 24576, 8192};
  if (update_count < 60) return {32604, 164, 32440, 328, 24576, 8192};
  return {32604, 164, 32702, 66, 24576, 8192};
}

}  // namespace

uint8_t vad_decide(VadState& st, const VadInput& in, uint8_t previous, uint8_t older) {
  // Restarting at 256 keeps the start-up branches from running again and preserves the block
  // phase: 32767 & 7 is 7 and 256 & 7 is 0.
  st.frame_counter = st.frame_counter == 32767 ? uint16_t{256} : static_cast<uint16_t>(st.frame_counter + 1);
  const int16_t frame = static_cast<int16_t>(st.frame_counter);

  const int16_t energy = energy_db(l_comp(in.r_h[0], in.r_l[0]), in.exponent);

  // Lags 1 to 12 count twice, as the autocorrelation is symmetric, so their sum is doubled before
  // lag 0 is added once.
  int32_t acc = l_mac_sum(0, in.r_h + 1, kLowBandCorrelation + 1, 12);
  acc = l_shl(acc, 1);
  acc = l_mac(acc, in.r_h[0], kLowBandCorrelation[0]);
  const int16_t low_energy = energy_db(acc, in.exponent);

  int16_t lsf[10];
  lsp_to_lsf_normalised(in.lsp, lsf);
  acc = 0;
  for (int i = 0; i < 10; ++i) {
    const int16_t d = sub(lsf[i], st.mean_lsf[i]);
    acc = l_mac(acc, d, d);
  }
  const int16_t sd = extract_h(acc);

  int16_t zc = 0;
  // Each of the 80 pairs adds about 1/80 in Q15, so 20 crossings give 8200, about 0.25. A pair
  // containing a zero sample does not count; 80 crossings saturate at 32767.
  for (int i = 121; i <= 200; ++i) {
    if (mult(in.speech[i - 1], in.speech[i]) < 0) zc = add(zc, 410);
  }

  // Start-up fills one slot per eight frames: frame 8 writes slot 0 and frame 128 writes slot 15.
  if (frame < 129) {
    if (energy < st.running_min) {
      st.running_min = energy;
      st.previous_min = energy;
    }
    if ((frame & 7) == 0) {
      st.min_buffer[(frame >> 3) - 1] = st.running_min;
      st.running_min = 32767;
    }
  }
  if ((frame & 7) == 0) {
    st.previous_min = st.min_buffer[0];
    for (int i = 1; i < 16; ++i) {
      if (st.min_buffer[i] < st.previous_min) st.previous_min = st.min_buffer[i];
    }
  }
  // From here running_min covers the 16 stored blocks plus the current one, while next_min covers
  // the current block alone and replaces the oldest slot when the block ends.
  if (frame >= 129) {
    if ((frame & 7) == 1) {
      st.running_min = st.previous_min;
      st.next_min = 32767;
    }
    if (energy < st.running_min) st.running_min = energy;
    if (energy < st.next_min) st.next_min = energy;
    if ((frame & 7) == 0) {
      for (int i = 0; i < 15; ++i) st.min_buffer[i] = st.min_buffer[i + 1];
      st.min_buffer[15] = st.next_min;
      st.previous_min = st.min_buffer[0];
      for (int i = 1; i < 16; ++i) {
        if (st.min_buffer[i] < st.previous_min) st.previous_min = st.min_buffer[i];
      }
    }
  }

  uint8_t decision = 0;
  if (frame <= 32) {
    if (energy < kEnergyFloor) {
      decision = 0;
      ++st.low_energy_frames;
    } else {
      decision = 1;
      // A weight of 1024 adds 1/32 of the value, so 32 contributing frames make a full mean.
      st.mean_initial_energy = extract_h(l_mac(l_deposit_h(st.mean_initial_energy), energy, 1024));
      st.mean_zero_crossing = extract_h(l_mac(l_deposit_h(st.mean_zero_crossing), zc, 1024));
      for (int i = 0; i < 10; ++i) {
        st.mean_lsf[i] = extract_h(l_mac(l_deposit_h(st.mean_lsf[i]), lsf[i], 1024));
      }
    }
  }

  if (frame >= 32) {
    if (frame == 32) {
      // All 32 frames below the floor leave the means at 0 whatever the scale.
      if (st.low_energy_frames < 32) {
        // Floor frames added nothing: with 8 of them the sums hold only 24/32 of the mean, hence a
        // scale chosen by their count.
        const int16_t factor = kVadFactor[st.low_energy_frames];
        const int16_t shift = kVadShift[st.low_energy_frames];
        st.mean_initial_energy = extract_h(l_shl(l_mult(st.mean_initial_energy, factor), shift));
        st.mean_zero_crossing = extract_h(l_shl(l_mult(st.mean_zero_crossing, factor), shift));
        for (int i = 0; i < 10; ++i) {
          st.mean_lsf[i] = extract_h(l_shl(l_mult(st.mean_lsf[i], factor), shift));
        }
      }
      st.mean_energy = sub(st.mean_initial_energy, 2048);
      st.mean_low_energy = sub(st.mean_initial_energy, 2458);
    }

    // Mean minus current, so a frame louder than the background gives a negative dSE.
    const int16_t dSE = sub(st.mean_energy, energy);
    const int16_t dSLE = sub(st.mean_low_energy, low_energy);
    const int16_t dSZC = sub(st.mean_zero_crossing, zc);

    decision = energy < kEnergyFloor ? uint8_t{0} : boundary_decision(dSLE, dSE, sd, dSZC);

    bool extended = false;
    // Holds speech while energy stays over 2 dB above the mean; extended also shields the frame
    // from the later energy override.
    if (previous == 1 && decision == 0 && add(dSE, 410) < 0 && energy > kEnergyFloor) {
      decision = 1;
      extended = true;
    }
    // The fifth extension clears hangover, so the next frame gets none and merely re-arms it. The
    // count also carries over between separate runs.
    if (st.hangover == 1) {
      if (older == 1 && previous == 1 && decision == 0 &&
          abs_s(sub(st.previous_energy, energy)) <= 614) {
        ++st.extension_count;
        decision = 1;
        extended = true;
        if (st.extension_count > 4) {
          st.extension_count = 0;
          st.hangover = 0;
        }
      }
    } else {
      st.hangover = 1;
    }
    if (decision == 0) st.silence_count = add(st.silence_count, 1);
    // After more than ten inactive frames, an active result without a rise above 3 dB is overruled
    // once; the cleared count lets the next one stand.
    if (decision == 1 && st.silence_count > 10 && sub(energy, st.previous_energy) <= 614) {
      decision = 0;
      st.silence_count = 0;
    }
    if (decision == 1) st.silence_count = 0;

    if (sub(energy, 614) < st.mean_energy && frame > 128 && !extended && in.rc2 < 19661) {
      decision = 0;
    }

    // Adaptation ignores the decision, so a frame judged active can still move the means. In the
    // first row, mean 4000 and energy 4400 give 4100.
    if (sub(energy, 614) < st.mean_energy && in.rc2 < 24576 && sd < 83) {
      st.update_count = add(st.update_count, 1);
      const MeanWeights w = weights_for(st.update_count);
      st.mean_energy = extract_h(l_mac(l_mult(w.energy, st.mean_energy), w.energy_new, energy));
      st.mean_low_energy =
          extract_h(l_mac(l_mult(w.energy, st.mean_low_energy), w.energy_new, low_energy));
      st.mean_zero_crossing =
          extract_h(l_mac(l_mult(w.zc, st.mean_zero_crossing), w.zc_new, zc));
      for (int i = 0; i < 10; ++i) {
        st.mean_lsf[i] = extract_h(l_mac(l_mult(w.lsf, st.mean_lsf[i]), w.lsf_new, lsf[i]));
      }
    }

    // A mean far below the real noise would stop adapting, as no frame passes the 3 dB gate.
    // Resetting it to the minimum, with a zero count, restores fast adaptation.
    if (frame > 128 && ((st.mean_energy < st.running_min && sd < 83) ||
                        sub(st.mean_energy, st.running_min) > 2048)) {
      st.mean_energy = st.running_min;
      st.update_count = 0;
    }
  }

  st.previous_energy = energy;
  return decision;
}

}  // namespace tavrin::media::g729
