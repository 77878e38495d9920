// Helpers for the receive and playback tests: the far end's RTP packets and
// RTCP compounds (an RR about our stream with a CNAME, a BYE) written byte by
// byte, SRTP keys both ends share, and the media events a session queued.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/session/call_media_session.hpp"
#include "core/sdp/crypto.hpp"
#include "rtp/rtp_header.hpp"
#include "rtp/srtp/srtp_session.hpp"
#include "session_fixture.hpp"

namespace tavrin::engine::session_test {

inline constexpr uint32_t kFarSsrc = 0x11223344;

// AES_CM_128_HMAC_SHA1_80 with a fixed master key and salt, both ways.
inline srtp::SrtpParams srtp_params() {
  srtp::SrtpParams params;
  params.suite = sdp::CryptoSuite::AesCm128HmacSha1_80;
  return params;
}

inline srtp::SrtpMasterKey srtp_master() {
  const std::vector<uint8_t> key(16, 3), salt(14, 4);
  return srtp::SrtpMasterKey(key, salt);
}

inline srtp::SrtpSession srtp_session() {
  return srtp::SrtpSession(srtp_params(), srtp_master(), srtp_params(), srtp_master());
}

inline util::SocketAddress far_end() { return ::tavrin::test::addr("192.0.2.20:5004"); }

inline std::vector<uint8_t> rtp_packet(uint16_t sequence, uint32_t timestamp, uint8_t payload_type,
                                       std::span<const uint8_t> payload, bool marker = false,
                                       uint32_t ssrc = kFarSsrc) {
  rtp::RtpHeader header;
  header.sequence = sequence;
  header.timestamp = timestamp;
  header.payload_type = payload_type;
  header.payload = payload;
  header.marker = marker;
  header.ssrc = ssrc;
  std::vector<uint8_t> out(12 + payload.size());
  auto written = header.write(out);
  EXPECT_TRUE(written);
  out.resize(written ? *written : 0);
  return out;
}

inline void put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// An RR from the far end with one report block about `about` carrying the
// fraction lost, then an SDES with its CNAME; with `bye`, a BYE after them.
inline std::vector<uint8_t> receiver_report(uint8_t fraction_lost, uint32_t about = kSsrc, bool bye = false) {
  std::vector<uint8_t> out = {0x81, 201, 0, 7};
  put32(out, kFarSsrc);
  put32(out, about);
  out.push_back(fraction_lost);
  out.insert(out.end(), {0, 0, 1});  // cumulative lost
  put32(out, 1000);                   // extended highest sequence
  put32(out, 20);                     // jitter
  put32(out, 0);                      // LSR
  put32(out, 0);                      // DLSR
  out.insert(out.end(), {0x81, 202, 0, 3});
  put32(out, kFarSsrc);
  out.insert(out.end(), {1, 3, 'f', 'a', 'r', 0, 0, 0});
  if (bye) {
    out.insert(out.end(), {0x81, 203, 0, 1});
    put32(out, kFarSsrc);
  }
  return out;
}

// A session whose stream also takes the telephone-event payload type.
inline std::shared_ptr<CallMediaSession> events_session(media::CodecKind codec) {
  auto config = stream_config(payload_type_of(codec), clock_of(codec));
  config.accepted_payload_types.set(kEventPayloadType);
  return make_session(CallMediaSetup{.codec = codec, .telephone_event_payload_type = kEventPayloadType},
                      rtp::RtpStream(config, 0.5));
}

template <typename Event>
std::vector<Event> events_of(MediaSession& session) {
  std::vector<Event> out;
  while (auto event = session.pop_event()) {
    if (auto* wanted = std::get_if<Event>(&*event)) out.push_back(*wanted);
  }
  return out;
}

}  // namespace tavrin::engine::session_test
