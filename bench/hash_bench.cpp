// Our SHA-1, SHA-256 and HMAC-SHA1 against libcrypto's EVP on the same inputs.
// BM_sha1 and BM_sha256 hash messages of several sizes in one call each
// (libcrypto through a reused digest context); BM_hmac_sha1 authenticates a
// 172-byte SRTP-sized packet under a prepared 20-byte key (libcrypto through a
// MAC context re-initialised with its key kept).
//
// BM_<work>/tavrin runs on the path chosen for this CPU, or on the one that
// TAVRIN_BENCH_SHA_PATH names: portable, vector_schedule, extensions, or
// no_extensions (the fastest path without the SHA extensions). The variants
// tavrin_portable and tavrin_vector are pinned to those block functions. To
// compare like with like on a CPU with the SHA extensions, run with them
// masked for libcrypto as well (scripts/bench does both runs):
//   OPENSSL_ia32cap=:~0x20000000 TAVRIN_BENCH_SHA_PATH=no_extensions hash_bench
// Each tavrin case is labelled with the path it ran on. Each libcrypto case
// also reports `x_tavrin`: its CPU time over that of the BM_<work>/tavrin work
// on the same input, timed right after its loop (above 1 means ours is
// faster), a ratio that holds on a busy machine; where only one side runs
// the SHA extensions, it prints no ratio and says so in its label, since the
// work would differ. Both sides hash the same bytes at the same sizes. One
// difference in the work, at our expense: ours wipes its chaining state and
// message schedule after each digest, libcrypto's block functions leave theirs.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hmac.hpp"
#include "crypto/sha1.hpp"
#include "crypto/sha256.hpp"
#include "crypto/sha_path.hpp"
#include "paired_timing.hpp"

namespace {

using tavrin::crypto::ShaPath;

std::vector<uint8_t> input_of(size_t size) {
  std::vector<uint8_t> data(size);
  uint32_t x = 0x12345678;
  for (auto& b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return data;
}

// The path of the BM_<work>/tavrin cases: TAVRIN_BENCH_SHA_PATH, else the one
// chosen for this CPU. Nothing when the variable names no path.
std::optional<ShaPath> tavrin_path() {
  const char* text = std::getenv("TAVRIN_BENCH_SHA_PATH");
  const std::string_view asked = text == nullptr ? "" : text;
  if (asked.empty()) return tavrin::crypto::sha_path();
  if (asked == "no_extensions") {
    return tavrin::crypto::sha_vector_schedule_supported() ? ShaPath::VectorSchedule : ShaPath::Portable;
  }
  for (const ShaPath path : {ShaPath::Portable, ShaPath::VectorSchedule, ShaPath::Extensions}) {
    if (asked == tavrin::crypto::sha_path_name(path)) return path;
  }
  return std::nullopt;
}

// Pins the SHA path for one benchmark and restores the one before. A path
// this CPU lacks, or an unknown name, fails the benchmark.
class PathPin {
 public:
  PathPin(benchmark::State& state, std::optional<ShaPath> path) : previous_(tavrin::crypto::sha_path()) {
    if (!path || !tavrin::crypto::set_sha_path(*path)) {
      state.SkipWithError("this SHA path is unknown or missing on this CPU");
      return;
    }
    state.SetLabel(std::string(tavrin::crypto::sha_path_name(*path)));
  }
  ~PathPin() { tavrin::crypto::set_sha_path(previous_); }

 private:
  ShaPath previous_;
};

template <class Hash>
void run_tavrin(benchmark::State& state, std::optional<ShaPath> path, Hash hash) {
  const PathPin pin(state, path);
  const auto data = input_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto digest = hash(std::span<const uint8_t>(data));
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Whether libcrypto may run the SHA extensions in this process: the CPU has
// them and OPENSSL_ia32cap leaves bit 29 of its second word (CPUID leaf 7,
// EBX) set. That word follows the colon; with a leading ~ its bits are
// masked off the CPU's, without one it replaces them.
bool libcrypto_sha_extensions() {
  if (!tavrin::crypto::sha_extensions_supported()) return false;
  const char* text = std::getenv("OPENSSL_ia32cap");
  const char* second = text == nullptr ? nullptr : std::strchr(text, ':');
  if (second == nullptr) return true;
  ++second;
  const bool masked = *second == '~';
  if (masked) ++second;
  const bool bit = ((std::strtoull(second, nullptr, 0) >> 29) & 1) != 0;
  return masked ? !bit : bit;
}

// Sets `x_tavrin` on a libcrypto case that just left its loop: its time over
// ours on the BM_<work>/tavrin path (tavrin_path) doing `once` as many times
// right after it (paired_timing.hpp; above 1 means ours is faster). When one
// side runs the SHA extensions and the other does not, the work differs and
// the case says so in its label instead.
template <class Once>
void set_tavrin_ratio(benchmark::State& state, const tavrin::bench::LoopTimer& timed, Once&& once) {
  const std::optional<ShaPath> path = tavrin_path();
  const ShaPath previous = tavrin::crypto::sha_path();
  if (!path || !tavrin::crypto::set_sha_path(*path)) return;
  if ((*path == ShaPath::Extensions) != libcrypto_sha_extensions()) {
    state.SetLabel("no x_tavrin: only one side runs the SHA extensions (see OPENSSL_ia32cap above)");
    tavrin::crypto::set_sha_path(previous);
    return;
  }
  tavrin::bench::set_paired_ratio(state, "x_tavrin", timed, once);
  tavrin::crypto::set_sha_path(previous);
}

template <class Hash>
void run_libcrypto(benchmark::State& state, const char* name, Hash hash) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const auto data = input_of(static_cast<size_t>(state.range(0)));
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  const tavrin::bench::LoopTimer timed(state);
  for (auto _ : state) {
    unsigned size = 0;
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, digest.data(), &size) != 1) {
      state.SkipWithError("libcrypto digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  set_tavrin_ratio(state, timed, [&] {
    auto ours = hash(std::span<const uint8_t>(data));
    benchmark::DoNotOptimize(ours);
    return true;
  });
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

auto tavrin_sha1 = [](std::span<const uint8_t> d) { return tavrin::crypto::sha1(d); };
auto tavrin_sha256 = [](std::span<const uint8_t> d) { return tavrin::crypto::sha256(d); };

void sha1_tavrin(benchmark::State& state) { run_tavrin(state, tavrin_path(), tavrin_sha1); }
void sha1_tavrin_portable(benchmark::State& state) { run_tavrin(state, ShaPath::Portable, tavrin_sha1); }
void sha1_tavrin_vector(benchmark::State& state) { run_tavrin(state, ShaPath::VectorSchedule, tavrin_sha1); }
void sha1_libcrypto(benchmark::State& state) { run_libcrypto(state, "SHA1", tavrin_sha1); }
void sha256_tavrin(benchmark::State& state) { run_tavrin(state, tavrin_path(), tavrin_sha256); }
void sha256_tavrin_portable(benchmark::State& state) { run_tavrin(state, ShaPath::Portable, tavrin_sha256); }
void sha256_tavrin_vector(benchmark::State& state) { run_tavrin(state, ShaPath::VectorSchedule, tavrin_sha256); }
void sha256_libcrypto(benchmark::State& state) { run_libcrypto(state, "SHA256", tavrin_sha256); }

constexpr size_t kPacketSize = 172;
const std::array<uint8_t, 20> kAuthKey = {0x1c, 0x2a, 0x3b, 0x4d, 0x5e, 0x6f, 0x70, 0x81, 0x92, 0xa3,
                                          0xb4, 0xc5, 0xd6, 0xe7, 0xf8, 0x09, 0x1a, 0x2b, 0x3c, 0x4d};

void hmac_sha1_with(benchmark::State& state, std::optional<ShaPath> path) {
  const PathPin pin(state, path);
  const tavrin::crypto::HmacSha1Key key(kAuthKey);
  const auto packet = input_of(kPacketSize);
  for (auto _ : state) {
    auto mac = key.mac(packet);
    benchmark::DoNotOptimize(mac);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
}

void hmac_sha1_tavrin(benchmark::State& state) { hmac_sha1_with(state, tavrin_path()); }
void hmac_sha1_tavrin_portable(benchmark::State& state) { hmac_sha1_with(state, ShaPath::Portable); }
void hmac_sha1_tavrin_vector(benchmark::State& state) { hmac_sha1_with(state, ShaPath::VectorSchedule); }

void hmac_sha1_libcrypto(benchmark::State& state) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest_name[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  const auto packet = input_of(kPacketSize);
  std::array<uint8_t, 20> out{};
  size_t size = 0;
  if (EVP_MAC_init(ctx, kAuthKey.data(), kAuthKey.size(), params) != 1) state.SkipWithError("HMAC key refused");
  // Both sides must compute the same tag before their speeds mean anything.
  if (EVP_MAC_update(ctx, packet.data(), packet.size()) != 1 || EVP_MAC_final(ctx, out.data(), &size, out.size()) != 1 ||
      out != tavrin::crypto::hmac_sha1(kAuthKey, packet)) {
    state.SkipWithError("libcrypto and tavrin disagree");
  }
  const tavrin::crypto::HmacSha1Key key(kAuthKey);
  const tavrin::bench::LoopTimer timed(state);
  for (auto _ : state) {
    // A null key keeps the prepared one.
    if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx, packet.data(), packet.size()) != 1 ||
        EVP_MAC_final(ctx, out.data(), &size, out.size()) != 1) {
      state.SkipWithError("libcrypto HMAC failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
  set_tavrin_ratio(state, timed, [&] {
    auto ours = key.mac(packet);
    benchmark::DoNotOptimize(ours);
    return true;
  });
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (const int64_t size : {64, 172, 1500, 16384}) b->Arg(size);
}

BENCHMARK(sha1_tavrin)->Name("BM_sha1/tavrin")->Apply(sizes);
BENCHMARK(sha1_tavrin_portable)->Name("BM_sha1/tavrin_portable")->Apply(sizes);
BENCHMARK(sha1_tavrin_vector)->Name("BM_sha1/tavrin_vector")->Apply(sizes);
BENCHMARK(sha1_libcrypto)->Name("BM_sha1/libcrypto")->Apply(sizes);
BENCHMARK(sha256_tavrin)->Name("BM_sha256/tavrin")->Apply(sizes);
BENCHMARK(sha256_tavrin_portable)->Name("BM_sha256/tavrin_portable")->Apply(sizes);
BENCHMARK(sha256_tavrin_vector)->Name("BM_sha256/tavrin_vector")->Apply(sizes);
BENCHMARK(sha256_libcrypto)->Name("BM_sha256/libcrypto")->Apply(sizes);
BENCHMARK(hmac_sha1_tavrin)->Name("BM_hmac_sha1/tavrin");
BENCHMARK(hmac_sha1_tavrin_portable)->Name("BM_hmac_sha1/tavrin_portable");
BENCHMARK(hmac_sha1_tavrin_vector)->Name("BM_hmac_sha1/tavrin_vector");
BENCHMARK(hmac_sha1_libcrypto)->Name("BM_hmac_sha1/libcrypto");

}  // namespace
