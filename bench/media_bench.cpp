// One captured 20 ms PCMU frame to an SRTP packet (AES_CM_128_HMAC_SHA1_80):
// BM_capture_frame/tavrin runs a call media session's whole capture path
// (the pipeline's checks, the encoder, the RTP header, SRTP, routing);
// BM_capture_frame/spandsp_libsrtp2 encodes with spandsp's G.711, writes the
// same 12-byte RTP header by hand and protects with libsrtp2. Ours does a
// little more (the pipeline's steps and the routing), so the comparison
// holds against us. Both report "allocations" per frame, which must be 0.
//
// One received SRTP PCMU packet and one played 20 ms frame:
// BM_receive_playback/tavrin hands the datagram to a call media session
// (sorting, SRTP, RTP checks and statistics, playout buffer) and pulls one
// frame (playout decision, G.711 decode, concealment history, speech
// detection, echo reference); BM_receive_playback/libsrtp2_speexdsp_spandsp
// reads the RTP header by hand, unprotects with libsrtp2, puts the payload in
// speexdsp's jitter buffer, gets one frame out and decodes it with spandsp's
// G.711. Ours does more (source and sequence checks, RTCP statistics, the
// speech detector), so the comparison holds against us. speexdsp allocates
// with malloc, which the allocation counter does not see.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "engine/session/call_media_session.hpp"
#include "interop/libsrtp2/libsrtp2_peer.hpp"
#include "rtp/srtp/srtp_params.hpp"
#include "support/allocation_report.hpp"
#include "util/ip_address.hpp"

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <speex/speex_jitter.h>
}

namespace {

using namespace tavrin;

constexpr size_t kFrame = 160;
// The protected packet: header, payload and the 10-byte tag.
constexpr size_t kPacket = 12 + kFrame + 10;
constexpr uint32_t kSsrc = 0x11223344;

std::vector<int16_t> speechlike() {
  std::vector<int16_t> pcm(kFrame);
  uint32_t x = 12345;
  for (auto& s : pcm) {
    x = x * 1103515245 + 12345;
    s = static_cast<int16_t>(static_cast<int32_t>(x >> 16) - 32768);
  }
  return pcm;
}

srtp::SrtpParams params() {
  srtp::SrtpParams p;
  p.suite = sdp::CryptoSuite::AesCm128HmacSha1_80;
  return p;
}

srtp::SrtpMasterKey master() {
  std::vector<uint8_t> key(16), salt(14);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x30 + i);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(0x90 + i);
  return srtp::SrtpMasterKey(key, salt);
}

// A PCMU session over an SRTP stream keyed both ways with master().
std::expected<std::shared_ptr<engine::CallMediaSession>, engine::EngineError> keyed_pcmu_session() {
  rtp::RtpStreamConfig config;
  config.remote = *util::SocketAddress::parse("192.0.2.20:5004");
  config.accepted_payload_types.set(0);
  config.cname = "bench@192.0.2.10";
  config.ssrc = kSsrc;
  config.playout = rtp::PlayoutConfig{.frame_ticks = 160, .capacity = 64, .min_delay = 1, .initial_delay = 2,
                                      .max_delay = 25};
  config.payload_type = 0;
  auto stream = rtp::RtpStream::with_srtp_session(config, 0.5, srtp::SrtpSession(params(), master(), params(), master()));
  return engine::make_call_media_session(1, nullptr, engine::CallMediaSetup{.codec = media::CodecKind::Pcmu},
                                         std::move(stream));
}

void capture_tavrin(benchmark::State& state) {
  auto session = keyed_pcmu_session();
  if (!session) {
    state.SkipWithError("no session");
    return;
  }
  const auto pcm = speechlike();
  uint64_t nanos = 0;
  // One frame first, so the buffers have their size.
  auto first = (*session)->capture(pcm, util::Instant::from_offset(util::Duration::from_nanos(nanos)));
  if (!first || !*first || (*first)->payload.size() != kPacket) {
    state.SkipWithError("the first frame gave no SRTP packet");
    return;
  }
  const tavrin::test::AllocationReport report(state);
  for (auto _ : state) {
    nanos += 20'000'000;
    auto sent = (*session)->capture(pcm, util::Instant::from_offset(util::Duration::from_nanos(nanos)));
    if (!sent || !*sent || (*sent)->payload.size() != kPacket) {
      state.SkipWithError("a frame gave no SRTP packet");
      break;
    }
    benchmark::DoNotOptimize(sent);
    benchmark::ClobberMemory();
  }
}

void capture_spandsp_libsrtp2(benchmark::State& state) {
  g711_state_t* coder = g711_init(nullptr, G711_ULAW);
  srtp::peer::LibSrtp srtp(params(), master(), /*inbound=*/false);
  const auto pcm = speechlike();
  std::vector<uint8_t> packet(12 + kFrame + 64);
  uint16_t sequence = 1;
  uint32_t timestamp = 0;
  const tavrin::test::AllocationReport report(state);
  for (auto _ : state) {
    packet[0] = 0x80;
    packet[1] = 0x00;
    packet[2] = static_cast<uint8_t>(sequence >> 8);
    packet[3] = static_cast<uint8_t>(sequence);
    packet[4] = static_cast<uint8_t>(timestamp >> 24);
    packet[5] = static_cast<uint8_t>(timestamp >> 16);
    packet[6] = static_cast<uint8_t>(timestamp >> 8);
    packet[7] = static_cast<uint8_t>(timestamp);
    packet[8] = static_cast<uint8_t>(kSsrc >> 24);
    packet[9] = static_cast<uint8_t>(kSsrc >> 16);
    packet[10] = static_cast<uint8_t>(kSsrc >> 8);
    packet[11] = static_cast<uint8_t>(kSsrc);
    g711_encode(coder, packet.data() + 12, pcm.data(), kFrame);
    size_t length = 12 + kFrame;
    if (srtp.protect(packet, length) != srtp_err_status_ok || length != kPacket) {
      state.SkipWithError("libsrtp2 gave no SRTP packet");
      break;
    }
    benchmark::DoNotOptimize(length);
    benchmark::ClobberMemory();
    ++sequence;
    timestamp += kFrame;
  }
  g711_free(coder);
}

// The far end's packets, protected once by libsrtp2: enough for every
// iteration of one run, in sequence.
constexpr size_t kReceived = 200000;

const std::vector<uint8_t>& received_packets() {
  static const std::vector<uint8_t> packets = [] {
    std::vector<uint8_t> all(kReceived * kPacket);
    srtp::peer::LibSrtp far(params(), master(), /*inbound=*/false);
    const auto pcm = speechlike();
    g711_state_t* coder = g711_init(nullptr, G711_ULAW);
    std::vector<uint8_t> packet(12 + kFrame + 64);
    for (size_t i = 0; i < kReceived; ++i) {
      const auto sequence = static_cast<uint16_t>(i + 1);
      const auto timestamp = static_cast<uint32_t>(i * kFrame);
      const uint8_t header[12] = {0x80, 0x00, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
                                  static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
                                  static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp),
                                  0x55, 0x66, 0x77, 0x88};
      std::memcpy(packet.data(), header, sizeof header);
      g711_encode(coder, packet.data() + 12, pcm.data(), kFrame);
      size_t length = 12 + kFrame;
      if (far.protect(packet, length) != srtp_err_status_ok || length != kPacket) return std::vector<uint8_t>{};
      std::memcpy(all.data() + i * kPacket, packet.data(), kPacket);
    }
    g711_free(coder);
    return all;
  }();
  return packets;
}

void receive_playback_tavrin(benchmark::State& state) {
  const auto& packets = received_packets();
  if (packets.empty()) {
    state.SkipWithError("libsrtp2 gave no packets");
    return;
  }
  const auto far = *util::SocketAddress::parse("192.0.2.20:5004");
  auto session = keyed_pcmu_session();
  if (!session) {
    state.SkipWithError("no session");
    return;
  }
  std::vector<int16_t> frame(kFrame);
  size_t next = 0;
  uint64_t nanos = 0;
  auto receive = [&] {
    nanos += 20'000'000;
    const std::span<const uint8_t> packet(packets.data() + next * kPacket, kPacket);
    ++next;
    return (*session)->receive_datagram(packet, far, util::Instant::from_offset(util::Duration::from_nanos(nanos)));
  };
  // Warm up past probation, the initial delay and every playout slot's first
  // payload, so the buffers have their size.
  for (int i = 0; i < 100; ++i) {
    (void)receive();
    (void)(*session)->playback(frame);
  }
  size_t decoded = 0;
  {
    const tavrin::test::AllocationReport report(state);
    for (auto _ : state) {
      if (next == kReceived) {
        state.SkipWithError("more iterations than packets");
        break;
      }
      if (receive() != engine::MediaInput::Accepted) {
        state.SkipWithError("a packet was refused");
        break;
      }
      decoded += (*session)->playback(frame) == engine::PlaybackKind::Decoded;
      benchmark::DoNotOptimize(frame.data());
      benchmark::ClobberMemory();
    }
  }
  state.counters["decoded"] = benchmark::Counter(static_cast<double>(decoded), benchmark::Counter::kAvgIterations);
}

void receive_playback_peers(benchmark::State& state) {
  const auto& packets = received_packets();
  if (packets.empty()) {
    state.SkipWithError("libsrtp2 gave no packets");
    return;
  }
  srtp::peer::LibSrtp srtp(params(), master(), /*inbound=*/true);
  g711_state_t* coder = g711_init(nullptr, G711_ULAW);
  JitterBuffer* jitter = jitter_buffer_init(static_cast<int>(kFrame));
  std::vector<uint8_t> work(kPacket + 64);
  char payload[kPacket];
  std::vector<int16_t> frame(kFrame);
  size_t next = 0;
  auto receive = [&]() -> bool {
    std::memcpy(work.data(), packets.data() + next * kPacket, kPacket);
    ++next;
    size_t length = kPacket;
    if (srtp.unprotect(work, length) != srtp_err_status_ok || length < 12) return false;
    const auto sequence = static_cast<uint16_t>(work[2] << 8 | work[3]);
    const uint32_t timestamp = uint32_t{work[4]} << 24 | uint32_t{work[5]} << 16 | uint32_t{work[6]} << 8 | work[7];
    JitterBufferPacket in{};
    in.data = reinterpret_cast<char*>(work.data() + 12);
    in.len = static_cast<spx_uint32_t>(length - 12);
    in.timestamp = timestamp;
    in.span = kFrame;
    in.sequence = sequence;
    jitter_buffer_put(jitter, &in);
    return true;
  };
  size_t decoded = 0;
  auto play = [&] {
    JitterBufferPacket out{};
    out.data = payload;
    out.len = sizeof payload;
    spx_int32_t offset = 0;
    if (jitter_buffer_get(jitter, &out, kFrame, &offset) == JITTER_BUFFER_OK) {
      g711_decode(coder, frame.data(), reinterpret_cast<const uint8_t*>(out.data), static_cast<int>(out.len));
      ++decoded;
    } else {
      std::fill(frame.begin(), frame.end(), int16_t{0});
    }
    jitter_buffer_tick(jitter);
  };
  for (int i = 0; i < 100; ++i) {
    (void)receive();
    play();
  }
  decoded = 0;
  {
    const tavrin::test::AllocationReport report(state);
    for (auto _ : state) {
      if (next == kReceived) {
        state.SkipWithError("more iterations than packets");
        break;
      }
      if (!receive()) {
        state.SkipWithError("libsrtp2 refused a packet");
        break;
      }
      play();
      benchmark::DoNotOptimize(frame.data());
      benchmark::ClobberMemory();
    }
  }
  state.counters["decoded"] = benchmark::Counter(static_cast<double>(decoded), benchmark::Counter::kAvgIterations);
  jitter_buffer_destroy(jitter);
  g711_free(coder);
}

}  // namespace

BENCHMARK(receive_playback_tavrin)->Name("BM_receive_playback/tavrin")->Iterations(150000);
BENCHMARK(receive_playback_peers)->Name("BM_receive_playback/libsrtp2_speexdsp_spandsp")->Iterations(150000);
BENCHMARK(capture_tavrin)->Name("BM_capture_frame/tavrin");
BENCHMARK(capture_spandsp_libsrtp2)->Name("BM_capture_frame/spandsp_libsrtp2");
