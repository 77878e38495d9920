// The G.729 decoder (Annex A with the decoder side of Annex B): speech frames
// with frame-erasure concealment, SID frames and the comfort noise between
// them, the Annex A post-filter and the output high-pass, and the splitting of
// an RTP payload into its frames. Output is 16-bit audio at 8000 Hz, 80
// samples per 10 ms frame. The decoder allocates nothing and never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "media/g729/frame.hpp"
#include "media/g729/toolkit.hpp"

namespace tavrin::media::g729 {

// Length of the post-filter's residual history: the largest delay and a subframe.
inline constexpr int kResidualHistory = kMaxPitch + kSubframe;

class G729Decoder {
 public:
  G729Decoder();

  // Decodes one speech frame, received (frame_present 1) or erased.
  void speech_frame(const G729Params& params, std::span<int16_t, kFrame> out);
  // One comfort-noise frame, updated by a received SID word or continuing
  // the current noise when there is none.
  void noise_frame(std::optional<uint16_t> sid_word, std::span<int16_t, kFrame> out);
  // One frame for a lost packet: concealment from the last speech frame
  // while the last frame was speech, else more comfort noise.
  void decode_missing(std::span<int16_t, kFrame> out);
  // Whether the last frame produced was speech (received or concealed).
  bool past_speech() const { return past_speech_; }

  // The post-filter and output high-pass over one frame: `lp` holds both
  // subframes' coefficients, `synthesis` the 10 samples before the frame and
  // its 80 samples, `delays` each subframe's integer pitch delay when pitch
  // post-filtering is on. Ends the frame: the excitation history moves on by
  // 80 samples.
  void post_filter(const int16_t (&lp)[2][11], std::span<const int16_t, 10 + kFrame> synthesis,
                   const std::optional<int> (&delays)[2], std::span<int16_t, kFrame> out);

 private:
  // Synthesises a subframe of the frame's excitation into its place after the
  // 10 samples of history in `synthesis`; a saturating synthesis is redone
  // with the excitation history scaled down by 4.
  void synthesise_subframe(const int16_t (&lp)[11], int subframe, int16_t (&synthesis)[10 + kFrame]);
  void interpolate_lp(const int16_t (&lsp)[10], int16_t (&lp)[2][11]);

  LsfPredictor lsf_;
  int16_t excitation_[kExcitationLength] = {};
  int16_t synthesis_memory_[10] = {};
  int16_t previous_lsp_[10];
  GainState gain_;
  int32_t highpass_y_[2] = {};  // the last two outputs, newest first
  int16_t highpass_x_[2] = {};  // the last two inputs, newest first
  int16_t noise_lsp_[10];
  int16_t energy_mantissa_ = 0;
  int16_t energy_exponent_ = 0;
  int16_t sharpening_ = 3277;
  int last_delay_ = kMinPitch;
  int16_t erasure_seed_ = 21845;
  // Post-filter.
  int16_t post_memory_[10] = {};
  int16_t residual_[kResidualHistory] = {};         // residual, newest last
  int16_t scaled_residual_[kResidualHistory] = {};  // the same shifted right by 2
  int16_t preemphasis_memory_ = 0;
  int16_t agc_gain_ = 4096;
  // Comfort noise.
  int16_t noise_seed_ = 11111;
  int16_t sid_gain_ = 0;
  int16_t noise_gain_ = 0;
  bool past_speech_ = true;
};

// Decodes an RTP payload: its whole 10-byte speech frames, then a final
// 2-byte SID frame when the length leaves 2 after division by 10, as far as
// whole 80-sample frames fit `out`. Other remainders are ignored. Returns the
// number of samples written.
size_t g729_decode(G729Decoder& decoder, std::span<const uint8_t> payload, std::span<int16_t> out);
// Decodes one 10-byte speech frame.
void g729_unpack(G729Decoder& decoder, std::span<const uint8_t, kSpeechFrameBytes> frame,
                 std::span<int16_t, kFrame> out);
// One comfort-noise frame for a frame time without a packet.
void g729_conceal(G729Decoder& decoder, std::span<int16_t, kFrame> out);

}  // namespace tavrin::media::g729
