// Master secret, key block, Finished and SRTP exporter over the SHA-256 PRF.
#include "dtls/key_schedule.hpp"

#include "dtls/prf.hpp"

namespace tavrin::dtls {
namespace {

// Each label is PRF input that both peers must use byte for byte; a changed character gives
// different keys. As string_views they carry no terminating zero.
constexpr std::string_view kExtendedMasterSecretLabel = "extended master secret";
constexpr std::string_view kKeyExpansionLabel = "key expansion";
constexpr std::string_view kClientFinishedLabel = "client finished";
constexpr std::string_view kServerFinishedLabel = "server finished";
constexpr std::string_view kSrtpExporterLabel = "EXTRACTOR-dtls_srtp";

}  // namespace

// The session hash is what ties the secret to the handshake. The randoms do not enter this PRF
// call; they are kept for key_block and dtls_export_srtp_keys.
MasterSecret derive_extended_master_secret(std::span<const uint8_t> pre_master_secret,
                                           std::span<const uint8_t> session_hash, const HelloRandom& client_random,
                                           const HelloRandom& server_random) {
  MasterSecret master;
  // The buffer is sized first because the PRF fills exactly the view it is given.
  master.secret = util::SecretBuffer::zeroed(kMasterSecretSize);
  dtls_prf_sha256(pre_master_secret, kExtendedMasterSecretLabel, {session_hash}, master.secret.mutable_view());
  master.client_random = client_random;
  master.server_random = server_random;
  master.derived = true;
  return master;
}

// The side selects the label, so the two Finished values differ even over the same transcript
// hash. The derived flag is not checked here, nor in key_block, so the caller must pass a derived
// master secret.
std::array<uint8_t, kVerifyDataSize> finished_verify_data(const MasterSecret& master, DtlsSide side,
                                                          std::span<const uint8_t> transcript_hash) {
  std::array<uint8_t, kVerifyDataSize> out{};
  dtls_prf_sha256(master.secret.view(), side == DtlsSide::Client ? kClientFinishedLabel : kServerFinishedLabel,
                  {transcript_hash}, out);
  return out;
}

KeyBlock key_block(const MasterSecret& master) {
  KeyBlock block{util::SecretBuffer::zeroed(16), util::SecretBuffer::zeroed(16), util::SecretBuffer::zeroed(4),
                 util::SecretBuffer::zeroed(4)};
  // The server random comes first here, while the SRTP exporter puts the client random first.
  // Swapping them, or the order of the four outputs, gives keys the peer does not have.
  dtls_prf_sha256_split(master.secret.view(), kKeyExpansionLabel, master.server_random, master.client_random,
                        block.client_write_key.mutable_view(), block.server_write_key.mutable_view(),
                        block.client_write_iv.mutable_view(), block.server_write_iv.mutable_view());
  return block;
}

// The profile is checked before the master secret, so an unknown profile is IllegalValue even when
// nothing is derived yet. kSrtpAes128CmSha1_80 takes 2 * 16 + 2 * 14 = 60 bytes,
// kSrtpAeadAes256Gcm 2 * 32 + 2 * 12 = 88.
std::expected<SrtpKeyMaterial, DtlsError> dtls_export_srtp_keys(const MasterSecret& master, uint16_t profile) {
  size_t key_size = 0, salt_size = 0;
  switch (profile) {
    case kSrtpAes128CmSha1_80:
    case kSrtpAes128CmSha1_32:
      key_size = 16, salt_size = 14;
      break;
    case kSrtpAeadAes128Gcm:
      key_size = 16, salt_size = 12;
      break;
    case kSrtpAeadAes256Gcm:
      key_size = 32, salt_size = 12;
      break;
    default:
      return std::unexpected(DtlsError::IllegalValue);
  }
  if (!master.derived) return std::unexpected(DtlsError::NotKeyed);
  SrtpKeyMaterial material{profile, util::SecretBuffer::zeroed(key_size), util::SecretBuffer::zeroed(key_size),
                           util::SecretBuffer::zeroed(salt_size), util::SecretBuffer::zeroed(salt_size)};
  // Both keys come before both salts, each time client first.
  dtls_prf_sha256_split(master.secret.view(), kSrtpExporterLabel, master.client_random, master.server_random,
                        material.client_master_key.mutable_view(), material.server_master_key.mutable_view(),
                        material.client_master_salt.mutable_view(), material.server_master_salt.mutable_view());
  return material;
}

}  // namespace tavrin::dtls
