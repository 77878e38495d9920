// ToneBank: the spectral front end of the in-band detectors. For a fixed list
// of frequencies it computes, every hop, the Goertzel coefficient of a
// Hann-windowed analysis window at each frequency, measures each tone's true
// frequency from the phase advance between two windows one hop apart, and
// estimates each tone's power with the window's scalloping loss corrected.
//
// Coefficients are kept as the window's discrete Fourier coefficient
// referenced to its first sample; every buffer is allocated at construction,
// so push() and analyze() allocate nothing.
#pragma once
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::media::inband {

// What ToneBank::measure learns about one bin of the current window.
struct ToneMeasure {
  double magnitude = 0.0;          // |X| of the current window's coefficient
  bool has_frequency = false;      // a refined frequency exists
  double offset_hz = 0.0;          // measured minus nominal frequency
  double power = 0.0;              // A^2 / 2 of the tone, scalloping corrected
  std::complex<double> coefficient;  // the current coefficient
};

// A measured tone handed to ToneBank::leakage_at.
struct MeasuredTone {
  size_t bin = 0;
  double frequency = 0.0;
};

struct Leakage {
  std::complex<double> value;
  double response = 0.0;  // r: how much of the target coefficient the tones explain
};

// A measured tone with the turns the harmonic check needs, which a caller
// may hold in exact form: e^(j pi f / spacing), e^(j w) for the harmonic's
// w = 2 pi 2f / rate, and e^(-j w Q) for a segment of the window's Q samples.
struct TurnedTone {
  size_t bin = 0;
  double frequency = 0.0;
  std::complex<double> half_turn;
  std::complex<double> harmonic_unit;
  std::complex<double> segment_turn;
};

// A coefficient at twice a measured tone's frequency and the leakage both
// measured tones put into it.
struct Harmonic {
  std::complex<double> coefficient;
  Leakage leakage;
};

struct PushResult {
  size_t consumed = 0;
  bool hop_completed = false;
};

// The Hann window's normalised magnitude response at an offset of delta bins.
double hann_response(double delta);

// The bank's recurrences run over this many segments of the window side by
// side, for up to this many frequencies (lanes) in a pass.
inline constexpr size_t kGoertzelSegments = 8;
inline constexpr size_t kGoertzelLanes = 8;

// What turns the recurrences' end values into coefficients: per lane cos w
// and sin w, and per segment and lane e^(-jw e) for the segment's last sample
// e (real and imaginary parts apart). Zero when value-initialised ({});
// left unset otherwise, for a caller that fills only the lanes it runs.
struct GoertzelTurns {
  double cos_w[kGoertzelLanes];
  double sin_w[kGoertzelLanes];
  double rotation_re[kGoertzelSegments][kGoertzelLanes];
  double rotation_im[kGoertzelSegments][kGoertzelLanes];
};

// How a hop at place m of a window of whole hops mixes its coefficients at
// one bin spacing either side of a frequency: -c_m / 4 of their sum and
// s_m / 4 of their difference, for z^m = c_m + j s_m (z a K-th of a turn).
struct HopMix {
  double sum = 0.0;
  double difference = 0.0;
};

class ToneBank {
 public:
  static constexpr size_t kSegments = kGoertzelSegments;
  static constexpr size_t kLanes = kGoertzelLanes;

  // wideband false: 8000 Hz, true: 16000 Hz. Lengths in milliseconds.
  ToneBank(bool wideband, uint32_t window_ms, uint32_t hop_ms, std::span<const double> frequencies);

  // Consumes samples until the hop is full (at most the rest of it).
  PushResult push(std::span<const int16_t> samples);
  // Feeds one sample; true when it completed a hop.
  bool push_sample(int16_t sample);
  // Computes the results for the hop just completed.
  void analyze();

  std::optional<ToneMeasure> measure(size_t bin) const;
  // The phase advance of a bin over the hop, less its nominal one:
  // X_cur conj(X_prev) e^(-j w n), when a refined frequency exists.
  std::optional<std::complex<double>> phase_advance(size_t bin) const;
  // The current window's coefficient at any frequency.
  std::complex<double> goertzel_at(double frequency) const;
  // The same at two frequencies in one pass.
  std::array<std::complex<double>, 2> goertzel_pair(double f1, double f2) const;
  // The leakage the given tones put into a coefficient at target.
  Leakage leakage_at(double target, std::span<const MeasuredTone> tones) const;
  // For each of two measured tones, the coefficient at twice its frequency
  // and the leakage of both tones into it (goertzel_pair and leakage_at at
  // those frequencies, from the turns the tones carry).
  std::array<Harmonic, 2> second_harmonics(std::span<const TurnedTone, 2> tones) const;
  // Band test: the set's power reaches min_power and ratio times the rest of
  // the window, and its strongest bin is at most spread times its weakest.
  bool band_present(std::span<const size_t> bins, double min_power, double ratio, double spread) const;
  // Strongest of the given bins by |X|^2 (a later bin wins an exact tie), or
  // nothing for an empty set.
  std::optional<size_t> strongest(std::span<const size_t> bins) const {
    // Of the bins within 0.999999999 of the largest |X|^2, the largest wins
    // with a later one taking a tie: that is the last bin holding the largest.
    std::optional<size_t> best;
    double best_norm = -1.0;
    for (size_t bin : bins) {
      if (bin < norms_.size() && norms_[bin] >= best_norm) {
        best_norm = norms_[bin];
        best = bin;
      }
    }
    return best;
  }

  uint32_t rate() const { return rate_; }
  size_t window_length() const { return window_length_; }
  size_t hop_length() const { return hop_length_; }
  double window_sum() const { return window_sum_; }
  double window_square_sum() const { return window_square_sum_; }
  double frequency(size_t bin) const { return bins_[bin].frequency; }
  // e^(j pi f / spacing) of a bin's own frequency f.
  std::complex<double> half_turn(size_t bin) const { return bins_[bin].half_turn; }
  // e^(-j w n) of a bin's own frequency, for the hop of n samples.
  std::complex<double> hop_rotation(size_t bin) const { return bins_[bin].hop_rotation; }
  // Sum of the ring of hop energies (about one window of raw energy).
  double recent_energy() const;
  // Σ (x·w)² / Sw2 over the current window. A bank that works from hops
  // sums it on the first call after analyze().
  double windowed_power() const {
    if (power_pending_) resolve_windowed_power();
    return windowed_power_;
  }
  // Windows the current window's samples now (once per analyze()), as a
  // coefficient at another frequency would, and takes windowed_power from
  // that pass: for a caller about to ask for both.
  void prepare_window() const { fill_pending_window(); }
  // The power (2|X| / Sw)² / 2 that the band test gives a bin.
  double bin_power(size_t bin) const { return bin < powers_.size() ? powers_[bin] : 0.0; }
  // |X|² of a bin's current coefficient (0 for a bin that does not exist).
  double norm(size_t bin) const { return bin < norms_.size() ? norms_[bin] : 0.0; }
  // Every bin's bin_power, in bin order.
  std::span<const double> bin_powers() const { return powers_; }

 private:
  struct Bin {
    double frequency = 0.0;
    std::complex<double> hop_rotation;  // e^(-j ω n)
    std::complex<double> half_turn;     // e^(j π f / spacing): half a turn per bin of frequency
  };
  // A measured tone as leakage_from reads it: with its turn e^(j π f /
  // spacing) and the inverse of its own bin's window response; it leaks
  // nothing when its bin does not exist or holds too little of it.
  struct LeakingTone {
    size_t bin = 0;
    double frequency = 0.0;
    std::complex<double> turn;
    double inverse_own = 0.0;
    bool leaks = false;
  };
  LeakingTone leaking_tone(size_t bin, double frequency, std::complex<double> turn) const;
  // The leakage of the tones into the coefficient at target, where
  // target_turn is e^(j π target / spacing).
  Leakage leakage_from(double target, std::complex<double> target_turn, std::span<const LeakingTone> tones) const;
  // The coefficients at two frequencies given e^(j ω) of each, and also
  // e^(-j ω Q) for the window's eighth Q.
  std::array<std::complex<double>, 2> goertzel_two(const std::array<std::complex<double>, 2>& unit_omega) const;
  std::array<std::complex<double>, 2> goertzel_two(const std::array<std::complex<double>, 2>& unit_omega,
                                                   const std::array<std::complex<double>, 2>& steps) const;
  std::complex<double> segment_turn(std::complex<double> unit_omega) const;
  // Windows the N samples from the start-th kept sample into windowed_;
  // returns the sum of their squares.
  double apply_window(size_t start) const;
  // The same sum without keeping the windowed samples.
  double window_square_sum_at(size_t start) const;
  // Windows the last analysed window's samples into windowed_ if that was
  // left for later (while they are still kept), and takes windowed_power_
  // from the same pass when it is still to be summed.
  void fill_pending_window() const;
  // Sums windowed_power_ over the last analysed window's kept samples.
  void resolve_windowed_power() const;
  // windowed_power_ from a window's sum of windowed squares.
  void set_windowed_power(double sum) const;
  // Where the last analysed window starts in the kept samples.
  size_t analysed_window_start() const { return hop_count_ == analysed_hop_ ? hop_length_ : 0; }
  void goertzel_all(std::span<std::complex<double>> out) const;
  // For a window of whole hops: the hop's rectangular coefficients, computed
  // once for each hop of the kept samples that lacks them, then the window's
  // coefficients from those of its hops.
  // oldest_slot is the slot of the oldest kept hop (hop_count_ mod K + 1).
  void hop_coefficients(size_t start, size_t oldest_slot);
  // On the AVX-512 path, for the DTMF shape with only the newest hop's terms
  // missing: that hop's terms and the current window, norms and powers in one
  // pass, the previous window kept; false (nothing done) otherwise.
  bool newest_window_avx512(size_t oldest_slot);
  // Whether the AVX-512 path is in force and the bank has the DTMF bank's
  // shape (a window of four hops, eight padded bins): its hops' terms then
  // come from the AVX-512 bodies; with every_bin, also eight real bins, which
  // the bodies that write the window's coefficients need.
  bool dtmf_shape_on_avx512(bool every_bin) const;
  // With measure, the body sets norms_ and powers_ from the coefficients
  // too where it can, and then returns true.
  bool window_from_hops(size_t first_hop, size_t oldest_slot, std::span<std::complex<double>> out,
                        bool measure = false);
  // The slot `ahead` hops after `slot` (ahead at most K + 1).
  size_t next_slot(size_t slot, size_t ahead) const {
    const size_t next = slot + ahead;
    return next > hops_per_window_ ? next - (hops_per_window_ + 1) : next;
  }

  uint32_t rate_;
  size_t window_length_;
  size_t hop_length_;
  std::vector<double> window_;
  double window_sum_ = 0.0;
  double window_square_sum_ = 0.0;
  double bins_per_hz_ = 0.0;  // N / rate: a frequency in bins of the window
  double power_scale_ = 0.0;  // 2 / Sw²: a bin's power over its |X|²
  std::vector<Bin> bins_;
  // What the recurrences need of the bins, eight to a group, each value as
  // an array over the group's lanes.
  struct Group {
    double two_cos[kLanes] = {};
    GoertzelTurns turns;
  };
  std::vector<Group> groups_;
  // A window of K whole hops (K = hops_per_window_, 0 when the window is not
  // a whole number of hops) is the Hann-weighted sum of its hops'
  // rectangular coefficients at each bin's frequency and one bin spacing
  // either side: X(w) = 1/2 R(w) - 1/4 R(w - 2pi/N) - 1/4 R(w + 2pi/N), each R
  // the sum of its hops' coefficients turned to the window's first sample.
  // The side frequencies' turns are the middle one's times z^m and z^-m, z =
  // e^(j 2pi / K), for the hop at place m, so a hop at place m adds
  // e^(-jw m n) C_m with C_m = 1/2 R(w) - 1/4 (c_m S + j s_m D), where z^m =
  // c_m + j s_m, S = R(w - 2pi/N) + R(w + 2pi/N) and D their difference.
  // The 3 F' frequencies of the recurrences (F' the bins rounded up to a
  // multiple of four) are the F' below, the F' at and the F' above the bins,
  // in bin order.
  size_t hops_per_window_ = 0;
  size_t padded_bins_ = 0;
  struct HopFrequencies {
    std::vector<double> two_cos, cos_w, sin_w;
    std::vector<double> end_re, end_im;  // e^(-jw (n - 1)): the hop's last sample
  };
  HopFrequencies hop_frequencies_;
  // Per place m of a hop in the window and bin: e^(-jw m n), real and
  // imaginary parts apart ([m][F']).
  std::vector<double> hop_turn_re_, hop_turn_im_;
  std::vector<HopMix> hop_mix_;
  // The newest hop's rectangular coefficients at the 3 F' frequencies.
  std::vector<double> hop_rect_re_, hop_rect_im_;
  // The terms C_m of the last K + 1 hops, one slot per hop ([slot][m][F']),
  // and the hop each slot holds (its number plus K, so that the zero hops
  // before the first are numbered too); kNoHop when empty.
  static constexpr uint64_t kNoHop = ~uint64_t{0};
  std::vector<double> hop_re_, hop_im_;
  std::vector<uint64_t> hop_held_;
  // window_from_hops' scratch: the K hops' rows in window order.
  std::vector<const double*> hop_rows_re_, hop_rows_im_;
  // The last N + n samples from history_[history_start_], the hop being
  // filled after them, and room for more hops: the kept samples move to the
  // front only once every kSpareHops hops.
  static constexpr size_t kSpareHops = 8;
  std::vector<double> history_;
  size_t history_start_ = 0;
  // The last window analysed, times the window: in order, or interleaved by
  // segment for the AVX2 recurrences (the scratch takes the portable body's
  // windowed samples when only their power is asked for). A bank that works
  // from hops windows its samples only when a coefficient at another
  // frequency asks for them (window_pending_ until then): the buffers are a
  // cache of the last analysed window, hence mutable.
  mutable std::vector<double> windowed_;
  mutable std::vector<double> window_scratch_;
  mutable bool windowed_interleaved_ = false;
  // goertzel_two's turns: lanes 0 and 1 written by each call, the rest zero.
  mutable GoertzelTurns pair_turns_;
  mutable bool window_pending_ = false;
  size_t hop_fill_ = 0;
  double hop_energy_ = 0.0;
  std::vector<double> energy_ring_;
  size_t energy_slot_ = 0;  // where the next hop's energy goes
  uint64_t hop_count_ = 0;
  std::vector<std::complex<double>> current_;
  std::vector<std::complex<double>> previous_;
  std::vector<double> norms_;  // |X|² of each current coefficient
  std::vector<double> powers_;  // bin_power of each, from the last analyze()
  uint64_t analysed_hop_ = 0;  // hop_count_ at the last analyze(); 0: never
  bool previous_valid_ = false;
  // windowed_power() of the last analyze(), summed when first asked for
  // (power_pending_ until then) while its samples are still kept.
  mutable double windowed_power_ = 0.0;
  mutable bool power_pending_ = false;
};

}  // namespace tavrin::media::inband
