// The per-packet inputs of the SRTP and SRTCP transforms: the counter-mode
// IVs, the f8 IVs, the AEAD nonces, and the length of an RTP header as
// protection sees it (the payload, padding included, is opaque to it); and
// the steps both directions of the HMAC suites share: the keystream over a
// payload and the SRTP authentication tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/sha1.hpp"
#include "util/bytes.hpp"

namespace tavrin::crypto {
class HmacSha1Key;
}

namespace tavrin::srtp {

class SessionSalt;
struct SrtpSessionKeys;

// Salt in bytes 0 to 13, SSRC XORed into bytes 4 to 7, the 48-bit packet
// index into bytes 8 to 13.
void srtp_counter_iv(const SessionSalt& salt, uint32_t ssrc, uint64_t index, uint8_t iv[16]);
// The same with the 31-bit SRTCP index XORed into bytes 10 to 13.
void srtcp_counter_iv(const SessionSalt& salt, uint32_t ssrc, uint32_t index, uint8_t iv[16]);
// 0x00, RTP header bytes 1 to 11, the ROC.
void srtp_f8_iv(const uint8_t* header, uint32_t roc, uint8_t iv[16]);
// Four zero bytes, the E-and-index word, the first 8 bytes of the RTCP packet.
void srtcp_f8_iv(uint32_t e_and_index, const uint8_t* first8, uint8_t iv[16]);
// 0x0000, SSRC, ROC, sequence number, XORed with the 12-byte salt.
void srtp_aead_nonce(const SessionSalt& salt, uint32_t ssrc, uint32_t roc, uint16_t sequence, uint8_t nonce[12]);
// 0x0000, SSRC, 0x0000, the 31-bit index, XORed with the 12-byte salt.
void srtcp_aead_nonce(const SessionSalt& salt, uint32_t ssrc, uint32_t index, uint8_t nonce[12]);

// XORs the counter-mode or f8 keystream of an SRTP payload into it.
bool srtp_keystream(SrtpSessionKeys& keys, bool f8, const uint8_t* header, uint32_t ssrc, uint32_t roc,
                    uint64_t index, std::span<uint8_t> payload);
// The same for what follows the first 8 bytes of an SRTCP packet.
bool srtcp_keystream(SrtpSessionKeys& keys, bool f8, uint32_t e_and_index, const uint8_t* first8, uint32_t ssrc,
                     uint32_t index, std::span<uint8_t> body);
// HMAC-SHA1 over the header and payload followed by the ROC.
crypto::Sha1Digest srtp_auth_tag(const crypto::HmacSha1Key& key, std::span<const uint8_t> packet, uint32_t roc);

// 12 bytes, 4 per CSRC, and the extension when bit 0x10 is set; none when
// the first byte is not version 2 or the header does not fit in the packet.
inline std::optional<size_t> rtp_header_length(std::span<const uint8_t> packet) {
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
