// tavrin_media_mix through tavrin.h on calls between stacks: each of its
// refusals (the same call named twice, an application rate, 160 samples
// against 960, a microphone frame one short, 40 ms of PCMU against 20 ms of
// G.722, which cut frames of one length at different rates) and a mix of two
// PCMU calls whose packets reach both far ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media_fixture.hpp"

namespace tavrin::test {
namespace {

constexpr const char* kAlreadyInside = "this thread is already inside this call's media, further down its own call stack";
constexpr const char* kOwnRate =
    "a pair is mixed at its codec's rate, and one of these calls has an application rate of its own: set it back to "
    "0, or mix the calls in a local conference, which takes any rate";
constexpr const char* kRates =
    "the two calls decode at different sample rates, or cut audio into frames of different lengths, so they cannot "
    "be mixed without resampling";

Mixed mix(tavrin_handle_t a, tavrin_handle_t b, uint64_t now_ms, size_t mic_len, size_t local_len) {
  return mix_frame(a, b, now_ms, std::vector<int16_t>(mic_len, 4000), local_len);
}

bool untouched(const std::vector<int16_t>& local) {
  return std::all_of(local.begin(), local.end(), [](int16_t s) { return s == 1234; });
}

TEST(MediaMixExports, MixRefusesWhatItCannotMixAtTheCallsOwnRate) {
  ConnectedCall pcmu, opus, pcmu_40, g722;
  pcmu.connect(CallShape{});
  opus.connect(CallShape{.codec = "opus"});
  pcmu_40.connect(CallShape{}, 40);
  g722.connect(CallShape{.codec = "G722"});
  tavrin_handle_t second = TAVRIN_HANDLE_NONE;  // another handle of alice's end of the PCMU call
  ASSERT_EQ(tavrin_call_media(pcmu.pair.alice.stack, pcmu.pair.alice.call, &second), TAVRIN_STATUS_OK);
  const uint64_t now = pcmu.pair.now_ms;

  struct Row {
    const char* what;
    tavrin_handle_t a, b;
    size_t mic_len, local_len;
    uint32_t status;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"two handles of one call", pcmu.alice, second, 160, 160, TAVRIN_STATUS_BUSY, kAlreadyInside},
      {"PCMU against opus", pcmu.alice, opus.alice, 160, 160, TAVRIN_STATUS_INVALID_ARGUMENT,
       "a frame of this pair is 160 samples, mic was 160 and local 160, or the two calls no longer agree on a frame "
       "length"},
      {"a microphone frame one short", pcmu.alice, pcmu.bob, 159, 160, TAVRIN_STATUS_INVALID_ARGUMENT,
       "a frame of this pair is 160 samples, mic was 159 and local 160, or the two calls no longer agree on a frame "
       "length"},
      {"40 ms of PCMU against 20 ms of G.722, 320 samples each", pcmu_40.alice, g722.alice, 320, 320,
       TAVRIN_STATUS_WRONG_STATE, kRates},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Mixed mixed = mix(row.a, row.b, now, row.mic_len, row.local_len);
    EXPECT_EQ(mixed.status, row.status);
    EXPECT_EQ(mixed.error, row.text);
    EXPECT_TRUE(untouched(mixed.local)) << "refused before anything was played";
  }

  // An application rate of its own on either call, even one it then set back
  // to its decode rate's double.
  ASSERT_EQ(tavrin_media_set_app_rate(pcmu.bob, 16000), TAVRIN_STATUS_OK);
  for (size_t local_len : {160u, 320u}) {
    const Mixed mixed = mix(pcmu.alice, pcmu.bob, now, 160, local_len);
    EXPECT_EQ(mixed.status, TAVRIN_STATUS_WRONG_STATE);
    EXPECT_EQ(mixed.error, kOwnRate);
  }
  ASSERT_EQ(tavrin_media_set_app_rate(pcmu.bob, 8000), TAVRIN_STATUS_OK) << "the decode rate itself is no rate of its own";
  EXPECT_EQ(mix(pcmu.alice, pcmu.bob, now, 160, 160).status, TAVRIN_STATUS_OK);
  tavrin_media_release(second);
}

TEST(MediaMixExports, MixOfTwoPcmuCallsSendsEachFarEndAPacket) {
  ConnectedCall first, other;
  first.connect(CallShape{});
  other.connect(CallShape{});
  // alice's ends of the two calls, mixed with this end's microphone.
  const Mixed mixed = mix(first.alice, other.alice, first.pair.now_ms, 160, 160);
  ASSERT_EQ(mixed.status, TAVRIN_STATUS_OK) << mixed.error;
  ASSERT_EQ(mixed.to_a.bytes.size(), 12u + 160u) << "an RTP header and one frame of PCMU";
  ASSERT_EQ(mixed.to_b.bytes.size(), 12u + 160u);
  EXPECT_EQ(mixed.to_a.destination, first.pair.bob.media);
  EXPECT_EQ(mixed.to_b.destination, other.pair.bob.media);
  EXPECT_TRUE(std::all_of(mixed.local.begin(), mixed.local.end(), [](int16_t s) { return s == 0; }))
      << "neither far end has sent anything yet";
  // Each far end takes its packet for playout (outcome 1 once past probation
  // or 2 while in it: taken by the right call either way).
  EXPECT_TRUE(first.pair.deliver(first.pair.alice, first.bob, mixed.to_a).has_value()) << first.pair.failure;
  EXPECT_TRUE(other.pair.deliver(other.pair.alice, other.bob, mixed.to_b).has_value()) << other.pair.failure;
}

}  // namespace
}  // namespace tavrin::test
