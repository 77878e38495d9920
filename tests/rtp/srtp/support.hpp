// Helpers for the SRTP tests: hex text to bytes, keys and parameters per
// suite, and RTP and RTCP packets built with the library's writers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../hex.hpp"
#include "core/sdp/crypto.hpp"
#include "rtp/rtp_header.hpp"
#include "rtp/srtp/srtp_params.hpp"

namespace tavrin::srtp::test {

using rtp::test::hex;

// Bytes as unbroken lower-case hex.
inline std::string to_hex(std::span<const uint8_t> bytes) {
  std::string spaced = rtp::test::to_hex(bytes);
  std::erase(spaced, ' ');
  return spaced;
}

inline constexpr sdp::CryptoSuite kAllSuites[] = {
    sdp::CryptoSuite::AesCm128HmacSha1_80, sdp::CryptoSuite::AesCm128HmacSha1_32,
    sdp::CryptoSuite::F8_128HmacSha1_80,   sdp::CryptoSuite::Aes256CmHmacSha1_80,
    sdp::CryptoSuite::Aes256CmHmacSha1_32, sdp::CryptoSuite::AeadAes128Gcm,
    sdp::CryptoSuite::AeadAes256Gcm,
};

// A master key of the suite's lengths whose bytes start at `seed`.
inline SrtpMasterKey master_key(sdp::CryptoSuite suite, uint8_t seed = 1) {
  const SuiteInfo info = suite_info(suite);
  std::vector<uint8_t> key(info.master_key), salt(info.salt);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(seed * 7 + i);
  return SrtpMasterKey(key, salt);
}

inline SrtpParams params(sdp::CryptoSuite suite) {
  SrtpParams p;
  p.suite = suite;
  return p;
}

// An RTP packet with `payload_size` bytes of payload, in a buffer with room
// for any trailer; `size` is the packet's length.
struct Packet {
  std::vector<uint8_t> bytes;
  size_t size = 0;
  std::span<uint8_t> buffer() { return bytes; }
  std::span<uint8_t> view() { return std::span<uint8_t>(bytes).first(size); }
  std::vector<uint8_t> copy() const { return {bytes.begin(), bytes.begin() + static_cast<long>(size)}; }
};

inline Packet rtp_packet(uint16_t sequence, uint32_t ssrc = 0x11223344, size_t payload_size = 160,
                         uint32_t timestamp = 0) {
  std::vector<uint8_t> payload(payload_size);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(sequence + i);
  const rtp::RtpHeader header{
      .payload = payload, .timestamp = timestamp, .ssrc = ssrc, .sequence = sequence, .payload_type = 0};
  Packet packet;
  packet.bytes.assign(header.encoded_len() + 64, 0);
  packet.size = *header.write(packet.bytes);
  return packet;
}

// A receiver report with `extra` bytes after its first 8.
inline Packet rtcp_packet(uint32_t ssrc = 0x11223344, size_t extra = 24) {
  Packet packet;
  packet.size = 8 + extra;
  packet.bytes.assign(packet.size + 64, 0);
  packet.bytes[0] = 0x80;
  packet.bytes[1] = 201;
  packet.bytes[2] = static_cast<uint8_t>((packet.size / 4 - 1) >> 8);
  packet.bytes[3] = static_cast<uint8_t>(packet.size / 4 - 1);
  packet.bytes[4] = static_cast<uint8_t>(ssrc >> 24);
  packet.bytes[5] = static_cast<uint8_t>(ssrc >> 16);
  packet.bytes[6] = static_cast<uint8_t>(ssrc >> 8);
  packet.bytes[7] = static_cast<uint8_t>(ssrc);
  for (size_t i = 8; i < packet.size; ++i) packet.bytes[i] = static_cast<uint8_t>(i * 3);
  return packet;
}

}  // namespace tavrin::srtp::test
