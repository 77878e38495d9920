// Protect and unprotect allocate nothing per packet once the keys are
// prepared, for every suite (without a key derivation rate). Counts calls of
// the global operator new while a guard is active.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "rtp/srtp/srtp_session.hpp"
#include "support.hpp"
#include "support/allocation_counter.hpp"


namespace tavrin::srtp {
namespace {

TEST(PerPacketPath, ProtectAndUnprotectAllocateNothing) {
  for (const auto suite : test::kAllSuites) {
    SCOPED_TRACE(static_cast<int>(suite));
    SrtpParams params = test::params(suite);
    params.mki = SrtpMki::create(7, 2);
    SrtpSession sender(params, test::master_key(suite, 1), params, test::master_key(suite, 2));
    SrtpSession receiver(params, test::master_key(suite, 2), params, test::master_key(suite, 1));
    auto packet = test::rtp_packet(1, 0x11223344, 1000);
    auto report = test::rtcp_packet(0x11223344, 200);
    const size_t before = tavrin::test::allocations_on_this_thread();
    for (uint16_t seq = 1; seq < 50; ++seq) {
      packet.bytes[2] = static_cast<uint8_t>(seq >> 8);
      packet.bytes[3] = static_cast<uint8_t>(seq);
      const size_t n = *sender.protect_rtp(packet.buffer(), packet.size);
      const bool opened = receiver.unprotect_rtp(std::span(packet.bytes).first(n)).has_value();
      const size_t m = *sender.protect_rtcp(report.buffer(), report.size);
      const bool opened_rtcp = receiver.unprotect_rtcp(std::span(report.bytes).first(m)).has_value();
      if (!opened || !opened_rtcp) break;
    }
    EXPECT_EQ(tavrin::test::allocations_on_this_thread() - before, 0u);
    EXPECT_EQ(receiver.receive().srtp_accepted(), 49u);
  }
}

// The AEAD suites open in place: a packet of the longest length opens, a
// forged one of any length up to it is refused without an allocation, and a
// longer one is refused by its length.
TEST(PerPacketPath, AeadOpensTheLongestPacketInPlace) {
  for (const auto suite : {CryptoSuite::AeadAes128Gcm, CryptoSuite::AeadAes256Gcm}) {
    SCOPED_TRACE(static_cast<int>(suite));
    const SrtpParams params = test::params(suite);
    SrtpSession sender(params, test::master_key(suite, 1), params, test::master_key(suite, 2));
    SrtpSession receiver(params, test::master_key(suite, 2), params, test::master_key(suite, 1));
    const size_t header = 12;
    const size_t longest_payload = kMaxSrtpPacketBytes - header - 16;
    auto longest = test::rtp_packet(1, 0x11223344, longest_payload);
    auto too_long = test::rtp_packet(2, 0x11223344, longest_payload + 1);
    auto forged = test::rtp_packet(3, 0x11223344, 3000);
    const size_t before = tavrin::test::allocations_on_this_thread();
    auto sealed = sender.protect_rtp(longest.buffer(), longest.size);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(*sealed, kMaxSrtpPacketBytes);
    EXPECT_EQ(sender.protect_rtp(too_long.buffer(), too_long.size).error(),
              (SrtpError{.kind = SrtpErrorKind::BadLength, .length = too_long.size}));
    EXPECT_TRUE(receiver.unprotect_rtp(std::span(longest.bytes).first(*sealed)).has_value());
    EXPECT_EQ(receiver.unprotect_rtp(std::span(forged.bytes).first(forged.size + 16)).error().kind,
              SrtpErrorKind::AuthenticationFailed);
    EXPECT_EQ(tavrin::test::allocations_on_this_thread() - before, 0u);
    std::vector<uint8_t> oversize(kMaxSrtpPacketBytes + 1, 0x80);
    EXPECT_EQ(receiver.unprotect_rtp(oversize).error(),
              (SrtpError{.kind = SrtpErrorKind::BadLength, .length = kMaxSrtpPacketBytes + 1}));
    EXPECT_EQ(receiver.unprotect_rtcp(oversize).error(),
              (SrtpError{.kind = SrtpErrorKind::BadLength, .length = kMaxSrtpPacketBytes + 1}));
  }
}

}  // namespace
}  // namespace tavrin::srtp
