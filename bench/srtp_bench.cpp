// SRTP protect and unprotect per packet, ours and libsrtp2's on the same
// packets, for 160- and 1000-byte payloads and the suites most calls use.
// Case names: BM_<protect|unprotect>_<payload>/<suite as SDES writes it>/<tavrin|libsrtp2>;
// items_per_second is packets per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../tests/interop/libsrtp2/libsrtp2_peer.hpp"
#include "core/sdp/crypto.hpp"
#include "rtp/rtp_header.hpp"
#include "rtp/srtp/receive_state.hpp"
#include "rtp/srtp/srtp_context.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::srtp;
using sdp::CryptoSuite;

constexpr size_t kPool = 4096;  // distinct packets for unprotect before the receiver restarts

SrtpParams params_of(CryptoSuite suite) {
  SrtpParams params;
  params.suite = suite;
  return params;
}

SrtpMasterKey key_of(CryptoSuite suite) {
  const SuiteInfo info = suite_info(suite);
  std::vector<uint8_t> key(info.master_key), salt(info.salt);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x40 + i);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(0x90 + i);
  return SrtpMasterKey(key, salt);
}

std::vector<uint8_t> plain_packet(size_t payload_size) {
  std::vector<uint8_t> payload(payload_size);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
  const rtp::RtpHeader header{.payload = payload, .timestamp = 1000, .ssrc = 0x7a7a7a7a, .sequence = 0,
                              .payload_type = 0};
  std::vector<uint8_t> out(header.encoded_len());
  header.write(out);
  return out;
}

void set_sequence(std::vector<uint8_t>& buffer, uint16_t sequence) {
  buffer[2] = static_cast<uint8_t>(sequence >> 8);
  buffer[3] = static_cast<uint8_t>(sequence);
}

void protect_tavrin(benchmark::State& state, CryptoSuite suite, size_t payload_size) {
  const auto plain = plain_packet(payload_size);
  std::vector<uint8_t> buffer(plain.size() + 64);
  SrtpContext context(params_of(suite), key_of(suite));
  uint16_t sequence = 0;
  for (auto _ : state) {
    std::copy_n(plain.begin(), plain.size(), buffer.begin());
    set_sequence(buffer, sequence++);
    auto sealed = srtp_protect(context, buffer, plain.size());
    if (!sealed) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(sealed);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void protect_libsrtp2(benchmark::State& state, CryptoSuite suite, size_t payload_size) {
  const auto plain = plain_packet(payload_size);
  std::vector<uint8_t> buffer(plain.size() + SRTP_MAX_TRAILER_LEN + 64);
  peer::LibSrtp context(params_of(suite), key_of(suite), false);
  uint16_t sequence = 0;
  for (auto _ : state) {
    std::copy_n(plain.begin(), plain.size(), buffer.begin());
    set_sequence(buffer, sequence++);
    size_t length = plain.size();
    if (context.protect(buffer, length) != srtp_err_status_ok) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(length);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void unprotect_tavrin(benchmark::State& state, CryptoSuite suite, size_t payload_size) {
  const auto plain = plain_packet(payload_size);
  std::vector<std::vector<uint8_t>> pool;
  SrtpContext sender(params_of(suite), key_of(suite));
  for (size_t i = 0; i < kPool; ++i) {
    std::vector<uint8_t> buffer(plain.size() + 64);
    std::copy_n(plain.begin(), plain.size(), buffer.begin());
    set_sequence(buffer, static_cast<uint16_t>(i));
    buffer.resize(*srtp_protect(sender, buffer, plain.size()));
    pool.push_back(std::move(buffer));
  }
  std::vector<uint8_t> work(pool[0].size());
  auto receiver = std::make_unique<SrtpReceiveState>(params_of(suite), key_of(suite));
  size_t next = 0;
  for (auto _ : state) {
    if (next == kPool) {
      receiver = std::make_unique<SrtpReceiveState>(params_of(suite), key_of(suite));
      next = 0;
    }
    std::copy_n(pool[next].begin(), work.size(), work.begin());
    ++next;
    auto opened = srtp_unprotect(*receiver, work);
    if (!opened) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void unprotect_libsrtp2(benchmark::State& state, CryptoSuite suite, size_t payload_size) {
  const auto plain = plain_packet(payload_size);
  std::vector<std::vector<uint8_t>> pool;
  {
    peer::LibSrtp sender(params_of(suite), key_of(suite), false);
    for (size_t i = 0; i < kPool; ++i) {
      std::vector<uint8_t> buffer(plain.size() + SRTP_MAX_TRAILER_LEN + 64);
      std::copy_n(plain.begin(), plain.size(), buffer.begin());
      set_sequence(buffer, static_cast<uint16_t>(i));
      size_t length = plain.size();
      if (sender.protect(buffer, length) != srtp_err_status_ok) {
        state.SkipWithError("protect failed");
        return;
      }
      buffer.resize(length);
      pool.push_back(std::move(buffer));
    }
  }
  std::vector<uint8_t> work(pool[0].size() + SRTP_MAX_TRAILER_LEN);
  auto receiver = std::make_unique<peer::LibSrtp>(params_of(suite), key_of(suite), true);
  size_t next = 0;
  for (auto _ : state) {
    if (next == kPool) {
      receiver = std::make_unique<peer::LibSrtp>(params_of(suite), key_of(suite), true);
      next = 0;
    }
    std::copy_n(pool[next].begin(), pool[next].size(), work.begin());
    size_t length = pool[next].size();
    ++next;
    if (receiver->unprotect(work, length) != srtp_err_status_ok) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(length);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

const bool registered = [] {
  const CryptoSuite suites[] = {CryptoSuite::AesCm128HmacSha1_80, CryptoSuite::AesCm128HmacSha1_32,
                                CryptoSuite::AeadAes128Gcm, CryptoSuite::Aes256CmHmacSha1_80};
  for (const size_t size : {size_t{160}, size_t{1000}}) {
    for (const auto suite : suites) {
      const std::string tail = "_" + std::to_string(size) + "/" + std::string(sdp::crypto_suite_name(suite));
      benchmark::RegisterBenchmark(("BM_protect" + tail + "/tavrin").c_str(), protect_tavrin, suite, size);
      benchmark::RegisterBenchmark(("BM_protect" + tail + "/libsrtp2").c_str(), protect_libsrtp2, suite, size);
      benchmark::RegisterBenchmark(("BM_unprotect" + tail + "/tavrin").c_str(), unprotect_tavrin, suite, size);
      benchmark::RegisterBenchmark(("BM_unprotect" + tail + "/libsrtp2").c_str(), unprotect_libsrtp2, suite, size);
    }
  }
  return true;
}();

}  // namespace
