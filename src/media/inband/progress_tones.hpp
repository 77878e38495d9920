// ProgressToneDetector recognises the call-progress tones of one region (dial
// tone, ringback, busy, congestion, call waiting) by their frequencies and
// on/off cadence, and the special information tone (three segments at 950,
// 1400 and 1800 Hz). It decides presence per hop and judges finished bursts;
// ProgressToneTracker (progress_tracker.hpp) cuts the bursts out of audio.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/inband/tone_bank.hpp"

namespace tavrin::media::inband {

enum class ProgressToneKind : uint8_t { Dial = 0, Ringback, Busy, Congestion, CallWaiting, SpecialInformation };
const char* progress_tone_name(ProgressToneKind kind);

enum class ToneRegion : uint8_t { Europe = 0, NorthAmerica = 1, UnitedKingdom = 2 };

struct CadencePair {
  uint32_t on_ms = 0;
  uint32_t off_ms = 0;
};

// One tone of a region: one or two frequencies and a repeating cadence (no
// pairs: a continuous tone).
struct RegionTone {
  ProgressToneKind kind = ProgressToneKind::Dial;
  std::array<double, 2> frequencies{};
  uint8_t frequency_count = 0;
  std::array<CadencePair, 2> cadence{};
  uint8_t pair_count = 0;
};

// The five tones of a region, in kind order.
std::span<const RegionTone, 5> region_tones(ToneRegion region);

struct ProgressParameters {
  double minimum_level_dbm0 = -38.0;
  double signal_to_rest_db = 6.0;
  double set_spread_db = 10.0;
  double cadence_tolerance = 0.2;       // of the pattern value
  double cadence_tolerance_ms = 40.0;   // at least this
  double sit_frequency_tolerance_hz = 50.0;
  uint32_t sit_minimum_ms = 250;
  uint32_t sit_maximum_ms = 410;
  uint32_t continuous_ms = 2500;
  uint32_t sit_gap_ms = 40;             // longest pause between two SIT segments
  uint32_t tone_cycles = 1;             // whole cycles to hear (0 counts as 1, at most 4)
};

inline constexpr std::array<double, 3> kSitFrequencies = {950.0, 1400.0, 1800.0};

struct PresentSet {
  size_t set = 0;
  double power = 0.0;
};

struct PresentSit {
  size_t frequency = 0;  // index into kSitFrequencies
  double power = 0.0;
  double offset_hz = 0.0;
};

struct SitReport {
  std::array<double, 3> frequencies{};  // measured, Hz
  std::array<uint32_t, 3> lengths_ms{};
  uint64_t start = 0;  // samples
};

class ProgressToneDetector {
 public:
  ProgressToneDetector(bool wideband, ToneRegion region, const ProgressParameters& parameters = {});

  ToneBank& tone_bank() { return tones_; }
  ToneBank& sit_bank() { return sit_; }
  uint32_t samples_per_ms() const { return samples_per_ms_; }
  const ProgressParameters& parameters() const { return parameters_; }

  // After a completed hop of the tone bank: the present set, if any.
  std::optional<PresentSet> detect_tones();
  // After a completed hop of the SIT bank: the SIT frequency present, if any;
  // its offset joins the running segment's sums.
  std::optional<PresentSit> detect_sit();

  size_t set_count() const { return sets_.size(); }
  // The set's power in the last analysed window, as the band test sums it.
  double set_power(size_t set) const;
  // True when a tone of this kind of the region has no cadence and uses the set.
  bool set_has_continuous_tone(size_t set, ProgressToneKind* kind) const;

  // An off interval: from the end of the set's last burst to now (samples).
  void record_interval(size_t set, uint64_t now);
  // A finished burst: records it and returns the tones that newly match.
  std::vector<ProgressToneKind> track_cadence(size_t set, uint64_t start, uint64_t end);
  // A finished SIT segment; a complete SIT when it was the third in order.
  std::optional<SitReport> check_cadence(size_t frequency, uint64_t start, uint64_t end);
  void reset_cadence();

 private:
  struct Interval {
    uint64_t start = 0;
    uint64_t length = 0;
  };
  struct Set {
    std::vector<size_t> bins;
    std::optional<uint64_t> last_end;
    std::array<Interval, 18> history{};
    size_t count = 0;
  };
  void push_interval(Set& set, Interval interval);
  bool cadence_matches(const Set& set, const RegionTone& tone) const;

  ProgressParameters parameters_;
  uint32_t samples_per_ms_;
  std::span<const RegionTone, 5> tones_of_region_;
  std::vector<size_t> set_of_tone_;
  std::vector<Set> sets_;
  std::array<bool, 5> reported_{};
  ToneBank tones_;
  ToneBank sit_;
  double minimum_power_;
  double signal_to_rest_;
  double spread_;
  uint32_t cycles_;
  // SIT sequence
  size_t sit_seen_ = 0;
  uint64_t sit_start_ = 0;
  std::array<uint64_t, 3> sit_lengths_{};
  std::array<double, 3> sit_offsets_{};
  std::array<double, 3> running_offset_sum_{};
  std::array<uint32_t, 3> running_offset_count_{};
};

}  // namespace tavrin::media::inband
