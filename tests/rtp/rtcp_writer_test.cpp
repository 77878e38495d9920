// The RTCP compound, XR and generic NACK writers: sizes, byte layouts, errors
// in their order, and that what they write passes the validators.
#include "rtp/rtcp_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hex.hpp"
#include "rtp/rtcp_packet.hpp"
#include "rtp/rtcp_validate.hpp"

namespace tavrin::rtp {
namespace {

using test::hex;
using test::to_hex;
using E = RtcpErrorKind;

const SdesItem kCname[] = {{kSdesCname, "tavrin@1.2"}};

TEST(RtcpCompoundWrite, ReceiverReportWithCnameIs32Bytes) {
  const SdesItem cname[] = {{kSdesCname, "tavrin@10.0"}};  // 11 bytes
  const SdesChunk chunks[] = {{0x01020304, cname}};
  const RtcpCompound c{.reporter_ssrc = 0x01020304, .sdes = chunks};
  EXPECT_EQ(c.encoded_len(), 32u);
  std::vector<uint8_t> out(32);
  ASSERT_EQ(c.write(out), 32u);
  EXPECT_EQ(to_hex(out),
            "80 c9 00 01 01 02 03 04 81 ca 00 05 01 02 03 04 01 0b 74 61 76 72 69 6e 40 31 30 2e 30 00 00 00");
  EXPECT_TRUE(rtcp_validate_compound(out));
}

TEST(RtcpCompoundWrite, CumulativeLossIsClampedTo24Bits) {
  struct Case {
    int32_t lost;
    const char* bytes;
  };
  const Case cases[] = {{-9000000, "80 00 00"}, {9000000, "7f ff ff"}, {-1, "ff ff ff"}, {5, "00 00 05"},
                        {-8388608, "80 00 00"}, {8388607, "7f ff ff"}};
  for (const Case& c : cases) {
    const ReportBlock block{.ssrc = 9, .cumulative_lost = c.lost, .fraction_lost = 0x20};
    const SdesChunk chunks[] = {{1, kCname}};
    const RtcpCompound compound{.reporter_ssrc = 1, .report_blocks = {&block, 1}, .sdes = chunks};
    std::vector<uint8_t> out(compound.encoded_len());
    ASSERT_TRUE(compound.write(out));
    EXPECT_EQ(out[12], 0x20);
    EXPECT_EQ(to_hex(std::span(out).subspan(13, 3)), c.bytes) << c.lost;
  }
}

TEST(RtcpCompoundWrite, FullCompoundInOrderAndValid) {
  const ReportBlock blocks[] = {
      {.ssrc = 0xaaaa0001, .cumulative_lost = 3, .extended_highest_sequence = 0x00010005, .jitter = 17,
       .last_sr = 0x12345678, .delay_since_last_sr = 0x00010000, .fraction_lost = 12},
      {.ssrc = 0xaaaa0002},
  };
  const SdesItem items[] = {{kSdesCname, "tavrin@192.0.2.1"}, {2, "Alice"}};
  const SdesItem other_items[] = {{6, "x"}};
  const SdesChunk chunks[] = {{0x11111111, items}, {0x22222222, other_items}};
  VoipMetricsBlock metrics;
  metrics.ssrc = 0xaaaa0001;
  metrics.loss_rate = 1;
  metrics.r_factor = 93;
  metrics.rx_config = RxConfig{.plc = 0, .jba = 3, .jb_rate = 0};
  const uint32_t leaving[] = {0x11111111, 0x33333333};
  const RtcpCompound c{.sender = SenderInfo{.ntp_timestamp = 0xe0000000'80000000, .rtp_timestamp = 8000,
                                            .packet_count = 50, .octet_count = 8000},
                       .reporter_ssrc = 0x11111111,
                       .report_blocks = blocks,
                       .sdes = chunks,
                       .xr = XrReport{.sender_ssrc = 0x11111111, .block = metrics},
                       .bye = ByeReport{.ssrcs = leaving, .reason = "done"}};
  // SR 28 + 48, SDES 4 + 32 + 8, XR 44, BYE 4 + 8 + 5 -> 20.
  EXPECT_EQ(c.encoded_len(), 76u + 44u + 44u + 20u);
  std::vector<uint8_t> out(c.encoded_len());
  ASSERT_EQ(c.write(out), out.size());
  ASSERT_TRUE(rtcp_validate_compound(out)) << rtcp_validate_compound(out).error().message();

  const uint8_t expected_types[] = {200, 202, 207, 203};
  size_t at = 0;
  for (uint8_t type : expected_types) {
    ASSERT_LT(at + 4, out.size());
    EXPECT_EQ(out[at + 1], type);
    const size_t len = 4 * (size_t{out[at + 2]} << 8 | out[at + 3]) + 4;
    const auto packet = RtcpPacket::parse(std::span(out).subspan(at, len));
    ASSERT_TRUE(packet);
    if (type == 200) {
      const auto& sr = std::get<SenderReport>(packet->body);
      EXPECT_EQ(sr.ntp_timestamp, 0xe0000000'80000000u);
      EXPECT_EQ(sr.packet_count, 50u);
      EXPECT_EQ(to_hex(sr.report_blocks.first(24)),
                "aa aa 00 01 0c 00 00 03 00 01 00 05 00 00 00 11 12 34 56 78 00 01 00 00");
    }
    if (type == 203) {
      EXPECT_EQ(std::get<Bye>(packet->body).reason, "done");
    }
    at += len;
  }
  EXPECT_EQ(at, out.size());
}

TEST(RtcpCompoundWrite, ErrorsInOrderBeforeAnyByte) {
  const std::vector<ReportBlock> many_blocks(32);
  const SdesChunk one_chunk[] = {{1, kCname}};
  const std::vector<SdesChunk> many_chunks(32, SdesChunk{1, kCname});
  const std::string long_text(256, 'a');
  const SdesItem long_items[] = {{kSdesCname, "c"}, {2, long_text}};
  const SdesChunk long_chunk[] = {{1, long_items}};
  const SdesItem name_only[] = {{2, "name"}};
  const SdesChunk no_cname[] = {{1, name_only}};
  const std::vector<uint32_t> many_sources(32, 7);

  struct Case {
    const char* name;
    RtcpCompound compound;
    size_t capacity;
    RtcpError error;
  };
  const Case cases[] = {
      {"no CNAME, even with no room", RtcpCompound{.sdes = no_cname}, 0, RtcpError{.kind = E::NoCname}},
      {"no SDES at all", RtcpCompound{}, 100, RtcpError{.kind = E::NoCname}},
      {"buffer one byte short", RtcpCompound{.sdes = one_chunk}, 31,
       RtcpError{.kind = E::BufferTooSmall, .needed = 32, .capacity = 31}},
      {"buffer before report count", RtcpCompound{.report_blocks = many_blocks, .sdes = one_chunk}, 10,
       RtcpError{.kind = E::BufferTooSmall, .needed = 8 + 32 * 24 + 24, .capacity = 10}},
      {"32 report blocks", RtcpCompound{.report_blocks = many_blocks, .sdes = many_chunks}, 4096,
       RtcpError{.kind = E::TooManyReportBlocks, .value = 32}},
      {"32 SDES chunks", RtcpCompound{.sdes = many_chunks}, 4096, RtcpError{.kind = E::TooManySdesChunks, .value = 32}},
      {"256-byte SDES item", RtcpCompound{.sdes = long_chunk}, 4096, RtcpError{.kind = E::SdesItemTooLong, .value = 256}},
      {"32 BYE sources", RtcpCompound{.sdes = long_chunk, .bye = ByeReport{.ssrcs = many_sources}}, 4096,
       RtcpError{.kind = E::SdesItemTooLong, .value = 256}},
      {"32 BYE sources alone", RtcpCompound{.sdes = one_chunk, .bye = ByeReport{.ssrcs = many_sources, .reason = long_text}},
       4096, RtcpError{.kind = E::TooManyByeSources, .value = 32}},
      {"256-byte BYE reason", RtcpCompound{.sdes = one_chunk, .bye = ByeReport{.reason = long_text}}, 4096,
       RtcpError{.kind = E::ByeReasonTooLong, .value = 256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(c.capacity, 0xee);
    const auto written = c.compound.write(out);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error) << written.error().message();
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xee; }));
  }
}

TEST(RtcpCompoundWrite, LimitsThemselvesFit) {
  const std::vector<ReportBlock> blocks(31, ReportBlock{.ssrc = 5});
  const std::string text(255, 'z');
  const SdesItem items[] = {{kSdesCname, text}};
  const std::vector<SdesChunk> chunks(31, SdesChunk{3, items});
  const std::vector<uint32_t> sources(31, 9);
  const RtcpCompound c{.sender = SenderInfo{},
                       .report_blocks = blocks,
                       .sdes = chunks,
                       .xr = XrReport{.sender_ssrc = 3},
                       .bye = ByeReport{.ssrcs = sources, .reason = text}};
  std::vector<uint8_t> out(c.encoded_len());
  ASSERT_EQ(c.write(out), out.size());
  EXPECT_TRUE(rtcp_validate_compound(out)) << rtcp_validate_compound(out).error().message();
}

TEST(XrWrite, EmptyAndVoipMetricsLayouts) {
  std::vector<uint8_t> out(44, 0xee);
  ASSERT_EQ(write_xr(nullptr, 0x01020304, out), 8u);
  EXPECT_EQ(to_hex(std::span(out).first(8)), "80 cf 00 01 01 02 03 04");
  EXPECT_FALSE(write_xr(nullptr, 1, std::span(out).first(7)));

  const VoipMetricsBlock b{.ssrc = 0x0a0b0c0d,
                           .burst_duration_ms = 0x0102,
                           .gap_duration_ms = 0x0304,
                           .round_trip_delay_ms = 0x0506,
                           .end_system_delay_ms = 0x0708,
                           .jb_nominal_ms = 0x1112,
                           .jb_maximum_ms = 0x1314,
                           .jb_abs_max_ms = 0x1516,
                           .loss_rate = 0x21,
                           .discard_rate = 0x22,
                           .burst_density = 0x23,
                           .gap_density = 0x24,
                           .signal_level_dbm0 = -20,
                           .noise_level_dbm0 = 127,
                           .rerl_db = 127,
                           .gmin = 16,
                           .r_factor = 93,
                           .ext_r_factor = 127,
                           .mos_lq = 44,
                           .mos_cq = 43,
                           .rx_config = RxConfig{.plc = 2, .jba = 3, .jb_rate = 5}};
  EXPECT_FALSE(b.write_xr(1, std::span(out).first(43)));
  ASSERT_EQ(b.write_xr(0x01020304, out), 44u);
  EXPECT_EQ(to_hex(out),
            "80 cf 00 0a 01 02 03 04 07 00 00 08 0a 0b 0c 0d 21 22 23 24 01 02 03 04 05 06 07 08 "
            "ec 7f 7f 10 5d 7f 2c 2b b5 00 11 12 13 14 15 16");
}

TEST(GenericNackWrite, LayoutAndErrorsInOrder) {
  const NackEntry entries[] = {{100, 0x0001}, {117, 0xffff}};
  std::vector<uint8_t> out(20);
  ASSERT_EQ(write_generic_nack(GenericNack{0x01, 0x02, entries}, out), 20u);
  EXPECT_EQ(to_hex(out), "81 cd 00 04 00 00 00 01 00 00 00 02 00 64 00 01 00 75 ff ff");
  EXPECT_EQ(rtcp_validate_reduced_size(out, true), true);

  struct Case {
    const char* name;
    size_t entries;
    size_t capacity;
    std::optional<RtcpError> error;
  };
  const Case cases[] = {
      {"no entries", 0, 0, RtcpError{.kind = E::EmptyNack}},
      {"one byte short", 2, 19, RtcpError{.kind = E::NackBufferTooSmall, .needed = 20, .capacity = 19}},
      {"65534 entries", 65534, 0, RtcpError{.kind = E::NackTooLong, .value = 65534}},
      {"65533 entries fill the length field", 65533, 12 + 4 * 65533, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<NackEntry> list(c.entries, NackEntry{1, 2});
    std::vector<uint8_t> buffer(c.capacity, 0xee);
    const auto written = write_generic_nack(GenericNack{3, 4, list}, buffer);
    if (c.error) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), *c.error) << written.error().message();
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xee; }));
    } else {
      ASSERT_EQ(written, c.capacity);
      EXPECT_EQ(buffer[2], 0xff);
      EXPECT_EQ(buffer[3], 0xff);
    }
  }
}

}  // namespace
}  // namespace tavrin::rtp
