// Activation, delivery of opened streams, re-opening of roles, the device
// table merge and the controls of the device engine.
#include "audio/device_engine.hpp"

#include <algorithm>

namespace tavrin::audio {

namespace {

// Opens device streams for the microphone, speaker and ringer roles and passes them to the pump,
// keeping just a record of each. activate() starts the pump first, then delivers the streams, then
// the participants that were waiting, since the pump handles commands in the order sent. An open
// result goes through deliver_stream(), which updates the record, sends the stream and queues a
// notice. Later changes come through reopen_role(), either at once or as queued requests. Gain,
// mute and level need no commands, because engine and pump work on the same control objects.
constexpr std::chrono::milliseconds kDefaultProbeTimeout{3000};
constexpr uint32_t kDefaultDeviceRate = 48000;

// Gives the common base of whichever stream the variant holds. The pointer in it must not be null,
// and the reference is good just as long as that stream lives.
const AudioStream& base_of(const OpenedStream& stream) {
  return std::visit([](const auto& s) -> const AudioStream& { return *s; }, stream);
}

// Speaker and ringer share the output direction, and with it one master setting.
uint8_t direction_of(uint8_t role) { return role == kMicrophone ? kInput : kOutput; }

std::chrono::milliseconds probe_timeout_from(uint64_t ms) {
  if (ms == 0) return kDefaultProbeTimeout;
  using Rep = std::chrono::milliseconds::rep;
  // The limit is applied while the value is still unsigned; a larger number could turn negative in
  // the cast and make the timeout lie in the past.
  return std::chrono::milliseconds(static_cast<Rep>(std::min<uint64_t>(ms, static_cast<uint64_t>(INT64_MAX))));
}

}  // namespace

std::string_view role_name(uint8_t role) {
  switch (role) {
    case kMicrophone:
      return "microphone";
    case kSpeaker:
      return "speaker";
    case kRinger:
      return "ringer";
    default:
      return "unknown";
  }
}

AudioNotice make_notice(uint32_t device, AudioNoticeKind kind, uint8_t role_or_direction, bool from_engine) {
  // One 64-bit word holds the device in bits 0 to 31, the kind in 32 to 39, the role or direction
  // in 40 to 47 and the engine flag in bit 48. Device 7, a kind of value 1, role 2 and the flag
  // set give 0x0001020100000007. The parts are widened before the shift, which would otherwise
  // push them out of a smaller type.
  return AudioNotice{uint64_t{device} | uint64_t{static_cast<uint8_t>(kind)} << 32 |
                     uint64_t{role_or_direction} << 40 | (from_engine ? uint64_t{1} << 48 : 0)};
}

// Stores the settings without opening a device or starting a thread; activate() does both. The
// sink may be null here, as start_pump() can get one from sink_factory_.
DeviceEngine::DeviceEngine(const AudioEngineConfig& config, std::shared_ptr<SharedBackend> backend,
                           PumpLauncher launcher, std::unique_ptr<TransmitSink> sink)
    : probe_timeout_(probe_timeout_from(config.probe_ms)),
      device_rate_(config.device_rate_hz == 0 ? kDefaultDeviceRate : config.device_rate_hz),
      manual_activation_(config.manual_activation),
      echo_cancellation_(config.echo_cancellation),
      master_(config.master),
      backend_(std::move(backend)),
      launcher_(std::move(launcher)),
      sink_(std::move(sink)),
      paired_(config.paired),
      own_device_(config.own_device) {}

std::optional<AudioNotice> DeviceEngine::pop_notice() {
  if (notices_.empty()) return std::nullopt;
  AudioNotice front = notices_.front();
  notices_.pop_front();
  return front;
}

bool DeviceEngine::has_work() const { return pending_open_.has_value() || !queued_opens_.empty(); }

void DeviceEngine::queue_notice(uint32_t device, AudioNoticeKind kind, uint8_t role_or_direction, bool from_engine) {
  notices_.push_back(make_notice(device, kind, role_or_direction, from_engine));
}

// Without a pump the command is destroyed on return, and a stream or participant inside it goes
// with it.
void DeviceEngine::send_to_pump(PumpCommand command) {
  if (!pump_) return;
  // A command the pump can no longer take comes back and is dropped here.
  (void)pump_->commands.send(std::move(command));
}

// Drops both records and asks the pump to close both streams. The Ack is queued behind the two
// closes, so its answer proves that they have been carried out. Gives none when there is no pump
// to answer, in which case there is nothing to wait for.
std::optional<Receiver<AcknowledgeCommand>> DeviceEngine::close_pair_in_pump() {
  streams_[kMicrophone].reset();
  streams_[kSpeaker].reset();
  if (!pump_) return std::nullopt;
  send_to_pump(pump::SetStream{kMicrophone, StreamClosed{}});
  send_to_pump(pump::SetStream{kSpeaker, StreamClosed{}});
  auto [reply, acknowledged] = make_channel<AcknowledgeCommand>();
  // A command that comes back means that the pump's receiver has gone and no answer will follow.
  if (pump_->commands.send(pump::Ack{std::move(reply)})) return std::nullopt;
  return std::move(acknowledged);
}

// 0 stands for no running stream, as it stands for no choice in selections_.
uint32_t DeviceEngine::running_device(uint8_t role) const {
  const std::optional<RoleStream>& record = streams_[role];
  return record ? devices_.id_of(record->platform_id) : 0;
}

// The ringer needs its own stream when it has been given its own device and that differs from the
// speaker's. With both selections at 4 the answer is false, and the pump mixes the tone into the
// speaker.
bool DeviceEngine::separate_ringer() const {
  return own_device_[kRinger] && selections_[kRinger] != 0 && selections_[kRinger] != selections_[kSpeaker];
}

// A selected device that is unknown or currently absent counts as no choice. The selection itself
// is kept, so follow_selections() can act on it when the device returns.
std::optional<std::string> DeviceEngine::device_for(uint8_t role) const {
  const DeviceRow* row = devices_.by_id(selections_[role]);
  if (row == nullptr || !row->present) return std::nullopt;
  return row->platform_id;
}

std::expected<PumpStarted, std::string> DeviceEngine::start_pump() {
  if (!sink_ && sink_factory_) sink_ = sink_factory_();
  // Having no sink is a result of its own and not an error: activate() then succeeds without
  // opening a device.
  if (!sink_) return PumpStarted::NoSink;
  // The start refers to sink_ itself, and the launcher moves the sink out of it. A sink is
  // therefore needed again before the next start.
  PumpStart start{sink_, device_rate_};
  std::expected<PumpHandles, std::string> handles = launcher_(start);
  if (!handles) return std::unexpected(std::move(handles.error()));
  // The generation counts successful launches; a failed one leaves the number and the old handles
  // as they were.
  ++pump_generation_;
  pump_.reset();
  pump_.emplace(std::move(*handles));
  return PumpStarted::Started;
}

// One device that fails does not stop the others: both results are delivered before either error
// is returned. If both fail, the microphone's error is the one reported. A ringer that fails shows
// up as a notice and not in the result.
std::expected<void, AudioError> DeviceEngine::activate() {
  (void)settle_open();
  std::expected<PumpStarted, std::string> started = start_pump();
  if (!started) return std::unexpected(AudioError::refused(std::move(started.error())));
  if (*started == PumpStarted::NoSink) return {};
  auto [microphone, speaker] = probe_pair();
  auto microphone_delivered =
      deliver_stream(kMicrophone, std::move(microphone), true, AudioNoticeKind::RoleOpened, kMicrophone, false);
  auto speaker_delivered =
      deliver_stream(kSpeaker, std::move(speaker), true, AudioNoticeKind::RoleOpened, kSpeaker, false);
  if (separate_ringer()) {
    (void)deliver_stream(kRinger, probe_output(kRinger), true, AudioNoticeKind::RoleOpened, kRinger, false);
  }
  // The participants follow the streams in the command queue, so the pump builds their FIFOs for
  // the real device rates and does not have to rebuild them straight away.
  hand_pending_participants();
  if (!microphone_delivered) return microphone_delivered;
  return speaker_delivered;
}

// Takes the outcome of an open for `role`. On success the notice carries `kind` and `notice_role`,
// which may differ from the role itself; `refreshed` tells that the device table is already up to
// date and must not be listed again.
std::expected<void, AudioError> DeviceEngine::deliver_stream(uint8_t role, OpenResult result, bool from_engine,
                                                             AudioNoticeKind kind, uint8_t notice_role,
                                                             bool refreshed) {
  if (!result) {
    // A failed open also closes what the role had before, so record and pump agree that nothing is
    // running. The notice names device 0 and the role that failed.
    streams_[role].reset();
    if (pump_) send_to_pump(pump::SetStream{role, StreamClosed{}});
    queue_notice(0, AudioNoticeKind::RoleFailed, role, from_engine);
    return std::unexpected(std::move(result.error()));
  }
  const AudioStream& stream = base_of(*result);
  // Everything the engine needs later is copied now, because the stream belongs to the pump thread
  // once it is sent.
  RoleStream record{.platform_id = stream.platform_id(),
                    .latency = stream.latency(),
                    .controls = stream.controls(),
                    .period = stream.format().period,
                    .rate = stream.format().rate,
                    .echo_cancelling = false};
  if (const auto* input = std::get_if<std::unique_ptr<InputStream>>(&*result)) {
    record.echo_cancelling = (*input)->echo_cancelling();
  }
  // The master setting is put on the stream before the pump gets it, so its first samples already
  // have the right gain and mute.
  if (record.controls) {
    const MasterSetting& setting = master_[direction_of(role)];
    record.controls->set_gain(setting.gain);
    record.controls->set_muted(setting.muted);
  }
  // The platform may open a device that the table does not know yet. Listing the devices gives it
  // a row, so that the notice below can name it. A listing that fails is passed over, and the
  // stream is still delivered.
  if (!refreshed && devices_.by_platform_id(record.platform_id) == nullptr) {
    if (std::expected<DeviceListing, AudioError> listing = probe()) {
      merge_devices(std::move(*listing));
      devices_listed_ = true;
      follow_selections(false);
    }
  }
  // Looked up after the merge, which may have added the row, and before the record is moved away
  // with its platform_id.
  const uint32_t id = devices_.id_of(record.platform_id);
  streams_[role] = std::move(record);
  if (pump_) {
    StreamSlot slot = std::visit([](auto& s) -> StreamSlot { return std::move(s); }, *result);
    send_to_pump(pump::SetStream{role, std::move(slot)});
  }
  // Without a pump the stream is dropped, which closes it.
  queue_notice(id, kind, notice_role, from_engine);
  return {};
}

// Opens the stream of a role again. With `queued` it just adds requests and returns; otherwise it
// opens on the calling thread and returns when the outcome has been delivered. Without a pump it
// does nothing, since no stream could be handed over.
void DeviceEngine::reopen_role(uint8_t role, bool from_engine, AudioNoticeKind kind, uint8_t notice_role,
                               bool queued) {
  if (!pump_) return;
  const uint8_t engine_flag = from_engine ? 1 : 0;
  if (queued) {
    std::vector<OpenRequest> requests;
    if (role == kMicrophone) {
      requests.push_back({engine_flag, kMicrophone, kind, notice_role});
    } else {
      // A speaker change can also decide whether the ringer needs its own stream, so the ringer is
      // handled with it. With a separate ringer a speaker request yields two entries: the speaker
      // with the caller's notice, and the ringer with a plain RoleOpened under its own role.
      if (role == kSpeaker) requests.push_back({engine_flag, kSpeaker, kind, notice_role});
      if (separate_ringer()) {
        requests.push_back(role == kSpeaker ? OpenRequest{engine_flag, kRinger, AudioNoticeKind::RoleOpened, kRinger}
                                            : OpenRequest{engine_flag, kRinger, kind, notice_role});
      } else {
        close_ringer();
      }
    }
    queue_requests(requests);
    return;
  }
  if (role == kRinger) {
    reopen_ringer(from_engine);
    return;
  }
  // Paired roles are opened together, so both old streams are closed first. The wait for the pump
  // has a limit; when it runs out, the opening goes ahead all the same.
  if (paired_) {
    if (std::optional<Receiver<AcknowledgeCommand>> acknowledged = close_pair_in_pump()) {
      (void)acknowledged->receive_until(std::chrono::steady_clock::now() + kPumpAckWait);
    }
    auto [microphone, speaker] = probe_pair();
    // The role that was asked for reports with the caller's kind and notice role. Its partner,
    // opened again just because of the pairing, reports as RoleOpened under its own role.
    const bool mic_asked = role == kMicrophone;
    (void)deliver_stream(kMicrophone, std::move(microphone), from_engine,
                         mic_asked ? kind : AudioNoticeKind::RoleOpened, mic_asked ? notice_role : kMicrophone,
                         false);
    (void)deliver_stream(kSpeaker, std::move(speaker), from_engine, mic_asked ? AudioNoticeKind::RoleOpened : kind,
                         mic_asked ? kSpeaker : notice_role, false);
    if (role == kSpeaker) reopen_ringer(from_engine);
    return;
  }
  if (role == kMicrophone) {
    (void)deliver_stream(kMicrophone, probe_input(), from_engine, kind, notice_role, false);
    return;
  }
  (void)deliver_stream(kSpeaker, probe_output(kSpeaker), from_engine, kind, notice_role, false);
  reopen_ringer(from_engine);
}

// Brings the ringer in line with the current selections: it is opened again if it needs its own
// device and closed if it can share the speaker.
void DeviceEngine::reopen_ringer(bool from_engine) {
  if (!separate_ringer()) {
    close_ringer();
    return;
  }
  (void)deliver_stream(kRinger, probe_output(kRinger), from_engine, AudioNoticeKind::RoleOpened, kRinger, false);
}

void DeviceEngine::close_ringer() {
  streams_[kRinger].reset();
  if (pump_) send_to_pump(pump::SetStream{kRinger, StreamClosed{}});
}

// Moves roles to their selected devices once these are present. Roles without a selection, with an
// absent device or already on the right one are left alone, so repeated calls do not restart a
// stream that is in place.
void DeviceEngine::follow_selections(bool queued) {
  if (!pump_) return;
  for (uint8_t role : {kMicrophone, kSpeaker, kRinger}) {
    if (selections_[role] == 0) continue;
    const DeviceRow* row = devices_.by_id(selections_[role]);
    if (row == nullptr || !row->present) continue;
    if (streams_[role] && streams_[role]->platform_id == row->platform_id) continue;
    if (queued) {
      // A role whose open is already under way or waiting is skipped; a second request would open
      // the same device twice.
      auto for_role = [role](const OpenRequest& request) { return request.role == role; };
      if (pending_open_ && std::ranges::any_of(pending_open_->requests, for_role)) continue;
      if (std::ranges::any_of(queued_opens_, for_role)) continue;
    }
    reopen_role(role, true, AudioNoticeKind::RoleOpened, role, queued);
  }
}

void DeviceEngine::merge_devices(DeviceListing listing) { devices_.merge(std::move(listing)); }

void DeviceEngine::hand_pending_participants() {
  // The waiting list is taken out and emptied before the loop, so a participant is handed over
  // once. The clear() is needed because a moved-from container may still hold elements.
  auto waiting = std::move(pending_participants_);
  pending_participants_.clear();
  for (auto& [key, participant] : waiting) {
    // Controls that already exist for the key are used again, so a gain or mute set while the
    // participant was waiting still holds.
    auto [input, output] = controls_for_or_insert(key);
    if (pump_) send_to_pump(pump::Add{key, std::move(participant), std::move(input), std::move(output)});
  }
}

// Stores the gain and lets set_master_muted() bring both values to the streams, with the mute
// unchanged. `direction` is used as an index and must be one of the two directions.
void DeviceEngine::set_master_gain(uint8_t direction, uint16_t steps) {
  master_[direction].gain = steps;
  set_master_muted(direction, master_[direction].muted);
}

// The setting is stored even when no stream is open; deliver_stream() applies it to the next one.
// Open streams take it through their shared controls, without a command to the pump.
void DeviceEngine::set_master_muted(uint8_t direction, bool muted) {
  MasterSetting& setting = master_[direction];
  setting.muted = muted;
  const auto roles = direction == kInput ? std::vector<uint8_t>{kMicrophone} : std::vector<uint8_t>{kSpeaker, kRinger};
  for (uint8_t role : roles) {
    if (!streams_[role] || !streams_[role]->controls) continue;
    streams_[role]->controls->set_gain(setting.gain);
    streams_[role]->controls->set_muted(setting.muted);
  }
}

// The output level is the speaker's; a separate ringer is not counted. With no stream or no
// controls the level is 0.
uint16_t DeviceEngine::master_level(uint8_t direction) const {
  const std::optional<RoleStream>& record = streams_[direction == kInput ? kMicrophone : kSpeaker];
  return record && record->controls ? record->controls->peak() : 0;
}

namespace {
// Finds one side of a call's pair: `first` is input, `second` is output. The map keeps ownership,
// so the pointer must not be used after the entry is erased. Being a template, it serves the const
// readers and the setters alike.
template <class Map>
AudioControls* pick(Map& map, uint64_t key, uint8_t direction) {
  auto found = map.find(key);
  if (found == map.end()) return nullptr;
  return (direction == kInput ? found->second.first : found->second.second).get();
}
}  // namespace

// An unknown key gives none, which a caller can tell apart from a gain of 0.
std::optional<uint16_t> DeviceEngine::call_gain(uint64_t key, uint8_t direction) const {
  const AudioControls* controls = pick(call_controls_, key, direction);
  return controls ? std::optional<uint16_t>(controls->gain()) : std::nullopt;
}

std::optional<bool> DeviceEngine::call_muted(uint64_t key, uint8_t direction) const {
  const AudioControls* controls = pick(call_controls_, key, direction);
  return controls ? std::optional<bool>(controls->muted()) : std::nullopt;
}

std::optional<uint16_t> DeviceEngine::call_level(uint64_t key, uint8_t direction) const {
  const AudioControls* controls = pick(call_controls_, key, direction);
  return controls ? std::optional<uint16_t>(controls->peak()) : std::nullopt;
}

// Works on the object that the pump's slot also holds, so no command is needed. False means that
// the key has no controls and nothing was changed.
bool DeviceEngine::call_set_gain(uint64_t key, uint8_t direction, uint16_t steps) {
  AudioControls* controls = pick(call_controls_, key, direction);
  if (controls != nullptr) controls->set_gain(steps);
  return controls != nullptr;
}

bool DeviceEngine::call_set_muted(uint64_t key, uint8_t direction, bool muted) {
  AudioControls* controls = pick(call_controls_, key, direction);
  if (controls != nullptr) controls->set_muted(muted);
  return controls != nullptr;
}

// Returns shared pointers, so the pair lives on in the pump even if the map entry goes. The meter
// window for device_rate_ is just a start value; the pump sets it for the real rates when it adds
// the participant.
DeviceEngine::ControlsPair DeviceEngine::controls_for_or_insert(uint64_t key) {
  auto found = call_controls_.find(key);
  if (found == call_controls_.end()) {
    const uint32_t window = meter_window_for_rate(device_rate_);
    found = call_controls_
                .emplace(key, ControlsPair{std::make_shared<AudioControls>(window),
                                           std::make_shared<AudioControls>(window)})
                .first;
  }
  return found->second;
}

// Unlike controls_for_or_insert(), this makes no entry for an unknown key.
std::optional<DeviceEngine::ControlsPair> DeviceEngine::controls_for(uint64_t key) const {
  auto found = call_controls_.find(key);
  if (found == call_controls_.end()) return std::nullopt;
  return found->second;
}

// Gives up the engine's share alone. A slot that still holds the controls keeps using them until
// it is removed, but they can no longer be reached by key.
void DeviceEngine::remove_controls(uint64_t key) { call_controls_.erase(key); }

}  // namespace tavrin::audio
