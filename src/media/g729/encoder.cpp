// The G.729 encoder's frame driver (see encoder.hpp): pre-processing, LP
// analysis, the Annex B decision, LSP quantisation, the weighted speech and
// open-loop pitch, then per subframe the adaptive and fixed codebooks and the
// gains, and finally the packing of the parameters.
#include "media/g729/encoder.hpp"

#include <algorithm>

#include "media/g729/basic_ops.hpp"
#include "media/g729/encoder_kernels.hpp"
#include "media/g729/encoder_lp.hpp"
#include "media/g729/encoder_search.hpp"
#include "media/g729/frame.hpp"
#include "media/g729/tables.hpp"
#include "media/g729/toolkit.hpp"

namespace tavrin::media::g729 {

namespace {

// New input goes in at sample 160, so the coded frame, 120 to 199, trails it by 40 samples, and
// the samples from 200 on serve as look-ahead.
constexpr int kSpeechFrame = 120;  // first sample of the coded frame in the speech buffer
constexpr int kExcFrame = 154;     // first sample of the frame in the excitation buffer
constexpr int kWspFrame = 143;     // first sample of the frame in the weighted speech

// A'(z) = Ap(z) with the 0.7 de-emphasis folded in: A'[i] = Ap[i] - 0.7 Ap[i - 1].
void deemphasised(const int16_t ap[11], int16_t out[11]) {
  out[0] = 4096;
  // Reads ap[i - 1] after out[i - 1] has been written, so the two arrays must not be the same.
  for (int i = 1; i <= 10; ++i) out[i] = sub(ap[i], mult(ap[i - 1], 22938));
}

// Filters 40 samples through 1/A(z) with a zero or a given memory.
void synthesise(const int16_t a[11], const int16_t* in, int16_t* out, const int16_t* memory) {
  static constexpr int16_t kZero[10] = {};
  lp_synthesis(std::span<const int16_t, 11>(a, 11), std::span<const int16_t>(in, 40),
               std::span<const int16_t, 10>(memory != nullptr ? memory : kZero, 10),
               std::span<int16_t>(out, 40));
}

// The same, keeping the last ten outputs as the filter's memory.
void synthesise_keep(const int16_t a[11], const int16_t* in, int16_t* out, int16_t memory[10]) {
  synthesise(a, in, out, memory);
  std::copy(out + 30, out + 40, memory);
}

// The LP residual of the 40 speech samples at `at` (ten earlier ones readable).
void residual(const int16_t a[11], const int16_t* at, int16_t* out) {
  lp_residual(std::span<const int16_t, 11>(a, 11), std::span<const int16_t>(at - 10, 50), 10,
              std::span<int16_t, 40>(out, 40));
}

}  // namespace

G729Encoder::G729Encoder() {
  std::copy(kInitialLsp, kInitialLsp + 10, previous_lsp.begin());
  std::copy(kInitialLsp, kInitialLsp + 10, previous_lsp_q.begin());
}

G729Encoder G729Encoder::without_annex_b() {
  G729Encoder encoder;
  // encode_frame writes previous_decision only inside its annex_b() branch, so the marker is not
  // overwritten by coding speech.
  encoder.previous_decision = kAnnexBOff;
  return encoder;
}

G729EncodedFrame G729Encoder::encode_frame(std::span<const int16_t, 80> samples) {
  // 1-2. Input and pre-processing.
  std::copy(speech.begin() + 80, speech.end(), speech.begin());
  std::copy(samples.begin(), samples.end(), speech.begin() + 160);
  // Filters only the 80 new samples, in place; the older ones were filtered when they arrived, and
  // the pre_ members carry the filter state across frames.
  pre_process(speech.data() + 160, pre_x1, pre_x2, pre_y1, pre_y2);

  // 3. LP analysis.
  int16_t r_h[13], r_l[13];
  const int16_t exponent = autocorrelation(speech.data(), r_h, r_l);
  int16_t r_plain[11];
  // lag_window changes r_h in place, while dtx_record needs the unwindowed values.
  std::copy(r_h, r_h + 11, r_plain);
  lag_window(r_h, r_l);
  int16_t a[11], rc[2], unused_error = 0;
  levinson(r_h, r_l, fallback, a, rc, unused_error);
  int16_t lsp_new[10];
  lpc_to_lsp(a, previous_lsp.data(), lsp_new);

  int16_t aq[2][11];
  G729EncodedFrame result;
  uint16_t frame_params[15] = {};

  // 4. Annex B: voice activity and the inactive path.
  if (annex_b()) {
    const VadInput input{r_h, r_l, exponent, rc[1], lsp_new, speech.data()};
    const uint8_t decision = vad_decide(vad, input, previous_decision, older_decision);
    // Active frames are recorded too, so the history is already there when speech stops.
    dtx_record(dtx, r_plain, exponent, decision);
    if (decision == 0) {
      uint16_t sid_word = 0;
      const bool sent = dtx_inactive_frame(*this, aq, sid_word);
      // Keep the weighted speech and the target filter in step with the
      // comfort noise the far end hears.
      for (int s = 0; s < 2; ++s) {
        const int offset = s * 40;
        int16_t res[40];
        residual(aq[s], speech.data() + kSpeechFrame + offset, res);
        int16_t ap[11], ap1[11];
        weight_lpc(aq[s], 24576, ap);
        deemphasised(ap, ap1);
        synthesise_keep(ap1, res, weighted.data() + kWspFrame + offset, weighted_memory.data());
        // Taking the noise excitation away from the residual makes the filter output the weighted
        // difference between input and noise. Its last ten samples stay in target_memory, where
        // the next speech subframe's target starts.
        for (int i = 0; i < 40; ++i) res[i] = sub(res[i], excitation[kExcFrame + offset + i]);
        int16_t filtered[40];
        synthesise_keep(ap, res, filtered, target_memory.data());
      }
      // The decoder's noise_frame resets its sharpening to the same value, which keeps both sides
      // equal when speech resumes.
      sharpening = 3277;
      std::copy(excitation.begin() + 80, excitation.end(), excitation.begin());
      std::copy(weighted.begin() + 80, weighted.end(), weighted.begin());
      if (sent) {
        result.kind = G729EncodedFrame::Kind::Sid;
        result.bytes[0] = static_cast<uint8_t>(sid_word >> 8);
        result.bytes[1] = static_cast<uint8_t>(sid_word & 0xFF);
      } else {
        result.kind = G729EncodedFrame::Kind::NoTransmission;
      }
      return result;
    }
    noise_seed = 11111;
    older_decision = previous_decision;
    previous_decision = 1;
  }

  // 5-7. LSP quantisation and interpolation.
  int16_t lsp_q[10];
  uint16_t lsf_index[4];
  quantise_lsp(lsp_new, lsf_predictor, lsp_q, lsf_index);
  // Two histories are kept: the unquantised LSPs go to the next lpc_to_lsp call, the quantised
  // ones to the interpolation, which has to match the decoder's interpolate_lp.
  std::copy(lsp_new, lsp_new + 10, previous_lsp.begin());
  {
    int16_t lsp_mid[10];
    for (int i = 0; i < 10; ++i) lsp_mid[i] = add(shr(lsp_q[i], 1), shr(previous_lsp_q[i], 1));
    lsp_to_lpc(lsp_mid, aq[0]);
    lsp_to_lpc(lsp_q, aq[1]);
  }
  std::copy(lsp_q, lsp_q + 10, previous_lsp_q.begin());
  for (int i = 0; i < 4; ++i) frame_params[i] = lsf_index[i];

  // 8-9. Weighting filters and the weighted speech.
  int16_t ap[2][11];
  weight_lpc(aq[0], 24576, ap[0]);
  weight_lpc(aq[1], 24576, ap[1]);
  for (int s = 0; s < 2; ++s) {
    const int offset = s * 40;
    // The residual is parked in the excitation buffer, where it feeds the weighted speech and
    // later each subframe's target, until the coded excitation replaces it.
    residual(aq[s], speech.data() + kSpeechFrame + offset, excitation.data() + kExcFrame + offset);
  }
  for (int s = 0; s < 2; ++s) {
    const int offset = s * 40;
    int16_t ap1[11];
    deemphasised(ap[s], ap1);
    synthesise_keep(ap1, excitation.data() + kExcFrame + offset, weighted.data() + kWspFrame + offset,
                    weighted_memory.data());
  }

  // 10. Open-loop pitch and the first subframe's search range.
  const int16_t t_op = open_loop_pitch(weighted.data() + kWspFrame);
  // The range always holds seven delays: 50 gives 47 to 53, 21 gives 20 to 26, and 142 would give
  // 139 to 145, so it becomes 137 to 143.
  int16_t t0_min = std::max<int16_t>(sub(t_op, 3), 20);
  int16_t t0_max = add(t0_min, 6);
  if (t0_max > 143) {
    t0_max = 143;
    t0_min = 137;
  }

  // 11. The two subframes.
  for (int s = 0; s < 2; ++s) {
    const int offset = s * 40;
    int16_t* exc = excitation.data() + kExcFrame + offset;

    int16_t h[40];
    {
      const int16_t impulse[40] = {4096};
      synthesise(ap[s], impulse, h, nullptr);
    }
    int16_t xn[40];
    // Must come before the pitch search, while exc still holds the residual. Starting from
    // target_memory brings in the coding error left by the previous subframe.
    synthesise(ap[s], exc, xn, target_memory.data());

    int16_t fraction;
    const int16_t t0 = closed_loop_pitch(exc, xn, h, t0_min, t0_max, s == 0, fraction);
    if (s == 0) {
      // Inverse of the decoder's mapping: t0 = 60 with fraction -1 gives 121, which decodes to the
      // same pair. Above 85 no fraction is sent.
      const int16_t p1 = t0 <= 85 ? static_cast<int16_t>(3 * t0 - 58 + fraction)
                                  : static_cast<int16_t>(t0 + 112);
      int parity = 1;
      // Starting from 1 makes the six high bits plus the parity bit hold an odd number of ones.
      // For 197 bits 2, 6 and 7 are set, so the parity is 0; the two lowest bits are not covered.
      for (int bit = 2; bit <= 7; ++bit) parity ^= (p1 >> bit) & 1;
      frame_params[4] = static_cast<uint16_t>(p1);
      frame_params[5] = static_cast<uint16_t>(parity);
      // The limits must follow the same rule as the decoder's minimum, because only the offset
      // from t0_min is sent.
      t0_min = std::max<int16_t>(sub(t0, 5), 20);
      t0_max = add(t0_min, 9);
      if (t0_max > 143) {
        t0_max = 143;
        t0_min = 134;
      }
    } else {
      frame_params[10] = static_cast<uint16_t>(3 * (t0 - t0_min) + 2 + fraction);
    }

    int16_t y1[40];
    synthesise(ap[s], exc, y1, nullptr);
    int16_t pitch_coeff[4];
    int16_t gain_pit = pitch_gain(xn, y1, pitch_coeff);
    const bool tamed = taming_needed(taming.error, t0, fraction);
    // 15564 is 0.95 in Q14. The limit holds down the pitch gain when the taming state asks for it,
    // and the flag also goes to the gain quantiser.
    if (tamed && gain_pit > 15564) gain_pit = 15564;

    int16_t xn2[40];
    // The doubling in l_mult, the shift by 1 and the upper half together divide by 16384, so a
    // gain of 8192 removes half of y1.
    for (int i = 0; i < 40; ++i) xn2[i] = sub(xn[i], extract_h(l_shl(l_mult(y1[i], gain_pit), 1)));

    int16_t code[40], y2[40], signs;
    // Uses the sharpening left by the previous subframe, as the decoder does, so the update must
    // stay after this search.
    const int16_t positions = fixed_codebook(xn2, h, t0, sharpening, code, y2, signs);

    const int16_t gain_index = quantise_gains(xn, y1, y2, code, pitch_coeff, gains.past_energy, tamed);
    const uint16_t ga = static_cast<uint16_t>(gain_index >> 4);
    const uint16_t gb = static_cast<uint16_t>(gain_index & 15);
    // Decoding the chosen indices with the decoder's own routine keeps the gain history equal on
    // both sides. The unquantised gain_pit is dropped here; everything after uses the decoded
    // gains.
    gain_decode(gains, ga, gb, std::span<const int16_t, 40>(code, 40));
    gain_pit = gains.pitch_gain;
    const int16_t gain_code = gains.code_gain;

    // The subframes fill fields 6 to 9 and 11 to 14; field 10 between them holds the second pitch
    // delay.
    const int base = s == 0 ? 6 : 11;
    frame_params[base] = static_cast<uint16_t>(positions);
    frame_params[base + 1] = static_cast<uint16_t>(signs);
    frame_params[base + 2] = ga;
    frame_params[base + 3] = gb;

    sharpening = std::clamp<int16_t>(gain_pit, 3277, 13017);

    mix_excitation(std::span<int16_t, 40>(exc, 40), std::span<const int16_t, 40>(code, 40), gain_pit, gain_code);
    taming_update(taming, gain_pit, t0);
    // The last ten samples of target minus both scaled contributions are the weighted coding
    // error, which becomes the filter memory for the next target without another synthesis pass.
    for (int i = 30, j = 0; i < 40; ++i, ++j) {
      const int16_t t1 = extract_h(l_shl(l_mult(y1[i], gain_pit), 1));
      const int16_t t2 = extract_h(l_shl(l_mult(y2[i], gain_code), 2));
      target_memory[j] = sub(xn[i], add(t1, t2));
    }
  }

  // 12-13. Shift the buffers and pack.
  std::copy(excitation.begin() + 80, excitation.end(), excitation.begin());
  std::copy(weighted.begin() + 80, weighted.end(), weighted.begin());
  result.kind = G729EncodedFrame::Kind::Speech;
  G729Params params;
  params.frame_present = 1;
  for (int i = 0; i < kParameterCount; ++i) params.set_field(i, frame_params[i]);
  pack_speech_frame(params, std::span<uint8_t, kSpeechFrameBytes>(result.bytes.data(), kSpeechFrameBytes));
  return result;
}

size_t g729_encode(G729Encoder& encoder, std::span<const int16_t> samples, std::span<uint8_t> out) {
  // Room for a full 10-byte speech frame is required per block, even if a shorter one results.
  // Shorter payloads are packed together without gaps, and leftover samples below 80 are not
  // coded: 170 samples make two blocks.
  const size_t blocks = std::min(samples.size() / 80, out.size() / 10);
  size_t written = 0;
  for (size_t b = 0; b < blocks; ++b) {
    const G729EncodedFrame frame =
        encoder.encode_frame(std::span<const int16_t, 80>(samples.data() + 80 * b, 80));
    const auto bytes = frame.payload();
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(written));
    written += bytes.size();
  }
  return written;
}

}  // namespace tavrin::media::g729
