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
double signed_hann_response(double delta) {
  const double magnitude = std::fabs(delta);
  if (magnitude < 1e-9) return 1.0;
  if (std::fabs(magnitude - 1.0) < 1e-9) return 0.5;
  return std::sin(kPi * delta) / (kPi * delta) / (1.0 - delta * delta);
}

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
  for (size_t i = 0; i < take; ++i) {
    const double x = samples[i];
    hop_[hop_fill_++] = x;
    hop_energy_ += x * x;
  }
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

void ToneBank::apply_window(size_t start) {
  const double* x = history_.data() + start;
  for (size_t i = 0; i < window_length_; ++i) windowed_[i] = x[i] * window_[i];
}

// Runs the recurrences of every bin side by side over the windowed samples,
// each over the two halves of the window at once (independent chains keep the
// processor busy), and stores each coefficient referenced to the window's
// first sample: X = first half's end value x e^(-jw(M-1)) + second half's x
// e^(-jw(N-1)).
void ToneBank::goertzel_all(std::span<std::complex<double>> out) const {
  // Four lanes of two chains each fit the SSE2 registers without spilling.
  constexpr size_t kLanes = 4;
  const size_t half = window_length_ / 2;
  const double* first_half = windowed_.data();
  const double* second_half = windowed_.data() + half;
  for (size_t first = 0; first < bins_.size(); first += kLanes) {
    const size_t lanes = std::min(kLanes, bins_.size() - first);
    double a1[kLanes] = {}, a2[kLanes] = {}, b1[kLanes] = {}, b2[kLanes] = {};
    double coefficient[kLanes] = {};
    for (size_t b = 0; b < lanes; ++b) coefficient[b] = bins_[first + b].two_cos;
    for (size_t i = 0; i < half; ++i) {
      const double u = first_half[i];
      const double v = second_half[i];
      for (size_t b = 0; b < kLanes; ++b) {
        const double sa = (u - a2[b]) + coefficient[b] * a1[b];
        const double sb = (v - b2[b]) + coefficient[b] * b1[b];
        a2[b] = a1[b];
        a1[b] = sa;
        b2[b] = b1[b];
        b1[b] = sb;
      }
    }
    if (window_length_ % 2 != 0) {  // the second half's last sample
      const double v = windowed_[window_length_ - 1];
      for (size_t b = 0; b < kLanes; ++b) {
        const double sb = (v - b2[b]) + coefficient[b] * b1[b];
        b2[b] = b1[b];
        b1[b] = sb;
      }
    }
    for (size_t b = 0; b < lanes; ++b) {
      const Bin& bin = bins_[first + b];
      const std::complex<double> end_a(a1[b] - bin.cos_w * a2[b], bin.sin_w * a2[b]);
      const std::complex<double> end_b(b1[b] - bin.cos_w * b2[b], bin.sin_w * b2[b]);
      out[first + b] = end_a * bin.half_rotation + end_b * bin.end_rotation;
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
  apply_window(hop_length_);
  goertzel_all(current_);
  analysed_hop_ = hop_count_;
  double sums[4] = {};
  size_t i = 0;
  for (; i + 4 <= windowed_.size(); i += 4) {
    for (size_t k = 0; k < 4; ++k) sums[k] += windowed_[i + k] * windowed_[i + k];
  }
  for (; i < windowed_.size(); ++i) sums[0] += windowed_[i] * windowed_[i];
  const double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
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

// Two frequencies, each over both halves of the window: four independent chains.
std::array<std::complex<double>, 2> ToneBank::goertzel_pair(double f1, double f2) const {
  const double omega[2] = {2.0 * kPi * f1 / rate_, 2.0 * kPi * f2 / rate_};
  const double two_cos[2] = {2.0 * std::cos(omega[0]), 2.0 * std::cos(omega[1])};
  const size_t half = window_length_ / 2;
  const double* first_half = windowed_.data();
  const double* second_half = windowed_.data() + half;
  double a1[2] = {}, a2[2] = {}, b1[2] = {}, b2[2] = {};
  for (size_t i = 0; i < half; ++i) {
    const double u = first_half[i];
    const double v = second_half[i];
    for (size_t k = 0; k < 2; ++k) {
      const double sa = (u - a2[k]) + two_cos[k] * a1[k];
      const double sb = (v - b2[k]) + two_cos[k] * b1[k];
      a2[k] = a1[k];
      a1[k] = sa;
      b2[k] = b1[k];
      b1[k] = sb;
    }
  }
  if (window_length_ % 2 != 0) {
    const double v = windowed_[window_length_ - 1];
    for (size_t k = 0; k < 2; ++k) {
      const double sb = (v - b2[k]) + two_cos[k] * b1[k];
      b2[k] = b1[k];
      b1[k] = sb;
    }
  }
  std::array<std::complex<double>, 2> out;
  const double last = static_cast<double>(window_length_) - 1.0;
  for (size_t k = 0; k < 2; ++k) {
    const double c = two_cos[k] / 2.0;
    const double sn = std::sin(omega[k]);
    const std::complex<double> end_a(a1[k] - c * a2[k], sn * a2[k]);
    const std::complex<double> end_b(b1[k] - c * b2[k], sn * b2[k]);
    out[k] = end_a * unit(-omega[k] * (static_cast<double>(half) - 1.0)) + end_b * unit(-omega[k] * last);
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
    const double angle = static_cast<double>(window_length_) * kPi * (bin_frequency - target) / rate_;
    out.value += current_[tone.bin] * (toward_target / own) * unit(angle);
    out.response += std::fabs(toward_target / own) * hann_response((bin_frequency - target) / spacing);
  }
  return out;
}

double ToneBank::bin_power(size_t bin) const {
  if (bin >= bins_.size() || window_sum_ <= 0.0) return 0.0;
  const double a = 2.0 * std::abs(current_[bin]) / window_sum_;
  return a * a / 2.0;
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
