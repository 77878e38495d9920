// The G.729 frame decoder: LSF dequantisation, the adaptive and fixed
// codebooks, gains, LP synthesis, erasure concealment, comfort noise from SID
// frames, and the payload framing.
#include "media/g729/decoder.hpp"

#include <algorithm>

#include "media/g729/basic_ops.hpp"

namespace tavrin::media::g729 {
namespace {

// Both bounds apply to the pitch gain in Q14, so they stand for about 0.2 and 0.79. Sharpening
// doubles the value to reach Q15, and 2 * 13017 = 26034 still fits an int16_t.
constexpr int16_t kSharpMin = 3277;
constexpr int16_t kSharpMax = 13017;

// The fixed codevector (Q13) of a 13-bit position index and 4-bit sign field.
void fixed_codevector(uint16_t positions, uint16_t signs, int16_t (&code)[kSubframe]) {
  std::fill(std::begin(code), std::end(code), int16_t{0});
  // Each pulse has its own remainder modulo 5, with bit 9 choosing 3 or 4 for the last one, so two
  // pulses can't land on the same sample. All 13 bits set gives 35, 36, 37 and 39, the last index
  // of the subframe.
  const int pulse[4] = {
      5 * (positions & 7),
      5 * ((positions >> 3) & 7) + 1,
      5 * ((positions >> 6) & 7) + 2,
      5 * ((positions >> 10) & 7) + 3 + ((positions >> 9) & 1),
  };
  for (int k = 0; k < 4; ++k) code[pulse[k]] = ((signs >> k) & 1) != 0 ? 8191 : -8192;
}

}  // namespace

G729Decoder::G729Decoder() {
  std::copy(std::begin(kInitialLsp), std::end(kInitialLsp), previous_lsp_);
  std::copy(std::begin(kInitialLsp), std::end(kInitialLsp), noise_lsp_);
}

// The first subframe uses the mean of the previous and current LSPs, the second the current ones.
// Each term is halved before the addition so the sum stays within 16 bits. The call also replaces
// previous_lsp_, so it must run exactly once per frame, for speech and noise alike.
void G729Decoder::interpolate_lp(const int16_t (&lsp)[10], int16_t (&lp)[2][11]) {
  int16_t middle[10];
  for (int i = 0; i < 10; ++i) middle[i] = static_cast<int16_t>((previous_lsp_[i] >> 1) + (lsp[i] >> 1));
  lsp_to_lpc(middle, lp[0]);
  lsp_to_lpc(lsp, lp[1]);
  std::copy(std::begin(lsp), std::end(lsp), previous_lsp_);
}

void G729Decoder::synthesise_subframe(const int16_t (&lp)[11], int subframe, int16_t (&synthesis)[10 + kFrame]) {
  const std::span<const int16_t> input(excitation_ + kExcitationHistory + subframe * kSubframe, kSubframe);
  const std::span<int16_t> output(synthesis + 10 + subframe * kSubframe, kSubframe);
  if (lp_synthesis(lp, input, synthesis_memory_, output)) {
    // The synthesis saturated: scale the whole excitation history down and redo it.
    for (int16_t& e : excitation_) e = static_cast<int16_t>(e >> 2);
    lp_synthesis(lp, input, synthesis_memory_, output);
  }
  // Saved only after a possible second pass, because both passes must start from the same memory.
  std::copy(output.end() - 10, output.end(), synthesis_memory_);
}

void G729Decoder::speech_frame(const G729Params& given, std::span<int16_t, kFrame> out) {
  // Each field is read only within its width, whatever the caller left above it.
  G729Params params;
  params.frame_present = given.frame_present;
  for (int f = 0; f < kParameterCount; ++f) {
    params.set_field(f, static_cast<uint16_t>(given.field(f) & ((1u << kFieldWidths[f]) - 1)));
  }
  const bool received = params.frame_present == 1;
  // Every stretch of comfort noise that follows speech therefore starts from the same seed.
  noise_seed_ = 11111;
  past_speech_ = true;

  int16_t lsf[10];
  bool parity_error = false;
  if (received) {
    // A parity mismatch discards only the first delay, which falls back to last_delay_ with
    // fraction 0; the other fields are still used.
    parity_error = params.p0 != pitch_parity(params.p1);
    lsf_decode(lsf_, params.l0, params.l1, params.l2, params.l3, lsf);
  } else {
    int16_t residual[10];
    // An erased frame repeats the last LSFs. The residual worked out for them is pushed into the
    // predictor history, so the next received frame predicts from a state that fits what was
    // played.
    const int mode = lsf_.last_switch & 1;
    lsf_erasure(lsf_, kFg[mode], kFgSumInv[mode], residual);
    lsf_push_residual(lsf_, residual);
    std::copy(std::begin(lsf_.last_lsf), std::end(lsf_.last_lsf), lsf);
  }
  int16_t lsp[10];
  lsf_to_lsp(lsf, lsp);
  int16_t lp[2][11];
  interpolate_lp(lsp, lp);

  std::optional<int> delays[2];
  int first_delay = last_delay_;
  int16_t synthesis[10 + kFrame];
  // The post-filter needs the ten samples before the frame, and synthesise_subframe overwrites
  // synthesis_memory_, so they are copied first.
  std::copy(std::begin(synthesis_memory_), std::end(synthesis_memory_), synthesis);
  for (int s = 0; s < 2; ++s) {
    int16_t* exc = excitation_ + kExcitationHistory + s * kSubframe;

    // Pitch delay and fraction.
    int delay = last_delay_;
    int fraction = 0;
    if (!received) {
      // This subframe still uses the old value; the increase counts from the next one. After a
      // delay of 50, an erased frame uses 50 and 51.
      last_delay_ = std::min(last_delay_ + 1, kMaxPitch);
    } else if (s == 0) {
      if (!parity_error) {
        if (params.p1 < 197) {
          // Fractions are thirds of a sample: p1 = 0 gives 19 and 1/3, p1 = 196 gives 85 - 1/3.
          // From 197 on delays are whole, starting at 85.
          delay = (params.p1 + 2) / 3 + 19;
          fraction = params.p1 - 3 * delay + 58;
        } else {
          delay = params.p1 - 112;
        }
        last_delay_ = delay;
      }
      first_delay = delay;
    } else {
      // The second delay is coded relative to the first. With first_delay 60 the minimum is 55,
      // and p2 = 13 gives i = 4, so delay 59 and fraction -1.
      int minimum = std::max(first_delay - 5, kMinPitch);
      if (minimum + 9 > kMaxPitch) minimum = kMaxPitch - 9;
      const int i = (params.p2 + 2) / 3 - 1;
      delay = minimum + i;
      fraction = params.p2 - 2 - 3 * i;
      last_delay_ = delay;
    }
    delays[s] = delay;

    adaptive_codebook(exc, delay, fraction, kSubframe);

    // Fixed codebook; an erased frame draws its index from the erasure seed.
    uint16_t positions = s == 0 ? params.c1 : params.c2;
    uint16_t signs = s == 0 ? params.s1 : params.s2;
    if (!received) {
      positions = static_cast<uint16_t>(random16(erasure_seed_) & 0x1fff);
      signs = static_cast<uint16_t>(random16(erasure_seed_) & 0xf);
    }
    int16_t code[kSubframe];
    fixed_codevector(positions, signs, code);
    if (delay < kSubframe) {
      const int16_t sharp = static_cast<int16_t>(sharpening_ << 1);
      // Running forward in place lets a repeat be repeated: with delay 19, a pulse at 0 comes back
      // at 19 and, scaled twice, at 38. The factor is the previous subframe's clamped gain, so
      // sharpening_ may only be updated further down.
      for (int i = delay; i < kSubframe; ++i) code[i] = add(code[i], mult(code[i - delay], sharp));
    }

    // Gains.
    if (received) {
      gain_decode(gain_, s == 0 ? params.ga1 : params.ga2, s == 0 ? params.gb1 : params.gb2, code);
    } else {
      // The factors are 0.9 and 0.98 in Q15, and they build up over successive erased subframes,
      // so a long loss fades out.
      gain_.pitch_gain = mult(gain_.pitch_gain, 29491);
      gain_.code_gain = mult(gain_.code_gain, 32112);
      gain_erasure_update(gain_);
    }
    sharpening_ = std::clamp(gain_.pitch_gain, kSharpMin, kSharpMax);

    mix_excitation(std::span<int16_t, kSubframe>(exc, kSubframe), code, gain_.pitch_gain, gain_.code_gain);

    // Synthesis of this subframe, before the next one reads the excitation.
    synthesise_subframe(lp[s], s, synthesis);
  }

  // Stored as energy = mantissa * 2^exponent for a later noise_frame without a SID word. It has to
  // be taken before post_filter, which moves the excitation on by 80 samples.
  if (received) {
    const int16_t* frame = excitation_ + kExcitationHistory;
    const int32_t energy = l_mac_sum(0, frame, frame, kFrame);
    const int shift = norm_l(energy);
    energy_mantissa_ = round16(l_shl(energy, shift));
    energy_exponent_ = static_cast<int16_t>(16 - shift);
  }

  post_filter(lp, synthesis, delays, out);
}

void G729Decoder::noise_frame(std::optional<uint16_t> sid_word, std::span<int16_t, kFrame> out) {
  if (sid_word) {
    const G729Sid sid = unpack_sid_word(*sid_word);
    sid_gain_ = kSidGain[sid.energy];
    int16_t lsf[10];
    sid_lsf_decode(lsf_, sid.predictor, sid.first_stage, sid.second_stage, lsf);
    lsf_to_lsp(lsf, noise_lsp_);
  } else if (past_speech_) {
    // The first untransmitted frame after speech: the noise level comes from
    // the energy of the last received speech frame.
    bool ignored = false;
    const int32_t energy = shl32(energy_mantissa_, energy_exponent_, ignored);
    const SidEnergy level = sid_gain_index(mpy_32_16(energy, kSidEnergyFactor[0]), 0);
    sid_gain_ = kSidGain[level.index];
  }
  // The first noise frame after speech takes the target gain at once; later ones move an eighth of
  // the way. From 800 towards 1600 the next gain is 700 + 200 = 900.
  if (past_speech_) {
    noise_gain_ = sid_gain_;
  } else {
    noise_gain_ = add(mult_r(noise_gain_, 28672), mult_r(sid_gain_, 4096));
  }
  random_excitation(noise_gain_, excitation_, noise_seed_, nullptr);

  int16_t lp[2][11];
  interpolate_lp(noise_lsp_, lp);
  int16_t synthesis[10 + kFrame];
  std::copy(std::begin(synthesis_memory_), std::end(synthesis_memory_), synthesis);
  synthesise_subframe(lp[0], 0, synthesis);
  synthesise_subframe(lp[1], 1, synthesis);

  sharpening_ = kSharpMin;
  // Cleared only here, since the gain choices above depend on what the preceding frame was.
  past_speech_ = false;
  const std::optional<int> no_delays[2];
  post_filter(lp, synthesis, no_delays, out);
}

void G729Decoder::decode_missing(std::span<int16_t, kFrame> out) {
  if (past_speech_) {
    speech_frame(G729Params{}, out);
  } else {
    noise_frame(std::nullopt, out);
  }
}

void g729_unpack(G729Decoder& decoder, std::span<const uint8_t, kSpeechFrameBytes> frame,
                 std::span<int16_t, kFrame> out) {
  decoder.speech_frame(unpack_speech_frame(frame), out);
}

// Unlike decode_missing, this makes noise even straight after speech, and a later decode_missing
// then continues the noise.
void g729_conceal(G729Decoder& decoder, std::span<int16_t, kFrame> out) { decoder.noise_frame(std::nullopt, out); }

size_t g729_decode(G729Decoder& decoder, std::span<const uint8_t> payload, std::span<int16_t> out) {
  const size_t frames = payload.size() / kSpeechFrameBytes;
  const size_t remainder = payload.size() - frames * kSpeechFrameBytes;
  const size_t fitting = std::min(frames, out.size() / kFrame);
  for (size_t k = 0; k < fitting; ++k) {
    g729_unpack(decoder, payload.subspan(k * kSpeechFrameBytes).first<kSpeechFrameBytes>(),
                out.subspan(k * kFrame).first<kFrame>());
  }
  size_t written = fitting * kFrame;
  // The SID frame is decoded only if no speech frame before it was left out. A 22-byte payload
  // needs room for 240 samples; with 160 the SID frame is dropped.
  if (remainder == kSidFrameBytes && fitting == frames && out.size() >= written + kFrame) {
    const uint16_t word = read_sid_word(payload.subspan(frames * kSpeechFrameBytes).first<kSidFrameBytes>());
    decoder.noise_frame(word, out.subspan(written).first<kFrame>());
    written += kFrame;
  }
  return written;
}

}  // namespace tavrin::media::g729
