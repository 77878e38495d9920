// The loopback backend: scripted devices, generated or recorded capture,
// recorded playback, and faults on command.
#include "audio/loopback_backend.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "audio/audio_controls.hpp"

namespace tavrin::audio {

namespace {

// The caller must make sure that four bytes are there. Each byte is widened before its shift, so a
// top byte of 0x80 or more does not run into a sign bit.
uint32_t read_le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
// Shifts bind tighter than `|`: the bytes 0x10 0x27 give 0x10 | 0x2700, which is 10000.
uint16_t read_le16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_le16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_tag(std::vector<uint8_t>& out, std::string_view tag) {
  for (char c : tag) out.push_back(static_cast<uint8_t>(c));
}
// Does no bounds check: `b` must hold the tag's full length from `at` on.
bool tag_at(std::span<const uint8_t> b, size_t at, std::string_view tag) {
  return std::equal(tag.begin(), tag.end(), b.begin() + static_cast<ptrdiff_t>(at));
}

std::optional<uint32_t> parse_count(std::string_view text) {
  // Nine digits reach at most 999,999,999, which fits 32 bits, so the loop below cannot overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

// What the loopback's input and output streams share: the device they
// stand for, their format and controls, the control's counts of open
// streams, and failures on command (a stream fails once the control fails
// its device after the stream was opened).
template <class Stream>
class LoopbackStream : public Stream {
 public:
  LoopbackStream(std::shared_ptr<LoopbackControl> control, std::string platform_id, StreamFormat format)
      : control_(std::move(control)),
        platform_id_(std::move(platform_id)),
        format_(format),
        opened_at_(control_->fail_generation()),
        controls_(std::make_shared<AudioControls>(meter_window_for_rate(format.rate))) {
    control_->stream_opened();
  }
  // A close is an operation like the others and can be delayed or made to hang, but a failure set
  // for it is ignored. The stream is counted out before leave(), so wait_quiet cannot report quiet
  // in the middle of a close.
  ~LoopbackStream() override {
    (void)control_->enter(LoopbackOp::Close);
    control_->stream_closed();
    control_->leave();
  }
  StreamFormat format() const override { return format_; }
  std::string platform_id() const override { return platform_id_; }
  bool failed() const override { return control_->stream_failed(platform_id_, opened_at_); }
  std::shared_ptr<AudioControls> controls() const override { return controls_; }
  util::Duration latency() const override { return control_->latency(); }

 protected:
  std::shared_ptr<LoopbackControl> control_;
  std::string platform_id_;
  StreamFormat format_;
  uint64_t opened_at_;
  std::shared_ptr<AudioControls> controls_;
};

class LoopbackInput final : public LoopbackStream<InputStream> {
 public:
  LoopbackInput(std::shared_ptr<LoopbackControl> control, std::string platform_id, StreamFormat format, bool echo)
      : LoopbackStream(std::move(control), std::move(platform_id), format), echo_(echo) {}
  // Paced like a device: a period is ready once real time has reached it.
  bool read(std::span<int16_t> samples) override {
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    // Samples the device would have produced since the stream was made. At 48,000 Hz, 10 ms gives
    // 10,000 * 48,000 / 1,000,000 = 480, so a first read of 480 samples succeeds from then on.
    const auto due = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) *
                     format_.rate / 1'000'000;
    // Returns without touching the buffer or the position, so the caller can simply try again
    // later.
    if (position_ + samples.size() > due) return false;
    // capture() takes the position by reference and moves it on by the samples it filled.
    control_->capture(samples, position_);
    controls_->apply(samples);
    return true;
  }
  bool echo_cancelling() const override { return echo_; }

 private:
  bool echo_;
  uint64_t position_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

class LoopbackOutput final : public LoopbackStream<OutputStream> {
 public:
  LoopbackOutput(std::shared_ptr<LoopbackControl> control, std::string platform_id, StreamFormat format, bool ring)
      : LoopbackStream(std::move(control), std::move(platform_id), format), ring_(ring) {}
  bool write(std::span<const int16_t> samples) override {
    // The controls change samples in place and the input is const, so they work on a copy. The
    // buffer is a member so that its memory is reused between writes.
    scratch_.assign(samples.begin(), samples.end());
    controls_->apply(scratch_);
    control_->play(ring_, scratch_);
    written_ += samples.size();
    return true;
  }
  size_t queued() const override { return 0; }
  size_t margin() const override { return 0; }
  uint64_t statistic() const override { return written_; }

 private:
  bool ring_;
  uint64_t written_ = 0;
  std::vector<int16_t> scratch_;
};

}  // namespace

std::vector<uint8_t> encode_wav(const std::vector<int16_t>& samples, uint32_t rate) {
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::vector<uint8_t> out;
  out.reserve(44 + data_bytes);
  put_tag(out, "RIFF");
  // Counts everything after this field: 36 further header bytes plus the data. For 480 samples the
  // data is 960 bytes, this field 996 and the whole file 1004.
  put_le32(out, 36 + data_bytes);
  put_tag(out, "WAVEfmt ");
  put_le32(out, 16);
  put_le16(out, 1);  // PCM
  put_le16(out, 1);  // mono
  put_le32(out, rate);
  // Bytes per second: one channel of two bytes per sample.
  put_le32(out, rate * 2);
  put_le16(out, 2);
  put_le16(out, 16);
  put_tag(out, "data");
  put_le32(out, data_bytes);
  for (int16_t s : samples) put_le16(out, static_cast<uint16_t>(s));
  return out;
}

// Walks the chunks until it meets the data. Unknown chunks are skipped, and the sample rate is not
// looked at, so the caller gets the samples as they are, whatever their rate.
std::optional<std::vector<int16_t>> decode_wav(std::span<const uint8_t> bytes) {
  if (bytes.size() < 12 || !tag_at(bytes, 0, "RIFF") || !tag_at(bytes, 8, "WAVE")) return std::nullopt;
  bool format_ok = false;
  size_t at = 12;
  while (bytes.size() - at >= 8) {
    const uint32_t length = read_le32(bytes, at + 4);
    const size_t body = at + 8;
    // Compared with what is left rather than by adding, so a huge length cannot wrap around. The
    // loop condition has already made sure that `body` lies within the file.
    if (length > bytes.size() - body) return std::nullopt;
    if (tag_at(bytes, at, "fmt ")) {
      if (length < 16) return std::nullopt;
      format_ok = read_le16(bytes, body) == 1 && read_le16(bytes, body + 2) == 1 && read_le16(bytes, body + 14) == 16;
    } else if (tag_at(bytes, at, "data")) {
      // The format must come before the data and be 16-bit mono PCM, or the samples could not be
      // read correctly.
      if (!format_ok) return std::nullopt;
      // An odd length loses its last byte.
      std::vector<int16_t> samples(length / 2);
      for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(read_le16(bytes, body + 2 * i));
      return samples;
    }
    // Chunks start at even offsets, so one of odd length is followed by a pad byte: a length of 5
    // moves on by 6.
    at = body + length + (length & 1);
    // Keeps `bytes.size() - at` in the loop condition from wrapping below zero when the pad byte
    // is missing.
    if (at > bytes.size()) return std::nullopt;
  }
  return std::nullopt;
}

// Parses the whole script before it touches the shared state, so a bad line leaves the old device
// list in place. Gives the number of devices read, or the number of the bad line.
std::expected<size_t, std::string> LoopbackControl::load_script(std::string_view script) {
  DeviceListing devices;
  size_t line_number = 0;
  while (!script.empty()) {
    // A last line without a newline runs to the end of the text; the min below keeps the removal
    // in range for it.
    const size_t end = std::min(script.find('\n'), script.size());
    std::string_view line = script.substr(0, end);
    script.remove_prefix(std::min(end + 1, script.size()));
    // Counted before the skip, so that error messages match the line numbers of the script itself.
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields;
    while (true) {
      const size_t tab = line.find('\t');
      // Empty fields are kept, so two tabs in a row still count as a field and the total of six
      // stays meaningful.
      fields.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    const auto input = fields.size() == 6 ? parse_count(fields[3]) : std::nullopt;
    const auto output = fields.size() == 6 ? parse_count(fields[4]) : std::nullopt;
    if (fields.size() != 6 || fields[0] != "device" || !input || !output) {
      return std::unexpected("line " + std::to_string(line_number) + " is not a device line");
    }
    devices.push_back(BackendDevice{.platform_id = std::string(fields[1]),
                                    .name = std::string(fields[2]),
                                    .input_channels = *input,
                                    .output_channels = *output,
                                    .default_input = fields[5].find('i') != std::string_view::npos,
                                    .default_output = fields[5].find('o') != std::string_view::npos});
  }
  const size_t count = devices.size();
  set_devices(std::move(devices));
  return count;
}

void LoopbackControl::set_devices(DeviceListing devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

void LoopbackControl::queue_change(uint8_t code) {
  std::lock_guard lock(mutex_);
  changes_.push_back(code);
}

void LoopbackControl::set_fault(LoopbackOp op, LoopbackFault fault) {
  std::lock_guard lock(mutex_);
  // The fault stays in force for each later call of this operation until another one replaces it.
  faults_[static_cast<size_t>(op)] = std::move(fault);
}

void LoopbackControl::release_hangs() {
  {
    std::lock_guard lock(mutex_);
    // Never set back, so an operation that is told to hang later passes straight through.
    released_ = true;
  }
  changed_.notify_all();
}

void LoopbackControl::set_capture_tone(double frequency_hz, int16_t amplitude) {
  // One second at 48 kHz: a whole number of cycles for whole-Hz tones.
  std::vector<int16_t> tone(48000);
  for (size_t i = 0; i < tone.size(); ++i) {
    // At 1000 Hz a cycle is 48 samples, and the buffer holds 1000 whole cycles, so it repeats
    // without a click.
    tone[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * frequency_hz *
                                                                    static_cast<double>(i) / 48000.0)));
  }
  set_capture_samples(std::move(tone));
}

void LoopbackControl::set_capture_samples(std::vector<int16_t> samples) {
  std::lock_guard lock(mutex_);
  capture_ = std::move(samples);
}

void LoopbackControl::fail_streams(const std::string& platform_id) {
  std::lock_guard lock(mutex_);
  // Stores the current number, then raises it. With the number at 0, streams opened so far have 0
  // and match this entry; a stream opened afterwards has 1 and does not.
  failed_.emplace_back(platform_id, fail_generation_++);
}

void LoopbackControl::set_latency(util::Duration latency) {
  std::lock_guard lock(mutex_);
  latency_ = latency;
}

uint64_t LoopbackControl::calls(LoopbackOp op) const {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<size_t>(op)];
}

size_t LoopbackControl::open_streams() const {
  std::lock_guard lock(mutex_);
  return open_streams_;
}

size_t LoopbackControl::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

bool LoopbackControl::echo_cancellation() const {
  std::lock_guard lock(mutex_);
  return echo_;
}

std::vector<int16_t> LoopbackControl::played(bool ring) const {
  std::lock_guard lock(mutex_);
  return played_[ring ? 1 : 0];
}

bool LoopbackControl::wait_quiet(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Gives false when the limit passes first. Both leave() and stream_closed() notify, so a change
  // in either count is noticed.
  return changed_.wait_for(lock, limit, [&] { return in_flight_ == 0 && open_streams_ == 0; });
}

// Counts the call and carries out its fault. The caller must call leave() even when an error comes
// back, because the operation is already counted as in flight.
std::optional<AudioError> LoopbackControl::enter(LoopbackOp op) {
  LoopbackFault fault;
  {
    std::lock_guard lock(mutex_);
    ++calls_[static_cast<size_t>(op)];
    ++in_flight_;
    // Copied so that the delay runs without the mutex; other threads can go on using the control
    // meanwhile.
    fault = faults_[static_cast<size_t>(op)];
  }
  if (fault.delay.count() > 0) std::this_thread::sleep_for(fault.delay);
  if (fault.hang) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return released_; });
  }
  return fault.fail;
}

void LoopbackControl::leave() {
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
  }
  changed_.notify_all();
}

DeviceListing LoopbackControl::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

// Hands out queued changes oldest first, one a call, and kNoChange when there are none.
uint8_t LoopbackControl::next_change() {
  std::lock_guard lock(mutex_);
  if (changes_.empty()) return kNoChange;
  const uint8_t code = changes_.front();
  changes_.erase(changes_.begin());
  return code;
}

void LoopbackControl::record_echo(bool on) {
  std::lock_guard lock(mutex_);
  echo_ = on;
}

void LoopbackControl::stream_opened() {
  std::lock_guard lock(mutex_);
  ++open_streams_;
}

void LoopbackControl::stream_closed() {
  {
    std::lock_guard lock(mutex_);
    --open_streams_;
  }
  changed_.notify_all();
}

void LoopbackControl::capture(std::span<int16_t> out, uint64_t& position) const {
  std::lock_guard lock(mutex_);
  for (int16_t& sample : out) {
    // Wraps around the recording: with 48,000 samples, position 48,010 reads sample 10. Without a
    // recording the result is silence, and the position still moves on.
    sample = capture_.empty() ? 0 : capture_[position % capture_.size()];
    ++position;
  }
}

void LoopbackControl::play(bool ring, std::span<const int16_t> samples) {
  std::lock_guard lock(mutex_);
  std::vector<int16_t>& kept = played_[ring ? 1 : 0];
  kept.insert(kept.end(), samples.begin(), samples.end());
  // Drops the oldest samples beyond the limit of 480,000: 479,900 kept plus 480 new make 480,380,
  // so the first 380 go.
  if (kept.size() > kPlayedLimit) kept.erase(kept.begin(), kept.end() - static_cast<ptrdiff_t>(kPlayedLimit));
}

bool LoopbackControl::stream_failed(const std::string& platform_id, uint64_t opened_generation) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(failed_, [&](const auto& entry) {
    // The comparison includes equality because a failure carries the number that streams had when
    // it was ordered.
    return entry.first == platform_id && entry.second >= opened_generation;
  });
}

uint64_t LoopbackControl::fail_generation() const {
  std::lock_guard lock(mutex_);
  return fail_generation_;
}

util::Duration LoopbackControl::latency() const {
  std::lock_guard lock(mutex_);
  return latency_;
}

namespace {
// Holds one backend operation in flight for its whole scope.
class InFlight {
 public:
  // Entering may block for the operation's delay or hang. The destructor leaves on every path,
  // also after a failure.
  InFlight(LoopbackControl& control, LoopbackOp op) : control_(control), failure_(control.enter(op)) {}
  ~InFlight() { control_.leave(); }
  const std::optional<AudioError>& failure() const { return failure_; }

 private:
  LoopbackControl& control_;
  std::optional<AudioError> failure_;
};
}  // namespace

std::expected<DeviceListing, AudioError> LoopbackBackend::list_devices() {
  InFlight op(*control_, LoopbackOp::List);
  if (op.failure()) return std::unexpected(*op.failure());
  return control_->devices();
}

uint8_t LoopbackBackend::next_change() { return control_->next_change(); }

void LoopbackBackend::set_echo_cancellation(bool on) {
  InFlight op(*control_, LoopbackOp::EchoCancellation);
  // On failure the previous setting stays.
  if (!op.failure()) control_->record_echo(on);
}

std::expected<std::string, AudioError> LoopbackBackend::choose(const std::optional<std::string>& device,
                                                               bool input) const {
  const DeviceListing devices = control_->devices();
  for (const BackendDevice& d : devices) {
    const bool fits = input ? d.input_channels > 0 : d.output_channels > 0;
    if (!fits) continue;
    // Without a name, the first fitting device flagged as default is taken. A named device must
    // match and have channels in the wanted direction; there is no fallback to the default.
    if (device ? d.platform_id == *device : (input ? d.default_input : d.default_output)) return d.platform_id;
  }
  if (device) return std::unexpected(AudioError::refused("no such device: " + *device));
  return std::unexpected(AudioError::no_device());
}

InputOpen LoopbackBackend::make_input(const std::optional<std::string>& device, size_t period, uint32_t rate) {
  auto chosen = choose(device, true);
  if (!chosen) return std::unexpected(chosen.error());
  return std::make_unique<LoopbackInput>(control_, std::move(*chosen), StreamFormat{period, rate},
                                         control_->echo_cancellation());
}

OutputOpen LoopbackBackend::make_output(const std::optional<std::string>& device, size_t period, uint32_t rate,
                                        bool ring) {
  auto chosen = choose(device, false);
  if (!chosen) return std::unexpected(chosen.error());
  return std::make_unique<LoopbackOutput>(control_, std::move(*chosen), StreamFormat{period, rate}, ring);
}

InputOpen LoopbackBackend::open_input(const std::optional<std::string>& device, size_t period, uint32_t rate) {
  // `op` outlives the making of the result, so the new stream is counted before the operation ends
  // and wait_quiet sees no gap between them.
  InFlight op(*control_, LoopbackOp::OpenInput);
  if (op.failure()) return std::unexpected(*op.failure());
  return make_input(device, period, rate);
}

OutputOpen LoopbackBackend::open_output(const std::optional<std::string>& device, size_t period, uint32_t rate) {
  InFlight op(*control_, LoopbackOp::OpenOutput);
  if (op.failure()) return std::unexpected(*op.failure());
  return make_output(device, period, rate, false);
}

OutputOpen LoopbackBackend::open_ring(const std::optional<std::string>& device, size_t period, uint32_t rate) {
  InFlight op(*control_, LoopbackOp::OpenRing);
  if (op.failure()) return std::unexpected(*op.failure());
  return make_output(device, period, rate, true);
}

PairOpen LoopbackBackend::open_pair(const std::optional<std::string>& input, const std::optional<std::string>& output,
                                    size_t period, uint32_t rate) {
  // Counted and faulted as one OpenPair operation, not as an input and an output open. A fault
  // fails both halves alike; otherwise each half picks its device and can fail by itself.
  InFlight op(*control_, LoopbackOp::OpenPair);
  if (op.failure()) return PairOpen{std::unexpected(*op.failure()), std::unexpected(*op.failure())};
  return PairOpen{make_input(input, period, rate), make_output(output, period, rate, false)};
}

}  // namespace tavrin::audio
