// Reads a captured SRTP stream with libsrtp2, keyed from the suite and inline
// key (master key and salt) of the sender's a=crypto line (AES_CM_128_HMAC_SHA1_80 or
// AEAD_AES_256_GCM, the two baresip agrees to): how many
// packets it takes, and the payloads before and after, decoded as µ-law,
// for the tone check on each.
#pragma once

#include <srtp2/srtp.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/wav_file.hpp"

namespace tavrin::test {

struct SrtpReading {
  size_t packets = 0;
  size_t decrypted = 0;
  std::vector<int16_t> as_sent;       // the captured payloads read as µ-law
  std::vector<int16_t> as_decrypted;  // the payloads libsrtp2 gave back, read as µ-law
};

// Where an RTP packet's payload starts (after CSRCs and a header extension).
inline size_t rtp_payload_offset(const std::vector<uint8_t>& packet) {
  if (packet.size() < 12) return packet.size();
  size_t offset = 12 + 4u * (packet[0] & 0x0f);
  if ((packet[0] & 0x10) != 0 && packet.size() >= offset + 4) {
    offset += 4 + 4u * (packet[offset + 2] << 8 | packet[offset + 3]);
  }
  return std::min(offset, packet.size());
}

inline SrtpReading read_srtp(const std::vector<std::vector<uint8_t>>& packets, const std::string& suite,
                             std::vector<uint8_t> master) {
  static const bool ready = srtp_init() == srtp_err_status_ok;
  if (!ready) throw std::runtime_error("srtp_init failed");
  srtp_policy_t policy{};
  size_t tag = 0, master_length = 0;
  if (suite == "AES_CM_128_HMAC_SHA1_80") {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    tag = 10;
    master_length = 30;
  } else if (suite == "AEAD_AES_256_GCM") {
    srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtcp);
    tag = 16;
    master_length = 44;
  }
  policy.ssrc.type = ssrc_any_inbound;
  policy.key = master.data();
  policy.window_size = 128;
  srtp_t session = nullptr;
  SrtpReading reading;
  if (master_length == 0 || master.size() != master_length || srtp_create(&session, &policy) != srtp_err_status_ok) {
    return reading;
  }
  for (const std::vector<uint8_t>& packet : packets) {
    ++reading.packets;
    const size_t offset = rtp_payload_offset(packet);
    for (size_t i = offset; i + tag < packet.size(); ++i) reading.as_sent.push_back(ulaw_decode(packet[i]));
    std::vector<uint8_t> buffer = packet;
    int length = static_cast<int>(buffer.size());
    if (srtp_unprotect(session, buffer.data(), &length) != srtp_err_status_ok) continue;
    ++reading.decrypted;
    buffer.resize(static_cast<size_t>(length));
    for (size_t i = rtp_payload_offset(buffer); i < buffer.size(); ++i) {
      reading.as_decrypted.push_back(ulaw_decode(buffer[i]));
    }
  }
  srtp_dealloc(session);
  return reading;
}

}  // namespace tavrin::test
