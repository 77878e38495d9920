// The session: re-keying of either direction, the fallback of received
// packets to the previous receiving keys and its countdown.
#include <gtest/gtest.h>

#include "rtp/srtp/srtp_session.hpp"
#include "support.hpp"

namespace tavrin::srtp {
namespace {

using sdp::CryptoSuite;
using test::master_key;
using test::params;
using test::rtcp_packet;
using test::rtp_packet;

constexpr CryptoSuite kSuite = CryptoSuite::AesCm128HmacSha1_80;

SrtpSession session(uint8_t receive_seed) {
  return SrtpSession(params(kSuite), master_key(kSuite, 50), params(kSuite), master_key(kSuite, receive_seed));
}

// Packets sealed by a far end with the given key.
struct FarEnd {
  SrtpContext context;
  explicit FarEnd(uint8_t seed) : context(params(kSuite), master_key(kSuite, seed)) {}
  std::vector<uint8_t> rtp(uint16_t seq) {
    auto packet = rtp_packet(seq);
    const size_t n = *srtp_protect(context, packet.buffer(), packet.size);
    return {packet.bytes.begin(), packet.bytes.begin() + static_cast<long>(n)};
  }
  std::vector<uint8_t> rtcp() {
    auto packet = rtcp_packet();
    const size_t n = *srtcp_protect(context, packet.buffer(), packet.size);
    return {packet.bytes.begin(), packet.bytes.begin() + static_cast<long>(n)};
  }
};

TEST(Session, OldKeyPacketsPassThroughPreviousUntilANewKeyPacketArrives) {
  SrtpSession s = session(1);
  FarEnd old_end(1), new_end(2);
  auto first = old_end.rtp(1);
  ASSERT_TRUE(s.unprotect_rtp(first));
  s.set_receive_keys(params(kSuite), master_key(kSuite, 2), false);
  EXPECT_TRUE(s.has_previous());
  EXPECT_EQ(s.rollover_countdown(), 250u);

  auto late_old = old_end.rtp(2);
  EXPECT_TRUE(s.unprotect_rtp(late_old));
  EXPECT_EQ(s.rollover_countdown(), 249u);
  auto late_rtcp = old_end.rtcp();
  EXPECT_TRUE(s.unprotect_rtcp(late_rtcp));  // RTCP leaves the countdown alone
  EXPECT_EQ(s.rollover_countdown(), 249u);

  auto fresh = new_end.rtp(100);
  EXPECT_TRUE(s.unprotect_rtp(fresh));
  EXPECT_FALSE(s.has_previous());
  auto too_late = old_end.rtp(3);
  EXPECT_EQ(s.unprotect_rtp(too_late).error().kind, SrtpErrorKind::AuthenticationFailed);
}

TEST(Session, CountdownEndsPreviousAfter250Refusals) {
  SrtpSession s = session(1);
  FarEnd old_end(1);
  s.set_receive_keys(params(kSuite), master_key(kSuite, 2), false);
  for (uint16_t seq = 1; seq <= 250; ++seq) {
    auto packet = old_end.rtp(seq);
    ASSERT_TRUE(s.unprotect_rtp(packet)) << seq;
  }
  EXPECT_FALSE(s.has_previous());
  auto packet = old_end.rtp(251);
  const auto before = packet;
  EXPECT_EQ(s.unprotect_rtp(packet).error().kind, SrtpErrorKind::AuthenticationFailed);
  EXPECT_EQ(packet, before);
}

TEST(Session, RefusalReportedIsTheNewKeysOne) {
  SrtpSession s = session(1);
  FarEnd old_end(1);
  auto packet = old_end.rtp(1);
  ASSERT_TRUE(s.unprotect_rtp(packet));
  s.set_receive_keys(params(kSuite), master_key(kSuite, 2), false);
  // Replayed under the old keys, refused by the new keys' tag check.
  EXPECT_EQ(s.unprotect_rtp(packet).error().kind, SrtpErrorKind::AuthenticationFailed);
}

TEST(Session, ReceiveKeysUnchangedKeepPreviousAndCountdown) {
  SrtpSession s = session(1);
  s.set_receive_keys(params(kSuite), master_key(kSuite, 2), false);
  FarEnd old_end(1);
  auto packet = old_end.rtp(1);
  ASSERT_TRUE(s.unprotect_rtp(packet));
  EXPECT_EQ(s.rollover_countdown(), 249u);
  s.set_receive_keys(params(kSuite), master_key(kSuite, 2), false);
  EXPECT_TRUE(s.has_previous());
  EXPECT_EQ(s.rollover_countdown(), 249u);
}

TEST(Session, TwoRekeysKeepOnlyTheKeysJustBefore) {
  SrtpSession s = session(1);
  s.set_receive_keys(params(kSuite), master_key(kSuite, 2), false);
  s.set_receive_keys(params(kSuite), master_key(kSuite, 3), false);
  FarEnd first(1), second(2);
  auto from_first = first.rtp(1);
  EXPECT_FALSE(s.unprotect_rtp(from_first));
  auto from_second = second.rtp(1);
  EXPECT_TRUE(s.unprotect_rtp(from_second));
}

TEST(Session, SendKeysRestartOnlyForNewKeysWithoutKeepIndex) {
  SrtpSession s = session(1);
  for (uint16_t seq : {65534, 65535, 0}) {
    auto packet = rtp_packet(seq);
    ASSERT_TRUE(s.protect_rtp(packet.buffer(), packet.size));
  }
  EXPECT_EQ(s.send().roc(), 1u);
  s.set_send_keys(params(kSuite), master_key(kSuite, 50), false);  // same key and salt
  EXPECT_EQ(s.send().roc(), 1u);
  EXPECT_EQ(s.send().srtp_count(), 3u);
  // A different salt alone restarts the sending state.
  const SrtpMasterKey same = master_key(kSuite, 50);
  std::vector<uint8_t> salt(same.salt().begin(), same.salt().end());
  salt[0] ^= 1;
  s.set_send_keys(params(kSuite), SrtpMasterKey(same.key(), salt), false);
  EXPECT_EQ(s.send().roc(), 0u);
  EXPECT_EQ(s.send().srtp_count(), 0u);
  // keep_index carries the index over to new keys.
  auto packet = rtp_packet(5);
  ASSERT_TRUE(s.protect_rtp(packet.buffer(), packet.size));
  s.set_send_keys(params(kSuite), master_key(kSuite, 60), true);
  EXPECT_EQ(s.send().srtp_count(), 1u);
  auto same_seq = rtp_packet(5);
  EXPECT_EQ(s.protect_rtp(same_seq.buffer(), same_seq.size).error().kind, SrtpErrorKind::SequenceNotAdvancing);
}

TEST(Session, ReceiveKeysWithKeepIndexKeepTheWindows) {
  SrtpSession s = session(1);
  FarEnd old_end(1);
  auto packet = old_end.rtp(7);
  ASSERT_TRUE(s.unprotect_rtp(packet));
  s.set_receive_keys(params(kSuite), master_key(kSuite, 2), true);
  EXPECT_FALSE(s.has_previous());
  FarEnd new_end(2);
  auto same_index = new_end.rtp(7);
  EXPECT_EQ(s.unprotect_rtp(same_index).error().kind, SrtpErrorKind::Replayed);
  auto next = new_end.rtp(8);
  EXPECT_TRUE(s.unprotect_rtp(next));
}

TEST(Session, WrongKeyLengthRefusesWithKeysUnusable) {
  SrtpSession s(params(kSuite), SrtpMasterKey(std::vector<uint8_t>(15, 1), std::vector<uint8_t>(14, 1)),
                params(kSuite), master_key(kSuite, 1));
  auto packet = rtp_packet(1);
  EXPECT_EQ(s.protect_rtp(packet.buffer(), packet.size).error().kind, SrtpErrorKind::KeysUnusable);
}

}  // namespace
}  // namespace tavrin::srtp
