// What the engine tells its pump thread, and the handles it keeps of a
// running pump. The pump itself starts through a `PumpLauncher`; this file
// holds only what the engine and the pump share.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio/audio_backend.hpp"
#include "audio/channel.hpp"
#include "audio/done_signal.hpp"

namespace tavrin::audio {

class AudioControls;

// One encoded packet a participant produced: where it goes (host:port), how
// (a `tavrin_transport_t` number), and its bytes.
struct AudioPacket {
  uint32_t protocol = 0;
  std::string destination;
  std::vector<uint8_t> payload;
};

// Hands the packets participants produce to the application; the pump
// borrows it from the engine while it runs, and calls it on its own thread
// with no library lock held.
class TransmitSink {
 public:
  virtual ~TransmitSink() = default;
  virtual void transmit(uint64_t key, const AudioPacket& packet) = 0;
};

// What `AudioParticipant::capture` gives: gone, or the packet (if any).
struct CapturedPacket {
  bool gone = false;
  std::optional<AudioPacket> packet;
};

// Something the pump mixes: a call's media or a local conference. Every
// operation may find the participant gone (none, or true), after which the
// pump drops it and reports its key.
class AudioParticipant {
 public:
  virtual ~AudioParticipant() = default;
  // The rate of its frames in Hz.
  virtual std::optional<uint32_t> sample_rate() = 0;
  // The samples in one of its frames.
  virtual std::optional<size_t> frame_samples() = 0;
  // One captured frame at `sample_rate`; the packet comes back owned.
  virtual CapturedPacket capture(std::span<const int16_t> frame, util::Instant now) = 0;
  // Fills `buffer` with the next frame to play; true when gone.
  virtual bool playback(std::span<int16_t> buffer) = 0;
  // One captured frame whose packet goes to `sink` under `key`; true when gone.
  virtual bool capture_into(uint64_t key, std::span<const int16_t> frame, util::Instant now, TransmitSink& sink) = 0;
  // The loudspeaker-to-microphone delay of the devices.
  virtual void set_render_delay(util::Duration delay) = 0;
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

struct PumpShared;

// What a stopping pump hands back: the sink and its participants in slot order.
struct PumpReport {
  std::unique_ptr<TransmitSink> sink;
  std::vector<std::pair<uint64_t, std::unique_ptr<AudioParticipant>>> participants;
};

// The engine's side of a running pump. A pump without a report channel or a
// shared record (a test double) reports nothing back.
struct PumpHandles {
  Sender<PumpCommand> commands;
  std::shared_ptr<DoneSignal> done;
  std::optional<Receiver<PumpReport>> reports = std::nullopt;
  std::shared_ptr<PumpShared> shared = nullptr;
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
