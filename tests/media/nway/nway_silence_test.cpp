// Members whose frames fall silent at unity input gain: a frame of zeros
// through a converter holding only zeros adds nothing to the bus, and the
// mixer takes such frames without widening or adding them. Each member must
// hear, tick by tick, exactly what it hears when the same silent frames go
// through the plain steps, which a gain just below unity (32767, under which
// a zero stays zero) makes them take. Three probes (16, 48 and 8 kHz) talk
// and fall silent in turn, one has its input muted for a while, one 32 kHz
// member never talks and two 16 kHz members always do, with a record tap at
// 16 kHz, over 60 ticks of 20 ms on each filter path.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "media/nway/nway_mixer.hpp"
#include "media/resample_path.hpp"

namespace tavrin::media::nway {
namespace {

constexpr uint64_t kTicks = 60;

struct Plan {
  uint8_t rate_code;
  uint64_t talks_to[3];  // talks for ticks below talks_to[0], and in [talks_to[1], talks_to[2])
  uint64_t muted_from = 0, muted_to = 0;
};

const Plan kPlans[] = {
    {.rate_code = 1, .talks_to = {10, 30, 35}},
    {.rate_code = 3, .talks_to = {20, 40, 41}},
    {.rate_code = 0, .talks_to = {5, 25, 50}, .muted_from = 12, .muted_to = 18},
    {.rate_code = 2, .talks_to = {0, 0, 0}},
    {.rate_code = 1, .talks_to = {kTicks, 0, 0}},
    {.rate_code = 1, .talks_to = {kTicks, 0, 0}},
};

bool talks(const Plan& plan, uint64_t tick) {
  return tick < plan.talks_to[0] || (tick >= plan.talks_to[1] && tick < plan.talks_to[2]);
}

// A member's frame for a tick: noise from a fixed generator under a level
// that swings from quiet to full scale every few ticks.
std::vector<int16_t> voice(uint32_t member, uint64_t tick, size_t frame) {
  std::vector<int16_t> samples(frame);
  uint64_t state = 0x9E3779B97F4A7C15ull * (member + 1) + tick * 0x2545F4914F6CDD1Dull;
  const int64_t level = (tick + member) % 4 == 0 ? 32767 : (tick + member) % 4 == 1 ? 1500 : 9000;
  for (int16_t& s : samples) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    s = static_cast<int16_t>(static_cast<int64_t>(static_cast<int16_t>(state >> 48)) * level / 32768);
  }
  return samples;
}

struct Heard {
  std::vector<std::vector<int16_t>> members;
  std::vector<int16_t> tap;
  std::vector<uint32_t> talkers;  // slots, tick after tick, each tick ended by ~0
  size_t silent_frames = 0;
};

// Runs the plan; with `plain`, every silent frame goes in at gain 32767.
Heard run(bool plain) {
  auto made = NwayMixer::create(8);
  EXPECT_TRUE(made.has_value());
  NwayMixer& m = *made;
  Heard heard;
  std::vector<MemberKey> keys;
  for (const Plan& p : kPlans) keys.push_back(*m.add_member(frame_of_code(p.rate_code), p.rate_code));
  heard.members.resize(keys.size());
  EXPECT_TRUE(m.start_record_tap(1).has_value());
  std::vector<int16_t> buffer(960);
  for (uint64_t tick = 0; tick < kTicks; ++tick) {
    for (uint32_t i = 0; i < keys.size(); ++i) {
      const Plan& p = kPlans[i];
      const size_t frame = frame_of_code(p.rate_code);
      const bool talking = talks(p, tick);
      EXPECT_TRUE(m.set_muted_input(keys[i], tick >= p.muted_from && tick < p.muted_to).has_value());
      EXPECT_TRUE(m.set_gain_input(keys[i], plain && !talking ? 32767 : 32768).has_value());
      const std::vector<int16_t> samples = talking ? voice(i, tick, frame) : std::vector<int16_t>(frame, 0);
      if (!talking) ++heard.silent_frames;
      EXPECT_TRUE(m.push_input(keys[i], samples).has_value());
    }
    m.tick();
    for (uint32_t i = 0; i < keys.size(); ++i) {
      const size_t n = *m.pop_output(keys[i], std::span(buffer.data(), frame_of_code(kPlans[i].rate_code)));
      heard.members[i].insert(heard.members[i].end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    const size_t r = m.pop_record(buffer);
    heard.tap.insert(heard.tap.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r));
    for (const MemberKey key : m.talkers()) heard.talkers.push_back(key.slot);
    heard.talkers.push_back(~0u);
  }
  return heard;
}

TEST(NwaySilence, SilentFramesAtUnityGainMatchThePlainSteps) {
  const ResamplePath chosen = resample_path();
  size_t compared = 0, paths = 0;
  for (const ResamplePath path :
       {ResamplePath::Portable, ResamplePath::Sse41, ResamplePath::Avx2, ResamplePath::Avx512}) {
    if (!set_resample_path(path)) continue;
    SCOPED_TRACE(resample_path_name(path));
    ++paths;
    const Heard fast = run(false);
    const Heard plain = run(true);
    for (size_t i = 0; i < std::size(kPlans); ++i) {
      ASSERT_EQ(fast.members[i], plain.members[i]) << "member " << i;
      compared += fast.members[i].size();
    }
    ASSERT_EQ(fast.tap, plain.tap);
    ASSERT_EQ(fast.talkers, plain.talkers);
    // Probes 0 to 2 are silent for 45, 39 and 30 ticks, member 3 for all 60.
    EXPECT_EQ(fast.silent_frames, 45u + 39u + 30u + 60u);
    EXPECT_EQ(fast.tap.size(), kTicks * 320);
  }
  ASSERT_TRUE(set_resample_path(chosen));
  EXPECT_GE(paths, 1u);
  // Every member pops its 20 ms every tick.
  EXPECT_EQ(compared, paths * kTicks * (320 + 960 + 160 + 640 + 320 + 320));
}

}  // namespace
}  // namespace tavrin::media::nway
