// The audio family through tavrin.h on a stack created in application mode
// (this build refuses device mode): a table of every function with valid
// arguments answering status 9 with the application-mode text, each
// function's own argument checks answering first, and no function ever
// answering Busy; then the handle checks.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "support/c_stack_setup.hpp"
#include "support/socket_application.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

constexpr const char* kAppMode =
    "this stack runs its audio in application mode: it was created with audio left at TAVRIN_AUDIO_APPLICATION, and "
    "pumps its own frames";

void ignore_event(const tavrin_event_t*, void*) {}

class AudioExports : public ::testing::Test {
 protected:
  void SetUp() override {
    tavrin_stack_config_t c = loopback_stack_config(ignore_event, nullptr, entropy_.data(), seed_.data());
    c.bind_address = "127.0.0.1:0";
    c.bind_address_len = 11;
    ASSERT_EQ(tavrin_stack_create(&c, &stack_), TAVRIN_STATUS_OK) << last_error();
  }
  void TearDown() override { (void)tavrin_stack_destroy(stack_); }

  std::array<uint8_t, 32> entropy_{1, 2, 3};
  std::array<uint8_t, 32> seed_{4, 5, 6};
  tavrin_handle_t stack_ = TAVRIN_HANDLE_NONE;
};

struct Case {
  const char* name;
  std::function<uint32_t(tavrin_handle_t)> call;
  uint32_t status;
  std::string text;
};

TEST_F(AudioExports, EveryFunctionRefusesAnApplicationModeStackAfterItsOwnChecks) {
  size_t count = 0;
  uint32_t value = 0;
  tavrin_audio_device_t device{};
  device.size = sizeof device;
  tavrin_audio_device_t short_device{};
  short_device.size = 16;
  tavrin_audio_info_t info{};
  info.size = sizeof info;
  const int16_t tone[4] = {1, 2, 3, 4};
  const std::vector<Case> cases = {
      {"activate", [](auto s) { return tavrin_audio_activate(s); }, 9, kAppMode},
      {"deactivate", [](auto s) { return tavrin_audio_deactivate(s); }, 9, kAppMode},
      {"device_count", [&](auto s) { return tavrin_audio_device_count(s, &count); }, 9, kAppMode},
      {"device_count null", [](auto s) { return tavrin_audio_device_count(s, nullptr); }, 1, "out_count is null"},
      {"device_at", [&](auto s) { return tavrin_audio_device_at(s, 0, &device, nullptr, 0, nullptr); }, 9, kAppMode},
      {"device_at null", [](auto s) { return tavrin_audio_device_at(s, 0, nullptr, nullptr, 0, nullptr); }, 1,
       "tavrin_audio_device is null"},
      {"device_at short", [&](auto s) { return tavrin_audio_device_at(s, 0, &short_device, nullptr, 0, nullptr); }, 4,
       "tavrin_audio_device says it is 16 bytes and this build needs at least 32"},
      {"info", [&](auto s) { return tavrin_audio_info(s, &info); }, 9, kAppMode},
      {"refresh", [](auto s) { return tavrin_audio_refresh(s, nullptr); }, 9, kAppMode},
      {"select", [](auto s) { return tavrin_audio_select(s, 2, 0); }, 9, kAppMode},
      {"select role 4", [](auto s) { return tavrin_audio_select(s, 4, 0); }, 1, "role is 4, which names no role"},
      {"selection", [](auto s) { return tavrin_audio_selection(s, 1, nullptr, nullptr); }, 9, kAppMode},
      {"selection role 0", [](auto s) { return tavrin_audio_selection(s, 0, nullptr, nullptr); }, 1,
       "role is 0, which names no role"},
      {"ring", [&](auto s) { return tavrin_audio_ring(s, tone, 4, 8000, 0); }, 9, kAppMode},
      {"ring empty", [&](auto s) { return tavrin_audio_ring(s, tone, 0, 8000, 0); }, 1, "the tone is empty"},
      {"ring null", [](auto s) { return tavrin_audio_ring(s, nullptr, 4, 8000, 0); }, 1, "the tone is empty"},
      {"ring rate 0", [&](auto s) { return tavrin_audio_ring(s, tone, 4, 0, 0); }, 1, "sample_rate_hz is zero"},
      {"stop_ringing", [](auto s) { return tavrin_audio_stop_ringing(s); }, 9, kAppMode},
      {"echo 0", [](auto s) { return tavrin_audio_set_system_echo_cancellation(s, 0); }, 9, kAppMode},
      {"echo 3", [](auto s) { return tavrin_audio_set_system_echo_cancellation(s, 3); }, 1,
       "on is 3, and a toggle is 0 to leave it, 1 for on or 2 for off"},
      {"gain", [&](auto s) { return tavrin_audio_gain(s, 1, &value); }, 9, kAppMode},
      {"gain null first", [](auto s) { return tavrin_audio_gain(s, 7, nullptr); }, 1, "out_gain is null"},
      {"gain direction 7", [&](auto s) { return tavrin_audio_gain(s, 7, &value); }, 1,
       "direction is 7, which names no direction"},
      {"set_gain", [](auto s) { return tavrin_audio_set_gain(s, 2, 5000); }, 9, kAppMode},
      {"set_gain direction 0", [](auto s) { return tavrin_audio_set_gain(s, 0, 256); }, 1,
       "direction is 0, which names no direction"},
      {"muted", [&](auto s) { return tavrin_audio_muted(s, 1, &value); }, 9, kAppMode},
      {"muted null", [](auto s) { return tavrin_audio_muted(s, 1, nullptr); }, 1, "out_muted is null"},
      {"set_muted", [](auto s) { return tavrin_audio_set_muted(s, 1, 1); }, 9, kAppMode},
      {"level", [&](auto s) { return tavrin_audio_level(s, 2, &value); }, 9, kAppMode},
      {"level null", [](auto s) { return tavrin_audio_level(s, 2, nullptr); }, 1, "out_peak is null"},
      {"call_gain", [&](auto s) { return tavrin_audio_call_gain(s, 99, 1, &value); }, 9, kAppMode},
      {"call_set_gain", [](auto s) { return tavrin_audio_call_set_gain(s, 99, 1, 256); }, 9, kAppMode},
      {"call_set_gain direction 3", [](auto s) { return tavrin_audio_call_set_gain(s, 99, 3, 256); }, 1,
       "direction is 3, which names no direction"},
      {"call_muted", [&](auto s) { return tavrin_audio_call_muted(s, 99, 2, &value); }, 9, kAppMode},
      {"call_set_muted", [](auto s) { return tavrin_audio_call_set_muted(s, 99, 2, 1); }, 9, kAppMode},
      {"call_level", [&](auto s) { return tavrin_audio_call_level(s, 99, 1, &value); }, 9, kAppMode},
      {"call_level null", [](auto s) { return tavrin_audio_call_level(s, 99, 1, nullptr); }, 1, "out_peak is null"},
  };
  size_t wrong_state = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t status = c.call(stack_);
    EXPECT_EQ(status, c.status);
    EXPECT_NE(status, TAVRIN_STATUS_BUSY);
    EXPECT_EQ(last_error(), c.text);
    if (status == TAVRIN_STATUS_WRONG_STATE) ++wrong_state;
  }
  EXPECT_EQ(wrong_state, 21u) << "each of the 21 functions has its application-mode row";
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(value, 0u) << "outputs stay unwritten on a refusal";
}

TEST_F(AudioExports, HandlesAreCheckedBeforeTheMode) {
  EXPECT_EQ(tavrin_audio_activate(TAVRIN_HANDLE_NONE), TAVRIN_STATUS_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "not a handle from this library");
  const tavrin_handle_t gone = stack_;
  ASSERT_EQ(tavrin_stack_destroy(stack_), TAVRIN_STATUS_OK);
  stack_ = TAVRIN_HANDLE_NONE;
  EXPECT_EQ(tavrin_audio_deactivate(gone), TAVRIN_STATUS_STALE_HANDLE);
  EXPECT_EQ(last_error(), "what the handle named is gone");
}

}  // namespace
}  // namespace tavrin::test
