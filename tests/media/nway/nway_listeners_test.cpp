// Members who add nothing to the bus (silent, muted or not yet talking) and
// hear it from the same state may share the work of hearing it; each must
// hear, tick by tick, exactly what it hears in a mixer of its own with the
// same talkers. Three talkers at 16 kHz (loud bursts that drive the
// limiters above their ceilings) and nine listeners at 8, 16, 32 and
// 48 kHz with output gains of a half, one and two, over 40 ticks of 20 ms:
// one joins at tick 10, one is muted from tick 5 to 8, one has its input
// muted, one talks from tick 20 to 24 (its own mixer alone has a stand-in
// talking for it, which hears nothing), on each filter path.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/nway/nway_mixer.hpp"
#include "media/resample_path.hpp"

namespace tavrin::media::nway {
namespace {

constexpr uint64_t kTicks = 40;

struct Listener {
  uint8_t rate_code;
  int32_t gain_output;
  uint64_t joins = 0;           // the tick it joins at
  bool muted_input = false;     // for the whole run
  uint64_t muted_from = 0;      // output muted for ticks [from, to)
  uint64_t muted_to = 0;
  uint64_t talks_from = 0;      // pushes the first talker's audio for ticks [from, to)
  uint64_t talks_to = 0;
};

const Listener kListeners[] = {
    {.rate_code = 1, .gain_output = 32768},
    {.rate_code = 1, .gain_output = 32768, .muted_input = true},
    {.rate_code = 0, .gain_output = 32768},
    {.rate_code = 3, .gain_output = 32768},
    {.rate_code = 1, .gain_output = 65536},
    {.rate_code = 2, .gain_output = 16384},
    {.rate_code = 1, .gain_output = 32768, .joins = 10},
    {.rate_code = 1, .gain_output = 32768, .muted_from = 5, .muted_to = 8},
    {.rate_code = 1, .gain_output = 32768, .talks_from = 20, .talks_to = 25},
};

// A talker's 20 ms at 16 kHz for a tick: noise from a fixed generator under
// a level that swings from quiet to full scale every few ticks.
std::vector<int16_t> talk(uint32_t talker, uint64_t tick) {
  std::vector<int16_t> frame(320);
  uint64_t state = 0x9E3779B97F4A7C15ull * (talker + 1) + tick * 0x2545F4914F6CDD1Dull;
  const int64_t level = (tick + talker) % 5 < 2 ? 32767 : (tick + talker) % 5 == 2 ? 2000 : 12000;
  for (int16_t& s : frame) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    s = static_cast<int16_t>(static_cast<int64_t>(static_cast<int16_t>(state >> 48)) * level / 32768);
  }
  return frame;
}

constexpr size_t kTalking = 8;  // the listener that talks for a while

// Runs the talkers and the listeners `which` in one mixer, with a stand-in
// for the talking listener when asked (talking as it does, hearing nothing:
// its output muted); returns each listener's samples, tick after tick.
std::vector<std::vector<int16_t>> run(const std::vector<size_t>& which, bool stand_in) {
  auto made = NwayMixer::create(16);
  EXPECT_TRUE(made.has_value());
  NwayMixer& m = *made;
  std::vector<MemberKey> talkers;
  for (int i = 0; i < 3; ++i) talkers.push_back(*m.add_member(320, 1));
  const Listener& talking = kListeners[kTalking];
  const MemberKey standing_in = *m.add_member(320, 1);
  EXPECT_TRUE(m.set_muted_output(standing_in, true).has_value());
  std::vector<std::optional<MemberKey>> keys(which.size());
  std::vector<std::vector<int16_t>> heard(which.size());
  std::vector<int16_t> buffer(960);
  for (uint64_t tick = 0; tick < kTicks; ++tick) {
    for (size_t i = 0; i < which.size(); ++i) {
      const Listener& l = kListeners[which[i]];
      if (tick == l.joins) {
        keys[i] = *m.add_member(frame_of_code(l.rate_code), l.rate_code);
        EXPECT_TRUE(m.set_gain_output(*keys[i], l.gain_output).has_value());
        EXPECT_TRUE(m.set_muted_input(*keys[i], l.muted_input).has_value());
      }
      if (!keys[i]) continue;
      EXPECT_TRUE(m.set_muted_output(*keys[i], tick >= l.muted_from && tick < l.muted_to).has_value());
      if (tick >= l.talks_from && tick < l.talks_to) {
        EXPECT_TRUE(m.push_input(*keys[i], talk(0, tick)).has_value());
      }
    }
    if (stand_in && tick >= talking.talks_from && tick < talking.talks_to) {
      EXPECT_TRUE(m.push_input(standing_in, talk(0, tick)).has_value());
    }
    for (uint32_t t = 0; t < 3; ++t) EXPECT_TRUE(m.push_input(talkers[t], talk(t, tick)).has_value());
    m.tick();
    for (const MemberKey key : talkers) (void)m.pop_output(key, buffer);
    for (size_t i = 0; i < which.size(); ++i) {
      if (!keys[i]) continue;
      const size_t n = *m.pop_output(*keys[i], std::span(buffer.data(), frame_of_code(kListeners[which[i]].rate_code)));
      heard[i].insert(heard[i].end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  return heard;
}

TEST(NwayListeners, EachHearsWhatItHearsAlone) {
  const ResamplePath chosen = resample_path();
  size_t compared = 0, paths = 0;
  for (const ResamplePath path :
       {ResamplePath::Portable, ResamplePath::Sse41, ResamplePath::Avx2, ResamplePath::Avx512}) {
    if (!set_resample_path(path)) continue;
    SCOPED_TRACE(resample_path_name(path));
    ++paths;
    std::vector<size_t> all;
    for (size_t i = 0; i < std::size(kListeners); ++i) all.push_back(i);
    const auto together = run(all, false);
    for (size_t i = 0; i < std::size(kListeners); ++i) {
      const auto alone = run({i}, i != kTalking);
      ASSERT_EQ(together[i], alone[0]) << "listener " << i;
      compared += alone[0].size();
    }
  }
  ASSERT_TRUE(set_resample_path(chosen));
  // Each listener pops its 20 ms every tick it is a member of.
  size_t expected = 0;
  for (const Listener& l : kListeners) expected += (kTicks - l.joins) * frame_of_code(l.rate_code);
  EXPECT_EQ(compared, paths * expected);
}

}  // namespace
}  // namespace tavrin::media::nway
