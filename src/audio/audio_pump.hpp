// The audio pump: the one thread ("tavrin-audio") that, every 20 ms, feeds
// the microphone's frames to each participant at its own rate, mixes what
// the participants play with the ring tone for the loudspeaker, and hands
// the participants' packets to the transmit sink. It shares with the engine
// only its command channel, its report channel, `PumpShared` and its
// `DoneSignal`, and never takes the engine's mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_controls.hpp"
#include "audio/pump_command.hpp"
#include "media/resample.hpp"
#include "util/time.hpp"

namespace tavrin::audio {

inline constexpr uint8_t kPumpRoles = 3;

// What the pump publishes for the engine: keys it dropped on its own,
// counters, and flags the engine takes by swapping them with false.
struct PumpShared {
  std::mutex mutex;
  std::vector<uint64_t> removed;
  std::atomic<uint64_t> capture_idle_frames{0};
  std::atomic<uint64_t> playback_idle_rounds{0};
  std::atomic<uint64_t> passes{0};
  std::atomic<uint64_t> playback_statistic{0};
  // Per role: microphone, speaker, ringer.
  std::array<std::atomic<bool>, kPumpRoles> failed{};
  std::atomic<bool> ringer_finished{false};
  // 1 no start hook, 2 the hook returned a guard, 3 it returned none.
  std::atomic<uint8_t> start_hook_status{0};
};

using EngineClock = std::function<util::Instant()>;
// Run once on the pump thread; the guard it returns lives as long as the thread.
using StartHook = std::function<std::shared_ptr<void>()>;

// A FIFO of 16-bit samples from one rate to another (no resampler when the
// two are equal). Storage persists: steady use allocates nothing.
class RateFifo {
 public:
  RateFifo() = default;
  RateFifo(uint32_t input_rate, uint32_t output_rate);

  // Appends `samples` converted to the output rate; a resampler error
  // appends nothing.
  void push(std::span<const int16_t> samples);
  // Moves the oldest `out.size()` samples into `out`; the caller has checked `size()`.
  void pop(std::span<int16_t> out);
  size_t size() const { return data_.size() - start_; }
  // Empties the FIFO and forgets the resampler's history.
  void clear();

 private:
  std::vector<int16_t> data_;
  size_t start_ = 0;
  std::optional<media::Resampler> resampler_;
};

// A ring tone being played: read out at any rate, padded at its end.
class Ringer {
 public:
  Ringer(std::shared_ptr<const std::vector<int16_t>> tone, uint32_t rate, bool repeat);
  // Fills `out` with the next samples at `rate`; false when the tone is over.
  bool read(uint32_t rate, std::span<int16_t> out);

 private:
  RateFifo fifo_;
  std::shared_ptr<const std::vector<int16_t>> tone_;
  uint32_t tone_rate_;
  bool repeat_;
  size_t position_ = 0;
  uint32_t output_rate_;
};

// True on a pump thread: the engine refuses to wait for itself there.
bool on_pump_thread();

// The pump's own state, driven one pass at a time by its thread (and
// directly by tests).
class PumpState {
 public:
  PumpState(Receiver<PumpCommand> commands, std::unique_ptr<TransmitSink> sink, std::shared_ptr<PumpShared> shared,
            EngineClock clock, uint32_t device_rate);
  ~PumpState();
  PumpState(const PumpState&) = delete;
  PumpState& operator=(const PumpState&) = delete;

  // One pass: commands, stream health, formats, capture, playback, ring
  // stream, counters.
  void run();
  bool stopped() const { return stop_; }
  size_t slot_count() const { return slots_.size(); }

  // What the stopping thread hands back; the streams stay for `close_streams`.
  PumpReport take_report();
  void close_streams();

 private:
  struct Slot;
  void apply(PumpCommand& command);
  void add(pump::Add& add);
  void set_stream(pump::SetStream& set);
  void refresh_formats();
  util::Duration render_delay() const;
  uint32_t capture_rate() const;
  uint32_t playback_rate() const;
  void check_formats();
  void capture();
  void playback();
  void ring_stream();
  void mark(uint64_t key);
  void remove_marked();

  Receiver<PumpCommand> commands_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<int16_t> capture_frame_;
  std::vector<int32_t> mix_;
  std::vector<int16_t> playback_frame_;
  std::vector<int16_t> ring_frame_;
  std::vector<uint64_t> marked_;
  std::optional<Ringer> ringer_;
  std::shared_ptr<PumpShared> shared_;
  std::unique_ptr<TransmitSink> sink_;
  EngineClock clock_;
  std::unique_ptr<InputStream> microphone_;
  std::unique_ptr<OutputStream> speaker_;
  std::unique_ptr<OutputStream> ring_;
  uint32_t device_rate_;
  bool stop_ = false;
};

// The launcher of real pump threads, each running `PumpState` passes every
// 20 ms (a late pass is not made up for).
PumpLauncher pump_launcher(EngineClock clock, StartHook hook = {});

}  // namespace tavrin::audio
