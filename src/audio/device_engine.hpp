// The device-mode state of a stack: the device table, the three roles with
// their selections and open streams, activation, the delivery of opened
// streams, the probe and open workers with their deadlines, and the gain,
// mute and level controls. Every member function runs with the engine's
// mutex held; worker threads never take it and answer through channels and
// done signals.
//
// Roles are 0 microphone, 1 speaker, 2 ringer; directions 0 input (the
// microphone), 1 output (the speaker and the ringer).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio/audio_backend.hpp"
#include "audio/audio_controls.hpp"
#include "audio/audio_engine.hpp"
#include "audio/audio_error.hpp"
#include "audio/channel.hpp"
#include "audio/device_table.hpp"
#include "audio/done_signal.hpp"
#include "audio/pump_command.hpp"

namespace tavrin::audio {

inline constexpr uint8_t kMicrophone = 0;
inline constexpr uint8_t kSpeaker = 1;
inline constexpr uint8_t kRinger = 2;
inline constexpr uint8_t kInput = 0;
inline constexpr uint8_t kOutput = 1;

// How long the engine waits for the pump to acknowledge closed streams.
inline constexpr std::chrono::seconds kPumpAckWait{1};

std::string_view role_name(uint8_t role);

enum class AudioNoticeKind : uint8_t {
  DevicesChanged = 0,
  DefaultChanged = 1,
  SelectionChanged = 2,
  DeviceLost = 3,
  RoleOpened = 4,
  RoleFailed = 5,
};

AudioNotice make_notice(uint32_t device, AudioNoticeKind kind, uint8_t role_or_direction, bool from_engine);

// Asks for a role to be opened and says which notice its delivery queues.
struct OpenRequest {
  uint8_t from_engine = 1;
  uint8_t role = 0;
  AudioNoticeKind kind = AudioNoticeKind::RoleOpened;
  uint8_t notice_role = 0;

  friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
};
static_assert(sizeof(OpenRequest) == 4);

// The request used for a role an answer carries but no request names.
constexpr OpenRequest default_request(uint8_t role) { return {1, role, AudioNoticeKind::RoleOpened, role}; }

// What the engine keeps of the stream open for one role.
struct RoleStream {
  std::string platform_id;
  util::Duration latency;
  std::shared_ptr<AudioControls> controls;
  size_t period = 0;
  uint32_t rate = 0;
  bool echo_cancelling = false;
};

using OpenedStream = std::variant<std::unique_ptr<InputStream>, std::unique_ptr<OutputStream>>;
using OpenResult = std::expected<OpenedStream, AudioError>;

// The open worker's one message: results in role order, each role at most
// once, and the listing made after the opens (none when it failed).
struct OpenAnswer {
  std::vector<std::pair<uint8_t, OpenResult>> results;
  std::optional<DeviceListing> listing;
};

// The open under way on the open worker.
struct PendingOpen {
  Receiver<OpenAnswer> answers;
  std::vector<OpenRequest> requests;
  SteadyTime started;
  std::shared_ptr<DoneSignal> done;
  uint64_t generation = 0;
  bool timed_out = false;
};

// How a stack configures its engine. `paired` and `own_device` describe the
// backend: whether it opens microphone and speaker only as one unit, and
// which roles it can put on a device chosen for them.
struct AudioEngineConfig {
  uint64_t probe_ms = 0;         // 0: 3000
  uint32_t device_rate_hz = 0;   // 0: 48000
  bool manual_activation = false;
  bool echo_cancellation = true;
  bool paired = false;
  std::array<bool, 3> own_device{};
  std::array<MasterSetting, 2> master{};
};

// Whether a pump start started one, or found no transmit sink.
enum class PumpStarted : uint8_t { Started, NoSink };

// Builds the transmit sink over the application's callback; the engine
// keeps it so that a sink lost with a pump (one that failed to start, or
// died without reporting) is built again at the next start.
using SinkFactory = std::function<std::unique_ptr<TransmitSink>()>;

// Boxes a call's media as a participant (the adapter lives with the media
// side; none while no adapter is installed).
using CallMediaBoxer = std::function<std::unique_ptr<AudioParticipant>(CallMediaParticipant)>;

class DeviceEngine : public AudioEngine {
 public:
  DeviceEngine(const AudioEngineConfig& config, std::shared_ptr<SharedBackend> backend, PumpLauncher launcher,
               std::unique_ptr<TransmitSink> sink);
  // Stops the pump and waits for its workers until the device deadline.
  ~DeviceEngine() override;

  void set_sink_factory(SinkFactory factory) { sink_factory_ = std::move(factory); }
  void set_call_media_boxer(CallMediaBoxer boxer) { boxer_ = std::move(boxer); }

  // Participants.
  std::optional<std::string> add_participant(uint64_t key, CallMediaParticipant participant) override;
  std::optional<std::string> add_participant(uint64_t key, std::unique_ptr<AudioParticipant> participant) override;
  void remove_participant(uint64_t key) override;
  const std::vector<uint64_t>& known_keys() const { return known_keys_; }
  std::vector<uint64_t> pending_keys() const;

  // Closing: stops the pump, takes back its sink and participants, and
  // waits for the pump and the close threads until `wait` has passed (none:
  // no wait). The pump's report is waited for at most the device deadline,
  // and not at all on the pump's own thread.
  void close(std::optional<std::chrono::nanoseconds> wait);

  // The poll's share: the open worker's answer, the platform's changes and
  // the pump's reports, then an automatic close when nothing needs devices.
  void service() override;
  // The device table, listed first if it never was.
  std::expected<const DeviceTable*, AudioError> listed_devices();
  std::expected<const DeviceTable*, AudioError> refresh();
  bool ringing() const { return ringing_; }
  void set_ringing(bool on) { ringing_ = on; }
  bool automatic() const { return !manual_activation_; }
  void send_command(PumpCommand command) { send_to_pump(std::move(command)); }
  // A selection made while no devices are open.
  void queue_selection_notice(uint8_t role, uint32_t selection) {
    queue_notice(selection, AudioNoticeKind::SelectionChanged, role, true);
  }
  // The pump's shared record, while a pump runs.
  std::shared_ptr<PumpShared> pump_shared() const { return pump_ ? pump_->shared : nullptr; }

  std::optional<AudioNotice> pop_notice() override;
  bool has_work() const override;
  void remove_controls(uint64_t key) override;

  // Activation and delivery.
  std::expected<void, AudioError> activate();
  std::expected<void, AudioError> deliver_stream(uint8_t role, OpenResult result, bool from_engine,
                                                 AudioNoticeKind kind, uint8_t notice_role, bool refreshed);
  void reopen_role(uint8_t role, bool from_engine, AudioNoticeKind kind, uint8_t notice_role, bool queued);
  void reopen_ringer(bool from_engine);
  void close_ringer();
  void follow_selections(bool queued);
  void merge_devices(DeviceListing listing);
  void hand_pending_participants();
  std::expected<PumpStarted, std::string> start_pump();
  // The id of the device the role's open stream runs on, or 0.
  uint32_t running_device(uint8_t role) const;
  bool separate_ringer() const;

  // Workers.
  std::expected<DeviceListing, AudioError> probe();
  OpenResult probe_input();
  OpenResult probe_output(uint8_t role);
  std::pair<OpenResult, OpenResult> probe_pair();
  void queue_requests(const std::vector<OpenRequest>& requests);
  void open_devices();
  bool settle_open();
  void fail_requests(const std::vector<OpenRequest>& requests, const AudioError& error);
  void wait_workers();
  void accept_open_answer(PendingOpen& open, OpenAnswer answer);

  // Controls.
  void set_master_gain(uint8_t direction, uint16_t steps);
  void set_master_muted(uint8_t direction, bool muted);
  uint16_t master_level(uint8_t direction) const;
  const MasterSetting& master(uint8_t direction) const { return master_[direction]; }
  std::optional<uint16_t> call_gain(uint64_t key, uint8_t direction) const;
  std::optional<bool> call_muted(uint64_t key, uint8_t direction) const;
  std::optional<uint16_t> call_level(uint64_t key, uint8_t direction) const;
  bool call_set_gain(uint64_t key, uint8_t direction, uint16_t steps);
  bool call_set_muted(uint64_t key, uint8_t direction, bool muted);
  ControlsPair controls_for_or_insert(uint64_t key);
  std::optional<ControlsPair> controls_for(uint64_t key) const override;

  // State the audio functions read and set.
  bool active() const { return pump_.has_value(); }
  std::chrono::milliseconds probe_timeout() const { return probe_timeout_; }
  uint32_t device_rate() const { return device_rate_; }
  const DeviceTable& devices() const { return devices_; }
  bool devices_listed() const { return devices_listed_; }
  const std::optional<RoleStream>& stream(uint8_t role) const { return streams_[role]; }
  uint32_t selection(uint8_t role) const { return selections_[role]; }
  void set_selection(uint8_t role, uint32_t id) { selections_[role] = id; }
  bool paired() const { return paired_; }
  bool own_device(uint8_t role) const { return own_device_[role]; }
  bool echo_cancellation() const { return echo_cancellation_; }
  void set_echo_cancellation(bool on) { echo_cancellation_ = on; }
  uint64_t pump_generation() const { return pump_generation_; }
  const std::optional<PendingOpen>& pending_open() const { return pending_open_; }
  const std::vector<OpenRequest>& queued_opens() const { return queued_opens_; }
  const std::vector<std::shared_ptr<DoneSignal>>& pending_workers() const { return pending_workers_; }
  void install_sink(std::unique_ptr<TransmitSink> sink) { sink_ = std::move(sink); }
  void add_pending_participant(uint64_t key, std::unique_ptr<AudioParticipant> participant) {
    pending_participants_.emplace_back(key, std::move(participant));
  }

 private:
  void queue_notice(uint32_t device, AudioNoticeKind kind, uint8_t role_or_direction, bool from_engine);
  void service_pending_open();
  void service_platform_changes();
  void service_pump_reports();
  // Sends to the pump; a command for a pump that has gone is dropped.
  void send_to_pump(PumpCommand command);
  // Closes the microphone's and the speaker's streams in the pump and drops
  // their records, answering the acknowledgement to wait for.
  std::optional<Receiver<AcknowledgeCommand>> close_pair_in_pump();
  // The selected device of `role` when its row is present, else none.
  std::optional<std::string> device_for(uint8_t role) const;
  size_t period() const { return device_rate_ / 50; }

  std::optional<PumpHandles> pump_;
  std::optional<PendingOpen> pending_open_;
  DeviceTable devices_;
  std::vector<std::pair<uint64_t, std::unique_ptr<AudioParticipant>>> pending_participants_;
  std::deque<AudioNotice> notices_;
  std::vector<std::shared_ptr<DoneSignal>> pending_workers_;
  std::vector<OpenRequest> queued_opens_;
  std::array<std::optional<RoleStream>, 3> streams_;
  std::chrono::milliseconds probe_timeout_;
  uint32_t device_rate_;
  bool manual_activation_;
  bool echo_cancellation_;
  std::array<MasterSetting, 2> master_;
  std::shared_ptr<SharedBackend> backend_;
  PumpLauncher launcher_;
  std::unique_ptr<TransmitSink> sink_;
  std::map<uint64_t, ControlsPair> call_controls_;
  SinkFactory sink_factory_;
  CallMediaBoxer boxer_;
  std::vector<uint64_t> known_keys_;
  bool ringing_ = false;
  uint64_t pump_generation_ = 0;
  std::array<uint32_t, 3> selections_{};
  bool paired_;
  std::array<bool, 3> own_device_;
  bool devices_listed_ = false;
};

}  // namespace tavrin::audio
