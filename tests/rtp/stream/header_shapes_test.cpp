// What a received packet hands to the playout buffer, for every header shape:
// the plain 12-byte header a running stream gets (read on the stream's own
// short path) and headers with padding, an extension, CSRCs or all three (read
// by the full parser), plain and keyed. Each case sends two packets (probation,
// then the first taken) built byte by byte here, and checks the taken packet's
// outcome and the payload, timestamp, type and marker the buffer shows; and
// datagrams too short or of the wrong version are refused as malformed.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "rtp/rtp_stream.hpp"
#include "rtp/srtp/srtp_context.hpp"
#include "stream_support.hpp"

namespace tavrin::rtp {
namespace {

using test::ms;
using Kind = ReceiveOutcomeKind;

const util::SocketAddress kPeer = test::addr("192.0.2.20:5004");

// One header layout to build. The extension flag is separate from the word count because an
// extension of zero words still puts its 4-byte header in the packet.
struct Shape {
  const char* name;
  uint8_t csrcs;
  size_t extension_words;  // none when 0 and !has_extension
  bool has_extension;
  uint8_t padding;  // bytes, the last holding the count; 0 for none
  size_t payload;
  bool marker;
  uint8_t payload_type;
};

// Builds the bytes by hand rather than with the library's header writer, so an error shared by
// writer and parser cannot hide. The CSRC count must stay below 16 and the payload type below 128,
// or they would run into the flag bits beside them.
std::vector<uint8_t> datagram(const Shape& shape, uint16_t sequence, uint32_t timestamp) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(0x80 | (shape.padding ? 0x20 : 0) | (shape.has_extension ? 0x10 : 0) |
                                     shape.csrcs));
  out.push_back(static_cast<uint8_t>((shape.marker ? 0x80 : 0) | shape.payload_type));
  out.push_back(static_cast<uint8_t>(sequence >> 8));
  out.push_back(static_cast<uint8_t>(sequence));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(timestamp >> shift));
  for (uint8_t b : {0x00, 0x00, 0xfe, 0xed}) out.push_back(b);
  for (size_t i = 0; i < 4u * shape.csrcs; ++i) out.push_back(static_cast<uint8_t>(0xc0 + i));
  if (shape.has_extension) {
    for (uint8_t b : {uint8_t{0xbe}, uint8_t{0xde}, uint8_t{0}, static_cast<uint8_t>(shape.extension_words)}) {
      out.push_back(b);
    }
    for (size_t i = 0; i < 4 * shape.extension_words; ++i) out.push_back(0xe0);
  }
  // The payload starts from the sequence number, so packets 40 and 41 differ and a buffer showing
  // the wrong one of them fails the comparison.
  for (size_t i = 0; i < shape.payload; ++i) out.push_back(static_cast<uint8_t>(sequence + i));
  // The count in the last byte includes itself: padding 4 is written as 0, 0, 0, 4.
  for (size_t i = 1; i < shape.padding; ++i) out.push_back(0);
  if (shape.padding) out.push_back(shape.padding);
  return out;
}

class HeaderShapes : public testing::TestWithParam<bool> {};

TEST_P(HeaderShapes, EveryShapeHandsTheSamePacketToThePlayoutBuffer) {
  const bool keyed = GetParam();
  const Shape shapes[] = {
      {"plain header", 0, 0, false, 0, 160, false, 0},
      {"plain header with marker", 0, 0, false, 0, 160, true, 0},
      {"plain header, empty payload", 0, 0, false, 0, 0, false, 0},
      {"plain header, another type", 0, 0, false, 0, 33, false, 101},
      {"padding", 0, 0, false, 4, 160, false, 0},
      {"padding only", 0, 0, false, 7, 0, false, 0},
      {"extension", 0, 2, true, 0, 160, false, 0},
      {"empty extension", 0, 0, true, 0, 20, false, 0},
      {"two CSRCs", 2, 0, false, 0, 160, true, 0},
      {"CSRCs, extension and padding", 3, 1, true, 2, 80, false, 101},
  };
  size_t taken = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // Each shape gets a new stream, since probation has to start again for the two-packet pattern
    // to hold.
    RtpStream stream = keyed ? RtpStream::with_srtp_session(test::stream_config(1), 0.5, test::srtp_side(true))
                             : RtpStream(test::stream_config(1), 0.5);
    // The sending context must use the key that the stream's side receives with, or the keyed
    // packets would fail authentication. It lives across both packets because SRTP keeps a packet
    // index for the sender.
    srtp::SrtpContext sender(test::srtp_params(), test::key_of(2));
    ReceiveOutcome outcome;
    std::vector<uint8_t> sent;
    for (uint16_t sequence : {uint16_t{40}, uint16_t{41}}) {
      sent = datagram(shape, sequence, 160u * sequence);
      // The stream works on this copy in place, so the untouched original remains as the reference
      // for the checks below.
      std::vector<uint8_t> buffer = sent;
      size_t length = buffer.size();
      if (keyed) {
        // Protection appends its authentication tag in the same buffer, so there must be room
        // behind the packet. The returned length then replaces the plain one.
        buffer.resize(length + 32);
        length = *srtp::srtp_protect(sender, buffer, length);
      }
      // Sequence 40 arrives at 800 ms and 41 at 820 ms, in step with the 160 timestamp units
      // between them.
      outcome = stream.receive_rtp(buffer, length, kPeer, ms(20 * uint64_t{sequence}));
      if (sequence == 40) {
        EXPECT_EQ(outcome.kind, Kind::Probation);
        continue;
      }
      EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer.begin())) << "unprotected in place";
    }
    ASSERT_EQ(outcome.kind, Kind::Accepted);
    // The length covers the whole RTP packet, padding included, but not the tag that protection
    // added.
    EXPECT_EQ(outcome.length, sent.size());
    const auto head = stream.peek_next_frame();
    ASSERT_TRUE(head.has_value());
    // For three CSRCs, one extension word and 80 payload bytes the payload starts at 12 + 12 + 4 +
    // 4 = 32 and ends before 112, where the two padding bytes begin.
    const size_t payload_at = 12 + 4u * shape.csrcs + (shape.has_extension ? 4 + 4 * shape.extension_words : 0);
    const std::vector<uint8_t> payload(sent.begin() + static_cast<long>(payload_at),
                                       sent.begin() + static_cast<long>(payload_at + shape.payload));
    EXPECT_EQ(std::vector<uint8_t>(head->payload.begin(), head->payload.end()), payload);
    EXPECT_EQ(head->sequence, 41);
    EXPECT_EQ(head->timestamp, 160u * 41);
    EXPECT_EQ(head->payload_type, shape.payload_type);
    EXPECT_EQ(head->marker, shape.marker);
    ++taken;
  }
  EXPECT_EQ(taken, std::size(shapes));
}

TEST(HeaderShapesRefused, ShortOrWrongVersionDatagramsAreMalformed) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    RtpParseErrorKind kind;
    // The detail expected with the error kind: for Truncated the number of bytes received, for
    // BadVersion the version found.
    size_t first;
  };
  std::vector<uint8_t> eleven{0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xa0, 0x00, 0x00, 0xfe};
  std::vector<uint8_t> version1(20, 0);
  // The version is in the top two bits, so 0x40 reads as 1. The 20 bytes are enough for a full
  // header, which leaves the version as the cause of the refusal.
  version1[0] = 0x40;
  // The first byte announces one CSRC, so the header needs 16 bytes and just 13 are there. The
  // fixed 12 bytes are complete, which makes this an overrun and not a truncation.
  std::vector<uint8_t> one_csrc_short{0x81, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xa0, 0x00, 0x00, 0xfe, 0xed, 0x01};
  const Case cases[] = {
      {"eleven bytes of a plain header", eleven, RtpParseErrorKind::Truncated, 11},
      {"empty", {}, RtpParseErrorKind::Truncated, 0},
      {"version 1", version1, RtpParseErrorKind::BadVersion, 1},
      {"a CSRC past the end", one_csrc_short, RtpParseErrorKind::CsrcOverrun, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtpStream stream(test::stream_config(1), 0.5);
    std::vector<uint8_t> buffer = c.bytes;
    const ReceiveOutcome outcome = stream.receive_rtp(buffer, buffer.size(), kPeer, ms(0));
    EXPECT_EQ(outcome.kind, Kind::Malformed);
    EXPECT_EQ(outcome.parse_error.kind, c.kind);
    EXPECT_EQ(outcome.parse_error.first, c.first);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndKeyed, HeaderShapes, testing::Bool(),
                         [](const auto& info) { return info.param ? "Srtp" : "Plain"; });

}  // namespace
}  // namespace tavrin::rtp
