// Doubles for the audio device engine's tests: pumps that only record the
// commands they get (keeping the streams they are handed open, answering
// acknowledgements), and an engine rig over the loopback backend.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/device_engine.hpp"
#include "audio/loopback_backend.hpp"

namespace tavrin::test {

// A transmit sink that drops every packet.
class DroppingSink final : public audio::TransmitSink {
 public:
  void transmit(uint64_t, const audio::AudioPacket&) override {}
};

// Each successful launch starts one thread that reads its own command channel and writes into the
// shared log. The launcher's closure keeps a pointer to this object, so the object is neither
// copied nor moved and must outlive whatever holds the launcher.
class RecordingPumps {
 public:
  RecordingPumps() = default;
  RecordingPumps(const RecordingPumps&) = delete;
  RecordingPumps& operator=(const RecordingPumps&) = delete;
  // The join blocks until run() returns, which takes a Stop command or a receive that yields no
  // value. Every pump must have been sent one or lost its sender before this point, or the test
  // hangs here.
  ~RecordingPumps() {
    for (std::thread& thread : threads_) thread.join();
  }

  audio::PumpLauncher launcher() {
    return [this](audio::PumpStart& start) -> std::expected<audio::PumpHandles, std::string> {
      // This test comes before anything is numbered or moved, so a refused launch leaves started_
      // and the caller's sink as they were.
      if (refuse) return std::unexpected(std::string("the pump's thread could not start"));
      auto [commands, receiver] = audio::make_channel<audio::PumpCommand>();
      auto done = std::make_shared<audio::DoneSignal>();
      // Numbers start at 1 and follow launch order, so the entries of the second pump begin with
      // "2 ".
      const size_t number = ++started_;
      // The closure takes the sink although run() never uses it, so the sink lives as long as the
      // pump's callable. The done signal is shared between the thread and the returned handles.
      threads_.emplace_back([this, number, receiver = std::move(receiver), done,
                             sink = std::move(start.sink)]() mutable { run(number, receiver, *done); });
      return audio::PumpHandles{std::move(commands), done, std::nullopt, nullptr};
    };
  }

  // Entries "<pump number> <role> <input|output|closed> [platform id]",
  // "<n> ack", "<n> add <key>", "<n> stop".
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // The count is the total since construction, not the number of new entries. A limit of zero
  // returns false without looking at the log.
  bool wait_for_entries(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  size_t started() const { return started_; }

  bool refuse = false;

 private:
  void note(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
  }

  void run(size_t number, audio::Receiver<audio::PumpCommand>& commands, audio::DoneSignal& done) {
    const std::string me = std::to_string(number) + " ";
    std::array<audio::StreamSlot, 3> streams{audio::StreamClosed{}, audio::StreamClosed{}, audio::StreamClosed{}};
    bool stop = false;
    while (!stop) {
      audio::Received<audio::PumpCommand> got = commands.receive_until(std::nullopt);
      // A channel that yields no value ends the pump just as Stop does, but leaves no "stop"
      // entry.
      if (got.status != audio::ReceiveStatus::Value) break;
      std::visit(
          [&](auto& command) {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, audio::pump::SetStream>) {
              std::string entry = me + std::string(audio::role_name(command.role));
              if (auto* in = std::get_if<std::unique_ptr<audio::InputStream>>(&command.slot)) {
                entry += " input " + (*in)->platform_id();
              } else if (auto* out = std::get_if<std::unique_ptr<audio::OutputStream>>(&command.slot)) {
                entry += " output " + (*out)->platform_id();
              } else {
                entry += " closed";
              }
              // The entry's text is built first because in and out point into the slot that is
              // moved away here. The note follows the move, so a test that sees the entry knows
              // the role's former stream has been replaced.
              streams[command.role] = std::move(command.slot);
              note(std::move(entry));
            } else if constexpr (std::is_same_v<T, audio::pump::Ack>) {
              // Logging comes before the reply, so whoever receives the acknowledgement already
              // finds the entry in the log.
              note(me + "ack");
              (void)command.reply.send(audio::AcknowledgeCommand{});
            } else if constexpr (std::is_same_v<T, audio::pump::Add>) {
              note(me + "add " + std::to_string(command.key));
            } else if constexpr (std::is_same_v<T, audio::pump::Stop>) {
              note(me + "stop");
              stop = true;
            }
          },
          *got.value);
    }
    // The streams go before done is raised, so a waiter on the signal finds none still held by
    // this pump.
    for (auto& slot : streams) slot = audio::StreamClosed{};
    done.raise();
  }

  // Guards log_ alone, which the pump threads write and the test reads.
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::thread> threads_;
  size_t started_ = 0;
};

// The engine as these tests drive it.
class RigEngine final : public audio::DeviceEngine {
 public:
  using DeviceEngine::DeviceEngine;
};

// "<kind> <role or direction> <device> <engine|platform>".
inline std::string describe(audio::AudioNotice notice) {
  static const char* const kinds[] = {"DevicesChanged", "DefaultChanged", "SelectionChanged",
                                      "DeviceLost",     "RoleOpened",     "RoleFailed"};
  std::string text = notice.kind() < 6 ? kinds[notice.kind()] : "kind?";
  // The first two kinds print the role or direction as a number, the later ones as a role name.
  // Kind 3 on device 7 from the engine gives "DeviceLost", the role's name, then "7 engine".
  text += notice.kind() >= 2 ? " " + std::string(audio::role_name(notice.role_or_direction()))
                             : " " + std::to_string(notice.role_or_direction());
  text += " " + std::to_string(notice.device()) + (notice.from_engine() ? " engine" : " platform");
  return text;
}

// An engine over a loopback backend and recording pumps. Its end releases
// every hang, waits for the open worker and the close threads, drops the
// engine and waits until every loopback stream has closed.
struct EngineRig {
  explicit EngineRig(audio::AudioEngineConfig config, bool with_sink = true) {
    engine = std::make_unique<RigEngine>(
        config, std::make_shared<audio::SharedBackend>(std::make_unique<audio::LoopbackBackend>(control)),
        pumps.launcher(), with_sink ? std::make_unique<DroppingSink>() : nullptr);
  }
  ~EngineRig() {
    // Hangs are released first, since a worker stuck in a backend call would keep the waits below
    // from ending.
    control->release_hangs();
    {
      // The mutex belongs to the engine, so this scope must close before the engine is destroyed.
      std::lock_guard lock(engine->mutex());
      (void)engine->settle_open();
      engine->wait_workers();
    }
    engine.reset();
    EXPECT_TRUE(control->wait_quiet(std::chrono::seconds(5))) << "a loopback stream or call outlived the test";
  }

  // Takes the notices out of the engine, so a second call returns only those that came since.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    while (auto notice = engine->pop_notice()) out.push_back(describe(*notice));
    return out;
  }

  // control and pumps are declared before engine because the constructor body hands both to it,
  // and members are destroyed in reverse order.
  std::shared_ptr<audio::LoopbackControl> control = std::make_shared<audio::LoopbackControl>();
  RecordingPumps pumps;
  std::unique_ptr<RigEngine> engine;
};

// Two microphones and two speakers, the first of each the default.
inline constexpr const char* kFourDevices =
    "device\thw:mic\tDesk microphone\t1\t0\ti\n"
    "device\thw:spk\tSpeakers\t0\t2\to\n"
    "device\tusb:mic\tHeadset microphone\t1\t0\t-\n"
    "device\tusb:spk\tHeadset\t0\t2\t-\n";

}  // namespace tavrin::test
