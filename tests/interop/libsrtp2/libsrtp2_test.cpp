// Interoperation with libsrtp2, both ways, for every suite both implement
// (libsrtp2 has no f8): packets we protect are unprotected by libsrtp2 and
// the other way round, with and without an MKI, across a rollover-counter
// wrap, SRTCP with E = 1 and E = 0, and replayed packets refused by both.
#include <gtest/gtest.h>

#include "libsrtp2_peer.hpp"
#include "rtp/rtp_header.hpp"
#include "rtp/srtp/receive_state.hpp"
#include "rtp/srtp/srtp_context.hpp"

namespace tavrin::srtp {
namespace {

using sdp::CryptoSuite;

constexpr CryptoSuite kShared[] = {
    CryptoSuite::AesCm128HmacSha1_80, CryptoSuite::AesCm128HmacSha1_32, CryptoSuite::Aes256CmHmacSha1_80,
    CryptoSuite::Aes256CmHmacSha1_32, CryptoSuite::AeadAes128Gcm,       CryptoSuite::AeadAes256Gcm,
};

struct Case {
  CryptoSuite suite;
  bool mki;
  bool encrypt_rtcp;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  for (auto suite : kShared) {
    for (bool mki : {false, true}) {
      for (bool encrypt_rtcp : {true, false}) all.push_back({suite, mki, encrypt_rtcp});
    }
  }
  return all;
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  std::string name(sdp::crypto_suite_name(info.param.suite));
  name += info.param.mki ? "_mki" : "_nomki";
  name += info.param.encrypt_rtcp ? "_E1" : "_E0";
  return name;
}

SrtpParams params_of(const Case& c) {
  SrtpParams params;
  params.suite = c.suite;
  if (c.mki) params.mki = SrtpMki::create(0xc0ffee01, 4);
  params.encrypt_rtcp = c.encrypt_rtcp;
  return params;
}

SrtpMasterKey key_of(CryptoSuite suite, uint8_t seed) {
  const SuiteInfo info = suite_info(suite);
  std::vector<uint8_t> key(info.master_key), salt(info.salt);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(seed * 17 + i * 3);
  return SrtpMasterKey(key, salt);
}

std::vector<uint8_t> rtp(uint16_t sequence, uint32_t ssrc, size_t payload_size) {
  std::vector<uint8_t> payload(payload_size);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(sequence * 3 + i);
  const uint32_t csrc[] = {0x01020304};
  const rtp::RtpHeader header{.csrcs = rtp::CsrcList::from_values(csrc),
                              .payload = payload,
                              .timestamp = sequence * 160u,
                              .ssrc = ssrc,
                              .sequence = sequence,
                              .payload_type = 8,
                              .marker = sequence % 7 == 0};
  std::vector<uint8_t> out(header.encoded_len());
  header.write(out);
  return out;
}

std::vector<uint8_t> rtcp(uint32_t ssrc, uint8_t fill) {
  std::vector<uint8_t> out{0x81, 201, 0, 7};
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(ssrc >> shift));
  for (size_t i = 0; i < 24; ++i) out.push_back(static_cast<uint8_t>(fill + i));
  return out;
}

bool libsrtp2_misreads_srtcp_mki(const Case& c) {
  return c.mki && suite_info(c.suite).srtp_tag == 4;
}

TEST(Libsrtp2Quirk, RefusesItsOwnSrtcpWithMkiUnderThe32BitSuites) {
  SrtpParams params;
  params.suite = CryptoSuite::AesCm128HmacSha1_32;
  params.mki = SrtpMki::create(0xc0ffee01, 4);
  peer::LibSrtp sender(params, key_of(params.suite, 3), false);
  peer::LibSrtp receiver(params, key_of(params.suite, 3), true);
  auto buffer = rtcp(0x01020304, 1);
  size_t length = buffer.size();
  buffer.resize(length + SRTP_MAX_TRAILER_LEN + 16);
  ASSERT_EQ(sender.protect_rtcp(buffer, length), srtp_err_status_ok);
  EXPECT_EQ(receiver.unprotect_rtcp(buffer, length), srtp_err_status_bad_mki);
}

class Libsrtp2Interop : public testing::TestWithParam<Case> {};

// The sequence numbers of a run that wraps the rollover counter.
std::vector<uint16_t> wrapping_run() {
  std::vector<uint16_t> run;
  for (uint32_t s = 65520; s < 65536 + 20; ++s) run.push_back(static_cast<uint16_t>(s));
  return run;
}

TEST_P(Libsrtp2Interop, WeProtectLibsrtp2Unprotects) {
  const Case c = GetParam();
  const SrtpParams params = params_of(c);
  SrtpContext ours(params, key_of(c.suite, 1));
  peer::LibSrtp theirs(params, key_of(c.suite, 1), /*inbound=*/true);
  std::vector<uint8_t> last_sealed;
  for (uint16_t seq : wrapping_run()) {
    const auto plain = rtp(seq, 0xabcdef01, 160);
    std::vector<uint8_t> buffer(plain.size() + SRTP_MAX_TRAILER_LEN + 16);
    std::copy(plain.begin(), plain.end(), buffer.begin());
    auto sealed = srtp_protect(ours, buffer, plain.size());
    ASSERT_TRUE(sealed) << seq;
    last_sealed.assign(buffer.begin(), buffer.begin() + static_cast<long>(*sealed));
    size_t length = *sealed;
    ASSERT_EQ(theirs.unprotect(buffer, length), srtp_err_status_ok) << seq;
    ASSERT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(length)), plain) << seq;
  }
  EXPECT_EQ(ours.roc(), 1u);
  // A replay is refused.
  std::vector<uint8_t> replay = last_sealed;
  replay.resize(replay.size() + SRTP_MAX_TRAILER_LEN);
  size_t length = last_sealed.size();
  EXPECT_EQ(theirs.unprotect(replay, length), srtp_err_status_replay_fail);

  for (int i = 0; i < 5; ++i) {
    const auto plain = rtcp(0xabcdef01, static_cast<uint8_t>(i));
    std::vector<uint8_t> buffer(plain.size() + SRTP_MAX_TRAILER_LEN + 16);
    std::copy(plain.begin(), plain.end(), buffer.begin());
    auto sealed = srtcp_protect(ours, buffer, plain.size());
    ASSERT_TRUE(sealed);
    EXPECT_EQ((buffer[*sealed - (suite_info(c.suite).aead ? 4 + params.mki_length() : 14 + params.mki_length())] & 0x80) != 0,
              c.encrypt_rtcp);
    const auto sealed_copy = std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(*sealed));
    size_t rtcp_length = *sealed;
    if (libsrtp2_misreads_srtcp_mki(c)) {
      // libsrtp2 looks for the SRTCP MKI as if the SRTCP tag had the 4 bytes
      // of the SRTP tag, and so refuses its own packets too; the other
      // direction shows that our layout is the one it writes.
      EXPECT_EQ(theirs.unprotect_rtcp(buffer, rtcp_length), srtp_err_status_bad_mki);
      continue;
    }
    ASSERT_EQ(theirs.unprotect_rtcp(buffer, rtcp_length), srtp_err_status_ok) << i;
    ASSERT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(rtcp_length)), plain);
    if (i == 4) {
      std::vector<uint8_t> again = sealed_copy;
      again.resize(again.size() + SRTP_MAX_TRAILER_LEN);
      size_t again_length = sealed_copy.size();
      EXPECT_EQ(theirs.unprotect_rtcp(again, again_length), srtp_err_status_replay_fail);
    }
  }
}

TEST_P(Libsrtp2Interop, Libsrtp2ProtectsWeUnprotect) {
  const Case c = GetParam();
  const SrtpParams params = params_of(c);
  peer::LibSrtp theirs(params, key_of(c.suite, 2), /*inbound=*/false);
  SrtpReceiveState ours(params, key_of(c.suite, 2));
  std::vector<uint8_t> last_sealed;
  for (uint16_t seq : wrapping_run()) {
    const auto plain = rtp(seq, 0x5eed5eed, 160);
    std::vector<uint8_t> buffer(plain.size() + SRTP_MAX_TRAILER_LEN + 16);
    std::copy(plain.begin(), plain.end(), buffer.begin());
    size_t length = plain.size();
    ASSERT_EQ(theirs.protect(buffer, length), srtp_err_status_ok) << seq;
    last_sealed.assign(buffer.begin(), buffer.begin() + static_cast<long>(length));
    auto opened = srtp_unprotect(ours, std::span(buffer).first(length));
    ASSERT_TRUE(opened) << seq << " error " << static_cast<int>(opened.error().kind);
    ASSERT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(*opened)), plain) << seq;
  }
  EXPECT_EQ(ours.srtp_slots()[0].roc, 1u);
  EXPECT_EQ(srtp_unprotect(ours, last_sealed).error().kind, SrtpErrorKind::Replayed);

  for (int i = 0; i < 5; ++i) {
    const auto plain = rtcp(0x5eed5eed, static_cast<uint8_t>(i * 9));
    std::vector<uint8_t> buffer(plain.size() + SRTP_MAX_TRAILER_LEN + 16);
    std::copy(plain.begin(), plain.end(), buffer.begin());
    size_t length = plain.size();
    ASSERT_EQ(theirs.protect_rtcp(buffer, length), srtp_err_status_ok);
    const auto sealed = std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(length));
    auto opened = srtcp_unprotect(ours, std::span(buffer).first(length));
    ASSERT_TRUE(opened) << i << " error " << static_cast<int>(opened.error().kind);
    ASSERT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(*opened)), plain);
    if (i == 4) {
      auto again = sealed;
      EXPECT_EQ(srtcp_unprotect(ours, again).error().kind, SrtpErrorKind::Replayed);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Suites, Libsrtp2Interop, testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace tavrin::srtp
