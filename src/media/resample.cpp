// Resampler and RateConverter: the polyphase filter run over a history of
// buffered input, and the fixed-block wrapper around it.
#include "media/resample.hpp"

#include <algorithm>
#include <numeric>

#include <emmintrin.h>

#include "media/resample_table.hpp"
#include "util/text.hpp"

namespace tavrin::media {
namespace {

constexpr size_t kHistoryRoom = 512;
constexpr uint64_t kMaxCoefficients = 65536;

int16_t round_q15(int64_t sum) {
  const int64_t value = sum >= 0 ? (sum + 16384) >> 15 : -((16384 - sum) >> 15);
  return static_cast<int16_t>(std::clamp<int64_t>(value, -32768, 32767));
}

// The filter's inner product, four taps at a time; the 64-bit sum is exact,
// so the grouping does not change the result.
int64_t inner_product(const int16_t* coefficients, const int16_t* samples, size_t taps) {
  int64_t sum = 0;
  size_t k = 0;
  for (; k + 4 <= taps; k += 4) {
    sum += int64_t{coefficients[k]} * samples[k] + int64_t{coefficients[k + 1]} * samples[k + 1] +
           int64_t{coefficients[k + 2]} * samples[k + 2] + int64_t{coefficients[k + 3]} * samples[k + 3];
  }
  for (; k < taps; ++k) sum += int64_t{coefficients[k]} * samples[k];
  return sum;
}

// The same sum eight taps at a time with SSE2: each pair of products is added
// in 32 bits, which is exact unless both coefficients and both samples of a
// pair are -32768, so tables holding -32768 use the plain form. The pair sums
// are widened and added in 64 bits, so the result is identical.
int64_t inner_product_sse2(const int16_t* coefficients, const int16_t* samples, size_t taps) {
  __m128i sum = _mm_setzero_si128();
  size_t k = 0;
  for (; k + 8 <= taps; k += 8) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + k));
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + k));
    const __m128i pairs = _mm_madd_epi16(c, x);
    const __m128i sign = _mm_srai_epi32(pairs, 31);
    sum = _mm_add_epi64(sum, _mm_unpacklo_epi32(pairs, sign));
    sum = _mm_add_epi64(sum, _mm_unpackhi_epi32(pairs, sign));
  }
  int64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sum);
  return lanes[0] + lanes[1] + inner_product(coefficients + k, samples + k, taps - k);
}

}  // namespace

std::string ResampleError::message() const {
  switch (kind) {
    case ResampleErrorKind::ZeroRate:
      return util::format("cannot resample from {} Hz to {} Hz: a rate is zero", {first, second});
    case ResampleErrorKind::DownsamplingTooFar:
      return util::format("cannot resample from {} Hz down to {} Hz: more than 8 to 1", {first, second});
    case ResampleErrorKind::TableTooLarge:
      return util::format("a filter of {} phases and {} taps exceeds 65536 coefficients", {first, second});
    case ResampleErrorKind::OutputTooSmall:
      return util::format("{} output samples needed, room for {}", {first, second});
  }
  return "resampler error";
}

std::expected<Resampler, ResampleError> Resampler::create(uint32_t input_rate, uint32_t output_rate) {
  if (input_rate == 0 || output_rate == 0) {
    return std::unexpected(ResampleError{ResampleErrorKind::ZeroRate, input_rate, output_rate});
  }
  if (uint64_t{output_rate} * 8 < input_rate) {
    return std::unexpected(ResampleError{ResampleErrorKind::DownsamplingTooFar, input_rate, output_rate});
  }
  Resampler r;
  r.input_rate_ = input_rate;
  r.output_rate_ = output_rate;
  const uint32_t g = std::gcd(input_rate, output_rate);
  r.phases_ = output_rate / g;
  r.step_ = input_rate / g;
  uint64_t taps = 1;
  if (output_rate < input_rate) {
    taps = 2 * ((uint64_t{32} * input_rate + output_rate - 1) / output_rate);
  } else if (output_rate > input_rate) {
    taps = 64;
  }
  if (uint64_t{r.phases_} * taps > kMaxCoefficients) {
    return std::unexpected(ResampleError{ResampleErrorKind::TableTooLarge, r.phases_, taps});
  }
  r.taps_ = static_cast<uint32_t>(taps);
  if (input_rate != output_rate) r.table_ = build_resample_table(r.phases_, r.step_, r.taps_);
  r.pairs_exact_ = std::find(r.table_.begin(), r.table_.end(), int16_t{-32768}) == r.table_.end();
  r.history_.assign(r.taps_ - 1 + kHistoryRoom, 0);
  r.reset();
  return r;
}

void Resampler::reset() {
  std::fill(history_.begin(), history_.end(), int16_t{0});
  held_ = (taps_ - 1) / 2;
  skip_ = 0;
  phase_ = 0;
}

size_t Resampler::max_output(size_t input_length) const {
  if (input_rate_ == output_rate_) return input_length;
  size_t product = 0;
  if (__builtin_mul_overflow(input_length, size_t{phases_}, &product)) product = SIZE_MAX;
  const size_t quotient = product / step_;
  return quotient == SIZE_MAX ? SIZE_MAX : quotient + 1;
}

std::expected<size_t, ResampleError> Resampler::process(std::span<const int16_t> input,
                                                        std::span<int16_t> output) {
  const size_t required = max_output(input.size());
  if (output.size() < required) {
    return std::unexpected(ResampleError{ResampleErrorKind::OutputTooSmall, required, output.size()});
  }
  if (input_rate_ == output_rate_) {
    std::copy(input.begin(), input.end(), output.begin());
    return input.size();
  }
  return run(input, output);
}

size_t Resampler::run(std::span<const int16_t> input, std::span<int16_t> output) {
  const size_t taps = taps_;
  size_t written = 0;
  size_t at = 0;
  while (at < input.size()) {
    const size_t skipped = std::min(skip_, input.size() - at);
    skip_ -= skipped;
    at += skipped;
    const size_t copied = std::min(history_.size() - held_, input.size() - at);
    std::copy_n(input.begin() + static_cast<ptrdiff_t>(at), copied, history_.begin() + static_cast<ptrdiff_t>(held_));
    at += copied;
    const size_t filled = held_ + copied;

    size_t position = 0;
    while (filled >= taps && position + taps <= filled && written < output.size()) {
      const int16_t* coefficients = table_.data() + size_t{phase_} * taps;
      const int16_t* samples = history_.data() + position;
      const int64_t sum = pairs_exact_ ? inner_product_sse2(coefficients, samples, taps)
                                       : inner_product(coefficients, samples, taps);
      output[written++] = round_q15(sum);
      position += (phase_ + step_) / phases_;
      phase_ = (phase_ + step_) % phases_;
    }

    if (position < filled) {
      std::copy(history_.begin() + static_cast<ptrdiff_t>(position), history_.begin() + static_cast<ptrdiff_t>(filled),
                history_.begin());
      held_ = filled - position;
    } else {
      held_ = 0;
      skip_ = position - filled;
    }
    // max_output() bounds what the input can produce, so this never stops a
    // conversion early; it only keeps a miscount from writing out of bounds.
    if (written == output.size()) break;
  }
  return written;
}

std::expected<RateConverter, ResampleError> RateConverter::create(uint32_t input_rate, uint32_t output_rate,
                                                                  size_t block_length) {
  auto resampler = Resampler::create(input_rate, output_rate);
  if (!resampler) return std::unexpected(resampler.error());
  const size_t scratch = resampler->max_output(block_length);
  return RateConverter(std::move(*resampler), scratch);
}

void RateConverter::convert(std::span<const int16_t> input, std::span<int16_t> output) {
  const auto produced = resampler_.process(input, scratch_);
  if (!produced) {
    std::fill(output.begin(), output.end(), int16_t{0});
    return;
  }
  const size_t n = *produced;
  if (n >= output.size()) {
    std::copy_n(scratch_.begin(), output.size(), output.begin());
    return;
  }
  const size_t lead = output.size() - n;
  std::fill_n(output.begin(), lead, int16_t{0});
  std::copy_n(scratch_.begin(), n, output.begin() + static_cast<ptrdiff_t>(lead));
}

}  // namespace tavrin::media
