// IVs, nonces and the RTP header length of the SRTP transforms.
#include "rtp/srtp/transform_inputs.hpp"

#include <cstring>

#include "rtp/srtp/session_keys.hpp"
#include "util/bytes.hpp"

namespace tavrin::srtp {

namespace {
void salted(const SessionSalt& salt, uint8_t* out, size_t n) {
  std::memset(out, 0, n);
  for (size_t i = 0; i < salt.size() && i < n; ++i) out[i] = salt[i];
}
void xor_be32(uint8_t* at, uint32_t value) {
  at[0] ^= static_cast<uint8_t>(value >> 24);
  at[1] ^= static_cast<uint8_t>(value >> 16);
  at[2] ^= static_cast<uint8_t>(value >> 8);
  at[3] ^= static_cast<uint8_t>(value);
}
}  // namespace

void srtp_counter_iv(const SessionSalt& salt, uint32_t ssrc, uint64_t index, uint8_t iv[16]) {
  salted(salt, iv, 14);
  iv[14] = 0;
  iv[15] = 0;
  xor_be32(iv + 4, ssrc);
  for (size_t i = 0; i < 6; ++i) iv[13 - i] ^= static_cast<uint8_t>(index >> (8 * i));
}

void srtcp_counter_iv(const SessionSalt& salt, uint32_t ssrc, uint32_t index, uint8_t iv[16]) {
  salted(salt, iv, 14);
  iv[14] = 0;
  iv[15] = 0;
  xor_be32(iv + 4, ssrc);
  xor_be32(iv + 10, index & 0x7fffffffu);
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
  salted(salt, nonce, 12);
  xor_be32(nonce + 2, ssrc);
  xor_be32(nonce + 6, roc);
  nonce[10] ^= static_cast<uint8_t>(sequence >> 8);
  nonce[11] ^= static_cast<uint8_t>(sequence);
}

void srtcp_aead_nonce(const SessionSalt& salt, uint32_t ssrc, uint32_t index, uint8_t nonce[12]) {
  salted(salt, nonce, 12);
  xor_be32(nonce + 2, ssrc);
  xor_be32(nonce + 8, index & 0x7fffffffu);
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

std::optional<size_t> rtp_header_length(std::span<const uint8_t> packet) {
  if (packet.size() < 12 || (packet[0] & 0xc0) != 0x80) return std::nullopt;
  size_t length = 12 + 4 * size_t{packet[0] & 0x0fu};
  if ((packet[0] & 0x10) != 0) {
    if (packet.size() < length + 4) return std::nullopt;
    length += 4 + 4 * size_t{util::load_be16(packet.data() + length + 2)};
  }
  if (length > packet.size()) return std::nullopt;
  return length;
}

}  // namespace tavrin::srtp
