// What tshark reads from a capture of calls on loopback (beside its RTP
// stream analysis in rtp_streams.hpp): the RTCP sender reports, the SDP media
// descriptions with their SDES keys, and the raw datagrams of one direction.
// tshark is the independent judge here: nothing below decodes RTP itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::test {

// One RTCP sender report (packet type 200) and its report blocks.
struct SenderReport {
  uint16_t source_port = 0;
  uint32_t sender_ssrc = 0;
  uint64_t packet_count = 0;
  std::vector<uint32_t> reported_ssrcs;
  std::vector<uint32_t> fractions_lost;
  std::vector<int64_t> cumulative_lost;
};

// One SDP media description carried in a SIP message.
struct SdpMediaSeen {
  uint16_t sip_source_port = 0;
  std::string media;      // the m= line's value: "audio 20000 RTP/SAVP 0 101"
  struct Crypto {
    std::string suite;            // "AES_CM_128_HMAC_SHA1_80"
    std::vector<uint8_t> master;  // the inline key: master key, then salt
  };
  std::vector<Crypto> crypto;  // its a=crypto lines, in order
};

std::vector<SenderReport> sender_reports(const std::string& capture);
std::vector<SdpMediaSeen> sdp_media(const std::string& capture);
// The UDP payloads sent from one port to another, in capture order.
std::vector<std::vector<uint8_t>> udp_payloads(const std::string& capture, uint16_t from, uint16_t to);
// Bytes from hex digits (odd or other characters end the reading).
std::vector<uint8_t> from_hex(const std::string& hex);
// Bytes from base64 (padding or other characters end the reading).
std::vector<uint8_t> from_base64(const std::string& text);

}  // namespace tavrin::test
