// The limiter's envelope, gain and knee.
#include "media/nway/limiter.hpp"

#include <immintrin.h>

#include <algorithm>

#include "media/nway/limiter_vector.hpp"
#include "media/resample_path.hpp"

namespace tavrin::media::nway {
namespace {

// product / divisor truncated toward zero, for |product| < 2^55 and a divisor
// of 1 to 2^63: the quotient of doubles (both exact here) is within one of
// the true one, and one integer step each way settles it. A 64-bit integer
// division per sample is several times slower.
int64_t scale_down(int64_t product, uint64_t divisor) {
  const uint64_t magnitude = static_cast<uint64_t>(product < 0 ? -product : product);
  auto quotient = static_cast<uint64_t>(static_cast<double>(magnitude) / static_cast<double>(divisor));
  if (quotient * divisor > magnitude) --quotient;
  if ((quotient + 1) * divisor <= magnitude) ++quotient;
  const auto signed_quotient = static_cast<int64_t>(quotient);
  return product < 0 ? -signed_quotient : signed_quotient;
}

// The envelope's step towards |sample| x 256. Both moves are computed and
// one is kept, so that no branch follows the signal: attack while below the
// target (a ceiling division, rising by at least one), release otherwise.
// The move not kept may wrap; it is unsigned and thrown away.
inline uint64_t follow(uint64_t envelope, uint64_t target) {
  const uint64_t attack = envelope + (target - envelope + 47) / 48;
  const uint64_t release = envelope - (envelope - target) / 3840;
  return envelope < target ? attack : release;
}

// The knee: 24576 + 8191 (m - 24576) / (m - 16385) for 24577 <= m < 2^31.
// The numerator is below 2^44, so both are exact doubles, and a quotient
// below 8191 that is not whole lies at least 1 / (m - 16385) from a whole
// number, far beyond the division's rounding: the truncated double is the
// integer quotient.
inline double knee_quotient(double m) { return (8191.0 * (m - 24576.0)) / (m - 16385.0); }

// A sample above the ceiling or the knee: scaled so that the envelope maps
// to the ceiling, then bent by the knee.
int16_t shape(int32_t sample, uint64_t envelope) {
  int64_t x = sample;
  if (envelope > Limiter::kCeiling) x = scale_down(x * static_cast<int64_t>(Limiter::kCeiling), envelope);
  const uint64_t m = static_cast<uint64_t>(x < 0 ? -x : x);
  if (m >= 24577) {
    const auto bent = static_cast<int64_t>(24576 + static_cast<uint64_t>(knee_quotient(static_cast<double>(m))));
    x = x < 0 ? -bent : bent;
  }
  return static_cast<int16_t>(std::clamp<int64_t>(x, -32768, 32767));
}

inline uint32_t magnitude_of(int32_t sample) {
  return sample < 0 ? 0u - static_cast<uint32_t>(sample) : static_cast<uint32_t>(sample);
}

// One sample through an envelope held by the caller.
inline int16_t limit(uint64_t& envelope, int32_t sample) {
  const uint32_t magnitude = magnitude_of(sample);
  envelope = follow(envelope, uint64_t{magnitude} * 256);
  // Below the ceiling and the knee a sample passes as it is.
  if (envelope <= Limiter::kCeiling && magnitude < 24577) return static_cast<int16_t>(sample);
  return shape(sample, envelope);
}

// With AVX2 and FMA, blocks go through in two passes over a piece of kPiece
// samples: the envelopes' chains alone (several limiters side by side),
// then every sample's scaling and knee at once, in doubles, four at a time.
// Every value there is an integer a double holds exactly (the product
// |x| x 6291456 is 3 |x| x 2^21, with 3 |x| below 2^33), but for the two
// quotients: the knee's is exact when truncated (knee_quotient), and the
// scaling's truncated quotient (within one of the true one, as doubles
// round to nearest) is settled by the signs of q x envelope - product and
// (q + 1) x envelope - product, which a fused multiply-add gives exactly.
constexpr size_t kPiece = 240;

[[gnu::target("avx2,fma")]] void shape_piece_avx2(const int32_t* in, const double* envelopes, int16_t* out,
                                                  size_t n) {
  const __m256d ceiling = _mm256_set1_pd(static_cast<double>(Limiter::kCeiling));
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d knee_start = _mm256_set1_pd(24577.0);
  const __m256d knee_base = _mm256_set1_pd(24576.0);
  const __m256d knee_span = _mm256_set1_pd(8191.0);
  const __m256d knee_offset = _mm256_set1_pd(16385.0);
  constexpr int kTruncate = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    const __m256d magnitude = _mm256_andnot_pd(sign, x);
    const __m256d envelope = _mm256_loadu_pd(envelopes + i);
    const __m256d product = _mm256_mul_pd(magnitude, ceiling);
    const __m256d above = _mm256_cmp_pd(envelope, ceiling, _CMP_GT_OQ);
    // Below the ceiling the quotient is not used; the ceiling keeps it finite.
    const __m256d divisor = _mm256_max_pd(envelope, ceiling);
    __m256d q = _mm256_round_pd(_mm256_div_pd(product, divisor), kTruncate);
    q = _mm256_sub_pd(q, _mm256_and_pd(_mm256_cmp_pd(_mm256_fmsub_pd(q, divisor, product), zero, _CMP_GT_OQ), one));
    q = _mm256_add_pd(
        q, _mm256_and_pd(_mm256_cmp_pd(_mm256_fmsub_pd(_mm256_add_pd(q, one), divisor, product), zero, _CMP_LE_OQ),
                         one));
    const __m256d m = _mm256_blendv_pd(magnitude, q, above);
    const __m256d in_knee = _mm256_cmp_pd(m, knee_start, _CMP_GE_OQ);
    const __m256d knee_input = _mm256_max_pd(m, knee_start);
    const __m256d knee = _mm256_round_pd(
        _mm256_div_pd(_mm256_mul_pd(knee_span, _mm256_sub_pd(knee_input, knee_base)),
                      _mm256_sub_pd(knee_input, knee_offset)),
        kTruncate);
    const __m256d bent = _mm256_blendv_pd(m, _mm256_add_pd(knee_base, knee), in_knee);
    // Below 32767 in magnitude either way (the knee never reaches it), so
    // the saturating pack changes nothing.
    const __m128i whole = _mm256_cvttpd_epi32(_mm256_or_pd(bent, _mm256_and_pd(x, sign)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(whole, whole));
  }
  for (; i < n; ++i) {
    const uint32_t magnitude = magnitude_of(in[i]);
    const auto envelope = static_cast<uint64_t>(envelopes[i]);
    out[i] = envelope <= Limiter::kCeiling && magnitude < 24577 ? static_cast<int16_t>(in[i]) : shape(in[i], envelope);
  }
}

template <size_t kLanes>
void limit_lanes_avx2(Limiter* const* limiters, const int32_t* const* in, int16_t* const* out, size_t length) {
  uint64_t envelopes[kLanes];
  for (size_t k = 0; k < kLanes; ++k) envelopes[k] = limiters[k]->envelope();
  double piece[kLanes][kPiece];
  for (size_t at = 0; at < length; at += kPiece) {
    const size_t n = std::min(kPiece, length - at);
    for (size_t i = 0; i < n; ++i) {
      for (size_t k = 0; k < kLanes; ++k) {
        envelopes[k] = follow(envelopes[k], uint64_t{magnitude_of(in[k][at + i])} * 256);
        // Below 2^40: the signed conversion is exact and has one instruction.
        piece[k][i] = static_cast<double>(static_cast<int64_t>(envelopes[k]));
      }
    }
    for (size_t k = 0; k < kLanes; ++k) shape_piece_avx2(in[k] + at, piece[k], out[k] + at, n);
  }
  for (size_t k = 0; k < kLanes; ++k) limiters[k]->set_envelope(envelopes[k]);
}

void limit_lanes_portable(Limiter* const* limiters, const int32_t* const* in, int16_t* const* out, size_t lanes,
                          size_t length) {
  for (size_t k = 0; k < lanes; ++k) {
    uint64_t envelope = limiters[k]->envelope();
    for (size_t i = 0; i < length; ++i) out[k][i] = limit(envelope, in[k][i]);
    limiters[k]->set_envelope(envelope);
  }
}

// in[i] - less[i], which the callers keep inside the 32-bit range, or in[i]
// without `less`.
inline int32_t difference(const int32_t* in, const int32_t* less, size_t i) {
  return less == nullptr ? in[i] : static_cast<int32_t>(static_cast<uint32_t>(in[i]) - static_cast<uint32_t>(less[i]));
}

// Sixteen limiters at a time through the AVX-512 loop, each lane's last
// samples (past a multiple of 16) one at a time; over the differences
// in[k][i] - less[k][i] when `less` is not null.
void limit_lanes_sixteen(Limiter* const* limiters, const int32_t* const* in, const int32_t* const* less,
                         int16_t* const* out, size_t lanes, size_t length) {
  for (size_t at = 0; at < lanes; at += kVectorGroup) {
    const size_t n = std::min(kVectorGroup, lanes - at);
    uint64_t envelopes[kVectorGroup];
    for (size_t k = 0; k < n; ++k) envelopes[k] = limiters[at + k]->envelope();
    const int32_t* const* less_at = less == nullptr ? nullptr : less + at;
    const size_t done = limit_lanes_avx512(envelopes, in + at, less_at, out + at, n, length);
    for (size_t k = 0; k < n; ++k) {
      const int32_t* lane_less = less_at == nullptr ? nullptr : less_at[k];
      for (size_t i = done; i < length; ++i) out[at + k][i] = limit(envelopes[k], difference(in[at + k], lane_less, i));
      limiters[at + k]->set_envelope(envelopes[k]);
    }
  }
}

// The vector loops run with the media filters' AVX2 or AVX-512 path (which
// the CPU must offer with FMA); forcing another path for the filters forces
// the portable loop here too.
bool limiter_vectors() {
  static const bool fma = __builtin_cpu_supports("fma");
  const ResamplePath path = resample_path();
  return fma && (path == ResamplePath::Avx2 || path == ResamplePath::Avx512);
}

// The AVX-512 loop holds envelopes below 2^40, as every envelope the steps
// reach from zero is (at most 2^31 x 256).
bool limiters_fit_avx512(std::span<Limiter* const> limiters) {
  if (resample_path() != ResamplePath::Avx512) return false;
  return std::all_of(limiters.begin(), limiters.end(),
                     [](const Limiter* l) { return l->envelope() < (uint64_t{1} << 40); });
}

}  // namespace

int16_t Limiter::process(int32_t sample) { return limit(envelope_, sample); }

void Limiter::process_block(std::span<const int32_t> in, std::span<int16_t> out) {
  Limiter* self = this;
  const int32_t* from = in.data();
  int16_t* to = out.data();
  limit_together(std::span(&self, 1), std::span(&from, 1), std::span(&to, 1), std::min(in.size(), out.size()));
}

void limit_together(std::span<Limiter* const> limiters, std::span<const int32_t* const> in,
                    std::span<int16_t* const> out, size_t length) {
  const size_t lanes = std::min({limiters.size(), in.size(), out.size()});
  if (!limiter_vectors()) {
    limit_lanes_portable(limiters.data(), in.data(), out.data(), lanes, length);
    return;
  }
  if (limiters_fit_avx512(limiters.first(lanes))) {
    limit_lanes_sixteen(limiters.data(), in.data(), nullptr, out.data(), lanes, length);
    return;
  }
  for (size_t at = 0; at < lanes; at += 4) {
    Limiter* const* l = limiters.data() + at;
    const int32_t* const* i = in.data() + at;
    int16_t* const* o = out.data() + at;
    switch (std::min<size_t>(lanes - at, 4)) {
      case 1:
        limit_lanes_avx2<1>(l, i, o, length);
        break;
      case 2:
        limit_lanes_avx2<2>(l, i, o, length);
        break;
      case 3:
        limit_lanes_avx2<3>(l, i, o, length);
        break;
      default:
        limit_lanes_avx2<4>(l, i, o, length);
        break;
    }
  }
}

bool limiters_take_differences() { return limiter_vectors() && resample_path() == ResamplePath::Avx512; }

void limit_differences(std::span<Limiter* const> limiters, std::span<const int32_t* const> in,
                       std::span<const int32_t* const> less, std::span<int16_t* const> out, size_t length) {
  const size_t lanes = std::min({limiters.size(), in.size(), less.size(), out.size()});
  if (limiters_take_differences() && limiters_fit_avx512(limiters.first(lanes))) {
    limit_lanes_sixteen(limiters.data(), in.data(), less.data(), out.data(), lanes, length);
    return;
  }
  // Elsewhere each lane's differences are made a piece at a time and limited
  // as they are: a limiter's results do not depend on how its input is cut.
  int32_t piece[kPiece];
  for (size_t k = 0; k < lanes; ++k) {
    for (size_t at = 0; at < length; at += kPiece) {
      const size_t n = std::min(kPiece, length - at);
      for (size_t i = 0; i < n; ++i) piece[i] = difference(in[k] + at, less[k] + at, i);
      const int32_t* from = piece;
      int16_t* to = out[k] + at;
      limit_together(limiters.subspan(k, 1), std::span(&from, 1), std::span(&to, 1), n);
    }
  }
}

}  // namespace tavrin::media::nway
