// Two stacks key a PCMU call by DTLS-SRTP through tavrin.h alone, under
// DtlsRequired and DtlsOrSdes (both stacks asking for RTCP multiplexing): the
// handshake runs on the media path over a seeded in-memory link that drops
// one DTLS datagram in five, sends one in ten twice and puts one in five ahead
// of the one queued before it, in 20 ms steps for at most 30 virtual seconds while both
// ends capture a 1 kHz tone every step. Until an end's keys are installed its
// captures give no packet and count as not sent, and no datagram that leaves
// either end is plain RTP (a 172-byte PCMU packet). Then the tone crosses each
// way for 60 frames with an SNR of 30 dB or better (last 40 frames), and the
// encryption entry reads encrypted and authenticated with AEAD_AES_256_GCM,
// the suite of the first profile the default suites give.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media_fixture.hpp"
#include "support/tone_measure.hpp"

namespace tavrin::test {
namespace {

constexpr size_t kFrames = 60;
constexpr size_t kMeasured = 40;
constexpr double kAmplitude = 8000;
constexpr size_t kPlainPcmuLength = 12 + 160;

// A 64-bit linear congruential generator: the link's fates, the same every run.
struct LinkFate {
  uint64_t state = 0x2545F4914F6CDD1Dull;
  uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33) % 100;
  }
};

struct LinkCounts {
  size_t carried = 0, dropped = 0, duplicated = 0, reordered = 0;
};

tavrin_stream_encryption_t encryption_of(tavrin_handle_t media) {
  tavrin_stream_encryption_t entry{};
  entry.size = sizeof entry;
  EXPECT_EQ(tavrin_media_encryption_at(media, 0, &entry), TAVRIN_STATUS_OK) << media_error();
  return entry;
}

uint64_t packets_sent(tavrin_handle_t media, uint64_t now_ms) {
  tavrin_stream_stats_t stats{};
  stats.size = sizeof stats;
  EXPECT_EQ(tavrin_media_statistics(media, now_ms, &stats), TAVRIN_STATUS_OK) << media_error();
  return stats.packets_sent;
}

bool is_rtp_range(const OutPacket& packet) {
  return !packet.bytes.empty() && packet.bytes[0] >= 128 && packet.bytes[0] <= 191;
}

class TwoStacksDtls : public MediaCallTest {
 protected:
  // One end's DTLS datagrams (and anything else its poll hands out) onto
  // the lossy link toward the other end.
  void poll_onto_link(bool from_alice, std::deque<OutPacket>& link, LinkFate& fate, LinkCounts& counts) {
    std::optional<OutPacket>& held = from_alice ? held_to_bob_ : held_to_alice_;
    for (int k = 0; k < 64; ++k) {
      OutPacket packet = poll_out(tavrin_media_poll_transmit, from_alice ? alice : bob);
      if (packet.bytes.empty()) return;
      EXPECT_FALSE(is_rtp_range(packet) && packet.bytes.size() == kPlainPcmuLength) << "plain RTP left the socket";
      const uint32_t roll = fate.next();
      if (roll < 20) {
        ++counts.dropped;
        continue;
      }
      if (roll < 30) {
        ++counts.duplicated;
        link.push_back(packet);
      }
      if (roll >= 80 && !held) {
        // Held back until the next one has gone.
        held = std::move(packet);
        continue;
      }
      link.push_back(std::move(packet));
      if (held) {
        ++counts.reordered;
        link.push_back(std::move(*held));
        held.reset();
      }
    }
  }

  void deliver_link(bool from_alice, std::deque<OutPacket>& link, LinkCounts& counts) {
    while (!link.empty()) {
      auto outcome = pair.deliver(from_alice ? pair.alice : pair.bob, from_alice ? bob : alice, link.front());
      ASSERT_TRUE(outcome.has_value()) << pair.failure;
      ++counts.carried;
      link.pop_front();
    }
  }

  void reset_link() {
    held_to_bob_.reset();
    held_to_alice_.reset();
  }

  std::optional<OutPacket> held_to_bob_, held_to_alice_;
};

TEST_F(TwoStacksDtls, ToneCrossesEachWayOnceTheHandshakeOverALossyLinkKeysIt) {
  const uint32_t policies[] = {TAVRIN_SRTP_DTLS_REQUIRED, TAVRIN_SRTP_DTLS_OR_SDES};
  size_t rows_run = 0;
  for (uint32_t policy : policies) {
    SCOPED_TRACE(policy == TAVRIN_SRTP_DTLS_REQUIRED ? "DtlsRequired" : "DtlsOrSdes");
    pair.reset();
    reset_link();
    pair.alice.offer_rtcp_mux = pair.bob.offer_rtcp_mux = TAVRIN_TOGGLE_ON;
    connect(CallShape{.codec = "PCMU", .srtp = policy, .text = false});
    if (HasFatalFailure()) return;
    for (tavrin_handle_t media : {alice, bob}) {
      const tavrin_stream_encryption_t entry = encryption_of(media);
      EXPECT_EQ(entry.key_exchange, TAVRIN_KEY_EXCHANGE_DTLS_SRTP);
      EXPECT_EQ(entry.awaiting_keys, 1u);
      EXPECT_EQ(entry.encrypted, 0u);
    }
    const std::vector<int16_t> audio = tone(160 * kFrames, 1000, kAmplitude, 8000);
    LinkFate fate;
    LinkCounts counts;
    std::deque<OutPacket> to_bob, to_alice;
    size_t unsent_captures = 0;
    bool keyed = false;
    for (int step = 0; step < 1500 && !keyed; ++step) {
      ASSERT_TRUE(pair.step(20)) << pair.failure;
      for (bool from_alice : {true, false}) {
        tavrin_handle_t from = from_alice ? alice : bob;
        const bool from_keyed = encryption_of(from).encrypted == 1;
        OutPacket packet;
        ASSERT_EQ(capture(from, std::vector<int16_t>(audio.begin(), audio.begin() + 160), &packet), TAVRIN_STATUS_OK)
            << media_error();
        if (!from_keyed) {
          EXPECT_TRUE(packet.bytes.empty()) << "a frame left before the keys";
          EXPECT_EQ(packets_sent(from, pair.now_ms), 0u);
          ++unsent_captures;
        }
        EXPECT_NE(packet.bytes.size(), kPlainPcmuLength);
        poll_onto_link(from_alice, from_alice ? to_bob : to_alice, fate, counts);
      }
      deliver_link(true, to_bob, counts);
      deliver_link(false, to_alice, counts);
      if (HasFatalFailure()) return;
      keyed = encryption_of(alice).encrypted == 1 && encryption_of(bob).encrypted == 1;
    }
    ASSERT_TRUE(keyed) << "the handshake did not complete in 30 s";
    std::printf("link: %zu carried, %zu dropped, %zu duplicated, %zu reordered; %zu captures not sent\n",
                counts.carried, counts.dropped, counts.duplicated, counts.reordered, unsent_captures);
    EXPECT_GE(unsent_captures, 2u);
    EXPECT_GT(counts.carried, 0u);
    EXPECT_GT(counts.dropped, 0u);
    EXPECT_GT(counts.duplicated + counts.reordered, 0u);
    for (tavrin_handle_t media : {alice, bob}) {
      const tavrin_stream_encryption_t entry = encryption_of(media);
      EXPECT_EQ(entry.encrypted, 1u);
      EXPECT_EQ(entry.authenticated, 1u);
      EXPECT_EQ(entry.awaiting_keys, 0u);
      EXPECT_EQ(entry.suite, TAVRIN_SRTP_SUITE_AEAD_AES_256_GCM);
    }

    std::vector<int16_t> heard_by_bob, heard_by_alice;
    for (size_t k = 0; k < kFrames; ++k) {
      ASSERT_TRUE(pair.step(20)) << pair.failure;
      const std::vector<int16_t> piece(audio.begin() + 160 * k, audio.begin() + 160 * (k + 1));
      for (bool from_alice : {true, false}) {
        OutPacket packet;
        ASSERT_EQ(capture(from_alice ? alice : bob, piece, &packet), TAVRIN_STATUS_OK) << media_error();
        ASSERT_EQ(packet.bytes.size(), kPlainPcmuLength + 16) << "frame " << k;
        auto outcome = pair.deliver(from_alice ? pair.alice : pair.bob, from_alice ? bob : alice, packet);
        ASSERT_TRUE(outcome.has_value()) << pair.failure;
        // Whatever the handshake still sends (a retransmitted last flight).
        std::deque<OutPacket> rest;
        poll_onto_link(from_alice, rest, fate, counts);
        deliver_link(from_alice, rest, counts);
      }
      const std::vector<int16_t> at_bob = play(bob);
      const std::vector<int16_t> at_alice = play(alice);
      heard_by_bob.insert(heard_by_bob.end(), at_bob.begin(), at_bob.end());
      heard_by_alice.insert(heard_by_alice.end(), at_alice.begin(), at_alice.end());
    }
    for (bool at_bob : {true, false}) {
      const std::vector<int16_t>& heard = at_bob ? heard_by_bob : heard_by_alice;
      const double snr = tone_snr_db(std::span(heard).last(160 * kMeasured), 1000, 8000);
      std::printf("%s: SNR %.1f dB\n", at_bob ? "alice to bob" : "bob to alice", snr);
      EXPECT_GE(snr, 30.0) << (at_bob ? "alice to bob" : "bob to alice");
    }
    // One "media secured" each, polled after the keys went in.
    for (const MediaEnd* end : {&pair.alice, &pair.bob}) EXPECT_EQ(end->count(TAVRIN_EVENT_KIND_MEDIA_SECURED), 1u);
    ++rows_run;
    tavrin_media_release(alice);
    tavrin_media_release(bob);
    alice = bob = TAVRIN_HANDLE_NONE;
  }
  EXPECT_EQ(rows_run, 2u);
}

}  // namespace
}  // namespace tavrin::test
