// Protection and unprotection of SRTP and SRTCP: every suite round trip,
// trailer layouts (MKI position, tag lengths), the sending index and its
// refusals, packet limits, replay windows, rollover estimation, source slots
// and retired sources, and that a refused packet changes neither the receive
// state nor its own bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include <map>

#include "rtp/srtp/receive_state.hpp"
#include "rtp/srtp/session_keys.hpp"
#include "rtp/srtp/srtp_context.hpp"
#include "support.hpp"

namespace tavrin::srtp {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the named namespace:
// inside the unnamed one below it would not be found and failures would print without the field
// names. The kind is shown as its number.
void PrintTo(const SrtpError& e, std::ostream* os) {
  *os << "SrtpError{" << static_cast<int>(e.kind) << ", length " << e.length << ", needed " << e.needed
      << ", capacity " << e.capacity << "}";
}

namespace {

using sdp::CryptoSuite;
using test::master_key;
using test::params;
using test::rtcp_packet;
using test::rtp_packet;

// The expected error for refusals that carry no sizes: length, needed and capacity keep their
// defaults, so a comparison with it is not about the kind alone.
SrtpError kind(SrtpErrorKind k) { return SrtpError{.kind = k}; }

// Both ends are built from the same parameters and master key, so the receiver opens what the
// sender seals. The two states advance separately, and a test may move one without the other.
struct Pair {
  SrtpContext sender;
  SrtpReceiveState receiver;
  explicit Pair(const SrtpParams& p, uint8_t seed = 1)
      : sender(p, master_key(p.suite, seed)), receiver(p, master_key(p.suite, seed)) {}
};

TEST(Protection, EverySuiteRoundTripsRtpAndRtcpWithAndWithoutMki) {
  for (const auto suite : test::kAllSuites) {
    for (const bool with_mki : {false, true}) {
      SCOPED_TRACE(testing::Message() << "suite " << static_cast<int>(suite) << " mki " << with_mki);
      SrtpParams p = params(suite);
      if (with_mki) p.mki = SrtpMki::create(0x0102, 3);
      Pair pair(p);
      // All ten packets go through one pair, so the sending index and the replay window advance
      // between them. The numbers must rise, because the sender refuses one that does not.
      for (uint16_t seq = 100; seq < 110; ++seq) {
        auto packet = rtp_packet(seq);
        const auto plain = packet.copy();
        auto sealed = srtp_protect(pair.sender, packet.buffer(), packet.size);
        ASSERT_TRUE(sealed);
        // The round trip alone would also pass if nothing were encrypted. Bytes 12 to 39, the
        // first 28 after the 12-byte header, must therefore differ from the plain text while
        // sealed.
        EXPECT_NE(std::vector<uint8_t>(packet.bytes.begin() + 12, packet.bytes.begin() + 40),
                  std::vector<uint8_t>(plain.begin() + 12, plain.begin() + 40));
        auto opened = srtp_unprotect(pair.receiver, std::span(packet.bytes).first(*sealed));
        ASSERT_TRUE(opened);
        EXPECT_EQ(packet.copy(), plain);
      }
      // Several reports through the same pair take the SRTCP index past its first value.
      for (int i = 0; i < 3; ++i) {
        auto packet = rtcp_packet();
        const auto plain = packet.copy();
        auto sealed = srtcp_protect(pair.sender, packet.buffer(), packet.size);
        ASSERT_TRUE(sealed);
        auto opened = srtcp_unprotect(pair.receiver, std::span(packet.bytes).first(*sealed));
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain.size());
        EXPECT_EQ(packet.copy(), plain);
      }
    }
  }
}

TEST(Protection, TrailerLayoutsPerSuite) {
  // SRTP tag and SRTCP tag; the _32 suites carry 4 bytes on SRTP, 10 on SRTCP.
  const struct {
    CryptoSuite suite;
    size_t srtp_trailer;
    // The SRTCP trailer holds a 4-byte word with the E bit and the index besides the tag. The HMAC
    // suites put the word before the tag, the AEAD suites after it, hence the order of the sums.
    size_t srtcp_trailer;
  } cases[] = {
      {CryptoSuite::AesCm128HmacSha1_80, 10, 4 + 10}, {CryptoSuite::AesCm128HmacSha1_32, 4, 4 + 10},
      {CryptoSuite::F8_128HmacSha1_80, 10, 4 + 10},   {CryptoSuite::Aes256CmHmacSha1_80, 10, 4 + 10},
      {CryptoSuite::Aes256CmHmacSha1_32, 4, 4 + 10},  {CryptoSuite::AeadAes128Gcm, 16, 16 + 4},
      {CryptoSuite::AeadAes256Gcm, 16, 16 + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.suite));
    Pair pair(params(c.suite));
    auto packet = rtp_packet(1);
    EXPECT_EQ(*srtp_protect(pair.sender, packet.buffer(), packet.size), packet.size + c.srtp_trailer);
    auto report = rtcp_packet();
    EXPECT_EQ(*srtcp_protect(pair.sender, report.buffer(), report.size), report.size + c.srtcp_trailer);
  }
}

TEST(Protection, MkiStandsBeforeTheHmacTagAndAfterTheAeadTag) {
  const uint8_t mki_bytes[] = {0xa1, 0xb2, 0xc3, 0xd4};
  const struct {
    CryptoSuite suite;
    // With HMAC the 4-byte MKI is followed by the tag, so it starts 4 + 10 or 4 + 4 bytes from the
    // end. With AEAD it is the last field and starts 4 bytes from the end.
    size_t rtp_mki_from_end;    // where the MKI starts, counted from the end
    size_t rtcp_mki_from_end;
  } cases[] = {
      {CryptoSuite::AesCm128HmacSha1_80, 4 + 10, 4 + 10},
      {CryptoSuite::AesCm128HmacSha1_32, 4 + 4, 4 + 10},
      {CryptoSuite::AeadAes128Gcm, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.suite));
    SrtpParams p = params(c.suite);
    p.mki = SrtpMki::create(0xa1b2c3d4, 4);
    Pair pair(p);
    auto packet = rtp_packet(7);
    const size_t n = *srtp_protect(pair.sender, packet.buffer(), packet.size);
    // For the _32 suite this takes bytes n - 8 to n - 5 and leaves the 4 tag bytes behind them.
    EXPECT_EQ(std::vector<uint8_t>(packet.bytes.begin() + static_cast<long>(n - c.rtp_mki_from_end),
                                   packet.bytes.begin() + static_cast<long>(n - c.rtp_mki_from_end + 4)),
              std::vector<uint8_t>(std::begin(mki_bytes), std::end(mki_bytes)));
    auto report = rtcp_packet();
    const size_t m = *srtcp_protect(pair.sender, report.buffer(), report.size);
    EXPECT_EQ(std::vector<uint8_t>(report.bytes.begin() + static_cast<long>(m - c.rtcp_mki_from_end),
                                   report.bytes.begin() + static_cast<long>(m - c.rtcp_mki_from_end + 4)),
              std::vector<uint8_t>(std::begin(mki_bytes), std::end(mki_bytes)));

    // A receiver with another MKI refuses both.
    SrtpParams other = p;
    // Only the last byte differs, by one, so a comparison of just the leading MKI bytes would let
    // it through.
    other.mki = SrtpMki::create(0xa1b2c3d5, 4);
    SrtpReceiveState stranger(other, master_key(c.suite));
    EXPECT_EQ(srtp_unprotect(stranger, std::span(packet.bytes).first(n)).error(), kind(SrtpErrorKind::UnknownMki));
    EXPECT_EQ(srtcp_unprotect(stranger, std::span(report.bytes).first(m)).error(), kind(SrtpErrorKind::UnknownMki));
  }
}

TEST(Protection, SendingIndexAndItsRefusals) {
  Pair pair(params(CryptoSuite::AesCm128HmacSha1_80));
  // Builds a fresh packet for each call, since protection works in place, and returns the result
  // so that refusals can be examined.
  auto protect = [&](uint16_t seq) {
    auto packet = rtp_packet(seq);
    return srtp_protect(pair.sender, packet.buffer(), packet.size);
  };
  // The highest sequence number comes first, so the next packet has to cross the wrap and raise
  // the ROC.
  ASSERT_TRUE(protect(65535));
  EXPECT_EQ(pair.sender.roc(), 0u);
  ASSERT_TRUE(protect(0));
  EXPECT_EQ(pair.sender.roc(), 1u);  // index 65536
  EXPECT_EQ(protect(0).error(), kind(SrtpErrorKind::SequenceNotAdvancing));
  // The highest number sent is 0, and 32768 lies exactly half the number space away, which counts
  // as behind. The 32767 below is the longest step forward that is accepted.
  EXPECT_EQ(protect(32768).error(), kind(SrtpErrorKind::SequenceNotAdvancing));
  EXPECT_TRUE(protect(32767));
  // 65535, 0 and 32767 were sealed. The two refused packets are not counted.
  EXPECT_EQ(pair.sender.srtp_count(), 3u);

  // A packet of another SSRC is refused, whatever its sequence number, and
  // changes nothing: the context's counter and sequence are its stream's.
  for (uint16_t seq : {uint16_t{32768}, uint16_t{1}}) {
    auto other = rtp_packet(seq, 0x55667788);
    const std::vector<uint8_t> before = other.bytes;
    EXPECT_EQ(srtp_protect(pair.sender, other.buffer(), other.size).error(), kind(SrtpErrorKind::SsrcChanged));
    EXPECT_EQ(other.bytes, before);
  }
  EXPECT_EQ(pair.sender.srtp_count(), 3u);
  EXPECT_EQ(pair.sender.roc(), 1u);
  // This number was just refused for the other SSRC. That it is still free for the stream's own
  // packet shows that the refusal did not use it up.
  ASSERT_TRUE(protect(32768));
  // New keys for the same stream keep its SSRC.
  pair.sender.replace_keys(params(CryptoSuite::AesCm128HmacSha1_80), master_key(CryptoSuite::AesCm128HmacSha1_80));
  auto other = rtp_packet(32769, 0x55667788);
  EXPECT_EQ(srtp_protect(pair.sender, other.buffer(), other.size).error(), kind(SrtpErrorKind::SsrcChanged));
  EXPECT_TRUE(protect(32769));
}

TEST(Protection, ProtectRefusalsInOrder) {
  Pair pair(params(CryptoSuite::AesCm128HmacSha1_80));
  auto packet = rtp_packet(1);
  // The stated packet size exceeds the buffer by one byte, so it is refused as a bad length before
  // the packet is read as RTP.
  EXPECT_EQ(srtp_protect(pair.sender, std::span(packet.bytes).first(20), 21).error(),
            (SrtpError{.kind = SrtpErrorKind::BadLength, .length = 21}));
  EXPECT_EQ(srtp_protect(pair.sender, packet.buffer(), 0).error(),
            (SrtpError{.kind = SrtpErrorKind::BadLength, .length = 0}));
  // The top two bits hold the RTP version: 0x40 means version 1, and the 0x80 restored below means
  // version 2.
  packet.bytes[0] = 0x40;
  EXPECT_EQ(srtp_protect(pair.sender, packet.buffer(), packet.size).error(), kind(SrtpErrorKind::Malformed));
  packet.bytes[0] = 0x80;
  // The trailer takes 10 bytes and there is room for 9. The error reports the whole size needed,
  // not just the missing byte.
  EXPECT_EQ(srtp_protect(pair.sender, std::span(packet.bytes).first(packet.size + 9), packet.size).error(),
            (SrtpError{.kind = SrtpErrorKind::BufferTooSmall, .needed = packet.size + 10,
                       .capacity = packet.size + 9}));
  auto report = rtcp_packet();
  // One byte less than the 8 bytes that an RTCP header and its SSRC take.
  EXPECT_EQ(srtcp_protect(pair.sender, report.buffer(), 7).error(),
            (SrtpError{.kind = SrtpErrorKind::BadLength, .length = 7}));
  // The trailer takes 4 bytes for the index word and 10 for the tag, 14 in all, and the buffer is
  // one byte short of that.
  EXPECT_EQ(srtcp_protect(pair.sender, std::span(report.bytes).first(report.size + 13), report.size).error(),
            (SrtpError{.kind = SrtpErrorKind::BufferTooSmall, .needed = report.size + 14,
                       .capacity = report.size + 13}));
  // None of these moved the sending state.
  EXPECT_EQ(pair.sender.srtp_count(), 0u);
  EXPECT_EQ(pair.sender.srtcp_index(), 0u);
}

TEST(Protection, LifetimeAllowsOneFewerPackets) {
  SrtpParams p = params(CryptoSuite::AeadAes128Gcm);
  // With a lifetime of 3, numbers 1 and 2 are sealed and the third packet finds the key exhausted.
  p.lifetime = 3;
  Pair pair(p);
  std::vector<std::vector<uint8_t>> sealed;
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    auto packet = rtp_packet(seq);
    auto n = srtp_protect(pair.sender, packet.buffer(), packet.size);
    if (seq < 3) {
      ASSERT_TRUE(n);
      sealed.emplace_back(packet.bytes.begin(), packet.bytes.begin() + static_cast<long>(*n));
    } else {
      EXPECT_EQ(n.error(), kind(SrtpErrorKind::KeyExhausted));
    }
  }
  // The receiver counts what it accepts against the same lifetime, so these two packets use up its
  // allowance as well.
  for (auto& packet : sealed) EXPECT_TRUE(srtp_unprotect(pair.receiver, packet));
  auto third = rtp_packet(3);
  // The exhausted sender cannot produce a third packet, so a context with the default lifetime
  // seals it. The receiver then refuses it on its own count.
  SrtpContext fresh(params(CryptoSuite::AeadAes128Gcm), master_key(CryptoSuite::AeadAes128Gcm));
  const size_t n = *srtp_protect(fresh, third.buffer(), third.size);
  EXPECT_EQ(srtp_unprotect(pair.receiver, std::span(third.bytes).first(n)).error(), kind(SrtpErrorKind::KeyExhausted));

  // A lifetime of 0 must refuse the very first packet. If the limit were computed as lifetime - 1
  // in unsigned arithmetic, it would wrap to a huge allowance.
  p.lifetime = 0;
  SrtpContext none(p, master_key(p.suite));
  auto packet = rtp_packet(1);
  EXPECT_EQ(srtp_protect(none, packet.buffer(), packet.size).error(), kind(SrtpErrorKind::KeyExhausted));
}

TEST(Protection, WrongKeyLengthsGiveAContextThatRefusesEverything) {
  const struct {
    CryptoSuite suite;
    size_t key;
    size_t salt;
  } cases[] = {
      {CryptoSuite::Aes256CmHmacSha1_80, 16, 14},  // AES-256 given a 16-byte key
      {CryptoSuite::AesCm128HmacSha1_80, 16, 15},
      {CryptoSuite::AeadAes128Gcm, 16, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.suite));
    const std::vector<uint8_t> key(c.key, 1), salt(c.salt, 2);
    // The constructor does not report the bad lengths itself. They show in usable() and as
    // KeysUnusable from each of the four calls below.
    SrtpContext context(params(c.suite), SrtpMasterKey(key, salt));
    EXPECT_FALSE(context.usable());
    SrtpReceiveState receiver(params(c.suite), SrtpMasterKey(key, salt));
    auto packet = rtp_packet(1);
    EXPECT_EQ(srtp_protect(context, packet.buffer(), packet.size).error(), kind(SrtpErrorKind::KeysUnusable));
    EXPECT_EQ(srtcp_protect(context, packet.buffer(), packet.size).error(), kind(SrtpErrorKind::KeysUnusable));
    // This packet was never sealed, yet the answer is KeysUnusable and not AuthenticationFailed:
    // the keys are checked before the tag.
    EXPECT_EQ(srtp_unprotect(receiver, packet.view()).error(), kind(SrtpErrorKind::KeysUnusable));
    EXPECT_EQ(srtcp_unprotect(receiver, packet.view()).error(), kind(SrtpErrorKind::KeysUnusable));
  }
}

TEST(Protection, UnprotectLengthChecks) {
  Pair pair(params(CryptoSuite::AesCm128HmacSha1_80));
  // Nine bytes cannot even hold the 10-byte tag, and the error gives the length of the whole
  // packet.
  std::vector<uint8_t> short_packet(9, 0x80);
  EXPECT_EQ(srtp_unprotect(pair.receiver, short_packet).error(),
            (SrtpError{.kind = SrtpErrorKind::BadLength, .length = 9}));
  // Here the tag fits but nothing is left in front of it. The error gives the length without the
  // tag, which is 0, and not the 10 bytes received.
  std::vector<uint8_t> exact(10, 0x80);
  EXPECT_EQ(srtp_unprotect(pair.receiver, exact).error(), (SrtpError{.kind = SrtpErrorKind::BadLength, .length = 0}));
  // The 11 bytes left after the tag are one short of the fixed RTP header, so the packet counts as
  // malformed and not as one of bad length.
  std::vector<uint8_t> header_only(21, 0x80);  // 11 bytes before the tag
  EXPECT_EQ(srtp_unprotect(pair.receiver, header_only).error(), kind(SrtpErrorKind::Malformed));
  // 21 bytes, one less than the 8-byte header and the 14-byte trailer of this suite need together.
  std::vector<uint8_t> rtcp(8 + 14 - 1, 0x80);
  EXPECT_EQ(srtcp_unprotect(pair.receiver, rtcp).error(),
            (SrtpError{.kind = SrtpErrorKind::BadLength, .length = 21}));
}

// Seals packets with sequence numbers in order and hands them out by number.
struct Sealed {
  SrtpContext sender;
  // Keyed by the full packet index, the ROC shifted left by 16 bits plus the sequence number, so
  // equal sequence numbers on both sides of a wrap stay apart.
  std::map<uint64_t, std::vector<uint8_t>> by_index;
  explicit Sealed(CryptoSuite suite) : sender(params(suite), master_key(suite)) {}
  void seal(uint16_t seq, uint32_t ssrc = 0x11223344) {
    auto packet = rtp_packet(seq, ssrc);
    // The result is dereferenced unchecked, so callers must pass numbers that the sender accepts:
    // each ahead of the last, and all with one SSRC.
    const size_t n = *srtp_protect(sender, packet.buffer(), packet.size);
    // The ROC is read after protecting, because protecting may raise it: number 0 sent after 65535
    // is stored under 65536, not under 0.
    by_index[(uint64_t{sender.roc()} << 16) | seq] = std::vector<uint8_t>(packet.bytes.begin(), packet.bytes.begin() + static_cast<long>(n));
  }
};

TEST(Protection, ReplayWindowOf128) {
  for (const auto suite : {CryptoSuite::AesCm128HmacSha1_80, CryptoSuite::AeadAes128Gcm}) {
    SCOPED_TRACE(static_cast<int>(suite));
    Sealed sealed(suite);
    for (uint16_t seq = 1000; seq <= 1200; ++seq) sealed.seal(seq);
    SrtpReceiveState receiver(params(suite), master_key(suite));
    // Hands out a copy, because unprotecting changes the bytes in place and a packet is needed
    // again for the replay checks.
    auto copy = [&](uint64_t i) { return sealed.by_index.at(i); };
    auto first = copy(1200);
    ASSERT_TRUE(srtp_unprotect(receiver, first));
    auto again = copy(1200);
    EXPECT_EQ(srtp_unprotect(receiver, again).error(), kind(SrtpErrorKind::Replayed));
    // With 1200 as the highest, a window of 128 covers 1073 to 1200. This is 1073, the oldest
    // index that can still be accepted.
    auto p127 = copy(1200 - 127);
    EXPECT_TRUE(srtp_unprotect(receiver, p127));
    auto p127_again = copy(1200 - 127);
    EXPECT_EQ(srtp_unprotect(receiver, p127_again).error(), kind(SrtpErrorKind::Replayed));
    // Index 1072 was never delivered, but it lies just below the window. The receiver can no
    // longer tell whether it was seen and has to treat it as a replay.
    auto p128 = copy(1200 - 128);
    EXPECT_EQ(srtp_unprotect(receiver, p128).error(), kind(SrtpErrorKind::Replayed));
    // Only 1200 and 1073 were accepted. The three refusals do not count.
    EXPECT_EQ(receiver.srtp_accepted(), 2u);
  }
}

TEST(Protection, ReplayIsCheckedBeforeAuthenticationAndRecordedOnlyAfterIt) {
  Sealed sealed(CryptoSuite::AesCm128HmacSha1_80);
  sealed.seal(10);
  sealed.seal(11);
  SrtpReceiveState receiver(params(CryptoSuite::AesCm128HmacSha1_80), master_key(CryptoSuite::AesCm128HmacSha1_80));
  // A forged packet 11 is refused by its tag and leaves no mark in the window.
  auto forged = sealed.by_index.at(11);
  // The suite's tag ends the packet when there is no MKI, so this changes one bit of the tag and
  // leaves header and payload genuine.
  forged.back() ^= 1;
  const auto forged_copy = forged;
  EXPECT_EQ(srtp_unprotect(receiver, forged).error(), kind(SrtpErrorKind::AuthenticationFailed));
  EXPECT_EQ(forged, forged_copy);
  auto genuine = sealed.by_index.at(11);
  // Had the forged packet marked index 11 as seen, the genuine one would be refused here as a
  // replay, and forgeries could block real traffic.
  ASSERT_TRUE(srtp_unprotect(receiver, genuine));
  // Now a forged copy of 11 is refused as a replay, before its tag is read.
  auto forged_again = sealed.by_index.at(11);
  forged_again.back() ^= 1;
  EXPECT_EQ(srtp_unprotect(receiver, forged_again).error(), kind(SrtpErrorKind::Replayed));
}

TEST(Protection, RefusedPacketsKeepTheirBytesAndTheReceiveState) {
  for (const auto suite : test::kAllSuites) {
    SCOPED_TRACE(static_cast<int>(suite));
    Pair pair(params(suite));
    auto packet = rtp_packet(5);
    const size_t n = *srtp_protect(pair.sender, packet.buffer(), packet.size);
    auto report = rtcp_packet();
    const size_t m = *srtcp_protect(pair.sender, report.buffer(), report.size);
    // A receiver with another key refuses both and changes nothing.
    SrtpReceiveState other(params(suite), master_key(suite, 9));
    // The snapshots take in the trailer too, so they would show a payload decrypted before the tag
    // check and not put back.
    const auto rtp_before = std::vector<uint8_t>(packet.bytes.begin(), packet.bytes.begin() + static_cast<long>(n));
    const auto rtcp_before = std::vector<uint8_t>(report.bytes.begin(), report.bytes.begin() + static_cast<long>(m));
    EXPECT_EQ(srtp_unprotect(other, std::span(packet.bytes).first(n)).error(),
              kind(SrtpErrorKind::AuthenticationFailed));
    EXPECT_EQ(srtcp_unprotect(other, std::span(report.bytes).first(m)).error(),
              kind(SrtpErrorKind::AuthenticationFailed));
    EXPECT_EQ(std::vector<uint8_t>(packet.bytes.begin(), packet.bytes.begin() + static_cast<long>(n)), rtp_before);
    EXPECT_EQ(std::vector<uint8_t>(report.bytes.begin(), report.bytes.begin() + static_cast<long>(m)), rtcp_before);
    EXPECT_EQ(other.srtp_accepted(), 0u);
    // A source gets its slot only once a packet of it has passed the tag check. Otherwise forged
    // SSRCs could push real sources out of the limited slots.
    EXPECT_FALSE(other.srtp_slots()[0].used);
    EXPECT_FALSE(other.srtcp_slots()[0].used);
    // The right receiver still takes them.
    EXPECT_TRUE(srtp_unprotect(pair.receiver, std::span(packet.bytes).first(n)));
    EXPECT_TRUE(srtcp_unprotect(pair.receiver, std::span(report.bytes).first(m)));
  }
}

TEST(Protection, RolloverEstimateAcrossTheWrap) {
  Sealed sealed(CryptoSuite::AesCm128HmacSha1_80);
  // The counter is wider than a sequence number and is cut down on each call: 65530 to 65535, then
  // 0 to 10. They are stored under indexes 65530 to 65546.
  for (uint32_t seq = 65530; seq <= 65535 + 11; ++seq) sealed.seal(static_cast<uint16_t>(seq));
  SrtpReceiveState receiver(params(CryptoSuite::AesCm128HmacSha1_80), master_key(CryptoSuite::AesCm128HmacSha1_80));
  // The receiver never sees the packets at the wrap itself. It goes from number 65533 to 2, five
  // steps ahead when read under ROC 1, and has to raise its estimate from that alone.
  for (uint64_t i : {uint64_t{65533}, uint64_t{65536 + 2}, uint64_t{65536 + 10}}) {
    auto packet = sealed.by_index.at(i);
    ASSERT_TRUE(srtp_unprotect(receiver, packet)) << i;
  }
  EXPECT_EQ(receiver.srtp_slots()[0].roc, 1u);
  EXPECT_EQ(receiver.srtp_slots()[0].highest_sequence, 10);
  // 65535 after s_l = 10 under ROC 1 is read as ROC 0, below the highest, and
  // leaves the ROC and s_l as they were.
  auto late = sealed.by_index.at(65535);
  // Index 65535 is 11 below the highest, 65546, so it is still inside the replay window and is
  // accepted although it arrives late.
  ASSERT_TRUE(srtp_unprotect(receiver, late));
  EXPECT_EQ(receiver.srtp_slots()[0].roc, 1u);
  EXPECT_EQ(receiver.srtp_slots()[0].highest_sequence, 10);
  // The late packet did not move the highest index, but it was still marked in the window, so a
  // second copy is caught.
  auto late_again = sealed.by_index.at(65535);
  EXPECT_EQ(srtp_unprotect(receiver, late_again).error(), kind(SrtpErrorKind::Replayed));
}

// Nine senders, sender s with SSRC 1000 + s, one more than the receiver has
// slots for.
struct NineSources {
  static constexpr CryptoSuite kSuite = CryptoSuite::AesCm128HmacSha1_80;
  SrtpReceiveState receiver{params(kSuite), master_key(kSuite)};
  std::vector<SrtpContext> senders;
  NineSources() {
    // Each source needs a context of its own, since a context is bound to the SSRC of its first
    // packet. All nine share one master key, so a single receiver opens them all.
    for (uint32_t s = 0; s < 9; ++s) senders.emplace_back(params(kSuite), master_key(kSuite));
  }
  // Returns the sealed bytes as a vector of their own. The numbers for one source must rise from
  // call to call, because the result of protecting is not checked.
  std::vector<uint8_t> send(uint32_t s, uint16_t seq) {
    auto packet = rtp_packet(seq, 1000 + s);
    const size_t n = *srtp_protect(senders[s], packet.buffer(), packet.size);
    return std::vector<uint8_t>(packet.bytes.begin(), packet.bytes.begin() + static_cast<long>(n));
  }
};

TEST(Protection, NinthSourceRetiresTheLeastRecentlyStored) {
  NineSources sources;
  SrtpReceiveState& receiver = sources.receiver;
  auto send = [&](uint32_t s, uint16_t seq) { return sources.send(s, seq); };
  std::vector<std::vector<uint8_t>> old_of_first;
  for (uint16_t seq = 1; seq <= 5; ++seq) old_of_first.push_back(send(0, seq));
  // The loop goes by reference, so these packets are opened in place and no longer hold their
  // sealed form afterwards.
  for (auto& packet : old_of_first) ASSERT_TRUE(srtp_unprotect(receiver, packet));
  // Sources 1 to 7 join source 0 and fill all eight slots. Source 0 has had no packet since, so it
  // is the least recent when the ninth arrives.
  for (uint32_t s = 1; s < 8; ++s) {
    auto packet = send(s, 1);
    ASSERT_TRUE(srtp_unprotect(receiver, packet));
  }
  auto ninth = send(8, 1);
  ASSERT_TRUE(srtp_unprotect(receiver, ninth));
  for (const auto& slot : receiver.srtp_slots()) EXPECT_NE(slot.ssrc, 1000u);  // the first was evicted
  // Its packets up to its last highest index are replays; newer ones pass.
  auto replay = send(0, 6);
  // Number 3 of the first source, already opened in place above, so its tag no longer fits. The
  // answer is still Replayed, because the index is checked before the tag.
  auto old = old_of_first[2];
  EXPECT_EQ(srtp_unprotect(receiver, old).error(), kind(SrtpErrorKind::Replayed));
  EXPECT_TRUE(srtp_unprotect(receiver, replay));
}

// Recency is that of the last accepted packet, not of the first: a source
// that keeps sending stays while a quiet one stored after it is retired.
TEST(Protection, AnAcceptedPacketMakesItsSourceTheMostRecent) {
  NineSources sources;
  auto deliver = [&](uint32_t s, uint16_t seq) {
    auto packet = sources.send(s, seq);
    return srtp_unprotect(sources.receiver, packet).has_value();
  };
  for (uint32_t s = 0; s < 8; ++s) ASSERT_TRUE(deliver(s, 1));
  // This second packet refreshes source 0 and leaves source 1 as the least recent. If slots were
  // retired by first arrival, SSRC 1000 would go instead of 1001.
  ASSERT_TRUE(deliver(0, 2));
  ASSERT_TRUE(deliver(8, 1));
  std::vector<uint32_t> kept;
  for (const auto& slot : sources.receiver.srtp_slots()) kept.push_back(slot.ssrc);
  EXPECT_NE(std::find(kept.begin(), kept.end(), 1000u), kept.end());
  EXPECT_EQ(std::find(kept.begin(), kept.end(), 1001u), kept.end());
}

TEST(Protection, AeadSrtcpWithoutEncryptionAuthenticatesTheWholePacket) {
  SrtpParams p = params(CryptoSuite::AeadAes128Gcm);
  // Turns off encryption only. The report is still sealed with a tag, which then covers the
  // payload as clear authenticated data.
  p.encrypt_rtcp = false;
  Pair pair(p);
  auto report = rtcp_packet();
  const auto plain = report.copy();
  const size_t n = *srtcp_protect(pair.sender, report.buffer(), report.size);
  EXPECT_EQ(std::vector<uint8_t>(report.bytes.begin(), report.bytes.begin() + static_cast<long>(plain.size())), plain);
  // Without an MKI the word with the E bit and index is the last 4 bytes of an AEAD packet, and E
  // is the top bit of its first byte.
  EXPECT_EQ(report.bytes[n - 4] & 0x80, 0);  // E = 0
  // A change in the clear payload fails the tag.
  auto tampered = std::vector<uint8_t>(report.bytes.begin(), report.bytes.begin() + static_cast<long>(n));
  // Byte 20 lies behind the 8-byte header, in the payload that travels in the clear. The change is
  // made to a copy, so the original can still be opened below.
  tampered[20] ^= 1;
  EXPECT_EQ(srtcp_unprotect(pair.receiver, tampered).error(), kind(SrtpErrorKind::AuthenticationFailed));
  EXPECT_EQ(*srtcp_unprotect(pair.receiver, std::span(report.bytes).first(n)), plain.size());
  EXPECT_EQ(report.copy(), plain);
}

TEST(Protection, ReceiverFollowsTheEBitOfEachPacket) {
  for (const auto suite : {CryptoSuite::AesCm128HmacSha1_32, CryptoSuite::AeadAes256Gcm}) {
    SCOPED_TRACE(static_cast<int>(suite));
    SrtpParams clear = params(suite);
    clear.encrypt_rtcp = false;
    SrtpContext sender(clear, master_key(suite));
    SrtpReceiveState receiver(params(suite), master_key(suite));  // its own switch is on
    auto report = rtcp_packet();
    const auto plain = report.copy();
    const size_t n = *srtcp_protect(sender, report.buffer(), report.size);
    // The receiver has to go by E = 0 in the packet and not by its own setting. If it decrypted
    // the clear payload anyway, the packet would fail or the comparison below would show garbled
    // bytes.
    EXPECT_EQ(*srtcp_unprotect(receiver, std::span(report.bytes).first(n)), plain.size());
    EXPECT_EQ(report.copy(), plain);
  }
}

TEST(Protection, KeyDerivationRateRederivesAndHoldsBackUntilAccepted) {
  SrtpParams p = params(CryptoSuite::AesCm128HmacSha1_80);
  // The rate is given as a power of two: 2 means that r is the packet index divided by 4, so 0 to
  // 3 have r = 0, 4 to 7 have r = 1 and 8 to 11 have r = 2.
  p.key_derivation_rate = 2;  // every 4 packets
  Pair pair(p);
  std::vector<std::vector<uint8_t>> sealed;
  for (uint16_t seq = 0; seq < 12; ++seq) {
    auto packet = rtp_packet(seq);
    const size_t n = *srtp_protect(pair.sender, packet.buffer(), packet.size);
    sealed.emplace_back(packet.bytes.begin(), packet.bytes.begin() + static_cast<long>(n));
  }
  // A forged packet of a new r does not move the keys.
  auto forged = sealed[9];
  // Packet 9 has r = 2, so keys for a new r are needed just to check its tag. They must not
  // replace the current keys when the tag then fails.
  forged[20] ^= 1;
  EXPECT_EQ(srtp_unprotect(pair.receiver, forged).error(), kind(SrtpErrorKind::AuthenticationFailed));
  // The values of r run 0, 1, 0, 2, 1, 0. The receiver must therefore derive keys for a later r
  // and also open late packets of an earlier one.
  for (size_t i : {0u, 5u, 1u, 9u, 6u, 2u}) {
    auto packet = sealed[i];
    EXPECT_TRUE(srtp_unprotect(pair.receiver, packet)) << i;
  }
  // Without the rate, keys of r = 0 do not open a packet of r = 2.
  SrtpReceiveState no_rate(params(CryptoSuite::AesCm128HmacSha1_80), master_key(CryptoSuite::AesCm128HmacSha1_80));
  auto packet = sealed[10];
  EXPECT_EQ(srtp_unprotect(no_rate, packet).error(), kind(SrtpErrorKind::AuthenticationFailed));
}

TEST(Protection, SwitchesForUnencryptedAndUnauthenticatedSrtp) {
  SrtpParams p = params(CryptoSuite::AesCm128HmacSha1_80);
  p.encrypt_rtp = false;
  Pair clear(p);
  auto packet = rtp_packet(1);
  const auto plain = packet.copy();
  const size_t n = *srtp_protect(clear.sender, packet.buffer(), packet.size);
  // The payload stays readable, but the 10-byte tag is still added: the encryption and
  // authentication switches are independent.
  EXPECT_EQ(n, plain.size() + 10);
  EXPECT_EQ(packet.copy(), plain);
  EXPECT_EQ(*srtp_unprotect(clear.receiver, std::span(packet.bytes).first(n)), plain.size());

  p = params(CryptoSuite::AesCm128HmacSha1_80);
  p.authenticate_rtp = false;
  Pair open(p);
  auto other = rtp_packet(1);
  const size_t m = *srtp_protect(open.sender, other.buffer(), other.size);
  // Without authentication there is no tag, and with no MKI either the sealed packet is exactly as
  // long as the plain one.
  EXPECT_EQ(m, other.size);
  EXPECT_EQ(*srtp_unprotect(open.receiver, std::span(other.bytes).first(m)), other.size);
  // plain comes from the first packet. It serves here too, because rtp_packet(1) builds the same
  // bytes both times.
  EXPECT_EQ(other.copy(), plain);
}

TEST(Keys, MkiLimits) {
  EXPECT_TRUE(SrtpMki::create(255, 1));
  // The value must fit the stated length. 256 needs two bytes and is refused rather than cut down
  // to 0.
  EXPECT_FALSE(SrtpMki::create(256, 1));
  // The widest case: all 128 bits are in use, and a range check that shifted the value by 8 * 16
  // bits would be undefined.
  EXPECT_TRUE(SrtpMki::create(~Uint128{0}, 16));
  EXPECT_FALSE(SrtpMki::create(0, 0));
  EXPECT_FALSE(SrtpMki::create(0, 17));
  // The bytes stand most significant first and are padded with zeros on the left, so the same
  // value with another length is a different MKI on the wire.
  EXPECT_EQ(test::to_hex(SrtpMki::create(0x0102, 3)->bytes()), "000102");
}

TEST(Keys, DerivedLengthsAndSaltPlacement) {
  // Every HMAC suite derives a 20-byte authentication key, also the _32 ones:
  // the same key as a 20-byte HMAC of the _80 suite gives the same tag prefix.
  for (const auto suite : test::kAllSuites) {
    const SuiteInfo info = suite_info(suite);
    auto keys = srtp_derive_session_keys(master_key(suite), suite, 0, 1, 2, 0);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->salt.size(), info.salt);
    // Only the HMAC suites have an authentication key. The AEAD suites make their tag with the
    // cipher itself.
    EXPECT_EQ(keys->auth_key.has_value(), !info.aead);
  }
  // A 12-byte salt fills bytes 0 to 11 of the PRF input, 12 and 13 stay zero:
  // the same as a 14-byte salt ending in two zeros.
  const std::vector<uint8_t> key(16, 3);
  const auto salt12 = test::hex("0102030405060708090a0b0c");
  const auto salt14 = test::hex("0102030405060708090a0b0c0000");
  uint8_t a[16], b[16];
  // Key and remaining arguments are the same in both calls, so a difference in the output can only
  // come from where the salt bytes are placed.
  ASSERT_TRUE(srtp_kdf(SrtpMasterKey(key, salt12), 2, 0, a));
  ASSERT_TRUE(srtp_kdf(SrtpMasterKey(key, salt14), 2, 0, b));
  EXPECT_EQ(test::to_hex(a), test::to_hex(b));
}

TEST(Keys, CounterModeLimitAndHmacTruncation) {
  auto cipher = SrtpCipher::counter_mode(std::vector<uint8_t>(16, 1));
  uint8_t iv[16] = {};
  // Exactly at the limit the call still succeeds. The byte pushed below takes it one over, and the
  // refusal must come before any data is changed.
  std::vector<uint8_t> data(kCounterModeLimit, 0);
  EXPECT_TRUE(aes_cm_xor(*cipher, iv, data));
  data.push_back(0);
  const auto before = data;
  EXPECT_FALSE(aes_cm_xor(*cipher, iv, data));
  EXPECT_EQ(data, before);

  // The 16-bit block counter wraps without carrying.
  uint8_t high[16] = {};
  // Bytes 14 and 15 are the block counter, here at 0xffff, and byte 13 is the one a carry would
  // reach. The second block must use 7, 0x00, 0x00 and not 8, 0x00, 0x00.
  high[13] = 7;
  high[14] = 0xff;
  high[15] = 0xff;
  // XORing zeros yields the bare key stream, so its second block can be compared directly with the
  // first block made from the wrapped counter.
  std::vector<uint8_t> two(32, 0);
  ASSERT_TRUE(aes_cm_xor(*cipher, high, two));
  uint8_t wrapped[16] = {};
  wrapped[13] = 7;
  std::vector<uint8_t> one(16, 0);
  ASSERT_TRUE(aes_cm_xor(*cipher, wrapped, one));
  EXPECT_EQ(std::vector<uint8_t>(two.begin() + 16, two.end()), one);

  const std::vector<uint8_t> key(20, 0x0b);
  const auto hi = test::hex("4869205468657265");  // "Hi There"
  // The message is split 3 + 5, so the known tag comes out only if the parts are hashed as one
  // continuous message.
  const std::span<const uint8_t> parts[] = {std::span(hi).first(3), std::span(hi).subspan(3)};
  uint8_t full[20], four[4];
  hmac_sha1(key, parts, full);
  // The size of the output decides the tag length: four bytes receive the first four of the full
  // 20-byte tag, which is how the _32 suites get theirs.
  hmac_sha1(key, parts, four);
  EXPECT_EQ(test::to_hex(full), "b617318655057264e28bc0b6fb378c8ef146be00");  // RFC 2202 case 1
  EXPECT_EQ(test::to_hex(four), "b6173186");
}

TEST(Keys, F8MaskEndsInTwo0x55ForA14ByteSalt) {
  // The masked key is key XOR (salt, 0x55, 0x55): an all-zero key with a salt
  // gives the schedule of (salt, 0x55, 0x55), which an ECB check confirms.
  const std::vector<uint8_t> zero_key(16, 0);
  const auto salt = test::hex("0102030405060708090a0b0c0d0e");
  auto cipher = SrtpCipher::f8(zero_key, salt);
  ASSERT_TRUE(cipher);
  // With an all-zero key the XOR leaves the padded salt itself, so this is the masked key written
  // out by hand.
  auto mask = crypto::AesEcb::create(test::hex("0102030405060708090a0b0c0d0e5555"));
  auto session = crypto::AesEcb::create(zero_key);
  uint8_t iv[16] = {9, 8, 7};
  uint8_t iv_prime[16], s0[16];
  // F8 first encrypts the IV under the masked key, then encrypts that result under the session key
  // to get the first key stream block. Later blocks also mix in a counter and the block before, so
  // one block is enough here.
  mask->encrypt_block(iv, iv_prime);
  session->encrypt_block(iv_prime, s0);
  // One block of zeros, so the output is the first key stream block itself.
  std::vector<uint8_t> data(16, 0);
  ASSERT_TRUE(f8_xor(*cipher, iv, data));
  EXPECT_EQ(test::to_hex(data), test::to_hex(s0));
}

}  // namespace
}  // namespace tavrin::srtp
