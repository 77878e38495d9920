// The audio family on a stack that carries a device engine over the
// loopback backend, installed through the stack's internal seam (this build
// refuses device mode at creation): gains, the device list's length-and-NUL
// protocol, selections of absent and unknown devices, calls the engine does
// not carry, and four threads driving the functions 200 times each while
// the stack polls.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "audio/audio_pump.hpp"
#include "ffi/stack.hpp"
#include "support/audio_doubles.hpp"
#include "support/c_stack_setup.hpp"
#include "support/socket_application.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

// Each row is tab separated: the kind, the platform's id, the name, the input channels, the output
// channels and the default marks. "1", "2" and "io" on the headset's row come back below as one
// input channel, two output channels and both default flags set.
constexpr const char* kThreeDevices =
    "device\thw:a\tHeadset\t1\t2\tio\n"
    "device\thw:b\tDesk microphone\t1\t0\t-\n"
    "device\thw:c\tDock\t0\t2\t-\n";

void ignore_event(const tavrin_event_t*, void*) {}

class DeviceExports : public ::testing::Test {
 protected:
  // The stack is created first and gets its engine afterwards through the registry. The script is
  // loaded before the engine exists, so its first listing already finds the three rows.
  void SetUp() override {
    tavrin_stack_config_t c = loopback_stack_config(ignore_event, nullptr, entropy_.data(), seed_.data());
    c.bind_address = "127.0.0.1:0";
    // The length counts the text without its NUL: nine bytes for the host and two for ":0". Port 0
    // lets the system pick a free port.
    c.bind_address_len = 11;
    ASSERT_EQ(tavrin_stack_create(&c, &stack_), TAVRIN_STATUS_OK) << last_error();
    ASSERT_TRUE(control_->load_script(kThreeDevices).has_value());
    audio::AudioEngineConfig config;
    config.probe_ms = 1000;
    config.own_device = {true, true, true};
    // The backend shares control_ with the test, so a case can load another script while the
    // engine runs. The launcher's clock returns the origin on each call.
    auto engine = std::make_shared<RigEngine>(
        config, std::make_shared<audio::SharedBackend>(std::make_unique<audio::LoopbackBackend>(control_)),
        audio::pump_launcher([] { return util::Instant::origin(); }), std::make_unique<DroppingSink>());
    // The raw pointer is taken before the shared pointer is moved into the stack, which leaves the
    // local one empty. It is for use while the stack still holds the engine, so not after TearDown
    // destroys the stack.
    engine_ = engine.get();
    auto stack = ffi::stack_registry().resolve(stack_);
    ASSERT_TRUE(stack.has_value());
    (*stack)->set_audio_engine(std::move(engine));
  }
  void TearDown() override {
    // Hangs are released before the stack is destroyed, so no call is still held inside the
    // loopback when the wait for quiet begins.
    control_->release_hangs();
    (void)tavrin_stack_destroy(stack_);
    EXPECT_TRUE(control_->wait_quiet(5s));
  }

  std::array<uint8_t, 32> entropy_{1, 2, 3};
  std::array<uint8_t, 32> seed_{4, 5, 6};
  std::shared_ptr<audio::LoopbackControl> control_ = std::make_shared<audio::LoopbackControl>();
  audio::DeviceEngine* engine_ = nullptr;
  tavrin_handle_t stack_ = TAVRIN_HANDLE_NONE;
};

// Direction 1 is the microphone and 2 the speaker. Values up to 1024 come back as they were set,
// and 5000 and 70000 both come back as 1024 while the setter still answers OK.
TEST_F(DeviceExports, GainsAreStoredAsAtMost1024) {
  struct Case {
    uint32_t direction;
    uint32_t set;
    uint32_t read;
  } cases[] = {{1, 256, 256}, {1, 5000, 1024}, {2, 0, 0}, {2, 1024, 1024}, {2, 70000, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    ASSERT_EQ(tavrin_audio_set_gain(stack_, c.direction, c.set), TAVRIN_STATUS_OK);
    // No case reads back 1, so a call that answers OK without writing its result fails the
    // comparison.
    uint32_t gain = 1;
    ASSERT_EQ(tavrin_audio_gain(stack_, c.direction, &gain), TAVRIN_STATUS_OK);
    EXPECT_EQ(gain, c.read);
  }
  uint32_t muted = 7;
  // Setting 5 reads back as 1: the flag is normalised and the caller's number is not kept. The
  // starting 7 shows that the getter wrote.
  ASSERT_EQ(tavrin_audio_set_muted(stack_, 2, 5), TAVRIN_STATUS_OK);
  ASSERT_EQ(tavrin_audio_muted(stack_, 2, &muted), TAVRIN_STATUS_OK);
  EXPECT_EQ(muted, 1u);
}

TEST_F(DeviceExports, DeviceAtWritesTheNeedThenTheNameAndTheStruct) {
  size_t count = 0;
  ASSERT_EQ(tavrin_audio_device_count(stack_, &count), TAVRIN_STATUS_OK);
  EXPECT_EQ(count, 3u);
  // The buffer is eight bytes longer than the 32-byte struct, as from a caller built with a larger
  // one. The fill pattern makes each byte the function writes visible.
  alignas(8) std::array<uint8_t, 40> bytes;
  bytes.fill(0xAB);
  const size_t caller_size = 40;
  // The struct's leading size field tells the function how much room the caller has, so it must be
  // set before the call.
  std::memcpy(bytes.data(), &caller_size, sizeof caller_size);
  auto* device = reinterpret_cast<tavrin_audio_device_t*>(bytes.data());
  size_t need = 0;
  // A null name with capacity 0 asks for the length. "Headset" has seven characters, so with its
  // NUL the need is 8.
  EXPECT_EQ(tavrin_audio_device_at(stack_, 0, device, nullptr, 0, &need), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(need, 8u) << "\"Headset\" and its NUL";
  EXPECT_EQ(last_error(), "8 bytes are needed to hold this and 0 were given");
  // The size field takes bytes 0 to 7 on a 64-bit system, so byte 8 is the first one that still
  // shows the fill.
  EXPECT_EQ(bytes[8], 0xAB) << "the struct is untouched";
  // Eight bytes fit exactly, which checks that a capacity equal to the need is enough.
  std::array<char, 8> name{};
  ASSERT_EQ(tavrin_audio_device_at(stack_, 0, device, name.data(), name.size(), &need), TAVRIN_STATUS_OK);
  EXPECT_STREQ(name.data(), "Headset");
  // The caller's 40 is replaced by 32, the part the function really filled, and the tail from byte
  // 32 to 39 is cleared.
  EXPECT_EQ(device->size, 32u);
  EXPECT_NE(device->id, 0u);
  EXPECT_EQ(device->input_channels, 1u);
  EXPECT_EQ(device->output_channels, 2u);
  EXPECT_EQ(device->default_input, 1u);
  EXPECT_EQ(device->default_output, 1u);
  EXPECT_EQ(device->present, 1u);
  for (size_t i = 32; i < 40; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
  // Valid indexes are 0 to 2. The index is judged before the name's room, since a null name would
  // otherwise answer BUFFER_TOO_SMALL.
  EXPECT_EQ(tavrin_audio_device_at(stack_, 3, device, nullptr, 0, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "index is 3 and the list holds 3");
}

TEST_F(DeviceExports, SelectionsOfUnknownAbsentAndWrongDirectionDevices) {
  size_t count = 0;
  ASSERT_EQ(tavrin_audio_device_count(stack_, &count), TAVRIN_STATUS_OK);
  tavrin_audio_device_t device{};
  device.size = sizeof device;
  ASSERT_EQ(tavrin_audio_device_at(stack_, 2, &device, nullptr, 0, nullptr), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  std::array<char, 16> name{};
  ASSERT_EQ(tavrin_audio_device_at(stack_, 2, &device, name.data(), name.size(), nullptr), TAVRIN_STATUS_OK);
  const uint32_t dock = device.id;
  // The new script leaves out the dock. The refresh marks it absent but keeps its row, so the id
  // read above still names it.
  ASSERT_TRUE(control_->load_script("device\thw:a\tHeadset\t1\t2\tio\ndevice\thw:b\tDesk microphone\t1\t0\t-\n"));
  ASSERT_EQ(tavrin_audio_refresh(stack_, &count), TAVRIN_STATUS_OK);
  EXPECT_EQ(count, 3u) << "an absent device keeps its row";
  EXPECT_EQ(tavrin_audio_select(stack_, 2, dock), TAVRIN_STATUS_DEVICE_UNUSABLE);
  EXPECT_EQ(last_error(), "device " + std::to_string(dock) + " is not plugged in");
  // The dock is absent and also has no input channels. The answer names the channels, so the
  // direction is checked before the presence.
  EXPECT_EQ(tavrin_audio_select(stack_, 1, dock), TAVRIN_STATUS_DEVICE_UNUSABLE);
  EXPECT_EQ(last_error(), "device " + std::to_string(dock) + " has no channels in the microphone's direction");
  EXPECT_EQ(tavrin_audio_select(stack_, 2, 77), TAVRIN_STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(last_error(), "no device has the id 77: tavrin_audio_device_at lists them");
  // Id 0 stands for the system default and needs no row in the list.
  EXPECT_EQ(tavrin_audio_select(stack_, 2, 0), TAVRIN_STATUS_OK);
  {
    // The engine is read directly here, so the test takes its mutex itself and gives it up before
    // the next exported call.
    std::lock_guard lock(engine_->mutex());
    EXPECT_FALSE(engine_->pop_notice().has_value()) << "the speaker already follows the default";
  }
  uint32_t gain = 0;
  EXPECT_EQ(tavrin_audio_call_gain(stack_, 42, 1, &gain), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(),
            "the engine is not carrying call 42: a call's own gain, mute and meter exist from the moment its media "
            "starts until it ends");
  EXPECT_EQ(tavrin_audio_deactivate(stack_), TAVRIN_STATUS_OK);
}

// Calls an audio function from inside its capture, on the pump's thread, as
// a transmit callback would.
class CallsFromThePump final : public audio::AudioParticipant {
 public:
  CallsFromThePump(tavrin_handle_t stack, std::atomic<uint32_t>& status, std::string& text)
      : stack_(stack), status_(status), text_(text) {}
  std::optional<uint32_t> sample_rate() override { return 48000; }
  // 960 samples at 48000 per second make a frame of 20 ms.
  std::optional<size_t> frame_samples() override { return 960; }
  audio::CapturedPacket capture(std::span<const int16_t>, util::Instant) override { return {}; }
  bool playback(std::span<int16_t> buffer) override {
    std::fill(buffer.begin(), buffer.end(), int16_t{0});
    return false;
  }
  bool capture_into(uint64_t, std::span<const int16_t>, util::Instant, audio::TransmitSink&) override {
    // The pump calls this for each frame, but only the first pass makes the call. Later passes
    // find the status set and leave the text alone.
    if (status_.load() != kUnset) return false;
    uint32_t gain = 0;
    const uint32_t status = tavrin_audio_gain(stack_, 1, &gain);
    // The text is stored before the status. The test waits on the atomic status, so once it sees a
    // value the plain string is complete.
    text_ = last_error();
    status_ = status;
    return false;
  }
  void set_render_delay(util::Duration) override {}
  // Marks "not called yet", so it must differ from the statuses the call can return.
  static constexpr uint32_t kUnset = 1000;

 private:
  tavrin_handle_t stack_;
  std::atomic<uint32_t>& status_;
  std::string& text_;
};

TEST_F(DeviceExports, AnAudioFunctionOnThePumpsThreadIsRefusedAtOnce) {
  std::atomic<uint32_t> status{CallsFromThePump::kUnset};
  std::string text;
  ASSERT_EQ(tavrin_audio_activate(stack_), TAVRIN_STATUS_OK) << last_error();
  {
    std::lock_guard lock(engine_->mutex());
    // The result holds an error when there is one, so an empty one means the participant was
    // accepted.
    EXPECT_FALSE(engine_->add_participant(5, std::make_unique<CallsFromThePump>(stack_, status, text)));
  }
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (status.load() == CallsFromThePump::kUnset && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(status.load(), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(text,
            "the audio functions cannot be called from audio_transmit_callback: the engine may be waiting for the "
            "thread that runs it");
}

TEST_F(DeviceExports, FourThreadsDriveTheFunctionsWhileTheStackPolls) {
  std::atomic<bool> stop{false};
  std::atomic<int> busy{0};
  std::atomic<int> done_threads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        uint32_t value = 0;
        tavrin_audio_info_t info{};
        info.size = sizeof info;
        // The gains run from 0 to 1393 and pass 1024 from i = 147 on. Thread 0 activates at 0, 50,
        // 100 and 150 and thread 1 deactivates at 25, 75, 125 and 175, so devices open and close
        // under the other calls.
        const uint32_t answers[] = {
            tavrin_audio_set_gain(stack_, 1 + (i % 2), static_cast<uint32_t>(i * 7)),
            tavrin_audio_gain(stack_, 1, &value),
            tavrin_audio_level(stack_, 2, &value),
            tavrin_audio_info(stack_, &info),
            t == 0 && i % 50 == 0 ? tavrin_audio_activate(stack_) : TAVRIN_STATUS_OK,
            t == 1 && i % 50 == 25 ? tavrin_audio_deactivate(stack_) : TAVRIN_STATUS_OK,
        };
        for (uint32_t status : answers) {
          // Only BUSY is counted. Other failures are not judged here, as the activations and
          // deactivations interleave differently on each run.
          if (status == TAVRIN_STATUS_BUSY) ++busy;
        }
      }
      ++done_threads;
    });
  }
  uint64_t now = 0;
  // The main thread keeps polling until the last worker has counted itself out, so polls and audio
  // calls overlap for the whole run.
  while (done_threads.load() < 4) {
    tavrin_poll_result_t result{};
    result.size = sizeof result;
    (void)tavrin_stack_poll(stack_, now += 5, &result);
    std::this_thread::sleep_for(1ms);
  }
  // Joining comes before the vector is destroyed, because destroying a joinable thread ends the
  // process.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(busy.load(), 0);
}

}  // namespace
}  // namespace tavrin::test
