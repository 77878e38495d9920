// The single-packet RTCP reader and the compound and reduced-size validators:
// each error in its order and the edge rows.
#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "hex.hpp"
#include "rtp/rtcp_packet.hpp"
#include "rtp/rtcp_validate.hpp"

namespace tavrin::rtp {
namespace {

using test::hex;
using test::to_hex;
using K = RtcpParseErrorKind;

// Pieces of datagrams.
const char* kRr = "80 c9 00 01 00 00 00 01";                                   // RR, no blocks
const char* kSdesCname = "81 ca 00 03 00 00 00 01 01 05 61 40 62 2e 63 00";      // CNAME "a@b.c"
const char* kSdesName = "81 ca 00 03 00 00 00 01 02 05 61 6c 69 63 65 00";       // NAME only
const char* kBye = "81 cb 00 01 00 00 00 01";
const char* kNack = "81 cd 00 03 00 00 00 01 00 00 00 02 00 64 00 01";           // generic NACK, one entry

std::vector<uint8_t> join(std::initializer_list<const char*> parts) {
  std::vector<uint8_t> out;
  for (const char* part : parts) {
    const auto bytes = hex(part);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

struct PacketCase {
  const char* name;
  const char* bytes;
  std::optional<RtcpParseError> error;
};

TEST(RtcpPacketParse, ErrorsInOrder) {
  const PacketCase cases[] = {
      {"3 bytes", "80 c9 00", RtcpParseError{K::Truncated, 3}},
      {"padding count 0", "a0 c9 00 01 00 00 00 00", RtcpParseError{K::BadPadding, 0, 4}},
      {"padding past the header", "a0 c9 00 01 00 00 00 05", RtcpParseError{K::BadPadding, 5, 4}},
      {"padding before the type's own checks", "a1 c8 00 01 00 00 00 00", RtcpParseError{K::BadPadding, 0, 4}},
      {"SR without sender info", "80 c8 00 01 00 00 00 01", RtcpParseError{K::Truncated, 8}},
      {"SR with RC 1 and no block",
       "81 c8 00 06 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       RtcpParseError{K::ReportBlocksOverrun}},
      {"RR without SSRC", "80 c9 00 00", RtcpParseError{K::Truncated, 4}},
      {"RR with RC 1 and 20 bytes of block",
       "81 c9 00 06 00 00 00 01 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       RtcpParseError{K::ReportBlocksOverrun}},
      {"SDES chunk without terminator", "81 ca 00 02 00 00 00 01 01 02 61 62", RtcpParseError{K::BadSdes, 1}},
      {"SDES item text past the end", "81 ca 00 02 00 00 00 01 01 09 61 62", RtcpParseError{K::BadSdes, 1}},
      {"SDES second chunk missing", "82 ca 00 02 00 00 00 01 00 00 00 00", RtcpParseError{K::BadSdes, 2}},
      {"SDES chunk of SSRC alone", "81 ca 00 01 00 00 00 01", RtcpParseError{K::BadSdes, 1}},
      {"BYE sources past the end", "82 cb 00 01 00 00 00 01", RtcpParseError{K::ByeOverrun}},
      {"BYE reason past the end", "81 cb 00 02 00 00 00 01 05 61 62 63", RtcpParseError{K::ByeReasonOverrun}},
      {"XR without SSRC", "80 cf 00 00", RtcpParseError{K::XrTruncated}},
      {"XR block header cut", "a0 cf 00 02 00 00 00 01 07 00 00 02", RtcpParseError{K::XrBlockTruncated}},
      {"XR block past the end", "80 cf 00 02 00 00 00 01 07 00 00 01", RtcpParseError{K::XrBlockOverrun}},
  };
  for (const PacketCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = hex(c.bytes);
    const auto parsed = RtcpPacket::parse(bytes);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), *c.error) << parsed.error().message();
  }
}

TEST(RtcpPacketParse, ReadsEachKind) {
  const auto sr = hex("81 c8 00 0c 00 00 00 0a 01 02 03 04 05 06 07 08 00 00 00 a0 00 00 00 05 00 00 03 20"
                      " 00 00 00 0b 10 ff ff ff 00 01 00 02 00 00 00 03 00 00 00 04 00 00 00 05");
  const auto p = RtcpPacket::parse(sr);
  ASSERT_TRUE(p);
  const auto& s = std::get<SenderReport>(p->body);
  EXPECT_EQ(s.ssrc, 10u);
  EXPECT_EQ(s.ntp_timestamp, 0x0102030405060708u);
  EXPECT_EQ(s.rtp_timestamp, 160u);
  EXPECT_EQ(s.packet_count, 5u);
  EXPECT_EQ(s.octet_count, 800u);
  EXPECT_EQ(s.report_blocks.size(), 24u);
  EXPECT_EQ(s.report_blocks.data(), sr.data() + 28);

  // Profile-specific bytes after the blocks are ignored.
  const auto rr = hex("80 c9 00 02 00 00 00 01 de ad be ef");
  ASSERT_TRUE(RtcpPacket::parse(rr));
  EXPECT_EQ(std::get<ReceiverReport>(RtcpPacket::parse(rr)->body).report_blocks.size(), 0u);

  const auto empty_sdes = hex("80 ca 00 00");
  ASSERT_TRUE(RtcpPacket::parse(empty_sdes));
  EXPECT_EQ(std::get<Sdes>(RtcpPacket::parse(empty_sdes)->body).chunk_count, 0);

  const auto bye = hex(kBye);
  const auto b = RtcpPacket::parse(bye);
  ASSERT_TRUE(b);
  EXPECT_FALSE(std::get<Bye>(b->body).reason);
  EXPECT_EQ(std::get<Bye>(b->body).sources.size(), 4u);

  // A reason, and bytes after it ignored.
  const auto bye_reason = hex("81 cb 00 03 00 00 00 01 03 62 79 65 00 00 00 00");
  EXPECT_EQ(std::get<Bye>(RtcpPacket::parse(bye_reason)->body).reason, "bye");

  // Padding is removed before the type's checks.
  const auto padded_bye = hex("a1 cb 00 02 00 00 00 01 00 00 00 04");
  ASSERT_TRUE(RtcpPacket::parse(padded_bye));
  EXPECT_FALSE(std::get<Bye>(RtcpPacket::parse(padded_bye)->body).reason);

  const auto xr = hex("80 cf 00 03 00 00 00 01 04 00 00 01 00 00 00 09");
  EXPECT_EQ(std::get<ExtendedReport>(RtcpPacket::parse(xr)->body).blocks.size(), 8u);

  for (uint8_t type : {uint8_t{204}, uint8_t{205}, uint8_t{206}, uint8_t{199}, uint8_t{0}}) {
    const std::vector<uint8_t> other{0x80, type, 0x00, 0x00};
    const auto o = RtcpPacket::parse(other);
    ASSERT_TRUE(o);
    EXPECT_EQ(std::get<OtherRtcp>(o->body).packet_type, type);
  }
}

struct CompoundCase {
  const char* name;
  std::vector<uint8_t> datagram;
  std::optional<RtcpParseError> error;
};

TEST(RtcpValidateCompound, ErrorsInOrderAndEdgeRows) {
  auto padded_sdes = hex(kSdesCname);
  padded_sdes[0] |= 0x20;
  padded_sdes.back() = 4;  // a valid count, but not on the last packet
  std::vector<uint8_t> rr_padded_sdes_bye = hex(kRr);
  rr_padded_sdes_bye.insert(rr_padded_sdes_bye.end(), padded_sdes.begin(), padded_sdes.end());
  const auto bye = hex(kBye);
  rr_padded_sdes_bye.insert(rr_padded_sdes_bye.end(), bye.begin(), bye.end());

  const CompoundCase cases[] = {
      {"3 bytes", hex("80 c9 00"), RtcpParseError{K::Truncated, 3}},
      {"version 1", hex("40 c9 00 01 00 00 00 01"), RtcpParseError{K::BadVersion, 1}},
      {"first length past the end", hex("80 c9 00 02 00 00 00 01"), RtcpParseError{K::Overrun, 12, 8}},
      {"overrun before the type", hex("80 ca 00 02 00 00 00 01"), RtcpParseError{K::Overrun, 12, 8}},
      {"begins with SDES", join({kSdesCname, kRr}), RtcpParseError{K::FirstNotReport, 202}},
      {"generic NACK alone", hex(kNack), RtcpParseError{K::FirstNotReport, 205}},
      {"second packet version 0", join({kRr, "00 ca 00 00"}), RtcpParseError{K::BadVersion, 0}},
      {"second packet past the end", join({kRr, "80 ca 00 05 00 00 00 00"}), RtcpParseError{K::Overrun, 24, 8}},
      {"padding on the SDES of RR, SDES, BYE", rr_padded_sdes_bye, RtcpParseError{K::PaddingNotLast}},
      {"packet reader's error as it is", join({kRr, kSdesCname, "81 cb 00 02 00 00 00 01 05 61 62 63"}),
       RtcpParseError{K::ByeReasonOverrun}},
      {"two stray bytes", join({kRr, kSdesCname, "80 00"}), RtcpParseError{K::LengthMismatch, 26, 24}},
      {"SDES with only a NAME", join({kRr, kSdesName}), RtcpParseError{K::NoCname}},
      {"no SDES", hex(kRr), RtcpParseError{K::NoCname}},
      {"CNAME in the second chunk only",
       join({kRr, "82 ca 00 05 00 00 00 01 02 01 61 00 00 00 00 02 01 01 61 00 00 00 00 00"}),
       RtcpParseError{K::NoCname}},
      {"RR and SDES", join({kRr, kSdesCname}), std::nullopt},
      {"RR, SDES, BYE", join({kRr, kSdesCname, kBye}), std::nullopt},
      {"padding on the last packet", join({kRr, kSdesCname, "a1 cb 00 02 00 00 00 01 00 00 00 04"}), std::nullopt},
      {"feedback after the reports", join({kRr, kSdesCname, kNack}), std::nullopt},
  };
  for (const CompoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = rtcp_validate_compound(c.datagram);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error) << result.error().message();
    } else {
      EXPECT_TRUE(result) << result.error().message();
    }
  }
}

struct ReducedCase {
  const char* name;
  std::vector<uint8_t> datagram;
  bool agreed;
  std::expected<bool, ReducedSizeError> answer;
};

TEST(RtcpValidateReducedSize, ErrorsInOrderAndAnswers) {
  using R = ReducedSizeErrorKind;
  auto err = [](R kind, size_t first = 0, size_t second = 0) {
    return std::unexpected(ReducedSizeError{.kind = kind, .first = first, .second = second});
  };
  auto compound = [](RtcpParseError inner) {
    return std::unexpected(ReducedSizeError{.kind = R::Compound, .compound = inner});
  };
  auto padded_nack = hex("a1 cd 00 04 00 00 00 01 00 00 00 02 00 64 00 01 00 00 00 04");
  auto nack_bad_padding = hex("a1 cd 00 04 00 00 00 01 00 00 00 02 00 64 00 01 00 00 00 11");
  auto nack_padding_into_fci = hex("a1 cd 00 04 00 00 00 01 00 00 00 02 00 64 00 01 00 00 00 02");
  const ReducedCase cases[] = {
      {"3 bytes", hex("81 cd 00"), true, err(R::Truncated, 3)},
      {"version 1", hex("41 cd 00 00"), true, err(R::BadVersion, 1)},
      {"first length past the end", hex("81 cd 00 03 00 00 00 01"), true, err(R::Overrun, 16, 8)},
      {"NACK alone, agreed", hex(kNack), true, true},
      {"NACK alone, not agreed", hex(kNack), false, err(R::NotAgreed)},
      {"not agreed before the walk", join({kNack, "00"}), false, err(R::NotAgreed)},
      {"RR and SDES", join({kRr, kSdesCname}), false, false},
      {"RR and SDES with a NACK", join({kRr, kSdesCname, kNack}), true, false},
      {"RR without CNAME", hex(kRr), true, compound(RtcpParseError{K::NoCname})},
      {"compound with a short NACK", join({kRr, kSdesCname, "81 cd 00 01 00 00 00 01"}), true,
       err(R::FeedbackTooShort)},
      {"stray bytes after a NACK", join({kNack, "80 00"}), true, err(R::Truncated, 2)},
      {"second packet version 0", join({kNack, "01 cd 00 00"}), true, err(R::BadVersion, 0)},
      {"second packet past the end", join({kNack, "81 cd 00 03"}), true, err(R::Overrun, 16, 4)},
      {"padding on the first of two", join({"a1 cd 00 03 00 00 00 01 00 00 00 02 00 64 00 01", kNack}), true,
       err(R::PaddingNotLast)},
      {"padded NACK", padded_nack, true, true},
      {"padding count past the payload", nack_bad_padding, true, err(R::BadPadding, 17, 16)},
      {"padding that leaves half an entry", nack_padding_into_fci, true, err(R::BadNackLength)},
      {"feedback of one SSRC", hex("81 ce 00 01 00 00 00 01"), true, err(R::FeedbackTooShort)},
      {"NACK without entries", hex("81 cd 00 02 00 00 00 01 00 00 00 02"), true, err(R::BadNackLength)},
      {"PSFB picture loss, no FCI", hex("81 ce 00 02 00 00 00 01 00 00 00 02"), true, true},
      {"transport feedback of another FMT without FCI", hex("83 cd 00 02 00 00 00 01 00 00 00 02"), true, true},
  };
  for (const ReducedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = rtcp_validate_reduced_size(c.datagram, c.agreed);
    ASSERT_EQ(result.has_value(), c.answer.has_value()) << (result ? "accepted" : result.error().message());
    if (result) {
      EXPECT_EQ(*result, *c.answer);
    } else {
      EXPECT_EQ(result.error(), c.answer.error()) << result.error().message();
    }
  }
}

TEST(RtcpErrors, MessagesNameTheirNumbers) {
  EXPECT_EQ((RtcpParseError{K::LengthMismatch, 26, 24}.message()), "RTCP datagram of 26 bytes holds packets of 24 bytes");
  EXPECT_EQ((ReducedSizeError{.kind = ReducedSizeErrorKind::Compound, .compound = RtcpParseError{K::NoCname}}).message(),
            "RTCP compound refused: RTCP compound without a CNAME item");
}

}  // namespace
}  // namespace tavrin::rtp
