// The audio pump with call media: BM_pump_pass/tavrin/16 runs one pass of
// the pump over 16 calls' media sessions through the call-media adapter, a
// third each on PCMU (8 kHz), G.722 (16 kHz) and opus (48 kHz), with a 48 kHz
// microphone and speaker: every pass reads one microphone period, resamples
// it to each call's rate, encodes it to an RTP packet handed to the transmit
// sink, pulls each call's playback frame, resamples and mixes them for the
// speaker. A pass has 20 ms; the aim is 1 ms or less. Counters: "per_pass"
// (seconds of CPU time per pass), "allocations" per pass once steady (must
// be 0) and "packets" per pass (16).
//
// BM_pump_schedule/tavrin runs the real pump thread for 100 passes with one
// call and reports how far each pass started from 20 ms after the one
// before it: "jitter_mean_us", "jitter_max_us" (each pass is timed from the
// start of the last, and a late pass is not made up for). No peer library runs this pump,
// so the cases stand alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/audio_pump.hpp"
#include "engine/call_media_participant.hpp"
#include "engine/session/call_media_session.hpp"
#include "engine/session/codec_state.hpp"
#include "support/allocation_counter.hpp"

namespace {

using namespace tavrin;
using benchmark::Counter;

constexpr uint32_t kDeviceRate = 48000;
constexpr size_t kPeriod = kDeviceRate / 50;

uint8_t payload_type(media::CodecKind codec) {
  switch (codec) {
    case media::CodecKind::Pcmu: return 0;
    case media::CodecKind::G722: return 9;
    default: return 111;
  }
}

std::shared_ptr<engine::CallMediaSession> session_for(uint32_t call, media::CodecKind codec) {
  rtp::RtpStreamConfig config;
  config.remote = *util::SocketAddress::parse("192.0.2.20:" + std::to_string(20000 + 2 * call));
  config.accepted_payload_types.set(payload_type(codec));
  config.cname = "bench@192.0.2.10";
  config.rtcp_bandwidth = 200.0;
  config.ssrc = 0x1000 + call;
  config.clock_rate = engine::codec_clock_rate(codec);
  config.playout = rtp::PlayoutConfig{.frame_ticks = config.clock_rate / 50, .capacity = 100, .min_delay = 1,
                                      .initial_delay = 2, .max_delay = 25};
  config.payload_type = payload_type(codec);
  auto made = engine::make_call_media_session(call, nullptr, engine::CallMediaSetup{.codec = codec},
                                              rtp::RtpStream(config, 0.5));
  return made ? *made : nullptr;
}

class CountingSink final : public audio::TransmitSink {
 public:
  void transmit(uint64_t, const audio::AudioPacket& packet) override {
    ++packets;
    bytes += packet.payload.size();
  }
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

// A 48 kHz microphone with one 1000 Hz period ready per pass, and a speaker
// that takes every frame.
class ToneMicrophone final : public audio::InputStream {
 public:
  audio::StreamFormat format() const override { return {kPeriod, kDeviceRate}; }
  std::string platform_id() const override { return "bench-mic"; }
  bool failed() const override { return false; }
  std::shared_ptr<audio::AudioControls> controls() const override { return nullptr; }
  util::Duration latency() const override { return util::Duration::from_millis(10); }
  bool read(std::span<int16_t> out) override {
    if (!ready) return false;
    ready = false;
    for (int16_t& s : out) {
      s = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000.0 * double(phase_++) / kDeviceRate));
    }
    return true;
  }
  bool echo_cancelling() const override { return false; }
  bool ready = false;

 private:
  uint64_t phase_ = 0;
};

class TakingSpeaker final : public audio::OutputStream {
 public:
  audio::StreamFormat format() const override { return {kPeriod, kDeviceRate}; }
  std::string platform_id() const override { return "bench-speaker"; }
  bool failed() const override { return false; }
  std::shared_ptr<audio::AudioControls> controls() const override { return nullptr; }
  util::Duration latency() const override { return util::Duration::from_millis(30); }
  bool write(std::span<const int16_t>) override { return true; }
  size_t queued() const override { return kPeriod; }
  size_t margin() const override { return 0; }
  uint64_t statistic() const override { return 0; }
};

void BM_pump_pass(benchmark::State& state) {
  const auto calls = static_cast<uint32_t>(state.range(0));
  auto [sender, receiver] = audio::make_channel<audio::PumpCommand>();
  auto sink = std::make_unique<CountingSink>();
  CountingSink* counted = sink.get();
  auto shared = std::make_shared<audio::PumpShared>();
  util::Instant now = util::Instant::origin();
  audio::PumpState pump(std::move(receiver), std::move(sink), shared, [&now] { return now; }, kDeviceRate);
  auto microphone = std::make_unique<ToneMicrophone>();
  ToneMicrophone* mic = microphone.get();
  (void)sender.send(audio::pump::SetStream{0, audio::StreamSlot(std::unique_ptr<audio::InputStream>(
                                                  std::move(microphone)))});
  (void)sender.send(audio::pump::SetStream{1, audio::StreamSlot(std::unique_ptr<audio::OutputStream>(
                                                  std::make_unique<TakingSpeaker>()))});
  constexpr media::CodecKind kCodecs[] = {media::CodecKind::Pcmu, media::CodecKind::G722, media::CodecKind::Opus};
  std::vector<std::shared_ptr<engine::CallMediaSession>> sessions;
  for (uint32_t call = 0; call < calls; ++call) {
    sessions.push_back(session_for(call + 1, kCodecs[call % 3]));
    if (!sessions.back()) {
      state.SkipWithError("a call's media session could not be built");
      return;
    }
    (void)sender.send(audio::pump::Add{call + 1, engine::call_media_participant({sessions.back()}),
                                       std::make_shared<audio::AudioControls>(4800),
                                       std::make_shared<audio::AudioControls>(4800)});
  }
  auto pass = [&] {
    mic->ready = true;
    pump.run();
    now = now.saturating_add(util::Duration::from_millis(20));
  };
  for (int warm = 0; warm < 20; ++warm) pass();
  if (pump.slot_count() != calls) {
    state.SkipWithError("the pump dropped a call");
    return;
  }
  const uint64_t packets_before = counted->packets;
  uint64_t passes = 0;
  const size_t allocations_before = test::allocations_on_this_thread();
  for (auto _ : state) {
    pass();
    ++passes;
  }
  const size_t allocations = test::allocations_on_this_thread() - allocations_before;
  state.counters["per_pass"] = Counter(static_cast<double>(passes), Counter::kIsRate | Counter::kInvert);
  state.counters["allocations"] = Counter(static_cast<double>(allocations) / static_cast<double>(passes));
  state.counters["packets"] =
      Counter(static_cast<double>(counted->packets - packets_before) / static_cast<double>(passes));
}
BENCHMARK(BM_pump_pass)->Name("BM_pump_pass/tavrin")->Arg(16)->Unit(benchmark::kMicrosecond);

// A participant that notes when each pass reached it.
class PassClock final : public audio::AudioParticipant {
 public:
  explicit PassClock(std::vector<std::chrono::steady_clock::time_point>& starts, std::mutex& mutex)
      : starts_(starts), mutex_(mutex) {}
  std::optional<uint32_t> sample_rate() override { return 8000; }
  std::optional<size_t> frame_samples() override { return 160; }
  audio::CapturedPacket capture(std::span<const int16_t>, util::Instant) override { return {}; }
  bool playback(std::span<int16_t> buffer) override {
    std::fill(buffer.begin(), buffer.end(), int16_t{0});
    return false;
  }
  bool capture_into(uint64_t, std::span<const int16_t>, util::Instant, audio::TransmitSink&) override {
    std::lock_guard lock(mutex_);
    starts_.push_back(std::chrono::steady_clock::now());
    return false;
  }
  void set_render_delay(util::Duration) override {}

 private:
  std::vector<std::chrono::steady_clock::time_point>& starts_;
  std::mutex& mutex_;
};

void BM_pump_schedule(benchmark::State& state) {
  constexpr size_t kPasses = 100;
  double mean_us = 0, max_us = 0;
  for (auto _ : state) {
    std::vector<std::chrono::steady_clock::time_point> starts;
    starts.reserve(kPasses + 8);
    std::mutex mutex;
    std::unique_ptr<audio::TransmitSink> sink = std::make_unique<CountingSink>();
    audio::PumpStart start{sink, kDeviceRate};
    auto launched = audio::pump_launcher([] { return util::Instant::origin(); })(start);
    if (!launched) {
      state.SkipWithError("the pump's thread did not start");
      return;
    }
    (void)launched->commands.send(audio::pump::Add{1, std::make_unique<PassClock>(starts, mutex),
                                                   std::make_shared<audio::AudioControls>(4800),
                                                   std::make_shared<audio::AudioControls>(4800)});
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard lock(mutex);
      if (starts.size() >= kPasses) break;
    }
    (void)launched->commands.send(audio::pump::Stop{});
    launched->done->wait_for(std::chrono::seconds(3));
    std::lock_guard lock(mutex);
    double total = 0;
    max_us = 0;
    for (size_t i = 1; i < kPasses; ++i) {
      const auto slot = starts[i - 1] + std::chrono::milliseconds(20);
      const double off = std::abs(std::chrono::duration<double, std::micro>(starts[i] - slot).count());
      total += off;
      max_us = std::max(max_us, off);
    }
    mean_us = total / double(kPasses - 1);
  }
  state.counters["jitter_mean_us"] = mean_us;
  state.counters["jitter_max_us"] = max_us;
}
BENCHMARK(BM_pump_schedule)->Name("BM_pump_schedule/tavrin")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
