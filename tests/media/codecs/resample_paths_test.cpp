// The resampler's filter loops: the portable loop and each vector loop this CPU
// can run give, for every rate pair, exactly the outputs of a plain model of
// the filter kept here (a 64-bit sum per output, the rounding written as its
// definition), on edge inputs cut into awkward blocks and on seeded random
// streams cut into random blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/resample.hpp"
#include "media/resample_path.hpp"
#include "support/seeded_draws.hpp"

namespace tavrin::media {
namespace {

using test_support::SeededDraws;

// The filter as first written: one output at a time from the history, the
// read position and phase moved by division, the history compacted after
// each pass. Uses the table of the resampler under test (its own tests pin
// the table).
class ModelResampler {
 public:
  explicit ModelResampler(const Resampler& r)
      : table_(r.table().begin(), r.table().end()),
        phases_(r.phases()),
        step_(r.step()),
        taps_(r.taps()),
        history_(r.taps() - 1 + 512) {
    reset();
  }

  void reset() {
    std::fill(history_.begin(), history_.end(), int16_t{0});
    held_ = (taps_ - 1) / 2;
    skip_ = 0;
    phase_ = 0;
  }

  std::vector<int16_t> process(std::span<const int16_t> input) {
    std::vector<int16_t> out;
    size_t at = 0;
    while (at < input.size()) {
      const size_t skipped = std::min(skip_, input.size() - at);
      skip_ -= skipped;
      at += skipped;
      const size_t copied = std::min(history_.size() - held_, input.size() - at);
      std::copy_n(input.begin() + static_cast<ptrdiff_t>(at), copied, history_.begin() + static_cast<ptrdiff_t>(held_));
      at += copied;
      const size_t filled = held_ + copied;
      size_t p = 0;
      while (filled >= taps_ && p + taps_ <= filled) {
        int64_t sum = 0;
        for (size_t k = 0; k < taps_; ++k) sum += int64_t{table_[size_t{phase_} * taps_ + k]} * history_[p + k];
        largest_sum_ = std::max(largest_sum_, std::abs(sum));
        if (sum > int64_t{INT32_MAX} - 16384 && sum <= INT32_MAX) ++sums_below_limit_;
        const int64_t rounded = sum >= 0 ? (sum + 16384) >> 15 : -((16384 - sum) >> 15);
        out.push_back(static_cast<int16_t>(std::clamp<int64_t>(rounded, -32768, 32767)));
        p += (phase_ + step_) / phases_;
        phase_ = (phase_ + step_) % phases_;
      }
      if (p < filled) {
        std::copy(history_.begin() + static_cast<ptrdiff_t>(p), history_.begin() + static_cast<ptrdiff_t>(filled),
                  history_.begin());
        held_ = filled - p;
      } else {
        held_ = 0;
        skip_ = p - filled;
      }
    }
    return out;
  }

  int64_t largest_sum() const { return largest_sum_; }
  // Sums within 16384 below 2^31, where adding the rounding's bias of 16384
  // passes the 32-bit range.
  size_t sums_below_limit() const { return sums_below_limit_; }

 private:
  std::vector<int16_t> table_;
  uint32_t phases_, step_, taps_;
  std::vector<int16_t> history_;
  size_t held_ = 0, skip_ = 0;
  uint32_t phase_ = 0;
  int64_t largest_sum_ = 0;
  size_t sums_below_limit_ = 0;
};

struct RatePair {
  uint32_t in, out;
};

// The codec rates both ways, other whole up-sampling factors, and pairs whose
// taps are no multiple of 16, whose phases are many, or whose down-sampling is
// the steepest allowed; then the whole down-sampling factors 4, 5 and 7 (at
// 7, a block longer than the history's room can use up its output room with
// input still to take in).
constexpr RatePair kPairs[] = {
    {8000, 48000},  {48000, 8000},  {8000, 16000}, {16000, 8000},  {16000, 48000}, {48000, 16000},
    {44100, 8000},  {8000, 44100},  {48000, 6000}, {11025, 48000}, {22050, 16000}, {32000, 24000},
    {48000, 44100}, {12000, 8000},  {8000, 32000}, {6000, 30000},  {48000, 12000}, {40000, 8000},
    {56000, 8000},
};

constexpr ResamplePath kPaths[] = {ResamplePath::Portable, ResamplePath::Sse41, ResamplePath::Avx2,
                                   ResamplePath::Avx512};

// A block of input ended by a reset() of the stream when `restart` is set.
struct Block {
  size_t length;
  bool restart = false;
};

// Runs the whole input through a resampler on the current path, block by
// block, with output room of exactly max_output().
std::vector<int16_t> run_library(Resampler& r, std::span<const int16_t> input, std::span<const Block> blocks) {
  std::vector<int16_t> out;
  size_t at = 0;
  for (const Block& b : blocks) {
    const size_t length = std::min(b.length, input.size() - at);
    std::vector<int16_t> piece(r.max_output(length));
    const auto n = r.process(input.subspan(at, length), piece);
    EXPECT_TRUE(n.has_value());
    if (n) out.insert(out.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(*n));
    at += length;
    if (b.restart) r.reset();
  }
  return out;
}

std::vector<int16_t> run_model(ModelResampler& m, std::span<const int16_t> input, std::span<const Block> blocks) {
  std::vector<int16_t> out;
  size_t at = 0;
  for (const Block& b : blocks) {
    const size_t length = std::min(b.length, input.size() - at);
    const auto piece = m.process(input.subspan(at, length));
    out.insert(out.end(), piece.begin(), piece.end());
    at += length;
    if (b.restart) m.reset();
  }
  return out;
}

// The first differing output, for the failure message.
std::string first_difference(std::span<const int16_t> got, std::span<const int16_t> want) {
  if (got.size() != want.size()) {
    return "lengths " + std::to_string(got.size()) + " and " + std::to_string(want.size());
  }
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin());
  if (g == got.end()) return "none";
  return "output " + std::to_string(g - got.begin()) + ": " + std::to_string(*g) + " instead of " + std::to_string(*w);
}

class ResamplerPaths : public testing::Test {
 protected:
  void SetUp() override {
    for (ResamplePath path : kPaths) {
      if (resample_path_supported(path)) {
        paths_.push_back(path);
      } else {
        std::printf("[ note     ] this CPU cannot run the %s loop; it is not compared\n", resample_path_name(path));
      }
    }
    original_ = resample_path();
  }
  void TearDown() override { set_resample_path(original_); }

  // Every supported path against the model on one input and one cutting,
  // each starting from a fresh copy of `fresh`.
  void expect_all_paths_match(const Resampler& fresh, std::span<const int16_t> input, std::span<const Block> blocks,
                              int64_t* largest_sum = nullptr, size_t* sums_below_limit = nullptr) {
    ModelResampler model(fresh);
    const auto want = run_model(model, input, blocks);
    if (largest_sum != nullptr) *largest_sum = std::max(*largest_sum, model.largest_sum());
    if (sums_below_limit != nullptr) *sums_below_limit += model.sums_below_limit();
    for (ResamplePath path : paths_) {
      ASSERT_TRUE(set_resample_path(path));
      Resampler r = fresh;
      const auto got = run_library(r, input, blocks);
      ASSERT_EQ(got, want) << resample_path_name(path) << " loop differs, " << first_difference(got, want);
    }
  }

  std::vector<ResamplePath> paths_;
  ResamplePath original_ = ResamplePath::Portable;
};

TEST_F(ResamplerPaths, ForcingAPathTakesEffectAndTheDefaultIsTheFastest) {
  ResamplePath fastest = ResamplePath::Portable;
  for (ResamplePath path : paths_) {
    ASSERT_TRUE(set_resample_path(path));
    EXPECT_EQ(resample_path(), path);
    fastest = path;
  }
  EXPECT_EQ(original_, fastest);
  for (ResamplePath path : kPaths) {
    if (!resample_path_supported(path)) {
      EXPECT_FALSE(set_resample_path(path)) << resample_path_name(path);
    }
  }
}

// Inputs chosen to break a vector loop: levels at both extremes, the extremes
// alternating (the largest pair products), lone impulses, silence, and for
// every phase a window whose signs follow the phase's coefficients, which
// drives the sum past 32 bits where the table allows it.
std::vector<std::pair<std::string, std::vector<int16_t>>> edge_inputs(const Resampler& r) {
  std::vector<std::pair<std::string, std::vector<int16_t>>> inputs;
  const size_t length = 1501;
  inputs.emplace_back("silence", std::vector<int16_t>(length, 0));
  inputs.emplace_back("full scale positive", std::vector<int16_t>(length, 32767));
  inputs.emplace_back("full scale negative", std::vector<int16_t>(length, -32768));
  std::vector<int16_t> alternating(length);
  for (size_t i = 0; i < length; ++i) alternating[i] = (i % 2 == 0) ? int16_t{32767} : int16_t{-32768};
  inputs.emplace_back("alternating extremes", alternating);
  std::vector<int16_t> pairs(length);
  for (size_t i = 0; i < length; ++i) pairs[i] = (i / 2 % 2 == 0) ? int16_t{-32768} : int16_t{32767};
  inputs.emplace_back("extremes in pairs", pairs);
  std::vector<int16_t> impulses(length, 0);
  for (size_t i = 0; i < length; i += 97) impulses[i] = (i / 97 % 2 == 0) ? int16_t{32767} : int16_t{-32768};
  impulses[0] = -32768;
  impulses[length - 1] = 32767;
  inputs.emplace_back("impulses", impulses);
  // Loud bursts of 150 samples between silences of 450, longer than any
  // filter's history: blocks of silence meet a history gone silent, and the
  // burst after one meets the silence before it.
  std::vector<int16_t> bursts(length, 0);
  for (size_t i = 0; i < length; ++i) {
    if (i % 600 < 150) bursts[i] = static_cast<int16_t>((i * 7919 % 65536) - 32768);
  }
  inputs.emplace_back("bursts between silences", bursts);

  // Each window of a phase's sign pattern is followed by zeros up to a length
  // of 1 mod step, so successive windows meet every read alignment.
  const size_t taps = r.taps();
  const size_t segment = (2 * taps / r.step() + 1) * r.step() + 1;
  for (int polarity : {1, -1}) {
    std::vector<int16_t> aligned;
    const bool few = r.phases() <= 8 && r.step() <= 8;
    for (uint32_t phase = 0; phase < (few ? r.phases() : 2); ++phase) {
      for (uint32_t shift = 0; shift < (few ? r.step() : 2); ++shift) {
        for (size_t k = 0; k < taps; ++k) {
          const bool positive = (r.table()[phase * taps + k] >= 0) == (polarity > 0);
          aligned.push_back(positive ? int16_t{32767} : int16_t{-32768});
        }
        aligned.resize(aligned.size() + segment - taps, 0);
      }
    }
    inputs.emplace_back(polarity > 0 ? "sign-aligned windows" : "sign-aligned windows inverted", aligned);
  }
  // The same placing of windows whose sum is just below 2^31 (within the
  // smallest tap of 2^31 - 8192): the largest taps at full scale with the
  // sign of the tap while they fit, then each smaller one as far as it goes.
  std::vector<int16_t> near_limit;
  const bool few = r.phases() <= 8 && r.step() <= 8;
  for (uint32_t phase = 0; phase < (few ? r.phases() : 2); ++phase) {
    const int16_t* c = r.table().data() + size_t{phase} * taps;
    std::vector<size_t> order(taps);
    for (size_t k = 0; k < taps; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return std::abs(c[a]) > std::abs(c[b]); });
    std::vector<int16_t> window(taps, 0);
    int64_t sum = 0;
    const int64_t target = int64_t{INT32_MAX} - 8192;
    for (const size_t k : order) {
      if (c[k] == 0) continue;
      const int64_t magnitude = std::min<int64_t>(32767, (target - sum) / std::abs(int64_t{c[k]}));
      window[k] = static_cast<int16_t>(c[k] > 0 ? magnitude : -magnitude);
      sum += int64_t{c[k]} * window[k];
    }
    for (uint32_t shift = 0; shift < (few ? r.step() : 2); ++shift) {
      near_limit.insert(near_limit.end(), window.begin(), window.end());
      near_limit.resize(near_limit.size() + segment - taps, 0);
    }
  }
  inputs.emplace_back("windows summing just below 2^31", near_limit);
  return inputs;
}

// Block cuttings: single samples, empty blocks between odd ones, one large
// block, 20 ms frames, and restarts of the stream between blocks.
std::vector<std::pair<std::string, std::vector<Block>>> cuttings(uint32_t in_rate, size_t length) {
  std::vector<std::pair<std::string, std::vector<Block>>> all;
  all.emplace_back("one block", std::vector<Block>{{length}});
  std::vector<Block> singles(std::min<size_t>(length, 700), Block{1});
  singles.push_back({length});
  all.emplace_back("single samples, then the rest", singles);
  std::vector<Block> odd;
  const size_t odd_lengths[] = {0, 1, 0, 3, 7, 0, 1, 13, 511, 0, 513, 1, 1027, 2};
  for (size_t at = 0, i = 0; at < length; ++i) {
    const size_t n = odd_lengths[i % std::size(odd_lengths)];
    odd.push_back({n});
    at += n;
  }
  all.emplace_back("odd lengths with empty blocks", odd);
  std::vector<Block> frames;
  for (size_t at = 0, i = 0; at < length; at += in_rate / 50, ++i) frames.push_back({in_rate / 50, i % 3 == 1});
  all.emplace_back("20 ms frames with restarts", frames);
  std::vector<Block> restarts;
  for (size_t at = 0, i = 0; at < length; ++i) {
    const size_t n = 1 + (i * 37) % 400;
    restarts.push_back({n, true});
    at += n;
  }
  all.emplace_back("a restart after every block", restarts);
  return all;
}

TEST_F(ResamplerPaths, EdgeInputsGiveTheModelsOutputsOnEveryPath) {
  for (const RatePair& pair : kPairs) {
    SCOPED_TRACE(testing::Message() << pair.in << " to " << pair.out);
    const auto r = Resampler::create(pair.in, pair.out);
    ASSERT_TRUE(r.has_value());
    int64_t largest_sum = 0;
    size_t sums_below_limit = 0;
    for (const auto& [input_name, input] : edge_inputs(*r)) {
      for (const auto& [cutting_name, blocks] : cuttings(pair.in, input.size())) {
        SCOPED_TRACE(input_name + ", " + cutting_name);
        expect_all_paths_match(*r, input, blocks, &largest_sum, &sums_below_limit);
        if (HasFatalFailure()) return;
      }
    }
    // Where the coefficients allow a sum beyond 32 bits, the sign-aligned
    // windows must have produced one, and the windows just below 2^31 sums
    // there, so the wide cases are really compared.
    int64_t widest_phase = 0;
    for (size_t start = 0; start < r->table().size(); start += r->taps()) {
      int64_t total = 0;
      for (size_t k = 0; k < r->taps(); ++k) total += std::abs(int64_t{r->table()[start + k]});
      widest_phase = std::max(widest_phase, total);
    }
    if (widest_phase * 32767 > INT32_MAX && r->phases() <= 8 && r->step() <= 8) {
      EXPECT_GT(largest_sum, int64_t{INT32_MAX});
      EXPECT_GT(sums_below_limit, 0u);
    }
  }
}

TEST_F(ResamplerPaths, SeededRandomStreamsGiveTheModelsOutputsOnEveryPath) {
  const uint64_t seed = SeededDraws::announce_seed(0x5a3b1e);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  SeededDraws draws(seed);
  std::vector<Resampler> fresh;
  for (const RatePair& pair : kPairs) fresh.push_back(*Resampler::create(pair.in, pair.out));
  size_t blocks_compared = 0;
  for (int stream = 0; stream < 600; ++stream) {
    const size_t pick = draws.below(std::size(kPairs));
    const RatePair& pair = kPairs[pick];
    SCOPED_TRACE(testing::Message() << "stream " << stream << ", " << pair.in << " to " << pair.out);
    // Loud noise, quiet noise, or noise clipped at the extremes.
    const size_t length = draws.between(0, 1400);
    const unsigned style = static_cast<unsigned>(draws.below(3));
    std::vector<int16_t> input(length);
    for (auto& v : input) {
      const auto raw = static_cast<int16_t>(draws.next());
      v = style == 0 ? raw : style == 1 ? static_cast<int16_t>(raw / 256) : (raw < 0 ? int16_t{-32768} : int16_t{32767});
    }
    std::vector<Block> blocks;
    for (size_t at = 0; at < length;) {
      const size_t n = draws.percent(10) ? 0 : draws.between(1, draws.percent(20) ? 1200 : 200);
      blocks.push_back({n, draws.percent(5)});
      at += n;
    }
    blocks_compared += blocks.size();
    expect_all_paths_match(fresh[pick], input, blocks);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(blocks_compared, 2000u);
}

}  // namespace
}  // namespace tavrin::media
