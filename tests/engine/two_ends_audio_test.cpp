// Two engines joined by hand, with no agent: each end's media starts from
// the offer and answer the call SDP writers made, then a 1 kHz tone captured
// at one end (one second, 50 frames of 20 ms) plays out at the other. Its
// quality is read by a Goertzel filter over the last 40 frames played.
#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <variant>

#include "engine/two_ends_fixture.hpp"

namespace tavrin::engine {
namespace {

using namespace two_ends;

struct ToneRow {
  const char* name;
  media::CodecKind codec;
  SrtpPolicy srtp;
};

TEST(EngineTwoEndsAudio, ToneCarriedBothWaysAtThirtyDecibelsOrBetter) {
  const ToneRow rows[] = {
      {"PCMU plain", media::CodecKind::Pcmu, SrtpPolicy::NotOffered},
      {"PCMA plain", media::CodecKind::Pcma, SrtpPolicy::NotOffered},
      {"PCMU SDES", media::CodecKind::Pcmu, SrtpPolicy::Offered},
      {"PCMA SDES", media::CodecKind::Pcma, SrtpPolicy::Offered},
  };
  const std::vector<int16_t> audio = tone(8000, 1000, 8000, 8000);
  for (const ToneRow& row : rows) {
    SCOPED_TRACE(row.name);
    TwoEnds ends;
    // Both ends list G.722 after the law under test: the answer must still
    // settle on the first common codec.
    ends.connect(catalogue_of({row.codec, media::CodecKind::G722}, row.srtp),
                 catalogue_of({media::CodecKind::G722, row.codec}, row.srtp), at_ms(0));
    for (Engine* engine : {&ends.a, &ends.b}) {
      const auto events = drain_media_events(*engine, at_ms(0));
      ASSERT_EQ(events.size(), 1u);
      const auto* started = std::get_if<media_events::Started>(&events[0].event);
      ASSERT_NE(started, nullptr) << "the one event is Started";
      EXPECT_EQ(started->codec, row.codec);
    }
    auto a = call_session(ends.a, kCallA);
    auto b = call_session(ends.b, kCallB);
    ASSERT_TRUE(a && b);
    const bool keyed = row.srtp != SrtpPolicy::NotOffered;
    EXPECT_EQ(a->rtp().srtp_mode(), keyed ? rtp::SrtpMode::Keyed : rtp::SrtpMode::Plain);

    struct Direction {
      const char* name;
      CallMediaSession& from;
      CallMediaSession& to;
      util::SocketAddress from_address;
      util::SocketAddress to_address;
      uint64_t start_ms;
    };
    const Direction directions[] = {{"A to B", *a, *b, address_a(), address_b(), 20},
                                    {"B to A", *b, *a, address_b(), address_a(), 2000}};
    for (const Direction& direction : directions) {
      SCOPED_TRACE(direction.name);
      const Carried carried = carry(direction.from, direction.to, direction.from_address, direction.to_address,
                                    audio, direction.start_ms);
      ASSERT_EQ(carried.inputs.size(), 50u);
      // The first packet of a new source is on probation (RFC 3550 A.1).
      EXPECT_EQ(carried.inputs[0], MediaInput::Probation);
      for (size_t k = 1; k < carried.inputs.size(); ++k) {
        EXPECT_EQ(carried.inputs[k], MediaInput::Accepted) << "datagram " << k;
      }
      ASSERT_EQ(carried.kinds.size(), 50u);
      for (size_t k = 10; k < carried.kinds.size(); ++k) {
        EXPECT_EQ(carried.kinds[k], PlaybackKind::Decoded) << "frame " << k;
      }
      const std::span<const int16_t> window = std::span(carried.played).subspan(160 * 10);
      const double snr = tone_snr_db(window, 1000, 8000);
      EXPECT_GE(snr, 30.0);
      std::printf("%s, %s: SNR %.1f dB\n", row.name, direction.name, snr);
    }
  }
}

}  // namespace
}  // namespace tavrin::engine
