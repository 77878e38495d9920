// The Hann-windowed Goertzel bank behind the in-band detectors.
#include "media/inband/tone_bank.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <immintrin.h>

#include "media/inband/tone_bank_avx512.hpp"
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

// The Hann window of n samples.
std::vector<double> make_hann_window(size_t n) {
  std::vector<double> window(n);
  for (size_t i = 0; i < n; ++i) {
    window[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(n));
  }
  return window;
}

// The same, made once per process for 20 ms at either rate (the DTMF and
// SIT windows), so that a detector made per call does not recompute it.
std::vector<double> hann_window(size_t n) {
  static const std::vector<double> narrow = make_hann_window(160);
  static const std::vector<double> wide = make_hann_window(320);
  if (n == narrow.size()) return narrow;
  if (n == wide.size()) return wide;
  return make_hann_window(n);
}

}  // namespace

double hann_response(double delta) { return std::fabs(signed_hann_response(delta)); }

ToneBank::ToneBank(bool wideband, uint32_t window_ms, uint32_t hop_ms, std::span<const double> frequencies)
    : rate_(wideband ? 16000 : 8000),
      window_length_(static_cast<size_t>(window_ms) * (wideband ? 16 : 8)),
      hop_length_(std::max<size_t>(1, static_cast<size_t>(hop_ms) * (wideband ? 16 : 8))) {
  window_ = hann_window(window_length_);
  bins_per_hz_ = static_cast<double>(window_length_) / static_cast<double>(rate_);
  for (double w : window_) {
    window_sum_ += w;
    window_square_sum_ += w * w;
  }
  if (window_sum_ > 0.0) power_scale_ = 2.0 / (window_sum_ * window_sum_);
  const double n = static_cast<double>(hop_length_);
  const double spacing = static_cast<double>(rate_) / static_cast<double>(window_length_);
  // From hops: 3 F' n steps of the recurrences per hop instead of F K n.
  const bool whole_hops = hop_length_ <= window_length_ && window_length_ % hop_length_ == 0 &&
                          window_length_ / hop_length_ > 3 && !frequencies.empty();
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
    // A bank that works from hops runs the recurrences over whole windows
    // only at frequencies given later, with turns of their own.
    if (whole_hops) continue;
    for (size_t g = 0; g < kSegments; ++g) {
      const double last = static_cast<double>(segment_end(g, kSegments, window_length_));
      const std::complex<double> rotation = unit(-omega * last);
      group.turns.rotation_re[g][k] = rotation.real();
      group.turns.rotation_im[g][k] = rotation.imag();
    }
  }
  if (whole_hops) {
    hops_per_window_ = window_length_ / hop_length_;
    padded_bins_ = (bins_.size() + 3) / 4 * 4;
    const size_t all = 3 * padded_bins_;
    HopFrequencies& h = hop_frequencies_;
    for (std::vector<double>* v : {&h.two_cos, &h.cos_w, &h.sin_w, &h.end_re, &h.end_im}) v->assign(all, 0.0);
    const size_t hops = hops_per_window_;
    hop_turn_re_.assign(hops * padded_bins_, 0.0);
    hop_turn_im_.assign(hops * padded_bins_, 0.0);
    const double step = 2.0 * kPi / static_cast<double>(window_length_);
    for (size_t k = 0; k < 3; ++k) {
      for (size_t b = 0; b < bins_.size(); ++b) {
        const size_t f = k * padded_bins_ + b;
        const double omega = 2.0 * kPi * bins_[b].frequency / rate_ + (static_cast<double>(k) - 1.0) * step;
        const std::complex<double> e = unit(omega);
        h.two_cos[f] = 2.0 * e.real();
        h.cos_w[f] = e.real();
        h.sin_w[f] = e.imag();
        const std::complex<double> end = unit(-omega * (n - 1.0));
        h.end_re[f] = end.real();
        h.end_im[f] = end.imag();
        if (k != 1) continue;
        // e^(-jw m n), a hop's turn e^(-jw n) = e^(-jw (n - 1)) e^(-jw) at a time.
        const std::complex<double> hop_turn = times(end, std::conj(e));
        std::complex<double> turn{1.0, 0.0};
        for (size_t m = 0; m < hops; ++m, turn = times(turn, hop_turn)) {
          hop_turn_re_[m * padded_bins_ + b] = turn.real();
          hop_turn_im_[m * padded_bins_ + b] = turn.imag();
        }
      }
    }
    // z^m = e^(j 2 pi m / K), exact where it is a quarter turn.
    hop_mix_.assign(hops, HopMix{});
    for (size_t m = 0; m < hops; ++m) {
      const double angle = 2.0 * kPi * static_cast<double>(m) / static_cast<double>(hops);
      double c = std::cos(angle), s = std::sin(angle);
      if ((4 * m) % hops == 0) {
        const size_t quarter = 4 * m / hops;
        c = quarter == 0 ? 1.0 : quarter == 2 ? -1.0 : 0.0;
        s = quarter == 1 ? 1.0 : quarter == 3 ? -1.0 : 0.0;
      }
      hop_mix_[m] = HopMix{.sum = -0.25 * c, .difference = 0.25 * s};
    }
    hop_rect_re_.assign(all, 0.0);
    hop_rect_im_.assign(all, 0.0);
    hop_re_.assign((hops + 1) * hops * padded_bins_, 0.0);
    hop_im_.assign((hops + 1) * hops * padded_bins_, 0.0);
    hop_held_.assign(hops + 1, kNoHop);
    hop_rows_re_.assign(hops, nullptr);
    hop_rows_im_.assign(hops, nullptr);
  }
  norms_.assign(bins_.size(), 0.0);
  powers_.assign(bins_.size(), 0.0);
  history_.assign(window_length_ + (1 + kSpareHops) * hop_length_, 0.0);
  windowed_.assign(window_length_, 0.0);
  window_scratch_.assign(window_length_, 0.0);
  energy_ring_.assign(std::max<size_t>(1, (window_length_ + hop_length_ - 1) / hop_length_), 0.0);
  current_.assign(bins_.size(), {});
  previous_.assign(bins_.size(), {});
  pair_turns_ = GoertzelTurns{};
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
  const int64_t energy = inband_vector_path() ? take_samples_avx2(samples.data(), take, hop)
                                              : take_samples(samples.data(), take, hop);
  hop_fill_ += take;
  hop_energy_ += static_cast<double>(energy);
  if (hop_fill_ < hop_length_) return {take, false};
  // The last analysed window leaves the kept samples with this hop.
  if (hop_count_ > analysed_hop_) {
    if (window_pending_) fill_pending_window();
    if (power_pending_) resolve_windowed_power();
  }
  history_start_ += hop_length_;
  energy_ring_[energy_slot_] = hop_energy_;
  energy_slot_ = energy_slot_ + 1 == energy_ring_.size() ? 0 : energy_slot_ + 1;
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
// step reads its samples with one load that two frequencies share. The
// windowing writes them in that order (window_avx2).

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

// chains_avx2 for two frequencies over a window of whole segments, kept in
// registers: each segment's pair of end values (the two frequencies in the
// two lanes) turned and summed as chains_avx2 does in its lanes 0 and 1.
[[gnu::target("avx2,fma")]] void chains_pair_avx2(const double* x, size_t length, const double* two_cos, const Turns& t,
                                                  double* re, double* im) {
  static_assert(kSegments == 8);
  ChainEnds ends;
  chains_some_avx2<2>(x, length / kSegments, two_cos, 0, ends);
  __m128d s1[kSegments], s2[kSegments];
  for (size_t half = 0; half < 2; ++half) {
    // (f0 g, f1 g, f0 g+2, f1 g+2) and (f0 g+1, f1 g+1, f0 g+3, f1 g+3).
    const __m256d a_even = _mm256_unpacklo_pd(ends.a[0][half], ends.a[1][half]);
    const __m256d a_odd = _mm256_unpackhi_pd(ends.a[0][half], ends.a[1][half]);
    const __m256d b_even = _mm256_unpacklo_pd(ends.b[0][half], ends.b[1][half]);
    const __m256d b_odd = _mm256_unpackhi_pd(ends.b[0][half], ends.b[1][half]);
    const size_t g = 4 * half;
    s1[g] = _mm256_castpd256_pd128(a_even);
    s1[g + 1] = _mm256_castpd256_pd128(a_odd);
    s1[g + 2] = _mm256_extractf128_pd(a_even, 1);
    s1[g + 3] = _mm256_extractf128_pd(a_odd, 1);
    s2[g] = _mm256_castpd256_pd128(b_even);
    s2[g + 1] = _mm256_castpd256_pd128(b_odd);
    s2[g + 2] = _mm256_extractf128_pd(b_even, 1);
    s2[g + 3] = _mm256_extractf128_pd(b_odd, 1);
  }
  const __m128d cos_w = _mm_loadu_pd(t.cos_w), sin_w = _mm_loadu_pd(t.sin_w);
  __m128d sum_re = _mm_setzero_pd(), sum_im = _mm_setzero_pd();
  for (size_t g = 0; g < kSegments; ++g) {
    const __m128d end_re = _mm_fnmadd_pd(cos_w, s2[g], s1[g]);
    const __m128d end_im = _mm_mul_pd(sin_w, s2[g]);
    const __m128d rotation_re = _mm_loadu_pd(t.rotation_re[g]);
    const __m128d rotation_im = _mm_loadu_pd(t.rotation_im[g]);
    sum_re = _mm_fnmadd_pd(end_im, rotation_im, _mm_fmadd_pd(end_re, rotation_re, sum_re));
    sum_im = _mm_fmadd_pd(end_im, rotation_re, _mm_fmadd_pd(end_re, rotation_im, sum_im));
  }
  _mm_storeu_pd(re, sum_re);
  _mm_storeu_pd(im, sum_im);
}

// The recurrences that read the windowed samples in the form they were
// written.
Chains chains(bool interleaved) { return interleaved ? chains_avx2 : chains_portable; }

// The sum of the windowed squares is taken in the segment-interleaved order
// of the AVX2 recurrences' samples (position j = 8 i + g for sample g Q + i,
// then the samples left over), in sixteen parts by j mod 16 (those left over
// join the first), so that the adds do not wait on one another; the parts
// are then combined in a fixed tree. Every body sums in this order.
double combine_parts(const double* parts) {
  double sums[4];
  for (size_t k = 0; k < 4; ++k) sums[k] = (parts[k] + parts[k + 4]) + (parts[k + 8] + parts[k + 12]);
  return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

// Windows n samples into out, in order, and returns the sum of the
// windowed squares.
[[gnu::always_inline]] inline double window_body(const double* __restrict x, const double* __restrict w,
                                                 double* __restrict out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = x[i] * w[i];
  const size_t q = n / kSegments;
  double parts[16] = {};
  for (size_t i = 0; i < q; ++i) {
    for (size_t g = 0; g < kSegments; ++g) {
      const double v = out[g * q + i];
      parts[(kSegments * i + g) % 16] += v * v;
    }
  }
  for (size_t i = kSegments * q; i < n; ++i) parts[0] += out[i] * out[i];
  return combine_parts(parts);
}

double window_portable(const double* x, const double* w, double* out, size_t n) { return window_body(x, w, out, n); }

// The same operations four lanes to an instruction (no FMA: each product is
// rounded before its sum, as in the portable body): four segments' samples
// windowed a row at a time, turned into the interleaved order, and squared
// into the parts (four registers of four). With kKeep the windowed samples
// go to out in that order.
template <bool kKeep>
[[gnu::target("avx2")]] double window_avx2_body(const double* x, const double* w, double* out, size_t n) {
  const size_t q = n / kSegments;
  __m256d parts[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  size_t i = 0;
  for (; i + 4 <= q; i += 4) {
    for (size_t half = 0; half < 2; ++half) {
      // Rows: four segments at samples i..i+3; written as four columns, the
      // column of sample i + l at position 8 (i + l) + 4 half, which is in
      // parts (2 l + half) mod 4 (i is a multiple of four).
      const double* px = x + 4 * half * q + i;
      const double* pw = w + 4 * half * q + i;
      const __m256d r0 = _mm256_mul_pd(_mm256_loadu_pd(px), _mm256_loadu_pd(pw));
      const __m256d r1 = _mm256_mul_pd(_mm256_loadu_pd(px + q), _mm256_loadu_pd(pw + q));
      const __m256d r2 = _mm256_mul_pd(_mm256_loadu_pd(px + 2 * q), _mm256_loadu_pd(pw + 2 * q));
      const __m256d r3 = _mm256_mul_pd(_mm256_loadu_pd(px + 3 * q), _mm256_loadu_pd(pw + 3 * q));
      const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
      const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
      const __m256d columns[4] = {_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
                                  _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)};
      for (size_t l = 0; l < 4; ++l) {
        if constexpr (kKeep) _mm256_storeu_pd(out + kSegments * (i + l) + 4 * half, columns[l]);
        __m256d& part = parts[(2 * l + half) % 4];
        part = _mm256_add_pd(part, _mm256_mul_pd(columns[l], columns[l]));
      }
    }
  }
  double sums[16];
  for (size_t k = 0; k < 4; ++k) _mm256_storeu_pd(sums + 4 * k, parts[k]);
  for (; i < q; ++i) {
    for (size_t g = 0; g < kSegments; ++g) {
      const double v = x[g * q + i] * w[g * q + i];
      if constexpr (kKeep) out[kSegments * i + g] = v;
      sums[(kSegments * i + g) % 16] += v * v;
    }
  }
  for (size_t j = kSegments * q; j < n; ++j) {  // what is left joins the last segment, and the first part
    const double v = x[j] * w[j];
    if constexpr (kKeep) out[j] = v;
    sums[0] += v * v;
  }
  return combine_parts(sums);
}

// Windows n samples: returns the sum of the windowed squares, and the
// samples interleaved by segment in out, the form the AVX2 recurrences read.
[[gnu::target("avx2")]] double window_avx2(const double* x, const double* w, double* out, size_t n) {
  return window_avx2_body<true>(x, w, out, n);
}

// window_avx2's sum alone, in the same operations and order.
[[gnu::target("avx2")]] double window_sum_avx2(const double* x, const double* w, size_t n) {
  return window_avx2_body<false>(x, w, nullptr, n);
}

}  // namespace

double ToneBank::apply_window(size_t start) const {
  windowed_interleaved_ = inband_vector_path();
  if (windowed_interleaved_) {
    return window_avx2(history_.data() + history_start_ + start, window_.data(), windowed_.data(), window_length_);
  }
  return window_portable(history_.data() + history_start_ + start, window_.data(), windowed_.data(), window_length_);
}

double ToneBank::window_square_sum_at(size_t start) const {
  const double* x = history_.data() + history_start_ + start;
  if (inband_vector_path()) return window_sum_avx2(x, window_.data(), window_length_);
  return window_portable(x, window_.data(), window_scratch_.data(), window_length_);
}

// The window analysed last is the kept samples' newest N until another hop
// completes, then the N before that hop.
void ToneBank::fill_pending_window() const {
  if (!window_pending_) return;
  window_pending_ = false;
  const double sum = apply_window(analysed_window_start());
  if (power_pending_) set_windowed_power(sum);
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

namespace {

// The rectangular coefficients of n samples at `count` frequencies,
// referenced to the first sample: the recurrence as in run_chains, then
// e^(-jw (n - 1)) (s1 - e^(-jw) s2), every product that is summed fused.
void hop_chains_portable(const double* x, size_t n, const double* two_cos, const double* cos_w, const double* sin_w,
                         const double* end_re, const double* end_im, size_t count, double* re, double* im) {
  for (size_t f = 0; f < count; ++f) {
    double a = 0.0, b = 0.0;
    const double c = two_cos[f];
    for (size_t i = 0; i < n; ++i) {
      const double next = std::fma(c, a, -(b - x[i]));
      b = a;
      a = next;
    }
    const double e_re = std::fma(-cos_w[f], b, a);
    const double e_im = sin_w[f] * b;
    re[f] = std::fma(-e_im, end_im[f], e_re * end_re[f]);
    im[f] = std::fma(e_im, end_re[f], e_re * end_im[f]);
  }
}

// The same, four frequencies to a register and V registers side by side,
// each step reading one sample for all of them.
template <size_t V>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void hop_chains_some_avx2(
    const double* x, size_t n, const double* two_cos, const double* cos_w, const double* sin_w, const double* end_re,
    const double* end_im, double* re, double* im) {
  __m256d a[V], b[V];
  for (size_t v = 0; v < V; ++v) a[v] = b[v] = _mm256_setzero_pd();
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const __m256d x0 = _mm256_broadcast_sd(x + i);
    for (size_t v = 0; v < V; ++v) {
      b[v] = _mm256_fmsub_pd(_mm256_loadu_pd(two_cos + 4 * v), a[v], _mm256_sub_pd(b[v], x0));
    }
    const __m256d x1 = _mm256_broadcast_sd(x + i + 1);
    for (size_t v = 0; v < V; ++v) {
      a[v] = _mm256_fmsub_pd(_mm256_loadu_pd(two_cos + 4 * v), b[v], _mm256_sub_pd(a[v], x1));
    }
  }
  if (i < n) {  // an odd step: the newer value lands in b, so swap the names back
    const __m256d x0 = _mm256_broadcast_sd(x + i);
    for (size_t v = 0; v < V; ++v) {
      b[v] = _mm256_fmsub_pd(_mm256_loadu_pd(two_cos + 4 * v), a[v], _mm256_sub_pd(b[v], x0));
      std::swap(a[v], b[v]);
    }
  }
  for (size_t v = 0; v < V; ++v) {
    const __m256d e_re = _mm256_fnmadd_pd(_mm256_loadu_pd(cos_w + 4 * v), b[v], a[v]);
    const __m256d e_im = _mm256_mul_pd(_mm256_loadu_pd(sin_w + 4 * v), b[v]);
    const __m256d t_re = _mm256_loadu_pd(end_re + 4 * v), t_im = _mm256_loadu_pd(end_im + 4 * v);
    _mm256_storeu_pd(re + 4 * v, _mm256_fnmadd_pd(e_im, t_im, _mm256_mul_pd(e_re, t_re)));
    _mm256_storeu_pd(im + 4 * v, _mm256_fmadd_pd(e_im, t_re, _mm256_mul_pd(e_re, t_im)));
  }
}

// Up to six registers (24 frequencies) a pass; count is a multiple of four.
[[gnu::target("avx2,fma")]] void hop_chains_avx2(const double* x, size_t n, const double* two_cos,
                                                 const double* cos_w, const double* sin_w, const double* end_re,
                                                 const double* end_im, size_t count, double* re, double* im) {
  for (size_t f = 0; f < count;) {
    const size_t vectors = std::min<size_t>(6, (count - f) / 4);
#define TAVRIN_HOP_CHAINS(V)                                                                                  \
  case V:                                                                                                     \
    hop_chains_some_avx2<V>(x, n, two_cos + f, cos_w + f, sin_w + f, end_re + f, end_im + f, re + f, im + f); \
    break;
    switch (vectors) {
      TAVRIN_HOP_CHAINS(1)
      TAVRIN_HOP_CHAINS(2)
      TAVRIN_HOP_CHAINS(3)
      TAVRIN_HOP_CHAINS(4)
      TAVRIN_HOP_CHAINS(5)
      TAVRIN_HOP_CHAINS(6)
      default:
        break;
    }
#undef TAVRIN_HOP_CHAINS
    f += 4 * vectors;
  }
}

// A hop's terms C_m for every place m in the window, from its rectangular
// coefficients at the 3 F' frequencies (rect: below, at, above the bins):
// with S and D the sum and difference of the outer two and H half the
// middle one, C_m = H + (-c_m / 4) S + (s_m / 4) j D, each product fused
// into its sum.
struct HopTerms {
  const double* rect_re;
  const double* rect_im;
  const HopMix* mix;
  size_t hops;
  size_t padded;
  double* re;  // [m][F']
  double* im;
};

void hop_terms_portable(const HopTerms& t) {
  const size_t p = t.padded;
  for (size_t b = 0; b < p; ++b) {
    const double s_re = t.rect_re[b] + t.rect_re[2 * p + b], s_im = t.rect_im[b] + t.rect_im[2 * p + b];
    const double d_re = t.rect_re[b] - t.rect_re[2 * p + b], d_im = t.rect_im[b] - t.rect_im[2 * p + b];
    const double h_re = 0.5 * t.rect_re[p + b], h_im = 0.5 * t.rect_im[p + b];
    for (size_t m = 0; m < t.hops; ++m) {
      t.re[m * p + b] = std::fma(t.mix[m].sum, s_re, std::fma(t.mix[m].difference, d_im, h_re));
      t.im[m * p + b] = std::fma(t.mix[m].sum, s_im, std::fma(-t.mix[m].difference, d_re, h_im));
    }
  }
}

[[gnu::target("avx2,fma"), gnu::always_inline]] inline void hop_terms_group_avx2(const HopTerms& t, size_t hops,
                                                                                  size_t p, size_t b) {
  const __m256d below_re = _mm256_loadu_pd(t.rect_re + b), below_im = _mm256_loadu_pd(t.rect_im + b);
  const __m256d above_re = _mm256_loadu_pd(t.rect_re + 2 * p + b), above_im = _mm256_loadu_pd(t.rect_im + 2 * p + b);
  const __m256d s_re = _mm256_add_pd(below_re, above_re), s_im = _mm256_add_pd(below_im, above_im);
  const __m256d d_re = _mm256_sub_pd(below_re, above_re), d_im = _mm256_sub_pd(below_im, above_im);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d h_re = _mm256_mul_pd(half, _mm256_loadu_pd(t.rect_re + p + b));
  const __m256d h_im = _mm256_mul_pd(half, _mm256_loadu_pd(t.rect_im + p + b));
  for (size_t m = 0; m < hops; ++m) {
    const __m256d sum = _mm256_set1_pd(t.mix[m].sum), difference = _mm256_set1_pd(t.mix[m].difference);
    _mm256_storeu_pd(t.re + m * p + b, _mm256_fmadd_pd(sum, s_re, _mm256_fmadd_pd(difference, d_im, h_re)));
    _mm256_storeu_pd(t.im + m * p + b, _mm256_fmadd_pd(sum, s_im, _mm256_fnmadd_pd(difference, d_re, h_im)));
  }
}

[[gnu::target("avx2,fma")]] void hop_terms_avx2(const HopTerms& t) {
  if (t.hops == 4 && t.padded == 8) {
    // The DTMF bank's shape, with every count and offset a constant.
    hop_terms_group_avx2(t, 4, 8, 0);
    hop_terms_group_avx2(t, 4, 8, 4);
    return;
  }
  for (size_t b = 0; b < t.padded; b += 4) hop_terms_group_avx2(t, t.hops, t.padded, b);
}

// One window's coefficients from its K hops: the first hop's C_0, then for
// each later place m the turn e^(-jw m n) times that hop's C_m, in fused
// steps.
void combine_hops_portable(const double* const* hop_re, const double* const* hop_im, const double* turn_re,
                           const double* turn_im, size_t hops, size_t padded, size_t bins,
                           std::complex<double>* out) {
  for (size_t b = 0; b < bins; ++b) {
    double r = hop_re[0][b], i = hop_im[0][b];
    for (size_t m = 1; m < hops; ++m) {
      const double c_re = turn_re[m * padded + b], c_im = turn_im[m * padded + b];
      const double p_re = hop_re[m][b], p_im = hop_im[m][b];
      r = std::fma(c_re, p_re, r);
      r = std::fma(-c_im, p_im, r);
      i = std::fma(c_re, p_im, i);
      i = std::fma(c_im, p_re, i);
    }
    out[b] = {r, i};
  }
}

// Four bins from bin b on, as the portable body sums them lane by lane.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void combine_group_avx2(
    const double* const* hop_re, const double* const* hop_im, const double* turn_re, const double* turn_im,
    size_t hops, size_t padded, size_t bins, size_t b, std::complex<double>* out) {
  __m256d r = _mm256_loadu_pd(hop_re[0] + b), i = _mm256_loadu_pd(hop_im[0] + b);
  for (size_t m = 1; m < hops; ++m) {
    const __m256d c_re = _mm256_loadu_pd(turn_re + m * padded + b), c_im = _mm256_loadu_pd(turn_im + m * padded + b);
    const __m256d p_re = _mm256_loadu_pd(hop_re[m] + b), p_im = _mm256_loadu_pd(hop_im[m] + b);
    r = _mm256_fmadd_pd(c_re, p_re, r);
    r = _mm256_fnmadd_pd(c_im, p_im, r);
    i = _mm256_fmadd_pd(c_re, p_im, i);
    i = _mm256_fmadd_pd(c_im, p_re, i);
  }
  // Interleaved as std::complex lays them out: (r0 i0 r1 i1) (r2 i2 r3 i3).
  const __m256d low = _mm256_unpacklo_pd(r, i), high = _mm256_unpackhi_pd(r, i);
  const __m256d first = _mm256_permute2f128_pd(low, high, 0x20), second = _mm256_permute2f128_pd(low, high, 0x31);
  double* o = reinterpret_cast<double*>(out + b);
  if (b + 4 <= bins) {
    _mm256_storeu_pd(o, first);
    _mm256_storeu_pd(o + 4, second);
  } else {
    double rest[8];
    _mm256_storeu_pd(rest, first);
    _mm256_storeu_pd(rest + 4, second);
    for (size_t k = 0; b + k < bins; ++k) out[b + k] = {rest[2 * k], rest[2 * k + 1]};
  }
}

[[gnu::target("avx2,fma")]] void combine_hops_avx2(const double* const* hop_re, const double* const* hop_im,
                                                   const double* turn_re, const double* turn_im, size_t hops,
                                                   size_t padded, size_t bins, std::complex<double>* out) {
  if (hops == 4 && padded == 8 && bins == 8) {
    // The DTMF bank's shape, with every count and offset a constant.
    combine_group_avx2(hop_re, hop_im, turn_re, turn_im, 4, 8, 8, 0, out);
    combine_group_avx2(hop_re, hop_im, turn_re, turn_im, 4, 8, 8, 4, out);
    return;
  }
  for (size_t b = 0; b < padded; b += 4) {
    combine_group_avx2(hop_re, hop_im, turn_re, turn_im, hops, padded, bins, b, out);
  }
}

// The AVX-512 bodies' view of the bank's 24 hop frequencies.
template <class Frequencies>
HopFrequencies24 frequencies24(const Frequencies& h) {
  return {.two_cos = h.two_cos.data(),
          .cos_w = h.cos_w.data(),
          .sin_w = h.sin_w.data(),
          .end_re = h.end_re.data(),
          .end_im = h.end_im.data()};
}

}  // namespace

bool ToneBank::dtmf_shape_on_avx512(bool every_bin) const {
  return hops_per_window_ == 4 && padded_bins_ == 8 && (!every_bin || bins_.size() == 8) &&
         inband_path() == InbandPath::Avx512;
}

// Hop j of the kept samples (0 the oldest, K the newest) is hop number
// hop_count_ + j counted from K before the first.
void ToneBank::hop_coefficients(size_t first, size_t oldest_slot) {
  const size_t all = 3 * padded_bins_;
  const size_t terms = hops_per_window_ * padded_bins_;
  const bool avx2 = inband_vector_path();
  const HopFrequencies& h = hop_frequencies_;
  if (dtmf_shape_on_avx512(false)) {
    // The DTMF bank's shape: each hop's terms straight from its samples, two
    // hops side by side where two are missing in a row.
    const HopFrequencies24 f = frequencies24(h);
    size_t slot = next_slot(oldest_slot, first);
    for (size_t j = first; j <= hops_per_window_; ++j, slot = next_slot(slot, 1)) {
      const uint64_t id = hop_count_ + j;
      if (hop_held_[slot] == id) continue;
      const double* x = history_.data() + history_start_ + j * hop_length_;
      const size_t after = next_slot(slot, 1);
      if (j < hops_per_window_ && hop_held_[after] != id + 1) {
        double* const re[2] = {hop_re_.data() + slot * terms, hop_re_.data() + after * terms};
        double* const im[2] = {hop_im_.data() + slot * terms, hop_im_.data() + after * terms};
        hop_terms_8x4_twice_avx512(x, hop_length_, f, hop_mix_.data(), re, im);
        hop_held_[slot] = id;
        hop_held_[after] = id + 1;
        ++j;
        slot = after;
        continue;
      }
      hop_terms_8x4_avx512(x, hop_length_, f, hop_mix_.data(), hop_re_.data() + slot * terms,
                           hop_im_.data() + slot * terms);
      hop_held_[slot] = id;
    }
    return;
  }
  size_t slot = next_slot(oldest_slot, first);
  for (size_t j = first; j <= hops_per_window_; ++j, slot = next_slot(slot, 1)) {
    const uint64_t id = hop_count_ + j;
    if (hop_held_[slot] == id) continue;
    const double* x = history_.data() + history_start_ + j * hop_length_;
    (avx2 ? hop_chains_avx2 : hop_chains_portable)(x, hop_length_, h.two_cos.data(), h.cos_w.data(), h.sin_w.data(),
                                                   h.end_re.data(), h.end_im.data(), all, hop_rect_re_.data(),
                                                   hop_rect_im_.data());
    const HopTerms t{.rect_re = hop_rect_re_.data(),
                     .rect_im = hop_rect_im_.data(),
                     .mix = hop_mix_.data(),
                     .hops = hops_per_window_,
                     .padded = padded_bins_,
                     .re = hop_re_.data() + slot * terms,
                     .im = hop_im_.data() + slot * terms};
    (avx2 ? hop_terms_avx2 : hop_terms_portable)(t);
    hop_held_[slot] = id;
  }
}

// The window of the kept hops first_hop .. first_hop + K - 1: each hop's
// term for its place.
bool ToneBank::window_from_hops(size_t first_hop, size_t oldest_slot, std::span<std::complex<double>> out,
                                bool measure) {
  const size_t terms = hops_per_window_ * padded_bins_;
  size_t slot = next_slot(oldest_slot, first_hop);
  for (size_t m = 0; m < hops_per_window_; ++m, slot = next_slot(slot, 1)) {
    hop_rows_re_[m] = hop_re_.data() + slot * terms + m * padded_bins_;
    hop_rows_im_[m] = hop_im_.data() + slot * terms + m * padded_bins_;
  }
  if (dtmf_shape_on_avx512(true)) {
    combine_8x4_avx512(hop_rows_re_.data(), hop_rows_im_.data(), hop_turn_re_.data(), hop_turn_im_.data(), out.data(),
                       measure ? norms_.data() : nullptr, measure && window_sum_ > 0.0 ? powers_.data() : nullptr,
                       power_scale_);
    return measure;
  }
  (inband_vector_path() ? combine_hops_avx2 : combine_hops_portable)(
      hop_rows_re_.data(), hop_rows_im_.data(), hop_turn_re_.data(), hop_turn_im_.data(), hops_per_window_,
      padded_bins_, bins_.size(), out.data());
  return false;
}

// The DTMF shape's usual hop: every hop of the window but the newest already
// has its terms, so the newest hop's recurrences run straight into the
// window's sum (the previous window becomes the current one's predecessor).
bool ToneBank::newest_window_avx512(size_t oldest_slot) {
  if (!dtmf_shape_on_avx512(true)) return false;
  const size_t terms = hops_per_window_ * padded_bins_;
  size_t slot = next_slot(oldest_slot, 1);
  for (size_t m = 0; m < hops_per_window_; ++m, slot = next_slot(slot, 1)) {
    const uint64_t id = hop_count_ + 1 + m;
    if (m + 1 < hops_per_window_ ? hop_held_[slot] != id : hop_held_[slot] == id) return false;
    hop_rows_re_[m] = hop_re_.data() + slot * terms + m * padded_bins_;
    hop_rows_im_[m] = hop_im_.data() + slot * terms + m * padded_bins_;
  }
  const size_t newest = next_slot(oldest_slot, hops_per_window_);
  const HopFrequencies24 f = frequencies24(hop_frequencies_);
  previous_.swap(current_);
  window_with_newest_8x4_avx512(history_.data() + history_start_ + hops_per_window_ * hop_length_, hop_length_, f,
                                hop_mix_.data(), hop_re_.data() + newest * terms, hop_im_.data() + newest * terms,
                                hop_rows_re_.data(), hop_rows_im_.data(), hop_turn_re_.data(), hop_turn_im_.data(),
                                current_.data(), norms_.data(), window_sum_ > 0.0 ? powers_.data() : nullptr,
                                power_scale_);
  hop_held_[newest] = hop_count_ + hops_per_window_;
  return true;
}

void ToneBank::analyze() {
  if (hop_count_ == 0) return;
  const bool previous_hop_analysed = analysed_hop_ != 0 && analysed_hop_ + 1 == hop_count_;
  bool measured = false;  // norms_ and powers_ already set
  if (hops_per_window_ > 0) {
    const size_t oldest_slot = static_cast<size_t>(hop_count_ % (hops_per_window_ + 1));
    if (previous_hop_analysed && newest_window_avx512(oldest_slot)) {
      measured = true;
    } else {
      hop_coefficients(previous_hop_analysed ? 1 : 0, oldest_slot);
      if (previous_hop_analysed) {
        previous_.swap(current_);
      } else {
        window_from_hops(0, oldest_slot, previous_);
      }
      measured = window_from_hops(1, oldest_slot, current_, true);
    }
  } else if (previous_hop_analysed) {
    previous_.swap(current_);
  } else {
    apply_window(0);
    goertzel_all(previous_);
  }
  // The previous window ends one hop earlier: it holds real audio only from
  // the second hop on.
  previous_valid_ = hop_count_ >= 2;
  analysed_hop_ = hop_count_;
  if (hops_per_window_ > 0) {
    // The windowed samples and their power wait until something asks.
    window_pending_ = true;
    power_pending_ = true;
  } else {
    set_windowed_power(apply_window(hop_length_));
    goertzel_all(current_);
  }
  if (measured) return;
  for (size_t b = 0; b < bins_.size(); ++b) norms_[b] = std::norm(current_[b]);
  if (window_sum_ > 0.0) {
    // (2|X| / Sw)² / 2 without the square root: |X|² times 2 / Sw².
    for (size_t b = 0; b < bins_.size(); ++b) powers_[b] = norms_[b] * power_scale_;
  }
}

void ToneBank::set_windowed_power(double sum) const {
  windowed_power_ = window_square_sum_ > 0.0 ? sum / window_square_sum_ : 0.0;
  power_pending_ = false;
}

void ToneBank::resolve_windowed_power() const {
  if (!power_pending_) return;
  set_windowed_power(window_square_sum_at(analysed_window_start()));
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
// (e^(-jwQ)) but for a longer last segment. The turns e^(jw) e^(-jwQ)^(g+1)
// come from the step's powers raised as a tree (square, cube and fourth
// power, then the fourth times each), so that no product waits on more
// than three before it.
std::array<std::complex<double>, 2> ToneBank::goertzel_two(const std::array<std::complex<double>, 2>& unit_omega,
                                                           const std::array<std::complex<double>, 2>& steps) const {
  static_assert(kSegments == 8);
  fill_pending_window();
  // Two lanes of the bank's recurrences, whose turns go to lanes 0 and 1 of
  // turns kept for this (the others stay zero).
  const double two_cos[kLanes] = {2.0 * unit_omega[0].real(), 2.0 * unit_omega[1].real()};
  Turns& turns = pair_turns_;
  const size_t segment = window_length_ / kSegments;
  const bool longer_last = segment_end(kSegments - 1, kSegments, window_length_) != kSegments * segment - 1;
  // The two frequencies' turns side by side, a lane each: every lane forms
  // the products and sums of times() in its order, so the numbers are the
  // same as one frequency at a time.
  struct Turn2 {
    __m128d re, im;
  };
  const auto times2 = [](Turn2 a, Turn2 b) {
    return Turn2{_mm_sub_pd(_mm_mul_pd(a.re, b.re), _mm_mul_pd(a.im, b.im)),
                 _mm_add_pd(_mm_mul_pd(a.re, b.im), _mm_mul_pd(a.im, b.re))};
  };
  const Turn2 omega{_mm_set_pd(unit_omega[1].real(), unit_omega[0].real()),
                    _mm_set_pd(unit_omega[1].imag(), unit_omega[0].imag())};
  _mm_storeu_pd(turns.cos_w, omega.re);
  _mm_storeu_pd(turns.sin_w, omega.im);
  Turn2 power[kSegments];
  power[0] = Turn2{_mm_set_pd(steps[1].real(), steps[0].real()), _mm_set_pd(steps[1].imag(), steps[0].imag())};
  power[1] = times2(power[0], power[0]);
  power[2] = times2(power[1], power[0]);
  power[3] = times2(power[1], power[1]);
  for (size_t g = 0; g < 4; ++g) power[4 + g] = times2(power[3], power[g]);
  for (size_t g = 0; g < kSegments; ++g) {
    const Turn2 turn = times2(power[g], omega);
    _mm_storeu_pd(turns.rotation_re[g], turn.re);
    _mm_storeu_pd(turns.rotation_im[g], turn.im);
  }
  if (longer_last) {
    for (size_t k = 0; k < 2; ++k) {
      const std::complex<double> turn = unit(-std::arg(unit_omega[k]) * (static_cast<double>(window_length_) - 1.0));
      turns.rotation_re[kSegments - 1][k] = turn.real();
      turns.rotation_im[kSegments - 1][k] = turn.imag();
    }
  }
  double re[kLanes], im[kLanes];
  if (windowed_interleaved_ && window_length_ % kSegments == 0) {
    chains_pair_avx2(windowed_.data(), window_length_, two_cos, turns, re, im);
  } else {
    chains(windowed_interleaved_)(windowed_.data(), window_length_, two_cos, turns, 2, re, im);
  }
  return {std::complex<double>{re[0], im[0]}, std::complex<double>{re[1], im[1]}};
}

Leakage ToneBank::leakage_at(double target, std::span<const MeasuredTone> tones) const {
  const std::complex<double> target_turn = unit(kPi * target * bins_per_hz_);
  Leakage out;
  for (const MeasuredTone& tone : tones) {
    const LeakingTone leaking = leaking_tone(tone.bin, tone.frequency, unit(kPi * tone.frequency * bins_per_hz_));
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
  const Bin& b = bins_[bin];
  const Fraction own =
      signed_hann_fraction((b.frequency - frequency) * bins_per_hz_, times(b.half_turn, std::conj(turn)).imag());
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
  for (const LeakingTone& tone : tones) {
    if (!tone.leaks) continue;
    const Bin& bin = bins_[tone.bin];
    const Fraction toward = signed_hann_fraction((target - tone.frequency) * bins_per_hz_,
                                                 times(target_turn, std::conj(tone.turn)).imag());
    // The turn N pi (bin - target) / rate is pi times the bin's offset in
    // bins, whose sine the window response needs too.
    const std::complex<double> turn = times(bin.half_turn, std::conj(target_turn));
    const Fraction beside = signed_hann_fraction((bin.frequency - target) * bins_per_hz_, turn.imag());
    const double inverse = 1.0 / (toward.denominator * beside.denominator);
    const double scale = toward.numerator * tone.inverse_own * beside.denominator * inverse;
    out.value += times(current_[tone.bin], turn) * scale;
    out.response += std::fabs(scale) * std::fabs(beside.numerator * toward.denominator * inverse);
  }
  return out;
}

namespace {

// leakage_from's terms for four (target, tone) cases, one to a lane: the
// same operations in the same order as its scalar body, lane by lane (no
// FMA, each product rounded), with signed_hann_fraction's two special cases
// blended in.
struct LeakageLanes {
  double target[4], target_re[4], target_im[4];  // the target and its turn G
  double tone[4], tone_re[4], tone_im[4];        // the tone's frequency and turn T
  double bin[4], bin_re[4], bin_im[4];           // the tone's bin, its half turn B
  double inverse_own[4];
  double coefficient_re[4], coefficient_im[4];  // the bin's current coefficient
  // Out: the terms of the leakage's value and response.
  double value_re[4], value_im[4], response[4];
};

struct FractionLanes {
  __m256d numerator, denominator;
};

[[gnu::target("avx2"), gnu::always_inline]] inline FractionLanes hann_fraction_lanes(__m256d delta, __m256d sine) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d magnitude = _mm256_andnot_pd(sign, delta);
  const __m256d centre = _mm256_cmp_pd(magnitude, _mm256_set1_pd(1e-9), _CMP_LT_OQ);
  const __m256d edge =
      _mm256_cmp_pd(_mm256_andnot_pd(sign, _mm256_sub_pd(magnitude, one)), _mm256_set1_pd(1e-9), _CMP_LT_OQ);
  const __m256d general =
      _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(kPi), delta), _mm256_sub_pd(one, _mm256_mul_pd(delta, delta)));
  // Centre first, as the scalar body tests it first.
  const __m256d numerator =
      _mm256_blendv_pd(_mm256_blendv_pd(sine, _mm256_set1_pd(0.5), edge), one, centre);
  const __m256d denominator = _mm256_blendv_pd(_mm256_blendv_pd(general, one, edge), one, centre);
  return {numerator, denominator};
}

[[gnu::target("avx2")]] void leakage_lanes_avx2(LeakageLanes& l, double bins_per_hz) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d per_hz = _mm256_set1_pd(bins_per_hz);
  const __m256d target = _mm256_loadu_pd(l.target);
  const __m256d g_re = _mm256_loadu_pd(l.target_re), g_im = _mm256_loadu_pd(l.target_im);
  const __m256d t_re = _mm256_loadu_pd(l.tone_re), t_im = _mm256_loadu_pd(l.tone_im);
  const __m256d b_re = _mm256_loadu_pd(l.bin_re), b_im = _mm256_loadu_pd(l.bin_im);
  // times(G, conj(T)).imag() and times(B, conj(G)).
  const __m256d toward_sine =
      _mm256_add_pd(_mm256_mul_pd(g_re, _mm256_xor_pd(t_im, sign)), _mm256_mul_pd(g_im, t_re));
  const __m256d conj_g_im = _mm256_xor_pd(g_im, sign);
  const __m256d turn_re = _mm256_sub_pd(_mm256_mul_pd(b_re, g_re), _mm256_mul_pd(b_im, conj_g_im));
  const __m256d turn_im = _mm256_add_pd(_mm256_mul_pd(b_re, conj_g_im), _mm256_mul_pd(b_im, g_re));
  const FractionLanes toward = hann_fraction_lanes(
      _mm256_mul_pd(_mm256_sub_pd(target, _mm256_loadu_pd(l.tone)), per_hz), toward_sine);
  const FractionLanes beside =
      hann_fraction_lanes(_mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(l.bin), target), per_hz), turn_im);
  const __m256d inverse = _mm256_div_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(toward.denominator, beside.denominator));
  const __m256d scale = _mm256_mul_pd(
      _mm256_mul_pd(_mm256_mul_pd(toward.numerator, _mm256_loadu_pd(l.inverse_own)), beside.denominator), inverse);
  const __m256d c_re = _mm256_loadu_pd(l.coefficient_re), c_im = _mm256_loadu_pd(l.coefficient_im);
  const __m256d v_re = _mm256_sub_pd(_mm256_mul_pd(c_re, turn_re), _mm256_mul_pd(c_im, turn_im));
  const __m256d v_im = _mm256_add_pd(_mm256_mul_pd(c_re, turn_im), _mm256_mul_pd(c_im, turn_re));
  _mm256_storeu_pd(l.value_re, _mm256_mul_pd(v_re, scale));
  _mm256_storeu_pd(l.value_im, _mm256_mul_pd(v_im, scale));
  const __m256d other = _mm256_mul_pd(_mm256_mul_pd(beside.numerator, toward.denominator), inverse);
  _mm256_storeu_pd(l.response, _mm256_mul_pd(_mm256_andnot_pd(sign, scale), _mm256_andnot_pd(sign, other)));
}

}  // namespace

std::array<Harmonic, 2> ToneBank::second_harmonics(std::span<const TurnedTone, 2> tones) const {
  const std::array<std::complex<double>, 2> coefficients =
      goertzel_two({tones[0].harmonic_unit, tones[1].harmonic_unit}, {tones[0].segment_turn, tones[1].segment_turn});
  const std::array<LeakingTone, 2> leaking = {leaking_tone(tones[0].bin, tones[0].frequency, tones[0].half_turn),
                                              leaking_tone(tones[1].bin, tones[1].frequency, tones[1].half_turn)};
  std::array<Harmonic, 2> out;
  for (size_t k = 0; k < 2; ++k) out[k].coefficient = coefficients[k];
  if (!inband_vector_path()) {
    for (size_t k = 0; k < 2; ++k) {
      out[k].leakage = leakage_from(2.0 * tones[k].frequency, times(tones[k].half_turn, tones[k].half_turn), leaking);
    }
    return out;
  }
  // The four (harmonic k, tone t) terms side by side, lane 2 k + t, summed
  // as leakage_from sums them: from zero, tone by tone, only those that leak.
  LeakageLanes l;
  for (size_t k = 0; k < 2; ++k) {
    const std::complex<double> target_turn = times(tones[k].half_turn, tones[k].half_turn);
    for (size_t t = 0; t < 2; ++t) {
      const size_t lane = 2 * k + t;
      const LeakingTone& tone = leaking[t];
      const Bin& bin = bins_[tone.leaks ? tone.bin : 0];
      const std::complex<double> coefficient = tone.leaks ? current_[tone.bin] : std::complex<double>{};
      l.target[lane] = 2.0 * tones[k].frequency;
      l.target_re[lane] = target_turn.real();
      l.target_im[lane] = target_turn.imag();
      l.tone[lane] = tone.frequency;
      l.tone_re[lane] = tone.turn.real();
      l.tone_im[lane] = tone.turn.imag();
      l.bin[lane] = bin.frequency;
      l.bin_re[lane] = bin.half_turn.real();
      l.bin_im[lane] = bin.half_turn.imag();
      l.inverse_own[lane] = tone.inverse_own;
      l.coefficient_re[lane] = coefficient.real();
      l.coefficient_im[lane] = coefficient.imag();
    }
  }
  leakage_lanes_avx2(l, bins_per_hz_);
  for (size_t k = 0; k < 2; ++k) {
    Leakage& leak = out[k].leakage;
    for (size_t t = 0; t < 2; ++t) {
      if (!leaking[t].leaks) continue;
      leak.value += std::complex<double>{l.value_re[2 * k + t], l.value_im[2 * k + t]};
      leak.response += l.response[2 * k + t];
    }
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
