// The audio functions from four threads during a device-mode call: while the
// test thread polls both stacks and carries the call (see
// device_call_pair.hpp), four threads make 150 rounds each, 1 ms apart, of
// the master and per-call gains, mutes and meters, the device list and
// selections, the echo toggle, a ring tone, and one deactivation and
// re-activation. None is refused, none waits on the stack, and once the
// threads are done and the settings are back the far end hears the
// microphone's 1000 Hz again over 0.6 s, with the call's input meter
// showing it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "../device_call_pair.hpp"
#include "support/tone_measure.hpp"

namespace tavrin::test {
namespace {

constexpr int kRounds = 150;

// Statuses other than OK, by the function that gave them.
class Refusals {
 public:
  void note(const char* function, uint32_t status) {
    if (status == TAVRIN_STATUS_OK) return;
    std::lock_guard lock(mutex_);
    ++seen_[std::string(function) + " " + std::to_string(status) + ": " + last_error()];
  }
  std::map<std::string, int> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> seen_;
};

TEST(AudioDeviceCall, FourThreadsDriveTheAudioFunctionsWhileTheCallRuns) {
  DeviceCallPair pair("PCMU");
  pair.control->set_capture_tone(1000, 8000);
  pair.create();
  if (::testing::Test::HasFatalFailure()) return;
  pair.connect();
  if (::testing::Test::HasFatalFailure()) return;
  const tavrin_handle_t stack = pair.alice.stack;
  const tavrin_handle_t call = pair.alice.call;

  Refusals refusals;
  std::atomic<int> finished{0};
  const std::vector<int16_t> ring = tone(8000, 440, 4000, 8000);
  auto masters = [&](int i) {
    uint32_t value = 0;
    const uint32_t direction = 1 + static_cast<uint32_t>(i % 2);
    refusals.note("set_gain", tavrin_audio_set_gain(stack, direction, static_cast<uint32_t>(200 + i)));
    refusals.note("gain", tavrin_audio_gain(stack, direction, &value));
    refusals.note("set_muted", tavrin_audio_set_muted(stack, direction, static_cast<uint32_t>(i % 3 == 0)));
    refusals.note("muted", tavrin_audio_muted(stack, direction, &value));
    refusals.note("level", tavrin_audio_level(stack, direction, &value));
    if (i == 50) refusals.note("deactivate", tavrin_audio_deactivate(stack));
    if (i == 75) refusals.note("activate", tavrin_audio_activate(stack));
  };
  auto per_call = [&](int i) {
    uint32_t value = 0;
    const uint32_t direction = 1 + static_cast<uint32_t>(i % 2);
    refusals.note("call_set_gain", tavrin_audio_call_set_gain(stack, call, direction, static_cast<uint32_t>(i * 5)));
    refusals.note("call_gain", tavrin_audio_call_gain(stack, call, direction, &value));
    refusals.note("call_set_muted", tavrin_audio_call_set_muted(stack, call, direction, static_cast<uint32_t>(i % 2)));
    refusals.note("call_muted", tavrin_audio_call_muted(stack, call, direction, &value));
    refusals.note("call_level", tavrin_audio_call_level(stack, call, direction, &value));
  };
  auto devices = [&](int i) {
    size_t count = 0;
    uint32_t selected = 0, running = 0;
    tavrin_audio_device_t device{};
    device.size = sizeof device;
    std::array<char, 64> name{};
    refusals.note("device_count", tavrin_audio_device_count(stack, &count));
    refusals.note("device_at", tavrin_audio_device_at(stack, 0, &device, name.data(), name.size(), nullptr));
    if (i % 25 == 0) refusals.note("refresh", tavrin_audio_refresh(stack, &count));
    refusals.note("select", tavrin_audio_select(stack, TAVRIN_AUDIO_ROLE_SPEAKER, i % 2 == 0 ? device.id : 0));
    refusals.note("selection", tavrin_audio_selection(stack, TAVRIN_AUDIO_ROLE_SPEAKER, &selected, &running));
  };
  auto others = [&](int i) {
    tavrin_audio_info_t info{};
    info.size = sizeof info;
    refusals.note("info", tavrin_audio_info(stack, &info));
    refusals.note("set_system_echo_cancellation",
                  tavrin_audio_set_system_echo_cancellation(stack, i % 2 == 0 ? TAVRIN_TOGGLE_ON : TAVRIN_TOGGLE_OFF));
    if (i == 20) refusals.note("ring", tavrin_audio_ring(stack, ring.data(), ring.size(), 8000, 0));
    if (i == 120) refusals.note("stop_ringing", tavrin_audio_stop_ringing(stack));
  };
  const std::array<std::function<void(int)>, 4> work{masters, per_call, devices, others};
  std::vector<std::thread> threads;
  for (const auto& one : work) {
    threads.emplace_back([&, one] {
      for (int i = 0; i < kRounds; ++i) {
        one(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ++finished;
    });
  }
  const bool done = pair.run_until([&] { return finished.load() == 4; }, 60000);
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(done);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(refusals.seen(), (std::map<std::string, int>{}));

  // Back to unity and unmuted, the devices open.
  for (uint32_t direction : {TAVRIN_AUDIO_DIRECTION_INPUT, TAVRIN_AUDIO_DIRECTION_OUTPUT}) {
    ASSERT_EQ(tavrin_audio_set_gain(stack, direction, 256), TAVRIN_STATUS_OK);
    ASSERT_EQ(tavrin_audio_set_muted(stack, direction, 0), TAVRIN_STATUS_OK);
    ASSERT_EQ(tavrin_audio_call_set_gain(stack, call, direction, 256), TAVRIN_STATUS_OK);
    ASSERT_EQ(tavrin_audio_call_set_muted(stack, call, direction, 0), TAVRIN_STATUS_OK);
  }
  ASSERT_EQ(tavrin_audio_activate(stack), TAVRIN_STATUS_OK) << last_error();
  const size_t heard_before = pair.heard_by_bob.size();
  uint32_t peak = 0;
  ASSERT_TRUE(pair.run_until(
      [&] {
        uint32_t now_peak = 0;
        if (tavrin_audio_call_level(stack, call, TAVRIN_AUDIO_DIRECTION_INPUT, &now_peak) == TAVRIN_STATUS_OK) {
          peak = std::max(peak, now_peak);
        }
        return pair.heard_by_bob.size() >= heard_before + 8000 * 3 / 2;
      },
      10000));
  const double share = tone_share(std::span<const int16_t>(pair.heard_by_bob).last(8000 * 6 / 10), 1000, 8000);
  std::printf("after the threads: bob hears 1000 Hz %.3f, the call's input peak %u\n", share, peak);
  EXPECT_GE(share, 0.9);
  EXPECT_GT(peak, 0u);
}

}  // namespace
}  // namespace tavrin::test
