// What the engine tells its pump thread, and the handles it keeps of a
// running pump. The pump itself starts through a `PumpLauncher`; this file
// holds only what the engine and the pump share.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "audio/audio_backend.hpp"
#include "audio/channel.hpp"
#include "audio/done_signal.hpp"

namespace tavrin::audio {

class AudioControls;

// Something the pump mixes: a call's media or a local conference. The pump
// drives it through the operations its adapters define.
class AudioParticipant {
 public:
  virtual ~AudioParticipant() = default;
};

// Hands the packets participants produce to the application; the pump
// borrows it from the engine while it runs.
class TransmitSink {
 public:
  virtual ~TransmitSink() = default;
};

struct StreamClosed {};
using StreamSlot = std::variant<std::unique_ptr<InputStream>, std::unique_ptr<OutputStream>, StreamClosed>;

struct AcknowledgeCommand {};

namespace pump {
struct Add {
  uint64_t key = 0;
  std::unique_ptr<AudioParticipant> participant;
  std::shared_ptr<AudioControls> input;
  std::shared_ptr<AudioControls> output;
};
struct Remove {
  uint64_t key = 0;
};
struct SetStream {
  uint8_t role = 0;
  StreamSlot slot;
};
struct Ring {
  std::shared_ptr<const std::vector<int16_t>> tone;
  uint32_t rate = 0;
  bool repeat = false;
};
struct StopRinging {};
struct Ack {
  Sender<AcknowledgeCommand> reply;
};
struct Stop {};
}  // namespace pump

using PumpCommand =
    std::variant<pump::Add, pump::Remove, pump::SetStream, pump::Ring, pump::StopRinging, pump::Ack, pump::Stop>;

// The engine's side of a running pump.
struct PumpHandles {
  Sender<PumpCommand> commands;
  std::shared_ptr<DoneSignal> done;
};

// What a pump starts with. The launcher takes `sink` only when it starts a
// pump; a failed start leaves it for the engine.
struct PumpStart {
  std::unique_ptr<TransmitSink>& sink;
  uint32_t device_rate = 0;
};

// Starts a pump thread: its handles, or the text of a start that failed.
using PumpLauncher = std::function<std::expected<PumpHandles, std::string>(PumpStart&)>;

}  // namespace tavrin::audio
