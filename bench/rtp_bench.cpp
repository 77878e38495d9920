// Per-packet costs of the media transport: G.711 over a 20 ms frame (ours and
// spandsp's), parsing and writing an RTP packet, writing and reading a
// compound RTCP packet, and one playout buffer insert and pull. Every case
// reports "allocations" per iteration from a counting operator new: the
// per-packet path must show 0.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "media/g711.hpp"
#include "rtp/playout_buffer.hpp"
#include "rtp/rtcp_packet.hpp"
#include "rtp/rtcp_validate.hpp"
#include "rtp/rtcp_writer.hpp"
#include "rtp/rtp_header.hpp"
#include "support/allocation_report.hpp"

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
}

namespace {

using namespace tavrin;

// Times small codec and packet operations on fixed, repeatable input. Each case builds its buffers
// first, creates an AllocationReport just before the loop, and then repeats the operation over the
// same memory, so set-up stays out of the loop. The two codecs get identical input through paired
// functions, which makes their figures comparable. The RTP cases share write_audio_packet, the
// RTCP cases share sample_compound, and the playout case warms its buffer before measuring. A
// frame is 160 samples, 20 ms at 8000 Hz, and G.711 codes each sample in one byte, so kFrame sizes
// both the PCM and the code arrays.
constexpr size_t kFrame = 160;

using tavrin::test::AllocationReport;

// Fills one frame from a linear congruential generator with a fixed seed, so both encoders see the
// same samples on every run.
std::vector<int16_t> speechlike() {
  std::vector<int16_t> pcm(kFrame);
  uint32_t x = 12345;
  for (auto& s : pcm) {
    x = x * 1103515245 + 12345;
    // The upper 16 bits, 0 to 65535, are shifted down to the full int16_t range. The first x is
    // 3554416254, whose upper half 54236 becomes the sample 21468.
    s = static_cast<int16_t>(static_cast<int32_t>(x >> 16) - 32768);
  }
  return pcm;
}

void decode_tavrin(benchmark::State& state, media::G711Law law) {
  std::array<uint8_t, kFrame> codes{};
  // The cast keeps the product modulo 256, so i = 7 gives 259 - 256 = 3. As 37 is odd, the 160
  // codes are all different.
  for (size_t i = 0; i < kFrame; ++i) codes[i] = static_cast<uint8_t>(i * 37);
  std::array<int16_t, kFrame> pcm{};
  const AllocationReport report(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(media::g711_decode(law, codes, pcm));
    // DoNotOptimize covers the returned value; this asks the compiler to complete pending writes
    // to memory on each pass as well.
    benchmark::ClobberMemory();
  }
}

void decode_spandsp(benchmark::State& state, int law) {
  // A null first argument makes spandsp allocate the state, which this function then owns and
  // frees after the loop.
  g711_state_t* s = g711_init(nullptr, law);
  std::array<uint8_t, kFrame> codes{};
  for (size_t i = 0; i < kFrame; ++i) codes[i] = static_cast<uint8_t>(i * 37);
  std::array<int16_t, kFrame> pcm{};
  const AllocationReport report(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(g711_decode(s, pcm.data(), codes.data(), kFrame));
    benchmark::ClobberMemory();
  }
  g711_free(s);
}

void encode_tavrin(benchmark::State& state, media::G711Law law) {
  const auto pcm = speechlike();
  std::array<uint8_t, kFrame> codes{};
  const AllocationReport report(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(media::g711_encode(law, pcm, codes));
    benchmark::ClobberMemory();
  }
}

void encode_spandsp(benchmark::State& state, int law) {
  g711_state_t* s = g711_init(nullptr, law);
  const auto pcm = speechlike();
  std::array<uint8_t, kFrame> codes{};
  const AllocationReport report(state);
  for (auto _ : state) {
    // spandsp takes the output before the input in both directions. The count is in samples here
    // and in bytes when decoding, the same number for G.711.
    benchmark::DoNotOptimize(g711_encode(s, codes.data(), pcm.data(), kFrame));
    benchmark::ClobberMemory();
  }
  g711_free(s);
}

// An RTP packet carrying one 20 ms G.711 frame.
size_t write_audio_packet(std::span<const uint8_t> payload, uint16_t seq, std::span<uint8_t> out) {
  // 160u keeps the product in unsigned 32-bit arithmetic; sequence 3 gives timestamp 480. Payload
  // type 8 is A-law in the static RTP assignments.
  const rtp::RtpHeader h{.payload = payload, .timestamp = seq * 160u, .ssrc = 1, .sequence = seq, .payload_type = 8};
  // The result is dereferenced unchecked, so out must have room for the whole packet; callers pass
  // 12 + 160 = 172 bytes.
  return *h.write(out);
}

void rtp_write_parse(benchmark::State& state) {
  std::array<uint8_t, kFrame> payload{};
  std::array<uint8_t, 12 + kFrame> packet{};
  uint16_t seq = 0;
  const AllocationReport report(state);
  for (auto _ : state) {
    const size_t n = write_audio_packet(payload, seq, packet);
    benchmark::DoNotOptimize(rtp::RtpHeader::parse(std::span(packet).first(n)));
    ++seq;
  }
}

void rtp_parse(benchmark::State& state) {
  std::array<uint8_t, kFrame> payload{};
  std::array<uint8_t, 12 + kFrame> packet{};
  const size_t n = write_audio_packet(payload, 1, packet);
  const AllocationReport report(state);
  for (auto _ : state) {
    // Exposes the buffer's address so the compiler must assume its bytes may have changed, and
    // cannot parse once and reuse the result.
    benchmark::DoNotOptimize(packet.data());
    auto parsed = rtp::RtpHeader::parse(std::span(packet).first(n));
    benchmark::DoNotOptimize(parsed);
  }
}

void rtp_write(benchmark::State& state) {
  std::array<uint8_t, kFrame> payload{};
  std::array<uint8_t, 12 + kFrame> packet{};
  uint16_t seq = 0;
  const AllocationReport report(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(write_audio_packet(payload, seq, packet));
    benchmark::ClobberMemory();
    // Unsigned wrap takes 65535 back to 0, so consecutive passes never write the same header.
    ++seq;
  }
}

const rtp::SdesItem kCname[] = {{rtp::kSdesCname, "tavrin@192.0.2.1"}};
// SSRC 1 is also the reporter and the XR sender in sample_compound, so the whole compound speaks
// for one source; kBlock reports on source 2.
const rtp::SdesChunk kChunks[] = {{1, kCname}};
const rtp::ReportBlock kBlock{.ssrc = 2, .cumulative_lost = 3};

// A sender's regular compound: SR with one report block, SDES with a CNAME,
// XR with VoIP metrics.
rtp::RtcpCompound sample_compound() {
  return {.sender = rtp::SenderInfo{}, .reporter_ssrc = 1, .report_blocks = {&kBlock, 1}, .sdes = kChunks,
          .xr = rtp::XrReport{.sender_ssrc = 1, .block = rtp::VoipMetricsBlock{}}};
}

// A receiver's work on the compound: its checks, then each packet read in
// turn.
void rtcp_read_compound(benchmark::State& state) {
  std::array<uint8_t, 256> bytes{};
  // The compound is written once, outside the loop, and datagram views only the bytes written, not
  // all 256.
  const auto datagram = std::span<const uint8_t>(bytes).first(*sample_compound().write(bytes));
  const AllocationReport report(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    if (!rtp::rtcp_validate_compound(datagram)) state.SkipWithError("the compound does not validate");
    // Four bytes must remain for the length field to be readable; the walk ends when the last
    // packet's length brings it to the end.
    for (size_t at = 0; at + 4 <= datagram.size();) {
      // The RTCP length field is big-endian and counts 32-bit words less one. A sender report with
      // one block has 12 there, so 4 * (12 + 1) = 52 bytes. Even a zero field gives 4, so the walk
      // always advances.
      const size_t length = 4 * ((size_t{datagram[at + 2]} << 8 | datagram[at + 3]) + 1);
      auto packet = rtp::RtcpPacket::parse(datagram.subspan(at, length));
      benchmark::DoNotOptimize(packet);
      at += length;
    }
  }
}

void rtcp_write_validate(benchmark::State& state) {
  const rtp::RtcpCompound c = sample_compound();
  std::array<uint8_t, 256> out{};
  const AllocationReport report(state);
  for (auto _ : state) {
    // Writes into the same buffer on each pass and validates just the n bytes produced, so the
    // timing covers both steps.
    const size_t n = *c.write(out);
    benchmark::DoNotOptimize(rtp::rtcp_validate_compound(std::span(out).first(n)));
  }
}

void playout_insert_pull(benchmark::State& state) {
  rtp::PlayoutBuffer buffer(8000, {.frame_ticks = 160, .capacity = 100, .min_delay = 1, .initial_delay = 2, .max_delay = 25});
  std::array<uint8_t, kFrame> payload{};
  uint16_t seq = 0;
  // Captures by reference, so the warm-up and the timed loop drive one continuous stream: timing
  // starts at sequence 1000.
  const auto push_and_pull = [&] {
    // Packets arrive 20 ms apart plus a repeating 0 to 4 ms of jitter; sequence 7 arrives at 140 +
    // 2 = 142 ms.
    buffer.insert(seq, seq * 160u, false, 8, payload, util::Duration::from_millis(uint64_t{seq} * 20 + seq % 5));
    // The argument is true for remainders 51 to 63, which is 13 pulls in every 64.
    benchmark::DoNotOptimize(buffer.next(seq % 64 > 50));
    ++seq;
  };
  // Each slot's payload buffer is allocated the first time the slot is
  // filled, and reused after: a running stream has filled them all.
  for (int i = 0; i < 1000; ++i) push_and_pull();
  // Created after the warm-up, whose 1000 inserts are ten times the capacity of 100, so first-use
  // allocations are not counted.
  const AllocationReport report(state);
  for (auto _ : state) push_and_pull();
}

}  // namespace

// The captured law is passed after the state, so one function serves both laws. The shared name
// before the slash pairs each case with its spandsp counterpart.
BENCHMARK_CAPTURE(decode_tavrin, alaw, media::G711Law::ALaw)->Name("BM_g711_decode_alaw/tavrin");
BENCHMARK_CAPTURE(decode_spandsp, alaw, G711_ALAW)->Name("BM_g711_decode_alaw/spandsp");
BENCHMARK_CAPTURE(decode_tavrin, ulaw, media::G711Law::MuLaw)->Name("BM_g711_decode_ulaw/tavrin");
BENCHMARK_CAPTURE(decode_spandsp, ulaw, G711_ULAW)->Name("BM_g711_decode_ulaw/spandsp");
BENCHMARK_CAPTURE(encode_tavrin, alaw, media::G711Law::ALaw)->Name("BM_g711_encode_alaw/tavrin");
BENCHMARK_CAPTURE(encode_spandsp, alaw, G711_ALAW)->Name("BM_g711_encode_alaw/spandsp");
BENCHMARK_CAPTURE(encode_tavrin, ulaw, media::G711Law::MuLaw)->Name("BM_g711_encode_ulaw/tavrin");
BENCHMARK_CAPTURE(encode_spandsp, ulaw, G711_ULAW)->Name("BM_g711_encode_ulaw/spandsp");
BENCHMARK(rtp_parse)->Name("BM_rtp_parse/tavrin");
BENCHMARK(rtp_write)->Name("BM_rtp_write/tavrin");
BENCHMARK(rtp_write_parse)->Name("BM_rtp_write_parse/tavrin");
BENCHMARK(rtcp_read_compound)->Name("BM_rtcp_read_compound/tavrin");
BENCHMARK(rtcp_write_validate)->Name("BM_rtcp_write_validate/tavrin");
BENCHMARK(playout_insert_pull)->Name("BM_playout_insert_pull/tavrin");
