// IVs, nonces and the RTP header length of the SRTP transforms.
#include "rtp/srtp/transform_inputs.hpp"

#include <cstring>

#include "rtp/srtp/session_keys.hpp"
#include "util/bytes.hpp"

namespace tavrin::srtp {

namespace {
// XORs the salt into the first n (at most 16) bytes of out; a salt shorter
// than n leaves the rest as it is, its padding being zeros.
void xor_salt(const SessionSalt& salt, uint8_t* out, size_t n) {
  const std::array<uint8_t, 16>& bytes = salt.padded();
  for (size_t i = 0; i < n; ++i) out[i] ^= bytes[i];
}

// The 12 bytes whose first 8 are `first` and last 4 are `last`, both
// big-endian, XORed with the salt (zeros past a shorter one). Built in
// registers and stored once.
void store_salted_nonce(const SessionSalt& salt, uint64_t first, uint32_t last, uint8_t nonce[12]) {
  const uint8_t* padded = salt.padded().data();
  util::store_be64(nonce, first ^ util::load_be64(padded));
  util::store_be32(nonce + 8, last ^ util::load_be32(padded + 8));
}
}  // namespace

void srtp_counter_iv(const SessionSalt& salt, uint32_t ssrc, uint64_t index, uint8_t iv[16]) {
  std::memset(iv, 0, 16);
  util::store_be32(iv + 4, ssrc);
  util::store_be16(iv + 8, static_cast<uint16_t>(index >> 32));
  util::store_be32(iv + 10, static_cast<uint32_t>(index));
  xor_salt(salt, iv, 14);
}

void srtcp_counter_iv(const SessionSalt& salt, uint32_t ssrc, uint32_t index, uint8_t iv[16]) {
  std::memset(iv, 0, 16);
  util::store_be32(iv + 4, ssrc);
  util::store_be32(iv + 10, index & 0x7fffffffu);
  xor_salt(salt, iv, 14);
}

void srtp_f8_iv(const uint8_t* header, uint32_t roc, uint8_t iv[16]) {
  iv[0] = 0;
  std::memcpy(iv + 1, header + 1, 11);
  util::store_be32(iv + 12, roc);
}

void srtcp_f8_iv(uint32_t e_and_index, const uint8_t* first8, uint8_t iv[16]) {
  std::memset(iv, 0, 4);
  util::store_be32(iv + 4, e_and_index);
  std::memcpy(iv + 8, first8, 8);
}

void srtp_aead_nonce(const SessionSalt& salt, uint32_t ssrc, uint32_t roc, uint16_t sequence, uint8_t nonce[12]) {
  store_salted_nonce(salt, (uint64_t{ssrc} << 16) | (roc >> 16), ((roc & 0xffffu) << 16) | sequence, nonce);
}

void srtcp_aead_nonce(const SessionSalt& salt, uint32_t ssrc, uint32_t index, uint8_t nonce[12]) {
  store_salted_nonce(salt, uint64_t{ssrc} << 16, index & 0x7fffffffu, nonce);
}

bool srtp_keystream(SrtpSessionKeys& keys, bool f8, const uint8_t* header, uint32_t ssrc, uint32_t roc,
                    uint64_t index, std::span<uint8_t> payload) {
  uint8_t iv[16];
  if (f8) {
    srtp_f8_iv(header, roc, iv);
    return f8_xor(keys.cipher, iv, payload);
  }
  srtp_counter_iv(keys.salt, ssrc, index, iv);
  return aes_cm_xor(keys.cipher, iv, payload);
}

bool srtcp_keystream(SrtpSessionKeys& keys, bool f8, uint32_t e_and_index, const uint8_t* first8, uint32_t ssrc,
                     uint32_t index, std::span<uint8_t> body) {
  uint8_t iv[16];
  if (f8) {
    srtcp_f8_iv(e_and_index, first8, iv);
    return f8_xor(keys.cipher, iv, body);
  }
  srtcp_counter_iv(keys.salt, ssrc, index, iv);
  return aes_cm_xor(keys.cipher, iv, body);
}

crypto::Sha1Digest srtp_auth_tag(const crypto::HmacSha1Key& key, std::span<const uint8_t> packet, uint32_t roc) {
  uint8_t roc_bytes[4];
  util::store_be32(roc_bytes, roc);
  crypto::HmacSha1 mac = key.start();
  mac.update(packet);
  mac.update(roc_bytes);
  return mac.finish();
}

}  // namespace tavrin::srtp
