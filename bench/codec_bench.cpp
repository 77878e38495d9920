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
#include <algorithm>
#include <cstdint>
#include <memory>
#include <numbers>
#include <span>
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
//
// The runners do not filter equally hard, so each case also reports
// `stopband_db`: how far below a half-scale tone the loudest alias or image
// it leaves lies, measured before the timed loop (see stopband_db below).
// Ours leaves them about 70 dB down; speexdsp at quality 4 and libsoxr push
// them to the 16-bit floor, which costs more. /speexdsp_matched runs speexdsp
// at the quality whose stopband is closest to ours for that pair of rates
// (its `quality` counter), the comparison at matched attenuation.

// Converts a whole signal in 20 ms frames through `process(input, output)`,
// which returns the number of samples written.
template <class Process>
std::vector<int16_t> convert_frames(const std::vector<int16_t>& input, uint32_t in_rate, uint32_t out_rate,
                                    Process process) {
  const size_t frame = in_rate / 50;
  std::vector<int16_t> out;
  std::vector<int16_t> block(4 * frame * out_rate / in_rate + 64);
  for (size_t at = 0; at + frame <= input.size(); at += frame) {
    const size_t produced = process(std::span(input).subspan(at, frame), std::span(block));
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(produced));
  }
  return out;
}

// The amplitude of the component at `hertz` (a whole number) in the last
// second of the signal: one DFT bin, exact because every tone used here
// repeats within a second.
double amplitude_at(const std::vector<int16_t>& signal, uint32_t rate, double hertz) {
  const size_t first = signal.size() - rate;
  double re = 0.0, im = 0.0;
  for (size_t n = 0; n < rate; ++n) {
    const double angle = 2.0 * std::numbers::pi * hertz * static_cast<double>(n) / rate;
    re += signal[first + n] * std::cos(angle);
    im += signal[first + n] * std::sin(angle);
  }
  return 2.0 * std::hypot(re, im) / rate;
}

// The stopband attenuation a converter reaches, in dB: half-scale tones go in
// and the loudest component that should not come out is measured. Down:
// tones from 1.1 times the output's Nyquist frequency to the input's, each
// folding to an alias in the output. Up: tones up to 0.9 of the input's
// Nyquist frequency, and their images from 1.1 times it up to the output's.
// Anything below half a 16-bit step, silence included, reads as that step's
// level, 90.3 dB: the 16-bit floor. `make` returns a fresh process function
// for convert_frames.
template <class Make>
double stopband_db(uint32_t in_rate, uint32_t out_rate, Make make) {
  constexpr double kAmplitude = 16384.0;
  constexpr int kTones = 8;
  const bool down = out_rate < in_rate;
  const double low = down ? 0.55 * out_rate : 0.02 * in_rate;
  const double high = down ? 0.49 * in_rate : 0.45 * in_rate;
  double worst = 0.0;
  for (int i = 0; i < kTones; ++i) {
    const double hertz = std::round(low + (high - low) * i / (kTones - 1));
    std::vector<int16_t> tone(2 * static_cast<size_t>(in_rate));
    for (size_t n = 0; n < tone.size(); ++n) {
      tone[n] = static_cast<int16_t>(
          std::lround(kAmplitude * std::sin(2.0 * std::numbers::pi * hertz * static_cast<double>(n) / in_rate)));
    }
    const auto out = convert_frames(tone, in_rate, out_rate, make());
    if (out.size() < out_rate) return 0.0;
    if (down) {
      double alias = std::fmod(hertz, out_rate);
      if (alias > out_rate / 2.0) alias = out_rate - alias;
      worst = std::max(worst, amplitude_at(out, out_rate, alias));
    } else {
      for (double k = in_rate; k - hertz <= out_rate / 2.0; k += in_rate) {
        for (const double image : {k - hertz, k + hertz}) {
          if (image <= out_rate / 2.0) worst = std::max(worst, amplitude_at(out, out_rate, image));
        }
      }
    }
  }
  const double floor_db = 20.0 * std::log10(kAmplitude / 0.5);
  return worst > 0.0 ? std::min(floor_db, -20.0 * std::log10(worst / kAmplitude)) : floor_db;
}

auto tavrin_process(uint32_t in_rate, uint32_t out_rate) {
  return [resampler = *tavrin::media::Resampler::create(in_rate, out_rate)](std::span<const int16_t> input,
                                                                            std::span<int16_t> output) mutable {
    return resampler.process(input, output).value_or(0);
  };
}

// A speexdsp converter that frees itself; process functions share it.
std::shared_ptr<SpeexResamplerState> speexdsp_state(uint32_t in_rate, uint32_t out_rate, int quality) {
  int error = 0;
  SpeexResamplerState* resampler = speex_resampler_init(1, in_rate, out_rate, quality, &error);
  speex_resampler_skip_zeros(resampler);
  return std::shared_ptr<SpeexResamplerState>(resampler, speex_resampler_destroy);
}

auto speexdsp_process(uint32_t in_rate, uint32_t out_rate, int quality) {
  return [resampler = speexdsp_state(in_rate, out_rate, quality)](std::span<const int16_t> input,
                                                                  std::span<int16_t> output) {
    auto in_length = static_cast<spx_uint32_t>(input.size());
    auto out_length = static_cast<spx_uint32_t>(output.size());
    speex_resampler_process_int(resampler.get(), 0, input.data(), &in_length, output.data(), &out_length);
    return static_cast<size_t>(out_length);
  };
}

// A libsoxr converter on 16-bit samples in and out, without dither, on one
// thread, that frees itself; null when libsoxr refuses.
std::shared_ptr<soxr> soxr_state(uint32_t in_rate, uint32_t out_rate, unsigned long recipe) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;
  const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(in_rate, out_rate, 1, &error, &io, &quality, &runtime);
  if (error != nullptr) return nullptr;
  return std::shared_ptr<soxr>(resampler, soxr_delete);
}

auto soxr_process_of(uint32_t in_rate, uint32_t out_rate, unsigned long recipe) {
  return [resampler = soxr_state(in_rate, out_rate, recipe)](std::span<const int16_t> input,
                                                             std::span<int16_t> output) {
    size_t used = 0, produced = 0;
    soxr_process(resampler.get(), input.data(), input.size(), &used, output.data(), output.size(), &produced);
    return produced;
  };
}

// Times `process` on one 20 ms frame per iteration of a second of voiced sound,
// after reporting the stopband attenuation of converters `make` returns.
template <class Make>
void run_resample(benchmark::State& state, uint32_t in_rate, uint32_t out_rate, Make make) {
  state.counters["stopband_db"] = stopband_db(in_rate, out_rate, make);
  const auto input = voiced(in_rate, in_rate);
  const size_t frame = in_rate / 50;
  auto process = make();
  std::vector<int16_t> out(4 * frame * out_rate / in_rate + 64);
  size_t at = 0;
  for (auto _ : state) {
    auto n = process(std::span(input).subspan(at, frame), std::span(out));
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
    at = (at + frame) % input.size();
  }
  count_samples(state, frame);
}

void resample_tavrin(benchmark::State& state, uint32_t in_rate, uint32_t out_rate) {
  run_resample(state, in_rate, out_rate, [&] { return tavrin_process(in_rate, out_rate); });
}

// The speexdsp quality (0 to 10) whose stopband is closest to ours.
int matched_speexdsp_quality(uint32_t in_rate, uint32_t out_rate) {
  const double ours = stopband_db(in_rate, out_rate, [&] { return tavrin_process(in_rate, out_rate); });
  int best = 0;
  double best_distance = 1e9;
  for (int quality = 0; quality <= 10; ++quality) {
    const double distance =
        std::abs(stopband_db(in_rate, out_rate, [&] { return speexdsp_process(in_rate, out_rate, quality); }) - ours);
    if (distance < best_distance) {
      best = quality;
      best_distance = distance;
    }
  }
  return best;
}

// speexdsp at that quality; a negative quality picks the matched one.
void resample_speexdsp(benchmark::State& state, uint32_t in_rate, uint32_t out_rate, int quality) {
  if (quality < 0) quality = matched_speexdsp_quality(in_rate, out_rate);
  state.counters["quality"] = quality;
  run_resample(state, in_rate, out_rate, [&] { return speexdsp_process(in_rate, out_rate, quality); });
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

void resample_soxr(benchmark::State& state, uint32_t in_rate, uint32_t out_rate, unsigned long recipe) {
  if (soxr_state(in_rate, out_rate, recipe) == nullptr) {
    state.SkipWithError("libsoxr refused the rates");
    return;
  }
  run_resample(state, in_rate, out_rate, [&] { return soxr_process_of(in_rate, out_rate, recipe); });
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
  BENCHMARK_CAPTURE(resample_speexdsp, matched_##in##_##out, in, out, -1)                                  \
      ->Name("BM_resample_" #in "_" #out "/speexdsp_matched");                                             \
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
      ->Name("BM_resample_" #in "_" #out "/tavrin/avx2");                                                 \
  BENCHMARK_CAPTURE(resample_tavrin_on_path, avx512_##in##_##out, in, out,                               \
                    tavrin::media::ResamplePath::Avx512)                                                 \
      ->Name("BM_resample_" #in "_" #out "/tavrin/avx512vnni")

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
