// The device engine's workers: probe threads that make one platform call
// while the caller waits with a deadline, and the open worker that opens the
// queued requests while the engine goes on. A worker that misses its
// deadline is abandoned; whatever it delivers later is released on its own
// thread.
#include <algorithm>

#include "audio/device_engine.hpp"
#include "audio/worker_thread.hpp"

namespace tavrin::audio {

namespace {

using Clock = std::chrono::steady_clock;

// Puts either kind of stream into OpenedStream, so input and output opens travel as one result
// type. An error passes through unchanged.
OpenResult opened(InputOpen open) {
  if (!open) return std::unexpected(std::move(open.error()));
  return OpenedStream(std::move(*open));
}

OpenResult opened(OutputOpen open) {
  if (!open) return std::unexpected(std::move(open.error()));
  return OpenedStream(std::move(*open));
}

// Runs `job` on a probe thread with the backend's mutex tried, not waited
// for, and waits for its answer until the deadline. `busy` is the answer
// when the mutex is held or no answer comes.
template <class Answer, class Job, class Busy>
Answer run_probe(const std::shared_ptr<SharedBackend>& backend, std::chrono::milliseconds timeout, Job job,
                 Busy busy) {
  auto [sender, receiver] = make_channel<Answer>();
  // The thread owns all it touches: a share of the backend, its end of the channel, the job and
  // `busy`. The caller may give up and return while the platform call still runs, so nothing here
  // may refer to the caller's frame.
  const bool started =
      start_worker(kProbeThreadName, [backend, sender = std::move(sender), job = std::move(job), busy]() mutable {
        // The mutex stays held through the platform call. If that call hangs, a later probe fails
        // here at once with `busy` instead of queueing behind it.
        std::unique_lock lock(backend->mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
          (void)sender.send(busy());
          return;
        }
        Answer answer = job(*backend->backend);
        // Unlocked before the send wakes the caller; otherwise the caller's next probe could still
        // find the mutex held and report busy.
        lock.unlock();
        // An answer nobody waits for any more is released here, on this thread.
        (void)sender.send(std::move(answer));
      });
  if (!started) return busy();
  Received<Answer> got = receiver.receive_until(deadline_after(Clock::now(), timeout));
  // A timeout and a channel closed without an answer both become `busy`, so the caller cannot tell
  // them from a held mutex.
  if (got.status != ReceiveStatus::Value) return busy();
  return std::move(*got.value);
}

// Waits for each signal for what is left until `deadline` (none: as long as
// it takes).
void wait_signals(const std::vector<std::shared_ptr<DoneSignal>>& signals, std::optional<SteadyTime> deadline) {
  for (const auto& signal : signals) {
    if (!deadline) {
      signal->wait_for(std::chrono::nanoseconds::max());
      continue;
    }
    // The deadline is one budget for the whole list. With 500 ms in total, a first signal that
    // takes 300 ms leaves 200 ms for the second; once it is spent, the remaining signals get a
    // wait of zero.
    signal->wait_for(std::max(Clock::duration::zero(), *deadline - Clock::now()));
  }
}

// One open job: a role and its device (none for the system default).
struct OpenJob {
  uint8_t role = 0;
  std::optional<std::string> device;
};

// All that the open worker needs, copied or moved out of the engine before the thread starts, so
// that the worker never reads engine state.
struct OpenWork {
  Sender<OpenAnswer> answers;
  std::optional<Receiver<AcknowledgeCommand>> acknowledged;
  std::vector<std::shared_ptr<DoneSignal>> workers;
  std::vector<OpenJob> jobs;
  std::chrono::milliseconds timeout;
  std::shared_ptr<SharedBackend> backend;
  std::shared_ptr<DoneSignal> done;
  size_t period = 0;
  uint32_t rate = 0;
  bool pair = false;
  bool echo = false;
};

// Runs on the worker's thread in a fixed order: earlier workers, the pump's acknowledgement, the
// opens under the backend's mutex, the answer, and last the done signal.
void run_open_worker(OpenWork work) {
  wait_signals(work.workers, deadline_after(Clock::now(), work.timeout));
  // Set when the pump was asked to close the current pair. The result is ignored: once
  // kPumpAckWait has passed, the opens go ahead without the acknowledgement.
  if (work.acknowledged) {
    (void)work.acknowledged->receive_until(Clock::now() + kPumpAckWait);
    work.acknowledged.reset();
  }
  std::array<const OpenJob*, 3> first{};
  for (const OpenJob& job : work.jobs) {
    // Roles index the arrays below, so a role of 3 or more is dropped, and the first job for a
    // role wins. The pointers lead into `work.jobs`, which must not change until the opens are
    // done.
    if (job.role < first.size() && first[job.role] == nullptr) first[job.role] = &job;
  }
  std::array<std::optional<OpenResult>, 3> results;
  OpenAnswer answer;
  {
    // Unlike a probe, this waits for the mutex, and one hold covers the echo setting, the opens
    // and the listing, so no probe can slip in between them.
    std::lock_guard lock(work.backend->mutex);
    AudioBackend& backend = *work.backend->backend;
    // Comes before the opens because a backend may read the setting as it opens a stream, as the
    // loopback backend does for its input.
    backend.set_echo_cancellation(work.echo);
    if (work.pair && first[kMicrophone] && first[kSpeaker]) {
      PairOpen pair = backend.open_pair(first[kMicrophone]->device, first[kSpeaker]->device, work.period, work.rate);
      results[kMicrophone] = opened(std::move(pair.input));
      results[kSpeaker] = opened(std::move(pair.output));
    } else {
      if (first[kMicrophone]) results[kMicrophone] = opened(backend.open_input(first[kMicrophone]->device, work.period, work.rate));
      if (first[kSpeaker]) results[kSpeaker] = opened(backend.open_output(first[kSpeaker]->device, work.period, work.rate));
    }
    if (first[kRinger]) results[kRinger] = opened(backend.open_ring(first[kRinger]->device, work.period, work.rate));
    // A failed listing does not spoil the opens: `answer.listing` just stays empty, and
    // accept_open_answer then leaves the device list as it was.
    if (auto listing = backend.list_devices()) answer.listing = std::move(*listing);
  }
  for (uint8_t role : {kMicrophone, kSpeaker, kRinger}) {
    // Roles nobody asked for have no result and are left out of the answer.
    if (results[role]) answer.results.emplace_back(role, std::move(*results[role]));
  }
  {
    // A close released the receiving end: the answer comes back and its
    // streams close here, before the signal says this worker is done.
    std::optional<OpenAnswer> refused = work.answers.send(std::move(answer));
  }
  work.answers.reset();
  // Raised last, since the next open worker and wait_workers take this signal to mean that this
  // worker holds no stream any more.
  work.done->raise();
}

}  // namespace

std::expected<DeviceListing, AudioError> DeviceEngine::probe() {
  using Answer = std::expected<DeviceListing, AudioError>;
  return run_probe<Answer>(
      backend_, probe_timeout_, [](AudioBackend& backend) { return backend.list_devices(); },
      [] { return Answer(std::unexpected(AudioError::timed_out())); });
}

OpenResult DeviceEngine::probe_input() {
  wait_workers();
  // The engine's settings are copied into locals and the job captures those, not `this`, because
  // an abandoned probe thread may run on after this call has returned.
  const bool echo = echo_cancellation_;
  const size_t samples = period();
  const uint32_t rate = device_rate_;
  return run_probe<OpenResult>(
      backend_, probe_timeout_,
      [echo, device = device_for(kMicrophone), samples, rate](AudioBackend& backend) {
        backend.set_echo_cancellation(echo);
        return opened(backend.open_input(device, samples, rate));
      },
      [] { return OpenResult(std::unexpected(AudioError::timed_out())); });
}

OpenResult DeviceEngine::probe_output(uint8_t role) {
  wait_workers();
  const bool echo = echo_cancellation_;
  const size_t samples = period();
  const uint32_t rate = device_rate_;
  return run_probe<OpenResult>(
      backend_, probe_timeout_,
      [echo, device = device_for(role), samples, rate, role](AudioBackend& backend) {
        backend.set_echo_cancellation(echo);
        // Any role but the ringer opens as plain output.
        return opened(role == kRinger ? backend.open_ring(device, samples, rate)
                                      : backend.open_output(device, samples, rate));
      },
      [] { return OpenResult(std::unexpected(AudioError::timed_out())); });
}

std::pair<OpenResult, OpenResult> DeviceEngine::probe_pair() {
  using Answer = std::pair<OpenResult, OpenResult>;
  wait_workers();
  const bool echo = echo_cancellation_;
  const size_t samples = period();
  const uint32_t rate = device_rate_;
  return run_probe<Answer>(
      backend_, probe_timeout_,
      [echo, input = device_for(kMicrophone), output = device_for(kSpeaker), samples, rate](AudioBackend& backend) {
        backend.set_echo_cancellation(echo);
        PairOpen pair = backend.open_pair(input, output, samples, rate);
        // The two halves carry separate results, so one can fail while the other opens.
        return Answer(opened(std::move(pair.input)), opened(std::move(pair.output)));
      },
      [] {
        return Answer(std::unexpected(AudioError::timed_out()), std::unexpected(AudioError::timed_out()));
      });
}

// Gives unfinished workers up to one probe timeout in total, then forgets those that are done. The
// others stay listed and are waited for again next time.
void DeviceEngine::wait_workers() {
  wait_signals(pending_workers_, deadline_after(Clock::now(), probe_timeout_));
  std::erase_if(pending_workers_, [](const std::shared_ptr<DoneSignal>& signal) { return signal->is_done(); });
}

void DeviceEngine::queue_requests(const std::vector<OpenRequest>& requests) {
  for (const OpenRequest& request : requests) {
    // The newest request for a role replaces the queued one: speaker, microphone, speaker leaves
    // microphone, speaker.
    std::erase_if(queued_opens_, [&](const OpenRequest& queued) { return queued.role == request.role; });
    queued_opens_.push_back(request);
  }
  // While an open is pending the requests only queue up; settle_open starts them once it has taken
  // that answer.
  if (!pending_open_) open_devices();
}

void DeviceEngine::open_devices() {
  if (!pump_) {
    queued_opens_.clear();
    return;
  }
  if (queued_opens_.empty()) return;
  std::vector<OpenRequest> requests = std::move(queued_opens_);
  // A moved-from vector has no promised contents, so it is emptied explicitly.
  queued_opens_.clear();
  auto asks = [&](uint8_t role) {
    return std::ranges::any_of(requests, [role](const OpenRequest& r) { return r.role == role; });
  };
  std::optional<Receiver<AcknowledgeCommand>> acknowledged;
  bool pair = false;
  // A pair is closed as a whole, so a request for one half must reopen both. Asking for the
  // speaker alone adds a microphone request with the first request's `from_engine`.
  if (paired_ && (asks(kMicrophone) || asks(kSpeaker))) {
    const uint8_t from_engine = requests.front().from_engine;
    for (uint8_t role : {kMicrophone, kSpeaker}) {
      if (!asks(role)) requests.push_back({from_engine, role, AudioNoticeKind::RoleOpened, role});
    }
    acknowledged = close_pair_in_pump();
    pair = true;
  } else {
    pair = asks(kMicrophone) && asks(kSpeaker);
  }
  OpenWork work{.answers = Sender<OpenAnswer>(nullptr),
                .acknowledged = std::move(acknowledged),
                .workers = {},
                .jobs = {},
                .timeout = probe_timeout_,
                .backend = backend_,
                .done = std::make_shared<DoneSignal>(),
                .period = period(),
                .rate = device_rate_,
                .pair = pair,
                .echo = echo_cancellation_};
  // Devices are looked up here, on the engine's side; the worker sees only the resulting names.
  for (const OpenRequest& request : requests) work.jobs.push_back({request.role, device_for(request.role)});
  std::erase_if(pending_workers_, [](const std::shared_ptr<DoneSignal>& signal) { return signal->is_done(); });
  // The worker gets its own copy of the list and does the waiting, so the engine is not held up by
  // earlier workers.
  work.workers = pending_workers_;
  auto [sender, receiver] = make_channel<OpenAnswer>();
  work.answers = std::move(sender);
  std::shared_ptr<DoneSignal> done = work.done;
  // `work` is gone once moved into the closure, but `requests` was kept apart from it, so each one
  // can still be answered with an error.
  if (!start_worker(kOpenThreadName, [work = std::move(work)]() mutable { run_open_worker(std::move(work)); })) {
    fail_requests(requests, AudioError::refused("the thread that opens the devices could not start"));
    return;
  }
  pending_open_.reset();
  pending_open_.emplace(PendingOpen{.answers = std::move(receiver),
                                    .requests = std::move(requests),
                                    .started = Clock::now(),
                                    .done = std::move(done),
                                    .generation = pump_generation_,
                                    .timed_out = false});
}

bool DeviceEngine::settle_open() {
  // Takes the pending answer and starts whatever was queued meanwhile, until nothing is pending.
  // False means that an open is still under way.
  while (pending_open_) {
    PendingOpen open = std::move(*pending_open_);
    pending_open_.reset();
    Received<OpenAnswer> got = open.answers.receive_until(deadline_after(Clock::now(), probe_timeout_));
    switch (got.status) {
      case ReceiveStatus::Value:
        accept_open_answer(open, std::move(*got.value));
        break;
      case ReceiveStatus::Disconnected:
      case ReceiveStatus::Empty:
        fail_requests(open.requests, AudioError::refused("the thread opening the devices ended without an answer"));
        break;
      case ReceiveStatus::TimedOut:
        // The open goes back as pending, so a later call can still collect its answer.
        pending_open_.emplace(std::move(open));
        return false;
    }
    open_devices();
  }
  return true;
}

void DeviceEngine::fail_requests(const std::vector<OpenRequest>& requests, const AudioError& error) {
  for (const OpenRequest& request : requests) {
    (void)deliver_stream(request.role, std::unexpected(error), request.from_engine != 0, request.kind,
                         request.notice_role, true);
  }
}

void DeviceEngine::accept_open_answer(PendingOpen& open, OpenAnswer answer) {
  // The pump was replaced or stopped while the devices were opening. The whole answer is dropped,
  // its listing included, and no request is answered here.
  if (open.generation != pump_generation_ || !pump_) {
    auto done = std::make_shared<DoneSignal>();
    // The streams of a stale answer close on a thread of their own; when that
    // thread cannot start they close here.
    if (start_worker(kCloseThreadName, [answer = std::move(answer), done]() mutable {
          { OpenAnswer released = std::move(answer); }
          done->raise();
        })) {
      // Listing the closing thread makes later opens wait for it, so a device is given time to be
      // let go before it is opened again.
      pending_workers_.push_back(std::move(done));
    }
    return;
  }
  const bool refreshed = answer.listing.has_value();
  if (answer.listing) {
    merge_devices(std::move(*answer.listing));
    devices_listed_ = true;
  }
  for (auto& [role, result] : answer.results) {
    auto named = std::ranges::find_if(open.requests, [role](const OpenRequest& r) { return r.role == role; });
    // Falls back to a default request when the answer holds a role that was not among the
    // requests.
    const OpenRequest request = named == open.requests.end() ? default_request(role) : *named;
    (void)deliver_stream(role, std::move(result), request.from_engine != 0, request.kind, request.notice_role,
                         refreshed);
  }
}

}  // namespace tavrin::audio
