// A fixed 32-member mix over 50 ticks of 20 ms, reduced to checksums that
// were taken from the mixer as first written: eight members at each of 8,
// 16, 32 and 48 kHz with packet frames of 5 ms to 60 ms, gains from a
// quarter to 4096 times, mutes that come and go, members silent for
// stretches, loud bursts that drive the limiters above their ceilings and
// into the knee, a record tap at 32 kHz, a member leaving and another
// joining in its slot. Any change to a sample any member hears, to the tap,
// to the talkers or to their order moves a checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "media/nway/nway_mixer.hpp"
#include "media/resample_path.hpp"

namespace tavrin::media::nway {
namespace {

// FNV-1a over 64 bits, fed 16-bit samples and 32-bit words.
struct Fnv {
  uint64_t value = 0xcbf29ce484222325ull;
  void byte(uint8_t b) {
    value ^= b;
    value *= 0x100000001b3ull;
  }
  void word(uint32_t w) {
    for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(w >> (8 * i)));
  }
  void samples(std::span<const int16_t> s) {
    for (const int16_t v : s) {
      byte(static_cast<uint8_t>(v));
      byte(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    }
  }
};

// A member's voice, integer only: a triangle wave of its own period under an
// envelope that rises and falls over 400 ms, with noise from a fixed
// generator; member 5 is a full-scale square, and every fourth member falls
// silent (exact zeros) for ticks 10 to 24.
struct Voice {
  uint32_t member = 0;
  uint64_t noise = 0;
  uint64_t at = 0;
  int16_t next(uint32_t rate, uint64_t tick) {
    noise = noise * 6364136223846793005ull + 1442695040888963407ull + member;
    const uint64_t t = at++;
    if (member % 4 == 3 && tick >= 10 && tick < 25) return 0;
    const uint64_t period = rate / (90 + 23 * member);
    if (member == 5) return (t / period) % 2 == 0 ? 32767 : -32767;
    const auto phase = static_cast<int64_t>(t % period);
    const auto half = static_cast<int64_t>(period / 2);
    const int64_t triangle = (phase < half ? phase : 2 * half - phase) * 4 * 32767 / (2 * half) - 32767;
    const uint64_t span = rate * 2 / 5;
    const auto where = static_cast<int64_t>((t + member * 977) % span);
    const int64_t envelope = where < static_cast<int64_t>(span / 2) ? where : static_cast<int64_t>(span) - where;
    const int64_t noise_part = static_cast<int64_t>(noise >> 54) - 512;
    const int64_t level = 1000 + 24000 * envelope / static_cast<int64_t>(span / 2);
    return static_cast<int16_t>(std::clamp<int64_t>(triangle * level / 32767 + noise_part, -32768, 32767));
  }
};

struct MemberPlan {
  uint8_t rate_code;
  size_t packet;  // samples per push, in twentieths of the 20 ms frame
  int32_t gain_input;
  int32_t gain_output;
};

struct MixSums {
  uint64_t heard = 0, tap = 0, talk = 0;
  size_t popped = 0, tapped = 0, talker_entries = 0;
};

void run_mix(MixSums& sums) {
  auto made = NwayMixer::create(34);
  ASSERT_TRUE(made.has_value());
  NwayMixer& m = *made;
  // Packet frames as multiples of a twentieth of the member's 20 ms frame:
  // 20 is 20 ms, 5 is 5 ms, 10 is 10 ms, 40 and 60 two and three frames.
  constexpr size_t kPackets[] = {20, 10, 5, 40, 20, 60, 20, 10};
  constexpr int32_t kGains[] = {32768, 32768, 8192, 65536, 32768, 131072, 32768, 1 << 27};
  std::vector<MemberPlan> setups;
  for (uint32_t i = 0; i < 32; ++i) {
    setups.push_back(MemberPlan{.rate_code = static_cast<uint8_t>(i % 4),
                           .packet = kPackets[i % 8],
                           .gain_input = kGains[(i / 4) % 8],
                           .gain_output = kGains[(i + 3) % 8] == (1 << 27) ? 98304 : kGains[(i + 3) % 8]});
  }
  std::vector<MemberKey> keys;
  std::vector<Voice> voices;
  std::vector<size_t> owed(32, 0);  // samples of input owed to each member
  for (uint32_t i = 0; i < 32; ++i) {
    const size_t frame = frame_of_code(setups[i].rate_code);
    auto key = m.add_member(frame * setups[i].packet / 20, setups[i].rate_code);
    ASSERT_TRUE(key.has_value()) << i;
    keys.push_back(*key);
    ASSERT_TRUE(m.set_gain_input(*key, setups[i].gain_input).has_value());
    ASSERT_TRUE(m.set_gain_output(*key, setups[i].gain_output).has_value());
    voices.push_back(Voice{.member = i, .noise = 0x9E3779B97F4A7C15ull ^ i});
  }
  ASSERT_TRUE(m.start_record_tap(2).has_value());

  Fnv heard, tap, talk;
  size_t popped = 0, tapped = 0, talker_entries = 0;
  std::vector<int16_t> buffer(2880), record(3200);
  for (uint64_t tick = 0; tick < 50; ++tick) {
    if (tick == 12) {
      ASSERT_TRUE(m.set_muted_input(keys[2], true).has_value());
      ASSERT_TRUE(m.set_muted_output(keys[7], true).has_value());
    }
    if (tick == 30) {
      ASSERT_TRUE(m.set_muted_input(keys[2], false).has_value());
      ASSERT_TRUE(m.set_muted_output(keys[7], false).has_value());
      ASSERT_TRUE(m.set_muted_output(keys[9], true).has_value());
    }
    if (tick == 35) {
      // Member 13 (16 kHz) leaves; a 48 kHz member takes its slot with its voice.
      ASSERT_TRUE(m.remove_member(keys[13]).has_value());
      auto again = m.add_member(960, 3);
      ASSERT_TRUE(again.has_value());
      keys[13] = *again;
      setups[13] = MemberPlan{.rate_code = 3, .packet = 20, .gain_input = 32768, .gain_output = 32768};
      owed[13] = 0;
    }
    for (uint32_t i = 0; i < 32; ++i) {
      const size_t frame = frame_of_code(setups[i].rate_code);
      const size_t packet = frame * setups[i].packet / 20;
      owed[i] += frame;
      while (owed[i] >= packet) {
        for (size_t k = 0; k < packet; ++k) buffer[k] = voices[i].next(rate_of_code(setups[i].rate_code), tick);
        ASSERT_TRUE(m.push_input(keys[i], std::span(buffer.data(), packet)).has_value());
        owed[i] -= packet;
      }
    }
    m.tick();
    for (uint32_t i = 0; i < 32; ++i) {
      const size_t frame = frame_of_code(setups[i].rate_code);
      const size_t n = *m.pop_output(keys[i], std::span(buffer.data(), frame));
      popped += n;
      heard.samples(std::span(buffer.data(), n));
    }
    const size_t r = m.pop_record(record);
    tapped += r;
    tap.samples(std::span(record.data(), r));
    for (const MemberKey key : m.talkers()) {
      talk.word(key.slot);
      talk.word(key.generation);
      ++talker_entries;
    }
    talk.word(0xffffffffu);
  }
  sums = MixSums{heard.value, tap.value, talk.value, popped, tapped, talker_entries};
}

TEST(NwayMixGolden, ThirtyTwoMembersOverFiftyTicks) {
  // The same mix on every filter loop this machine runs.
  const ResamplePath chosen = resample_path();
  size_t paths = 0;
  for (const ResamplePath path :
       {ResamplePath::Portable, ResamplePath::Sse41, ResamplePath::Avx2, ResamplePath::Avx512}) {
    if (!set_resample_path(path)) continue;
    SCOPED_TRACE(resample_path_name(path));
    ++paths;
    MixSums sums;
    run_mix(sums);
    // Every member pops its 20 ms each tick; the tap gives 640 a tick.
    EXPECT_EQ(sums.popped, 50u * (8 * 160 + 8 * 320 + 8 * 640 + 8 * 960) + 15u * (960 - 320));
    EXPECT_EQ(sums.tapped, 50u * 640);
    EXPECT_EQ(sums.heard, 672460800149325363ull);
    EXPECT_EQ(sums.tap, 2816614010806594970ull);
    EXPECT_EQ(sums.talk, 11746911396671817705ull);
    EXPECT_EQ(sums.talker_entries, 1537u);
  }
  ASSERT_TRUE(set_resample_path(chosen));
  EXPECT_GE(paths, 1u);
}

}  // namespace
}  // namespace tavrin::media::nway
