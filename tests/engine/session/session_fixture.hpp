// Helpers for the call media session tests: a session over a plain or SRTP
// RTP stream, frames of audio, and what a sent datagram holds read back.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "engine/media_session.hpp"
#include "engine/session/call_media_session.hpp"
#include "nat/ice_lite.hpp"
#include "nat/stun_credentials.hpp"
#include "rtp/rtp_header.hpp"
#include "rtp/rtp_stream.hpp"
#include "rtp/srtp/srtp_session.hpp"
#include "rtp/telephone_event.hpp"
#include "support/time_and_address.hpp"
#include "util/secret.hpp"

namespace tavrin::engine::session_test {

inline constexpr uint32_t kSsrc = 0x5e55a11d;
inline constexpr uint32_t kFirstTimestamp = 1000;
inline constexpr uint16_t kFirstSequence = 500;
inline constexpr uint8_t kEventPayloadType = 101;
// Published SplitMix64 outputs for the seed 1234567; the third has its top
// bit set.
inline constexpr uint64_t kSplitMix[] = {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL,
                                         4593380528125082431ULL, 16408922859458223821ULL};

inline rtp::RtpStreamConfig stream_config(uint8_t payload_type, uint32_t clock_rate) {
  rtp::RtpStreamConfig config;
  config.remote = ::tavrin::test::addr("192.0.2.20:5004");
  config.accepted_payload_types.set(payload_type);
  config.cname = "tavrin@192.0.2.10";
  config.rtcp_bandwidth = 200.0;
  config.ssrc = kSsrc;
  config.clock_rate = clock_rate;
  config.first_timestamp = kFirstTimestamp;
  config.playout = rtp::PlayoutConfig{.frame_ticks = 160, .capacity = 100, .min_delay = 1, .initial_delay = 2,
                                      .max_delay = 25};
  config.first_sequence = kFirstSequence;
  config.payload_type = payload_type;
  return config;
}

inline uint8_t payload_type_of(media::CodecKind codec) {
  switch (codec) {
    case media::CodecKind::Pcmu: return 0;
    case media::CodecKind::Pcma: return 8;
    case media::CodecKind::G722: return 9;
    case media::CodecKind::G729: return 18;
    default: return 96;
  }
}

inline uint32_t clock_of(media::CodecKind codec) {
  switch (codec) {
    case media::CodecKind::Opus: return 48000;
    case media::CodecKind::L16_16000: return 16000;
    default: return 8000;
  }
}

inline rtp::RtpStream plain_stream(media::CodecKind codec) {
  return rtp::RtpStream(stream_config(payload_type_of(codec), clock_of(codec)), 0.5);
}

inline std::shared_ptr<CallMediaSession> make_session(const CallMediaSetup& setup, rtp::RtpStream stream,
                                                      SessionIce ice = NoSessionIce{},
                                                      std::shared_ptr<MediaWakeList> wake = nullptr) {
  auto session = make_call_media_session(7, std::move(wake), setup, std::move(stream), std::move(ice));
  EXPECT_TRUE(session) << (session ? "" : session.error().text());
  return session ? *session : nullptr;
}

inline std::shared_ptr<CallMediaSession> plain_session(media::CodecKind codec, uint32_t frame_ms = 20,
                                                       bool events = false) {
  CallMediaSetup setup{.codec = codec, .frame_ms = frame_ms};
  if (events) setup.telephone_event_payload_type = kEventPayloadType;
  return make_session(setup, plain_stream(codec));
}

inline util::Instant at_ms(uint64_t millis) { return util::Instant::from_offset(util::Duration::from_millis(millis)); }

inline std::vector<int16_t> sine(size_t count, double frequency, double amplitude, uint32_t rate) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * frequency * i / rate)));
  }
  return out;
}

// The far end's nominating check ("far" to "lite", password "lite-password")
// from `far` to `local`, served by an ICE-lite responder.
inline nat::IceLiteOutcome nominating_check(nat::IceLite& responder, const util::SocketAddress& local,
                                            const util::SocketAddress& far) {
  nat::StunCredentials credentials{std::vector<uint8_t>{'l', 'i', 't', 'e'},
                                   util::SecretBuffer(std::string_view("lite-password"))};
  nat::StunTransactionId id{};
  id[0] = 1;
  const std::vector<uint8_t> far_ufrag{'f', 'a', 'r'};
  const auto request = nat::stun_check_request(id, credentials, far_ufrag, 1000, true, true, 7);
  EXPECT_TRUE(request);
  return request ? responder.serve_request(1, local, far, *request) : nat::IceLiteOutcome{};
}

// A sent RTP packet read back: the header's fields and a copy of the payload
// (plain streams only).
struct SentRtp {
  uint32_t timestamp = 0;
  uint16_t sequence = 0;
  uint8_t payload_type = 0;
  bool marker = false;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> bytes;
};

inline SentRtp read_sent(std::span<const uint8_t> datagram) {
  auto header = rtp::RtpHeader::parse(datagram);
  EXPECT_TRUE(header);
  if (!header) return {};
  return SentRtp{header->timestamp, header->sequence, header->payload_type, header->marker,
                 {header->payload.begin(), header->payload.end()}, {datagram.begin(), datagram.end()}};
}

// Captures `frames` frames of `frame` and gives what each produced (none for
// a frame that sent nothing).
inline std::vector<std::optional<SentRtp>> capture_frames(CallMediaSession& session, std::span<const int16_t> frame,
                                                          size_t frames, uint64_t& clock_ms) {
  std::vector<std::optional<SentRtp>> out;
  for (size_t i = 0; i < frames; ++i) {
    auto sent = session.capture(frame, at_ms(clock_ms += 20));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().text());
    if (sent && *sent) {
      out.push_back(read_sent((*sent)->payload));
    } else {
      out.push_back(std::nullopt);
    }
  }
  return out;
}

}  // namespace tavrin::engine::session_test
