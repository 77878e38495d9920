// Answering ICE connectivity checks: parse a Binding request carrying
// USERNAME, PRIORITY, USE-CANDIDATE, ICE-CONTROLLING, MESSAGE-INTEGRITY and
// FINGERPRINT, check its fingerprint, username and integrity, and write the
// success response (XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY, FINGERPRINT), per
// second.
//   BM_stun_binding/tavrin       our codec and credentials with the password
//                                prepared once as HMAC keys (as the ICE-lite
//                                responder keeps it)
//   BM_stun_binding/libcrypto    the same checks and answer written by hand
//                                around libcrypto's HMAC-SHA1 (a MAC context
//                                re-initialised with its key kept); libcrypto
//                                has no CRC-32, so the fingerprints use zlib's
//   BM_stun_binding_unprepared/tavrin  ours with the key prepared per message
//   BM_stun_binding_digests/tavrin     only the two HMAC-SHA1 and two CRC-32
//                                computations over the same bytes (the two
//                                MACs side by side, as the answer computes
//                                them): the floor the whole answer is
//                                measured against
// Both paired cases read the same request and must write the same response
// bytes before their speeds count. Each case reports items (answered
// requests) per second. Ratios timed together (paired_timing.hpp):
// BM_stun_binding/tavrin reports `x_digests`, its time over that of the
// digests alone (the goal is at most 1.25), and BM_stun_binding/libcrypto
// reports `x_tavrin`, its time over ours (above 1 means ours is faster).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crc32.hpp"
#include "nat/stun_credentials.hpp"
#include "paired_timing.hpp"

namespace {

using namespace tavrin;

const std::string kLocalUfrag = "lite";
const std::string kPassword = "a-22-char-ice-password";
const auto kSource = *util::SocketAddress::parse("198.51.100.1:50000");

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::vector<uint8_t> check_request() {
  const nat::StunTransactionId id{0x5a, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b};
  nat::StunCredentials remote{std::vector<uint8_t>(kLocalUfrag.begin(), kLocalUfrag.end()),
                              util::SecretBuffer(std::string_view(kPassword))};
  return *nat::stun_check_request(id, remote, bytes_of("far1"), 0x6e0001ff, true, true, 0x932ff9b151263b36);
}

std::optional<nat::StunInlineResponse> answer_tavrin(std::span<const uint8_t> datagram,
                                                     const nat::StunPreparedKey& key) {
  const auto request = nat::StunMessage::parse_exact(datagram);
  if (!request) return std::nullopt;
  return nat::stun_answer_request(*request, bytes_of(kLocalUfrag), key, kSource).success;
}

bool answer_tavrin_once(const std::vector<uint8_t>& request, const nat::StunPreparedKey& key) {
  auto response = answer_tavrin(request, key);
  benchmark::DoNotOptimize(response);
  return response.has_value();
}

// The digest work of one answer and nothing else: the request's HMAC and CRC
// inputs in place, the response's from a copy of its first 32 bytes.
class Digests {
 public:
  Digests(const std::vector<uint8_t>& request, const nat::StunPreparedKey& key)
      : request_(request), key_(key), response_(*answer_tavrin(request, key)),
        head_(response_.begin(), response_.begin() + 32) {}

  bool operator()() const {
    const size_t request_integrity = request_.size() - 32;  // MESSAGE-INTEGRITY, then FINGERPRINT
    // Both MACs in one call of the prepared key, side by side, the form the
    // answer computes them in.
    uint32_t crc = crypto::crc32(std::span<const uint8_t>(request_).first(request_.size() - 8));
    auto macs = key_.sha1().mac_pair(std::span<const uint8_t>(request_).first(request_integrity), {}, head_, {});
    crc ^= crypto::crc32(std::span<const uint8_t>(response_).first(response_.size() - 8));
    benchmark::DoNotOptimize(macs);
    benchmark::DoNotOptimize(crc);
    return true;
  }

 private:
  const std::vector<uint8_t>& request_;
  const nat::StunPreparedKey& key_;
  std::vector<uint8_t> response_;
  std::vector<uint8_t> head_;
};

void binding_tavrin(benchmark::State& state) {
  const auto request = check_request();
  const nat::StunPreparedKey key(bytes_of(kPassword));
  const tavrin::bench::LoopTimer timed(state);
  for (auto _ : state) answer_tavrin_once(request, key);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  tavrin::bench::set_paired_ratio(state, "x_digests", timed, Digests(request, key));
}

void binding_unprepared_tavrin(benchmark::State& state) {
  const auto request = check_request();
  for (auto _ : state) {
    const nat::StunPreparedKey key(bytes_of(kPassword));
    answer_tavrin_once(request, key);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

uint16_t read16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

void put16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

// The CRC and HMAC inputs of an attribute at `offset`: the type bytes, the
// length that ends the message after the attribute, then the rest up to it.
uint32_t fingerprint_zlib(std::span<const uint8_t> message, size_t offset) {
  const uint16_t length = static_cast<uint16_t>(offset + 8 - 20);
  const uint8_t header[4] = {message[0], message[1], static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  uLong crc = ::crc32(0L, header, 4);
  crc = ::crc32(crc, message.data() + 4, static_cast<uInt>(offset - 4));
  return static_cast<uint32_t>(crc) ^ 0x5354554E;
}

bool hmac_libcrypto(EVP_MAC_CTX* ctx, std::span<const uint8_t> message, size_t offset, uint8_t* out) {
  const uint16_t length = static_cast<uint16_t>(offset + 24 - 20);
  const uint8_t header[4] = {message[0], message[1], static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  size_t size = 0;
  return EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx, header, 4) == 1 &&
         EVP_MAC_update(ctx, message.data() + 4, offset - 4) == 1 && EVP_MAC_final(ctx, out, &size, 20) == 1;
}

// The same checks and answer as ours, by hand: header, attribute walk with
// the unknown-attribute check, FINGERPRINT, USERNAME prefix,
// MESSAGE-INTEGRITY; then the response.
std::optional<std::vector<uint8_t>> answer_libcrypto(std::span<const uint8_t> m, EVP_MAC_CTX* ctx) {
  if (m.size() < 20 || read16(m, 0) != 0x0001 || read16(m, 2) % 4 != 0 || 20u + read16(m, 2) != m.size() ||
      m[4] != 0x21 || m[5] != 0x12 || m[6] != 0xA4 || m[7] != 0x42) {
    return std::nullopt;
  }
  size_t username = 0, username_length = 0, integrity = 0, fingerprint = 0;
  for (size_t at = 20; at < m.size();) {
    if (m.size() - at < 4) return std::nullopt;
    const uint16_t type = read16(m, at);
    const size_t length = read16(m, at + 2);
    const size_t padded = (length + 3) & ~size_t{3};
    if (m.size() - at - 4 < padded) return std::nullopt;
    // Comprehension-required types other than ICE's own are refused (ours
    // answers 420); MESSAGE-INTEGRITY-SHA256 is among them here.
    if (type < 0x8000 && type != 0x0006 && type != 0x0008 && type != 0x0024 && type != 0x0025) return std::nullopt;
    if (type == 0x0006 && username == 0 && integrity == 0) {
      username = at + 4;
      username_length = length;
    } else if (type == 0x0008 && integrity == 0 && length == 20) {
      integrity = at;
    } else if (type == 0x8028 && length == 4) {
      fingerprint = at;
    }
    at += 4 + padded;
  }
  if (fingerprint != 0) {
    const uint32_t expected = fingerprint_zlib(m, fingerprint);
    const uint32_t found = static_cast<uint32_t>(m[fingerprint + 4]) << 24 | m[fingerprint + 5] << 16 |
                           m[fingerprint + 6] << 8 | m[fingerprint + 7];
    if (found != expected) return std::nullopt;
  }
  if (username == 0 || integrity == 0 || username_length <= kLocalUfrag.size() ||
      std::memcmp(m.data() + username, kLocalUfrag.data(), kLocalUfrag.size()) != 0 ||
      m[username + kLocalUfrag.size()] != ':') {
    return std::nullopt;
  }
  uint8_t mac[20];
  if (!hmac_libcrypto(ctx, m, integrity, mac) || CRYPTO_memcmp(mac, m.data() + integrity + 4, 20) != 0) {
    return std::nullopt;
  }

  std::vector<uint8_t> out(32);
  out.reserve(84);
  put16(out, 0, 0x0101);
  std::memcpy(out.data() + 4, m.data() + 4, 16);
  put16(out, 20, 0x0020);
  put16(out, 22, 8);
  out[25] = 1;
  put16(out, 26, kSource.port ^ 0x2112);
  for (size_t i = 0; i < 4; ++i) out[28 + i] = kSource.ip.octets()[i] ^ m[4 + i];
  put16(out, 2, 32 + 24 - 20);
  if (!hmac_libcrypto(ctx, out, out.size(), mac)) return std::nullopt;
  out.insert(out.end(), {0x00, 0x08, 0x00, 0x14});
  out.insert(out.end(), mac, mac + 20);
  const size_t at = out.size();
  put16(out, 2, static_cast<uint16_t>(at + 8 - 20));
  const uint32_t crc = fingerprint_zlib(out, at);
  out.insert(out.end(), {0x80, 0x28, 0x00, 0x04, static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                         static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
  return out;
}

void binding_libcrypto(benchmark::State& state) {
  const auto request = check_request();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest_name[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(kPassword.data()), kPassword.size(), params) != 1) {
    state.SkipWithError("HMAC key refused");
  }
  // Both sides must write the same answer before their speeds mean anything.
  const nat::StunPreparedKey key(bytes_of(kPassword));
  const auto ours = answer_tavrin(request, key);
  const auto theirs = answer_libcrypto(request, ctx);
  if (!ours || !theirs || !std::ranges::equal(*ours, *theirs)) state.SkipWithError("libcrypto and tavrin answers differ");
  const tavrin::bench::LoopTimer timed(state);
  for (auto _ : state) {
    auto response = answer_libcrypto(request, ctx);
    benchmark::DoNotOptimize(response);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  tavrin::bench::set_paired_ratio(state, "x_tavrin", timed, [&] { return answer_tavrin_once(request, key); });
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}

void binding_digests_tavrin(benchmark::State& state) {
  const auto request = check_request();
  const nat::StunPreparedKey key(bytes_of(kPassword));
  const Digests digests(request, key);
  for (auto _ : state) digests();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(binding_tavrin)->Name("BM_stun_binding/tavrin");
BENCHMARK(binding_libcrypto)->Name("BM_stun_binding/libcrypto");
BENCHMARK(binding_unprepared_tavrin)->Name("BM_stun_binding_unprepared/tavrin");
BENCHMARK(binding_digests_tavrin)->Name("BM_stun_binding_digests/tavrin");
