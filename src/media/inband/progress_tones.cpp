// Call-progress tones: the region tables, per-hop presence of a tone set and
// of a SIT frequency, and the cadence and SIT sequence judges.
#include "media/inband/progress_tones.hpp"

#include <algorithm>
#include <cmath>

#include "media/inband/oscillator.hpp"

namespace tavrin::media::inband {

namespace {

// A zero f2 means a single frequency, and a zero a.on_ms means a continuous tone with no pairs,
// whatever b holds.
constexpr RegionTone tone(ProgressToneKind kind, double f1, double f2, CadencePair a = {}, CadencePair b = {}) {
  RegionTone t;
  t.kind = kind;
  t.frequencies = {f1, f2};
  t.frequency_count = f2 > 0.0 ? 2 : 1;
  t.cadence = {a, b};
  t.pair_count = a.on_ms == 0 ? 0 : (b.on_ms == 0 ? 1 : 2);
  return t;
}

using K = ProgressToneKind;

constexpr std::array<RegionTone, 5> kEurope = {
    tone(K::Dial, 425, 0),
    tone(K::Ringback, 425, 0, {1000, 4000}),
    tone(K::Busy, 425, 0, {500, 500}),
    tone(K::Congestion, 425, 0, {250, 250}),
    tone(K::CallWaiting, 425, 0, {200, 200}, {200, 4400}),
};
constexpr std::array<RegionTone, 5> kNorthAmerica = {
    tone(K::Dial, 350, 440),
    tone(K::Ringback, 440, 480, {2000, 4000}),
    tone(K::Busy, 480, 620, {500, 500}),
    tone(K::Congestion, 480, 620, {250, 250}),
    tone(K::CallWaiting, 440, 0, {300, 9700}),
};
constexpr std::array<RegionTone, 5> kUnitedKingdom = {
    tone(K::Dial, 350, 440),
    tone(K::Ringback, 400, 450, {400, 200}, {400, 2000}),
    tone(K::Busy, 400, 0, {375, 375}),
    tone(K::Congestion, 400, 0, {400, 350}, {225, 525}),
    tone(K::CallWaiting, 400, 0, {100, 2000}),
};

double from_db(double db) { return std::pow(10.0, db / 10.0); }

// The region's distinct frequencies (merged when closer than 0.5 Hz).
std::vector<double> distinct_frequencies(std::span<const RegionTone, 5> tones) {
  // Order of first appearance fixes the bin numbers. The constructor calls this once for the bank
  // and again for the sets, so the result must depend on nothing but the table.
  std::vector<double> out;
  for (const RegionTone& t : tones) {
    for (uint8_t i = 0; i < t.frequency_count; ++i) {
      const double f = t.frequencies[i];
      if (std::none_of(out.begin(), out.end(), [f](double g) { return std::fabs(f - g) < 0.5; })) out.push_back(f);
    }
  }
  return out;
}

}  // namespace

const char* progress_tone_name(ProgressToneKind kind) {
  switch (kind) {
    case K::Dial: return "dial";
    case K::Ringback: return "ringback";
    case K::Busy: return "busy";
    case K::Congestion: return "congestion";
    case K::CallWaiting: return "call waiting";
    case K::SpecialInformation: return "special information";
  }
  return "unknown";
}

std::span<const RegionTone, 5> region_tones(ToneRegion region) {
  switch (region) {
    case ToneRegion::NorthAmerica: return kNorthAmerica;
    case ToneRegion::UnitedKingdom: return kUnitedKingdom;
    case ToneRegion::Europe: break;
  }
  // Europe also serves for a value outside the enumeration. The span stays valid because the
  // tables are static.
  return kEurope;
}

// Tones with the same frequencies share one set, and so one interval history. North America's bins
// are 350, 440, 480 and 620 Hz; busy and congestion both use bins 2 and 3, so its five tones map
// to sets 0, 1, 2, 2, 3. Clamping the cycles to 4 bounds the history a match can need.
ProgressToneDetector::ProgressToneDetector(bool wideband, ToneRegion region, const ProgressParameters& p)
    : parameters_(p),
      samples_per_ms_(wideband ? 16 : 8),
      tones_of_region_(region_tones(region)),
      tones_(wideband, 50, 10, distinct_frequencies(region_tones(region))),
      sit_(wideband, 20, 5, kSitFrequencies),
      minimum_power_(dbm0_power(p.minimum_level_dbm0)),
      signal_to_rest_(from_db(p.signal_to_rest_db)),
      spread_(from_db(p.set_spread_db)),
      cycles_(std::clamp<uint32_t>(p.tone_cycles, 1, 4)) {
  const std::vector<double> frequencies = distinct_frequencies(tones_of_region_);
  for (const RegionTone& t : tones_of_region_) {
    std::vector<size_t> bins;
    for (uint8_t i = 0; i < t.frequency_count; ++i) {
      for (size_t b = 0; b < frequencies.size(); ++b) {
        if (std::fabs(frequencies[b] - t.frequencies[i]) < 0.5) bins.push_back(b);
      }
    }
    // Sorted and free of duplicates, so that sets compare equal whatever order a tone lists its
    // frequencies in.
    std::sort(bins.begin(), bins.end());
    bins.erase(std::unique(bins.begin(), bins.end()), bins.end());
    size_t index = 0;
    while (index < sets_.size() && sets_[index].bins != bins) ++index;
    if (index == sets_.size()) {
      Set set;
      set.bins = bins;
      sets_.push_back(set);
    }
    // One entry per tone, in table order: the other methods index this and the region's tones with
    // the same number.
    set_of_tone_.push_back(index);
  }
}

double ProgressToneDetector::set_power(size_t set) const {
  if (set >= sets_.size()) return 0.0;
  double total = 0.0;
  for (size_t bin : sets_[set].bins) total += tones_.bin_power(bin);
  return total;
}

// Writes kind only on success, and takes the first continuous tone in table order that uses the
// set.
bool ProgressToneDetector::set_has_continuous_tone(size_t set, ProgressToneKind* kind) const {
  for (size_t t = 0; t < tones_of_region_.size(); ++t) {
    if (set_of_tone_[t] == set && tones_of_region_[t].pair_count == 0) {
      if (kind != nullptr) *kind = tones_of_region_[t].kind;
      return true;
    }
  }
  return false;
}

std::optional<PresentSet> ProgressToneDetector::detect_tones() {
  tones_.analyze();
  std::optional<PresentSet> present;
  for (size_t s = 0; s < sets_.size(); ++s) {
    if (!tones_.band_present(sets_[s].bins, minimum_power_, signal_to_rest_, spread_)) continue;
    const double power = set_power(s);
    // Where one set contains another, the larger sum favours the fuller one: if the United
    // Kingdom's 400 Hz set and its 400 + 450 Hz set both pass, the pair wins. On equal power the
    // later set is taken.
    if (!present || power >= present->power) present = PresentSet{s, power};
  }
  return present;
}

std::optional<PresentSit> ProgressToneDetector::detect_sit() {
  sit_.analyze();
  size_t best = 0;
  double best_magnitude = -1.0;
  for (size_t b = 0; b < kSitFrequencies.size(); ++b) {
    const double magnitude = std::abs(sit_.measure(b)->coefficient);
    if (magnitude >= best_magnitude) {
      best_magnitude = magnitude;
      best = b;
    }
  }
  const ToneMeasure m = *sit_.measure(best);
  if (!m.has_frequency || std::fabs(m.offset_hz) > parameters_.sit_frequency_tolerance_hz) return std::nullopt;
  if (m.power < minimum_power_) return std::nullopt;
  const double rest = std::max(0.0, sit_.windowed_power() - m.power);
  if (m.power < signal_to_rest_ * rest) return std::nullopt;
  // Only hops that pass every test add to the mean offset, which check_cadence takes and clears
  // when the segment ends.
  running_offset_sum_[best] += m.offset_hz;
  ++running_offset_count_[best];
  return PresentSit{best, m.power, m.offset_hz};
}

void ProgressToneDetector::push_interval(Set& set, Interval interval) {
  // Dropping two of 18 entries leaves 16, and the new one makes 17: just enough for two pairs over
  // four cycles plus the newest entry.
  if (set.count > 17) {
    std::move(set.history.begin() + 2, set.history.begin() + static_cast<std::ptrdiff_t>(set.count),
              set.history.begin());
    set.count -= 2;
  }
  set.history[set.count++] = interval;
}

// Stores the silence since the set's last tone ended, or nothing before its first tone. It leaves
// last_end alone, so a second call before the next track_cadence would add another silence from
// the same point.
void ProgressToneDetector::record_interval(size_t set, uint64_t now) {
  if (set >= sets_.size()) return;
  Set& s = sets_[set];
  if (!s.last_end) return;
  const uint64_t end = *s.last_end;
  push_interval(s, Interval{end, now > end ? now - end : 0});
}

// Relies on tones and silences alternating in the history, with a tone newest. That newest tone is
// not compared: a 500/500 cadence over two cycles needs five entries, of which the first four are
// checked.
bool ProgressToneDetector::cadence_matches(const Set& set, const RegionTone& tone) const {
  const size_t pattern_length = 2 * static_cast<size_t>(tone.pair_count);
  const size_t needed = pattern_length * cycles_;
  if (set.count <= needed) return false;
  const size_t first = set.count - 1 - needed;  // the intervals before the newest entry
  // The history may begin at either pair, so each is tried as the start: 400/200/400/2000 also
  // matches when heard as 400/2000/400/200.
  for (size_t pair = 0; pair < tone.pair_count; ++pair) {
    bool all = true;
    for (size_t k = 0; k < needed && all; ++k) {
      const size_t slot = (2 * pair + k) % pattern_length;
      const CadencePair& cp = tone.cadence[slot / 2];
      const double expected = slot % 2 == 0 ? cp.on_ms : cp.off_ms;
      const double measured = static_cast<double>(set.history[first + k].length) / samples_per_ms_;
      // The larger of the relative and the absolute tolerance applies, so short intervals keep a
      // workable margin.
      const double tolerance = std::max(parameters_.cadence_tolerance * expected, parameters_.cadence_tolerance_ms);
      all = std::fabs(measured - expected) <= tolerance;
    }
    if (all) return true;
  }
  return false;
}

std::vector<ProgressToneKind> ProgressToneDetector::track_cadence(size_t set, uint64_t start, uint64_t end) {
  std::vector<ProgressToneKind> matched;
  if (set >= sets_.size()) return matched;
  Set& s = sets_[set];
  push_interval(s, Interval{start, end > start ? end - start : 0});
  s.last_end = end;
  for (size_t t = 0; t < tones_of_region_.size(); ++t) {
    const RegionTone& tone = tones_of_region_[t];
    if (set_of_tone_[t] != set || tone.pair_count == 0) continue;
    if (cadence_matches(s, tone)) {
      // A kind is returned once per unbroken run of matches; a mismatch clears the flag, so the
      // cadence can be reported again later.
      if (!reported_[t]) matched.push_back(tone.kind);
      reported_[t] = true;
    } else {
      reported_[t] = false;
    }
  }
  return matched;
}

std::optional<SitReport> ProgressToneDetector::check_cadence(size_t frequency, uint64_t start, uint64_t end) {
  if (frequency >= kSitFrequencies.size()) return std::nullopt;
  const double offset = running_offset_count_[frequency] == 0
                            ? 0.0
                            : running_offset_sum_[frequency] / running_offset_count_[frequency];
  // Cleared before any return, so that a rejected segment's offsets cannot enter the mean of the
  // next one.
  running_offset_sum_[frequency] = 0.0;
  running_offset_count_[frequency] = 0;
  const uint64_t length = end > start ? end - start : 0;
  const uint64_t shortest = uint64_t{parameters_.sit_minimum_ms} * samples_per_ms_;
  const uint64_t longest = uint64_t{parameters_.sit_maximum_ms} * samples_per_ms_;
  if (length < shortest || length > longest) {
    reset_cadence();
    return std::nullopt;
  }
  // The three frequencies must come in index order. One out of turn discards the progress, but the
  // first frequency begins a new sequence at once: segments 0, 0, 1, 2 still give a report,
  // starting at the second 0.
  if (frequency != sit_seen_) {
    reset_cadence();
    if (frequency != 0) return std::nullopt;
  }
  if (sit_seen_ == 0) sit_start_ = start;
  sit_lengths_[sit_seen_] = length;
  sit_offsets_[sit_seen_] = offset;
  if (++sit_seen_ < 3) return std::nullopt;
  SitReport report;
  for (size_t i = 0; i < 3; ++i) {
    report.frequencies[i] = kSitFrequencies[i] + sit_offsets_[i];
    const double ms = std::round(static_cast<double>(sit_lengths_[i]) / samples_per_ms_);
    // Limited before the cast, since converting a double beyond the 32-bit range is undefined.
    report.lengths_ms[i] = static_cast<uint32_t>(std::min(ms, 4294967295.0));
  }
  report.start = sit_start_;
  // Must follow the copying into the report. It also returns sit_seen_ to 0, as a count left at 3
  // would index past the three stored segments.
  reset_cadence();
  return report;
}

// Clears only the SIT sequence: the tone sets' histories, their reported flags and the running
// offset sums are untouched.
void ProgressToneDetector::reset_cadence() {
  sit_seen_ = 0;
  sit_start_ = 0;
  sit_lengths_ = {};
  sit_offsets_ = {};
}

}  // namespace tavrin::media::inband
