// The Hann-windowed Goertzel bank behind the in-band detectors.
#include "media/inband/tone_bank.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrin::media::inband {

namespace {

constexpr double kPi = std::numbers::pi;

// The signed response: its sign matters when a tone leaks from beyond the main
// lobe, where the side lobes alternate.
// `sine` is sin(pi delta), for callers that need it for more than this.
double signed_hann_response(double delta, double sine) {
  const double magnitude = std::fabs(delta);
  if (magnitude < 1e-9) return 1.0;
  if (std::fabs(magnitude - 1.0) < 1e-9) return 0.5;
  return sine / (kPi * delta) / (1.0 - delta * delta);
}

double signed_hann_response(double delta) { return signed_hann_response(delta, std::sin(kPi * delta)); }

std::complex<double> unit(double angle) { return {std::cos(angle), std::sin(angle)}; }

}  // namespace

double hann_response(double delta) { return std::fabs(signed_hann_response(delta)); }

ToneBank::ToneBank(bool wideband, uint32_t window_ms, uint32_t hop_ms, std::span<const double> frequencies)
    : rate_(wideband ? 16000 : 8000),
      window_length_(static_cast<size_t>(window_ms) * (wideband ? 16 : 8)),
      hop_length_(std::max<size_t>(1, static_cast<size_t>(hop_ms) * (wideband ? 16 : 8))) {
  window_.resize(window_length_);
  for (size_t i = 0; i < window_length_; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(window_length_));
    window_[i] = w;
    window_sum_ += w;
    window_square_sum_ += w * w;
  }
  const double n = static_cast<double>(hop_length_);
  const double last = static_cast<double>(window_length_) - 1.0;
  for (double f : frequencies) {
    const double omega = 2.0 * kPi * f / rate_;
    bins_.push_back(Bin{.frequency = f,
                        .omega = omega,
                        .two_cos = 2.0 * std::cos(omega),
                        .cos_w = std::cos(omega),
                        .sin_w = std::sin(omega),
                        .hop_rotation = unit(-omega * n),
                        .half_rotation = unit(-omega * (static_cast<double>(window_length_ / 2) - 1.0)),
                        .end_rotation = unit(-omega * last)});
  }
  history_.assign(window_length_ + hop_length_, 0.0);
  hop_.assign(hop_length_, 0.0);
  windowed_.assign(window_length_, 0.0);
  energy_ring_.assign(std::max<size_t>(1, (window_length_ + hop_length_ - 1) / hop_length_), 0.0);
  current_.assign(bins_.size(), {});
  previous_.assign(bins_.size(), {});
}

PushResult ToneBank::push(std::span<const int16_t> samples) {
  const size_t take = std::min(samples.size(), hop_length_ - hop_fill_);
  // Locals: the stores into the hop buffer cannot then be taken to change them.
  double* hop = hop_.data() + hop_fill_;
  double energy = hop_energy_;
  for (size_t i = 0; i < take; ++i) {
    const double x = samples[i];
    hop[i] = x;
    energy += x * x;
  }
  hop_fill_ += take;
  hop_energy_ = energy;
  if (hop_fill_ < hop_length_) return {take, false};
  std::copy(history_.begin() + static_cast<std::ptrdiff_t>(hop_length_), history_.end(), history_.begin());
  std::copy(hop_.begin(), hop_.end(), history_.end() - static_cast<std::ptrdiff_t>(hop_length_));
  energy_ring_[hop_count_ % energy_ring_.size()] = hop_energy_;
  ++hop_count_;
  hop_fill_ = 0;
  hop_energy_ = 0.0;
  return {take, true};
}

bool ToneBank::push_sample(int16_t sample) { return push(std::span<const int16_t>(&sample, 1)).hop_completed; }

double ToneBank::recent_energy() const {
  double sum = 0.0;
  for (double e : energy_ring_) sum += e;
  return sum;
}

namespace {

// Goertzel recurrences over the windowed samples: L frequencies side by side,
// each over S consecutive segments of the window at once. The chains are
// independent, so the processor overlaps them instead of waiting on one; the
// wider build runs the same operations in the same order, several lanes to an
// instruction, so both builds give the same numbers.
template <size_t L, size_t S>
[[gnu::always_inline]] inline void run_chains(const double* x, size_t length, const double* two_cos,
                                              double (&s1)[S][L], double (&s2)[S][L]) {
  const size_t segment = length / S;
  double a[S][L] = {}, b[S][L] = {};
  double c[L];
  for (size_t k = 0; k < L; ++k) c[k] = two_cos[k];
  for (size_t i = 0; i < segment; ++i) {
    for (size_t g = 0; g < S; ++g) {
      const double v = x[g * segment + i];
      for (size_t k = 0; k < L; ++k) {
        const double next = (v - b[g][k]) + c[k] * a[g][k];
        b[g][k] = a[g][k];
        a[g][k] = next;
      }
    }
  }
  for (size_t i = S * segment; i < length; ++i) {  // what is left joins the last segment
    for (size_t k = 0; k < L; ++k) {
      const double next = (x[i] - b[S - 1][k]) + c[k] * a[S - 1][k];
      b[S - 1][k] = a[S - 1][k];
      a[S - 1][k] = next;
    }
  }
  for (size_t g = 0; g < S; ++g) {
    for (size_t k = 0; k < L; ++k) {
      s1[g][k] = a[g][k];
      s2[g][k] = b[g][k];
    }
  }
}

// Eight frequencies over the two halves of the window.
[[gnu::target_clones("avx2", "default")]] void eight_by_halves(const double* x, size_t length,
                                                               const double* two_cos, double (&s1)[2][8],
                                                               double (&s2)[2][8]) {
  run_chains<8, 2>(x, length, two_cos, s1, s2);
}

// Two frequencies over the four quarters of the window.
[[gnu::target_clones("avx2", "default")]] void two_by_quarters(const double* x, size_t length,
                                                               const double* two_cos, double (&s1)[4][2],
                                                               double (&s2)[4][2]) {
  run_chains<2, 4>(x, length, two_cos, s1, s2);
}

// One chain's end value s1 - e^(-jw) s2, which is the segment's coefficient
// referenced to its last sample.
std::complex<double> chain_end(double s1, double s2, double cos_w, double sin_w) {
  return {s1 - cos_w * s2, sin_w * s2};
}

// Windows n samples into out and returns the sum of the windowed squares,
// summed in four interleaved parts.
[[gnu::target_clones("avx2", "default")]] double window_samples(const double* __restrict x,
                                                                const double* __restrict w,
                                                                double* __restrict out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = x[i] * w[i];
  double sums[4] = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (size_t k = 0; k < 4; ++k) sums[k] += out[i + k] * out[i + k];
  }
  for (; i < n; ++i) sums[0] += out[i] * out[i];
  return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

}  // namespace

double ToneBank::apply_window(size_t start) {
  return window_samples(history_.data() + start, window_.data(), windowed_.data(), window_length_);
}

// Each coefficient referenced to the window's first sample: the first half's
// end value turned by e^(-jw(M-1)) plus the second half's by e^(-jw(N-1)).
void ToneBank::goertzel_all(std::span<std::complex<double>> out) const {
  for (size_t first = 0; first < bins_.size(); first += 8) {
    const size_t lanes = std::min<size_t>(8, bins_.size() - first);
    double two_cos[8] = {};
    for (size_t k = 0; k < lanes; ++k) two_cos[k] = bins_[first + k].two_cos;
    double s1[2][8], s2[2][8];
    eight_by_halves(windowed_.data(), window_length_, two_cos, s1, s2);
    for (size_t k = 0; k < lanes; ++k) {
      const Bin& bin = bins_[first + k];
      out[first + k] = chain_end(s1[0][k], s2[0][k], bin.cos_w, bin.sin_w) * bin.half_rotation +
                       chain_end(s1[1][k], s2[1][k], bin.cos_w, bin.sin_w) * bin.end_rotation;
    }
  }
}

void ToneBank::analyze() {
  if (hop_count_ == 0) return;
  const bool previous_hop_analysed = analysed_hop_ != 0 && analysed_hop_ + 1 == hop_count_;
  if (previous_hop_analysed) {
    previous_.swap(current_);
  } else {
    apply_window(0);
    goertzel_all(previous_);
  }
  // The previous window ends one hop earlier: it holds real audio only from
  // the second hop on.
  previous_valid_ = hop_count_ >= 2;
  const double sum = apply_window(hop_length_);
  goertzel_all(current_);
  analysed_hop_ = hop_count_;
  windowed_power_ = window_square_sum_ > 0.0 ? sum / window_square_sum_ : 0.0;
}

std::optional<ToneMeasure> ToneBank::measure(size_t bin) const {
  if (bin >= bins_.size()) return std::nullopt;
  const Bin& b = bins_[bin];
  ToneMeasure m;
  m.coefficient = current_[bin];
  m.magnitude = std::sqrt(std::norm(current_[bin]));
  double delta = 0.0;
  if (previous_valid_ && m.magnitude > 0.0 && previous_[bin] != std::complex<double>{}) {
    const double phase = std::arg(current_[bin] * std::conj(previous_[bin]) * b.hop_rotation);
    m.has_frequency = true;
    m.offset_hz = phase * rate_ / (2.0 * kPi * static_cast<double>(hop_length_));
    delta = m.offset_hz / (static_cast<double>(rate_) / static_cast<double>(window_length_));
  }
  const double response = hann_response(delta);
  if (window_sum_ > 0.0 && response > 0.05) {
    const double amplitude = 2.0 * m.magnitude / (window_sum_ * response);
    m.power = amplitude * amplitude / 2.0;
  }
  return m;
}

std::complex<double> ToneBank::goertzel_at(double frequency) const { return goertzel_pair(frequency, frequency)[0]; }

// Two frequencies in one pass; each quarter's end value is turned by
// e^(-jw e) for its last sample e.
std::array<std::complex<double>, 2> ToneBank::goertzel_pair(double f1, double f2) const {
  const double omega[2] = {2.0 * kPi * f1 / rate_, 2.0 * kPi * f2 / rate_};
  const double two_cos[2] = {2.0 * std::cos(omega[0]), 2.0 * std::cos(omega[1])};
  double s1[4][2], s2[4][2];
  two_by_quarters(windowed_.data(), window_length_, two_cos, s1, s2);
  const size_t quarter = window_length_ / 4;
  std::array<std::complex<double>, 2> out;
  for (size_t k = 0; k < 2; ++k) {
    const double sin_w = std::sin(omega[k]);
    // The quarters end at Q-1, 2Q-1, 3Q-1 and N-1: turns of e^(-jwQ) apart
    // from e^(-jw(Q-1)) = e^(-jwQ) e^(jw).
    const std::complex<double> step = unit(-omega[k] * static_cast<double>(quarter));
    std::complex<double> turn = step * std::complex<double>(two_cos[k] / 2.0, sin_w);
    std::complex<double> sum;
    for (size_t g = 0; g < 3; ++g, turn *= step) sum += chain_end(s1[g][k], s2[g][k], two_cos[k] / 2.0, sin_w) * turn;
    const std::complex<double> last =
        window_length_ == 4 * quarter ? turn : unit(-omega[k] * (static_cast<double>(window_length_) - 1.0));
    sum += chain_end(s1[3][k], s2[3][k], two_cos[k] / 2.0, sin_w) * last;
    out[k] = sum;
  }
  return out;
}

Leakage ToneBank::leakage_at(double target, std::span<const MeasuredTone> tones) const {
  Leakage out;
  const double spacing = static_cast<double>(rate_) / static_cast<double>(window_length_);
  for (const MeasuredTone& tone : tones) {
    if (tone.bin >= bins_.size()) continue;
    const double bin_frequency = bins_[tone.bin].frequency;
    const double own = signed_hann_response((bin_frequency - tone.frequency) / spacing);
    if (std::fabs(own) < 0.05) continue;
    const double toward_target = signed_hann_response((target - tone.frequency) / spacing);
    // The turn N pi (bin - target) / rate is pi times the bin's offset in
    // bins, whose sine the window response needs too.
    const double offset = (bin_frequency - target) / spacing;
    const std::complex<double> turn = unit(kPi * offset);
    out.value += current_[tone.bin] * (toward_target / own) * turn;
    out.response += std::fabs(toward_target / own) * std::fabs(signed_hann_response(offset, turn.imag()));
  }
  return out;
}

double ToneBank::bin_power(size_t bin) const {
  if (bin >= bins_.size() || window_sum_ <= 0.0) return 0.0;
  // (2|X| / Sw)² / 2 without the square root.
  return 2.0 * std::norm(current_[bin]) / (window_sum_ * window_sum_);
}

bool ToneBank::band_present(std::span<const size_t> bins, double min_power, double ratio, double spread) const {
  if (bins.empty()) return false;
  double total = 0.0;
  double strongest = 0.0;
  double weakest = -1.0;
  for (size_t bin : bins) {
    const double p = bin_power(bin);
    total += p;
    strongest = std::max(strongest, p);
    weakest = weakest < 0.0 ? p : std::min(weakest, p);
  }
  const double rest = std::max(0.0, windowed_power_ - total);
  return total >= min_power && total >= ratio * rest && strongest <= spread * weakest;
}

std::optional<size_t> ToneBank::strongest(std::span<const size_t> bins) const {
  double largest = 0.0;
  for (size_t bin : bins) {
    if (bin < bins_.size()) largest = std::max(largest, std::norm(current_[bin]));
  }
  std::optional<size_t> best;
  double best_magnitude = -1.0;
  for (size_t bin : bins) {
    if (bin >= bins_.size()) continue;
    const double power = std::norm(current_[bin]);
    if (power < 0.999999999 * largest) continue;
    if (power >= best_magnitude) {
      best_magnitude = power;
      best = bin;
    }
  }
  return best;
}

}  // namespace tavrin::media::inband
