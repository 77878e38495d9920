// G.722 encoding and decoding against spandsp, and 8 kHz to 48 kHz
// resampling against speexdsp, on the same 20 ms frames.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "media/g722.hpp"
#include "media/resample.hpp"

extern "C" {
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
constexpr size_t kNarrowFrame = 160;  // 20 ms at 8 kHz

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
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWideFrame));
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
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWideFrame));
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
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWideFrame));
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
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWideFrame));
}

void resample_8k_48k_tavrin(benchmark::State& state) {
  const auto input = voiced(8000, 8000.0);
  auto resampler = tavrin::media::Resampler::create(8000, 48000);
  std::vector<int16_t> out(resampler->max_output(kNarrowFrame));
  size_t at = 0;
  for (auto _ : state) {
    auto n = resampler->process(std::span(input).subspan(at, kNarrowFrame), out);
    benchmark::DoNotOptimize(n);
    at = (at + kNarrowFrame) % input.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNarrowFrame));
}

// speexdsp at its VoIP quality (3), the setting telephony software uses.
void resample_8k_48k_speexdsp(benchmark::State& state) {
  const auto input = voiced(8000, 8000.0);
  int error = 0;
  SpeexResamplerState* resampler = speex_resampler_init(1, 8000, 48000, SPEEX_RESAMPLER_QUALITY_VOIP, &error);
  speex_resampler_skip_zeros(resampler);
  std::vector<int16_t> out(kNarrowFrame * 6 + 16);
  size_t at = 0;
  for (auto _ : state) {
    spx_uint32_t in_length = kNarrowFrame;
    spx_uint32_t out_length = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_int(resampler, 0, input.data() + at, &in_length, out.data(), &out_length);
    benchmark::DoNotOptimize(out.data());
    at = (at + kNarrowFrame) % input.size();
  }
  speex_resampler_destroy(resampler);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNarrowFrame));
}

}  // namespace

BENCHMARK(g722_encode_tavrin)->Name("BM_g722_encode/tavrin");
BENCHMARK(g722_encode_spandsp)->Name("BM_g722_encode/spandsp");
BENCHMARK(g722_decode_tavrin)->Name("BM_g722_decode/tavrin");
BENCHMARK(g722_decode_spandsp)->Name("BM_g722_decode/spandsp");
BENCHMARK(resample_8k_48k_tavrin)->Name("BM_resample_8k_48k/tavrin");
BENCHMARK(resample_8k_48k_speexdsp)->Name("BM_resample_8k_48k/speexdsp");
