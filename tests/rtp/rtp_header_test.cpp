// The RTP header reader and writer: each error in its order, the edge rows, and
// a byte-exact round trip.
#include "rtp/rtp_header.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "hex.hpp"
#include "rtp/rtcp_validate.hpp"

namespace tavrin::rtp {
namespace {

using test::hex;
using test::to_hex;
using K = RtpParseErrorKind;

struct ParseCase {
  const char* name;
  const char* bytes;
  std::optional<RtpParseError> error;
  size_t payload_len = 0;
};

TEST(RtpHeaderParse, ErrorsInOrderAndEdgeRows) {
  const ParseCase cases[] = {
      {"empty", "", RtpParseError{K::Truncated, 0}},
      {"11 bytes", "80 00 00 01 00 00 00 02 00 00 00", RtpParseError{K::Truncated, 11}},
      {"11 bytes of version 1: length first", "40 00 00 01 00 00 00 02 00 00 00", RtpParseError{K::Truncated, 11}},
      {"version 1", "40 00 00 01 00 00 00 02 00 00 00 03", RtpParseError{K::BadVersion, 1}},
      {"version 3", "c0 00 00 01 00 00 00 02 00 00 00 03", RtpParseError{K::BadVersion, 3}},
      {"version 0 with every other fault", "3f 00 00 01 00 00 00 02 00 00 00 03", RtpParseError{K::BadVersion, 0}},
      {"two CSRCs, one present", "82 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04", RtpParseError{K::CsrcOverrun, 8}},
      {"CSRC before extension and padding", "b1 00 00 01 00 00 00 02 00 00 00 03", RtpParseError{K::CsrcOverrun, 4}},
      {"extension header cut", "90 00 00 01 00 00 00 02 00 00 00 03 be de", RtpParseError{K::ExtensionOverrun, 4}},
      {"extension body cut", "90 00 00 01 00 00 00 02 00 00 00 03 be de 00 02 00 00 00 00",
       RtpParseError{K::ExtensionOverrun, 12}},
      {"extension before padding", "b0 00 00 01 00 00 00 02 00 00 00 03 be de 00 01",
       RtpParseError{K::ExtensionOverrun, 8}},
      {"padding count 0", "a0 00 00 01 00 00 00 02 00 00 00 03 aa 00", RtpParseError{K::BadPadding, 0, 2}},
      {"padding count past payload", "a0 00 00 01 00 00 00 02 00 00 00 03 aa 03", RtpParseError{K::BadPadding, 3, 2}},
      {"padding bit with no byte left", "a0 00 00 01 00 00 00 02 00 00 00 05", RtpParseError{K::BadPadding, 5, 0}},
      {"padding is the whole payload", "a0 00 00 01 00 00 00 02 00 00 00 03 aa bb 03", std::nullopt, 0},
      {"padding of 1", "a0 00 00 01 00 00 00 02 00 00 00 03 aa bb 01", std::nullopt, 2},
      {"12 bytes", "80 00 00 01 00 00 00 02 00 00 00 03", std::nullopt, 0},
      {"CSRC, extension and payload", "91 00 00 01 00 00 00 02 00 00 00 03 00 00 00 09 be de 00 01 01 02 03 04 ff",
       std::nullopt, 1},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = hex(c.bytes);
    const auto parsed = RtpHeader::parse(bytes);
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), *c.error) << parsed.error().message();
    } else {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->payload.size(), c.payload_len);
    }
  }
}

TEST(RtpHeaderParse, ReadsEveryField) {
  const auto bytes = hex("92 e0 ab cd 01 02 03 04 0a 0b 0c 0d 00 00 00 01 00 00 00 02 be de 00 01 11 22 33 44 f0 f1");
  const auto h = RtpHeader::parse(bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->payload_type, 0x60);
  EXPECT_TRUE(h->marker);
  EXPECT_EQ(h->sequence, 0xabcd);
  EXPECT_EQ(h->timestamp, 0x01020304u);
  EXPECT_EQ(h->ssrc, 0x0a0b0c0du);
  ASSERT_EQ(h->csrcs.size(), 2u);
  EXPECT_EQ(h->csrcs[0], 1u);
  EXPECT_EQ(h->csrcs[1], 2u);
  EXPECT_EQ(to_hex(h->csrcs.wire_bytes()), "00 00 00 01 00 00 00 02");
  ASSERT_TRUE(h->extension);
  EXPECT_EQ(h->extension->profile, 0xbede);
  EXPECT_EQ(to_hex(h->extension->data), "11 22 33 44");
  EXPECT_EQ(to_hex(h->payload), "f0 f1");
  // The views point into the datagram.
  EXPECT_EQ(h->payload.data(), bytes.data() + 28);
}

struct WriteCase {
  const char* name;
  uint8_t payload_type;
  size_t csrcs;
  std::optional<size_t> extension_len;
  size_t capacity;
  std::optional<RtpError> error;
};

TEST(RtpHeaderWrite, ErrorsInOrderBeforeAnyByte) {
  using E = RtpErrorKind;
  const WriteCase cases[] = {
      {"payload type 128", 128, 0, std::nullopt, 100, RtpError{.kind = E::PayloadTypeTooLarge, .value = 128}},
      {"payload type before CSRCs", 200, 16, 6, 0, RtpError{.kind = E::PayloadTypeTooLarge, .value = 200}},
      {"16 CSRCs", 0, 16, std::nullopt, 200, RtpError{.kind = E::TooManyCsrcs, .value = 16}},
      {"CSRCs before extension", 0, 16, 6, 0, RtpError{.kind = E::TooManyCsrcs, .value = 16}},
      {"6-byte extension", 0, 0, 6, 200, RtpError{.kind = E::BadExtensionLength, .value = 6}},
      {"262144-byte extension", 0, 0, 262144, 300000, RtpError{.kind = E::BadExtensionLength, .value = 262144}},
      {"extension before capacity", 0, 0, 6, 0, RtpError{.kind = E::BadExtensionLength, .value = 6}},
      {"one byte short", 0, 2, 8, 12 + 8 + 12 + 10 - 1,
       RtpError{.kind = E::BufferTooSmall, .needed = 42, .capacity = 41}},
      {"exactly encoded_len", 127, 15, 262140, 12 + 60 + 262144 + 10, std::nullopt},
      {"no extension, exact", 0, 0, std::nullopt, 22, std::nullopt},
  };
  const std::vector<uint32_t> csrc_values(16, 0x01020304);
  const std::vector<uint8_t> payload(10, 0x5a);
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> ext_data(c.extension_len.value_or(0), 0x77);
    RtpHeader h;
    h.payload_type = c.payload_type;
    h.csrcs = CsrcList::from_values(std::span(csrc_values).first(c.csrcs));
    if (c.extension_len) h.extension = RtpExtension{.profile = 0x1000, .data = ext_data};
    h.payload = payload;
    std::vector<uint8_t> out(c.capacity, 0xee);
    const auto written = h.write(out);
    if (c.error) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), *c.error) << written.error().message();
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xee; }));
    } else {
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_EQ(*written, h.encoded_len());
      EXPECT_EQ(*written, c.capacity);
      const auto back = RtpHeader::parse(out);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->csrcs.size(), c.csrcs);
      EXPECT_EQ(back->payload.size(), payload.size());
    }
  }
}

TEST(RtpHeaderWrite, ByteExactAndRoundTrips) {
  const std::array<uint32_t, 1> csrcs{0xcafebabe};
  const auto ext = hex("01 02 03 04");
  const auto payload = hex("d5 d5 d5");
  RtpHeader h{.csrcs = CsrcList::from_values(csrcs),
              .payload = payload,
              .extension = RtpExtension{.profile = 0xbede, .data = ext},
              .timestamp = 160,
              .ssrc = 0x11223344,
              .sequence = 65535,
              .payload_type = 8,
              .marker = true};
  std::array<uint8_t, 64> out{};
  const auto n = h.write(out);
  ASSERT_TRUE(n);
  EXPECT_EQ(to_hex(std::span(out).first(*n)),
            "91 88 ff ff 00 00 00 a0 11 22 33 44 ca fe ba be be de 00 01 01 02 03 04 d5 d5 d5");
  const auto back = RtpHeader::parse(std::span(out).first(*n));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sequence, 65535);
  EXPECT_TRUE(back->marker);
  EXPECT_EQ(back->payload_type, 8);
  EXPECT_EQ(back->csrcs[0], 0xcafebabeu);
  EXPECT_EQ(to_hex(back->payload), "d5 d5 d5");
  // RTP, not RTCP, on a shared port.
  EXPECT_FALSE(looks_like_rtcp(std::span(out).first(*n)));
}

TEST(RtpHeaderWrite, PayloadMayAlreadySitInTheBuffer) {
  std::array<uint8_t, 32> buffer{};
  for (size_t i = 0; i < 8; ++i) buffer[12 + i] = static_cast<uint8_t>(i + 1);
  RtpHeader h{.payload = std::span(buffer).subspan(12, 8), .payload_type = 0};
  ASSERT_TRUE(h.write(buffer));
  EXPECT_EQ(to_hex(std::span(buffer).subspan(12, 8)), "01 02 03 04 05 06 07 08");
}

TEST(Demultiplex, SecondByteDecides) {
  struct Case {
    std::vector<uint8_t> datagram;
    bool rtcp;
  };
  const Case cases[] = {
      {{0x80}, false}, {{0xc8}, false}, {{0x80, 191}, false}, {{0x80, 192}, true},
      {{0x80, 200}, true}, {{0x80, 223}, true}, {{0x80, 224}, false}, {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks_like_rtcp(c.datagram), c.rtcp) << to_hex(c.datagram);
  }
}

}  // namespace
}  // namespace tavrin::rtp
