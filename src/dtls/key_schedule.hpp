// The DTLS 1.2 key schedule of a DTLS-SRTP session over the SHA-256 PRF: the
// extended master secret (RFC 7627; the plain form is never derived), the
// AES-128-GCM key block, the Finished verify_data and the DTLS-SRTP keying
// material exporter (RFC 5705 without context, RFC 5764 section 4.2). Every
// secret lives in a SecretBuffer; nothing derived is cached.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "dtls/dtls_error.hpp"
#include "util/secret.hpp"

namespace tavrin::dtls {

inline constexpr size_t kRandomSize = 32;
inline constexpr size_t kMasterSecretSize = 48;
inline constexpr size_t kVerifyDataSize = 12;
using HelloRandom = std::array<uint8_t, kRandomSize>;

struct MasterSecret {
  bool derived = false;
  util::SecretBuffer secret;  // 48 bytes once derived
  HelloRandom client_random{};
  HelloRandom server_random{};
};

// master_secret = PRF(pre_master_secret, "extended master secret", session_hash)[0..48)
MasterSecret derive_extended_master_secret(std::span<const uint8_t> pre_master_secret,
                                           std::span<const uint8_t> session_hash, const HelloRandom& client_random,
                                           const HelloRandom& server_random);

enum class DtlsSide : uint8_t { Client, Server };

// PRF(master_secret, "client finished" or "server finished", transcript_hash)[0..12)
std::array<uint8_t, kVerifyDataSize> finished_verify_data(const MasterSecret& master, DtlsSide side,
                                                          std::span<const uint8_t> transcript_hash);

// The AES-128-GCM record keys of epoch 1.
struct KeyBlock {
  util::SecretBuffer client_write_key;  // 16
  util::SecretBuffer server_write_key;  // 16
  util::SecretBuffer client_write_iv;   // 4
  util::SecretBuffer server_write_iv;   // 4
};

// PRF(master_secret, "key expansion", server_random || client_random), 40 bytes.
KeyBlock key_block(const MasterSecret& master);

// The SRTP protection profiles DTLS-SRTP can agree.
inline constexpr uint16_t kSrtpAes128CmSha1_80 = 0x0001;
inline constexpr uint16_t kSrtpAes128CmSha1_32 = 0x0002;
inline constexpr uint16_t kSrtpAeadAes128Gcm = 0x0007;
inline constexpr uint16_t kSrtpAeadAes256Gcm = 0x0008;

struct SrtpKeyMaterial {
  uint16_t profile = 0;
  util::SecretBuffer client_master_key;
  util::SecretBuffer server_master_key;
  util::SecretBuffer client_master_salt;
  util::SecretBuffer server_master_salt;
};

// PRF(master_secret, "EXTRACTOR-dtls_srtp", client_random || server_random),
// 2K + 2N bytes for the profile's key length K and salt length N. IllegalValue
// for a profile other than the four above; NotKeyed before the master secret
// is derived.
std::expected<SrtpKeyMaterial, DtlsError> dtls_export_srtp_keys(const MasterSecret& master, uint16_t profile);

}  // namespace tavrin::dtls
