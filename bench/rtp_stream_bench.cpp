// RtpStream per packet: sending (header written, counted, protected when
// keyed) and receiving (unprotected when keyed, validated, measured, handed to
// the playout buffer, one frame pulled), plain and with AES_CM_128_HMAC_SHA1_80,
// 160-byte payloads. The raw SRTP cases protect and unprotect the same packets
// with a bare SrtpContext: the limit the keyed stream can reach, measured in
// the same binary. items_per_second is packets per second. The keyed receive
// case also reports `x_raw_unprotect`: its time per packet over that of the
// bare unprotect of the same packets, timed right after its loop
// (paired_timing.hpp); the goal is at most 1.15. Both sides start again after
// the pool's last packet (a new stream with its SRTP session, a new receive
// state); that set-up is per session, not per packet, and differs between the
// two (two directions' keys and a playout buffer against one direction's
// keys), so the ratio leaves it out on both sides, as the case's own CPU time
// leaves out the stream's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "rtp/rtp_header.hpp"
#include "rtp/rtp_stream.hpp"
#include "rtp/srtp/receive_state.hpp"
#include "rtp/srtp/srtp_context.hpp"
#include "paired_timing.hpp"

namespace {

using namespace tavrin;

constexpr size_t kPool = 4096;  // distinct packets before the receiver starts again
const std::vector<uint8_t> kPayload(160, 0xd5);

srtp::SrtpParams suite_params() {
  srtp::SrtpParams params;
  params.suite = sdp::CryptoSuite::AesCm128HmacSha1_80;
  return params;
}

srtp::SrtpMasterKey key(uint8_t seed) {
  std::vector<uint8_t> k(16), s(14);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(seed * 5 + i);
  return srtp::SrtpMasterKey(k, s);
}

util::SocketAddress peer() { return *util::SocketAddress::parse("192.0.2.20:5004"); }

rtp::RtpStreamConfig config(uint32_t ssrc) {
  rtp::RtpStreamConfig c;
  c.remote = peer();
  c.accepted_payload_types.set(0);
  c.cname = "tavrin@192.0.2.10";
  c.rtcp_bandwidth = 200;
  c.ssrc = ssrc;
  c.clock_rate = 8000;
  c.playout = {.frame_ticks = 160, .capacity = 100, .min_delay = 1, .initial_delay = 2, .max_delay = 25};
  c.first_sequence = 1;
  return c;
}

rtp::RtpStream make_stream(uint32_t ssrc, bool keyed, bool sender) {
  if (!keyed) return rtp::RtpStream(config(ssrc), 0.5);
  return rtp::RtpStream::with_srtp_session(
      config(ssrc), 0.5,
      srtp::SrtpSession(suite_params(), key(sender ? 1 : 2), suite_params(), key(sender ? 2 : 1)));
}

void BM_stream_send(benchmark::State& state, bool keyed) {
  rtp::RtpStream stream = make_stream(0x1111, keyed, true);
  std::vector<uint8_t> buffer(256);
  for (auto _ : state) {
    auto length = stream.send_audio(kPayload, 160, buffer);
    benchmark::DoNotOptimize(length);
  }
  state.SetItemsProcessed(state.iterations());
}

// A pool of packets as the far end sent them.
std::vector<std::vector<uint8_t>> far_end_packets(bool keyed) {
  rtp::RtpStream sender = make_stream(0x2222, keyed, false);
  std::vector<std::vector<uint8_t>> pool;
  std::vector<uint8_t> buffer(256);
  for (size_t i = 0; i < kPool; ++i) {
    const size_t length = *sender.send_audio(kPayload, 160, buffer);
    pool.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(length));
  }
  return pool;
}

// Bare unprotects of the pool's packets in turn, restarting the receiver
// after the last: the limit of a keyed receive.
class RawUnprotect {
 public:
  explicit RawUnprotect(const std::vector<std::vector<uint8_t>>& pool) : pool_(pool) {}

  bool operator()() {
    if (next_ == kPool) {
      const double start = tavrin::bench::thread_cpu_nanoseconds();
      receiver_ = std::make_unique<srtp::SrtpReceiveState>(suite_params(), key(2));
      next_ = 0;
      restart_nanoseconds_ += tavrin::bench::thread_cpu_nanoseconds() - start;
    }
    const auto& packet = pool_[next_++];
    std::memcpy(scratch_.data(), packet.data(), packet.size());
    auto length = srtp::srtp_unprotect(*receiver_, std::span(scratch_).first(packet.size()));
    benchmark::DoNotOptimize(length);
    return length.has_value();
  }
  // The CPU time spent starting the receiver again.
  double restart_nanoseconds() const { return restart_nanoseconds_; }

 private:
  const std::vector<std::vector<uint8_t>>& pool_;
  std::unique_ptr<srtp::SrtpReceiveState> receiver_ = std::make_unique<srtp::SrtpReceiveState>(suite_params(), key(2));
  std::vector<uint8_t> scratch_ = std::vector<uint8_t>(256);
  size_t next_ = 0;
  double restart_nanoseconds_ = 0.0;
};

void BM_stream_receive(benchmark::State& state, bool keyed) {
  const auto pool = far_end_packets(keyed);
  auto stream = std::make_unique<rtp::RtpStream>(make_stream(0x1111, keyed, true));
  const util::SocketAddress source = peer();
  std::vector<uint8_t> scratch(256);
  size_t next = 0;
  uint64_t now_ns = 0;
  double restart_nanoseconds = 0.0;
  const tavrin::bench::LoopTimer timed(state);
  for (auto _ : state) {
    if (next == kPool) {
      const double start = tavrin::bench::thread_cpu_nanoseconds();
      state.PauseTiming();
      stream = std::make_unique<rtp::RtpStream>(make_stream(0x1111, keyed, true));
      next = 0;
      state.ResumeTiming();
      restart_nanoseconds += tavrin::bench::thread_cpu_nanoseconds() - start;
    }
    const auto& packet = pool[next++];
    std::memcpy(scratch.data(), packet.data(), packet.size());
    now_ns += 20'000'000;
    auto outcome = stream->receive_rtp(scratch, packet.size(), source, util::Duration::from_nanos(now_ns));
    benchmark::DoNotOptimize(outcome);
    auto frame = stream->playout_next(false);
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
  if (!keyed) return;
  // Per packet on both sides, each less its restarts.
  const double iterations = static_cast<double>(state.iterations());
  const double own = timed.nanoseconds_per_iteration() - restart_nanoseconds / iterations;
  RawUnprotect raw(pool);
  const double paired = tavrin::bench::paired_nanoseconds(state, [&] { return raw(); });
  if (own > 0 && paired > 0) {
    state.counters["x_raw_unprotect"] = own / (paired - raw.restart_nanoseconds() / iterations);
  }
}

std::vector<uint8_t> plain_packet(uint16_t sequence) {
  const rtp::RtpHeader header{.payload = kPayload, .timestamp = 160u * sequence, .ssrc = 0x2222,
                              .sequence = sequence};
  std::vector<uint8_t> out(header.encoded_len());
  header.write(out);
  return out;
}

void BM_raw_protect(benchmark::State& state) {
  std::vector<uint8_t> plain = plain_packet(0);
  std::vector<uint8_t> buffer(256);
  srtp::SrtpContext context(suite_params(), key(1));
  uint16_t sequence = 0;
  for (auto _ : state) {
    std::memcpy(buffer.data(), plain.data(), plain.size());
    buffer[2] = static_cast<uint8_t>(sequence >> 8);
    buffer[3] = static_cast<uint8_t>(sequence);
    ++sequence;
    auto length = srtp::srtp_protect(context, buffer, plain.size());
    benchmark::DoNotOptimize(length);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_raw_unprotect(benchmark::State& state) {
  const auto pool = far_end_packets(true);
  RawUnprotect unprotect(pool);
  for (auto _ : state) unprotect();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_stream_send, plain, false)->Name("BM_stream_send/plain");
BENCHMARK_CAPTURE(BM_stream_send, srtp, true)->Name("BM_stream_send/srtp");
BENCHMARK(BM_raw_protect)->Name("BM_stream_send/raw_srtp_protect");
BENCHMARK_CAPTURE(BM_stream_receive, plain, false)->Name("BM_stream_receive/plain");
BENCHMARK_CAPTURE(BM_stream_receive, srtp, true)->Name("BM_stream_receive/srtp");
BENCHMARK(BM_raw_unprotect)->Name("BM_stream_receive/raw_srtp_unprotect");

}  // namespace
