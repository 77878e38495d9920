// Two stacks carry audio through tavrin.h alone: alice places a call whose
// description her stack writes, bob answers with his stack's own answer,
// and on an in-memory link in virtual time a 1 kHz tone crosses each way at
// once for 1.2 s (60 frames of 20 ms captured at each end, every packet and
// RTCP report carried to the other end, one frame played at each end per
// step). For PCMU, G.722 and opus, plain and with SDES: the tone comes out
// at an SNR of 30 dB or better for G.711, and for G.722 and opus no more
// than 3 dB below the codec's own encode and decode of the same tone,
// measured here (G.722 by the library's codec, opus by libopus). The SNR is
// read over the last 40 frames played.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "media/g722.hpp"
#include "media_fixture.hpp"
#include "support/tone_measure.hpp"

namespace tavrin::test {
namespace {

constexpr size_t kFrames = 60;
constexpr size_t kMeasured = 40;
constexpr double kAmplitude = 8000;

// The codec's own round trip of the tone, frame by frame, measured as the
// calls are.
double g722_round_trip_snr() {
  media::G722Encoder encoder;
  media::G722Decoder decoder;
  const std::vector<int16_t> audio = tone(320 * kFrames, 1000, kAmplitude, 16000);
  std::vector<int16_t> played(audio.size());
  std::vector<uint8_t> payload(160);
  for (size_t k = 0; k < kFrames; ++k) {
    media::g722_encode(encoder, std::span(audio).subspan(320 * k, 320), payload);
    media::g722_decode(decoder, payload, std::span(played).subspan(320 * k, 320));
  }
  return tone_snr_db(std::span(played).last(320 * kMeasured), 1000, 16000);
}

// libopus as the session configures it: 48 kHz mono for voice, 20 ms
// frames, in-band FEC with 5 % expected loss, the default bit rate.
double opus_round_trip_snr() {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  EXPECT_TRUE(encoder != nullptr && decoder != nullptr);
  if (encoder == nullptr || decoder == nullptr) return 1000;
  opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(5));
  const std::vector<int16_t> audio = tone(960 * kFrames, 1000, kAmplitude, 48000);
  std::vector<int16_t> played(audio.size());
  std::vector<uint8_t> payload(1500);
  for (size_t k = 0; k < kFrames; ++k) {
    const opus_int32 length = opus_encode(encoder, audio.data() + 960 * k, 960, payload.data(), 1500);
    EXPECT_GT(length, 0);
    EXPECT_EQ(opus_decode(decoder, payload.data(), length, played.data() + 960 * k, 960, 0), 960);
  }
  opus_encoder_destroy(encoder);
  opus_decoder_destroy(decoder);
  return tone_snr_db(std::span(played).last(960 * kMeasured), 1000, 48000);
}

struct Row {
  const char* codec;
  uint32_t codec_number;  // as media started reports it
  uint32_t rate;
  uint32_t srtp;
  // The RTP packet's length: 160 bytes of payload, and with SDES the
  // 16-byte tag of the stack's first suite, AEAD_AES_128_GCM; 0 when it
  // varies (opus).
  size_t packet_length;
};

class TwoStacksAudio : public MediaCallTest {};

TEST_F(TwoStacksAudio, AToneCrossesEachWayForEachCodecPlainAndWithSdes) {
  const double g722_bar = g722_round_trip_snr() - 3;
  const double opus_bar = opus_round_trip_snr() - 3;
  std::printf("bars: G.722 %.1f dB, opus %.1f dB\n", g722_bar, opus_bar);
  const Row rows[] = {
      {"PCMU", TAVRIN_CODEC_PCMU, 8000, TAVRIN_SRTP_NOT_OFFERED, 12 + 160},
      {"PCMU", TAVRIN_CODEC_PCMU, 8000, TAVRIN_SRTP_REQUIRED, 12 + 160 + 16},
      {"G722", TAVRIN_CODEC_G722, 16000, TAVRIN_SRTP_NOT_OFFERED, 12 + 160},
      {"G722", TAVRIN_CODEC_G722, 16000, TAVRIN_SRTP_REQUIRED, 12 + 160 + 16},
      {"opus", TAVRIN_CODEC_OPUS, 48000, TAVRIN_SRTP_NOT_OFFERED, 0},
      {"opus", TAVRIN_CODEC_OPUS, 48000, TAVRIN_SRTP_REQUIRED, 0},
  };
  size_t rows_run = 0;
  for (const Row& row : rows) {
    const std::string name = std::string(row.codec) + (row.srtp == TAVRIN_SRTP_REQUIRED ? ", SDES" : ", plain");
    SCOPED_TRACE(name);
    // A fresh pair of stacks for each row.
    pair.reset();
    connect(CallShape{.codec = row.codec, .srtp = row.srtp, .text = false});
    if (HasFatalFailure()) return;
    for (const MediaEnd* end : {&pair.alice, &pair.bob}) {
      for (const PairEvent& event : end->events) {
        if (event.kind == TAVRIN_EVENT_KIND_MEDIA_STARTED) {
          EXPECT_EQ(event.payload.media.codec, row.codec_number);
        }
      }
    }
    const size_t frame = row.rate / 50;
    ASSERT_EQ(frame_length(alice), frame);
    ASSERT_EQ(frame_length(bob), frame);
    const std::vector<int16_t> audio = tone(frame * kFrames, 1000, kAmplitude, row.rate);
    std::vector<int16_t> heard_by_bob, heard_by_alice;
    size_t taken_by_bob = 0, taken_by_alice = 0;
    for (size_t k = 0; k < kFrames; ++k) {
      ASSERT_TRUE(pair.step(20)) << pair.failure;
      const std::vector<int16_t> piece(audio.begin() + frame * k, audio.begin() + frame * (k + 1));
      for (bool from_alice : {true, false}) {
        OutPacket packet;
        ASSERT_EQ(capture(from_alice ? alice : bob, piece, &packet), TAVRIN_STATUS_OK) << media_error();
        ASSERT_FALSE(packet.bytes.empty()) << "frame " << k;
        if (row.packet_length != 0) {
          EXPECT_EQ(packet.bytes.size(), row.packet_length);
        }
        auto outcome = pair.deliver(from_alice ? pair.alice : pair.bob, from_alice ? bob : alice, packet);
        ASSERT_TRUE(outcome.has_value()) << pair.failure;
        if (*outcome == 1) ++(from_alice ? taken_by_bob : taken_by_alice);
        // RTCP when due, carried too.
        OutPacket report = poll_out(tavrin_media_poll_rtcp, from_alice ? alice : bob);
        if (!report.bytes.empty()) {
          auto read = pair.deliver(from_alice ? pair.alice : pair.bob, from_alice ? bob : alice, report);
          ASSERT_TRUE(read.has_value()) << pair.failure;
          EXPECT_EQ(*read, 3u) << "a report read";
        }
      }
      const std::vector<int16_t> at_bob = play(bob);
      const std::vector<int16_t> at_alice = play(alice);
      heard_by_bob.insert(heard_by_bob.end(), at_bob.begin(), at_bob.end());
      heard_by_alice.insert(heard_by_alice.end(), at_alice.begin(), at_alice.end());
    }
    // Every packet but a new source's first is taken.
    EXPECT_GE(taken_by_bob, kFrames - 1);
    EXPECT_GE(taken_by_alice, kFrames - 1);
    const double bar = row.codec_number == TAVRIN_CODEC_PCMU ? 30 : row.codec_number == TAVRIN_CODEC_G722 ? g722_bar : opus_bar;
    for (bool at_bob : {true, false}) {
      const std::vector<int16_t>& heard = at_bob ? heard_by_bob : heard_by_alice;
      const double snr = tone_snr_db(std::span(heard).last(frame * kMeasured), 1000, row.rate);
      std::printf("%s, %s: SNR %.1f dB\n", name.c_str(), at_bob ? "alice to bob" : "bob to alice", snr);
      EXPECT_GE(snr, bar) << (at_bob ? "alice to bob" : "bob to alice");
    }
    ++rows_run;
    tavrin_media_release(alice);
    tavrin_media_release(bob);
    alice = bob = TAVRIN_HANDLE_NONE;
  }
  EXPECT_EQ(rows_run, 6u);
}

// alice in two PCMU calls at once, one with bob and one with carol, mixes
// them with tavrin_media_mix each 20 ms: bob sends 400 Hz, carol 1000 Hz and
// alice's microphone 600 Hz. Over the last 40 frames each hears the other two
// and not itself: bob 600 and 1000 Hz, carol 600 and 400 Hz, alice (her
// local frame) 400 and 1000 Hz.
TEST_F(TwoStacksAudio, MixGivesEachFarEndTheOtherAndThisEndsMicrophone) {
  ConnectedCall with_bob, with_carol;
  with_bob.connect(CallShape{});
  with_carol.connect(CallShape{});
  if (HasFatalFailure()) return;
  const std::vector<int16_t> from_bob = tone(160 * kFrames, 400, kAmplitude, 8000);
  const std::vector<int16_t> from_carol = tone(160 * kFrames, 1000, kAmplitude, 8000);
  const std::vector<int16_t> mic = tone(160 * kFrames, 600, kAmplitude, 8000);
  std::vector<int16_t> heard_by_alice, heard_by_bob, heard_by_carol;
  // One frame captured at a far end and carried to alice's end of its call.
  auto far_end_sends = [](ConnectedCall& call, const std::vector<int16_t>& audio, size_t k) {
    std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
    char destination[TAVRIN_ADDRESS_BYTES];
    tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination, sizeof destination);
    ASSERT_EQ(tavrin_media_capture(call.bob, call.pair.now_ms, audio.data() + 160 * k, 160, &p), TAVRIN_STATUS_OK)
        << media_error();
    ASSERT_TRUE(call.pair.deliver(call.pair.bob, call.alice, MediaCallPair::copy_out(p)).has_value()) << call.pair.failure;
  };
  auto far_end_plays = [](ConnectedCall& call, std::vector<int16_t>& heard) {
    std::vector<int16_t> frame(160);
    ASSERT_EQ(tavrin_media_playback(call.bob, frame.data(), frame.size(), nullptr, nullptr), TAVRIN_STATUS_OK)
        << media_error();
    heard.insert(heard.end(), frame.begin(), frame.end());
  };
  for (size_t k = 0; k < kFrames; ++k) {
    ASSERT_TRUE(with_bob.pair.step(20)) << with_bob.pair.failure;
    ASSERT_TRUE(with_carol.pair.step(20)) << with_carol.pair.failure;
    far_end_sends(with_bob, from_bob, k);
    far_end_sends(with_carol, from_carol, k);
    if (HasFatalFailure()) return;
    const std::vector<int16_t> piece(mic.begin() + 160 * k, mic.begin() + 160 * (k + 1));
    const Mixed mixed = mix_frame(with_bob.alice, with_carol.alice, with_bob.pair.now_ms, piece, 160);
    ASSERT_EQ(mixed.status, TAVRIN_STATUS_OK) << mixed.error;
    heard_by_alice.insert(heard_by_alice.end(), mixed.local.begin(), mixed.local.end());
    ASSERT_TRUE(with_bob.pair.deliver(with_bob.pair.alice, with_bob.bob, mixed.to_a).has_value());
    ASSERT_TRUE(with_carol.pair.deliver(with_carol.pair.alice, with_carol.bob, mixed.to_b).has_value());
    far_end_plays(with_bob, heard_by_bob);
    far_end_plays(with_carol, heard_by_carol);
    if (HasFatalFailure()) return;
  }
  struct Expect {
    const char* who;
    const std::vector<int16_t>* heard;
    double first, second, own;
  };
  const Expect expects[] = {
      {"alice", &heard_by_alice, 400, 1000, 600},
      {"bob", &heard_by_bob, 600, 1000, 400},
      {"carol", &heard_by_carol, 600, 400, 1000},
  };
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.who);
    const std::span<const int16_t> last = std::span<const int16_t>(*e.heard).last(160 * kMeasured);
    const double first = tone_share(last, e.first, 8000), second = tone_share(last, e.second, 8000);
    const double own = tone_share(last, e.own, 8000);
    std::printf("%s hears %.0f Hz %.3f, %.0f Hz %.3f, itself (%.0f Hz) %.4f\n", e.who, e.first, first, e.second,
                second, e.own, own);
    // Two tones of one amplitude, each mixed in at half: about half each.
    EXPECT_GT(first, 0.4);
    EXPECT_GT(second, 0.4);
    EXPECT_GT(first + second, 0.95);
    EXPECT_LT(own, 0.01);
  }
}

}  // namespace
}  // namespace tavrin::test
