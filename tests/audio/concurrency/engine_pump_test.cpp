// An engine whose pump is a real thread, over the loopback backend. Closing:
// a stream close that hangs, a pump start that fails on command,
// participants carried to the next pump, a close from the pump's own
// thread. The per-poll service: platform change codes as notices in order
// with the followed default re-opened, and a lost microphone. Deadlines are
// 300 ms to 3 s; every case releases its hangs and waits for its workers.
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

// The counters are atomic because the pump's thread adds packets while the test's thread reads
// them.
struct SinkCount {
  std::atomic<int> packets{0};
  std::atomic<int> built{0};
};

class CountingSink final : public audio::TransmitSink {
 public:
  // The sink keeps only a reference, so the counters must outlive it. RealRig declares count
  // before engine and so destroys it after.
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
  // Returning false keeps the participant in the pump, while true makes it leave. The packet goes
  // out before the hook runs, so a hook that closes the engine does not lose it.
  bool capture_into(uint64_t key, std::span<const int16_t>, util::Instant, audio::TransmitSink& sink) override {
    sink.transmit(key, packet_);
    if (hook) hook();
    return false;
  }
  void set_render_delay(util::Duration) override {}
  // Runs on the pump's thread for each frame. It is set before the participant is handed over, as
  // nothing guards it afterwards.
  std::function<void()> hook;

 private:
  audio::AudioPacket packet_{0, "192.0.2.1:4000", {1, 2, 3}};
};

audio::AudioEngineConfig config(uint64_t probe_ms, bool manual) {
  audio::AudioEngineConfig c;
  c.probe_ms = probe_ms;
  c.manual_activation = manual;
  c.own_device = {true, true, true};
  return c;
}

// Owns an engine with a real pump thread, the control of its loopback backend and the counters its
// sinks write to. The launcher and the sink factory capture this object, so it must stay in place
// while the engine lives.
struct RealRig {
  // Activation on request unless `automatic`: an automatic engine with no
  // participant closes its devices at the next service.
  explicit RealRig(uint64_t probe_ms, int refuse_starts = 0, bool automatic = false) : refusals(refuse_starts) {
    control->load_script(kFourDevices).value();
    audio::PumpLauncher real = audio::pump_launcher([] { return util::Instant::origin(); });
    engine = std::make_unique<RigEngine>(
        config(probe_ms, !automatic), std::make_shared<audio::SharedBackend>(std::make_unique<audio::LoopbackBackend>(control)),
        [this, real](audio::PumpStart& start) -> std::expected<audio::PumpHandles, std::string> {
          // Counts down once per start. With 1 the first activation fails and the second reaches
          // the real launcher.
          if (refusals > 0) {
            --refusals;
            start.sink.reset();  // as a thread that fails to start loses its job
            return std::unexpected(std::string("the pump's thread could not start"));
          }
          return real(start);
        },
        nullptr);
    // The engine is built with a null sink and asks this factory when it needs one. count.built
    // therefore shows whether a sink was handed back by the last pump or had to be made anew.
    engine->set_sink_factory([this] {
      ++count.built;
      return std::make_unique<CountingSink>(count);
    });
  }
  ~RealRig() {
    // Must come first: a stream hanging in its close would use up the 2 s below, and wait_workers
    // would then wait for a worker that cannot finish.
    control->release_hangs();
    {
      std::lock_guard lock(engine->mutex());
      engine->close(2s);
      engine->wait_workers();
    }
    // The lock's scope has ended, because the mutex belongs to the engine and must not be held
    // when the engine is destroyed.
    engine.reset();
    EXPECT_TRUE(control->wait_quiet(5s));
  }
  // Members are destroyed in reverse order, so the engine goes first and the control, the counters
  // and the refusals it reaches are still there.
  std::shared_ptr<audio::LoopbackControl> control = std::make_shared<audio::LoopbackControl>();
  SinkCount count;
  int refusals;
  std::unique_ptr<RigEngine> engine;
};

// The condition is tested before the clock, so one already met returns without sleeping. The limit
// can be overrun by one pass of the condition and the 2 ms sleep.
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
  // The fault is set after the activation, so the streams are open and only their closing hangs.
  rig.control->set_fault(audio::LoopbackOp::Close, hang);
  const auto start = Clock::now();
  rig.engine->close(300ms);
  const auto took = Clock::now() - start;
  // The lower bound shows that the close did wait for the pump, with 20 ms of tolerance below the
  // 300 ms deadline.
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_FALSE(rig.engine->active());
  // The engine is inactive at once, but the pump's completion signal stays in the list, so
  // wait_workers can wait for it later.
  ASSERT_FALSE(rig.engine->pending_workers().empty());
  EXPECT_FALSE(rig.engine->pending_workers().back()->is_done()) << "the hanging pump is kept";
  rig.control->release_hangs();
  rig.engine->wait_workers();
  EXPECT_TRUE(rig.engine->pending_workers().empty());
}

TEST(AudioClose, AFailedPumpStartKeepsTheCallbackForTheNextActivation) {
  // The 1 refuses the first pump start only.
  RealRig rig(1000, 1);
  std::unique_lock lock(rig.engine->mutex());
  auto failed = rig.engine->activate();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), audio::AudioError::refused("the pump's thread could not start"));
  ASSERT_TRUE(rig.engine->activate().has_value()) << "the second activation opens the devices";
  EXPECT_TRUE(rig.engine->active());
  // The failed start destroyed the first sink, so the second activation had to call the factory
  // again.
  EXPECT_EQ(rig.count.built.load(), 2);
  EXPECT_FALSE(rig.engine->add_participant(11, std::make_unique<Talker>()).has_value());
  lock.unlock();
  EXPECT_TRUE(wait_for([&] { return rig.count.packets.load() >= 3; })) << "packets reach the sink";
}

TEST(AudioClose, ParticipantsComeBackInOrderAndReachTheNextPump) {
  RealRig rig(1000);
  std::lock_guard lock(rig.engine->mutex());
  ASSERT_TRUE(rig.engine->activate().has_value());
  // The keys are neither rising nor falling, so getting 7, 3, 5 back shows that the order of
  // adding is kept and nothing sorts them.
  for (uint64_t key : {7, 3, 5}) EXPECT_FALSE(rig.engine->add_participant(key, std::make_unique<Talker>()));
  // The mutex stays held during this wait, so the pump must deliver packets without taking it.
  ASSERT_TRUE(wait_for([&] { return rig.count.packets.load() >= 3; }));
  rig.engine->close(1s);
  // Closing moves the participants from the pump back into the engine's pending list, and the next
  // activation empties that list into the new pump.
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
    // The hook runs for each frame, and the exchange lets only the first run close the engine.
    if (closed.exchange(true)) return;
    const auto start = Clock::now();
    std::lock_guard lock(engine->mutex());
    // A close that waited for its own thread would use up the whole 3 s, which the 500 ms bound at
    // the end tells apart.
    engine->close(3s);
    took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  {
    // The lock must be given up before the wait below, since the hook needs the same mutex on the
    // pump's thread.
    std::lock_guard lock(rig.engine->mutex());
    ASSERT_TRUE(rig.engine->activate().has_value());
    EXPECT_FALSE(rig.engine->add_participant(1, std::move(talker)));
  }
  // The limit of 5 s is longer than the 3 s deadline, so a close that waited for itself would show
  // up as slow and not as missing.
  ASSERT_TRUE(wait_for([&] { return took_ms.load() >= 0; }, 5s));
  EXPECT_LT(took_ms.load(), 500);
}

// Empties the engine's notice queue, oldest first. The callers hold the engine's mutex.
std::vector<std::string> drain(audio::DeviceEngine& engine) {
  std::vector<std::string> out;
  while (auto notice = engine.pop_notice()) out.push_back(describe(*notice));
  return out;
}

// Services until the open queue is empty.
void settle(audio::DeviceEngine& engine) {
  // A failed ASSERT leaves only this helper, and the calling test goes on to its own checks.
  ASSERT_TRUE(wait_for([&] {
    engine.service();
    return !engine.has_work();
  }));
}

TEST(AudioService, ChangeCodesBecomeNoticesInOrderAndTheFollowedSpeakerReopens) {
  RealRig rig(1000);
  std::lock_guard lock(rig.engine->mutex());
  ASSERT_TRUE(rig.engine->activate().has_value());
  const uint32_t speaker = rig.engine->running_device(audio::kSpeaker);
  ASSERT_NE(speaker, 0u);
  (void)drain(*rig.engine);
  // The list change sits between the two default changes, so the expected notices show that the
  // queue's order is kept and the codes are not grouped by kind.
  rig.control->queue_change(audio::kDefaultOutputChanged);
  rig.control->queue_change(audio::kDeviceListChanged);
  rig.control->queue_change(audio::kDefaultInputChanged);
  const uint64_t lists_before = rig.control->calls(audio::LoopbackOp::List);
  rig.engine->service();
  // Other work in the same service may list as well, so this is a lower bound.
  EXPECT_GE(rig.control->calls(audio::LoopbackOp::List), lists_before + 3) << "one probe per code";
  // In DefaultChanged the first number is the direction: 1 for the output and 0 for the input.
  EXPECT_EQ(drain(*rig.engine), (std::vector<std::string>{"DefaultChanged 1 0 platform", "DevicesChanged 0 0 platform",
                                                          "DefaultChanged 0 0 platform"}));
  EXPECT_TRUE(rig.engine->has_work()) << "the re-openings are queued";
  settle(*rig.engine);
  const std::vector<std::string> reopened = drain(*rig.engine);
  // The speaker's open was queued first; the microphone's waited for it.
  EXPECT_EQ(reopened, (std::vector<std::string>{"RoleOpened speaker " + std::to_string(speaker) + " platform",
                                                "RoleOpened microphone 1 platform"}));
}

TEST(AudioService, ALostMicrophoneIsReportedAndReopened) {
  RealRig rig(1000);
  std::unique_lock lock(rig.engine->mutex());
  ASSERT_TRUE(rig.engine->activate().has_value());
  const uint32_t microphone = rig.engine->running_device(audio::kMicrophone);
  ASSERT_NE(microphone, 0u);
  (void)drain(*rig.engine);
  // Only the streams on the microphone's device fail, so the speaker keeps running and adds no
  // notice below.
  rig.control->fail_streams("hw:mic");
  // Holding the pump's shared state lets the test watch the atomic failure flag without the
  // engine's mutex.
  std::shared_ptr<audio::PumpShared> shared = rig.engine->pump_shared();
  ASSERT_NE(shared, nullptr);
  lock.unlock();
  ASSERT_TRUE(wait_for([&] { return shared->failed[audio::kMicrophone].load(); }));
  lock.lock();
  // The pump only raises the flag. The service turns it into the DeviceLost notice and queues the
  // new open.
  rig.engine->service();
  EXPECT_EQ(drain(*rig.engine),
            (std::vector<std::string>{"DeviceLost microphone " + std::to_string(microphone) + " platform"}));
  settle(*rig.engine);
  const std::vector<std::string> after = drain(*rig.engine);
  ASSERT_EQ(after.size(), 1u);
  // The same device comes back under the same id. The cause is now the engine, where the loss was
  // the platform's.
  EXPECT_EQ(after[0], "RoleOpened microphone " + std::to_string(microphone) + " engine");
}

TEST(AudioService, ThePumpDroppingTheLastParticipantClosesAnAutomaticEngine) {
  RealRig rig(1000, 0, true);
  std::unique_lock lock(rig.engine->mutex());
  class Leaver final : public audio::AudioParticipant {
   public:
    std::optional<uint32_t> sample_rate() override { return std::nullopt; }
    std::optional<size_t> frame_samples() override { return std::nullopt; }
    audio::CapturedPacket capture(std::span<const int16_t>, util::Instant) override { return {true, {}}; }
    bool playback(std::span<int16_t>) override { return true; }
    // Returning true makes the pump drop this participant the first time it is asked.
    bool capture_into(uint64_t, std::span<const int16_t>, util::Instant, audio::TransmitSink&) override {
      return true;
    }
    void set_render_delay(util::Duration) override {}
  };
  EXPECT_FALSE(rig.engine->add_participant(21, std::make_unique<Leaver>()));
  // No activate call was made: adding a participant is enough to open an automatic engine.
  ASSERT_TRUE(rig.engine->active());
  EXPECT_EQ(rig.engine->known_keys(), (std::vector<uint64_t>{21}));
  // The pump drops the participant at its next pass; a later service sees it.
  lock.unlock();
  EXPECT_TRUE(wait_for([&] {
    // The mutex is taken anew on each pass and is free during the sleep between two passes.
    std::lock_guard held(rig.engine->mutex());
    rig.engine->service();
    return !rig.engine->active();
  }));
  lock.lock();
  EXPECT_TRUE(rig.engine->known_keys().empty());
  EXPECT_FALSE(rig.engine->active()) << "nothing needs the devices any more";
}

}  // namespace
}  // namespace tavrin::test
