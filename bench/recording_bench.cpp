// Recording: 10 s of speech-like audio (48 kHz mono, 20 ms frames) written
// as Ogg Opus at 32000 bit/s by our writer (BM_ogg_opus_record/tavrin) and
// by libopusenc with the same libopus settings (VoIP application, the same
// bitrate, 20 ms frames; BM_ogg_opus_record/libopusenc), both into memory;
// the tavrin case's vs_libopusenc counter is the paired ratio of CPU times
// (below 1: ours is faster). Both encode every frame with libopus, which is
// nearly all of the work; what differs is the Ogg muxing around it
// (libopusenc's also keeps a decision delay and pads its comment header).
// And one n-way mixer tick of 32 members at 16 kHz, each pushing and popping
// its 20 ms frame (BM_nway_tick/tavrin/32), and the same with three of them
// talking and the others silent (BM_nway_tick/tavrin/three_talk/32).
#include <benchmark/benchmark.h>
#include <opus/opusenc.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "media/formats/ogg_opus_writer.hpp"
#include "media/nway/nway_mixer.hpp"
#include "paired_timing.hpp"

namespace {

using namespace tavrin;

constexpr uint32_t kRate = 48000;
constexpr size_t kFrame = 960;
constexpr int32_t kBitrate = 32000;

// Voiced syllables (a 120 Hz pulse train's first harmonics under a
// four-per-second envelope) with a little noise from a fixed generator.
std::vector<int16_t> speech_like(size_t samples) {
  std::vector<int16_t> out(samples);
  uint32_t noise = 12345;
  for (size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double envelope = std::max(0.0, std::sin(2 * std::numbers::pi * 4 * t));
    double voiced = 0;
    for (int h = 1; h <= 12; ++h) voiced += std::sin(2 * std::numbers::pi * 120 * h * t) / h;
    noise = noise * 1664525u + 1013904223u;
    const double hiss = (static_cast<double>(noise >> 16) / 65536.0 - 0.5) * 600;
    out[i] = static_cast<int16_t>(std::clamp(6000 * envelope * voiced + hiss, -32768.0, 32767.0));
  }
  return out;
}

const std::vector<int16_t>& ten_seconds() {
  static const std::vector<int16_t> audio = speech_like(10 * kRate);
  return audio;
}

// A sink that keeps only the count of bytes.
class CountingOutput final : public media::formats::RecordingOutput {
 public:
  media::formats::IoResult<> write_all(std::span<const uint8_t> bytes) override {
    position_ += bytes.size();
    written_ += bytes.size();
    return {};
  }
  media::formats::IoResult<> flush() override { return {}; }
  media::formats::IoResult<> seek(uint64_t position) override {
    position_ = position;
    return {};
  }
  media::formats::IoResult<uint64_t> stream_position() override { return position_; }
  uint64_t written_ = 0;

 private:
  uint64_t position_ = 0;
};

bool record_tavrin() {
  auto writer = media::formats::OggOpusWriter::open(std::make_unique<CountingOutput>(), kRate, false, kBitrate, 1);
  if (!writer) return false;
  const auto& audio = ten_seconds();
  for (size_t at = 0; at < audio.size(); at += kFrame) {
    if (!writer->write(std::span(audio).subspan(at, kFrame))) return false;
  }
  return writer->finish().has_value();
}

int count_write(void* user_data, const unsigned char*, opus_int32 length) {
  *static_cast<uint64_t*>(user_data) += static_cast<uint64_t>(length);
  return 0;
}
int count_close(void*) { return 0; }

bool record_libopusenc() {
  uint64_t written = 0;
  OpusEncCallbacks callbacks{count_write, count_close};
  OggOpusComments* comments = ope_comments_create();
  int error = 0;
  OggOpusEnc* encoder = ope_encoder_create_callbacks(&callbacks, &written, comments, kRate, 1, 0, &error);
  ope_comments_destroy(comments);
  if (encoder == nullptr) return false;
  bool ok = ope_encoder_ctl(encoder, OPUS_SET_APPLICATION(OPUS_APPLICATION_VOIP)) == OPE_OK &&
            ope_encoder_ctl(encoder, OPUS_SET_BITRATE(kBitrate)) == OPE_OK &&
            ope_encoder_ctl(encoder, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS)) == OPE_OK;
  const auto& audio = ten_seconds();
  for (size_t at = 0; ok && at < audio.size(); at += kFrame) {
    ok = ope_encoder_write(encoder, audio.data() + at, static_cast<int>(kFrame)) == OPE_OK;
  }
  ok = ok && ope_encoder_drain(encoder) == OPE_OK;
  ope_encoder_destroy(encoder);
  return ok && written > 0;
}

void BM_ogg_opus_record_tavrin(benchmark::State& state) {
  ten_seconds();
  const bench::LoopTimer timer(state);
  for (auto _ : state) {
    if (!record_tavrin()) {
      state.SkipWithError("the Ogg Opus writer failed");
      return;
    }
  }
  bench::set_paired_ratio(state, "vs_libopusenc", timer, record_libopusenc);
}
BENCHMARK(BM_ogg_opus_record_tavrin)->Name("BM_ogg_opus_record/tavrin")->Unit(benchmark::kMillisecond);

void BM_ogg_opus_record_libopusenc(benchmark::State& state) {
  ten_seconds();
  for (auto _ : state) {
    if (!record_libopusenc()) {
      state.SkipWithError("libopusenc failed");
      return;
    }
  }
}
BENCHMARK(BM_ogg_opus_record_libopusenc)->Name("BM_ogg_opus_record/libopusenc")->Unit(benchmark::kMillisecond);

// `talkers` of the members speak; the others push silence (exact zeros, as
// a muted microphone or a stream in silence gives).
void nway_tick(benchmark::State& state, size_t talkers) {
  const auto members = static_cast<size_t>(state.range(0));
  auto mixer = media::nway::NwayMixer::create(members);
  if (!mixer) {
    state.SkipWithError("no mixer");
    return;
  }
  std::vector<media::nway::MemberKey> keys;
  for (size_t i = 0; i < members; ++i) keys.push_back(*mixer->add_member(320, 1));
  const std::vector<int16_t> audio = speech_like(kRate);
  std::vector<int16_t> frame(320), heard(320);
  size_t at = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < members; ++i) {
      // Each member a different stretch of the audio (taken at 48 kHz, one in three samples).
      const size_t start = (at + i * 997) % (audio.size() - 3 * 320);
      for (size_t k = 0; k < 320; ++k) frame[k] = i < talkers ? audio[start + 3 * k] : int16_t{0};
      (void)mixer->push_input(keys[i], frame);
    }
    mixer->tick();
    for (const auto key : keys) (void)mixer->pop_output(key, heard);
    at += 960;
    benchmark::DoNotOptimize(heard.data());
  }
}

void BM_nway_tick(benchmark::State& state) { nway_tick(state, static_cast<size_t>(state.range(0))); }
void BM_nway_tick_quiet(benchmark::State& state) { nway_tick(state, 3); }

BENCHMARK(BM_nway_tick)->Name("BM_nway_tick/tavrin")->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_nway_tick_quiet)->Name("BM_nway_tick/tavrin/three_talk")->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace
