// Cadenced multi-frequency tone synthesis.
#include "media/inband/tone_player.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <immintrin.h>

#include "media/inband/vector_path.hpp"

namespace tavrin::media::inband {

TonePlayer::TonePlayer(uint32_t rate, std::vector<ToneSegment> segments, double level_dbm0)
    : rate_(rate == 0 ? 1 : rate), segments_(std::move(segments)), amplitude_(dbm0_amplitude(level_dbm0)) {
  size_t largest = 0;
  for (const ToneSegment& s : segments_) {
    largest = std::max(largest, s.frequencies.size());
    if (s.on_samples + s.off_samples > 0) silent_ = false;
  }
  oscillators_.assign(largest, PhasorOscillator{});
  powers_.assign(largest, StepPowers{});
  lanes_.assign(largest, Lanes{});
  if (!segments_.empty()) enter(segments_[0], false);
  if (!silent_ && segments_[0].on_samples + segments_[0].off_samples == 0) next_segment();
}

TonePlayer TonePlayer::single_tone(uint32_t rate, uint32_t on_ms, uint32_t off_ms, double frequency,
                                   double level_dbm0) {
  const size_t per_ms = (rate == 0 ? 1 : rate) / 1000;
  std::vector<ToneSegment> segments;
  segments.push_back(ToneSegment{.frequencies = {frequency},
                                 .on_samples = static_cast<size_t>(on_ms) * per_ms,
                                 .off_samples = static_cast<size_t>(off_ms) * per_ms});
  return TonePlayer(rate, std::move(segments), level_dbm0);
}

void TonePlayer::enter(const ToneSegment& segment, bool keep_continuing) {
  for (size_t i = 0; i < oscillators_.size(); ++i) {
    PhasorOscillator& o = oscillators_[i];
    StepPowers& p = powers_[i];
    if (i >= segment.frequencies.size()) {
      o = PhasorOscillator{};
      p = StepPowers{.re = {1, 1, 1, 1, 1, 1, 1, 1}, .im = {}, .block_re = 1.0, .block_im = 0.0};
      continue;
    }
    const PhasorOscillator fresh = PhasorOscillator::at(segment.frequencies[i], rate_, amplitude_);
    const bool same_rotation =
        std::fabs(fresh.step_re - o.step_re) <= 1e-12 && std::fabs(fresh.step_im - o.step_im) <= 1e-12;
    if (keep_continuing && same_rotation && o.amplitude != 0.0) continue;
    o = fresh;
    const double omega = 2.0 * std::numbers::pi * segment.frequencies[i] / static_cast<double>(rate_);
    for (size_t k = 0; k < 8; ++k) {
      p.re[k] = std::cos(omega * static_cast<double>(k));
      p.im[k] = std::sin(omega * static_cast<double>(k));
    }
    p.block_re = std::cos(omega * 8.0);
    p.block_im = std::sin(omega * 8.0);
  }
}

void TonePlayer::next_segment() {
  for (size_t tries = 0; tries < segments_.size(); ++tries) {
    segment_ = (segment_ + 1) % segments_.size();
    if (segments_[segment_].on_samples + segments_[segment_].off_samples > 0) break;
  }
  position_ = 0;
  enter(segments_[segment_], true);
}

namespace {

// saturate_sample on four sums, in operations that run several to an
// instruction. Adding just under a half away from zero and truncating rounds
// halves away from zero and nothing else.
[[gnu::target("avx2"), gnu::always_inline]] inline __m128i to_samples(__m256d sum) {
  __m256d v = _mm256_add_pd(sum, _mm256_or_pd(_mm256_and_pd(sum, _mm256_set1_pd(-0.0)),
                                              _mm256_set1_pd(0.49999999999999994)));
  v = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  v = _mm256_and_pd(v, _mm256_cmp_pd(v, v, _CMP_ORD_Q));  // not a number: 0
  v = _mm256_min_pd(_mm256_max_pd(v, _mm256_set1_pd(-32768.0)), _mm256_set1_pd(32767.0));
  return _mm256_cvttpd_epi32(v);
}

}  // namespace

// The sample of lane k: the oscillators' sines summed in order, as both
// bodies sum them.
int16_t TonePlayer::lane_sample(const Lanes* lanes, const PhasorOscillator* oscillators, size_t count, size_t k) {
  double sum = 0.0;
  for (size_t j = 0; j < count; ++j) sum += oscillators[j].amplitude * lanes[j].im[k];
  return saturate_sample(sum);
}

// Eight samples per block: lane k of each oscillator holds its phasor k
// samples on; after a block every lane turns by eight steps and is pulled
// back to unit length.
void TonePlayer::render_blocks(Lanes* lanes, const StepPowers* powers, const PhasorOscillator* oscillators,
                               size_t count, int16_t* out, size_t blocks) {
  if (inband_vector_path()) {
    render_blocks_avx2(lanes, powers, oscillators, count, out, blocks);
    return;
  }
  for (size_t block = 0; block < blocks; ++block, out += 8) {
    for (size_t k = 0; k < 8; ++k) out[k] = lane_sample(lanes, oscillators, count, k);
    for (size_t j = 0; j < count; ++j) {
      const double br = powers[j].block_re;
      const double bi = powers[j].block_im;
      Lanes& l = lanes[j];
      for (size_t k = 0; k < 8; ++k) {
        const double re = l.re[k] * br - l.im[k] * bi;
        const double im = l.re[k] * bi + l.im[k] * br;
        const double correction = 1.5 - (re * re + im * im) / 2.0;
        l.re[k] = re * correction;
        l.im[k] = im * correction;
      }
    }
  }
}

// The same operations as render_blocks, four lanes to an instruction.
[[gnu::target("avx2")]] void TonePlayer::render_blocks_avx2(Lanes* lanes, const StepPowers* powers,
                                                           const PhasorOscillator* oscillators, size_t count,
                                                           int16_t* out, size_t blocks) {
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d one_and_half = _mm256_set1_pd(1.5);
  for (size_t block = 0; block < blocks; ++block, out += 8) {
    __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
    for (size_t j = 0; j < count; ++j) {
      const __m256d a = _mm256_set1_pd(oscillators[j].amplitude);
      low = _mm256_add_pd(low, _mm256_mul_pd(a, _mm256_loadu_pd(lanes[j].im)));
      high = _mm256_add_pd(high, _mm256_mul_pd(a, _mm256_loadu_pd(lanes[j].im + 4)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(to_samples(low), to_samples(high)));
    for (size_t j = 0; j < count; ++j) {
      const __m256d br = _mm256_set1_pd(powers[j].block_re);
      const __m256d bi = _mm256_set1_pd(powers[j].block_im);
      Lanes& l = lanes[j];
      for (size_t k = 0; k < 8; k += 4) {
        const __m256d old_re = _mm256_loadu_pd(l.re + k);
        const __m256d old_im = _mm256_loadu_pd(l.im + k);
        const __m256d re = _mm256_sub_pd(_mm256_mul_pd(old_re, br), _mm256_mul_pd(old_im, bi));
        const __m256d im = _mm256_add_pd(_mm256_mul_pd(old_re, bi), _mm256_mul_pd(old_im, br));
        const __m256d length = _mm256_add_pd(_mm256_mul_pd(re, re), _mm256_mul_pd(im, im));
        const __m256d correction = _mm256_sub_pd(one_and_half, _mm256_mul_pd(length, half));
        _mm256_storeu_pd(l.re + k, _mm256_mul_pd(re, correction));
        _mm256_storeu_pd(l.im + k, _mm256_mul_pd(im, correction));
      }
    }
  }
}

void TonePlayer::render_on(std::span<int16_t> out) {
  const size_t count = oscillators_.size();
  for (size_t j = 0; j < count; ++j) {
    const PhasorOscillator& o = oscillators_[j];
    const StepPowers& p = powers_[j];
    for (size_t k = 0; k < 8; ++k) {
      lanes_[j].re[k] = o.re * p.re[k] - o.im * p.im[k];
      lanes_[j].im[k] = o.re * p.im[k] + o.im * p.re[k];
    }
  }
  // Whole blocks, then what is left of the last from its lanes (not turned
  // on): the phasor of the next sample is the lane of the first sample not
  // written.
  const size_t blocks = out.size() / 8;
  const size_t next = out.size() % 8;
  render_blocks(lanes_.data(), powers_.data(), oscillators_.data(), count, out.data(), blocks);
  for (size_t k = 0; k < next; ++k) out[8 * blocks + k] = lane_sample(lanes_.data(), oscillators_.data(), count, k);
  for (size_t j = 0; j < count; ++j) {
    oscillators_[j].re = lanes_[j].re[next];
    oscillators_[j].im = lanes_[j].im[next];
  }
}

void TonePlayer::render(std::span<int16_t> out) {
  if (silent_) {
    std::fill(out.begin(), out.end(), int16_t{0});
    return;
  }
  while (!out.empty()) {
    const ToneSegment& segment = segments_[segment_];
    const size_t period = segment.on_samples + segment.off_samples;
    const size_t run = std::min(out.size(), period - position_);
    const size_t on = position_ < segment.on_samples ? std::min(run, segment.on_samples - position_) : 0;
    if (on > 0) render_on(out.first(on));
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(on), out.begin() + static_cast<std::ptrdiff_t>(run),
              int16_t{0});
    out = out.subspan(run);
    position_ += run;
    if (position_ >= period) next_segment();
  }
}

}  // namespace tavrin::media::inband
