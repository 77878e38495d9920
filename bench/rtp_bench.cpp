// Per-packet costs of the media transport: G.711 over a 20 ms frame (ours and
// spandsp's), the RTP reader and writer, the RTCP compound writer and validator,
// and one playout buffer insert and pull.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "media/g711.hpp"
#include "rtp/playout_buffer.hpp"
#include "rtp/rtcp_validate.hpp"
#include "rtp/rtcp_writer.hpp"
#include "rtp/rtp_header.hpp"

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
}

namespace {

using namespace tavrin;

constexpr size_t kFrame = 160;

std::vector<int16_t> speechlike() {
  std::vector<int16_t> pcm(kFrame);
  uint32_t x = 12345;
  for (auto& s : pcm) {
    x = x * 1103515245 + 12345;
    s = static_cast<int16_t>(static_cast<int32_t>(x >> 16) - 32768);
  }
  return pcm;
}

void decode_tavrin(benchmark::State& state, media::G711Law law) {
  std::array<uint8_t, kFrame> codes{};
  for (size_t i = 0; i < kFrame; ++i) codes[i] = static_cast<uint8_t>(i * 37);
  std::array<int16_t, kFrame> pcm{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(media::g711_decode(law, codes, pcm));
    benchmark::ClobberMemory();
  }
}

void decode_spandsp(benchmark::State& state, int law) {
  g711_state_t* s = g711_init(nullptr, law);
  std::array<uint8_t, kFrame> codes{};
  for (size_t i = 0; i < kFrame; ++i) codes[i] = static_cast<uint8_t>(i * 37);
  std::array<int16_t, kFrame> pcm{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(g711_decode(s, pcm.data(), codes.data(), kFrame));
    benchmark::ClobberMemory();
  }
  g711_free(s);
}

void encode_tavrin(benchmark::State& state, media::G711Law law) {
  const auto pcm = speechlike();
  std::array<uint8_t, kFrame> codes{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(media::g711_encode(law, pcm, codes));
    benchmark::ClobberMemory();
  }
}

void encode_spandsp(benchmark::State& state, int law) {
  g711_state_t* s = g711_init(nullptr, law);
  const auto pcm = speechlike();
  std::array<uint8_t, kFrame> codes{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(g711_encode(s, codes.data(), pcm.data(), kFrame));
    benchmark::ClobberMemory();
  }
  g711_free(s);
}

void rtp_write_parse(benchmark::State& state) {
  std::array<uint8_t, kFrame> payload{};
  std::array<uint8_t, 12 + kFrame> packet{};
  uint16_t seq = 0;
  for (auto _ : state) {
    const rtp::RtpHeader h{.payload = payload, .timestamp = seq * 160u, .ssrc = 1, .sequence = seq, .payload_type = 8};
    const size_t n = *h.write(packet);
    benchmark::DoNotOptimize(rtp::RtpHeader::parse(std::span(packet).first(n)));
    ++seq;
  }
}

void rtcp_write_validate(benchmark::State& state) {
  const rtp::SdesItem cname[] = {{rtp::kSdesCname, "tavrin@192.0.2.1"}};
  const rtp::SdesChunk chunks[] = {{1, cname}};
  const rtp::ReportBlock block{.ssrc = 2, .cumulative_lost = 3};
  const rtp::RtcpCompound c{.sender = rtp::SenderInfo{}, .reporter_ssrc = 1, .report_blocks = {&block, 1},
                            .sdes = chunks, .xr = rtp::XrReport{.sender_ssrc = 1, .block = rtp::VoipMetricsBlock{}}};
  std::array<uint8_t, 256> out{};
  for (auto _ : state) {
    const size_t n = *c.write(out);
    benchmark::DoNotOptimize(rtp::rtcp_validate_compound(std::span(out).first(n)));
  }
}

void playout_insert_pull(benchmark::State& state) {
  rtp::PlayoutBuffer buffer(8000, {.frame_ticks = 160, .capacity = 100, .min_delay = 1, .initial_delay = 2, .max_delay = 25});
  std::array<uint8_t, kFrame> payload{};
  uint16_t seq = 0;
  for (auto _ : state) {
    buffer.insert(seq, seq * 160u, false, 8, payload, util::Duration::from_millis(uint64_t{seq} * 20 + seq % 5));
    benchmark::DoNotOptimize(buffer.next(seq % 64 > 50));
    ++seq;
  }
}

}  // namespace

BENCHMARK_CAPTURE(decode_tavrin, alaw, media::G711Law::ALaw)->Name("BM_g711_decode_alaw/tavrin");
BENCHMARK_CAPTURE(decode_spandsp, alaw, G711_ALAW)->Name("BM_g711_decode_alaw/spandsp");
BENCHMARK_CAPTURE(decode_tavrin, ulaw, media::G711Law::MuLaw)->Name("BM_g711_decode_ulaw/tavrin");
BENCHMARK_CAPTURE(decode_spandsp, ulaw, G711_ULAW)->Name("BM_g711_decode_ulaw/spandsp");
BENCHMARK_CAPTURE(encode_tavrin, alaw, media::G711Law::ALaw)->Name("BM_g711_encode_alaw/tavrin");
BENCHMARK_CAPTURE(encode_spandsp, alaw, G711_ALAW)->Name("BM_g711_encode_alaw/spandsp");
BENCHMARK_CAPTURE(encode_tavrin, ulaw, media::G711Law::MuLaw)->Name("BM_g711_encode_ulaw/tavrin");
BENCHMARK_CAPTURE(encode_spandsp, ulaw, G711_ULAW)->Name("BM_g711_encode_ulaw/spandsp");
BENCHMARK(rtp_write_parse)->Name("BM_rtp_write_parse/tavrin");
BENCHMARK(rtcp_write_validate)->Name("BM_rtcp_write_validate/tavrin");
BENCHMARK(playout_insert_pull)->Name("BM_playout_insert_pull/tavrin");
