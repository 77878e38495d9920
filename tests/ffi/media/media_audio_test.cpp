// Application-mode audio, datagrams and real-time text through tavrin.h on
// calls between two stacks: the frame length checks of capture and
// playback, the application rate, the longest datagram receive takes by its
// kind, what receive reports of a few datagrams, and text: "\r\n" sent
// arrives as one LINE SEPARATOR in a "text received" event.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "media_fixture.hpp"
#include "support/tone_measure.hpp"

namespace tavrin::test {
namespace {

class MediaAudioExports : public MediaCallTest {
 protected:
  void SetUp() override { connect(CallShape{}); }
};

TEST_F(MediaAudioExports, CaptureTakesExactlyOneFrame) {
  const std::vector<int16_t> short_frame = tone(159, 1000, 8000, 8000);
  std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
  tavrin_media_packet_t p = MediaCallPair::packet_into(storage, nullptr, 0);
  EXPECT_EQ(tavrin_media_capture(alice, pair.now_ms, short_frame.data(), short_frame.size(), &p),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "a frame of this call is 160 samples and 159 were given");
  EXPECT_EQ(tavrin_media_capture(alice, pair.now_ms, nullptr, 0, &p), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "samples is null");
  EXPECT_EQ(p.len, 0u) << "nothing sent";
  // The packet record is read first.
  EXPECT_EQ(tavrin_media_capture(alice, pair.now_ms, nullptr, 0, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "tavrin_media_packet is null");
  // And the next full frame goes out as the first.
  OutPacket sent;
  ASSERT_EQ(capture(alice, tone(160, 1000, 8000, 8000), &sent), TAVRIN_STATUS_OK) << media_error();
  ASSERT_EQ(sent.bytes.size(), 12u + 160u) << "an RTP header and 160 PCMU bytes";
  EXPECT_EQ(sent.bytes[1] & 0x7F, 0) << "payload type 0";
}

TEST_F(MediaAudioExports, PlaybackReportsTheFrameLengthAndWritesOneFrame) {
  size_t frame = 7;
  EXPECT_EQ(tavrin_media_playback(alice, nullptr, 0, &frame, nullptr), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(media_error(), "a frame is 160 samples and there is room for 0");
  EXPECT_EQ(frame, 160u);
  std::vector<int16_t> small(159);
  frame = 7;
  EXPECT_EQ(tavrin_media_playback(alice, small.data(), small.size(), &frame, nullptr), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(media_error(), "a frame is 160 samples and there is room for 159");
  EXPECT_EQ(frame, 160u);
  EXPECT_EQ(tavrin_media_playback(alice, nullptr, 5, &frame, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "samples is null");

  // A larger buffer: one frame at its start, the rest untouched.
  std::vector<int16_t> big(400, 0x2A2A);
  uint32_t kind = 0;
  frame = 0;
  ASSERT_EQ(tavrin_media_playback(alice, big.data(), big.size(), &frame, &kind), TAVRIN_STATUS_OK) << media_error();
  EXPECT_EQ(frame, 160u);
  EXPECT_GE(kind, 1u);
  EXPECT_LE(kind, 4u);
  for (size_t k = 160; k < big.size(); ++k) ASSERT_EQ(big[k], 0x2A2A) << "sample " << k;
  // Nothing was received yet: not a decoded frame.
  EXPECT_NE(kind, 1u);
}

TEST_F(MediaAudioExports, TheApplicationRateScalesTheFrame) {
  struct Row {
    uint32_t rate;
    uint32_t status;
    size_t frame;  // after the call
    std::string text;
  };
  const std::vector<Row> rows = {
      {16000, TAVRIN_STATUS_OK, 320, ""},
      {16000, TAVRIN_STATUS_OK, 320, ""},  // the rate in force: nothing changes
      {32000, TAVRIN_STATUS_INVALID_ARGUMENT, 320, "an application rate of 32000 Hz; it is 8000, 16000, 24000 or 48000"},
      {12000, TAVRIN_STATUS_INVALID_ARGUMENT, 320, "an application rate of 12000 Hz; it is 8000, 16000, 24000 or 48000"},
      {48000, TAVRIN_STATUS_OK, 960, ""},
      {24000, TAVRIN_STATUS_OK, 480, ""},
      {8000, TAVRIN_STATUS_OK, 160, ""},
      {0, TAVRIN_STATUS_OK, 160, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    EXPECT_EQ(tavrin_media_set_app_rate(alice, row.rate), row.status);
    EXPECT_EQ(media_error(), row.text);
    EXPECT_EQ(frame_length(alice), row.frame);
  }
  // At 16000 Hz a 320-sample frame is taken and played, and it still leaves
  // as 20 ms of PCMU.
  ASSERT_EQ(tavrin_media_set_app_rate(alice, 16000), TAVRIN_STATUS_OK);
  OutPacket sent;
  ASSERT_EQ(capture(alice, tone(320, 1000, 16000, 8000), &sent), TAVRIN_STATUS_OK) << media_error();
  EXPECT_EQ(sent.bytes.size(), 12u + 160u);
  EXPECT_EQ(capture(alice, tone(160, 1000, 8000, 8000)), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "a frame of this call is 320 samples and 160 were given");
  EXPECT_EQ(play(alice).size(), 320u);
}

// The longest datagram by its second byte: RTCP's packet types (and RTP
// with payload types 64-95) may be 8192 bytes, anything else 1500.
TEST_F(MediaAudioExports, ReceiveTakesDatagramsUpToTheirKindsLimit) {
  struct Row {
    const char* what;
    size_t length;
    uint8_t second;
    uint32_t status;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"RTCP of 8192", 8192, 0xC8, TAVRIN_STATUS_OK, ""},
      {"RTCP of 8193", 8193, 0xC8, TAVRIN_STATUS_INVALID_ARGUMENT, "data says it is 8193 bytes, and a datagram is 1 to 8192"},
      {"RTCP type 223 of 8192", 8192, 0xDF, TAVRIN_STATUS_OK, ""},
      {"RTP type 0 of 1500", 1500, 0x00, TAVRIN_STATUS_OK, ""},
      {"RTP type 0 of 1501", 1501, 0x00, TAVRIN_STATUS_INVALID_ARGUMENT, "data says it is 1501 bytes, and a datagram is 1 to 1500"},
      {"RTP type 96 with the marker of 1501", 1501, 0xE0, TAVRIN_STATUS_INVALID_ARGUMENT,
       "data says it is 1501 bytes, and a datagram is 1 to 1500"},
      {"RTP type 64 of 8192", 8192, 0x40, TAVRIN_STATUS_OK, ""},
      {"one byte", 1, 0xC8, TAVRIN_STATUS_OK, ""},
      {"none", 0, 0xC8, TAVRIN_STATUS_INVALID_ARGUMENT, "data says it is 0 bytes, and a datagram is 1 to 1500"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<uint8_t> data(std::max<size_t>(row.length, 2), 0);
    data[0] = 0x80;
    data[1] = row.second;
    uint32_t outcome = 99;
    EXPECT_EQ(tavrin_media_receive(alice, data.data(), row.length, pair.bob.rtcp.c_str(), pair.bob.rtcp.size(),
                                   pair.now_ms, &outcome),
              row.status);
    EXPECT_EQ(media_error(), row.text);
    if (row.status == TAVRIN_STATUS_OK) {
      EXPECT_LE(outcome, 7u);
    } else {
      EXPECT_EQ(outcome, 99u);
    }
  }
  uint8_t one = 0;
  EXPECT_EQ(tavrin_media_receive(alice, nullptr, 5, "127.0.0.1:1", 11, pair.now_ms, nullptr),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "data is null");
  EXPECT_EQ(tavrin_media_receive(alice, &one, 1, nullptr, 0, pair.now_ms, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_NE(media_error().find("from"), std::string::npos) << media_error();
}

// What receive reports of a few datagrams: the far end's RTP (its first
// packet on probation), a STUN request on a call without ICE, RTCP from
// elsewhere; and of text on a call without a text stream.
TEST_F(MediaAudioExports, ReceiveReportsWhatTheDatagramWas) {
  const std::vector<int16_t> frame = tone(160, 1000, 8000, 8000);
  std::vector<uint32_t> outcomes;
  for (int k = 0; k < 5; ++k) {
    auto outcome = carry(false, frame);
    ASSERT_TRUE(outcome.has_value());
    outcomes.push_back(*outcome);
  }
  EXPECT_EQ(outcomes, (std::vector<uint32_t>{2, 1, 1, 1, 1})) << "probation, then taken";

  // A STUN Binding request (RFC 5389: type 0x0001, the magic cookie).
  std::array<uint8_t, 20> stun{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  uint32_t outcome = 99;
  ASSERT_EQ(tavrin_media_receive(alice, stun.data(), stun.size(), pair.bob.media.c_str(), pair.bob.media.size(),
                                 pair.now_ms, &outcome),
            TAVRIN_STATUS_OK);
  EXPECT_EQ(outcome, 2u);
  // A receiver report from a stranger.
  const std::array<uint8_t, 8> report{0x80, 0xC9, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04};
  const char* stranger = "192.0.2.99:7001";
  ASSERT_EQ(tavrin_media_receive(alice, report.data(), report.size(), stranger, std::strlen(stranger), pair.now_ms,
                                 &outcome),
            TAVRIN_STATUS_OK);
  EXPECT_EQ(outcome, 5u);

  uint32_t taken = 99;
  ASSERT_EQ(tavrin_media_receive_text(alice, report.data(), report.size(), pair.bob.text.c_str(), pair.bob.text.size(),
                                      pair.now_ms, &taken),
            TAVRIN_STATUS_OK);
  EXPECT_EQ(taken, 0u) << "no text stream";
  const uint8_t hello[] = {'h', 'i'};
  EXPECT_EQ(tavrin_media_send_text(alice, hello, sizeof hello), TAVRIN_STATUS_NOT_NEGOTIATED);
  EXPECT_EQ(media_error(), "the call negotiated no real-time text stream");
  EXPECT_EQ(poll_out(tavrin_media_poll_text, alice).bytes.size(), 0u);
  EXPECT_EQ(poll_out(tavrin_media_poll_transmit, alice).bytes.size(), 0u) << "neither ICE nor DTLS";
  // The text checks come before the handle.
  const uint8_t not_utf8[] = {0xFF};
  EXPECT_EQ(tavrin_media_send_text(TAVRIN_HANDLE_NONE, not_utf8, 1), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "text is not UTF-8");
  EXPECT_EQ(tavrin_media_send_text(alice, hello, 0), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "text is empty");
  EXPECT_EQ(tavrin_media_receive_text(alice, nullptr, 3, "127.0.0.1:1", 11, pair.now_ms, nullptr),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "data says it is 3 bytes, and a datagram is 1 to 1500");
}

class RealTimeText : public MediaCallTest {
 protected:
  void SetUp() override { connect(CallShape{.codec = "PCMU", .srtp = TAVRIN_SRTP_NOT_OFFERED, .text = true}); }

  std::vector<const PairEvent*> bob_text_events() const {
    std::vector<const PairEvent*> out;
    for (const PairEvent& event : pair.bob.events) {
      if (event.kind == TAVRIN_EVENT_KIND_TEXT_RECEIVED) out.push_back(&event);
    }
    return out;
  }
};

TEST_F(RealTimeText, ACarriageReturnAndLineFeedArriveAsOneLineSeparator) {
  const uint8_t crlf[] = {'\r', '\n'};
  ASSERT_EQ(tavrin_media_send_text(alice, crlf, sizeof crlf), TAVRIN_STATUS_OK) << media_error();
  size_t packets = 0;
  for (int k = 0; k < 100 && bob_text_events().empty(); ++k) {
    ASSERT_TRUE(pair.step(20)) << pair.failure;
    for (OutPacket packet = poll_out(tavrin_media_poll_text, alice); !packet.bytes.empty();
         packet = poll_out(tavrin_media_poll_text, alice)) {
      ++packets;
      EXPECT_EQ(packet.destination, pair.bob.text);
      auto taken = pair.deliver(pair.alice, bob, packet);
      ASSERT_TRUE(taken.has_value()) << pair.failure;
      EXPECT_EQ(*taken, 1u);
    }
  }
  EXPECT_GE(packets, 1u);
  std::vector<const PairEvent*> received = bob_text_events();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]->call, pair.bob.call);
  EXPECT_EQ(received[0]->text, "\xE2\x80\xA8") << "one U+2028";
  EXPECT_EQ(received[0]->payload.text.missing, 0u);
  // A few seconds more bring no second event (the redundant copies are
  // not text again).
  for (int k = 0; k < 100; ++k) {
    ASSERT_TRUE(pair.step(20));
    for (OutPacket packet = poll_out(tavrin_media_poll_text, alice); !packet.bytes.empty();
         packet = poll_out(tavrin_media_poll_text, alice)) {
      ASSERT_TRUE(pair.deliver(pair.alice, bob, packet).has_value()) << pair.failure;
    }
  }
  EXPECT_EQ(bob_text_events().size(), 1u);
}

}  // namespace
}  // namespace tavrin::test
