// The Opus adapter over libopus (errors, controls, round trips) and the FEC
// reader, checked on packets libopus makes and on hand-built packets for
// every framing code.
#include <gtest/gtest.h>
#include <opus.h>

#include <memory>
#include <vector>

#include "media/opus_codec.hpp"
#include "media/opus_packet.hpp"
#include "signals.hpp"

namespace tavrin::media {
namespace {

constexpr uint8_t kRate8k = 0, kRate16k = 2, kRate24k = 3, kRate48k = 4;
constexpr uint8_t k2_5ms = 0, k20ms = 3, k60ms = 5;

TEST(OpusCodec, FrameSamplesFollowTheTable) {
  EXPECT_EQ(opus_frame_samples(kRate48k, k20ms), 960u);
  EXPECT_EQ(opus_frame_samples(kRate48k, k60ms), 2880u);
  EXPECT_EQ(opus_frame_samples(kRate48k, k2_5ms), 120u);
  EXPECT_EQ(opus_frame_samples(kRate24k, k20ms), 480u);
  EXPECT_EQ(opus_frame_samples(kRate8k, k20ms), 160u);
  EXPECT_EQ(opus_frame_samples(kRate8k, k2_5ms), 20u);
  EXPECT_EQ(opus_frame_samples(5, k20ms), 0u);
  EXPECT_EQ(opus_frame_samples(kRate8k, 6), 0u);
  const auto encoder = OpusEncoderAdapter::create(kRate48k, k20ms);
  ASSERT_TRUE(encoder.has_value());
  EXPECT_EQ(encoder->frame_samples(), 960u);
  EXPECT_EQ(OpusEncoderAdapter::create(5, k20ms).error().kind, OpusCodecErrorKind::BadArgument);
  EXPECT_EQ(OpusDecoderAdapter::create(kRate8k, 6).error().kind, OpusCodecErrorKind::BadArgument);
}

TEST(OpusCodec, EveryErrorText) {
  const std::pair<OpusCodecError, const char*> cases[] = {
      {OpusCodecError::bad_frame_duration(25000), "25000 us is not a frame duration Opus cuts"},
      {OpusCodecError::bad_frame_duration(4294967295u), "4294967295 us is not a frame duration Opus cuts"},
      {OpusCodecError::bad_bitrate(5999), "5999 bit/s is outside 6000 to 510000"},
      {OpusCodecError::bad_bitrate(-1), "-1 bit/s is outside 6000 to 510000"},
      {OpusCodecError::bad_loss_percentage(150), "a loss estimate of 150 is not a percentage"},
      {OpusCodecError::frame_length(959, 960), "a frame of 959 samples, 960 expected"},
      {OpusCodecError::buffer_too_short(959), "a buffer of 959, which is too short"},
      {{OpusCodecErrorKind::InvalidPacket}, "not a decodable Opus packet"},
      {{OpusCodecErrorKind::BadArgument}, "libopus refused an argument"},
      {{OpusCodecErrorKind::AllocationFailed}, "libopus could not allocate"},
      {{OpusCodecErrorKind::InternalError}, "libopus failed internally"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(OpusCodec, LibopusResultsMapToErrors) {
  EXPECT_EQ(opus_error_from_result(OPUS_BAD_ARG, 7), OpusCodecError{OpusCodecErrorKind::BadArgument});
  EXPECT_EQ(opus_error_from_result(OPUS_BUFFER_TOO_SMALL, 7), OpusCodecError::buffer_too_short(7));
  EXPECT_EQ(opus_error_from_result(OPUS_INVALID_PACKET, 7), OpusCodecError{OpusCodecErrorKind::InvalidPacket});
  EXPECT_EQ(opus_error_from_result(OPUS_ALLOC_FAIL, 7), OpusCodecError{OpusCodecErrorKind::AllocationFailed});
  for (int other : {OPUS_INTERNAL_ERROR, OPUS_UNIMPLEMENTED, OPUS_INVALID_STATE, -100}) {
    EXPECT_EQ(opus_error_from_result(other, 7), OpusCodecError{OpusCodecErrorKind::InternalError}) << other;
  }
}

TEST(OpusCodec, EncoderControlsCheckTheirLimits) {
  auto encoder = OpusEncoderAdapter::create(kRate48k, k20ms);
  ASSERT_TRUE(encoder.has_value());
  EXPECT_TRUE(encoder->set_bitrate(6000).has_value());
  EXPECT_TRUE(encoder->set_bitrate(510000).has_value());
  EXPECT_EQ(encoder->set_bitrate(5999).error(), OpusCodecError::bad_bitrate(5999));
  EXPECT_EQ(encoder->set_bitrate(510001).error(), OpusCodecError::bad_bitrate(510001));
  EXPECT_TRUE(encoder->set_packet_loss_perc(0).has_value());
  EXPECT_TRUE(encoder->set_packet_loss_perc(100).has_value());
  EXPECT_EQ(encoder->set_packet_loss_perc(101).error(), OpusCodecError::bad_loss_percentage(101));
  EXPECT_TRUE(encoder->set_inband_fec(true).has_value());
  EXPECT_TRUE(encoder->set_inband_fec(false).has_value());
}

TEST(OpusCodec, EncodeTakesExactlyOneFrame) {
  auto stereo = OpusEncoderAdapter::create_stereo(kRate48k, k20ms);
  ASSERT_TRUE(stereo.has_value());
  EXPECT_EQ(stereo->channels(), 2);
  std::vector<uint8_t> packet(1276);
  const std::vector<int16_t> half(960), whole(1920), over(1921);
  EXPECT_EQ(stereo->encode(half, packet).error(), OpusCodecError::frame_length(960, 1920));
  EXPECT_EQ(stereo->encode(over, packet).error(), OpusCodecError::frame_length(1921, 1920));
  EXPECT_EQ(stereo->encode(whole, {}).error(), OpusCodecError::buffer_too_short(0));
  const auto n = stereo->encode(whole, packet);
  ASSERT_TRUE(n.has_value());
  EXPECT_GT(*n, 0u);

  auto mono = OpusEncoderAdapter::create(kRate48k, k20ms);
  ASSERT_TRUE(mono.has_value());
  EXPECT_EQ(mono->encode(std::vector<int16_t>(959), packet).error(), OpusCodecError::frame_length(959, 960));
}

TEST(OpusCodec, DecoderRefusals) {
  auto decoder = OpusDecoderAdapter::create(kRate48k, k20ms);
  ASSERT_TRUE(decoder.has_value());
  std::vector<int16_t> frame(960), short_buffer(959), long_buffer(961);
  const uint8_t silk_packet[] = {0x08, 0x80, 0x00, 0x00};
  EXPECT_EQ(decoder->decode({}, frame).error(), OpusCodecError{OpusCodecErrorKind::InvalidPacket});
  EXPECT_EQ(decoder->decode(silk_packet, short_buffer).error(), OpusCodecError::buffer_too_short(959));
  EXPECT_EQ(decoder->conceal(short_buffer).error(), OpusCodecError::frame_length(959, 960));
  EXPECT_EQ(decoder->conceal(long_buffer).error(), OpusCodecError::frame_length(961, 960));
  EXPECT_EQ(decoder->decode_fec({}, frame).error(), OpusCodecError{OpusCodecErrorKind::InvalidPacket});
  EXPECT_EQ(decoder->decode_fec(silk_packet, long_buffer).error(), OpusCodecError::frame_length(961, 960));
  // A code 3 packet with no frames is not an Opus packet.
  const uint8_t no_frames[] = {0x0B, 0x00};
  EXPECT_EQ(decoder->decode(no_frames, frame).error(), OpusCodecError{OpusCodecErrorKind::InvalidPacket});
  // A 60 ms packet does not fit a 20 ms buffer: libopus's answer is mapped.
  auto encoder = OpusEncoderAdapter::create(kRate48k, k60ms);
  ASSERT_TRUE(encoder.has_value());
  std::vector<uint8_t> packet(1276);
  const auto n = encoder->encode(codec_test::sine(2880, 440.0, 48000.0, 8000.0), packet);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(decoder->decode(std::span(packet).first(*n), frame).error(), OpusCodecError::buffer_too_short(960));
  // With room the whole packet decodes, and the adapter stays usable after errors.
  std::vector<int16_t> room(2880);
  EXPECT_EQ(decoder->decode(std::span(packet).first(*n), room), 2880u);
  EXPECT_EQ(decoder->conceal(frame), 960u);
}

TEST(OpusCodec, LookAheadAndPreSkip) {
  for (uint8_t rate : {kRate8k, uint8_t{1}, kRate16k, kRate24k, kRate48k}) {
    SCOPED_TRACE(int(rate));
    auto encoder = OpusEncoderAdapter::create(rate, k20ms);
    ASSERT_TRUE(encoder.has_value());
    const auto lookahead = encoder->lookahead();
    const auto pre_skip = encoder->pre_skip();
    ASSERT_TRUE(lookahead && pre_skip);
    EXPECT_GT(*lookahead, 0);
    EXPECT_EQ(*pre_skip, *lookahead * 48000 / int32_t(encoder->sample_rate()));
    EXPECT_EQ(*pre_skip, 312);  // libopus's VoIP look-ahead: 6.5 ms at every rate
  }
}

// A sine through encoder and decoder comes back at its level and frequency.
TEST(OpusCodec, RoundTripAt8And16And48kHz) {
  struct Case {
    uint8_t rate_index;
    double rate;
    double frequency;
    int32_t bitrate;
  };
  for (const Case& c : {Case{kRate8k, 8000.0, 440.0, 16000}, Case{kRate16k, 16000.0, 1000.0, 24000},
                        Case{kRate48k, 48000.0, 1000.0, 32000}}) {
    SCOPED_TRACE(c.rate);
    auto encoder = OpusEncoderAdapter::create(c.rate_index, k20ms);
    auto decoder = OpusDecoderAdapter::create(c.rate_index, k20ms);
    ASSERT_TRUE(encoder && decoder);
    ASSERT_TRUE(encoder->set_bitrate(c.bitrate).has_value());
    const size_t frame = encoder->frame_samples();
    const auto input = codec_test::sine(frame * 50, c.frequency, c.rate, 10000.0);
    std::vector<int16_t> output;
    std::vector<uint8_t> packet(1276);
    std::vector<int16_t> decoded(frame);
    for (size_t at = 0; at < input.size(); at += frame) {
      const auto n = encoder->encode(std::span(input).subspan(at, frame), packet);
      ASSERT_TRUE(n.has_value());
      const auto m = decoder->decode(std::span(packet).first(*n), decoded);
      ASSERT_EQ(m, frame);
      output.insert(output.end(), decoded.begin(), decoded.end());
    }
    const auto steady = std::span(output).subspan(frame * 10, frame * 30);
    EXPECT_NEAR(codec_test::db(codec_test::rms(steady) / codec_test::rms(std::span(input).subspan(0, frame * 30))),
                0.0, 1.0);
    EXPECT_EQ(codec_test::dominant_frequency(steady, c.rate, c.frequency - 20, c.frequency + 20), c.frequency);
  }
}

double difference_energy(std::span<const int16_t> a, std::span<const int16_t> b) {
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return sum / static_cast<double>(a.size());
}

// Packets libopus made: without FEC none carries redundancy. With FEC, the
// reader's answer is set against what libopus does when the frame before the
// packet is lost: rebuilding it from the packet's redundancy gives audio that
// plain concealment does not, while for a packet without redundancy libopus
// falls back to concealment and the two agree (exactly at 8 and 16 kHz, to a
// few units at 48 kHz).
TEST(OpusPacketFec, ClassifiesPacketsLibopusMade) {
  struct Case {
    uint8_t rate_index;
    double rate;
    int32_t bitrate;
  };
  for (const Case& c : {Case{kRate8k, 8000.0, 20000}, Case{kRate16k, 16000.0, 28000}, Case{kRate48k, 48000.0, 32000}}) {
    for (bool fec : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.rate << " Hz, FEC " << fec);
      auto encoder = OpusEncoderAdapter::create(c.rate_index, k20ms);
      ASSERT_TRUE(encoder.has_value());
      ASSERT_TRUE(encoder->set_bitrate(c.bitrate).has_value());
      ASSERT_TRUE(encoder->set_inband_fec(fec).has_value());
      ASSERT_TRUE(encoder->set_packet_loss_perc(fec ? 20 : 0).has_value());
      const size_t frame = encoder->frame_samples();
      auto input = codec_test::voiced(frame * 30, c.rate, 12000.0);
      // A pause in the middle: frames after silence carry no redundancy.
      std::fill(input.begin() + static_cast<ptrdiff_t>(frame * 12), input.begin() + static_cast<ptrdiff_t>(frame * 16),
                int16_t{0});
      const double power = codec_test::rms(input) * codec_test::rms(input);
      std::vector<std::vector<uint8_t>> packets;
      for (size_t at = 0; at < input.size(); at += frame) {
        std::vector<uint8_t> packet(1276);
        const auto n = encoder->encode(std::span(input).subspan(at, frame), packet);
        ASSERT_TRUE(n.has_value());
        packet.resize(*n);
        packets.push_back(std::move(packet));
      }

      size_t yes = 0, no = 0;
      for (size_t k = 1; k < packets.size(); ++k) {
        const bool says = opus_packet_has_fec(packets[k]);
        (says ? yes : no) += 1;
        if (!fec) {
          EXPECT_FALSE(says) << "packet " << k;
          continue;
        }
        // Two decoders with the same history; packet k - 1 is lost.
        auto rebuilt = OpusDecoderAdapter::create(c.rate_index, k20ms);
        auto concealed = OpusDecoderAdapter::create(c.rate_index, k20ms);
        ASSERT_TRUE(rebuilt && concealed);
        std::vector<int16_t> a(frame), b(frame);
        for (size_t i = 0; i + 1 < k; ++i) {
          ASSERT_TRUE(rebuilt->decode(packets[i], a).has_value());
          ASSERT_TRUE(concealed->decode(packets[i], b).has_value());
        }
        ASSERT_TRUE(rebuilt->decode_fec(packets[k], a).has_value());
        ASSERT_TRUE(concealed->conceal(b).has_value());
        // Measured: at most 6e-5 without redundancy, at least 3e-3 with it.
        const double apart = difference_energy(a, b) / power;
        if (says) {
          EXPECT_GT(apart, 5e-4) << "packet " << k << " said to carry FEC";
        } else {
          EXPECT_LT(apart, 5e-4) << "packet " << k << " said to carry none";
        }
      }
      if (fec) {
        EXPECT_GE(yes, packets.size() / 2) << "redundancy in most packets";
        EXPECT_GE(no, 2u) << "none after the pause";
      }
    }
  }
}

// Hand-built packets. With flags coded at probability one half, the range
// coder's bits are the frame's leading bits in order, so 0xC0 reads voice
// activity 1 then redundancy 1 for a one-frame mono SILK packet.
TEST(OpusPacketFec, ReadsEveryFramingCode) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool expected;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"toc only", {0x08}, false},
      {"celt only", {0x80, 0xFF, 0xFF}, false},
      {"celt only fullband", {0xF8, 0xFF, 0xFF}, false},
      {"silk 20 ms mono, vad 1 lbrr 1", {0x08, 0xC0, 0x00}, true},
      {"silk 20 ms mono, vad 1 lbrr 0", {0x08, 0x80, 0xFF}, false},
      {"silk 20 ms mono, vad 0 lbrr 1", {0x08, 0x40}, true},
      {"silk 10 ms mono", {0x00, 0x40}, true},
      {"silk 40 ms mono: two vad flags then lbrr", {0x10, 0x20}, true},
      {"silk 40 ms mono: lbrr 0", {0x10, 0xC0}, false},
      {"silk 60 ms mono: three vad flags then lbrr", {0x18, 0x10}, true},
      {"silk 60 ms mono: lbrr 0", {0x18, 0xE0}, false},
      {"hybrid mono", {0x60, 0x40}, true},
      {"hybrid 20 ms fullband mono, lbrr 0", {0x78, 0x80}, false},
      {"stereo, lbrr in the second channel only", {0x0C, 0xB0}, true},
      {"stereo, lbrr in the first channel", {0x0C, 0xC0}, true},
      {"stereo, lbrr in neither", {0x0C, 0xA0}, false},
      {"code 1: first half", {0x09, 0xC0, 0x00}, true},
      {"code 1: second half only", {0x09, 0x80, 0xC0}, false},
      {"code 1: one byte leaves an empty first frame", {0x09, 0xC0}, false},
      {"code 2: first frame of one byte", {0x0A, 0x01, 0xC0, 0x00}, true},
      {"code 2: flag only in the second frame", {0x0A, 0x01, 0x80, 0xC0}, false},
      {"code 2: length past the end", {0x0A, 0x05, 0xC0}, false},
      {"code 2: missing length", {0x0A}, false},
      {"code 2: two-byte length, truncated", {0x0A, 0xFC}, false},
      {"code 2: zero-length first frame", {0x0A, 0x00, 0xC0}, false},
      {"code 3: no frames", {0x0B, 0x00, 0xC0}, false},
      {"code 3: missing count", {0x0B}, false},
      {"code 3 cbr, two frames", {0x0B, 0x02, 0xC0, 0x80}, true},
      {"code 3 cbr, flag in the second frame", {0x0B, 0x02, 0x80, 0xC0}, false},
      {"code 3 cbr with padding", {0x0B, 0x41, 0x02, 0xC0, 0x00, 0x00}, true},
      {"code 3: padding larger than the rest", {0x0B, 0x41, 0x05, 0xC0}, false},
      {"code 3: padding length runs out", {0x0B, 0x41, 0xFF}, false},
      {"code 3 cbr, padding leaves nothing", {0x0B, 0x41, 0x01, 0xC0}, false},
      {"code 3 vbr, first length 1", {0x0B, 0x82, 0x01, 0xC0, 0x80, 0x80}, true},
      {"code 3 vbr, first length 2", {0x0B, 0x82, 0x02, 0x80, 0xC0, 0xC0}, false},
      {"code 3 vbr, lengths run out", {0x0B, 0x83, 0x01}, false},
      {"code 3 vbr, first frame past the end", {0x0B, 0x82, 0x09, 0xC0}, false},
      {"code 3 vbr, one frame takes the rest", {0x0B, 0x81, 0xC0}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opus_packet_has_fec(c.packet), c.expected) << c.name;
  }
}

TEST(OpusPacketFec, PaddingRunsOfTwoFiftyFive) {
  // 255 adds 254 and continues: 255, 3 is 257 bytes of padding.
  std::vector<uint8_t> packet = {0x0B, 0x41, 0xFF, 0x03, 0xC0};
  packet.resize(packet.size() + 257, 0);
  EXPECT_TRUE(opus_packet_has_fec(packet));
  packet.pop_back();  // one byte short of the padding plus the frame
  EXPECT_FALSE(opus_packet_has_fec(packet));
}

}  // namespace
}  // namespace tavrin::media
