// Packet-loss concealment for codecs without their own (G.711, G.722, L16).
// Plc keeps the most recent decoded audio; when samples are missing it finds
// the pitch period of that audio by normalised autocorrelation and repeats
// the last period with a gain falling linearly to silence over 480 samples,
// a smoothed junction at each period start and a final fade. When real audio
// returns it cross-fades from the concealment into it over up to 32 samples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tavrin::media {

enum class PlcOutcome : uint8_t {
  Concealed = 0,  // the output holds concealment
  NoHistory = 1,  // nothing to conceal from: zeros were written
  Exhausted = 2,  // concealment already ran for 480 samples: silence was written
};

// A found pitch: the lag in samples and the divisor (a lag near lag / divisor
// correlated nearly as well as the best one).
struct PlcPitch {
  uint32_t lag = 0;
  uint32_t divisor = 1;
  bool operator==(const PlcPitch&) const = default;
};

class Plc {
 public:
  static constexpr size_t kHistoryLength = 320;
  static constexpr size_t kMaxPeriod = 160;
  static constexpr uint32_t kConcealLimit = 480;
  static constexpr size_t kCrossFade = 32;
  static constexpr uint32_t kFinalFade = 32;  // the samples before the limit that fade out

  // Takes one packet's decoded samples. After a concealment, the first
  // min(size, 32) samples are cross-faded in place from the concealment into
  // the real audio; the caller plays the modified samples.
  void push(std::span<int16_t> samples);

  // Fills the whole output with concealment for a packet the decoder lost;
  // the next push starts the history afresh.
  PlcOutcome conceal_for_decoder(std::span<int16_t> out) { return conceal(out, true); }

  // Fills the whole output for a gap the playout left; the next push appends
  // to the old history.
  PlcOutcome conceal_in_playout(std::span<int16_t> out) { return conceal(out, false); }

  // Forgets the history and any concealment under way (noise or a pause
  // came between): the next push starts afresh.
  void restart() { *this = Plc(); }

  std::span<const int16_t> history() const { return std::span(history_).first(history_length_); }
  std::optional<PlcPitch> pitch() const { return pitch_; }
  bool concealing() const { return concealing_; }
  // The period being repeated while concealing.
  uint32_t period() const { return generator_.period; }

 private:
  struct Generator {
    std::array<int16_t, kMaxPeriod> pattern{};
    uint32_t period = 0;
    uint32_t position = 0;
    uint32_t overlap = 0;
    uint32_t count = 0;
    int32_t step = 0;        // D: the offset faded out over each junction
    int32_t gain = 0;        // g1, Q15
    int32_t last_gain = 0;   // g0, Q15

    int16_t next();
  };

  PlcOutcome conceal(std::span<int16_t> out, bool restart);
  uint32_t choose_period();

  std::array<int16_t, kHistoryLength> history_{};
  size_t history_length_ = 0;
  std::optional<PlcPitch> pitch_;
  Generator generator_;
  bool concealing_ = false;
  bool restart_ = false;
};

}  // namespace tavrin::media
