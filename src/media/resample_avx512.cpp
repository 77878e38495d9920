// The resampler's filter loop over AVX-512 dot products (VNNI), for the
// shapes the codec rates meet most: up-sampling by 2 or 3 and down-sampling
// by a whole factor. Other shapes, and the outputs before and after the
// whole blocks, go to the AVX2 loop. Only these functions are compiled for
// AVX-512; they run only after resample_path.cpp has seen the CPU report it.
//
// A block computes 32 neighbouring outputs together, one per 32-bit lane of
// two registers (the even outputs and the odd ones), so each vpdpwssd adds
// one pair of taps for 16 outputs and no sum is gathered across a register.
// As in resample_vector.cpp, each output's sum is kept in two halves whose
// true values fit in 32 bits; the lanes may wrap on the way, modulo 2^32,
// which leaves the final halves exact. An output is rounded from the halves'
// 32-bit sum where that sum cannot have wrapped, else from the halves.
//   Up-sampling: the halves are the taps with k mod 8 in 0..3 and in 4..7,
//   exact on the tables where the vector loops run at all.
//   Down-sampling by M: the history is split into M streams
//   s_r[t] = x[M t + r], so output n is the sum over r and i of
//   c[M i + r] s_r[n + i], 64 taps per stream; the halves are the taps with
//   (k / 2M) mod 2 equal to 0 and to 1, exact where streams_exact says so,
//   or, in the windowed form, the pairs of taps by their index's parity,
//   exact where stream_windows says so.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

#include "media/resample_kernels.hpp"

#define TAVRIN_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx512vbmi2")))

namespace tavrin::media::detail {
namespace {

constexpr size_t kTaps = 64;   // of every up-sampling filter, and of each down-sampling stream
constexpr size_t kBlock = 32;  // outputs (down) or read positions (up) per block
constexpr size_t kMaxStep = 8;
constexpr size_t kChunkBlocks = 8;  // down-sampling blocks per split of the history
constexpr size_t kStreamRoom = kChunkBlocks * kBlock + kTaps;

// Shifts written through their zero-masking forms, whose all-ones mask
// compiles to the plain instruction: GCC 12's plain forms start from an
// undefined register that its -Wmaybe-uninitialized reports.
TAVRIN_AVX512_TARGET inline __m512i shift_right(__m512i v, unsigned bits) {
  return _mm512_maskz_srai_epi32(__mmask16{0xffff}, v, bits);
}
TAVRIN_AVX512_TARGET inline __m512i shift_right_logical(__m512i v, unsigned bits) {
  return _mm512_maskz_srli_epi32(__mmask16{0xffff}, v, bits);
}

// round_q15(A + B) for 16 outputs from exact halves (resample_vector.cpp
// derives the steps).
TAVRIN_AVX512_TARGET inline __m512i round_halves(__m512i halves_a, __m512i halves_b) {
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i a_plus_b = _mm512_add_epi32(shift_right(halves_a, 1), shift_right(halves_b, 1));
  const __m512i odd = _mm512_add_epi32(_mm512_and_si512(halves_a, one), _mm512_and_si512(halves_b, one));
  const __m512i half_sum = _mm512_add_epi32(a_plus_b, shift_right_logical(odd, 1));
  const __m512i not_negative = _mm512_add_epi32(one, shift_right(half_sum, 31));
  const __m512i bias = _mm512_add_epi32(_mm512_add_epi32(odd, not_negative), _mm512_set1_epi32(16383));
  return shift_right(_mm512_add_epi32(a_plus_b, shift_right(bias, 1)), 14);
}

// round_q15(A + B) for 16 outputs, as round_halves gives it, from the
// 32-bit sum itself wherever neither A + B nor the rounding's bias passes
// the 32-bit range (in nearly every block), else from the halves.
TAVRIN_AVX512_TARGET inline __m512i round_sums(__m512i halves_a, __m512i halves_b) {
  const __m512i sum = _mm512_add_epi32(halves_a, halves_b);
  // Sign bit: a and b of one sign and the sum of the other.
  const __m512i sum_wrapped = _mm512_ternarylogic_epi32(halves_a, halves_b, sum, 0x42);
  // (sum + 16383 + (sum >= 0)) as sum + 16384 less one where negative.
  const __m512i biased = _mm512_add_epi32(_mm512_add_epi32(sum, shift_right(sum, 31)), _mm512_set1_epi32(16384));
  // Sign bit: either wrapped, or the sum not negative and the biased sum negative.
  const __m512i wrapped = _mm512_ternarylogic_epi32(sum_wrapped, sum, biased, 0xf2);
  if (_mm512_cmplt_epi32_mask(wrapped, _mm512_setzero_si512()) != 0) return round_halves(halves_a, halves_b);
  return shift_right(biased, 15);
}

// Taps k and k + 1 in every lane.
TAVRIN_AVX512_TARGET inline __m512i tap_pair(const int16_t* c) {
  int32_t pair = 0;
  std::memcpy(&pair, c, sizeof pair);
  return _mm512_set1_epi32(pair);
}

TAVRIN_AVX512_TARGET inline __m512i load(const int16_t* x) { return _mm512_loadu_si512(x); }

// packs_epi32(even, odd) holds, in each 128-bit lane L, the even outputs
// 4L..4L+3 and then the odd ones: the word that holds output `n` of a block.
constexpr uint16_t packed_word(size_t n) {
  return static_cast<uint16_t>((n & ~size_t{7}) | ((n & 1) << 2) | ((n & 7) >> 1));
}

// The 32 outputs of a block, in order, from the even and odd sums' halves.
TAVRIN_AVX512_TARGET inline __m512i block_outputs(__m512i even_a, __m512i even_b, __m512i odd_a, __m512i odd_b) {
  return _mm512_packs_epi32(round_sums(even_a, even_b), round_sums(odd_a, odd_b));
}

// Word indices that put up-sampled outputs in order: output o of a block is
// phase o % P of read position o / P. Register q of the result takes its
// words from phases 0 and 1 by `pick` (phase 1's indices offset by 32) and,
// for P = 3, those marked in `third` from phase 2.
template <uint32_t kPhases>
struct Interleave {
  std::array<std::array<uint16_t, 32>, kPhases> pick{};
  std::array<std::array<uint16_t, 32>, kPhases> from_third{};
  std::array<uint32_t, kPhases> third{};
};

template <uint32_t kPhases>
constexpr Interleave<kPhases> make_interleave() {
  Interleave<kPhases> table;
  for (size_t q = 0; q < kPhases; ++q) {
    for (size_t w = 0; w < 32; ++w) {
      const size_t o = 32 * q + w;
      const size_t phase = o % kPhases;
      const uint16_t word = packed_word(o / kPhases);
      if (phase < 2) {
        table.pick[q][w] = static_cast<uint16_t>(word + 32 * phase);
      } else {
        table.from_third[q][w] = word;
        table.third[q] |= uint32_t{1} << w;
      }
    }
  }
  return table;
}

template <uint32_t kPhases>
constexpr Interleave<kPhases> kInterleave = make_interleave<kPhases>();

constexpr std::array<uint16_t, 32> make_in_order() {
  std::array<uint16_t, 32> order{};
  for (size_t n = 0; n < 32; ++n) order[n] = packed_word(n);
  return order;
}
constexpr std::array<uint16_t, 32> kInOrder = make_in_order();

TAVRIN_AVX512_TARGET inline __m512i indices(const std::array<uint16_t, 32>& words) {
  return _mm512_loadu_si512(words.data());
}

// Up-sampling by kPhases (2 or 3) from a cursor at phase 0: blocks of 32
// read positions, each giving its kPhases outputs, while the last window
// fits and the room holds the whole block. The last phase's first pair of
// taps and every other phase's last pair are zeros (up_pairs_trimmable) and
// are left out, which leaves every half's sum as it was.
template <uint32_t kPhases>
TAVRIN_AVX512_TARGET size_t up_blocks(const FilterShape& shape, const int16_t* history, size_t filled, int16_t* out,
                                      size_t room, FilterCursor& cursor) {
  size_t written = 0;
  size_t p = cursor.position;
  while (p + kBlock - 1 + kTaps <= filled && written + kBlock * kPhases <= room) {
    const int16_t* x = history + p;
    __m512i sums[kPhases][2][2];  // phase, even or odd output, half
    for (auto& phase : sums) {
      for (auto& parity : phase) parity[0] = parity[1] = _mm512_setzero_si512();
    }
    // The odd positions' samples come from a load one sample on (the
    // loads are cheaper here than shifting each 32-bit lane across two).
#pragma GCC unroll 32
    for (size_t j = 0; j < kTaps / 2; ++j) {
      const __m512i even = load(x + 2 * j);
      const __m512i odd = load(x + 2 * j + 1);
      const size_t half = (j / 2) % 2;
#pragma GCC unroll 3
      for (size_t phase = 0; phase < kPhases; ++phase) {
        if (phase + 1 == kPhases ? j == 0 : j + 1 == kTaps / 2) continue;
        const __m512i c = tap_pair(shape.table + phase * kTaps + 2 * j);
        sums[phase][0][half] = _mm512_dpwssd_epi32(sums[phase][0][half], even, c);
        sums[phase][1][half] = _mm512_dpwssd_epi32(sums[phase][1][half], odd, c);
      }
    }
    __m512i y[kPhases];
    for (size_t phase = 0; phase < kPhases; ++phase) {
      y[phase] = block_outputs(sums[phase][0][0], sums[phase][0][1], sums[phase][1][0], sums[phase][1][1]);
    }
    const Interleave<kPhases>& order = kInterleave<kPhases>;
    for (size_t q = 0; q < kPhases; ++q) {
      __m512i words = _mm512_permutex2var_epi16(y[0], indices(order.pick[q]), y[1]);
      if constexpr (kPhases == 3) {
        words = _mm512_mask_permutexvar_epi16(words, order.third[q], indices(order.from_third[q]), y[2]);
      }
      _mm512_storeu_si512(out + written + 32 * q, words);
    }
    written += kBlock * kPhases;
    p += kBlock;
  }
  cursor.position = p;
  return written;
}

// Whether the last phase's first pair of taps and every other phase's last
// pair are zeros, as in the up-sampling tables by 2 and 3; where they are
// not, the AVX2 loop runs.
inline bool up_pairs_trimmable(const FilterShape& shape) {
  int16_t any = 0;
  for (size_t phase = 0; phase < shape.phases; ++phase) {
    const int16_t* c = shape.table + phase * kTaps + (phase + 1 == shape.phases ? 0 : kTaps - 2);
    any |= c[0] | c[1];
  }
  return any == 0;
}

// Splits x[0 .. kStep x length) into kStep streams of `length` entries, 32
// at a time by word permutes over the group's kStep registers; the last
// group's loads are masked so that nothing past x[kStep x length - 1] is read,
// and its stores may run up to 31 entries past `length`.
template <size_t kStep>
TAVRIN_AVX512_TARGET void split_streams(const int16_t* x, size_t length, int16_t (&streams)[kMaxStep][kStreamRoom]) {
  constexpr size_t kPairs = (kStep + 1) / 2;
  alignas(64) uint16_t iota[32];
  for (uint16_t t = 0; t < 32; ++t) iota[t] = t;
  const __m512i order = _mm512_load_si512(iota);
  __m512i pick[kStep];
  __mmask32 from_pair[kStep][kPairs];
  for (size_t r = 0; r < kStep; ++r) {
    // Entry t of stream r is word kStep x t + r of the group.
    pick[r] = _mm512_add_epi16(_mm512_mullo_epi16(order, _mm512_set1_epi16(static_cast<int16_t>(kStep))),
                               _mm512_set1_epi16(static_cast<int16_t>(r)));
    const __m512i pair = _mm512_maskz_srli_epi16(__mmask32{0xffffffff}, pick[r], 6);
    for (size_t a = 0; a < kPairs; ++a) {
      from_pair[r][a] = _mm512_cmpeq_epi16_mask(pair, _mm512_set1_epi16(static_cast<int16_t>(a)));
    }
  }
  for (size_t t = 0; t < length; t += 32) {
    const int16_t* group = x + kStep * t;
    const size_t left = kStep * (length - t);  // words still to read
    __m512i words[2 * kPairs];
    for (size_t i = 0; i < kStep; ++i) {
      const size_t count = left > 32 * i ? std::min<size_t>(32, left - 32 * i) : 0;
      const auto mask = static_cast<__mmask32>(count == 32 ? 0xffffffffu : (1u << count) - 1);
      words[i] = _mm512_maskz_loadu_epi16(mask, group + 32 * i);
    }
    if constexpr (kStep % 2 == 1) words[kStep] = _mm512_setzero_si512();
    for (size_t r = 0; r < kStep; ++r) {
      __m512i stream = _mm512_permutex2var_epi16(words[0], pick[r], words[1]);
      for (size_t a = 1; a < kPairs; ++a) {
        stream = _mm512_mask_blend_epi16(from_pair[r][a], stream,
                                         _mm512_permutex2var_epi16(words[2 * a], pick[r], words[2 * a + 1]));
      }
      _mm512_store_si512(streams[r] + t, stream);
    }
  }
}

TAVRIN_AVX512_TARGET void split_streams(const int16_t* x, size_t step, size_t length,
                                        int16_t (&streams)[kMaxStep][kStreamRoom]) {
  switch (step) {
    case 2:
      return split_streams<2>(x, length, streams);
    case 3:
      return split_streams<3>(x, length, streams);
    case 4:
      return split_streams<4>(x, length, streams);
    case 5:
      return split_streams<5>(x, length, streams);
    case 6:
      return split_streams<6>(x, length, streams);
    case 7:
      return split_streams<7>(x, length, streams);
    default:
      return split_streams<8>(x, length, streams);
  }
}

// One block's sums: even and odd outputs, halves a (pairs j even) and b.
struct BlockSums {
  __m512i even_a, even_b, odd_a, odd_b;
};

// Pairs j and j + 1 into a block's sums from `now` (the samples at 2j),
// `next` (at 2j + 2) and `after` (at 2j + 4): each odd output's samples are a
// funnel shift of two loads (each 32-bit lane moved on by one sample). Pair
// j goes to the halves a, and pair j + 1 to the halves b, unless `swapped`.
TAVRIN_AVX512_TARGET inline void two_pairs(BlockSums& sums, __m512i now, __m512i next, __m512i after, __m512i pair_a,
                                           __m512i pair_b, bool swapped) {
  __m512i& even_first = swapped ? sums.even_b : sums.even_a;
  __m512i& odd_first = swapped ? sums.odd_b : sums.odd_a;
  __m512i& even_second = swapped ? sums.even_a : sums.even_b;
  __m512i& odd_second = swapped ? sums.odd_a : sums.odd_b;
  even_first = _mm512_dpwssd_epi32(even_first, now, pair_a);
  odd_first = _mm512_dpwssd_epi32(odd_first, _mm512_shrdi_epi32(now, next, 16), pair_a);
  even_second = _mm512_dpwssd_epi32(even_second, next, pair_b);
  odd_second = _mm512_dpwssd_epi32(odd_second, _mm512_shrdi_epi32(next, after, 16), pair_b);
}

TAVRIN_AVX512_TARGET inline void store_block(const BlockSums& sums, int16_t* out) {
  const __m512i y = block_outputs(sums.even_a, sums.even_b, sums.odd_a, sums.odd_b);
  _mm512_storeu_si512(out, _mm512_permutexvar_epi16(indices(kInOrder), y));
}

// Blocks b and, with kTwo, b + 1 of 32 outputs from the streams; the two
// share each load of the taps. With kTrimmed the first and last pair of
// every stream's taps are zeros and are left out: the pairs run from 1 to 30
// two at a time, the odd one first, each still added to its own half
// (pair j to half a when j is even), so the halves hold the same sums.
template <bool kTwo, bool kTrimmed>
TAVRIN_AVX512_TARGET inline void stream_blocks(const int16_t (&streams)[kMaxStep][kStreamRoom],
                                               const int16_t (&taps)[kMaxStep][kStreamRoom], size_t step, size_t b,
                                               int16_t* out) {
  const __m512i zero = _mm512_setzero_si512();
  BlockSums first{zero, zero, zero, zero};
  BlockSums second{zero, zero, zero, zero};
  constexpr size_t kFirstPair = kTrimmed ? 1 : 0;
  constexpr size_t kEndPair = kTrimmed ? kTaps / 2 - 1 : kTaps / 2;
  for (size_t r = 0; r < step; ++r) {
    const int16_t* c = taps[r];
    const int16_t* s0 = streams[r] + b * kBlock;
    const int16_t* s1 = s0 + kBlock;
    __m512i now0 = load(s0 + 2 * kFirstPair);
    __m512i now1 = kTwo ? load(s1 + 2 * kFirstPair) : zero;
#pragma GCC unroll 16
    for (size_t j = kFirstPair; j < kEndPair; j += 2) {
      const __m512i pair_a = tap_pair(c + 2 * j);
      const __m512i pair_b = tap_pair(c + 2 * j + 2);
      const __m512i after0 = load(s0 + 2 * j + 4);
      two_pairs(first, now0, load(s0 + 2 * j + 2), after0, pair_a, pair_b, kTrimmed);
      now0 = after0;
      if constexpr (kTwo) {
        const __m512i after1 = load(s1 + 2 * j + 4);
        two_pairs(second, now1, load(s1 + 2 * j + 2), after1, pair_a, pair_b, kTrimmed);
        now1 = after1;
      }
    }
  }
  store_block(first, out);
  if constexpr (kTwo) store_block(second, out + kBlock);
}

// kBlocks blocks of 32 outputs from block b of the streams on, for taps
// whose first and last pairs are zeros, from the windows at even offsets
// alone: the window at s + 2j holds, in lane m, the samples s[2m + 2j] and
// s[2m + 2j + 1], which even output 2m takes with taps 2j and 2j + 1 and odd
// output 2m + 1 with taps 2j - 1 and 2j. Even outputs take pairs j = 1 to 30,
// odd ones j = 1 to 31 (tap 64 and the trimmed ones being zeros); pair j
// goes to half a when j is even (FilterShape::stream_windows says when the
// halves stay exact). Each window is put together from two aligned loads of the
// stream (blocks start on 64 bytes), and the blocks share each load of the
// taps.
template <size_t kBlocks>
TAVRIN_AVX512_TARGET inline void window_blocks(const int16_t (&streams)[kMaxStep][kStreamRoom],
                                               const int16_t (&taps)[kMaxStep][kStreamRoom], size_t step, size_t b,
                                               int16_t* out) {
  const __m512i zero = _mm512_setzero_si512();
  BlockSums sums[kBlocks];
  for (BlockSums& block : sums) block = BlockSums{zero, zero, zero, zero};
  for (size_t r = 0; r < step; ++r) {
    const int16_t* c = taps[r];
    const int16_t* s = streams[r] + b * kBlock;
    __m512i lines[kBlocks + 2];
    for (size_t n = 0; n < kBlocks + 2; ++n) lines[n] = _mm512_load_si512(s + n * kBlock);
    // Pair j = J + 1, written for each J so that the window's shift is a
    // constant.
    const auto pair_step = [&]<size_t J>(std::integral_constant<size_t, J>) TAVRIN_AVX512_TARGET {
      constexpr size_t j = J + 1;
      constexpr bool half_a = j % 2 == 0;
      __m512i window[kBlocks];
      for (size_t n = 0; n < kBlocks; ++n) {
        const size_t line = n + j / 16;
        if constexpr (j % 16 == 0) {
          window[n] = lines[line];
        } else {
          window[n] = _mm512_maskz_alignr_epi32(__mmask16{0xffff}, lines[line + 1], lines[line], j % 16);
        }
      }
      const __m512i odd_pair = tap_pair(c + 2 * j - 1);
      for (size_t n = 0; n < kBlocks; ++n) {
        __m512i& odd = half_a ? sums[n].odd_a : sums[n].odd_b;
        odd = _mm512_dpwssd_epi32(odd, window[n], odd_pair);
      }
      if constexpr (j + 1 < kTaps / 2) {
        const __m512i even_pair = tap_pair(c + 2 * j);
        for (size_t n = 0; n < kBlocks; ++n) {
          __m512i& even = half_a ? sums[n].even_a : sums[n].even_b;
          even = _mm512_dpwssd_epi32(even, window[n], even_pair);
        }
      }
    };
    [&]<size_t... J>(std::index_sequence<J...>) TAVRIN_AVX512_TARGET {
      (pair_step(std::integral_constant<size_t, J>{}), ...);
    }(std::make_index_sequence<kTaps / 2 - 1>{});
  }
  for (size_t n = 0; n < kBlocks; ++n) store_block(sums[n], out + n * kBlock);
}

// Whether the first and the last pair of every stream's taps are zeros.
inline bool outer_pairs_zero(const int16_t (&taps)[kMaxStep][kStreamRoom], size_t step) {
  int16_t any = 0;
  for (size_t r = 0; r < step; ++r) any |= taps[r][0] | taps[r][1] | taps[r][kTaps - 2] | taps[r][kTaps - 1];
  return any == 0;
}

// The blocks of one stretch of streams, two at a time and then one.
template <bool kTrimmed>
TAVRIN_AVX512_TARGET inline void stretch_blocks(const int16_t (&streams)[kMaxStep][kStreamRoom],
                                                const int16_t (&taps)[kMaxStep][kStreamRoom], size_t step, size_t chunk,
                                                int16_t* out) {
  size_t b = 0;
  for (; b + 2 <= chunk; b += 2) stream_blocks<true, kTrimmed>(streams, taps, step, b, out + b * kBlock);
  if (b < chunk) stream_blocks<false, kTrimmed>(streams, taps, step, b, out + b * kBlock);
}

// Down-sampling by a whole factor M (one phase, M x 64 taps): the history
// from the cursor is split into M streams a stretch at a time, then blocks of
// 32 outputs run over them, while the last window fits and room remains.
TAVRIN_AVX512_TARGET size_t down_blocks(const FilterShape& shape, const int16_t* history, size_t filled,
                                        int16_t* out, size_t room, FilterCursor& cursor) {
  const size_t step = shape.whole_steps;
  size_t p = cursor.position;
  if (p + shape.taps > filled) return 0;
  size_t blocks = std::min((filled - p - shape.taps) / step + 1, room) / kBlock;
  // Stream r's taps are c[M i + r].
  alignas(64) int16_t taps[kMaxStep][kStreamRoom];
  split_streams(shape.table, step, kTaps, taps);
  const bool windowed = shape.stream_windows;
  const bool trimmed = windowed || outer_pairs_zero(taps, step);
  alignas(64) int16_t streams[kMaxStep][kStreamRoom];
  size_t written = 0;
  while (blocks > 0) {
    const size_t chunk = std::min(blocks, kChunkBlocks);
    // The last block's odd outputs read 63 entries past its last output.
    split_streams(history + p, step, chunk * kBlock + kTaps - 1, streams);
    if (windowed) {
      size_t b = 0;
      for (; b + 2 <= chunk; b += 2) window_blocks<2>(streams, taps, step, b, out + written + b * kBlock);
      if (b < chunk) window_blocks<1>(streams, taps, step, b, out + written + b * kBlock);
    } else if (trimmed) {
      stretch_blocks<true>(streams, taps, step, chunk, out + written);
    } else {
      stretch_blocks<false>(streams, taps, step, chunk, out + written);
    }
    written += chunk * kBlock;
    p += step * kBlock * chunk;
    blocks -= chunk;
  }
  cursor.position = p;
  return written;
}

}  // namespace

TAVRIN_AVX512_TARGET size_t filter_avx512(const FilterShape& shape_given, const int16_t* history, size_t filled,
                                          int16_t* out, size_t room, FilterCursor& cursor_given) {
  const FilterShape shape = shape_given;
  FilterCursor cursor = cursor_given;
  size_t written = 0;
  const bool whole_factor_down = shape.phases == 1 && shape.streams_exact && shape.whole_steps >= 2 &&
                                 shape.whole_steps <= kMaxStep && shape.taps == kTaps * shape.whole_steps &&
                                 shape.stride == shape.taps;
  if (whole_factor_up(shape) && (shape.phases == 2 || shape.phases == 3) && up_pairs_trimmable(shape)) {
    // The outputs left at the current read position first.
    if (cursor.phase != 0) {
      written = filter_avx2(shape, history, filled, out, std::min<size_t>(room, shape.phases - cursor.phase), cursor);
    }
    if (cursor.phase == 0) {
      written += shape.phases == 2 ? up_blocks<2>(shape, history, filled, out + written, room - written, cursor)
                                   : up_blocks<3>(shape, history, filled, out + written, room - written, cursor);
    }
  } else if (whole_factor_down) {
    written = down_blocks(shape, history, filled, out, room, cursor);
  }
  written += filter_avx2(shape, history, filled, out + written, room - written, cursor);
  cursor_given = cursor;
  return written;
}

}  // namespace tavrin::media::detail
