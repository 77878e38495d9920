// Every display text of VerificationError and its second-level kinds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ua/stir/verification_error.hpp"

namespace tavrin::stir {
namespace {

TEST(VerificationError, Texts) {
  struct Case {
    VerificationError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {VerificationError::no_identity(), "no Identity header field"},
      {VerificationError::malformed(MalformedFault::Syntax), "malformed Identity header field: syntax"},
      {VerificationError::not_es256(), "the PASSporT is not signed with ES256"},
      {VerificationError::unsupported_ppt(), "unsupported PASSporT extension"},
      {VerificationError::stale(IatStale{1700000000, 1700000061}), "iat 1700000000 is stale at 1700000061"},
      {VerificationError::stale(DateStale{1700000000, 1700000061}), "the Date 1700000000 is stale at 1700000061"},
      {VerificationError::stale(IatFarFromDate{1700000000, 1700000100}),
       "iat 1700000000 is too far from the Date 1700000100"},
      {VerificationError::stale(Replayed{18446744073709551615u}),
       "the PASSporT of iat 18446744073709551615 was already verified"},
      {VerificationError::bad_info(InfoFault::NotFetched), "bad identity info: the certificate could not be fetched"},
      {VerificationError::untrusted(), "the certificate chains to no trust anchor"},
      {VerificationError::expired(0), "the certificate at depth 0 expired"},
      {VerificationError::not_yet_valid(2), "the certificate at depth 2 is not valid yet"},
      {VerificationError::invalid_chain(ChainFault::KeyUsage, 1),
       "invalid certificate chain: a key usage that forbids it at depth 1"},
      {VerificationError::bad_signature(), "the PASSporT signature does not verify"},
      {VerificationError::number_not_covered(), "the certificate has no authority over the originating number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
  }
  EXPECT_EQ(VerificationError::invalid_chain(ChainFault::KeyUsage, 1).chain_fault(), ChainFault::KeyUsage);
  EXPECT_EQ(VerificationError::invalid_chain(ChainFault::KeyUsage, 1).depth(), 1u);
  EXPECT_NE(VerificationError::expired(1), VerificationError::expired(2));
  EXPECT_NE(VerificationError::stale(Replayed{1}), VerificationError::stale(IatStale{1, 1}));
}

TEST(VerificationError, FaultTextsInOrder) {
  const std::vector<std::string> malformed = {
      "too long",
      "syntax",
      "a parameter appears twice",
      "not base64url",
      "not a JSON object",
      "the PASSporT header",
      "the PASSporT claims",
      "a critical header parameter",
      "alg disagrees with the PASSporT",
      "ppt disagrees with the PASSporT",
      "not an ES256 signature",
      "a compact form with nothing to rebuild it from",
  };
  for (size_t i = 0; i < malformed.size(); ++i) {
    auto fault = static_cast<MalformedFault>(i);
    EXPECT_EQ(malformed_fault_text(fault), malformed[i]);
    EXPECT_EQ(VerificationError::malformed(fault).text(), "malformed Identity header field: " + malformed[i]);
  }
  EXPECT_EQ(MalformedFault::NothingToRebuild, static_cast<MalformedFault>(11));

  const std::vector<std::string> info = {
      "no info parameter",
      "info is not an absolute URI",
      "info names a scheme this verifier does not fetch from",
      "x5u and info disagree",
      "the certificate could not be fetched",
      "no certificate",
      "too large",
      "too many certificates",
      "unreadable certificate",
  };
  for (size_t i = 0; i < info.size(); ++i) {
    auto fault = static_cast<InfoFault>(i);
    EXPECT_EQ(info_fault_text(fault), info[i]);
    EXPECT_EQ(VerificationError::bad_info(fault).text(), "bad identity info: " + info[i]);
  }
  EXPECT_EQ(InfoFault::UnreadableCertificate, static_cast<InfoFault>(8));

  const std::vector<std::string> chain = {
      "an issuer that is not a CA",
      "a key usage that forbids it",
      "a path too long",
      "an unsupported algorithm",
      "a signature that does not verify",
      "an unknown critical extension",
      "a duplicate extension",
      "an unreadable extension",
  };
  for (size_t i = 0; i < chain.size(); ++i) {
    auto fault = static_cast<ChainFault>(i);
    EXPECT_EQ(chain_fault_text(fault), chain[i]);
    EXPECT_EQ(VerificationError::invalid_chain(fault, 3).text(), "invalid certificate chain: " + chain[i] + " at depth 3");
  }
  EXPECT_EQ(ChainFault::UnreadableExtension, static_cast<ChainFault>(7));
  EXPECT_EQ(VerificationError::Kind::NumberNotCovered, static_cast<VerificationError::Kind>(11));
}

}  // namespace
}  // namespace tavrin::stir
