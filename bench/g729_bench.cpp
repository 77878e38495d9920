// G.729 beside bcg729 on the same frames. Encoding: the same sound, looped,
// coded block by block into 10-byte frames by encoders without voice
// activity detection (every block a speech frame on both sides). Decoding: four seconds of a voiced,
// syllabic test sound coded by bcg729 (or, without it, by a fixed stream of
// frames), decoded frame by frame, each 10-byte frame to 80 samples with the
// post-filter, by our decoder and by bcg729's. Cases count frames (items per
// second). Each bcg729 case also reports `x_tavrin`: its CPU time over ours
// doing the same frames right after its loop, for as many iterations
// (paired_timing.hpp; above 1 means ours is faster).
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "media/g729/decoder.hpp"
#include "media/g729/encoder.hpp"
#include "paired_timing.hpp"

#if TAVRIN_HAVE_BCG729
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#endif

namespace {

constexpr size_t kFrame = 80;

// Four seconds of a voiced sound with a syllabic envelope and a gliding pitch.
std::vector<int16_t> test_sound() {
  std::vector<int16_t> out(8000 * 4);
  double phase = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 8000.0;
    phase += (120 + 30 * std::sin(2 * std::numbers::pi * 1.1 * t)) / 8000.0;
    double v = 0;
    for (int h = 1; h <= 10; ++h) v += std::sin(2 * std::numbers::pi * h * phase) / h;
    const double envelope = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 3.0 * t);
    out[i] = static_cast<int16_t>(std::lround(5000.0 * envelope * v));
  }
  return out;
}

// The frames both decoders decode.
const std::vector<std::array<uint8_t, 10>>& coded_frames() {
  static const std::vector<std::array<uint8_t, 10>> frames = [] {
    std::vector<std::array<uint8_t, 10>> out;
    const auto sound = test_sound();
#if TAVRIN_HAVE_BCG729
    bcg729EncoderChannelContextStruct* encoder = initBcg729EncoderChannel(0);
    for (size_t at = 0; at + kFrame <= sound.size(); at += kFrame) {
      std::array<uint8_t, 10> frame{};
      uint8_t length = 0;
      bcg729Encoder(encoder, sound.data() + at, frame.data(), &length);
      out.push_back(frame);
    }
    closeBcg729EncoderChannel(encoder);
#else
    uint32_t seed = 1;
    for (size_t at = 0; at + kFrame <= sound.size(); at += kFrame) {
      std::array<uint8_t, 10> frame;
      for (auto& b : frame) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
      }
      out.push_back(frame);
    }
#endif
    return out;
  }();
  return frames;
}

void g729_decode_tavrin(benchmark::State& state) {
  const auto& frames = coded_frames();
  tavrin::media::g729::G729Decoder decoder;
  std::array<int16_t, kFrame> out;
  size_t k = 0;
  for (auto _ : state) {
    tavrin::media::g729::g729_decode(decoder, frames[k], out);
    benchmark::DoNotOptimize(out.data());
    k = k + 1 == frames.size() ? 0 : k + 1;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(g729_decode_tavrin)->Name("BM_g729_decode/tavrin");

#if TAVRIN_HAVE_BCG729
void g729_decode_bcg729(benchmark::State& state) {
  const auto& frames = coded_frames();
  bcg729DecoderChannelContextStruct* decoder = initBcg729DecoderChannel();
  std::array<int16_t, kFrame> out;
  size_t k = 0;
  const tavrin::bench::LoopTimer timed(state);
  for (auto _ : state) {
    bcg729Decoder(decoder, frames[k].data(), 10, 0, 0, 0, out.data());
    benchmark::DoNotOptimize(out.data());
    k = k + 1 == frames.size() ? 0 : k + 1;
  }
  closeBcg729DecoderChannel(decoder);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  tavrin::media::g729::G729Decoder ours;
  size_t ours_k = 0;
  tavrin::bench::set_paired_ratio(state, "x_tavrin", timed, [&] {
    tavrin::media::g729::g729_decode(ours, frames[ours_k], out);
    benchmark::DoNotOptimize(out.data());
    ours_k = ours_k + 1 == frames.size() ? 0 : ours_k + 1;
    return true;
  });
}
BENCHMARK(g729_decode_bcg729)->Name("BM_g729_decode/bcg729");
#endif

void g729_encode_tavrin(benchmark::State& state) {
  const auto sound = test_sound();
  tavrin::media::g729::G729Encoder encoder = tavrin::media::g729::G729Encoder::without_annex_b();
  size_t at = 0;
  for (auto _ : state) {
    const auto frame = encoder.encode_frame(std::span<const int16_t, kFrame>(sound.data() + at, kFrame));
    benchmark::DoNotOptimize(frame.bytes.data());
    at = at + 2 * kFrame > sound.size() ? 0 : at + kFrame;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(g729_encode_tavrin)->Name("BM_g729_encode/tavrin");

#if TAVRIN_HAVE_BCG729
void g729_encode_bcg729(benchmark::State& state) {
  const auto sound = test_sound();
  bcg729EncoderChannelContextStruct* encoder = initBcg729EncoderChannel(0);
  std::array<uint8_t, 10> frame{};
  uint8_t length = 0;
  size_t at = 0;
  const tavrin::bench::LoopTimer timed(state);
  for (auto _ : state) {
    bcg729Encoder(encoder, sound.data() + at, frame.data(), &length);
    benchmark::DoNotOptimize(frame.data());
    at = at + 2 * kFrame > sound.size() ? 0 : at + kFrame;
  }
  closeBcg729EncoderChannel(encoder);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  tavrin::media::g729::G729Encoder ours = tavrin::media::g729::G729Encoder::without_annex_b();
  size_t ours_at = 0;
  tavrin::bench::set_paired_ratio(state, "x_tavrin", timed, [&] {
    const auto coded = ours.encode_frame(std::span<const int16_t, kFrame>(sound.data() + ours_at, kFrame));
    benchmark::DoNotOptimize(coded.bytes.data());
    ours_at = ours_at + 2 * kFrame > sound.size() ? 0 : ours_at + kFrame;
    return true;
  });
}
BENCHMARK(g729_encode_bcg729)->Name("BM_g729_encode/bcg729");
#endif

}  // namespace
