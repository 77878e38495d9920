// The audio device engine of device mode, as the stack's poll and the audio
// exports drive it: participants (calls' media and local conferences) join
// and leave its pump under participant keys (a call or conference handle),
// `service` collects its workers' answers and device-list changes, and the
// notices it queues become "audio devices changed" events. The engine is
// shared; its mutex is blocking for the exports and the pump, and the poll
// only ever tries it. Every operation below runs with the mutex held.
//
// This build has no platform audio backend, so no stack holds an engine
// (device mode is refused at creation); the poll and the exports reach one
// through this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tavrin::engine {
class MediaSession;
}

namespace tavrin::audio {

class AudioParticipant;
class AudioControls;

// A call's media as a participant of the pump. The engine holds the session
// weakly: a participant never keeps a call's media alive.
struct CallMediaParticipant {
  std::weak_ptr<engine::MediaSession> session;
};

// One queued notice, packed as the engine queues it: bits 0-31 the device
// id, 32-39 the change kind (0 to 5), 40-47 the role or the direction, bit
// 48 set when the engine itself made the change.
struct AudioNotice {
  uint64_t bits = 0;

  uint32_t device() const { return static_cast<uint32_t>(bits); }
  uint8_t kind() const { return static_cast<uint8_t>(bits >> 32); }
  uint8_t role_or_direction() const { return static_cast<uint8_t>(bits >> 40); }
  bool from_engine() const { return ((bits >> 48) & 1) != 0; }
};

class AudioEngine {
 public:
  AudioEngine() = default;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;
  virtual ~AudioEngine() = default;

  std::mutex& mutex() { return mutex_; }

  // Joins a participant to the pump under `key` (a participant already
  // there under the key stays; a pending removal of the key is cancelled).
  // Answers the text of a pump that could not start; the participant then
  // waits among the pending ones.
  virtual std::optional<std::string> add_participant(uint64_t key, CallMediaParticipant participant) = 0;
  // Joins a participant of another kind (a local conference) the same way.
  // An engine that carries only calls' media answers that it cannot.
  virtual std::optional<std::string> add_participant(uint64_t key, std::unique_ptr<AudioParticipant> participant);
  // Takes the participant of `key` out of the pump.
  virtual void remove_participant(uint64_t key) = 0;
  // Drops the gain, mute and level controls of `key`.
  virtual void remove_controls(uint64_t key) = 0;
  // The input and output controls of `key`, when it has any; an engine that
  // keeps none answers none.
  using ControlsPair = std::pair<std::shared_ptr<AudioControls>, std::shared_ptr<AudioControls>>;
  virtual std::optional<ControlsPair> controls_for(uint64_t key) const;
  // Collects the workers' answers and device-list changes, queuing notices.
  virtual void service() = 0;
  // The oldest queued notice.
  virtual std::optional<AudioNotice> pop_notice() = 0;
  // Whether work is still in progress (a device open pending or queued, a
  // pump that is not idle): the stack then wants a poll within 20 ms.
  virtual bool has_work() const = 0;

 private:
  std::mutex mutex_;
};

}  // namespace tavrin::audio
