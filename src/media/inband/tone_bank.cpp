// The Hann-windowed Goertzel bank behind the in-band detectors.
#include "media/inband/tone_bank.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <immintrin.h>

#include "media/inband/turns.hpp"
#include "media/inband/vector_path.hpp"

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

// The signed response as a fraction, for callers that fold several into one
// division.
struct Fraction {
  double numerator = 1.0;
  double denominator = 1.0;
};

Fraction signed_hann_fraction(double delta, double sine) {
  const double magnitude = std::fabs(delta);
  if (magnitude < 1e-9) return {1.0, 1.0};
  if (std::fabs(magnitude - 1.0) < 1e-9) return {0.5, 1.0};
  return {sine, kPi * delta * (1.0 - delta * delta)};
}

// The last sample of each of `segments` segments of a window of n samples
// (what is left over joins the last).
size_t segment_end(size_t g, size_t segments, size_t n) {
  return g + 1 == segments ? n - 1 : (g + 1) * (n / segments) - 1;
}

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
  const double spacing = static_cast<double>(rate_) / static_cast<double>(window_length_);
  groups_.assign((frequencies.size() + kLanes - 1) / kLanes, Group{});
  for (size_t b = 0; b < frequencies.size(); ++b) {
    const double f = frequencies[b];
    const double omega = 2.0 * kPi * f / rate_;
    bins_.push_back(Bin{.frequency = f, .hop_rotation = unit(-omega * n), .half_turn = unit(kPi * f / spacing)});
    Group& group = groups_[b / kLanes];
    const size_t k = b % kLanes;
    group.two_cos[k] = 2.0 * std::cos(omega);
    group.turns.cos_w[k] = std::cos(omega);
    group.turns.sin_w[k] = std::sin(omega);
    for (size_t g = 0; g < kSegments; ++g) {
      const double last = static_cast<double>(segment_end(g, kSegments, window_length_));
      const std::complex<double> rotation = unit(-omega * last);
      group.turns.rotation_re[g][k] = rotation.real();
      group.turns.rotation_im[g][k] = rotation.imag();
    }
  }
  norms_.assign(bins_.size(), 0.0);
  powers_.assign(bins_.size(), 0.0);
  history_.assign(window_length_ + (1 + kSpareHops) * hop_length_, 0.0);
  windowed_.assign(window_length_, 0.0);
  window_scratch_.assign(window_length_, 0.0);
  energy_ring_.assign(std::max<size_t>(1, (window_length_ + hop_length_ - 1) / hop_length_), 0.0);
  current_.assign(bins_.size(), {});
  previous_.assign(bins_.size(), {});
}

namespace {

// Copies n samples into out as doubles and returns the sum of their squares.
[[gnu::always_inline]] inline int64_t take_samples_body(const int16_t* in, size_t n, double* out) {
  int64_t energy = 0;
  for (size_t i = 0; i < n; ++i) {
    out[i] = in[i];
    energy += int32_t{in[i]} * in[i];
  }
  return energy;
}

int64_t take_samples(const int16_t* in, size_t n, double* out) { return take_samples_body(in, n, out); }

// The same eight samples to a step: each square (at most 2^30) in 32 bits,
// summed in 64.
[[gnu::target("avx2")]] int64_t take_samples_avx2(const int16_t* in, size_t n, double* out) {
  __m256i sum = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    _mm256_storeu_pd(out + i, _mm256_cvtepi32_pd(_mm256_castsi256_si128(v)));
    _mm256_storeu_pd(out + i + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)));
    const __m256i squares = _mm256_mullo_epi32(v, v);
    sum = _mm256_add_epi64(sum, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(squares)));
    sum = _mm256_add_epi64(sum, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(squares, 1)));
  }
  alignas(32) int64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + take_samples_body(in + i, n - i, out + i);
}

}  // namespace

PushResult ToneBank::push(std::span<const int16_t> samples) {
  const size_t take = std::min(samples.size(), hop_length_ - hop_fill_);
  // The squares are integers and so is every partial sum of a hop's (far
  // below 2^53): summed as integers, several at a time, they give the same
  // energy as a sum of doubles in sample order.
  const size_t kept = window_length_ + hop_length_;
  if (hop_fill_ == 0 && history_start_ + kept + hop_length_ > history_.size()) {
    // No room for the hop after the kept samples: they move to the front.
    std::copy(history_.begin() + static_cast<std::ptrdiff_t>(history_start_),
              history_.begin() + static_cast<std::ptrdiff_t>(history_start_ + kept), history_.begin());
    history_start_ = 0;
  }
  double* hop = history_.data() + history_start_ + kept + hop_fill_;
  const int64_t energy = inband_path() == InbandPath::Avx2 ? take_samples_avx2(samples.data(), take, hop)
                                                          : take_samples(samples.data(), take, hop);
  hop_fill_ += take;
  hop_energy_ += static_cast<double>(energy);
  if (hop_fill_ < hop_length_) return {take, false};
  history_start_ += hop_length_;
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
// independent, so the processor overlaps them instead of waiting on one. Each
// step is one fused multiply-add, c a - (b - x) (which the AVX2 body computes
// with b in place and x read from memory), and so is every product in the turns of the
// end values that is summed, so every body (the portable one through the
// library's fma) gives the same numbers: a product and a sum written apart
// could be fused in one body (the compiler may fuse them where FMA is
// available) and not in the other.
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
        const double next = std::fma(c[k], a[g][k], -(b[g][k] - v));
        b[g][k] = a[g][k];
        a[g][k] = next;
      }
    }
  }
  for (size_t i = S * segment; i < length; ++i) {  // what is left joins the last segment
    for (size_t k = 0; k < L; ++k) {
      const double next = std::fma(c[k], a[S - 1][k], -(b[S - 1][k] - x[i]));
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

constexpr size_t kLanes = ToneBank::kLanes;
constexpr size_t kSegments = ToneBank::kSegments;
using Ends = double[kSegments][kLanes];

using Turns = GoertzelTurns;

// Up to eight frequencies (`lanes` of them) over the window's segments: each
// coefficient, referenced to the window's first sample, is the sum over the
// segments of the end value s1 - e^(-jw) s2 turned by e^(-jw e).
using Chains = void (*)(const double* x, size_t length, const double* two_cos, const Turns& turns, size_t lanes,
                        double* re, double* im);

void chains_portable(const double* x, size_t length, const double* two_cos, const Turns& t, size_t,
                     double* re, double* im) {
  Ends s1, s2;
  run_chains<kLanes, kSegments>(x, length, two_cos, s1, s2);
  for (size_t k = 0; k < kLanes; ++k) re[k] = im[k] = 0.0;
  for (size_t g = 0; g < kSegments; ++g) {
    for (size_t k = 0; k < kLanes; ++k) {
      const double end_re = std::fma(-t.cos_w[k], s2[g][k], s1[g][k]);
      const double end_im = t.sin_w[k] * s2[g][k];
      re[k] = std::fma(-end_im, t.rotation_im[g][k], std::fma(end_re, t.rotation_re[g][k], re[k]));
      im[k] = std::fma(end_im, t.rotation_re[g][k], std::fma(end_re, t.rotation_im[g][k], im[k]));
    }
  }
}

// The AVX2 recurrences read the windowed samples interleaved by segment: the
// i-th sample of each of the eight segments side by side (x[8 i + g] is
// sample g Q + i), then what is left over joins the last segment in order.
// A register then holds four segments' chains of one frequency, and every
// step reads its samples with one load that two frequencies share.
[[gnu::target("avx2")]] void interleave_segments(const double* x, size_t n, double* out) {
  const size_t q = n / kSegments;
  size_t i = 0;
  for (; i + 4 <= q; i += 4) {
    for (size_t half = 0; half < 2; ++half) {
      // Rows: four segments at samples i..i+3; written as four columns.
      const double* p = x + 4 * half * q + i;
      const __m256d r0 = _mm256_loadu_pd(p), r1 = _mm256_loadu_pd(p + q);
      const __m256d r2 = _mm256_loadu_pd(p + 2 * q), r3 = _mm256_loadu_pd(p + 3 * q);
      const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
      const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
      double* o = out + kSegments * i + 4 * half;
      _mm256_storeu_pd(o, _mm256_permute2f128_pd(t0, t2, 0x20));
      _mm256_storeu_pd(o + kSegments, _mm256_permute2f128_pd(t1, t3, 0x20));
      _mm256_storeu_pd(o + 2 * kSegments, _mm256_permute2f128_pd(t0, t2, 0x31));
      _mm256_storeu_pd(o + 3 * kSegments, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
  }
  for (; i < q; ++i) {
    for (size_t g = 0; g < kSegments; ++g) out[kSegments * i + g] = x[g * q + i];
  }
  for (size_t j = kSegments * q; j < n; ++j) out[j] = x[j];
}

// The end values of the chains, per frequency: segments 0..3 and 4..7 of a
// (the newer value) and of b.
struct ChainEnds {
  __m256d a[kLanes][2];
  __m256d b[kLanes][2];
};

// F frequencies' chains over all eight segments, for processors with AVX2
// and FMA, from frequency `first` on: each step is the portable
// fma(c, a, -(b - x)), lane by lane, the frequencies sharing each load of
// samples. Three frequencies keep six chains in flight in twelve registers,
// with their three constants beside them; two leave room to spare.
template <size_t F>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void chains_some_avx2(const double* x, size_t q,
                                                                             const double* two_cos, size_t first,
                                                                             ChainEnds& ends) {
  __m256d c[F], a[F][2], b[F][2];
  for (size_t f = 0; f < F; ++f) {
    c[f] = _mm256_set1_pd(two_cos[first + f]);
    a[f][0] = a[f][1] = b[f][0] = b[f][1] = _mm256_setzero_pd();
  }
  size_t i = 0;
  for (; i + 2 <= q; i += 2) {
    const double* p = x + kSegments * i;
    for (size_t h = 0; h < 2; ++h) {
      const __m256d v = _mm256_loadu_pd(p + 4 * h);
      for (size_t f = 0; f < F; ++f) b[f][h] = _mm256_fmsub_pd(c[f], a[f][h], _mm256_sub_pd(b[f][h], v));
    }
    for (size_t h = 0; h < 2; ++h) {
      const __m256d v = _mm256_loadu_pd(p + kSegments + 4 * h);
      for (size_t f = 0; f < F; ++f) a[f][h] = _mm256_fmsub_pd(c[f], b[f][h], _mm256_sub_pd(a[f][h], v));
    }
  }
  if (i < q) {  // an odd step: the newer value lands in b, so swap the names back
    const double* p = x + kSegments * i;
    for (size_t h = 0; h < 2; ++h) {
      const __m256d v = _mm256_loadu_pd(p + 4 * h);
      for (size_t f = 0; f < F; ++f) {
        b[f][h] = _mm256_fmsub_pd(c[f], a[f][h], _mm256_sub_pd(b[f][h], v));
        std::swap(a[f][h], b[f][h]);
      }
    }
  }
  for (size_t f = 0; f < F; ++f) {
    for (size_t h = 0; h < 2; ++h) {
      ends.a[first + f][h] = a[f][h];
      ends.b[first + f][h] = b[f][h];
    }
  }
}

[[gnu::target("avx2,fma")]] void chains_three_avx2(const double* x, size_t q, const double* two_cos, size_t first,
                                                   ChainEnds& ends) {
  chains_some_avx2<3>(x, q, two_cos, first, ends);
}

[[gnu::target("avx2,fma")]] void chains_two_avx2(const double* x, size_t q, const double* two_cos, size_t first,
                                                 ChainEnds& ends) {
  chains_some_avx2<2>(x, q, two_cos, first, ends);
}

// Rows r0..r3 (one frequency each, four segments in the lanes) turned into
// columns (one segment each, the four frequencies in the lanes).
[[gnu::target("avx2"), gnu::always_inline]] inline void transpose4(__m256d r0, __m256d r1, __m256d r2, __m256d r3,
                                                                   __m256d* out) {
  const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
  const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
  out[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  out[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  out[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  out[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Up to eight frequencies over the window's interleaved segments: the chains
// two frequencies at a time, then the end values turned four lanes to an
// instruction, as the portable body does lane by lane (both groups of four
// side by side, so that their sums' chains overlap).
[[gnu::target("avx2,fma")]] void chains_avx2(const double* x, size_t length, const double* two_cos,
                                             const Turns& t, size_t lanes, double* re, double* im) {
  static_assert(kSegments == 8 && kLanes == 8);
  constexpr size_t kGroups = kLanes / 4;
  const size_t q = length / kSegments;
  const size_t groups = (lanes + 3) / 4;
  const __m256d zero = _mm256_setzero_pd();
  // The chains three frequencies at a time, then by group and segment with
  // the group's four frequencies in the lanes (zero past the last).
  ChainEnds ends;
  size_t done = 0;
  for (; done + 3 <= lanes; done += 3) chains_three_avx2(x, q, two_cos, done, ends);
  // A last one or two run as a pair, the pair ending at the last lane (or the
  // lane after the only one: the constants are padded to eight).
  for (; done < lanes; done += 2) chains_two_avx2(x, q, two_cos, lanes >= 2 ? std::min(done, lanes - 2) : 0, ends);
  for (size_t f = lanes; f < 4 * groups; ++f) ends.a[f][0] = ends.a[f][1] = ends.b[f][0] = ends.b[f][1] = zero;
  __m256d s1[kGroups][kSegments], s2[kGroups][kSegments];
  for (size_t group = 0; group < groups; ++group) {
    const size_t first = 4 * group;
    for (size_t half = 0; half < 2; ++half) {
      transpose4(ends.a[first][half], ends.a[first + 1][half], ends.a[first + 2][half], ends.a[first + 3][half],
                 s1[group] + 4 * half);
      transpose4(ends.b[first][half], ends.b[first + 1][half], ends.b[first + 2][half], ends.b[first + 3][half],
                 s2[group] + 4 * half);
    }
    const __m256d c = _mm256_loadu_pd(two_cos + first);
    __m256d& last_a = s1[group][kSegments - 1];
    __m256d& last_b = s2[group][kSegments - 1];
    for (size_t i = kSegments * q; i < length; ++i) {  // what is left joins the last segment
      const __m256d next = _mm256_fmsub_pd(c, last_a, _mm256_sub_pd(last_b, _mm256_set1_pd(x[i])));
      last_b = last_a;
      last_a = next;
    }
  }
  __m256d sum_re[kGroups] = {zero, zero}, sum_im[kGroups] = {zero, zero};
  for (size_t g = 0; g < kSegments; ++g) {
    for (size_t group = 0; group < groups; ++group) {
      const size_t first = 4 * group;
      const __m256d end_re = _mm256_fnmadd_pd(_mm256_loadu_pd(t.cos_w + first), s2[group][g], s1[group][g]);
      const __m256d end_im = _mm256_mul_pd(_mm256_loadu_pd(t.sin_w + first), s2[group][g]);
      const __m256d rotation_re = _mm256_loadu_pd(t.rotation_re[g] + first);
      const __m256d rotation_im = _mm256_loadu_pd(t.rotation_im[g] + first);
      sum_re[group] = _mm256_fnmadd_pd(end_im, rotation_im, _mm256_fmadd_pd(end_re, rotation_re, sum_re[group]));
      sum_im[group] = _mm256_fmadd_pd(end_im, rotation_re, _mm256_fmadd_pd(end_re, rotation_im, sum_im[group]));
    }
  }
  for (size_t group = 0; group < groups; ++group) {
    _mm256_storeu_pd(re + 4 * group, sum_re[group]);
    _mm256_storeu_pd(im + 4 * group, sum_im[group]);
  }
}

// The recurrences that read the windowed samples in the form they were
// written.
Chains chains(bool interleaved) { return interleaved ? chains_avx2 : chains_portable; }

// Windows n samples into out and returns the sum of the windowed squares,
// summed in sixteen interleaved parts (four vectors of four, so that the adds
// do not wait on one another).
[[gnu::always_inline]] inline double window_body(const double* __restrict x, const double* __restrict w,
                                                 double* __restrict out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = x[i] * w[i];
  double sums[16] = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (size_t k = 0; k < 16; ++k) sums[k] += out[i + k] * out[i + k];
  }
  for (; i < n; ++i) sums[0] += out[i] * out[i];
  for (size_t k = 0; k < 4; ++k) sums[k] = (sums[k] + sums[k + 4]) + (sums[k + 8] + sums[k + 12]);
  return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

double window_portable(const double* x, const double* w, double* out, size_t n) { return window_body(x, w, out, n); }

// The same operations four lanes to an instruction (no FMA: each product is
// rounded before its sum, as in the portable body), the sixteen parts held in
// four registers; the windowed samples go to scratch in order, then to out
// interleaved by segment, the form the AVX2 recurrences read.
[[gnu::target("avx2")]] double window_avx2(const double* x, const double* w, double* scratch, double* out, size_t n) {
  __m256d sums[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (size_t k = 0; k < 4; ++k) {
      const __m256d v = _mm256_mul_pd(_mm256_loadu_pd(x + i + 4 * k), _mm256_loadu_pd(w + i + 4 * k));
      sums[k] = _mm256_add_pd(sums[k], _mm256_mul_pd(v, v));
      _mm256_storeu_pd(scratch + i + 4 * k, v);
    }
  }
  // The tail joins the first part before the parts are combined.
  double head[4];
  _mm256_storeu_pd(head, sums[0]);
  for (; i < n; ++i) {
    scratch[i] = x[i] * w[i];
    head[0] += scratch[i] * scratch[i];
  }
  sums[0] = _mm256_loadu_pd(head);
  double lanes[4];
  _mm256_storeu_pd(lanes, _mm256_add_pd(_mm256_add_pd(sums[0], sums[1]), _mm256_add_pd(sums[2], sums[3])));
  interleave_segments(scratch, n, out);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

}  // namespace

double ToneBank::apply_window(size_t start) {
  windowed_interleaved_ = inband_path() == InbandPath::Avx2;
  if (windowed_interleaved_) {
    return window_avx2(history_.data() + history_start_ + start, window_.data(), window_scratch_.data(), windowed_.data(),
                       window_length_);
  }
  return window_portable(history_.data() + history_start_ + start, window_.data(), windowed_.data(), window_length_);
}

// Each coefficient referenced to the window's first sample: the sum of the
// segments' end values, each turned by e^(-jw e) for its last sample e.
void ToneBank::goertzel_all(std::span<std::complex<double>> out) const {
  const Chains run = chains(windowed_interleaved_);
  for (size_t first = 0, group = 0; first < bins_.size(); first += kLanes, ++group) {
    const size_t lanes = std::min<size_t>(kLanes, bins_.size() - first);
    const Group& g = groups_[group];
    double re[kLanes], im[kLanes];
    run(windowed_.data(), window_length_, g.two_cos, g.turns, lanes, re, im);
    for (size_t k = 0; k < lanes; ++k) out[first + k] = {re[k], im[k]};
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
  for (size_t b = 0; b < bins_.size(); ++b) norms_[b] = std::norm(current_[b]);
  if (window_sum_ > 0.0) {
    // (2|X| / Sw)² / 2 without the square root.
    const double sw2 = window_sum_ * window_sum_;
    for (size_t b = 0; b < bins_.size(); ++b) powers_[b] = 2.0 * norms_[b] / sw2;
  }
  analysed_hop_ = hop_count_;
  windowed_power_ = window_square_sum_ > 0.0 ? sum / window_square_sum_ : 0.0;
}

std::optional<std::complex<double>> ToneBank::phase_advance(size_t bin) const {
  if (bin >= bins_.size() || !previous_valid_ || !(norms_[bin] > 0.0) || previous_[bin] == std::complex<double>{}) {
    return std::nullopt;
  }
  return current_[bin] * std::conj(previous_[bin]) * bins_[bin].hop_rotation;
}

std::optional<ToneMeasure> ToneBank::measure(size_t bin) const {
  if (bin >= bins_.size()) return std::nullopt;
  ToneMeasure m;
  m.coefficient = current_[bin];
  m.magnitude = std::sqrt(norms_[bin]);
  double delta = 0.0;
  if (const std::optional<std::complex<double>> advance = phase_advance(bin)) {
    const double phase = std::arg(*advance);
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

std::array<std::complex<double>, 2> ToneBank::goertzel_pair(double f1, double f2) const {
  return goertzel_two({unit(2.0 * kPi * f1 / rate_), unit(2.0 * kPi * f2 / rate_)});
}

// e^(-jwQ) for a segment of Q samples, raised from e^(jw) by squaring.
std::complex<double> ToneBank::segment_turn(std::complex<double> unit_omega) const {
  std::complex<double> step{1.0, 0.0};
  std::complex<double> power = std::conj(unit_omega);  // e^(-jw)
  for (size_t e = window_length_ / kSegments; e > 0; e >>= 1) {
    if (e & 1) step = times(step, power);
    power = times(power, power);
  }
  return step;
}

std::array<std::complex<double>, 2> ToneBank::goertzel_two(const std::array<std::complex<double>, 2>& unit_omega) const {
  return goertzel_two(unit_omega, {segment_turn(unit_omega[0]), segment_turn(unit_omega[1])});
}

// Two frequencies in one pass; each segment's end value is turned by
// e^(-jw e) for its last sample e, the turns a segment's length apart
// (e^(-jwQ)) but for a longer last segment.
std::array<std::complex<double>, 2> ToneBank::goertzel_two(const std::array<std::complex<double>, 2>& unit_omega,
                                                           const std::array<std::complex<double>, 2>& steps) const {
  // Two lanes of the bank's recurrences.
  const double two_cos[kLanes] = {2.0 * unit_omega[0].real(), 2.0 * unit_omega[1].real()};
  Turns turns{};
  const size_t segment = window_length_ / kSegments;
  for (size_t k = 0; k < 2; ++k) {
    turns.cos_w[k] = unit_omega[k].real();
    turns.sin_w[k] = unit_omega[k].imag();
    // e^(-jw(Q-1)) = e^(-jwQ) e^(jw), then a segment's length apart.
    std::complex<double> turn = times(steps[k], unit_omega[k]);
    for (size_t g = 0; g < kSegments; ++g, turn = times(turn, steps[k])) {
      if (g + 1 == kSegments && segment_end(g, kSegments, window_length_) != kSegments * segment - 1) {
        turn = unit(-std::arg(unit_omega[k]) * (static_cast<double>(window_length_) - 1.0));
      }
      turns.rotation_re[g][k] = turn.real();
      turns.rotation_im[g][k] = turn.imag();
    }
  }
  double re[kLanes], im[kLanes];
  chains(windowed_interleaved_)(windowed_.data(), window_length_, two_cos, turns, 2, re, im);
  return {std::complex<double>{re[0], im[0]}, std::complex<double>{re[1], im[1]}};
}

Leakage ToneBank::leakage_at(double target, std::span<const MeasuredTone> tones) const {
  const double spacing = static_cast<double>(rate_) / static_cast<double>(window_length_);
  const std::complex<double> target_turn = unit(kPi * target / spacing);
  Leakage out;
  for (const MeasuredTone& tone : tones) {
    const LeakingTone leaking = leaking_tone(tone.bin, tone.frequency, unit(kPi * tone.frequency / spacing));
    const Leakage part = leakage_from(target, target_turn, std::span(&leaking, 1));
    out.value += part.value;
    out.response += part.response;
  }
  return out;
}

// With B = e^(j pi bin / spacing) and T for the tone, the half turn of the
// tone's offset from its bin is B conj(T); a response below 0.05 is one whose
// inverse exceeds 20.
ToneBank::LeakingTone ToneBank::leaking_tone(size_t bin, double frequency, std::complex<double> turn) const {
  LeakingTone out{.bin = bin, .frequency = frequency, .turn = turn};
  if (bin >= bins_.size()) return out;
  const double spacing = static_cast<double>(rate_) / static_cast<double>(window_length_);
  const Bin& b = bins_[bin];
  const Fraction own =
      signed_hann_fraction((b.frequency - frequency) / spacing, times(b.half_turn, std::conj(turn)).imag());
  out.inverse_own = own.denominator / own.numerator;
  out.leaks = std::fabs(out.inverse_own) <= 20.0;
  return out;
}

// With G = e^(j pi target / spacing), the half turns of the offsets are
// G conj(T) (target from tone) and B conj(G) (bin from target). Both
// responses come out of one division.
Leakage ToneBank::leakage_from(double target, std::complex<double> target_turn,
                               std::span<const LeakingTone> tones) const {
  Leakage out;
  const double spacing = static_cast<double>(rate_) / static_cast<double>(window_length_);
  for (const LeakingTone& tone : tones) {
    if (!tone.leaks) continue;
    const Bin& bin = bins_[tone.bin];
    const Fraction toward = signed_hann_fraction((target - tone.frequency) / spacing,
                                                 times(target_turn, std::conj(tone.turn)).imag());
    // The turn N pi (bin - target) / rate is pi times the bin's offset in
    // bins, whose sine the window response needs too.
    const std::complex<double> turn = times(bin.half_turn, std::conj(target_turn));
    const Fraction beside = signed_hann_fraction((bin.frequency - target) / spacing, turn.imag());
    const double inverse = 1.0 / (toward.denominator * beside.denominator);
    const double scale = toward.numerator * tone.inverse_own * beside.denominator * inverse;
    out.value += times(current_[tone.bin], turn) * scale;
    out.response += std::fabs(scale) * std::fabs(beside.numerator * toward.denominator * inverse);
  }
  return out;
}

std::array<Harmonic, 2> ToneBank::second_harmonics(std::span<const TurnedTone, 2> tones) const {
  const std::array<std::complex<double>, 2> coefficients =
      goertzel_two({tones[0].harmonic_unit, tones[1].harmonic_unit}, {tones[0].segment_turn, tones[1].segment_turn});
  const std::array<LeakingTone, 2> leaking = {leaking_tone(tones[0].bin, tones[0].frequency, tones[0].half_turn),
                                              leaking_tone(tones[1].bin, tones[1].frequency, tones[1].half_turn)};
  std::array<Harmonic, 2> out;
  for (size_t k = 0; k < 2; ++k) {
    out[k].coefficient = coefficients[k];
    out[k].leakage = leakage_from(2.0 * tones[k].frequency, times(tones[k].half_turn, tones[k].half_turn), leaking);
  }
  return out;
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

}  // namespace tavrin::media::inband
