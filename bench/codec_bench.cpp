// The codecs and the resampler beside independent implementations, on the
// same 20 ms frames: G.722 encoding and decoding against spandsp; rate
// conversion between 8, 16 and 48 kHz against speexdsp (quality 4, and 3, the
// VoIP setting) and libsoxr (its 16-bit medium quality, and its default high
// quality); and the Opus adapter against bare libopus with the same settings.
// Every case counts samples (items per second), so the ratios come straight
// from one run's --benchmark_format=json output.
#include <benchmark/benchmark.h>

#include <opus.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "media/g722.hpp"
#include "media/opus_codec.hpp"
#include "media/resample.hpp"
#include "media/resample_path.hpp"

extern "C" {
#include <soxr.h>
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
#include <speex/speex_resampler.h>
}

namespace {

// One second of a voiced sound at the given rate.
std::vector<int16_t> voiced(size_t count, double rate) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0.0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * std::numbers::pi * 140.0 * h * t) / h;
    out[i] = static_cast<int16_t>(std::lround(6000.0 * v));
  }
  return out;
}

constexpr size_t kWideFrame = 320;  // 20 ms at 16 kHz

void count_samples(benchmark::State& state, size_t per_iteration) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(per_iteration));
}

// --- G.722 -------------------------------------------------------------------

void g722_encode_tavrin(benchmark::State& state) {
  const auto input = voiced(16000, 16000.0);
  tavrin::media::G722Encoder encoder;
  std::vector<uint8_t> out(kWideFrame / 2);
  size_t at = 0;
  for (auto _ : state) {
    tavrin::media::g722_encode(encoder, std::span(input).subspan(at, kWideFrame), out);
    benchmark::DoNotOptimize(out.data());
    at = (at + kWideFrame) % input.size();
  }
  count_samples(state, kWideFrame);
}

void g722_encode_spandsp(benchmark::State& state) {
  const auto input = voiced(16000, 16000.0);
  g722_encode_state_t* encoder = g722_encode_init(nullptr, 64000, 0);
  std::vector<uint8_t> out(kWideFrame / 2);
  size_t at = 0;
  for (auto _ : state) {
    g722_encode(encoder, out.data(), input.data() + at, static_cast<int>(kWideFrame));
    benchmark::DoNotOptimize(out.data());
    at = (at + kWideFrame) % input.size();
  }
  g722_encode_free(encoder);
  count_samples(state, kWideFrame);
}

std::vector<uint8_t> encoded_second() {
  const auto input = voiced(16000, 16000.0);
  tavrin::media::G722Encoder encoder;
  std::vector<uint8_t> bytes(input.size() / 2);
  tavrin::media::g722_encode(encoder, input, bytes);
  return bytes;
}

void g722_decode_tavrin(benchmark::State& state) {
  const auto bytes = encoded_second();
  tavrin::media::G722Decoder decoder;
  std::vector<int16_t> out(kWideFrame);
  size_t at = 0;
  for (auto _ : state) {
    tavrin::media::g722_decode(decoder, std::span(bytes).subspan(at, kWideFrame / 2), out);
    benchmark::DoNotOptimize(out.data());
    at = (at + kWideFrame / 2) % bytes.size();
  }
  count_samples(state, kWideFrame);
}

void g722_decode_spandsp(benchmark::State& state) {
  const auto bytes = encoded_second();
  g722_decode_state_t* decoder = g722_decode_init(nullptr, 64000, 0);
  std::vector<int16_t> out(kWideFrame);
  size_t at = 0;
  for (auto _ : state) {
    g722_decode(decoder, out.data(), bytes.data() + at, static_cast<int>(kWideFrame / 2));
    benchmark::DoNotOptimize(out.data());
    at = (at + kWideFrame / 2) % bytes.size();
  }
  g722_decode_free(decoder);
  count_samples(state, kWideFrame);
}

// --- Rate conversion -----------------------------------------------------------
// Each case converts one 20 ms frame of input a call and counts input samples.
// Every runner takes and gives mono 16-bit samples at the same rates in the
// same blocks; libsoxr filters in 32-bit float inside, ours in Q15 integers.

void resample_tavrin(benchmark::State& state, uint32_t in_rate, uint32_t out_rate) {
  const auto input = voiced(in_rate, in_rate);
  const size_t frame = in_rate / 50;
  auto resampler = tavrin::media::Resampler::create(in_rate, out_rate);
  std::vector<int16_t> out(resampler->max_output(frame));
  size_t at = 0;
  for (auto _ : state) {
    auto n = resampler->process(std::span(input).subspan(at, frame), out);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
    at = (at + frame) % input.size();
  }
  count_samples(state, frame);
}

void resample_speexdsp(benchmark::State& state, uint32_t in_rate, uint32_t out_rate, int quality) {
  const auto input = voiced(in_rate, in_rate);
  const size_t frame = in_rate / 50;
  int error = 0;
  SpeexResamplerState* resampler = speex_resampler_init(1, in_rate, out_rate, quality, &error);
  speex_resampler_skip_zeros(resampler);
  std::vector<int16_t> out(frame * out_rate / in_rate + 16);
  size_t at = 0;
  for (auto _ : state) {
    auto in_length = static_cast<spx_uint32_t>(frame);
    auto out_length = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_int(resampler, 0, input.data() + at, &in_length, out.data(), &out_length);
    benchmark::DoNotOptimize(out.data());
    at = (at + frame) % input.size();
  }
  speex_resampler_destroy(resampler);
  count_samples(state, frame);
}

// Ours with the filter loop forced to one path (portable, SSE4.1, AVX2), to
// show what each gives; the plain /tavrin case runs the one chosen at run time.
void resample_tavrin_on_path(benchmark::State& state, uint32_t in_rate, uint32_t out_rate,
                             tavrin::media::ResamplePath path) {
  const tavrin::media::ResamplePath chosen = tavrin::media::resample_path();
  if (!tavrin::media::set_resample_path(path)) {
    state.SkipWithError("this CPU cannot run the path");
    return;
  }
  resample_tavrin(state, in_rate, out_rate);
  tavrin::media::set_resample_path(chosen);
}

// libsoxr on 16-bit samples in and out, without dither, on one thread.
void resample_soxr(benchmark::State& state, uint32_t in_rate, uint32_t out_rate, unsigned long recipe) {
  const auto input = voiced(in_rate, in_rate);
  const size_t frame = in_rate / 50;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  soxr_io_spec_t io_no_dither = io;
  io_no_dither.flags |= SOXR_NO_DITHER;
  const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(in_rate, out_rate, 1, &error, &io_no_dither, &quality, &runtime);
  if (error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  std::vector<int16_t> out(4 * frame * out_rate / in_rate + 64);
  size_t at = 0;
  for (auto _ : state) {
    size_t used = 0, produced = 0;
    soxr_process(resampler, input.data() + at, frame, &used, out.data(), out.size(), &produced);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(produced);
    at = (at + frame) % input.size();
  }
  soxr_delete(resampler);
  count_samples(state, frame);
}

// --- Opus ----------------------------------------------------------------------
// 20 ms mono frames at 48 kHz, VoIP mode, 32 kbit/s, through the adapter and
// through libopus called directly with the same settings.

constexpr uint32_t kOpusRate = 48000;
constexpr size_t kOpusFrame = 960;
constexpr int32_t kOpusBitrate = 32000;

void opus_encode_tavrin(benchmark::State& state) {
  const auto input = voiced(kOpusRate, kOpusRate);
  auto encoder = tavrin::media::OpusEncoderAdapter::create(4, 3);
  if (!encoder || !encoder->set_bitrate(kOpusBitrate)) {
    state.SkipWithError("cannot make the encoder");
    return;
  }
  std::vector<uint8_t> packet(1500);
  size_t at = 0;
  for (auto _ : state) {
    auto n = encoder->encode(std::span(input).subspan(at, kOpusFrame), packet);
    benchmark::DoNotOptimize(n);
    at = (at + kOpusFrame) % input.size();
  }
  count_samples(state, kOpusFrame);
}

OpusEncoder* bare_opus_encoder() {
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(kOpusRate, 1, OPUS_APPLICATION_VOIP, &error);
  if (encoder != nullptr) opus_encoder_ctl(encoder, OPUS_SET_BITRATE(kOpusBitrate));
  return encoder;
}

void opus_encode_libopus(benchmark::State& state) {
  const auto input = voiced(kOpusRate, kOpusRate);
  OpusEncoder* encoder = bare_opus_encoder();
  std::vector<uint8_t> packet(1500);
  size_t at = 0;
  for (auto _ : state) {
    auto n = opus_encode(encoder, input.data() + at, static_cast<int>(kOpusFrame), packet.data(),
                         static_cast<opus_int32>(packet.size()));
    benchmark::DoNotOptimize(n);
    at = (at + kOpusFrame) % input.size();
  }
  opus_encoder_destroy(encoder);
  count_samples(state, kOpusFrame);
}

// One second of packets, made once by libopus and decoded by both.
std::vector<std::vector<uint8_t>> opus_packets() {
  const auto input = voiced(kOpusRate, kOpusRate);
  OpusEncoder* encoder = bare_opus_encoder();
  std::vector<std::vector<uint8_t>> packets;
  for (size_t at = 0; at + kOpusFrame <= input.size(); at += kOpusFrame) {
    std::vector<uint8_t> packet(1500);
    const int n = opus_encode(encoder, input.data() + at, static_cast<int>(kOpusFrame), packet.data(),
                              static_cast<opus_int32>(packet.size()));
    packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
    packets.push_back(std::move(packet));
  }
  opus_encoder_destroy(encoder);
  return packets;
}

void opus_decode_tavrin(benchmark::State& state) {
  const auto packets = opus_packets();
  auto decoder = tavrin::media::OpusDecoderAdapter::create(4, 3);
  if (!decoder) {
    state.SkipWithError("cannot make the decoder");
    return;
  }
  std::vector<int16_t> out(kOpusFrame);
  size_t at = 0;
  for (auto _ : state) {
    auto n = decoder->decode(packets[at], out);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
    at = (at + 1) % packets.size();
  }
  count_samples(state, kOpusFrame);
}

void opus_decode_libopus(benchmark::State& state) {
  const auto packets = opus_packets();
  int error = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(kOpusRate, 1, &error);
  std::vector<int16_t> out(kOpusFrame);
  size_t at = 0;
  for (auto _ : state) {
    auto n = opus_decode(decoder, packets[at].data(), static_cast<opus_int32>(packets[at].size()), out.data(),
                         static_cast<int>(out.size()), 0);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
    at = (at + 1) % packets.size();
  }
  opus_decoder_destroy(decoder);
  count_samples(state, kOpusFrame);
}

}  // namespace

BENCHMARK(g722_encode_tavrin)->Name("BM_g722_encode/tavrin");
BENCHMARK(g722_encode_spandsp)->Name("BM_g722_encode/spandsp");
BENCHMARK(g722_decode_tavrin)->Name("BM_g722_decode/tavrin");
BENCHMARK(g722_decode_spandsp)->Name("BM_g722_decode/spandsp");

#define TAVRIN_RESAMPLE_CASES(in, out)                                                                      \
  BENCHMARK_CAPTURE(resample_tavrin, r##in##_##out, in, out)->Name("BM_resample_" #in "_" #out "/tavrin"); \
  BENCHMARK_CAPTURE(resample_speexdsp, q4_##in##_##out, in, out, 4)                                        \
      ->Name("BM_resample_" #in "_" #out "/speexdsp");                                                     \
  BENCHMARK_CAPTURE(resample_speexdsp, q3_##in##_##out, in, out, SPEEX_RESAMPLER_QUALITY_VOIP)             \
      ->Name("BM_resample_" #in "_" #out "/speexdsp_q3");                                                  \
  BENCHMARK_CAPTURE(resample_soxr, mq_##in##_##out, in, out, SOXR_MQ)->Name("BM_resample_" #in "_" #out "/soxr"); \
  BENCHMARK_CAPTURE(resample_soxr, hq_##in##_##out, in, out, SOXR_HQ)->Name("BM_resample_" #in "_" #out "/soxr_hq")

TAVRIN_RESAMPLE_CASES(8000, 48000);
TAVRIN_RESAMPLE_CASES(48000, 8000);
TAVRIN_RESAMPLE_CASES(8000, 16000);
TAVRIN_RESAMPLE_CASES(16000, 8000);
TAVRIN_RESAMPLE_CASES(16000, 48000);
TAVRIN_RESAMPLE_CASES(48000, 16000);

// Our resampler on each path of its filter loop.
#define TAVRIN_RESAMPLE_PATH_CASES(in, out)                                                              \
  BENCHMARK_CAPTURE(resample_tavrin_on_path, portable_##in##_##out, in, out,                             \
                    tavrin::media::ResamplePath::Portable)                                               \
      ->Name("BM_resample_" #in "_" #out "/tavrin/portable");                                             \
  BENCHMARK_CAPTURE(resample_tavrin_on_path, sse41_##in##_##out, in, out, tavrin::media::ResamplePath::Sse41) \
      ->Name("BM_resample_" #in "_" #out "/tavrin/sse4.1");                                               \
  BENCHMARK_CAPTURE(resample_tavrin_on_path, avx2_##in##_##out, in, out, tavrin::media::ResamplePath::Avx2)   \
      ->Name("BM_resample_" #in "_" #out "/tavrin/avx2")

TAVRIN_RESAMPLE_PATH_CASES(8000, 48000);
TAVRIN_RESAMPLE_PATH_CASES(48000, 8000);
TAVRIN_RESAMPLE_PATH_CASES(8000, 16000);
TAVRIN_RESAMPLE_PATH_CASES(16000, 8000);
TAVRIN_RESAMPLE_PATH_CASES(16000, 48000);
TAVRIN_RESAMPLE_PATH_CASES(48000, 16000);

BENCHMARK(opus_encode_tavrin)->Name("BM_opus_encode_20ms/tavrin");
BENCHMARK(opus_encode_libopus)->Name("BM_opus_encode_20ms/libopus");
BENCHMARK(opus_decode_tavrin)->Name("BM_opus_decode_20ms/tavrin");
BENCHMARK(opus_decode_libopus)->Name("BM_opus_decode_20ms/libopus");
