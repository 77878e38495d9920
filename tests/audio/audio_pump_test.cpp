// The pump's passes, driven one at a time on the test's thread over fake
// streams and participants: silence without devices, resampling an 8 kHz
// participant on a 48 kHz device, the speaker's queue target, ring tones,
// commands in a burst, and passes that allocate nothing once steady
// (counted per thread over 50 passes).
#include <gtest/gtest.h>

#include <cmath>

#include "audio/audio_pump.hpp"
#include "support/allocation_counter.hpp"
#include "support/audio_doubles.hpp"

namespace tavrin::test {
namespace {

using audio::AudioControls;
using audio::PumpCommand;
namespace pump = audio::pump;

struct Counts {
  int capture_calls = 0;
  int playback_calls = 0;
  size_t last_capture_length = 0;
  double capture_energy = 0;
  int render_delays = 0;
  util::Duration render_delay;
};

class FakeParticipant final : public audio::AudioParticipant {
 public:
  FakeParticipant(Counts& counts, uint32_t rate, size_t frame, int16_t level = 0)
      : rate_(rate), counts_(counts), frame_(frame), level_(level) {}
  std::optional<uint32_t> sample_rate() override { return gone_ ? std::nullopt : std::optional<uint32_t>(rate_); }
  std::optional<size_t> frame_samples() override { return frame_; }
  audio::CapturedPacket capture(std::span<const int16_t>, util::Instant) override { return {}; }
  bool playback(std::span<int16_t> buffer) override {
    ++counts_.playback_calls;
    for (int16_t& s : buffer) s = level_;
    return false;
  }
  bool capture_into(uint64_t, std::span<const int16_t> frame, util::Instant, audio::TransmitSink&) override {
    ++counts_.capture_calls;
    counts_.last_capture_length = frame.size();
    for (int16_t s : frame) counts_.capture_energy += double(s) * s;
    return false;
  }
  void set_render_delay(util::Duration delay) override {
    ++counts_.render_delays;
    counts_.render_delay = delay;
  }
  uint32_t rate_;

 private:
  Counts& counts_;
  size_t frame_;
  int16_t level_;
  bool gone_ = false;
};

struct StreamLog {
  int writes = 0;
  int closed = 0;
  std::vector<int16_t> written;
};

class FakeSpeaker final : public audio::OutputStream {
 public:
  FakeSpeaker(StreamLog& log, size_t queued, size_t margin = 0) : log_(log), queued_(queued), margin_(margin) {}
  ~FakeSpeaker() override { ++log_.closed; }
  audio::StreamFormat format() const override { return {960, 48000}; }
  std::string platform_id() const override { return "fake"; }
  bool failed() const override { return false; }
  std::shared_ptr<AudioControls> controls() const override { return nullptr; }
  util::Duration latency() const override { return util::Duration::from_millis(30); }
  bool write(std::span<const int16_t> samples) override {
    ++log_.writes;
    if (record) log_.written.insert(log_.written.end(), samples.begin(), samples.end());
    return true;
  }
  size_t queued() const override { return queued_; }
  size_t margin() const override { return margin_; }
  uint64_t statistic() const override { return 7; }
  bool record = false;

 private:
  StreamLog& log_;
  size_t queued_;
  size_t margin_;
};

class FakeMicrophone final : public audio::InputStream {
 public:
  explicit FakeMicrophone(StreamLog& log) : log_(log) {}
  ~FakeMicrophone() override { ++log_.closed; }
  audio::StreamFormat format() const override { return {960, 48000}; }
  std::string platform_id() const override { return "mic"; }
  bool failed() const override { return false; }
  std::shared_ptr<AudioControls> controls() const override { return nullptr; }
  util::Duration latency() const override { return util::Duration::from_millis(10); }
  bool read(std::span<int16_t> out) override {
    if (ready <= 0) return false;
    --ready;
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * double(phase++) / 48000.0));
    }
    return true;
  }
  bool echo_cancelling() const override { return false; }
  int ready = 0;

 private:
  StreamLog& log_;
  uint64_t phase = 0;
};

struct PumpRig {
  PumpRig() {
    auto [sender, receiver] = audio::make_channel<PumpCommand>();
    commands.emplace(std::move(sender));
    state = std::make_unique<audio::PumpState>(std::move(receiver), std::make_unique<DroppingSink>(), shared,
                                               [] { return util::Instant::origin(); }, 48000);
  }
  void send(PumpCommand command) { ASSERT_FALSE(commands->send(std::move(command)).has_value()); }
  void add(uint64_t key, std::unique_ptr<audio::AudioParticipant> participant) {
    send(pump::Add{key, std::move(participant), std::make_shared<AudioControls>(4800),
                   std::make_shared<AudioControls>(4800)});
  }

  std::shared_ptr<audio::PumpShared> shared = std::make_shared<audio::PumpShared>();
  std::optional<audio::Sender<PumpCommand>> commands;
  std::unique_ptr<audio::PumpState> state;
};

TEST(AudioPump, WithoutDevicesEachPassFeedsAndPullsOnePeriodOfSilence) {
  PumpRig rig;
  rig.state->run();
  EXPECT_EQ(rig.shared->passes.load(), 1u);
  EXPECT_EQ(rig.shared->capture_idle_frames.load(), 0u) << "no participant, nothing idle";
  EXPECT_EQ(rig.shared->playback_statistic.load(), 0u);

  Counts counts;
  rig.add(1, std::make_unique<FakeParticipant>(counts, 48000, 960));
  rig.state->run();
  EXPECT_EQ(counts.capture_calls, 1);
  EXPECT_EQ(counts.last_capture_length, 960u);
  EXPECT_EQ(counts.capture_energy, 0.0);
  EXPECT_EQ(counts.playback_calls, 1);
  EXPECT_EQ(rig.shared->capture_idle_frames.load(), 1u);
  EXPECT_EQ(rig.shared->playback_idle_rounds.load(), 1u);
  EXPECT_EQ(counts.render_delay, util::Duration::zero());
}

TEST(AudioPump, An8kHzParticipantOnA48kHzDeviceGets160SamplesPer960) {
  PumpRig rig;
  StreamLog mic_log;
  auto mic = std::make_unique<FakeMicrophone>(mic_log);
  FakeMicrophone* microphone = mic.get();
  rig.send(pump::SetStream{0, audio::StreamSlot(std::unique_ptr<audio::InputStream>(std::move(mic)))});
  Counts counts;
  rig.add(9, std::make_unique<FakeParticipant>(counts, 8000, 160));
  constexpr int kPasses = 20;
  for (int pass = 0; pass < kPasses; ++pass) {
    microphone->ready = 1;
    rig.state->run();
  }
  // The resampler's look-ahead costs at most one frame at the start.
  EXPECT_GE(counts.capture_calls, kPasses - 1);
  EXPECT_LE(counts.capture_calls, kPasses);
  EXPECT_EQ(counts.last_capture_length, 160u);
  EXPECT_GT(counts.capture_energy, 0.0) << "the 1000 Hz tone reaches the participant";
  EXPECT_EQ(counts.render_delay, util::Duration::from_millis(10));
  EXPECT_EQ(rig.shared->capture_idle_frames.load(), 0u);
}

TEST(AudioPump, TheSpeakerQueueHoldsTwoPeriodsPlusTheMargin) {
  struct Case {
    const char* name;
    size_t queued;
    size_t margin;
    int writes;
  } cases[] = {
      {"empty queue: two frames", 0, 0, 2},
      {"queue at two periods plus margin: none", 960 * 2 + 100, 100, 0},
      {"queue at two periods, margin on the first frame only: one", 960 * 2, 100, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PumpRig rig;
    StreamLog log;
    rig.send(pump::SetStream{1, audio::StreamSlot(std::unique_ptr<audio::OutputStream>(
                                    std::make_unique<FakeSpeaker>(log, c.queued, c.margin)))});
    rig.state->run();
    EXPECT_EQ(log.writes, c.writes);
    EXPECT_EQ(rig.shared->playback_statistic.load(), 7u);
  }
}

TEST(AudioPump, AToneThatDoesNotRepeatEndsPaddedAndFinishesOnce) {
  PumpRig rig;
  StreamLog log;
  auto speaker = std::make_unique<FakeSpeaker>(log, 0);
  speaker->record = true;
  rig.send(pump::SetStream{1, audio::StreamSlot(std::unique_ptr<audio::OutputStream>(std::move(speaker)))});
  auto tone = std::make_shared<std::vector<int16_t>>(1440, int16_t{1000});
  rig.send(pump::Ring{tone, 48000, false});
  rig.state->run();
  ASSERT_EQ(log.written.size(), 1920u);
  EXPECT_EQ(log.written[0], 1000);
  EXPECT_EQ(log.written[1439], 1000);
  EXPECT_EQ(log.written[1440], 0) << "the partial last frame is padded with zeros";
  EXPECT_EQ(log.written[1919], 0);
  EXPECT_FALSE(rig.shared->ringer_finished.load());
  rig.state->run();
  EXPECT_TRUE(rig.shared->ringer_finished.exchange(false));
  rig.state->run();
  EXPECT_FALSE(rig.shared->ringer_finished.load()) << "finished is raised once";

  // A repeating tone never finishes; StopRinging ends it without the flag.
  rig.send(pump::Ring{tone, 48000, true});
  for (int i = 0; i < 5; ++i) rig.state->run();
  EXPECT_FALSE(rig.shared->ringer_finished.load());
  rig.send(pump::StopRinging{});
  rig.state->run();
  EXPECT_FALSE(rig.shared->ringer_finished.load());
}

TEST(AudioPump, StopInABurstAppliesWhatCameBeforeAndReportsInSlotOrder) {
  PumpRig rig;
  Counts a, b, b2, c;
  rig.add(5, std::make_unique<FakeParticipant>(a, 16000, 320));
  rig.add(3, std::make_unique<FakeParticipant>(b, 48000, 960));
  rig.add(3, std::make_unique<FakeParticipant>(b2, 48000, 960));
  rig.send(pump::Remove{77});
  rig.send(pump::Stop{});
  rig.add(8, std::make_unique<FakeParticipant>(c, 8000, 160));
  rig.state->run();
  EXPECT_TRUE(rig.state->stopped());
  EXPECT_EQ(b.capture_calls, 0) << "the first participant under key 3 was replaced";
  EXPECT_EQ(b2.capture_calls, 1) << "the pass completes after Stop";
  EXPECT_EQ(c.capture_calls, 0);
  audio::PumpReport report = rig.state->take_report();
  ASSERT_EQ(report.participants.size(), 2u);
  EXPECT_EQ(report.participants[0].first, 5u);
  EXPECT_EQ(report.participants[1].first, 3u);
  EXPECT_NE(report.sink, nullptr);
}

TEST(AudioPump, AnOutputStreamForTheMicrophoneClosesItAndIsReleased) {
  PumpRig rig;
  StreamLog mic_log, wrong_log;
  rig.send(pump::SetStream{0, audio::StreamSlot(std::unique_ptr<audio::InputStream>(
                                  std::make_unique<FakeMicrophone>(mic_log)))});
  rig.state->run();
  EXPECT_EQ(mic_log.closed, 0);
  rig.send(pump::SetStream{0, audio::StreamSlot(std::unique_ptr<audio::OutputStream>(
                                  std::make_unique<FakeSpeaker>(wrong_log, 0)))});
  rig.state->run();
  EXPECT_EQ(mic_log.closed, 1);
  EXPECT_EQ(wrong_log.closed, 1);
  EXPECT_EQ(wrong_log.writes, 0);
}

TEST(AudioPump, ACodecChangeRebuildsTheResamplersAndMeterWindow) {
  PumpRig rig;
  Counts counts;
  auto participant = std::make_unique<FakeParticipant>(counts, 8000, 160);
  FakeParticipant* raw = participant.get();
  auto input = std::make_shared<AudioControls>(4800);
  rig.send(pump::Add{4, std::move(participant), input, std::make_shared<AudioControls>(4800)});
  rig.state->run();
  EXPECT_EQ(input->meter_window(), 800u);
  raw->rate_ = 16000;
  rig.state->run();
  EXPECT_EQ(input->meter_window(), 1600u);
}

TEST(AudioPump, SteadyPassesAllocateNothing) {
  PumpRig rig;
  StreamLog mic_log, log;
  auto mic = std::make_unique<FakeMicrophone>(mic_log);
  FakeMicrophone* microphone = mic.get();
  rig.send(pump::SetStream{0, audio::StreamSlot(std::unique_ptr<audio::InputStream>(std::move(mic)))});
  rig.send(pump::SetStream{1, audio::StreamSlot(std::unique_ptr<audio::OutputStream>(
                                  std::make_unique<FakeSpeaker>(log, 960)))});
  Counts a, b, c;
  rig.add(1, std::make_unique<FakeParticipant>(a, 8000, 160, 100));
  rig.add(2, std::make_unique<FakeParticipant>(b, 16000, 320, 100));
  rig.add(3, std::make_unique<FakeParticipant>(c, 48000, 960, 100));
  for (int pass = 0; pass < 10; ++pass) {
    microphone->ready = 1;
    rig.state->run();
  }
  constexpr int kPasses = 50;
  const size_t before = allocations_on_this_thread();
  for (int pass = 0; pass < kPasses; ++pass) {
    microphone->ready = 1;
    rig.state->run();
  }
  EXPECT_EQ(allocations_on_this_thread() - before, 0u);
  EXPECT_EQ(rig.shared->passes.load(), 10u + kPasses);
  EXPECT_GE(a.capture_calls, 59);
}

}  // namespace
}  // namespace tavrin::test
