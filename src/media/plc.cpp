// Plc: history keeping with the cross-fade out of a concealment, the pitch
// search (normalised autocorrelation with a preference for longer lags and a
// search for the true period among their divisors), and the generator that
// repeats the last period with junction smoothing, a falling gain and a
// final fade.
#include "media/plc.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace tavrin::media {
namespace {

__extension__ using Int128 = __int128;

constexpr uint32_t kShortestLag = 20;
constexpr int64_t kUnity = 32768;
constexpr int64_t kReciprocal480 = 8947849;  // 2^32 / 480, rounded

// 3x^2 - 2x^3 for x = w / 32768, in Q15.
int32_t smoothstep(int32_t w) {
  const int32_t t = (w * w) >> 15;
  const int32_t s = 3 * t - 2 * ((w * t) >> 15);
  return std::clamp<int32_t>(s, 0, 32768);
}

using util::saturate16;

// The linear gain of a sample `at` samples into the concealment, Q15.
int32_t gain_at(int64_t at) {
  const int64_t remaining = std::max<int64_t>(Plc::kConcealLimit - at, 0);
  return static_cast<int32_t>((remaining * kUnity * kReciprocal480) >> 32);
}

// The correlation of the analysis window with the window `lag` samples
// earlier, and the energy of that earlier window.
struct LagScore {
  int64_t correlation = 0;
  int64_t energy = 0;
  bool counts() const { return correlation > 0 && energy != 0; }
};

// a scores at least num/den of b: a.E^2 / a.A >= num/den * b.E^2 / b.A.
bool scores_at_least(const LagScore& a, const LagScore& b, int64_t num, int64_t den) {
  const Int128 left = Int128{den} * a.correlation * a.correlation * b.energy;
  const Int128 right = Int128{num} * b.correlation * b.correlation * a.energy;
  return left >= right;
}

bool scores_above(const LagScore& a, const LagScore& b) {
  const Int128 left = Int128{a.correlation} * a.correlation * b.energy;
  const Int128 right = Int128{b.correlation} * b.correlation * a.energy;
  return left > right;
}

class LagSearch {
 public:
  LagSearch(std::span<const int16_t> history, size_t window) : h_(history), window_(window) {}

  LagScore score(size_t lag) const {
    const size_t n = h_.size();
    LagScore s;
    for (size_t i = 0; i < window_; ++i) {
      const int64_t later = h_[n - window_ + i];
      const int64_t earlier = h_[n - window_ - lag + i];
      s.correlation += later * earlier;
      s.energy += earlier * earlier;
    }
    return s;
  }

  // Scans lags upward; a longer lag that scores at least 231/256 of the best
  // so far is preferred. Returns whether any lag counted.
  bool run(size_t shortest, size_t longest) {
    bool counted = false;
    for (size_t lag = shortest; lag <= longest; ++lag) {
      const LagScore s = score(lag);
      if (!s.counts()) continue;
      if (!counted || scores_above(s, best_)) {
        best_ = s;
        chosen_ = lag;
        counted = true;
      } else if (scores_at_least(s, best_, 231, 256)) {
        chosen_ = lag;
      }
    }
    if (!counted) chosen_ = longest;
    return counted;
  }

  size_t chosen() const { return chosen_; }

  // Whether one of the lags near lag / d scores nearly as well as the best.
  bool divides(size_t lag, size_t d) const {
    const size_t p = (lag + d / 2) / d;
    for (size_t candidate : {p - 1, p, p + 1}) {
      if (candidate < kShortestLag || candidate + window_ > h_.size()) continue;
      const LagScore s = score(candidate);
      if (s.counts() && scores_at_least(s, best_, 231, 256)) return true;
    }
    return false;
  }

 private:
  std::span<const int16_t> h_;
  size_t window_;
  LagScore best_;
  size_t chosen_ = 0;
};

}  // namespace

int16_t Plc::Generator::next() {
  if (count >= kConcealLimit) return 0;
  const int64_t x = pattern[position];
  int64_t y = 0;
  if (overlap >= 2 && position < overlap) {
    const auto w = static_cast<int32_t>(std::min<int64_t>(int64_t{position} * kUnity / (overlap - 1), kUnity));
    const int32_t s = smoothstep(w);
    const int64_t g = last_gain + ((int64_t{gain - last_gain} * s) >> 15);
    y = g * x + ((kUnity - s) * step * g) / kUnity;
  } else {
    y = int64_t{gain} * x;
  }
  int64_t fade = kUnity;
  if (count >= kConcealLimit - kFinalFade) {
    fade = smoothstep(static_cast<int32_t>(std::clamp<int64_t>((int64_t{kConcealLimit} - count) * 1024, 0, kUnity)));
  }
  const int16_t sample = saturate16((y * fade) >> 30);
  if (count < UINT32_MAX) ++count;
  if (++position == period) {
    position = 0;
    last_gain = gain;
    gain = gain_at(int64_t{count} + period / 2);
  }
  return sample;
}

void Plc::push(std::span<int16_t> samples) {
  const bool was_concealing = concealing_;
  concealing_ = false;
  const size_t k = samples.size();
  const size_t m = std::min(k, kHistoryLength);
  if (was_concealing && restart_) history_length_ = 0;
  const size_t keep = std::min(kHistoryLength - m, history_length_);
  std::copy(history_.begin() + static_cast<ptrdiff_t>(history_length_ - keep),
            history_.begin() + static_cast<ptrdiff_t>(history_length_), history_.begin());
  std::copy(samples.end() - static_cast<ptrdiff_t>(m), samples.end(), history_.begin() + static_cast<ptrdiff_t>(keep));
  history_length_ = keep + m;
  restart_ = false;

  if (!was_concealing || k < 2) return;
  const size_t f = std::min(k, kCrossFade);
  Generator concealment = generator_;
  for (size_t i = 0; i < f; ++i) {
    const int64_t y = concealment.next();
    const int32_t s = smoothstep(static_cast<int32_t>(std::min<int64_t>(int64_t(i) * kUnity / int64_t(f - 1), kUnity)));
    samples[i] = saturate16((int64_t{samples[i]} * s + (kUnity - s) * y) >> 15);
  }
}

uint32_t Plc::choose_period() {
  const size_t n = history_length_;
  const auto h = history();
  const size_t window = n < 180 ? 20 : n - 160;
  const size_t longest = n - window;  // 160 for a full history

  if (n >= 180) {
    LagSearch search(h, window);
    PlcPitch found{static_cast<uint32_t>(longest), 1};
    if (search.run(kShortestLag, longest)) {
      const size_t lag = search.chosen();
      found.lag = static_cast<uint32_t>(lag);
      if (lag >= 40) {
        for (size_t d = lag / 20; d >= 3; --d) {
          if (search.divides(lag, d)) {
            found.divisor = static_cast<uint32_t>(d);
            break;
          }
        }
        if (found.divisor == 1 && search.divides(lag, 2)) found.divisor = 2;
      }
    }
    pitch_ = found;
    return found.lag;
  }

  const auto plain = static_cast<uint32_t>(std::min(n, kMaxPeriod));
  if (pitch_) {
    for (uint32_t j = pitch_->divisor; j >= 1; --j) {
      const uint32_t candidate = (j * pitch_->lag + pitch_->divisor / 2) / pitch_->divisor;
      if (candidate >= kShortestLag && candidate < n) return candidate;
    }
    return plain;
  }
  if (n < 2 * kShortestLag) return plain;
  LagSearch search(h, window);
  search.run(kShortestLag, longest);
  return static_cast<uint32_t>(search.chosen());
}

PlcOutcome Plc::conceal(std::span<int16_t> out, bool restart) {
  if (concealing_) {
    const PlcOutcome outcome = generator_.count >= kConcealLimit ? PlcOutcome::Exhausted : PlcOutcome::Concealed;
    restart_ = restart_ || restart;
    for (auto& sample : out) sample = generator_.next();
    return outcome;
  }
  const size_t n = history_length_;
  const uint32_t period = n == 0 ? 0 : choose_period();
  if (n == 0 || period > n || period > kMaxPeriod) {
    std::fill(out.begin(), out.end(), int16_t{0});
    return PlcOutcome::NoHistory;
  }

  Generator g;
  std::copy_n(history_.begin() + static_cast<ptrdiff_t>(n - period), period, g.pattern.begin());
  g.period = period;
  g.step = n > period ? int32_t{history_[n - 1]} - history_[n - period - 1] : 0;
  g.overlap = std::min<uint32_t>(period / 2, kCrossFade);
  g.position = 0;
  g.count = 0;
  g.last_gain = static_cast<int32_t>(kUnity);
  g.gain = gain_at(period / 2);
  generator_ = g;
  concealing_ = true;
  restart_ = restart;
  for (auto& sample : out) sample = generator_.next();
  return PlcOutcome::Concealed;
}

}  // namespace tavrin::media
