// DTMF detection over the tone bank, press tracking, and key generation.
#include "media/inband/dtmf.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <emmintrin.h>

#include "media/inband/turns.hpp"

namespace tavrin::media::inband {

namespace {

constexpr std::array<size_t, 4> kRowBins = {0, 1, 2, 3};
constexpr std::array<size_t, 4> kColumnBins = {4, 5, 6, 7};

constexpr std::array<double, 8> kDtmfFrequencies = {697.0,  770.0,  852.0,  941.0,
                                                    1209.0, 1336.0, 1477.0, 1633.0};

constexpr double kPi = std::numbers::pi;

// The key of each row and column.
constexpr std::array<std::array<uint8_t, 4>, 4> kKeyAt = [] {
  std::array<std::array<uint8_t, 4>, 4> at{};
  for (uint8_t k = 0; k < 16; ++k) at[kDtmfKeyRow[k]][kDtmfKeyColumn[k]] = k;
  return at;
}();
static_assert(kKeyAt[0][0] == 1 && kKeyAt[3][1] == 0 && kKeyAt[3][0] == 10 && kKeyAt[3][3] == 15);

// The window spans four hops: a tone's offset of delta bins then turns its
// bin's coefficient by pi delta / 2 over a hop, so that the phase advance's
// square is e^(j pi delta); and the bank's segments are half a hop, over
// which the tone's harmonic turns as far as the tone does over a hop.
constexpr uint32_t kWindowMs = 20;
constexpr uint32_t kHopMs = 5;
static_assert(kWindowMs == 4 * kHopMs && kGoertzelSegments == 8);

double from_db(double db) { return std::pow(10.0, db / 10.0); }

// e^(j x) for |x| up to 0.16 from its series, whose terms past x^13 stay
// below a hundred-thousandth of the last bit.
std::complex<double> small_turn(double x) {
  const double x2 = x * x;
  const double c =
      1.0 +
      x2 * (-1.0 / 2 +
            x2 * (1.0 / 24 +
                  x2 * (-1.0 / 720 + x2 * (1.0 / 40320 + x2 * (-1.0 / 3628800 + x2 * (1.0 / 479001600))))));
  const double s =
      x * (1.0 +
           x2 * (-1.0 / 6 +
                 x2 * (1.0 / 120 +
                       x2 * (-1.0 / 5040 + x2 * (1.0 / 362880 + x2 * (-1.0 / 39916800 + x2 * (1.0 / 6227020800.0)))))));
  return {c, s};
}

// The bank of the key frequencies at either rate, built once per process: a
// detector, made per call, starts from a copy of it.
const ToneBank& key_bank(bool wideband) {
  static const ToneBank narrow(false, kWindowMs, kHopMs, kDtmfFrequencies);
  static const ToneBank wide(true, kWindowMs, kHopMs, kDtmfFrequencies);
  return wideband ? wide : narrow;
}

// ToneBank::strongest of four bins as a plain index (kNoBin for none), which
// stays in a register where the optional was stored and reloaded whole.
constexpr size_t kNoBin = ~size_t{0};

size_t strongest_of(const ToneBank& bank, const std::array<size_t, 4>& bins) {
  size_t best = kNoBin;
  double best_norm = -1.0;
  for (size_t bin : bins) {
    const double norm = bank.norm(bin);
    if (bin < kDtmfFrequencies.size() && norm >= best_norm) {
      best_norm = norm;
      best = bin;
    }
  }
  return best;
}

}  // namespace

std::optional<uint8_t> dtmf_key_of(char c) {
  for (uint8_t k = 0; k < 16; ++k) {
    if (kDtmfKeys[k] == c) return k;
  }
  if (c >= 'a' && c <= 'd') return static_cast<uint8_t>(12 + (c - 'a'));
  return std::nullopt;
}

DtmfDetector DtmfDetector::with_defaults(bool wideband) { return DtmfDetector(wideband, DtmfParameters{}); }

DtmfDetector::DtmfDetector(bool wideband, const DtmfParameters& p)
    : bank_(key_bank(wideband)),
      tolerance_(p.frequency_tolerance),
      minimum_power_(dbm0_power(p.minimum_level_dbm0)),
      normal_twist_(from_db(p.normal_twist_db)),
      reverse_twist_(from_db(p.reverse_twist_db)),
      signal_to_rest_(from_db(p.signal_to_rest_db)),
      harmonic_limit_(from_db(p.harmonic_limit_db)),
      drift_tolerance_(p.minimum_key_ms == 0 ? 0.0 : 2.0 * p.frequency_tolerance * 5.0 / p.minimum_key_ms),
      minimum_key_samples_(static_cast<size_t>(p.minimum_key_ms) * (wideband ? 16 : 8)),
      minimum_pause_samples_(static_cast<size_t>(p.minimum_pause_ms) * (wideband ? 16 : 8)) {
  const double spacing = static_cast<double>(bank_.rate()) / static_cast<double>(bank_.window_length());
  const double radians_per_hop_hz = 2.0 * kPi * static_cast<double>(bank_.hop_length());
  hz_per_radian_ = static_cast<double>(bank_.rate()) / radians_per_hop_hz;
  bins_per_radian_ = static_cast<double>(bank_.window_length()) / radians_per_hop_hz;
  for (size_t b = 0; b < kDtmfFrequencies.size(); ++b) {
    const double edge = tolerance_ * kDtmfFrequencies[b] / spacing;
    const double response = hann_response(edge);
    // The main lobe falls steadily up to two bins; beyond, no bound is used.
    most_power_factor_[b] = edge < 1.9 && response > 0.05 ? 1.0 / (response * response) : 1e300;
    harmonic_units_[b] = unit(4.0 * kPi * kDtmfFrequencies[b] / bank_.rate());
  }
}

// The offset is the bank's (the phase advance over a hop); the window
// response, the turns and the power come from the advance itself instead of
// from sines and cosines of the offset: with u the advance over its length,
// u² = e^(j pi delta) for an offset of delta bins, whose imaginary part is
// the sine the response needs, and the harmonic's frequency turns by
// e^(j 2 phase / n) from twice the bin's.
std::optional<DtmfDetector::KeyTone> DtmfDetector::measure_tone(size_t bin) const {
  const std::optional<std::complex<double>> advance = bank_.phase_advance(bin);
  if (!advance) return std::nullopt;
  const double phase = std::arg(*advance);
  KeyTone tone;
  tone.bin = bin;
  tone.phase = phase;
  tone.offset_hz = phase * hz_per_radian_;
  const double delta = phase * bins_per_radian_;
  const double x = advance->real(), y = advance->imag();
  const double length2 = x * x + y * y;
  // A tiny advance whose square underflows turns by its angle instead.
  const bool normal = length2 > 1e-280;
  const std::complex<double> square =
      normal ? std::complex<double>{x * x - y * y, 2.0 * x * y} * (1.0 / length2) : unit(2.0 * phase);
  tone.square = square;
  tone.advance = *advance;
  tone.length2 = length2;
  // The window response W as a fraction |sin(pi delta)| / |pi delta (1 -
  // delta²)| (1 at no offset, 1/2 at one bin), compared and inverted
  // without dividing it out.
  const double magnitude = std::fabs(delta);
  double numerator = 1.0, denominator = 1.0;
  if (std::fabs(magnitude - 1.0) < 1e-9) {
    numerator = 0.5;
  } else if (magnitude >= 1e-9) {
    numerator = std::fabs(square.imag());
    denominator = std::fabs(kPi * delta * (1.0 - delta * delta));
  }
  // (2|X| / (Sw W))² / 2 is the bin's power over W², taken for W > 0.05.
  if (bank_.window_sum() > 0.0 && numerator > 0.05 * denominator) {
    const double inverse = denominator / numerator;
    tone.power = bank_.bin_power(bin) * (inverse * inverse);
  }
  return tone;
}

// Only a tone that reaches the harmonic check needs these.
TurnedTone DtmfDetector::turned(const KeyTone& tone) const {
  const double hop = static_cast<double>(bank_.hop_length());
  const std::complex<double> advance_unit =
      tone.length2 > 1e-280 ? tone.advance * (1.0 / std::sqrt(tone.length2)) : unit(tone.phase);
  return TurnedTone{.bin = tone.bin,
                    .frequency = bank_.frequency(tone.bin) + tone.offset_hz,
                    .half_turn = times(bank_.half_turn(tone.bin), tone.square),
                    .harmonic_unit = times(harmonic_units_[tone.bin], small_turn(2.0 * tone.phase / hop)),
                    .segment_turn = times(bank_.hop_rotation(tone.bin), std::conj(advance_unit))};
}

// (2G / Sw)² / 2 against the limit, with G = |X - leakage| / max(1 - r, 0.1),
// squared out.
bool DtmfDetector::harmonic_clear(double tone_power, const Harmonic& harmonic) const {
  const Leakage& leak = harmonic.leakage;
  const double excess = std::norm(harmonic.coefficient - leak.value);
  const double scale = std::max(1.0 - leak.response, 0.1) * bank_.window_sum();
  return 2.0 * excess <= harmonic_limit_ * tone_power * (scale * scale);
}

std::optional<DtmfDecision> DtmfDetector::decide() {
  const double sw2 = bank_.window_square_sum();
  amplitudes_.fill(0.0);
  if (bank_.recent_energy() < 2.0 * minimum_power_ * sw2 * 0.999999999) return std::nullopt;
  bank_.analyze();
  // sqrt(2 P) of the eight bins, two to an instruction: a square root is
  // correctly rounded, so this is std::sqrt's value without its check for a
  // negative argument.
  const std::span<const double> powers = bank_.bin_powers();
  static_assert(std::tuple_size_v<decltype(amplitudes_)> == kDtmfFrequencies.size());
  for (size_t b = 0; b < amplitudes_.size(); b += 2) {
    const __m128d twice = _mm_mul_pd(_mm_set1_pd(2.0), _mm_loadu_pd(powers.data() + b));
    _mm_storeu_pd(amplitudes_.data() + b, _mm_sqrt_pd(twice));
  }

  const size_t row_bin = strongest_of(bank_, kRowBins);
  const size_t column_bin = strongest_of(bank_, kColumnBins);
  if (row_bin == kNoBin || column_bin == kNoBin) return std::nullopt;
  // A tone within the frequency tolerance has at most its bin's power over
  // the window response at the tolerance's edge: too weak a bin fails the
  // level test whatever its frequency turns out to be.
  if (bank_.bin_power(row_bin) * most_power_factor_[row_bin] < minimum_power_ * 0.999999 ||
      bank_.bin_power(column_bin) * most_power_factor_[column_bin] < minimum_power_ * 0.999999) {
    return std::nullopt;
  }
  // The samples are windowed (and the window's power summed, in the same
  // pass) for a hop whose bins could hold a key, before the tones are
  // measured: the pass does not wait on the measurements, so the processor
  // runs it while their chains of divisions and arc tangents settle.
  bank_.prepare_window();
  // Each test refuses alone, so the column is measured only for a row within
  // the tolerance.
  const std::optional<KeyTone> row = measure_tone(row_bin);
  if (!row || std::fabs(row->offset_hz) > tolerance_ * bank_.frequency(row_bin)) return std::nullopt;
  const std::optional<KeyTone> column = measure_tone(column_bin);
  if (!column || std::fabs(column->offset_hz) > tolerance_ * bank_.frequency(column_bin)) return std::nullopt;

  if (row->power < minimum_power_ || column->power < minimum_power_) return std::nullopt;
  if (column->power > normal_twist_ * row->power) return std::nullopt;
  if (row->power > reverse_twist_ * column->power) return std::nullopt;

  // The tests before this one read nothing but the bins, so testing the
  // window's power here instead of first decides the same.
  if (bank_.windowed_power() < 2.0 * minimum_power_) return std::nullopt;
  const double together = row->power + column->power;
  const double rest = std::max(0.0, bank_.windowed_power() - together);
  if (together < signal_to_rest_ * rest) return std::nullopt;

  const std::array<TurnedTone, 2> both = {turned(*row), turned(*column)};
  const std::array<Harmonic, 2> harmonics = bank_.second_harmonics(both);
  if (!harmonic_clear(row->power, harmonics[0]) || !harmonic_clear(column->power, harmonics[1])) {
    return std::nullopt;
  }

  return DtmfDecision{.key = kKeyAt[row_bin][column_bin - kColumnBins[0]],
                      .row_frequency = both[0].frequency,
                      .column_frequency = both[1].frequency,
                      .power = together};
}

bool DtmfDetector::digit_continues(const std::optional<DtmfDecision>& decision) {
  bool continues = true;
  if (decision && previous_ && previous_->key == decision->key) {
    const double row_nominal = kDtmfRows[kDtmfKeyRow[decision->key]];
    const double column_nominal = kDtmfColumns[kDtmfKeyColumn[decision->key]];
    if (std::fabs(decision->row_frequency - previous_->row_frequency) > row_nominal * drift_tolerance_ ||
        std::fabs(decision->column_frequency - previous_->column_frequency) > column_nominal * drift_tolerance_) {
      continues = false;
    }
  }
  previous_ = decision;
  return continues;
}

DtmfDigitTracker::DtmfDigitTracker(bool wideband, const DtmfParameters& parameters)
    : detector_(wideband, parameters) {}

std::optional<uint8_t> DtmfDigitTracker::step() {
  const size_t hop_length = detector_.bank().hop_length();
  std::optional<DtmfDecision> decision = detector_.decide();
  if (!detector_.digit_continues(decision)) decision.reset();
  const Hop& before = hops_[(hop_count_ + kHistory - 1) % kHistory];
  Hop& hop = hops_[hop_count_ % kHistory];
  hop.t = static_cast<uint64_t>(hop_count_ + 1) * hop_length;
  hop.amplitudes = detector_.amplitudes();
  ++hop_count_;

  if (!decision) {
    silence_samples_ += hop_length;
    if (silence_samples_ >= detector_.minimum_pause_samples()) {
      end_press();
      released_ = true;
      candidate_.reset();
      reported_ = false;
      fading_ = false;
    }
  } else {
    silence_samples_ = 0;
    if (candidate_ != decision->key) {
      end_press();
      candidate_ = decision->key;
      first_decided_ = hop.t;
      peak_ = 0.0;
      end_ = 0.0;
      reported_ = false;
    }
    last_decided_ = hop.t;
    // The peak settles within a window of the first decision; until then
    // the start moves with it.
    const double a = amplitude(hop);
    if (a > peak_ && hop.t < first_decided_ + detector_.bank().window_length()) {
      peak_ = a;
      start_ = start_edge();
    }
    fading_ = true;
  }
  if (!candidate_ || !fading_) return std::nullopt;
  follow_end(hop, before);
  // Durations count to the nearest millisecond.
  const double half_millisecond = static_cast<double>(detector_.bank().rate()) / 2000.0;
  if (reported_ || !released_ ||
      end_ - start_ + half_millisecond < static_cast<double>(detector_.minimum_key_samples())) {
    return std::nullopt;
  }
  reported_ = true;
  released_ = false;
  return candidate_;
}

void DtmfDigitTracker::end_press() {
  if (!candidate_ || !reported_) return;
  const double first = std::max(0.0, std::round(start_));
  const double last = std::max(first, std::round(end_));
  ended_ = DtmfPress{*candidate_, static_cast<uint64_t>(first), static_cast<uint64_t>(last)};
}

double DtmfDigitTracker::amplitude(const Hop& hop) const {
  return hop.amplitudes[kDtmfKeyRow[*candidate_]] + hop.amplitudes[4 + kDtmfKeyColumn[*candidate_]];
}

// The rise is the last one before the newest hop (which holds the peak). A
// clean key is decided at the latest in the first hop whose window it fills,
// so it started less than a window and a hop before its first decision: the
// start is placed no earlier, and sound leading into a key adds nothing.
double DtmfDigitTracker::start_edge() const {
  const double half_window = static_cast<double>(detector_.bank().window_length()) / 2.0;
  const double hop_length = static_cast<double>(detector_.bank().hop_length());
  const double earliest = static_cast<double>(first_decided_) - 2.0 * half_window - hop_length;
  const double half = peak_ / 2.0;
  const size_t kept = static_cast<size_t>(std::min<uint64_t>(hop_count_, kHistory));
  for (size_t back = 1; back < kept; ++back) {
    const Hop& low = hops_[(hop_count_ - 1 - back) % kHistory];
    const double a = amplitude(low);
    if (a >= half) continue;
    const Hop& high = hops_[(hop_count_ - back) % kHistory];
    const double rise = static_cast<double>(low.t) +
                        (half - a) / (amplitude(high) - a) * static_cast<double>(high.t - low.t);
    return std::max(earliest, rise - half_window);
  }
  return earliest;
}

// While the amplitude stays at half the peak or above, the key has filled at
// least half of the window: it lasted at least until half a window before
// the hop. Where the amplitude falls through half, the end is placed by
// interpolation, and never more than a hop after the last decision.
void DtmfDigitTracker::follow_end(const Hop& hop, const Hop& before) {
  const double half_window = static_cast<double>(detector_.bank().window_length()) / 2.0;
  const double latest = static_cast<double>(last_decided_ + detector_.bank().hop_length());
  const double half = peak_ / 2.0;
  const double a = amplitude(hop);
  double end = static_cast<double>(hop.t);
  if (a < half) {
    fading_ = false;
    const double b = amplitude(before);
    if (b < half || hop_count_ < 2) return;
    end = static_cast<double>(before.t) + (b - half) / (b - a) * static_cast<double>(hop.t - before.t);
  }
  end_ = std::max(end_, std::min(latest, end - half_window));
}

void DtmfGenerator::start(uint8_t key, double row_dbm0, double column_dbm0, uint32_t rate, size_t tone_samples,
                          size_t total_samples) {
  if (key < 16) {
    row_ = PhasorOscillator::at(kDtmfRows[kDtmfKeyRow[key]], rate, dbm0_amplitude(row_dbm0));
    column_ = PhasorOscillator::at(kDtmfColumns[kDtmfKeyColumn[key]], rate, dbm0_amplitude(column_dbm0));
  } else {
    row_ = PhasorOscillator{};
    column_ = PhasorOscillator{};
  }
  position_ = 0;
  tone_samples_ = std::min(tone_samples, total_samples);
  total_samples_ = total_samples;
}

size_t DtmfGenerator::render(std::span<int16_t> out) {
  size_t written = 0;
  while (written < out.size() && position_ < total_samples_) {
    int16_t sample = 0;
    if (position_ < tone_samples_) {
      sample = saturate_sample(row_.amplitude * row_.im + column_.amplitude * column_.im);
      row_.advance();
      column_.advance();
    }
    out[written++] = sample;
    ++position_;
  }
  return written;
}

}  // namespace tavrin::media::inband
