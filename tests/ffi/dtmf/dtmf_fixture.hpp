// What the digit, consent tone and detector tests share over a connected
// call of two stacks (tests/ffi/media/media_fixture.hpp): the RTP packets a
// capture hands out read by hand (payload type, marker, RFC 4733 payload),
// PCMU audio decoded by spandsp, the level of one frequency in dBm0 by a
// Goertzel filter (0 dBm0 as spandsp has it: a sine 3.14 dB below full
// scale), spandsp's DTMF receiver, and a call's events of one kind.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/logging.h>
#include <spandsp/g711.h>
#include <spandsp/super_tone_rx.h>
#include <spandsp/tone_generate.h>
#include <spandsp/dtmf.h>

#include "../media/media_fixture.hpp"
#include "tavrin.h"

namespace tavrin::test {

// The fields of a plain RTP packet this library sends (no CSRC, no
// extension).
struct RtpRead {
  uint8_t payload_type = 0;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint8_t> payload;
};

inline RtpRead read_rtp(const std::vector<uint8_t>& packet) {
  RtpRead r;
  if (packet.size() < 12) return r;
  r.payload_type = packet[1] & 0x7f;
  r.marker = (packet[1] & 0x80) != 0;
  r.sequence = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
  r.timestamp = uint32_t{packet[4]} << 24 | uint32_t{packet[5]} << 16 | uint32_t{packet[6]} << 8 | packet[7];
  r.ssrc = uint32_t{packet[8]} << 24 | uint32_t{packet[9]} << 16 | uint32_t{packet[10]} << 8 | packet[11];
  r.payload.assign(packet.begin() + 12, packet.end());
  return r;
}

// An RFC 4733 named event's payload.
struct NamedEvent {
  uint8_t event = 0;
  bool end = false;
  uint8_t volume = 0;
  uint16_t duration = 0;
};

inline NamedEvent read_event(const std::vector<uint8_t>& payload) {
  NamedEvent e;
  if (payload.size() < 4) return e;
  e.event = payload[0];
  e.end = (payload[1] & 0x80) != 0;
  e.volume = payload[1] & 0x3f;
  e.duration = static_cast<uint16_t>(payload[2] << 8 | payload[3]);
  return e;
}

inline std::vector<int16_t> decode_pcmu(const std::vector<uint8_t>& payload) {
  std::vector<int16_t> out;
  out.reserve(payload.size());
  for (uint8_t b : payload) out.push_back(ulaw_to_linear(b));
  return out;
}

// The level in dBm0 of the sine at `frequency` in the samples (a Goertzel
// filter over all of them); -100 for silence.
inline double level_dbm0(std::span<const int16_t> samples, double frequency, uint32_t rate) {
  if (samples.empty()) return -100;
  const double w = 2 * std::numbers::pi * frequency / rate;
  double s1 = 0, s2 = 0;
  for (int16_t x : samples) {
    const double s0 = x + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  const double amplitude = 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
  if (amplitude < 1) return -100;
  return 20 * std::log10(amplitude / 32768.0) + 3.14;
}

// The keys spandsp's DTMF receiver hears in 8 kHz audio.
inline std::string spandsp_heard(const std::vector<int16_t>& audio) {
  dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
  std::vector<int16_t> copy = audio;
  dtmf_rx(rx, copy.data(), static_cast<int>(copy.size()));
  char digits[128] = {};
  const size_t got = dtmf_rx_get(rx, digits, 127);
  dtmf_rx_free(rx);
  return std::string(digits, got);
}

// spandsp's DTMF sender at 8 kHz, -10 dBm0 per tone: the keys with their
// tone and pause lengths, then `tail_ms` of silence.
inline std::vector<int16_t> spandsp_keys(const char* keys, int tone_ms, int pause_ms, int tail_ms) {
  dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
  dtmf_tx_set_level(tx, -10, 0);
  dtmf_tx_set_timing(tx, tone_ms, pause_ms);
  dtmf_tx_put(tx, keys, -1);
  std::vector<int16_t> audio;
  std::vector<int16_t> chunk(160);
  for (int got = 0; (got = dtmf_tx(tx, chunk.data(), 160)) > 0;) audio.insert(audio.end(), chunk.begin(), chunk.begin() + got);
  dtmf_tx_free(tx);
  audio.resize(audio.size() + static_cast<size_t>(tail_ms) * 8, 0);
  return audio;
}

inline std::vector<PairEvent> events_of(const MediaEnd& end, uint32_t kind) {
  std::vector<PairEvent> out;
  for (const PairEvent& event : end.events) {
    if (event.kind == kind) out.push_back(event);
  }
  return out;
}

inline std::string last_error_text() { return MediaCallPair::last_error(); }

}  // namespace tavrin::test

namespace tavrin::test {

// A call of two stacks rung with early media by bob and answered when the
// test says, with a media handle for each end once the early media runs.
class EarlyMediaTest : public MediaCallTest {
 protected:
  // Back to no stacks and no media handles, for the next row of a table.
  void start_over() {
    TearDown();
    alice = bob = TAVRIN_HANDLE_NONE;
    pair.reset();
  }

  // alice places the call; `before_ring` runs with the call placed and
  // nothing answered; bob rings with his stack's description; the link runs
  // until both ends have "media started".
  template <class BeforeRing>
  void ring(BeforeRing before_ring) {
    ASSERT_TRUE(pair.create()) << pair.failure;
    ASSERT_TRUE(pair.place(CallShape{}, pair.alice.media, &pair.alice.call)) << pair.failure;
    before_ring();
    for (int steps = 0; steps < 250 && pair.bob.call == TAVRIN_HANDLE_NONE; ++steps) {
      ASSERT_TRUE(pair.step(20)) << pair.failure;
      for (const PairEvent& event : pair.bob.events) {
        if (event.kind == TAVRIN_EVENT_KIND_INCOMING_CALL) pair.bob.call = event.call;
      }
    }
    ASSERT_NE(pair.bob.call, TAVRIN_HANDLE_NONE) << "the call did not arrive";
    tavrin_call_config_t c{};
    c.size = sizeof c;
    c.media_address = pair.bob.media.c_str();
    c.media_address_len = pair.bob.media.size();
    ASSERT_EQ(tavrin_call_ring_media(pair.bob.stack, pair.bob.call, &c, pair.now_ms), TAVRIN_STATUS_OK)
        << media_error();
    for (int steps = 0; steps < 250; ++steps) {
      ASSERT_TRUE(pair.step(20)) << pair.failure;
      if (pair.alice.count(TAVRIN_EVENT_KIND_MEDIA_STARTED) > 0 && pair.bob.count(TAVRIN_EVENT_KIND_MEDIA_STARTED) > 0) {
        ASSERT_EQ(tavrin_call_media(pair.alice.stack, pair.alice.call, &alice), TAVRIN_STATUS_OK) << media_error();
        ASSERT_EQ(tavrin_call_media(pair.bob.stack, pair.bob.call, &bob), TAVRIN_STATUS_OK) << media_error();
        return;
      }
    }
    FAIL() << "the early media did not start";
  }

  void answer() {
    ASSERT_EQ(tavrin_call_answer_media(pair.bob.stack, pair.bob.call, pair.bob.media.c_str(), pair.bob.media.size(),
                                       pair.now_ms),
              TAVRIN_STATUS_OK)
        << media_error();
    ASSERT_TRUE(pair.step(20)) << pair.failure;
  }

  // bob sends `audio` (8 kHz) frame by frame; alice plays one frame per
  // frame sent; what alice played.
  std::vector<int16_t> bob_sends(const std::vector<int16_t>& audio) {
    std::vector<int16_t> played;
    for (size_t at = 0; at + 160 <= audio.size(); at += 160) {
      EXPECT_TRUE(pair.step(20)) << pair.failure;
      carry(false, std::vector<int16_t>(audio.begin() + at, audio.begin() + at + 160));
      const std::vector<int16_t> frame = play(alice);
      played.insert(played.end(), frame.begin(), frame.end());
    }
    return played;
  }
};

}  // namespace tavrin::test
