// In-band DTMF: DtmfDetector decides every 5 ms whether a keypad key (two
// tones, one row and one column) is present in received audio;
// DtmfDigitTracker turns those decisions into key presses; DtmfGenerator
// renders keys as tones.
//
// Keys are numbered 0 to 15 by their place in "0123456789*#ABCD".
#pragma once
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "media/inband/oscillator.hpp"
#include "media/inband/tone_bank.hpp"

namespace tavrin::media::inband {

inline constexpr char kDtmfKeys[] = "0123456789*#ABCD";
inline constexpr std::array<double, 4> kDtmfRows = {697.0, 770.0, 852.0, 941.0};
inline constexpr std::array<double, 4> kDtmfColumns = {1209.0, 1336.0, 1477.0, 1633.0};
// Each key's row and column index.
inline constexpr std::array<uint8_t, 16> kDtmfKeyRow = {3, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 0, 1, 2, 3};
inline constexpr std::array<uint8_t, 16> kDtmfKeyColumn = {1, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 2, 3, 3, 3, 3};

// The key number of a keypad character, or nothing.
std::optional<uint8_t> dtmf_key_of(char c);

struct DtmfParameters {
  double frequency_tolerance = 0.025;  // of the key frequency
  double normal_twist_db = 4.0;        // column above row
  double reverse_twist_db = 8.0;       // row above column
  double minimum_level_dbm0 = -30.0;   // per tone
  double signal_to_rest_db = 10.0;
  double harmonic_limit_db = -15.0;
  uint32_t minimum_key_ms = 32;
  uint32_t minimum_pause_ms = 25;
};

struct DtmfDecision {
  uint8_t key = 0;
  double row_frequency = 0.0;
  double column_frequency = 0.0;
  double power = 0.0;  // the two tones' summed power
};

class DtmfDetector {
 public:
  static DtmfDetector with_defaults(bool wideband);
  DtmfDetector(bool wideband, const DtmfParameters& parameters);

  ToneBank& bank() { return bank_; }
  const ToneBank& bank() const { return bank_; }
  // After a completed hop: the key present in the window, or nothing.
  std::optional<DtmfDecision> decide();
  // False only when the decision names the previous hop's key and a tone
  // drifted by more than the per-hop tolerance. Stores the decision (pass
  // nothing for a hop without a key) as the previous one.
  bool digit_continues(const std::optional<DtmfDecision>& decision);

  // The amplitudes 2|X| / Sw of the eight key bins, rows first, in the
  // window of the last decide(); all zero when its energy gate left the bank
  // unanalysed (too little energy for any key).
  const std::array<double, 8>& amplitudes() const { return amplitudes_; }
  size_t minimum_key_samples() const { return minimum_key_samples_; }
  size_t minimum_pause_samples() const { return minimum_pause_samples_; }

 private:
  // What decide() learns of a key tone in its bin: its offset from the bin's
  // frequency and its power, and what the turns of its harmonic check are
  // made from: the phase advance over a hop, its squared length and angle,
  // and the direction of its square.
  struct KeyTone {
    size_t bin = 0;
    double offset_hz = 0.0;
    double power = 0.0;
    double phase = 0.0;
    double length2 = 0.0;
    std::complex<double> advance;
    std::complex<double> square;
  };
  // The tone in a bin, or nothing when it has no refined frequency.
  std::optional<KeyTone> measure_tone(size_t bin) const;
  // The tone with the turns its harmonic check needs: e^(j pi f / spacing),
  // e^(j w) for w = 2 pi 2f / rate, and e^(-j w Q) for Q an eighth of the
  // window.
  TurnedTone turned(const KeyTone& tone) const;
  // Whether the second harmonic of a tone of this power, less the leakage
  // of both tones, stays below the harmonic limit.
  bool harmonic_clear(double tone_power, const Harmonic& harmonic) const;

  ToneBank bank_;
  double tolerance_;
  double minimum_power_;
  double normal_twist_;
  double reverse_twist_;
  double signal_to_rest_;
  double harmonic_limit_;
  double drift_tolerance_;
  size_t minimum_key_samples_;
  size_t minimum_pause_samples_;
  // A phase advance over a hop in hertz and in bins of the window.
  double hz_per_radian_ = 0.0;
  double bins_per_radian_ = 0.0;
  std::optional<DtmfDecision> previous_;
  std::array<double, 8> amplitudes_{};
  std::array<double, 8> most_power_factor_{};  // 1 / W² at the tolerance's edge, per bin
  std::array<std::complex<double>, 8> harmonic_units_{};  // e^(j 2 pi 2f / rate) of each bin's frequency f
};

// A reported key press that has ended: its key and its first and last
// sample, counted from the tracker's first sample.
struct DtmfPress {
  uint8_t key = 0;
  uint64_t first = 0;
  uint64_t last = 0;
};

// Turns the detector's per-hop decisions into key presses. A key's duration
// runs from its start to its end, each placed where its two tones filled half
// the analysis window (found by interpolating the tones' amplitudes from hop
// to hop, less half a window), so that the window's length does not hide
// 20 ms of every key. A key is reported once that duration, to the nearest
// millisecond, reaches the minimum key time -- while it lasts, or as its
// tones fade -- and another press only after a pause of at least the minimum
// pause.
class DtmfDigitTracker {
 public:
  explicit DtmfDigitTracker(bool wideband, const DtmfParameters& parameters = {});
  // Consumes the samples and calls on_key(key) for each press that becomes
  // reportable. Allocates nothing.
  template <typename OnKey>
  void feed(std::span<const int16_t> samples, OnKey&& on_key) {
    feed(samples, on_key, [](const DtmfPress&) {});
  }
  // As above, and calls on_press(const DtmfPress&) when a reported press
  // ends: after a pause of the minimum length, or when another key starts.
  template <typename OnKey, typename OnPress>
  void feed(std::span<const int16_t> samples, OnKey&& on_key, OnPress&& on_press) {
    while (!samples.empty()) {
      const PushResult r = detector_.bank().push(samples);
      samples = samples.subspan(r.consumed);
      if (!r.hop_completed) continue;
      if (const std::optional<uint8_t> key = step()) on_key(*key);
      if (ended_) {
        on_press(*ended_);
        ended_.reset();
      }
    }
  }
  DtmfDetector& detector() { return detector_; }

 private:
  static constexpr size_t kHistory = 8;  // hops kept: more than a window and a hop
  struct Hop {
    uint64_t t = 0;  // the sample time at the hop's end
    std::array<double, 8> amplitudes{};
  };
  // One hop: returns a key when a press has just become reportable.
  std::optional<uint8_t> step();
  // The candidate key's two bin amplitudes summed, in a kept hop.
  double amplitude(const Hop& hop) const;
  // Where the candidate's amplitude rose through half its peak, less half a
  // window.
  double start_edge() const;
  // Follows the end of the candidate over this hop.
  void follow_end(const Hop& hop, const Hop& before);
  // Notes the candidate as an ended press when it was reported.
  void end_press();

  DtmfDetector detector_;
  std::array<Hop, kHistory> hops_{};  // ring of the last hops
  uint64_t hop_count_ = 0;
  std::optional<uint8_t> candidate_;
  uint64_t first_decided_ = 0;  // time of the candidate's first and last decided hops
  uint64_t last_decided_ = 0;
  double peak_ = 0.0;
  double start_ = 0.0;  // the candidate's start and end so far, in samples
  double end_ = 0.0;
  bool fading_ = false;  // the amplitude has not fallen below half the peak since the last decision
  size_t silence_samples_ = 0;
  bool reported_ = false;  // the candidate was already reported
  bool released_ = true;   // a pause long enough has passed since the last press
  std::optional<DtmfPress> ended_;  // a reported press that ended in the last hop
};

class DtmfGenerator {
 public:
  // Starts key (0..15; others play silence) at the two levels, at rate hertz
  // (zero counts as 1): tone_samples of tone, then silence up to
  // total_samples.
  void start(uint8_t key, double row_dbm0, double column_dbm0, uint32_t rate, size_t tone_samples,
             size_t total_samples);
  // Fills out and returns the count written: fewer when the key ends.
  size_t render(std::span<int16_t> out);
  bool finished() const { return position_ >= total_samples_; }

 private:
  PhasorOscillator row_;
  PhasorOscillator column_;
  size_t position_ = 0;
  size_t tone_samples_ = 0;
  size_t total_samples_ = 0;
};

}  // namespace tavrin::media::inband
