// Closing the devices of an engine whose pump is a real thread, over the
// loopback backend: a stream close that hangs, a pump start that fails on
// command, and a close from the pump's own thread. Deadlines are 300 ms;
// every case releases its hangs and waits for its workers before ending.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/audio_pump.hpp"
#include "support/audio_doubles.hpp"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct SinkCount {
  std::atomic<int> packets{0};
  std::atomic<int> built{0};
};

class CountingSink final : public audio::TransmitSink {
 public:
  explicit CountingSink(SinkCount& count) : count_(count) {}
  void transmit(uint64_t, const audio::AudioPacket&) override { ++count_.packets; }

 private:
  SinkCount& count_;
};

// A 48 kHz participant that sends one packet per frame, and may run a hook
// from inside its capture (as a transmit callback would).
class Talker final : public audio::AudioParticipant {
 public:
  std::optional<uint32_t> sample_rate() override { return 48000; }
  std::optional<size_t> frame_samples() override { return 960; }
  audio::CapturedPacket capture(std::span<const int16_t>, util::Instant) override { return {}; }
  bool playback(std::span<int16_t> buffer) override {
    std::fill(buffer.begin(), buffer.end(), int16_t{0});
    return false;
  }
  bool capture_into(uint64_t key, std::span<const int16_t>, util::Instant, audio::TransmitSink& sink) override {
    sink.transmit(key, packet_);
    if (hook) hook();
    return false;
  }
  void set_render_delay(util::Duration) override {}
  std::function<void()> hook;

 private:
  audio::AudioPacket packet_{0, "192.0.2.1:4000", {1, 2, 3}};
};

audio::AudioEngineConfig config(uint64_t probe_ms) {
  audio::AudioEngineConfig c;
  c.probe_ms = probe_ms;
  c.own_device = {true, true, true};
  return c;
}

struct RealRig {
  explicit RealRig(uint64_t probe_ms, int refuse_starts = 0) : refusals(refuse_starts) {
    control->load_script(kFourDevices).value();
    audio::PumpLauncher real = audio::pump_launcher([] { return util::Instant::origin(); });
    engine = std::make_unique<RigEngine>(
        config(probe_ms), std::make_shared<audio::SharedBackend>(std::make_unique<audio::LoopbackBackend>(control)),
        [this, real](audio::PumpStart& start) -> std::expected<audio::PumpHandles, std::string> {
          if (refusals > 0) {
            --refusals;
            start.sink.reset();  // as a thread that fails to start loses its job
            return std::unexpected(std::string("the pump's thread could not start"));
          }
          return real(start);
        },
        nullptr);
    engine->set_sink_factory([this] {
      ++count.built;
      return std::make_unique<CountingSink>(count);
    });
  }
  ~RealRig() {
    control->release_hangs();
    {
      std::lock_guard lock(engine->mutex());
      engine->close(2s);
      engine->wait_workers();
    }
    engine.reset();
    EXPECT_TRUE(control->wait_quiet(5s));
  }
  std::shared_ptr<audio::LoopbackControl> control = std::make_shared<audio::LoopbackControl>();
  SinkCount count;
  int refusals;
  std::unique_ptr<RigEngine> engine;
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(AudioClose, APumpHangingInCloseReturnsAtTheDeadlineAndIsWaitedForAgain) {
  RealRig rig(300);
  std::lock_guard lock(rig.engine->mutex());
  ASSERT_TRUE(rig.engine->activate().has_value());
  ASSERT_TRUE(rig.engine->active());
  audio::LoopbackFault hang;
  hang.hang = true;
  rig.control->set_fault(audio::LoopbackOp::Close, hang);
  const auto start = Clock::now();
  rig.engine->close(300ms);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_FALSE(rig.engine->active());
  ASSERT_FALSE(rig.engine->pending_workers().empty());
  EXPECT_FALSE(rig.engine->pending_workers().back()->is_done()) << "the hanging pump is kept";
  rig.control->release_hangs();
  rig.engine->wait_workers();
  EXPECT_TRUE(rig.engine->pending_workers().empty());
}

TEST(AudioClose, AFailedPumpStartKeepsTheCallbackForTheNextActivation) {
  RealRig rig(1000, 1);
  std::unique_lock lock(rig.engine->mutex());
  auto failed = rig.engine->activate();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), audio::AudioError::refused("the pump's thread could not start"));
  ASSERT_TRUE(rig.engine->activate().has_value()) << "the second activation opens the devices";
  EXPECT_TRUE(rig.engine->active());
  EXPECT_EQ(rig.count.built.load(), 2);
  EXPECT_FALSE(rig.engine->add_participant(11, std::make_unique<Talker>()).has_value());
  lock.unlock();
  EXPECT_TRUE(wait_for([&] { return rig.count.packets.load() >= 3; })) << "packets reach the sink";
}

TEST(AudioClose, ParticipantsComeBackInOrderAndReachTheNextPump) {
  RealRig rig(1000);
  std::lock_guard lock(rig.engine->mutex());
  ASSERT_TRUE(rig.engine->activate().has_value());
  for (uint64_t key : {7, 3, 5}) EXPECT_FALSE(rig.engine->add_participant(key, std::make_unique<Talker>()));
  ASSERT_TRUE(wait_for([&] { return rig.count.packets.load() >= 3; }));
  rig.engine->close(1s);
  EXPECT_EQ(rig.engine->pending_keys(), (std::vector<uint64_t>{7, 3, 5}));
  ASSERT_TRUE(rig.engine->activate().has_value());
  EXPECT_TRUE(rig.engine->pending_keys().empty());
  EXPECT_EQ(rig.count.built.load(), 1) << "the pump's report gave the sink back";
}

TEST(AudioClose, ACloseOnThePumpsOwnThreadDoesNotWaitForItself) {
  RealRig rig(3000);
  auto talker = std::make_unique<Talker>();
  std::atomic<bool> closed{false};
  std::atomic<int64_t> took_ms{-1};
  audio::DeviceEngine* engine = rig.engine.get();
  talker->hook = [&] {
    if (closed.exchange(true)) return;
    const auto start = Clock::now();
    std::lock_guard lock(engine->mutex());
    engine->close(3s);
    took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  {
    std::lock_guard lock(rig.engine->mutex());
    ASSERT_TRUE(rig.engine->activate().has_value());
    EXPECT_FALSE(rig.engine->add_participant(1, std::move(talker)));
  }
  ASSERT_TRUE(wait_for([&] { return took_ms.load() >= 0; }, 5s));
  EXPECT_LT(took_ms.load(), 500);
}

}  // namespace
}  // namespace tavrin::test
