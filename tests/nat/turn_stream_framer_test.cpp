// Framing TURN over a byte stream: frame sizes with and without ChannelData
// padding, the two framing failures and their texts, and a stream of mixed
// frames fed in two pieces split at every offset.
#include <gtest/gtest.h>

#include "nat/turn_client.hpp"
#include "nat/turn_stream_framer.hpp"
#include "turn_test_server.hpp"

namespace tavrin::nat {
namespace {

using namespace testing;

// "need more", "failed <text>" or the frame's bytes as hex.
std::string describe(const StreamFrameResult& r) {
  // The result has two layers: the outer one holds a framing failure, the inner one is empty while
  // no whole frame is buffered. The failure has to be ruled out before the inner layer is read.
  if (!r) return "failed " + r.error().text();
  if (!*r) return "need more";
  std::string hex;
  for (uint8_t b : **r) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  return hex;
}

// Copies the frame out. EXPECT does not stop the test, so both layers are checked again before the
// dereference, and a missing frame comes back as an empty vector.
std::vector<uint8_t> frame_bytes(const StreamFrameResult& r) {
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(r.has_value() && r->has_value());
  return r.has_value() && r->has_value() ? std::vector<uint8_t>((*r)->begin(), (*r)->end()) : std::vector<uint8_t>{};
}

TEST(TurnStreamFramer, FramesAndFailures) {
  // ChannelData of length 5 takes 12 bytes and delivers 9.
  StreamFramer framer;
  // The length field 00 05 gives 4 + 5 = 9 bytes, rounded up to 12 on the stream. The thirteenth
  // byte, 0x40, already belongs to a following frame.
  const std::vector<uint8_t> channel{0x40, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0, 0x40};
  framer.push(std::span(channel).first(11));
  EXPECT_EQ(describe(framer.next_frame()), "need more");  // 11 of 12
  framer.push(std::span(channel).subspan(11));
  EXPECT_EQ(frame_bytes(framer.next_frame()), std::vector<uint8_t>(channel.begin(), channel.begin() + 9));
  // Only the stray 0x40 is left, so the three padding bytes were consumed with the frame although
  // they were not delivered.
  EXPECT_EQ(framer.pending(), 1u);
  EXPECT_EQ(describe(framer.next_frame()), "need more");

  const struct {
    const char* name;
    // The STUN case supplies a full 20-byte header; for the others the first byte alone decides.
    std::vector<uint8_t> bytes;
    TurnFramingError error;
    const char* text;
  } failures[] = {
      {"STUN length 6", {0x01, 0x01, 0x00, 0x06, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {TurnFramingError::Kind::LengthNotMultipleOfFour, 6}, "length 6 is not a multiple of four"},
      {"TLS record", {0x16, 0x03, 0x01}, {TurnFramingError::Kind::BadFirstByte, 0x16}, "a frame starting with 0x16"},
      {"RTP", {0x80}, {TurnFramingError::Kind::BadFirstByte, 0x80}, "a frame starting with 0x80"},
      {"0x0a", {0x0a}, {TurnFramingError::Kind::BadFirstByte, 0x0a}, "a frame starting with 0x0a"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    StreamFramer f;
    f.push(c.bytes);
    EXPECT_EQ(f.next_frame().error(), c.error);
    EXPECT_EQ(c.error.text(), c.text);
    // Remembered: the next call answers the same, new bytes are ignored.
    f.push(channel);
    // These bytes hold a complete ChannelData frame, so getting the error again shows that the
    // failure sticks.
    EXPECT_EQ(f.next_frame().error(), c.error);
    EXPECT_EQ(f.pending(), 0u);
  }
}

TEST(TurnStreamFramer, EverySplitOfAStreamGivesTheSameFrames) {
  TestServer server;
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> expected;
  // A STUN answer, ChannelData of every padding, an empty ChannelData.
  StunWriter w(StunClass::SuccessResponse, stun_method::Refresh, id_number(3));
  (void)w.add_fingerprint();
  // 20 bytes of header and 8 of FINGERPRINT make 28, which needs no padding.
  expected.push_back(std::move(w).take());
  for (size_t length : {1, 2, 3, 4, 0}) {
    std::vector<uint8_t> message{0x40, 0x00, 0x00, static_cast<uint8_t>(length)};
    for (size_t i = 0; i < length; ++i) message.push_back(static_cast<uint8_t>(0xA0 + i));
    expected.push_back(message);
  }
  // The expected frames stay unpadded; only the stream gets the padding.
  for (const auto& message : expected) {
    stream.insert(stream.end(), message.begin(), message.end());
    // Rounds up to a multiple of four: 28 + 5 = 33 becomes 36. Each message starts on such a
    // multiple, so rounding the total pads just that message.
    stream.resize((stream.size() + 3) & ~size_t{3}, 0);
  }
  size_t splits = 0;
  // Both ends are included, so one piece is empty at the first and last cut.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    StreamFramer framer;
    std::vector<std::vector<uint8_t>> got;
    // The framer is drained after each piece, so a frame lying across the cut must first report
    // that it needs more and then complete.
    for (const auto piece : {std::span(stream).first(cut), std::span(stream).subspan(cut)}) {
      framer.push(piece);
      while (true) {
        const auto frame = framer.next_frame();
        ASSERT_TRUE(frame.has_value());
        if (!*frame) break;
        got.emplace_back((*frame)->begin(), (*frame)->end());
      }
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(framer.pending(), 0u);
    ++splits;
  }
  EXPECT_EQ(splits, stream.size() + 1);
  EXPECT_EQ(stream.size(), 28u + 8 + 8 + 8 + 8 + 4);
}

TEST(TurnStreamFramer, ClientReceivesFramesAndLosesTheConnectionOnAFailure) {
  TestServer server;
  IdSource ids;
  TurnClient client = allocated_client(server, ids, true);
  ids.top_up(client);
  client.channel_for(addr("192.0.2.10:4000"), at_ms(0));
  std::vector<uint8_t> stream;
  // The permission and the binding are answered through the stream. Their answers must precede the
  // ChannelData, since data on an unbound number is not delivered.
  for (const auto& request : drain(client)) {
    const auto answer = server.success(request);
    stream.insert(stream.end(), answer.begin(), answer.end());
  }
  const std::vector<uint8_t> channel{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0};
  stream.insert(stream.end(), channel.begin(), channel.end());
  client.push_stream_bytes(stream);
  std::vector<TurnReceived::Kind> kinds;
  while (true) {
    const auto received = client.receive_stream(at_ms(1));
    ASSERT_TRUE(received.has_value());
    if (!*received) break;
    kinds.push_back((*received)->kind);
    if ((*received)->kind == TurnReceived::Kind::Data) {
      // The start and end offsets count from the beginning of this frame, header included: here 4
      // and 9.
      const auto frame = client.stream_frame();
      EXPECT_EQ(std::vector<uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>((*received)->data.start),
                                     frame.begin() + static_cast<std::ptrdiff_t>((*received)->data.end)),
                (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    }
  }
  EXPECT_EQ(kinds, (std::vector<TurnReceived::Kind>{TurnReceived::Kind::Consumed, TurnReceived::Kind::Consumed,
                                                     TurnReceived::Kind::Data}));
  // Drops the permission and binding events so that the next check sees only the closure.
  events(client);
  const uint8_t tls[] = {0x16, 0x03};
  client.push_stream_bytes(tls);
  const TurnFramingError bad{TurnFramingError::Kind::BadFirstByte, 0x16};
  EXPECT_EQ(client.receive_stream(at_ms(2)).error(), bad);
  const TurnEvent closed = turn_events::Failed{{"the connection to the server closed", std::nullopt}};
  EXPECT_EQ(events(client), std::vector<TurnEvent>{closed});
  // The failure is repeated on every further call here, but the Failed event is not raised a
  // second time.
  EXPECT_EQ(client.receive_stream(at_ms(3)).error(), bad);
  EXPECT_TRUE(events(client).empty());
}

}  // namespace
}  // namespace tavrin::nat
