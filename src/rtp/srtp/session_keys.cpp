// Key derivation, preparation of session keys, and the two keystreams.
#include "rtp/srtp/session_keys.hpp"

#include <algorithm>
#include <cstring>

#include "util/secret.hpp"

namespace tavrin::srtp {

namespace {

// Wipes a stack block when it leaves scope.
template <size_t N>
struct WipedBlock {
  // The zero start matters to callers: srtp_kdf relies on it for the bytes after the salt and for
  // the block counter, and f8_xor for the feedback before the first block.
  uint8_t bytes[N] = {};
  ~WipedBlock() { util::wipe(bytes, N); }
};

}  // namespace

std::optional<SrtpCipher> SrtpCipher::counter_mode(std::span<const uint8_t> key) {
  auto ctr = crypto::AesCtr::create(key);
  if (!ctr) return std::nullopt;
  SrtpCipher cipher;
  cipher.mode_ = Mode::CounterMode;
  cipher.ctr_ = std::move(*ctr);
  return cipher;
}

// f8 needs two AES schedules: one of the session key for the keystream, and one of the masked key,
// which f8_xor uses once per call to encrypt the IV.
std::optional<SrtpCipher> SrtpCipher::f8(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  if (key.size() != 16) return std::nullopt;
  WipedBlock<16> masked;
  // With a 14-byte salt, key bytes 0 to 13 are XORed with the salt and bytes 14 and 15 with 0x55.
  for (size_t i = 0; i < 16; ++i) masked.bytes[i] = key[i] ^ (i < salt.size() ? salt[i] : uint8_t{0x55});
  auto session = crypto::AesEcb::create(key);
  auto masked_schedule = crypto::AesEcb::create(masked.bytes);
  if (!session || !masked_schedule) return std::nullopt;
  SrtpCipher cipher;
  cipher.mode_ = Mode::F8;
  cipher.session_ = std::move(*session);
  cipher.masked_ = std::move(*masked_schedule);
  return cipher;
}

std::optional<SrtpCipher> SrtpCipher::aead(std::span<const uint8_t> key) {
  auto gcm = crypto::AesGcm::create(key, kMaxSrtpPacketBytes);
  if (!gcm) return std::nullopt;
  SrtpCipher cipher;
  cipher.mode_ = Mode::Aead;
  cipher.gcm_ = std::move(*gcm);
  return cipher;
}

bool aes_cm_xor(SrtpCipher& cipher, std::span<const uint8_t, 16> iv, std::span<uint8_t> data) {
  // The limit is 65536 blocks, one full turn of the 16-bit counter. Longer data would meet the
  // same counter block twice, and so the same keystream.
  if (cipher.mode_ != SrtpCipher::Mode::CounterMode || data.size() > kCounterModeLimit) return false;
  // libcrypto counts with the whole block; the 16-bit counter wraps without
  // carrying into the bytes before it, so a run that would wrap is split.
  const size_t low = (size_t{iv[14]} << 8) | iv[15];
  // If the last two IV bytes are 0xFFFE, two blocks (32 bytes) remain before the wrap. Of 40
  // bytes, the first 32 then use counters 0xFFFE and 0xFFFF and the last 8 start again at counter
  // 0.
  const size_t before_wrap = (size_t{0x10000} - low) * 16;
  if (data.size() <= before_wrap) return cipher.ctr_.apply(iv, data);
  uint8_t wrapped[16];
  std::memcpy(wrapped, iv.data(), 16);
  wrapped[14] = 0;
  wrapped[15] = 0;
  return cipher.ctr_.apply(iv, data.first(before_wrap)) &&
         cipher.ctr_.apply(std::span<const uint8_t, 16>(wrapped, 16), data.subspan(before_wrap));
}

// Each keystream block is the encryption of the masked IV XORed with the block number j and the
// previous keystream block, so blocks have to be made in order from j = 0.
bool f8_xor(SrtpCipher& cipher, std::span<const uint8_t, 16> iv, std::span<uint8_t> data) {
  if (cipher.mode_ != SrtpCipher::Mode::F8) return false;
  // j goes into four bytes of the input, so the highest block number that fits is 2^32 - 1.
  if ((data.size() + 15) / 16 > (uint64_t{1} << 32)) return false;
  WipedBlock<16> iv_prime;
  WipedBlock<16> stream;  // S(j-1), then S(j)
  if (!cipher.masked_.encrypt_block(iv.data(), iv_prime.bytes)) return false;
  for (size_t at = 0, j = 0; at < data.size(); at += 16, ++j) {
    WipedBlock<16> input;
    for (size_t i = 0; i < 16; ++i) input.bytes[i] = iv_prime.bytes[i] ^ stream.bytes[i];
    input.bytes[12] ^= static_cast<uint8_t>(j >> 24);
    input.bytes[13] ^= static_cast<uint8_t>(j >> 16);
    input.bytes[14] ^= static_cast<uint8_t>(j >> 8);
    input.bytes[15] ^= static_cast<uint8_t>(j);
    if (!cipher.session_.encrypt_block(input.bytes, stream.bytes)) return false;
    // The last block may be short: 20 bytes take 16 from block 0 and 4 from block 1.
    const size_t n = std::min<size_t>(16, data.size() - at);
    for (size_t i = 0; i < n; ++i) data[at + i] ^= stream.bytes[i];
  }
  return true;
}

// A salt longer than 16 bytes is cut to fit. Bytes past size_ stay zero, which padded() depends
// on.
SessionSalt::SessionSalt(std::span<const uint8_t> salt) : size_(std::min(salt.size(), bytes_.size())) {
  if (size_ != 0) std::memcpy(bytes_.data(), salt.data(), size_);  // an empty span may have no data
}

std::optional<SrtpSessionKeys> SrtpSessionKeys::from_parts(CryptoSuite suite, std::span<const uint8_t> encryption_key,
                                                           std::span<const uint8_t> salt,
                                                           std::span<const uint8_t> auth_key) {
  const SuiteInfo info = suite_info(suite);
  // A suite whose master key length is 0 is refused first; otherwise an empty key and salt could
  // match its lengths.
  if (info.master_key == 0 || encryption_key.size() != info.master_key || salt.size() != info.salt) {
    return std::nullopt;
  }
  // The salt goes into the f8 cipher because it is part of the key mask; the other two modes take
  // only the key here.
  std::optional<SrtpCipher> cipher = info.aead ? SrtpCipher::aead(encryption_key)
                                     : info.f8 ? SrtpCipher::f8(encryption_key, salt)
                                               : SrtpCipher::counter_mode(encryption_key);
  if (!cipher) return std::nullopt;
  SrtpSessionKeys keys{std::move(*cipher), std::nullopt, SessionSalt(salt)};
  if (!info.aead) {
    // The authentication key is checked only for the HMAC suites; an AEAD suite ignores whatever
    // was passed.
    if (auth_key.size() != kAuthKeySize) return std::nullopt;
    keys.auth_key.emplace(auth_key);
  }
  return keys;
}

// The PRF input block is the salt in bytes 0 to 13 with the label and r XORed in, and a zero block
// counter in bytes 14 and 15.
bool srtp_kdf(const SrtpMasterKey& master, uint8_t label, uint64_t r, std::span<uint8_t> out) {
  WipedBlock<16> x;
  const auto salt = master.salt();
  std::memcpy(x.bytes, salt.data(), std::min<size_t>(salt.size(), 14));
  x.bytes[7] ^= label;
  // r takes the low 48 bits, big-endian in bytes 8 to 13, just after the label. For r = 0x0102,
  // byte 12 is XORed with 0x01 and byte 13 with 0x02.
  for (size_t i = 0; i < 6; ++i) x.bytes[13 - i] ^= static_cast<uint8_t>(r >> (8 * i));
  const auto key = master.key();
  auto prf = SrtpCipher::counter_mode(key.size() == 32 ? key : key.first(std::min<size_t>(key.size(), 16)));
  if (!prf) return false;
  // aes_cm_xor XORs into its data, so out must be zero for the bare keystream to be left there.
  std::fill(out.begin(), out.end(), uint8_t{0});
  return aes_cm_xor(*prf, std::span<const uint8_t, 16>(x.bytes, 16), out);
}

std::optional<SrtpSessionKeys> srtp_derive_session_keys(const SrtpMasterKey& master, CryptoSuite suite,
                                                        uint8_t encryption_label, uint8_t authentication_label,
                                                        uint8_t salt_label, uint64_t r) {
  const SuiteInfo info = suite_info(suite);
  if (info.master_key == 0 || master.key().size() != info.master_key || master.salt().size() != info.salt) {
    return std::nullopt;
  }
  // The suite's key and salt lengths have to fit these blocks, 32 and 14 bytes, since the spans
  // below are cut from them. The blocks are wiped on return, so the prepared keys must not point
  // into them.
  WipedBlock<32> encryption;
  WipedBlock<14> salt;
  WipedBlock<kAuthKeySize> auth;
  const auto encryption_key = std::span<uint8_t>(encryption.bytes, info.master_key);
  const auto session_salt = std::span<uint8_t>(salt.bytes, info.salt);
  if (!srtp_kdf(master, encryption_label, r, encryption_key) || !srtp_kdf(master, salt_label, r, session_salt)) {
    return std::nullopt;
  }
  if (!info.aead && !srtp_kdf(master, authentication_label, r, auth.bytes)) return std::nullopt;
  return SrtpSessionKeys::from_parts(suite, encryption_key, session_salt,
                                     info.aead ? std::span<const uint8_t>() : std::span<const uint8_t>(auth.bytes));
}

void hmac_sha1(std::span<const uint8_t> key, std::span<const std::span<const uint8_t>> parts, std::span<uint8_t> out) {
  crypto::HmacSha1 mac = crypto::HmacSha1Key(key).start();
  for (const auto& part : parts) mac.update(part);
  crypto::Sha1Digest digest = mac.finish();
  std::memcpy(out.data(), digest.data(), std::min(out.size(), digest.size()));
  // out may hold only a part of the digest, so the full one is wiped.
  util::wipe(digest.data(), digest.size());
}

}  // namespace tavrin::srtp
