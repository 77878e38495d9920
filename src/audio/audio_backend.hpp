// What the audio engine asks of a platform's audio devices: one backend that
// lists devices, reports changes and opens streams, and the capture and
// playback streams it opens. Any call may block for long; the engine bounds
// its own waits and never interrupts one. A stream belongs to whoever holds
// it, moves between threads, applies its own controls to the samples it
// moves, and closes its device when destroyed (which may block too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_error.hpp"
#include "util/time.hpp"

namespace tavrin::audio {

class AudioControls;

struct BackendDevice {
  std::string platform_id;
  std::string name;
  uint32_t input_channels = 0;
  uint32_t output_channels = 0;
  bool default_input = false;
  bool default_output = false;
};

struct StreamFormat {
  size_t period = 0;  // samples per device period
  uint32_t rate = 0;  // Hz
};

class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual StreamFormat format() const = 0;
  // The device it runs on, as its `BackendDevice` names it.
  virtual std::string platform_id() const = 0;
  virtual bool failed() const = 0;
  virtual std::shared_ptr<AudioControls> controls() const = 0;
  virtual util::Duration latency() const = 0;
};

class InputStream : public AudioStream {
 public:
  // Fills the buffer with 16-bit mono samples; false when no full period is ready.
  virtual bool read(std::span<int16_t> samples) = 0;
  // The platform's echo cancellation runs behind this microphone.
  virtual bool echo_cancelling() const = 0;
};

class OutputStream : public AudioStream {
 public:
  // Queues 16-bit mono samples; false when the stream took none.
  virtual bool write(std::span<const int16_t> samples) = 0;
  virtual size_t queued() const = 0;
  virtual size_t margin() const = 0;
  virtual uint64_t statistic() const = 0;
};

using DeviceListing = std::vector<BackendDevice>;
using InputOpen = std::expected<std::unique_ptr<InputStream>, AudioError>;
using OutputOpen = std::expected<std::unique_ptr<OutputStream>, AudioError>;

struct PairOpen {
  InputOpen input;
  OutputOpen output;
};

// Change codes of `AudioBackend::next_change`.
inline constexpr uint8_t kDefaultInputChanged = 0;
inline constexpr uint8_t kDefaultOutputChanged = 1;
inline constexpr uint8_t kDeviceListChanged = 2;
inline constexpr uint8_t kNoChange = 255;

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  virtual std::expected<DeviceListing, AudioError> list_devices() = 0;
  // One queued change code per call, oldest first; `kNoChange` when none.
  virtual uint8_t next_change() = 0;
  // `device` is a platform id, or none for the system default.
  virtual InputOpen open_input(const std::optional<std::string>& device, size_t period, uint32_t rate) = 0;
  virtual OutputOpen open_output(const std::optional<std::string>& device, size_t period, uint32_t rate) = 0;
  virtual OutputOpen open_ring(const std::optional<std::string>& device, size_t period, uint32_t rate) = 0;
  virtual PairOpen open_pair(const std::optional<std::string>& input, const std::optional<std::string>& output,
                             size_t period, uint32_t rate) = 0;
  virtual void set_echo_cancellation(bool on) = 0;
};

// The backend as the engine shares it: one worker at a time holds `mutex`
// while it calls into the platform; probes and the engine only try it.
struct SharedBackend {
  explicit SharedBackend(std::unique_ptr<AudioBackend> b) : backend(std::move(b)) {}
  std::mutex mutex;
  std::unique_ptr<AudioBackend> backend;
};

}  // namespace tavrin::audio
