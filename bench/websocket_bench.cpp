// WebSocket framing of SIP messages: writing one masked frame (what every
// message sent on a WebSocket connection costs) and reading one server frame
// back into a message, for a 1 KB SIP message and a 64 KB one. The limit case
// is a plain copy of the same bytes: masking is one pass over the payload, so
// framing should run near the speed of a copy. The framing case reports
// `of_copy`: the copy's time over its own, both timed in the same repetition
// (paired_timing.hpp), the fraction of copy speed reached.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "paired_timing.hpp"
#include "ua/websocket/frames.hpp"

namespace {

using namespace tavrin;

constexpr std::array<uint8_t, 4> kKey{0x37, 0xfa, 0x21, 0x3d};

std::vector<uint8_t> message(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>('A' + i % 26);
  return bytes;
}

// One copy of the payload into a buffer of its size: the limit.
struct Copy {
  const std::vector<uint8_t>& payload;
  std::vector<uint8_t> out = std::vector<uint8_t>(payload.size());
  bool operator()() {
    std::memcpy(out.data(), payload.data(), payload.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    return true;
  }
};

void BM_websocket_frame(benchmark::State& state) {
  const auto payload = message(static_cast<size_t>(state.range(0)));
  // A sender's output buffer, reused from frame to frame.
  ua::WebSocketFrameBuffer out;
  out.reserve(payload.size() + 14);
  const tavrin::bench::LoopTimer timed(state);
  for (auto _ : state) {
    out.clear();
    ua::append_websocket_frame(out, 1, payload, kKey);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
  const double framing = timed.nanoseconds_per_iteration();
  const double copy = tavrin::bench::paired_nanoseconds(state, Copy{payload});
  if (framing > 0) state.counters["of_copy"] = copy / framing;
}
BENCHMARK(BM_websocket_frame)->Name("BM_websocket_frame/tavrin")->Arg(1024)->Arg(65536);

void BM_websocket_unframe(benchmark::State& state) {
  const auto payload = message(static_cast<size_t>(state.range(0)));
  // A server frame is not masked: write a masked one and clear the mask bit.
  std::vector<uint8_t> frame;
  const size_t n = payload.size();
  frame.push_back(0x82);
  if (n <= 125) {
    frame.push_back(static_cast<uint8_t>(n));
  } else if (n <= 65535) {
    frame.insert(frame.end(), {126, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    frame.push_back(127);
    for (int s = 56; s >= 0; s -= 8) frame.push_back(static_cast<uint8_t>(n >> s));
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  ua::WebSocketReader reader;
  for (auto _ : state) {
    reader.append(frame);
    auto result = reader.read();
    benchmark::DoNotOptimize(result.frame.payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_websocket_unframe)->Name("BM_websocket_unframe/tavrin")->Arg(1024)->Arg(65536);

void BM_websocket_copy_limit(benchmark::State& state) {
  const auto payload = message(static_cast<size_t>(state.range(0)));
  Copy copy{payload};
  for (auto _ : state) copy();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_websocket_copy_limit)->Name("BM_websocket_frame/copy_limit")->Arg(1024)->Arg(65536);

}  // namespace
