// The pump's passes and its thread.
#include "audio/audio_pump.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "audio/worker_thread.hpp"

namespace tavrin::audio {

namespace {

// Moves audio between the device streams and the participants in timed passes. A pass first drains
// the command queue, through which streams, participants and the ring tone come in, then polls the
// participants' formats, captures, plays back and feeds a separate ring stream. A Slot joins one
// participant to the devices through two RateFifo objects, so device periods and participant
// frames may differ in length and rate. Participants found to be gone are marked while slots_ is
// walked and erased afterwards. The thread repeats passes until it is stopped, then hands back the
// sink and the participants before it closes the streams.
thread_local bool t_on_pump_thread = false;

// Without a device stream a pass works on device_rate_ / 50 samples, which is this same period:
// 48000 / 50 = 960 samples for 20 ms. Changing one without the other would make the participants
// run fast or slow.
constexpr std::chrono::milliseconds kPassPeriod{20};
// A microphone that always has a period ready must not hold the pass: a
// pass reads at most this many periods (enough to catch up on a late pass).
constexpr int kMaxCaptureFrames = 4;

int16_t clamp16(int32_t v) {
  return static_cast<int16_t>(std::clamp<int32_t>(v, std::numeric_limits<int16_t>::min(),
                                                  std::numeric_limits<int16_t>::max()));
}

// Periods and margins come from the streams, so their sums stop at the top of size_t. A wrapped
// sum would give a tiny target, and playback would take the queue for full.
size_t saturating_add(size_t a, size_t b) { return b > std::numeric_limits<size_t>::max() - a ? std::numeric_limits<size_t>::max() : a + b; }

}  // namespace

bool on_pump_thread() { return t_on_pump_thread; }

RateFifo::RateFifo(uint32_t input_rate, uint32_t output_rate) {
  if (input_rate != output_rate) {
    if (auto made = media::Resampler::create(input_rate, output_rate)) resampler_.emplace(std::move(*made));
  }
}

void RateFifo::push(std::span<const int16_t> samples) {
  // Samples already read stay in front of start_ until they make up half the storage. Erasing them
  // then moves no more samples than were read, for example 500 kept samples moved after 500 of
  // 1000 were popped, so the cost per sample stays small. size() does not change.
  if (start_ > 0 && start_ >= data_.size() / 2) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  if (!resampler_) {
    data_.insert(data_.end(), samples.begin(), samples.end());
    return;
  }
  // Converted straight onto the end, which then keeps what was produced.
  const size_t held = data_.size();
  // The end is first grown to the most the resampler may give, then cut back to what it gave. On
  // an error it is cut back to `held`, so the older samples are untouched.
  data_.resize(held + resampler_->max_output(samples.size()));
  auto produced = resampler_->process(samples, std::span<int16_t>(data_).subspan(held));
  data_.resize(held + (produced ? *produced : 0));
}

// Advances start_ instead of moving samples. If fewer samples are held than asked for, the rest of
// `out` keeps its old content, which is why callers compare size() first.
void RateFifo::pop(std::span<int16_t> out) {
  const size_t n = std::min(out.size(), size());
  std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(start_), n, out.begin());
  start_ += n;
  // Once the last sample is read both positions return to zero. The vector keeps its capacity, so
  // the next push needs no erase and normally no allocation.
  if (start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  }
}

void RateFifo::clear() {
  data_.clear();
  start_ = 0;
  if (resampler_) resampler_->reset();
}

Ringer::Ringer(std::shared_ptr<const std::vector<int16_t>> tone, uint32_t rate, bool repeat)
    : tone_(std::move(tone)), tone_rate_(rate), repeat_(repeat), output_rate_(rate) {}

// Converts the tone in small pieces until `out` can be filled, keeping the surplus in fifo_ for
// the next call. Once a tone that does not repeat has run out and fifo_ is empty, it returns false
// and leaves `out` as it was.
bool Ringer::read(uint32_t rate, std::span<int16_t> out) {
  // A new output rate needs a new converter. Samples converted for the old rate but not yet read
  // are dropped, while position_ stays, so the tone goes on instead of starting again.
  if (rate != output_rate_) {
    fifo_ = RateFifo(tone_rate_, rate);
    output_rate_ = rate;
  }
  const std::vector<int16_t>& tone = *tone_;
  while (fifo_.size() < out.size()) {
    // An empty tone has to end here: with repeat_ set, the loop would otherwise wrap forever
    // without gaining a sample.
    if (tone.empty()) return false;
    if (position_ >= tone.size()) {
      if (repeat_) {
        position_ = 0;
      } else {
        // The last piece is padded with silence and still counts as played; the end is reported
        // one call later. With 400 samples at 8000 Hz and reads of 160, the reads give 160, 160,
        // then 80 samples and 80 zeros, then false.
        if (fifo_.size() == 0) return false;
        const size_t have = fifo_.size();
        fifo_.pop(out.first(have));
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(have), out.end(), int16_t{0});
        return true;
      }
    }
    // A piece is 20 ms of the tone, 160 samples at 8000 Hz. The minimum of 1 keeps position_
    // moving for rates below 50, where the division gives 0.
    const size_t chunk = std::max<size_t>(1, tone_rate_ / 50);
    const size_t end = std::min(tone.size(), saturating_add(position_, chunk));
    fifo_.push(std::span<const int16_t>(tone).subspan(position_, end - position_));
    position_ = end;
  }
  fifo_.pop(out);
  return true;
}

// What the pump keeps for one participant. `capture` converts from capture_rate to rate and
// `playback` from rate to playback_rate; the three rates are stored so that a change can be
// noticed. `frame` has the participant's frame length, serves both directions in turn, and must
// not be empty while captured audio is being split into frames.
struct PumpState::Slot {
  RateFifo capture;
  RateFifo playback;
  std::vector<int16_t> frame;
  std::unique_ptr<AudioParticipant> participant;
  std::shared_ptr<AudioControls> input;
  std::shared_ptr<AudioControls> output;
  uint64_t key = 0;
  uint32_t rate = 0;
  uint32_t capture_rate = 0;
  uint32_t playback_rate = 0;
};

PumpState::PumpState(Receiver<PumpCommand> commands, std::unique_ptr<TransmitSink> sink,
                     std::shared_ptr<PumpShared> shared, EngineClock clock, uint32_t device_rate)
    : commands_(std::move(commands)),
      shared_(std::move(shared)),
      sink_(std::move(sink)),
      clock_(std::move(clock)),
      device_rate_(device_rate) {}

PumpState::~PumpState() = default;

uint32_t PumpState::capture_rate() const { return microphone_ ? microphone_->format().rate : device_rate_; }
uint32_t PumpState::playback_rate() const { return speaker_ ? speaker_->format().rate : device_rate_; }

// Adds up the latency of the streams that are open; a missing one counts as nothing. Participants
// are told the sum when they are added and again after a SetStream command.
util::Duration PumpState::render_delay() const {
  util::Duration delay;
  if (microphone_) delay = delay.saturating_add(microphone_->latency());
  if (speaker_) delay = delay.saturating_add(speaker_->latency());
  return delay;
}

// Puts off the removal, since the callers are often walking slots_ and erasing there would break
// their loop. A slot stays until remove_marked(), so its key can be marked twice in one step and
// then appears twice in `removed`.
void PumpState::mark(uint64_t key) { marked_.push_back(key); }

void PumpState::remove_marked() {
  if (marked_.empty()) return;
  // Slots are erased before the lock is taken, so participants are not destroyed while the shared
  // mutex is held.
  std::erase_if(slots_, [&](const std::unique_ptr<Slot>& slot) {
    return std::ranges::find(marked_, slot->key) != marked_.end();
  });
  {
    std::lock_guard lock(shared_->mutex);
    shared_->removed.insert(shared_->removed.end(), marked_.begin(), marked_.end());
  }
  marked_.clear();
}

void PumpState::add(pump::Add& add) {
  // A key has at most one slot. The old one goes before the new participant is examined, so it is
  // gone even if the new one turns out to be unusable.
  std::erase_if(slots_, [&](const std::unique_ptr<Slot>& slot) { return slot->key == add.key; });
  std::optional<uint32_t> rate = add.participant->sample_rate();
  std::optional<size_t> frame = rate ? add.participant->frame_samples() : std::nullopt;
  // A frame of no samples could never fill a FIFO: it counts as gone.
  if (!rate || !frame || *frame == 0 || *rate == 0) {
    mark(add.key);
    return;
  }
  auto slot = std::make_unique<Slot>();
  slot->key = add.key;
  slot->rate = *rate;
  slot->capture_rate = capture_rate();
  slot->playback_rate = playback_rate();
  slot->input = std::move(add.input);
  slot->output = std::move(add.output);
  // The meter windows follow the place where the controls are applied: input controls see frames
  // at the participant's rate, output controls see samples already converted to the playback rate.
  if (slot->input) slot->input->set_meter_window(meter_window_for_rate(*rate));
  if (slot->output) slot->output->set_meter_window(meter_window_for_rate(slot->playback_rate));
  slot->capture = RateFifo(slot->capture_rate, *rate);
  slot->playback = RateFifo(*rate, slot->playback_rate);
  slot->frame.assign(*frame, 0);
  slot->participant = std::move(add.participant);
  slot->participant->set_render_delay(render_delay());
  slots_.push_back(std::move(slot));
}

// Replaces or closes the stream of one role. The old stream is released on the pump thread, and a
// slot that does not hold the kind of stream the role needs closes the role. The participants'
// FIFOs are then fitted to whatever is open.
void PumpState::set_stream(pump::SetStream& set) {
  if (set.role == 0) {
    if (auto* in = std::get_if<std::unique_ptr<InputStream>>(&set.slot)) {
      microphone_ = std::move(*in);
    } else {
      microphone_.reset();
    }
  } else if (set.role < kPumpRoles) {
    std::unique_ptr<OutputStream>& target = set.role == 1 ? speaker_ : ring_;
    if (auto* out = std::get_if<std::unique_ptr<OutputStream>>(&set.slot)) {
      target = std::move(*out);
    } else {
      target.reset();
    }
  }
  // Whatever the command still carries (a stream for the wrong role) is
  // released with it.
  set.slot = StreamClosed{};
  refresh_formats();
}

// A FIFO is rebuilt when its device rate changed. The rest are cleared as well, so that samples
// and resampler history from before the change do not run into the new stream.
void PumpState::refresh_formats() {
  const uint32_t capture = capture_rate();
  const uint32_t play = playback_rate();
  const util::Duration delay = render_delay();
  for (auto& slot : slots_) {
    if (slot->capture_rate != capture) {
      slot->capture = RateFifo(capture, slot->rate);
      slot->capture_rate = capture;
    }
    if (slot->playback_rate != play) {
      slot->playback = RateFifo(slot->rate, play);
      slot->playback_rate = play;
      if (slot->output) slot->output->set_meter_window(meter_window_for_rate(play));
    }
    slot->capture.clear();
    slot->playback.clear();
    slot->participant->set_render_delay(delay);
  }
}

void PumpState::apply(PumpCommand& command) {
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, pump::Add>) {
          add(c);
        } else if constexpr (std::is_same_v<T, pump::Remove>) {
          // The meters are reset because the engine may hold the same controls longer than the
          // slot; they would otherwise go on showing the last level.
          std::erase_if(slots_, [&](const std::unique_ptr<Slot>& slot) {
            if (slot->key != c.key) return false;
            if (slot->input) slot->input->reset_meter();
            if (slot->output) slot->output->reset_meter();
            return true;
          });
        } else if constexpr (std::is_same_v<T, pump::SetStream>) {
          set_stream(c);
        } else if constexpr (std::is_same_v<T, pump::Ring>) {
          // The old tone ends in either case, so a Ring command without a tone simply stops the
          // ringing.
          ringer_.reset();
          if (c.tone) ringer_.emplace(c.tone, c.rate, c.repeat);
        } else if constexpr (std::is_same_v<T, pump::StopRinging>) {
          ringer_.reset();
        } else if constexpr (std::is_same_v<T, pump::Ack>) {
          (void)c.reply.send(AcknowledgeCommand{});
        } else {
          stop_ = true;
        }
      },
      command);
}

// Participants may change rate or frame length between passes, so both are asked again before
// audio moves. This also keeps the frame loop in capture() finite: a participant with a frame
// length of zero is removed here first.
void PumpState::check_formats() {
  for (auto& slot : slots_) {
    std::optional<uint32_t> rate = slot->participant->sample_rate();
    std::optional<size_t> frame = rate ? slot->participant->frame_samples() : std::nullopt;
    if (!rate || !frame || *frame == 0 || *rate == 0) {
      mark(slot->key);
      continue;
    }
    if (*rate != slot->rate) {
      slot->rate = *rate;
      slot->capture = RateFifo(slot->capture_rate, *rate);
      slot->playback = RateFifo(*rate, slot->playback_rate);
      if (slot->input) slot->input->set_meter_window(meter_window_for_rate(*rate));
    }
    // A new frame length needs no new FIFO, because the FIFOs hold loose samples and not frames.
    slot->frame.resize(*frame, 0);
  }
  remove_marked();
}

// Gives the participants the microphone's periods, or one period of silence per pass when no
// microphone is open, so that they keep sending at the normal pace.
void PumpState::capture() {
  const size_t period = microphone_ ? microphone_->format().period : device_rate_ / 50;
  for (int frame = 0; frame < kMaxCaptureFrames; ++frame) {
    capture_frame_.assign(period, 0);
    if (microphone_) {
      if (!microphone_->read(capture_frame_)) break;
    } else if (!slots_.empty()) {
      shared_->capture_idle_frames.fetch_add(1, std::memory_order_relaxed);
    }
    const util::Instant now = clock_();
    for (auto& slot : slots_) {
      slot->capture.push(capture_frame_);
      // Periods and frames need not match. With 960 samples per period and frames of 1440 at the
      // same rate, the first period yields no frame; the second brings the FIFO to 1920, yields
      // one frame and leaves 480 for the next period.
      while (slot->capture.size() >= slot->frame.size()) {
        slot->capture.pop(slot->frame);
        if (slot->input) (void)slot->input->apply(slot->frame);
        if (slot->participant->capture_into(slot->key, slot->frame, now, *sink_)) {
          mark(slot->key);
          break;
        }
      }
    }
    if (!microphone_) break;
  }
  remove_marked();
}

// Mixes up to two periods for the speaker. Without a speaker one period is still pulled and thrown
// away, so the participants' playback keeps moving.
void PumpState::playback() {
  const size_t period = speaker_ ? speaker_->format().period : device_rate_ / 50;
  const uint32_t rate = speaker_ ? speaker_->format().rate : device_rate_;
  for (int turn = 0; turn < 2; ++turn) {
    if (speaker_) {
      size_t target = saturating_add(period, period);
      // The first turn may fill into the margin, the second just makes up a shortfall. With a
      // period of 960 and a margin of 480, the first turn writes below 2400 queued samples and the
      // second below 1920.
      if (turn == 0) target = saturating_add(target, speaker_->margin());
      if (speaker_->queued() >= target) break;
    } else if (turn > 0) {
      break;
    }
    mix_.assign(period, 0);
    playback_frame_.assign(period, 0);
    for (auto& slot : slots_) {
      bool gone = false;
      while (slot->playback.size() < period) {
        if (slot->participant->playback(slot->frame)) {
          mark(slot->key);
          gone = true;
          break;
        }
        const size_t before = slot->playback.size();
        slot->playback.push(slot->frame);
        // A resampler still filling its look-ahead gives nothing at first;
        // one that never gives anything must not hold the pass.
        if (slot->playback.size() == before) break;
      }
      // A participant that could not fill the period is left out of this round, but what its FIFO
      // holds is kept for the next one.
      if (gone || slot->playback.size() < period) continue;
      slot->playback.pop(playback_frame_);
      if (slot->output) (void)slot->output->apply(playback_frame_);
      for (size_t i = 0; i < period; ++i) mix_[i] += playback_frame_[i];
    }
    // The tone goes into the speaker's mix while the ringer has no stream of its own; otherwise
    // ring_stream() plays it. Reading it in both places would use it up twice as fast.
    if (!ring_ && ringer_) {
      ring_frame_.assign(period, 0);
      if (ringer_->read(rate, ring_frame_)) {
        for (size_t i = 0; i < period; ++i) mix_[i] += ring_frame_[i];
      } else {
        ringer_.reset();
        shared_->ringer_finished.store(true, std::memory_order_release);
      }
    }
    // The sum is kept in 32 bits and limited once at the end, so loud voices clip instead of
    // wrapping: 30000 + 10000 becomes 32767.
    for (size_t i = 0; i < period; ++i) playback_frame_[i] = clamp16(mix_[i]);
    if (speaker_) {
      if (!speaker_->write(playback_frame_)) break;
    } else {
      if (!slots_.empty()) shared_->playback_idle_rounds.fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  remove_marked();
}

void PumpState::ring_stream() {
  if (!ring_ || !ringer_) return;
  const StreamFormat format = ring_->format();
  const size_t twice = saturating_add(format.period, format.period);
  if (ring_->queued() >= saturating_add(twice, ring_->margin())) return;
  for (int frame = 0; frame < 2; ++frame) {
    ring_frame_.assign(format.period, 0);
    if (!ringer_->read(format.rate, ring_frame_)) {
      ringer_.reset();
      shared_->ringer_finished.store(true, std::memory_order_release);
      return;
    }
    // The margin counts for starting to write, not for the second period, which is written just
    // when fewer than two periods are queued after the first.
    if (!ring_->write(ring_frame_) || ring_->queued() >= twice) return;
  }
}

void PumpState::run() {
  while (true) {
    Received<PumpCommand> got = commands_.try_receive();
    // Losing the last command sender stops the pump like a stop command. Either way the rest of
    // this pass still runs, and the thread leaves its loop afterwards.
    if (got.status == ReceiveStatus::Disconnected) {
      stop_ = true;
      break;
    }
    if (got.status != ReceiveStatus::Value) break;
    apply(*got.value);
    if (stop_) break;
  }
  // Read after the commands, so a stream replaced in this pass is judged by its successor and not
  // by its own old failure.
  const std::array<bool, kPumpRoles> failed{microphone_ && microphone_->failed(), speaker_ && speaker_->failed(),
                                            ring_ && ring_->failed()};
  for (size_t role = 0; role < kPumpRoles; ++role) {
    if (failed[role]) shared_->failed[role].store(true, std::memory_order_release);
  }
  check_formats();
  capture();
  playback();
  ring_stream();
  shared_->playback_statistic.store(speaker_ ? speaker_->statistic() : 0, std::memory_order_relaxed);
  shared_->passes.fetch_add(1, std::memory_order_relaxed);
}

// Gives away the sink and the participants, so no further pass may run on this state: capture()
// would have no sink to write to.
PumpReport PumpState::take_report() {
  PumpReport report{std::move(sink_), {}};
  for (auto& slot : slots_) report.participants.emplace_back(slot->key, std::move(slot->participant));
  slots_.clear();
  return report;
}

void PumpState::close_streams() {
  microphone_.reset();
  speaker_.reset();
  ring_.reset();
}

namespace {

void run_pump_thread(std::unique_ptr<PumpState> state, Sender<PumpReport> reports, std::shared_ptr<DoneSignal> done,
                     std::shared_ptr<PumpShared> shared, StartHook hook) {
  t_on_pump_thread = true;
  std::shared_ptr<void> guard;
  if (hook) {
    guard = hook();
    hook = nullptr;
    shared->start_hook_status.store(guard ? 2 : 3);
  } else {
    shared->start_hook_status.store(1);
  }
  using Clock = std::chrono::steady_clock;
  // The schedule counts from the planned time, so small delays do not add up. A pass due at 100 ms
  // that ends at 130 has missed 120; the next one starts at once and the one after it is due at
  // 150.
  auto next = Clock::now();
  while (!state->stopped()) {
    state->run();
    next += kPassPeriod;
    const auto now = Clock::now();
    if (now < next) {
      std::this_thread::sleep_until(next);
    } else {
      next = now;
    }
  }
  // A report nobody listens for any more comes back and is released here.
  { std::optional<PumpReport> refused = reports.send(state->take_report()); }
  // The report channel is closed before the streams, whose closing may take time. `done` is raised
  // last, so whoever sees it knows that the streams and the hook's guard have been released.
  reports.reset();
  state->close_streams();
  guard.reset();
  done->raise();
}

}  // namespace

PumpLauncher pump_launcher(EngineClock clock, StartHook hook) {
  // The launcher can be called again: clock and hook are copied for each start, while the
  // channels, the shared block and the done signal are made anew, so two pumps share none of them.
  return [clock = std::move(clock), hook = std::move(hook)](PumpStart& start)
             -> std::expected<PumpHandles, std::string> {
    auto [commands, receiver] = make_channel<PumpCommand>();
    auto [report_sender, reports] = make_channel<PumpReport>();
    auto shared = std::make_shared<PumpShared>();
    auto done = std::make_shared<DoneSignal>();
    auto state = std::make_unique<PumpState>(std::move(receiver), std::move(start.sink), shared, clock,
                                             start.device_rate);
    // A thread that does not start releases its job here; the engine builds
    // a new sink at its next start.
    if (!start_worker(kPumpThreadName, [state = std::move(state), report_sender = std::move(report_sender), done,
                                        shared, hook]() mutable {
          run_pump_thread(std::move(state), std::move(report_sender), std::move(done), std::move(shared),
                          std::move(hook));
        })) {
      return std::unexpected(std::string("the pump's thread could not start"));
    }
    return PumpHandles{std::move(commands), std::move(done), std::move(reports), std::move(shared)};
  };
}

}  // namespace tavrin::audio
