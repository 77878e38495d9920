// A platform audio backend of our own for tests: devices come from a script,
// capture plays a WAV file's samples or a generated tone, playback and ring
// streams keep what they are given in a ring buffer (and can be saved as a
// WAV file), default-device and list changes are queued on command, and
// every operation can be made to wait, fail or hang until released. It is
// never reachable through the public interface.
//
// A script line is `device`, then tab-separated: platform id, name, input
// channels, output channels, and flags (`i` default input, `o` default
// output, `-` none). Names are kept byte for byte; lines starting with `#`
// and empty lines are skipped.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_backend.hpp"

namespace tavrin::audio {

enum class LoopbackOp : uint8_t { List, OpenInput, OpenOutput, OpenRing, OpenPair, EchoCancellation, Close };
inline constexpr size_t kLoopbackOps = 7;

// What an operation does besides its work: wait `delay`, then hang until
// released when `hang` is set, then fail with `fail` when given.
struct LoopbackFault {
  std::chrono::milliseconds delay{0};
  bool hang = false;
  std::optional<AudioError> fail;
};

// 16-bit mono PCM as a WAV file, and back (none for anything else).
std::vector<uint8_t> encode_wav(const std::vector<int16_t>& samples, uint32_t rate);
std::optional<std::vector<int16_t>> decode_wav(std::span<const uint8_t> bytes);

// The state a test steers; the backend and its streams share it.
class LoopbackControl {
 public:
  // Replaces the device list from a script; the text of the first bad line
  // when the script cannot be read.
  std::expected<size_t, std::string> load_script(std::string_view script);
  void set_devices(DeviceListing devices);
  void queue_change(uint8_t code);
  void set_fault(LoopbackOp op, LoopbackFault fault);
  // Ends every hang, now and later.
  void release_hangs();
  void set_capture_tone(double frequency_hz, int16_t amplitude);
  void set_capture_samples(std::vector<int16_t> samples);
  // Marks the open streams on `platform_id` failed.
  void fail_streams(const std::string& platform_id);
  void set_latency(util::Duration latency);

  uint64_t calls(LoopbackOp op) const;
  size_t open_streams() const;
  size_t in_flight() const;
  bool echo_cancellation() const;
  // What playback (speaker) or ring streams were given, oldest first, at
  // most the last `kPlayedLimit` samples.
  std::vector<int16_t> played(bool ring) const;
  static constexpr size_t kPlayedLimit = 48000 * 10;
  // Waits until no operation is in flight and no stream is open.
  bool wait_quiet(std::chrono::milliseconds limit) const;

  // For the backend and its streams.
  std::optional<AudioError> enter(LoopbackOp op);
  void leave();
  DeviceListing devices() const;
  uint8_t next_change();
  void record_echo(bool on);
  void stream_opened();
  void stream_closed();
  void capture(std::span<int16_t> out, uint64_t& position) const;
  void play(bool ring, std::span<const int16_t> samples);
  bool stream_failed(const std::string& platform_id, uint64_t opened_generation) const;
  uint64_t fail_generation() const;
  util::Duration latency() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  DeviceListing devices_;
  std::vector<uint8_t> changes_;
  std::array<LoopbackFault, kLoopbackOps> faults_{};
  std::array<uint64_t, kLoopbackOps> calls_{};
  bool released_ = false;
  size_t open_streams_ = 0;
  size_t in_flight_ = 0;
  bool echo_ = false;
  std::vector<int16_t> capture_;
  std::array<std::vector<int16_t>, 2> played_;
  std::vector<std::pair<std::string, uint64_t>> failed_;
  uint64_t fail_generation_ = 0;
  util::Duration latency_ = util::Duration::from_millis(20);
};

class LoopbackBackend final : public AudioBackend {
 public:
  explicit LoopbackBackend(std::shared_ptr<LoopbackControl> control) : control_(std::move(control)) {}

  std::expected<DeviceListing, AudioError> list_devices() override;
  uint8_t next_change() override;
  InputOpen open_input(const std::optional<std::string>& device, size_t period, uint32_t rate) override;
  OutputOpen open_output(const std::optional<std::string>& device, size_t period, uint32_t rate) override;
  OutputOpen open_ring(const std::optional<std::string>& device, size_t period, uint32_t rate) override;
  PairOpen open_pair(const std::optional<std::string>& input, const std::optional<std::string>& output,
                     size_t period, uint32_t rate) override;
  void set_echo_cancellation(bool on) override;

 private:
  std::expected<std::string, AudioError> choose(const std::optional<std::string>& device, bool input) const;
  InputOpen make_input(const std::optional<std::string>& device, size_t period, uint32_t rate);
  OutputOpen make_output(const std::optional<std::string>& device, size_t period, uint32_t rate, bool ring);

  std::shared_ptr<LoopbackControl> control_;
};

}  // namespace tavrin::audio
