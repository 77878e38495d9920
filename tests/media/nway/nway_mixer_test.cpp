// The n-way mixer and its limiter: capacities, packet frames at 16 kHz,
// mix-minus (three members of constant level at 48 kHz, where no converter
// runs), a member alone against the record tap, two full-scale square waves
// through the limiter, the knee, talkers' hysteresis and order, stale names,
// a 16 kHz member hearing a 48 kHz one's tone through the converters, and
// the saturating sums (ticks of 20 ms); the limiters against their plain
// steps, alone, side by side and over differences on each filter path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "media/nway/limiter.hpp"
#include "media/nway/mix_into.hpp"
#include "media/nway/nway_mixer.hpp"
#include "media/resample_path.hpp"
#include "support/tone_measure.hpp"

namespace tavrin::media::nway {
namespace {

constexpr uint8_t k16k = 1;
constexpr uint8_t k48k = 3;

NwayMixer mixer(size_t capacity) {
  auto made = NwayMixer::create(capacity);
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

std::vector<int16_t> pop_all(NwayMixer& m, MemberKey key, size_t n) {
  std::vector<int16_t> out(n, 1234);
  EXPECT_EQ(*m.pop_output(key, out), n);
  return out;
}

TEST(NwayMixer, CapacitiesAndFrames) {
  EXPECT_EQ(NwayMixer::create(0).error(), (NwayError{NwayErrorKind::BadCapacity, 0}));
  EXPECT_EQ(NwayMixer::create(1025).error(), (NwayError{NwayErrorKind::BadCapacity, 1025}));
  EXPECT_EQ(NwayMixer::create(1024)->capacity(), 1024u);
  NwayMixer one = mixer(1);
  ASSERT_TRUE(one.add_member(320, k16k).has_value());
  EXPECT_EQ(one.add_member(320, k16k).error(), (NwayError{NwayErrorKind::Full, 1}));

  struct Row {
    size_t frame;
    bool accepted;
  };
  // 5, 10, 20, 40 and 60 ms at 16 kHz; 30 and 80 ms are no divisor nor two or three frames.
  const Row rows[] = {{80, true}, {160, true}, {320, true}, {640, true}, {960, true},
                      {480, false}, {1280, false}, {0, false}, {100, false}};
  NwayMixer m = mixer(16);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.frame);
    auto added = m.add_member(row.frame, k16k);
    EXPECT_EQ(added.has_value(), row.accepted);
    if (!row.accepted) {
      EXPECT_EQ(added.error(), (NwayError{NwayErrorKind::UnsupportedFrame, row.frame, k16k}));
    }
  }
  EXPECT_EQ(m.member_count(), 5u);
  EXPECT_EQ(m.add_member(160, 4).error().kind, NwayErrorKind::UnsupportedFrame);
}

TEST(NwayMixer, EachMemberHearsTheOthers) {
  NwayMixer m = mixer(4);
  const MemberKey a = *m.add_member(960, k48k), b = *m.add_member(960, k48k), c = *m.add_member(960, k48k);
  ASSERT_TRUE(m.start_record_tap(k48k).has_value());
  // Two ticks fill the output rings (a frame and a packet frame each).
  for (int tick = 0; tick < 2; ++tick) {
    ASSERT_TRUE(m.push_input(a, std::vector<int16_t>(960, 1000)).has_value());
    ASSERT_TRUE(m.push_input(b, std::vector<int16_t>(960, 2000)).has_value());
    ASSERT_TRUE(m.push_input(c, std::vector<int16_t>(960, 4000)).has_value());
    m.tick();
  }
  EXPECT_EQ(*m.output_pending(a), 2u * 960);
  struct Row {
    MemberKey key;
    int16_t hears;
  };
  for (const Row& row : {Row{a, 6000}, Row{b, 5000}, Row{c, 3000}}) {
    const auto heard = pop_all(m, row.key, 1920);
    EXPECT_TRUE(std::all_of(heard.begin(), heard.end(), [&](int16_t s) { return s == row.hears; })) << row.hears;
  }
  std::vector<int16_t> tap(3000, 1234);
  ASSERT_EQ(m.pop_record(tap), 1920u);
  EXPECT_TRUE(std::all_of(tap.begin(), tap.begin() + 1920, [](int16_t s) { return s == 7000; }));
  // Input muted: nobody hears the member; output muted: it hears nothing.
  ASSERT_TRUE(m.set_muted_input(c, true).has_value());
  ASSERT_TRUE(m.set_muted_output(a, true).has_value());
  EXPECT_EQ(*m.member_settings(c), (MemberSettings{.muted_input = true}));
  ASSERT_TRUE(m.push_input(a, std::vector<int16_t>(960, 1000)).has_value());
  ASSERT_TRUE(m.push_input(b, std::vector<int16_t>(960, 2000)).has_value());
  ASSERT_TRUE(m.push_input(c, std::vector<int16_t>(960, 4000)).has_value());
  m.tick();
  EXPECT_EQ(pop_all(m, a, 960)[500], 0);
  EXPECT_EQ(pop_all(m, b, 960)[500], 1000);
  EXPECT_EQ(pop_all(m, c, 960)[500], 3000);
  // Gains in Q15: a half of b's 2000 reaches c.
  ASSERT_TRUE(m.set_gain_input(b, 16384).has_value());
  ASSERT_TRUE(m.set_gain_output(c, 65536).has_value());
  ASSERT_TRUE(m.push_input(a, std::vector<int16_t>(960, 1000)).has_value());
  ASSERT_TRUE(m.push_input(b, std::vector<int16_t>(960, 2000)).has_value());
  m.tick();
  EXPECT_EQ(pop_all(m, c, 960)[500], 2 * (1000 + 1000));
}

TEST(NwayMixer, AloneHearsSilenceWhileTheTapHearsIt) {
  NwayMixer m = mixer(2);
  const MemberKey only = *m.add_member(960, k48k);
  ASSERT_TRUE(m.start_record_tap(k48k).has_value());
  const auto tone = test::tone(960, 1000, 8000, 48000);
  ASSERT_TRUE(m.push_input(only, tone).has_value());
  m.tick();
  const auto heard = pop_all(m, only, 960);
  EXPECT_TRUE(std::all_of(heard.begin(), heard.end(), [](int16_t s) { return s == 0; }));
  std::vector<int16_t> tap(960);
  ASSERT_EQ(m.pop_record(tap), 960u);
  EXPECT_EQ(tap, tone) << "below the knee the tap's limiter changes nothing";
  m.stop_record_tap();
  EXPECT_EQ(m.pop_record(tap), 0u);
}

TEST(NwayMixer, LimiterKnee) {
  struct Row {
    int32_t in;
    int16_t out;
  };
  // A fresh envelope stays below 24576 x 256 after one sample of up to
  // 2^31 / 4096, so these show the knee alone (worked by hand:
  // 24576 + 8191 (m - 24576) / (m - 16385)).
  const Row rows[] = {{0, 0}, {1000, 1000}, {-24576, -24576}, {24577, 24576}, {32767, 28671}, {-32767, -28671},
                      {100000, 31964}, {2147483647, 32709}, {-2147483647 - 1, -32709}};
  for (const Row& row : rows) {
    Limiter limiter;
    EXPECT_EQ(limiter.process(row.in), row.out) << row.in;
  }
}

// The limiter's steps written out plainly, with 64-bit integer division: the
// reference for long runs of loud and quiet samples.
struct PlainLimiter {
  uint64_t envelope = 0;
  int16_t process(int32_t x) {
    const uint64_t target = static_cast<uint64_t>(std::abs(int64_t{x})) * 256;
    if (envelope < target) {
      envelope += (target - envelope + 47) / 48;
    } else {
      envelope -= (envelope - target) / 3840;
    }
    int64_t v = x;
    if (envelope > 6291456) v = v * 6291456 / static_cast<int64_t>(envelope);
    const int64_t m = std::abs(v);
    if (m >= 24577) v = (v < 0 ? -1 : 1) * (24576 + (8191 * (m - 24576)) / (m - 16385));
    return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
  }
};

TEST(NwayMixer, LimiterFollowsItsEnvelope) {
  // 200000 samples from a fixed generator, bursts of up to 2^31 between quiet
  // stretches, through both.
  Limiter limiter;
  PlainLimiter plain;
  uint64_t state = 0x9E3779B97F4A7C15ull;
  size_t differing = 0, scaled = 0;
  for (int i = 0; i < 200000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const int shift = (i / 5000) % 2 == 0 ? static_cast<int>((state >> 59) & 31) : 8;
    const auto x = static_cast<int32_t>(static_cast<int64_t>(static_cast<int32_t>(state >> 32)) >> shift);
    if (limiter.envelope() > Limiter::kCeiling) ++scaled;
    differing += limiter.process(x) != plain.process(x) ? 1 : 0;
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_GT(scaled, 50000u) << "the loud stretches ran above the ceiling";
}

TEST(NwayMixer, LimitersTogetherMatchEachAlone) {
  // One to nine limiters over blocks of 1 to 961 samples, through
  // limit_together and process_block on each filter path the machine runs
  // (the AVX2 one turns on the limiters' vector loop), against the plain
  // steps: each lane its own stretch of the generator, loud bursts of up to
  // 2^31 (and -2^31) between quiet ones, with the envelopes carried on from
  // block to block.
  struct Row {
    size_t lanes;
    size_t length;
  };
  const Row rows[] = {{1, 960}, {4, 960}, {2, 1}, {3, 7}, {5, 239}, {4, 241}, {9, 961}, {1, 480}};
  const ResamplePath chosen = resample_path();
  size_t compared = 0, scaled = 0, paths = 0;
  for (const ResamplePath path : {ResamplePath::Portable, ResamplePath::Avx2, ResamplePath::Avx512}) {
    if (!set_resample_path(path)) continue;
    ++paths;
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << resample_path_name(path) << ": " << row.lanes << " x " << row.length);
      std::vector<Limiter> limiters(row.lanes);
      std::vector<PlainLimiter> plain(row.lanes);
      std::vector<std::vector<int32_t>> in(row.lanes, std::vector<int32_t>(row.length));
      std::vector<std::vector<int16_t>> out(row.lanes, std::vector<int16_t>(row.length));
      uint64_t state = 0x2545F4914F6CDD1Dull + row.lanes;
      for (int block = 0; block < 12; ++block) {
        std::vector<Limiter*> l;
        std::vector<const int32_t*> i;
        std::vector<int16_t*> o;
        for (size_t k = 0; k < row.lanes; ++k) {
          for (int32_t& x : in[k]) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const int shift = block % 3 == 2 ? 12 : static_cast<int>((state >> 59) & 15);
            x = static_cast<int32_t>(static_cast<int64_t>(static_cast<int32_t>(state >> 32)) >> shift);
            if ((state & 0xfff) == 7) x = -2147483647 - 1;
          }
          l.push_back(&limiters[k]);
          i.push_back(in[k].data());
          o.push_back(out[k].data());
        }
        if (block % 4 == 3) {
          for (size_t k = 0; k < row.lanes; ++k) limiters[k].process_block(in[k], out[k]);
        } else {
          limit_together(l, i, o, row.length);
        }
        for (size_t k = 0; k < row.lanes; ++k) {
          for (size_t n = 0; n < row.length; ++n) {
            if (plain[k].envelope > Limiter::kCeiling) ++scaled;
            ASSERT_EQ(out[k][n], plain[k].process(in[k][n])) << "lane " << k << ", block " << block << ", sample " << n;
            ++compared;
          }
          ASSERT_EQ(limiters[k].envelope(), plain[k].envelope) << "lane " << k;
        }
      }
    }
  }
  ASSERT_TRUE(set_resample_path(chosen));
  EXPECT_EQ(compared, paths * 12 * (960 + 4 * 960 + 2 + 21 + 5 * 239 + 4 * 241 + 9 * 961 + 480));
  EXPECT_GT(scaled, compared / 4) << "the loud stretches ran above the ceiling";
}

// b^-1 mod m by Euclid's algorithm, for b coprime to m below 2^40 (every
// step stays below m in magnitude).
uint64_t inverse_mod(uint64_t b, uint64_t m) {
  int64_t t = 0, next = 1, r = static_cast<int64_t>(m), next_r = static_cast<int64_t>(b % m);
  while (next_r != 0) {
    const int64_t q = r / next_r;
    t = std::exchange(next, t - q * next);
    r = std::exchange(next_r, r - q * next_r);
  }
  return static_cast<uint64_t>(t < 0 ? t + static_cast<int64_t>(m) : t);
}

// An envelope from which the sample x takes the envelope to e in one step
// (attack from below when x x 256 is above e, release from above
// otherwise), found by search; none when no start near e does.
std::optional<uint64_t> start_one_step_short(int32_t x, uint64_t e) {
  const uint64_t target = static_cast<uint64_t>(std::abs(int64_t{x})) * 256;
  for (uint64_t start = target > e ? (48 * e - target) / 47 - 64 : e; start < e + 64 + (target > e ? 0 : e / 3000); ++start) {
    PlainLimiter plain{start};
    plain.process(x);
    if (plain.envelope == e) return start;
  }
  return std::nullopt;
}

// x and the envelope E chosen so that x x 6291456 + 1 is a multiple of E (the
// quotient falls 1/E short of a whole number) with the product above 2^53
// (where the double's spacing passes 1/E), each with an envelope one step
// of the attack or release short of E, found by search: 24 cases where the
// quotient one too large would change the sample.
struct ScalingCase {
  int32_t x;
  uint64_t start;
};

std::vector<ScalingCase> scaling_cases_that_round_up(size_t& searched) {
  using Case = ScalingCase;
  std::vector<Case> cases;
  uint64_t state = 12345;
  searched = 0;
  while (cases.size() < 24 && searched < 4000000) {
    ++searched;
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t e = (6291457 + (state >> 25) % ((1ull << 39) - 6291457)) | 1;
    if (e % 3 == 0) continue;
    const uint64_t residue = (e - inverse_mod(3ull << 21, e)) % e;
    const uint64_t low = (1ull << 32) / 3 + 1;
    const uint64_t x = residue + (residue >= low ? 0 : (low - residue + e - 1) / e * e);
    if (x >= (1ull << 31)) continue;
    const uint64_t product = x * 6291456;
    EXPECT_EQ(product % e, e - 1);
    const auto rounded = static_cast<uint64_t>(static_cast<double>(product) / static_cast<double>(e));
    if (rounded == product / e) continue;
    // Only where the one too many would show in the sample after the knee.
    const auto bend = [](uint64_t m) { return m < 24577 ? m : 24576 + 8191 * (m - 24576) / (m - 16385); };
    if (bend(product / e) == bend(rounded)) continue;
    if (const auto start = start_one_step_short(static_cast<int32_t>(x), e)) {
      cases.push_back(Case{static_cast<int32_t>(x), *start});
    }
  }
  return cases;
}

TEST(NwayMixer, LimiterScalingWhereTheDoubleQuotientRoundsUp) {
  // The scaling x x 6291456 / envelope rounds, as a double, up to the next
  // whole number when the true quotient lies just below it: x and the
  // envelope E are chosen so that x x 6291456 + 1 is a multiple of E (the
  // quotient falls 1/E short of a whole number) with the product above
  // 2^53 (where the double's spacing passes 1/E). Each case starts from an
  // envelope one step of the attack or release below or above E, found by
  // search, and must give the plain steps' sample, negated too, alone and
  // four limiters together, on each filter path. Only cases where the
  // quotient one too large changes the sample count.
  size_t searched = 0;
  const std::vector<ScalingCase> cases = scaling_cases_that_round_up(searched);
  using Case = ScalingCase;
  ASSERT_EQ(cases.size(), 24u) << "after " << searched << " tries";

  const ResamplePath chosen = resample_path();
  size_t checked = 0;
  for (const ResamplePath path : {ResamplePath::Portable, ResamplePath::Avx2, ResamplePath::Avx512}) {
    if (!set_resample_path(path)) continue;
    for (const Case& c : cases) {
      for (const int32_t x : {c.x, -c.x}) {
        SCOPED_TRACE(testing::Message() << resample_path_name(path) << ": " << x << " from " << c.start);
        PlainLimiter plain{c.start};
        const int16_t expected = plain.process(x);
        Limiter alone;
        alone.set_envelope(c.start);
        EXPECT_EQ(alone.process(x), expected);
        // Four lanes of five samples, the case first in each.
        std::vector<Limiter> four(4);
        std::vector<std::vector<int32_t>> in(4, std::vector<int32_t>{x, 0, 0, 0, 0});
        std::vector<std::vector<int16_t>> out(4, std::vector<int16_t>(5));
        std::vector<Limiter*> l;
        std::vector<const int32_t*> i;
        std::vector<int16_t*> o;
        for (size_t k = 0; k < 4; ++k) {
          four[k].set_envelope(c.start);
          l.push_back(&four[k]);
          i.push_back(in[k].data());
          o.push_back(out[k].data());
        }
        limit_together(l, i, o, 5);
        for (size_t k = 0; k < 4; ++k) EXPECT_EQ(out[k][0], expected) << "lane " << k;
        ++checked;
      }
    }
  }
  ASSERT_TRUE(set_resample_path(chosen));
  EXPECT_GE(checked, 48u);
}

TEST(NwayMixer, EightLimitersTogetherOnHardCases) {
  // Groups of eight limiters over 40 samples (two whole steps of sixteen of
  // the vector loops and a tail) on each filter path, against the plain
  // steps: in the first six groups each lane starts one step short of a
  // scaling case (above, negated too) and goes on with loud samples from a
  // fixed generator; in the last two the envelopes start at the largest
  // the AVX-512 loop takes (2^40 - 1) and at 2^40, which sends the group to
  // the other loops, both releasing onto -2^31 and onto zero.
  size_t searched = 0;
  const std::vector<ScalingCase> cases = scaling_cases_that_round_up(searched);
  ASSERT_EQ(cases.size(), 24u) << "after " << searched << " tries";
  std::vector<std::vector<std::pair<uint64_t, int32_t>>> groups;  // start and first sample of each lane
  for (size_t at = 0; at < 2 * cases.size(); at += 8) {
    groups.emplace_back();
    for (size_t k = at; k < at + 8; ++k) {
      const ScalingCase& c = cases[k / 2];
      groups.back().emplace_back(c.start, k % 2 == 0 ? c.x : -c.x);
    }
  }
  for (const uint64_t start : {(uint64_t{1} << 40) - 1, uint64_t{1} << 40}) {
    groups.emplace_back();
    for (size_t k = 0; k < 8; ++k) groups.back().emplace_back(start - k, k % 2 == 0 ? -2147483647 - 1 : 0);
  }

  const ResamplePath chosen = resample_path();
  constexpr size_t kLength = 40;
  size_t compared = 0, paths = 0;
  for (const ResamplePath path : {ResamplePath::Portable, ResamplePath::Avx2, ResamplePath::Avx512}) {
    if (!set_resample_path(path)) continue;
    ++paths;
    uint64_t state = 0x6a09e667f3bcc909ull;
    for (size_t g = 0; g < groups.size(); ++g) {
      std::vector<Limiter> limiters(8);
      std::vector<PlainLimiter> plain(8);
      std::vector<std::vector<int32_t>> in(8, std::vector<int32_t>(kLength));
      std::vector<std::vector<int16_t>> out(8, std::vector<int16_t>(kLength));
      std::vector<Limiter*> l;
      std::vector<const int32_t*> i;
      std::vector<int16_t*> o;
      for (size_t k = 0; k < 8; ++k) {
        limiters[k].set_envelope(groups[g][k].first);
        plain[k].envelope = groups[g][k].first;
        in[k][0] = groups[g][k].second;
        for (size_t n = 1; n < kLength; ++n) {
          state = state * 6364136223846793005ull + 1442695040888963407ull;
          in[k][n] = g + 2 < groups.size() ? static_cast<int32_t>(state >> 32) : in[k][0];
        }
        l.push_back(&limiters[k]);
        i.push_back(in[k].data());
        o.push_back(out[k].data());
      }
      limit_together(l, i, o, kLength);
      for (size_t k = 0; k < 8; ++k) {
        for (size_t n = 0; n < kLength; ++n) {
          ASSERT_EQ(out[k][n], plain[k].process(in[k][n]))
              << resample_path_name(path) << ": group " << g << ", lane " << k << ", sample " << n;
          ++compared;
        }
        ASSERT_EQ(limiters[k].envelope(), plain[k].envelope) << resample_path_name(path) << ": group " << g;
      }
    }
  }
  ASSERT_TRUE(set_resample_path(chosen));
  EXPECT_EQ(compared, paths * 8 * 8 * kLength);
}

// Each case (a start and a sample; a multiple of eight of them) goes first
// in one lane of eight limiters over 16 samples (one step of the vector
// loops), on each filter path, against the plain steps; counts the samples
// compared and the paths run.
void compare_first_samples(const std::vector<std::pair<uint64_t, int32_t>>& cases, size_t& compared, size_t& paths) {
  const ResamplePath chosen = resample_path();
  for (const ResamplePath path : {ResamplePath::Portable, ResamplePath::Avx2, ResamplePath::Avx512}) {
    if (!set_resample_path(path)) continue;
    ++paths;
    for (size_t at = 0; at < cases.size(); at += 8) {
      std::vector<Limiter> limiters(8);
      std::vector<std::vector<int32_t>> in(8, std::vector<int32_t>(16));
      std::vector<std::vector<int16_t>> out(8, std::vector<int16_t>(16));
      std::vector<Limiter*> l;
      std::vector<const int32_t*> i;
      std::vector<int16_t*> o;
      for (size_t k = 0; k < 8; ++k) {
        limiters[k].set_envelope(cases[at + k].first);
        in[k][0] = cases[at + k].second;
        l.push_back(&limiters[k]);
        i.push_back(in[k].data());
        o.push_back(out[k].data());
      }
      limit_together(l, i, o, 16);
      for (size_t k = 0; k < 8; ++k) {
        PlainLimiter plain{cases[at + k].first};
        for (size_t n = 0; n < 16; ++n) {
          ASSERT_EQ(out[k][n], plain.process(in[k][n]))
              << resample_path_name(path) << ": " << in[k][0] << " from " << cases[at + k].first << ", sample " << n;
          ++compared;
        }
      }
    }
  }
  ASSERT_TRUE(set_resample_path(chosen));
}

TEST(NwayMixer, LimiterQuotientsAtAndJustAboveWholeNumbers) {
  // Where a quotient is a whole number, or lies just above one, an estimate
  // a little short of it truncates one too low. Scaling: x x 6291456 / E
  // equal to a whole q from 24577 to 2^20 (E = x x 6291456 / q, reached in
  // one step from a start found by search). Knee: a fresh limiter given
  // m = u + 16385 (at most 1179648, so the first envelope stays below the
  // ceiling), where 8191 (m - 24576) / (m - 16385) = 8191 - 8191^2 / u lies
  // less than 2^-15 above a whole number. Each case, negated too, goes first
  // in one lane of eight limiters over 16 samples (one step of the vector
  // loops), on each filter path, against the plain steps.
  std::vector<std::pair<uint64_t, int32_t>> cases;  // start and sample
  uint64_t state = 0xbb67ae8584caa73bull;
  size_t scaling = 0;
  while (scaling < 24) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t q = 24577 + (state >> 33) % ((1u << 20) - 24577);
    const uint64_t x = (1u << 24) + (state & 0x7fffffff) % ((1u << 31) - (1u << 24));
    if (x * 6291456 % q != 0 || x * 6291456 / q <= 6291456 || x * 6291456 / q >= (1ull << 39)) continue;
    const auto start = start_one_step_short(static_cast<int32_t>(x), x * 6291456 / q);
    if (!start) continue;
    for (const int64_t sign : {1, -1}) cases.emplace_back(*start, static_cast<int32_t>(sign * static_cast<int64_t>(x)));
    ++scaling;
  }
  size_t knee = 0;
  for (uint64_t u = 8192; u + 16385 <= 1179648; ++u) {
    const uint64_t short_of_whole = (u - 67092481 % u) % u;  // (8191 (u - 8191)) mod u
    if (short_of_whole == 0 || short_of_whole * 32768 >= u) continue;
    for (const int32_t sign : {1, -1}) cases.emplace_back(0, sign * static_cast<int32_t>(u + 16385));
    ++knee;
  }
  EXPECT_GE(knee, 8u);
  while (cases.size() % 8 != 0) cases.emplace_back(0, 0);

  size_t compared = 0, paths = 0;
  compare_first_samples(cases, compared, paths);
  if (HasFatalFailure()) return;
  EXPECT_EQ(compared, paths * 16 * cases.size());
  EXPECT_EQ(cases.size(), (2 * (24 + knee) + 7) / 8 * 8);
}

TEST(NwayMixer, LimiterLargeQuotientsWhereTheKneeSteps) {
  // Quotients of 2^17 and more, where an estimate of the scaling with too
  // few bits is off by more than its margin: x x 6291456 / E equal to a
  // whole m at which the knee's value steps up by one (m = ceil(8191^2 / d)
  // + 16385 for d from 58 to 511, so m from about 2^17 to 48 x 24576, the
  // largest quotient a step can leave), with E = t x 6291456 for t drawn
  // from 2 up (x = m t below 2^31), so that a quotient one short changes
  // the sample. Each case, negated too, starts one step of the attack short
  // of E and goes first in one lane of eight limiters over 16 samples, on
  // each filter path, against the plain steps.
  const auto bend = [](uint64_t m) { return 24576 + 8191 * (m - 24576) / (m - 16385); };
  std::vector<std::pair<uint64_t, int32_t>> cases;  // start and sample
  uint64_t state = 0x3c6ef372fe94f82bull;
  size_t searched = 0, stepping = 0;
  for (uint64_t d = 58; d < 512; d += 3) {
    const uint64_t m = (67092481 + d - 1) / d + 16385;
    ++searched;
    if (bend(m) == bend(m - 1)) continue;
    ++stepping;
    for (int draw = 0; draw < 2; ++draw) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const uint64_t t = 2 + (state >> 33) % ((uint64_t{1} << 31) / m - 2);
      const uint64_t x = m * t, e = t * 6291456;
      const auto start = start_one_step_short(static_cast<int32_t>(x), e);
      if (!start) continue;
      for (const int64_t sign : {1, -1}) cases.emplace_back(*start, static_cast<int32_t>(sign * static_cast<int64_t>(x)));
    }
  }
  EXPECT_EQ(stepping, searched);
  EXPECT_GE(cases.size(), 500u);
  while (cases.size() % 8 != 0) cases.emplace_back(0, 0);

  size_t compared = 0, paths = 0;
  compare_first_samples(cases, compared, paths);
  if (HasFatalFailure()) return;
  EXPECT_EQ(compared, paths * 16 * cases.size());
}

TEST(NwayMixer, SixteenLimitersOnMixesOfEveryLevel) {
  // Sixteen limiters side by side over 40 blocks of 960 samples (one tick's
  // mix each), on each filter path, against the plain steps, outputs and
  // envelopes: each lane draws per block one of the levels below, so that
  // the envelopes sit below the ceiling, above it below 2^30 (where the
  // AVX-512 loop scales and bends sixteen lanes at once in single
  // precision), and between 2^30 and 2^31 (where it scales eight at a time
  // in doubles), with loud onsets, silence and samples held at the top of a
  // level.
  struct Level {
    int bits;     // magnitudes below 2^bits
    bool onset;   // quiet for the first half of the block
    bool held;    // every sample at the top of the level, signs alternating
  };
  constexpr Level kLevels[] = {{0, false, false},  {12, false, false}, {16, false, false}, {19, false, false},
                               {20, true, false},  {21, false, false}, {22, false, false}, {22, true, false},
                               {21, false, true},  {22, false, true},  {23, false, true},  {20, false, false}};
  constexpr size_t kLanes = 16, kBlocks = 40, kLength = 960;
  const ResamplePath chosen = resample_path();
  size_t compared = 0, paths = 0, single = 0, wide = 0, bent = 0;
  for (const ResamplePath path : {ResamplePath::Portable, ResamplePath::Avx2, ResamplePath::Avx512}) {
    if (!set_resample_path(path)) continue;
    ++paths;
    std::vector<Limiter> limiters(kLanes);
    std::vector<PlainLimiter> plain(kLanes);
    std::vector<std::vector<int32_t>> in(kLanes, std::vector<int32_t>(kLength));
    std::vector<std::vector<int16_t>> out(kLanes, std::vector<int16_t>(kLength));
    uint64_t state = 0x510e527fade682d1ull;
    for (size_t block = 0; block < kBlocks; ++block) {
      std::vector<Limiter*> l;
      std::vector<const int32_t*> i;
      std::vector<int16_t*> o;
      for (size_t k = 0; k < kLanes; ++k) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const Level& level = kLevels[(state >> 40) % std::size(kLevels)];
        for (size_t n = 0; n < kLength; ++n) {
          state = state * 6364136223846793005ull + 1442695040888963407ull;
          const int64_t top = (int64_t{1} << level.bits) - 1;
          int64_t x = level.held ? (n % 2 == 0 ? top : -top)
                                 : static_cast<int64_t>(state >> 33) % (top + 1) * ((state >> 32) % 2 == 0 ? 1 : -1);
          if (level.onset && n < kLength / 2) x /= 4096;
          in[k][n] = static_cast<int32_t>(x);
        }
        l.push_back(&limiters[k]);
        i.push_back(in[k].data());
        o.push_back(out[k].data());
      }
      limit_together(l, i, o, kLength);
      for (size_t k = 0; k < kLanes; ++k) {
        for (size_t n = 0; n < kLength; ++n) {
          const int16_t expected = plain[k].process(in[k][n]);
          const uint64_t e = plain[k].envelope;
          if (e > Limiter::kCeiling && e < (uint64_t{1} << 30)) ++single;
          if (e >= (uint64_t{1} << 30)) ++wide;
          if (std::abs(expected) > 24576) ++bent;
          ASSERT_EQ(out[k][n], expected)
              << resample_path_name(path) << ": lane " << k << ", block " << block << ", sample " << n;
          ++compared;
        }
        ASSERT_EQ(limiters[k].envelope(), plain[k].envelope) << resample_path_name(path) << ": lane " << k;
      }
    }
  }
  ASSERT_TRUE(set_resample_path(chosen));
  EXPECT_EQ(compared, paths * kLanes * kBlocks * kLength);
  EXPECT_GT(single, compared / 2) << "envelopes above the ceiling and below 2^30";
  EXPECT_GT(wide, compared / 10) << "envelopes of 2^30 and more";
  EXPECT_GT(bent, compared / 50) << "samples through the knee";
}

// run(path) on each filter path the machine runs, the path in force put
// back after; returns their count.
template <typename Run>
size_t on_each_path(Run run) {
  const ResamplePath chosen = resample_path();
  size_t paths = 0;
  for (const ResamplePath path : {ResamplePath::Portable, ResamplePath::Avx2, ResamplePath::Avx512}) {
    if (!set_resample_path(path)) continue;
    ++paths;
    run(path);
  }
  EXPECT_TRUE(set_resample_path(chosen));
  return paths;
}

TEST(NwayMixer, LimitedDifferencesMatchTheDifferencesLimited) {
  // limit_differences over in - less against the plain steps over the
  // differences, on each filter path, outputs and envelopes carried over 12
  // blocks: per block each lane draws a level of difference (silence from a
  // loud pair included, magnitudes up to 2^31 - 1 and -2^31, loud onsets)
  // and a subtrahend that keeps in inside the 32-bit range; lane counts
  // across the groups of sixteen and lengths past a multiple of 16, and one
  // row whose first envelope starts at 2^41 (beyond the AVX-512 loop).
  struct Row {
    size_t lanes;
    size_t length;
    bool wide_start;
  };
  const Row rows[] = {{16, 960, false}, {20, 960, false}, {7, 961, false}, {3, 5, false}, {9, 241, true}};
  constexpr int kBits[] = {0, 12, 18, 21, 22, 25, 31};
  size_t compared = 0, silent_pairs = 0, bent = 0;
  const size_t paths = on_each_path([&](ResamplePath path) {
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << resample_path_name(path) << ": " << row.lanes << " x " << row.length);
      std::vector<PlainLimiter> plain(row.lanes);
      std::vector<Limiter> limiters(row.lanes);
      if (row.wide_start) {
        limiters[0].set_envelope(uint64_t{1} << 41);
        plain[0].envelope = uint64_t{1} << 41;
      }
      std::vector<std::vector<int32_t>> in(row.lanes, std::vector<int32_t>(row.length));
      std::vector<std::vector<int32_t>> less(row.lanes, std::vector<int32_t>(row.length));
      std::vector<std::vector<int16_t>> out(row.lanes, std::vector<int16_t>(row.length));
      uint64_t state = 0x6a09e667f3bcc908ull + row.lanes;
      const auto next = [&state] { return state = state * 6364136223846793005ull + 1442695040888963407ull; };
      for (int block = 0; block < 12; ++block) {
        std::vector<Limiter*> l;
        std::vector<const int32_t*> i, s;
        std::vector<int16_t*> o;
        for (size_t k = 0; k < row.lanes; ++k) {
          const int bits = kBits[(next() >> 40) % std::size(kBits)];
          const bool onset = (state >> 20) % 4 == 0;
          for (size_t n = 0; n < row.length; ++n) {
            const int64_t top = (int64_t{1} << bits) - 1;
            int64_t d = static_cast<int64_t>(next() >> 33) % (top + 1) * ((state >> 32) % 2 == 0 ? 1 : -1);
            if ((state & 0x3ff) == 5) d = bits == 31 ? -top - 1 : top;
            if (onset && n < row.length / 2) d /= 4096;
            int64_t sub = static_cast<int32_t>(next() >> 32) >> (state % 3 == 0 ? 0 : 8);
            if (d + sub > INT32_MAX || d + sub < INT32_MIN) sub = 0;
            if (d == 0 && sub != 0) ++silent_pairs;
            less[k][n] = static_cast<int32_t>(sub);
            in[k][n] = static_cast<int32_t>(d + sub);
          }
          l.push_back(&limiters[k]);
          i.push_back(in[k].data());
          s.push_back(less[k].data());
          o.push_back(out[k].data());
        }
        limit_differences(l, i, s, o, row.length);
        for (size_t k = 0; k < row.lanes; ++k) {
          for (size_t n = 0; n < row.length; ++n) {
            const int16_t expected = plain[k].process(static_cast<int32_t>(int64_t{in[k][n]} - less[k][n]));
            if (std::abs(expected) > 24576) ++bent;
            ASSERT_EQ(out[k][n], expected) << "lane " << k << ", block " << block << ", sample " << n;
            ++compared;
          }
          ASSERT_EQ(limiters[k].envelope(), plain[k].envelope) << "lane " << k << ", block " << block;
        }
      }
    }
  });
  if (HasFatalFailure()) return;
  EXPECT_EQ(compared, paths * 12 * (16 * 960 + 20 * 960 + 7 * 961 + 3 * 5 + 9 * 241));
  EXPECT_GT(silent_pairs, compared / 20) << "silence heard from a loud pair";
  EXPECT_GT(bent, compared / 100) << "samples through the knee";
}

TEST(NwayMixer, BusSaturates) {
  // Gains of 2^30 (32768 times): each 30000 contributes 983040000, three of
  // them pass 2^31 - 1, where the bus stops. A silent fourth member hears
  // the saturated bus, the first one the bus less its own part.
  NwayMixer m = mixer(4);
  std::vector<MemberKey> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(*m.add_member(960, k48k));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m.set_gain_input(keys[i], 1 << 30).has_value());
    ASSERT_TRUE(m.push_input(keys[i], std::vector<int16_t>(960, 30000)).has_value());
  }
  m.tick();
  const auto expected = [](int32_t heard) {
    PlainLimiter plain;
    std::vector<int16_t> out;
    for (int i = 0; i < 960; ++i) out.push_back(plain.process(heard));
    return out;
  };
  EXPECT_EQ(pop_all(m, keys[3], 960), expected(2147483647));
  EXPECT_EQ(pop_all(m, keys[0], 960), expected(2147483647 - 983040000));
}

TEST(NwayMixer, FullScaleSquareWavesStayUnderTheKnee) {
  NwayMixer m = mixer(2);
  const MemberKey a = *m.add_member(960, k48k), b = *m.add_member(960, k48k);
  std::vector<int16_t> square(960);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 48) % 2 == 0 ? 32767 : -32767;
  int largest = 0;
  for (int tick = 0; tick < 50; ++tick) {
    ASSERT_TRUE(m.push_input(a, square).has_value());
    ASSERT_TRUE(m.push_input(b, square).has_value());
    m.tick();
    for (const MemberKey key : {a, b}) {
      for (const int16_t s : pop_all(m, key, 960)) largest = std::max(largest, std::abs(int{s}));
    }
  }
  EXPECT_EQ(largest, 28671) << "the knee's image of 32767 at the first loud sample, never more";
}

TEST(NwayMixer, TalkersStartAfterTwoLoudTicksAndStopAfterTwentyQuiet) {
  NwayMixer m = mixer(3);
  const MemberKey a = *m.add_member(960, k48k), b = *m.add_member(960, k48k), c = *m.add_member(960, k48k);
  const std::vector<int16_t> loud(960, 400), quiet(960, 100), edge(960, 328), under(960, 327);
  // 328^2 = 107584 starts the count, 327^2 does not.
  const auto feed = [&](const std::vector<int16_t>& x, const std::vector<int16_t>& y) {
    EXPECT_TRUE(m.push_input(a, x).has_value());
    EXPECT_TRUE(m.push_input(b, y).has_value());
    m.tick();
  };
  feed(edge, under);
  EXPECT_FALSE(*m.is_talking(a));
  feed(edge, under);
  EXPECT_TRUE(*m.is_talking(a));
  EXPECT_FALSE(*m.is_talking(b));
  feed(loud, loud);
  feed(loud, loud);
  EXPECT_TRUE(*m.is_talking(b));
  // Equal levels for long enough: who started first comes first.
  for (int i = 0; i < 30; ++i) feed(loud, loud);
  EXPECT_EQ(std::vector<MemberKey>(m.talkers().begin(), m.talkers().end()), (std::vector<MemberKey>{a, b}));
  // 19 quiet ticks (100^2 is below 164^2) keep a talking; the 20th stops it.
  for (int i = 0; i < 19; ++i) feed(quiet, loud);
  EXPECT_TRUE(*m.is_talking(a));
  EXPECT_EQ(m.talkers().front(), b) << "the louder one leads";
  feed(quiet, loud);
  EXPECT_FALSE(*m.is_talking(a));
  EXPECT_EQ(std::vector<MemberKey>(m.talkers().begin(), m.talkers().end()), (std::vector<MemberKey>{b}));
  EXPECT_FALSE(*m.is_talking(c));
}

TEST(NwayMixer, RemovedMembersGoStale) {
  NwayMixer m = mixer(2);
  const MemberKey a = *m.add_member(960, k48k);
  const MemberKey b = *m.add_member(960, k48k);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(m.push_input(b, std::vector<int16_t>(960, 1000)).has_value());
    m.tick();
  }
  ASSERT_EQ(m.talkers().size(), 1u);
  ASSERT_TRUE(m.remove_member(b).has_value());
  EXPECT_TRUE(m.talkers().empty());
  const MemberKey again = *m.add_member(960, k48k);
  EXPECT_EQ(again.slot, b.slot);
  EXPECT_EQ(again.generation, b.generation + 1);
  const NwayError stale{NwayErrorKind::StaleMember, b.slot, b.generation};
  EXPECT_EQ(m.push_input(b, std::vector<int16_t>(10)).error(), stale);
  EXPECT_EQ(m.remove_member(b).error(), stale);
  EXPECT_EQ(m.is_talking(b).error(), stale);
  EXPECT_EQ(m.set_gain_output(b, 1).error(), stale);
  EXPECT_TRUE(m.is_talking(a).has_value());
  EXPECT_EQ(m.member_count(), 2u);
}

TEST(NwayMixer, MembersAtOtherRatesHearThroughTheConverters) {
  // A 48 kHz member's 1 kHz tone reaches a 16 kHz member (and a 16 kHz
  // member's 700 Hz tone the 48 kHz one) after 10 ticks.
  NwayMixer m = mixer(2);
  const MemberKey wide = *m.add_member(960, k48k), narrow = *m.add_member(320, k16k);
  const auto high = test::tone(9600, 1000, 8000, 48000), low = test::tone(3200, 700, 8000, 16000);
  std::vector<int16_t> narrow_heard, wide_heard;
  for (int tick = 0; tick < 10; ++tick) {
    ASSERT_TRUE(m.push_input(wide, std::span(high).subspan(960 * tick, 960)).has_value());
    ASSERT_TRUE(m.push_input(narrow, std::span(low).subspan(320 * tick, 320)).has_value());
    m.tick();
    const auto n = pop_all(m, narrow, 320), w = pop_all(m, wide, 960);
    if (tick >= 2) {
      narrow_heard.insert(narrow_heard.end(), n.begin(), n.end());
      wide_heard.insert(wide_heard.end(), w.begin(), w.end());
    }
  }
  EXPECT_GE(test::tone_share(narrow_heard, 1000, 16000), 0.9);
  EXPECT_GE(test::tone_share(wide_heard, 700, 48000), 0.9);
}

TEST(NwayMixer, SaturatingSums) {
  struct Row {
    std::vector<int16_t> into, add, result;
    MixClipping clipping;
  };
  const Row rows[] = {
      {{30000}, {30000}, {32767}, {1, 60000}},
      {{-30000, 5}, {-30000, -7}, {-32768, -2}, {1, 60000}},
      {{100, 200, 300}, {1, 2}, {101, 202, 300}, {0, 0}},
      {{32767, -32768}, {1, -1}, {32767, -32768}, {2, 32769}},
  };
  for (const Row& row : rows) {
    std::vector<int16_t> into = row.into;
    EXPECT_EQ(mix_into_saturating(into, row.add), row.clipping);
    EXPECT_EQ(into, row.result);
  }
}

}  // namespace
}  // namespace tavrin::media::nway
