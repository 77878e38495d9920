// Participants joining and leaving the device engine, closing the devices
// with one deadline, and the engine's share of every stack poll.
#include <algorithm>

#include "audio/audio_pump.hpp"
#include "audio/device_engine.hpp"
#include "audio/worker_thread.hpp"

namespace tavrin::audio {

namespace {

using Clock = std::chrono::steady_clock;

// Ties call participants to the pump's lifetime: the first one added starts the pump and asks for
// the devices, and losing the last one closes them unless activation is manual or the ringer
// sounds. Participants wait in a pending list while no pump runs and come back to it from the
// pump's report on closing. The poll takes the open worker's answer first, then platform changes,
// then pump reports. Members here assume the engine's mutex is held, and only the destructor takes
// it.
void erase_key(std::vector<uint64_t>& keys, uint64_t key) { std::erase(keys, key); }

}  // namespace

DeviceEngine::~DeviceEngine() {
  std::lock_guard lock(mutex());
  close(probe_timeout_);
}

std::vector<uint64_t> DeviceEngine::pending_keys() const {
  std::vector<uint64_t> keys;
  for (const auto& [key, participant] : pending_participants_) keys.push_back(key);
  return keys;
}

std::optional<std::string> AudioEngine::add_participant(uint64_t, std::unique_ptr<AudioParticipant>) {
  return std::string("this engine carries no local conference");
}

std::optional<AudioEngine::ControlsPair> AudioEngine::controls_for(uint64_t) const { return std::nullopt; }

// Without a boxer the call is refused before its key is recorded, so a refusal leaves no trace in
// the known keys.
std::optional<std::string> DeviceEngine::add_participant(uint64_t key, CallMediaParticipant participant) {
  if (!boxer_) return std::string("this engine cannot carry a call's media");
  return add_participant(key, boxer_(std::move(participant)));
}

// Adding a key again replaces its waiting participant rather than queueing two. If the pump cannot
// start, the error is returned but the participant stays pending, so a later start can still carry
// it.
std::optional<std::string> DeviceEngine::add_participant(uint64_t key, std::unique_ptr<AudioParticipant> participant) {
  if (std::ranges::find(known_keys_, key) == known_keys_.end()) known_keys_.push_back(key);
  std::erase_if(pending_participants_, [key](const auto& entry) { return entry.first == key; });
  std::optional<std::string> error;
  if (!manual_activation_ && !pump_) {
    std::expected<PumpStarted, std::string> started = start_pump();
    if (!started) {
      error = std::move(started.error());
    } else if (*started == PumpStarted::Started) {
      // Those already waiting go to the new pump first; the participant being added follows below
      // with its own Add command.
      hand_pending_participants();
      std::vector<OpenRequest> requests{default_request(kMicrophone), default_request(kSpeaker)};
      if (separate_ringer()) requests.push_back(default_request(kRinger));
      queue_requests(requests);
    }
  }
  // The controls are looked up by key, so gain and mute set earlier under this key carry over to
  // the new participant.
  auto [input, output] = controls_for_or_insert(key);
  if (pump_) {
    send_to_pump(pump::Add{key, std::move(participant), std::move(input), std::move(output)});
  } else {
    pending_participants_.emplace_back(key, std::move(participant));
  }
  return error;
}

void DeviceEngine::remove_participant(uint64_t key) {
  erase_key(known_keys_, key);
  std::erase_if(pending_participants_, [key](const auto& entry) { return entry.first == key; });
  if (pump_) send_to_pump(pump::Remove{key});
  // Passes no wait, so the caller is not held until the worker threads finish.
  if (!manual_activation_ && known_keys_.empty() && !ringing_) close(std::nullopt);
}

void DeviceEngine::close(std::optional<std::chrono::nanoseconds> wait) {
  if (!pump_) return;
  // The handles are moved out and the member cleared first, so the engine already counts as
  // inactive during the waits below.
  PumpHandles handles = std::move(*pump_);
  pump_.reset();
  // The pump's own thread (a transmit callback) cannot wait for itself.
  const bool own_thread = on_pump_thread();
  if (own_thread) wait.reset();
  (void)handles.commands.send(pump::Stop{});
  if (handles.reports && !own_thread) {
    // Bounded: a pump stuck in a stream operation does not hold the engine
    // beyond the device deadline.
    Received<PumpReport> got = handles.reports->receive_until(deadline_after(Clock::now(), probe_timeout_));
    if (got.status == ReceiveStatus::Value) {
      // A report without a sink leaves the engine's current one in place.
      if (got.value->sink) sink_ = std::move(got.value->sink);
      pending_participants_ = std::move(got.value->participants);
    }
  }
  for (auto& stream : streams_) stream.reset();
  // Finished signals are dropped here, so the list does not grow with each close; unfinished ones
  // stay for later waits.
  std::erase_if(pending_workers_, [](const std::shared_ptr<DoneSignal>& signal) { return signal->is_done(); });
  if (handles.done) pending_workers_.push_back(handles.done);
  if (pending_open_) {
    PendingOpen open = std::move(*pending_open_);
    pending_open_.reset();
    pending_workers_.push_back(open.done);
    auto done = std::make_shared<DoneSignal>();
    // An answer not yet taken may own opened streams, so the receiver is dropped on a separate
    // thread. The signal is raised after the drop, and is listed only if the thread started, since
    // otherwise nobody would raise it.
    if (start_worker(kCloseThreadName, [answers = std::move(open.answers), done]() mutable {
          answers.reset();
          done->raise();
        })) {
      pending_workers_.push_back(std::move(done));
    }
  }
  queued_opens_.clear();
  if (wait) {
    // One deadline covers all the signals: with a 3000 ms wait, if the first takes 2000 ms the
    // rest share the remaining 1000. Once it has passed, the remaining waits are zero and return
    // at once. Without a deadline each wait lasts until its flag is set.
    const std::optional<SteadyTime> deadline =
        deadline_after(Clock::now(), std::chrono::duration_cast<std::chrono::milliseconds>(*wait));
    for (const auto& signal : pending_workers_) {
      signal->wait_for(deadline ? std::max(Clock::duration::zero(), *deadline - Clock::now())
                                : std::chrono::nanoseconds::max());
    }
  }
}

void DeviceEngine::service_pending_open() {
  if (!pending_open_) return;
  // Taken out of the member while it is examined, so the next open can start from here; put back
  // at the end if there is no answer yet.
  PendingOpen open = std::move(*pending_open_);
  pending_open_.reset();
  Received<OpenAnswer> got = open.answers.try_receive();
  if (got.status == ReceiveStatus::Value) {
    accept_open_answer(open, std::move(*got.value));
    open_devices();
    return;
  }
  if (got.status == ReceiveStatus::Disconnected) {
    fail_requests(open.requests, AudioError::refused("the thread opening the devices ended without an answer"));
    open_devices();
    return;
  }
  // On timeout the requests fail once, guarded by the flag, but the receiver is kept: the worker
  // may still answer, and a later poll takes that answer. With the default of 3000 ms, a poll at
  // 2999 ms changes nothing and one at 3000 ms fails them.
  if (!open.timed_out && Clock::now() - open.started >= probe_timeout_) {
    open.timed_out = true;
    fail_requests(open.requests, AudioError::timed_out());
  }
  pending_open_.emplace(std::move(open));
}

void DeviceEngine::service_platform_changes() {
  std::vector<uint8_t> codes;
  {
    // If another thread holds the backend, the poll skips this step instead of blocking; the
    // changes are not consumed and are read by a later poll. Codes are collected first and handled
    // after the unlock, so the probe does not run under this lock.
    std::unique_lock lock(backend_->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    for (uint8_t code = backend_->backend->next_change(); code != kNoChange; code = backend_->backend->next_change()) {
      codes.push_back(code);
    }
  }
  for (uint8_t code : codes) {
    // A failed probe keeps the old table, and the notice is queued all the same.
    if (std::expected<DeviceListing, AudioError> listing = probe()) {
      merge_devices(std::move(*listing));
      devices_listed_ = true;
      follow_selections(true);
    }
    if (code == kDeviceListChanged) {
      queue_notice(0, AudioNoticeKind::DevicesChanged, 0, false);
    } else if (code == kDefaultInputChanged || code == kDefaultOutputChanged) {
      queue_notice(0, AudioNoticeKind::DefaultChanged, code, false);
      // Only a role with selection 0, which names no row, follows the default; one set to a chosen
      // device keeps its stream.
      const uint8_t role = code == kDefaultOutputChanged ? kSpeaker : kMicrophone;
      // The ringer rides on the speaker unless it has a device of its own,
      // so it follows the default with the speaker's re-opening.
      if (selections_[role] == 0 && streams_[role]) reopen_role(role, false, AudioNoticeKind::RoleOpened, role, true);
    }
  }
}

void DeviceEngine::service_pump_reports() {
  if (!pump_ || !pump_->shared) return;
  PumpShared& shared = *pump_->shared;
  std::vector<uint64_t> removed;
  {
    // Swapping the list out keeps the lock short and leaves an empty list for the pump to fill.
    std::lock_guard lock(shared.mutex);
    removed.swap(shared.removed);
  }
  for (uint64_t key : removed) {
    erase_key(known_keys_, key);
    std::erase_if(pending_participants_, [key](const auto& entry) { return entry.first == key; });
  }
  // The exchange reads and clears the flag in one step, so one raised just afterwards is kept for
  // the next poll.
  if (shared.ringer_finished.exchange(false)) ringing_ = false;
  for (uint8_t role : {kMicrophone, kSpeaker, kRinger}) {
    if (!shared.failed[role].exchange(false)) continue;
    // The device id comes from the role's open stream, so it must be read before the record is
    // reset.
    const uint32_t device = running_device(role);
    streams_[role].reset();
    queue_notice(device, AudioNoticeKind::DeviceLost, role, false);
    if (std::expected<DeviceListing, AudioError> listing = probe()) {
      merge_devices(std::move(*listing));
      devices_listed_ = true;
      follow_selections(true);
    }
    // Re-opened even if the probe failed, using the table as it stands.
    reopen_role(role, true, AudioNoticeKind::RoleOpened, role, true);
  }
  // Checked last, so keys removed and a ringer finished in this same poll already count.
  if (!manual_activation_ && known_keys_.empty() && !ringing_) close(std::nullopt);
}

void DeviceEngine::service() {
  service_pending_open();
  service_platform_changes();
  service_pump_reports();
}

std::expected<const DeviceTable*, AudioError> DeviceEngine::listed_devices() {
  if (devices_listed_) return &devices_;
  return refresh();
}

// A failed probe leaves the table and the listed flag untouched, so listed_devices() probes again
// on its next call if no listing has succeeded yet.
std::expected<const DeviceTable*, AudioError> DeviceEngine::refresh() {
  (void)settle_open();
  std::expected<DeviceListing, AudioError> listing = probe();
  if (!listing) return std::unexpected(std::move(listing.error()));
  merge_devices(std::move(*listing));
  devices_listed_ = true;
  follow_selections(false);
  return &devices_;
}

}  // namespace tavrin::audio
