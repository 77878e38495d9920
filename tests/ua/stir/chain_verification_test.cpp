// Certificate chains made by the openssl command line, each verified against
// the root it was made under: a valid chain (PEM and DER) and one that breaks
// each rule, with the verdict each must give; freshness, the replay record,
// and the trust anchor loader.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support/openssl_chains.hpp"
#include "ua/stir/chain_verification.hpp"
#include "dtls/der_reader.hpp"
#include "ua/stir/identity_header.hpp"

namespace tavrin::stir {
namespace {

using test_support::OpensslChains;

constexpr uint64_t kDay = 86400;
const std::string kUrl = "https://cert.example/chain.pem";

uint64_t wall_now() { return static_cast<uint64_t>(std::time(nullptr)); }

PassportClaims claims_at(uint64_t iat) {
  PassportClaims claims;
  claims.orig = "15551234567";
  claims.dest = PassportParty::of_tn("15557654321");
  claims.iat = iat;
  claims.attest = Attestation::A;
  claims.origid = parse_uuid("de305d54-75b4-431b-adb2-eb6b9e546014");
  return claims;
}

VerifyPolicy https_policy() { return VerifyPolicy{{"https"}, 60, false}; }

// A PASSporT signed at `iat` with the key in `key_file`, its form checked.
PendingPassport signed_pending(const std::string& key_file, uint64_t iat) {
  auto key = load_stir_key(OpensslChains::read(key_file), kUrl);
  EXPECT_TRUE(key.has_value()) << key_file;
  auto value = sign_identity(*key, claims_at(iat));
  EXPECT_TRUE(value.has_value());
  auto pending = verify_identity(https_policy(), *value, std::nullopt);
  EXPECT_TRUE(pending.has_value()) << pending.error().text();
  return *pending;
}

std::vector<TrustAnchor> root_anchors() {
  std::vector<TrustAnchor> anchors;
  EXPECT_EQ(load_trust_anchors(OpensslChains::read("root.pem"), anchors), 1u);
  return anchors;
}

struct ChainCase {
  const char* name;
  const char* chain;
  const char* key;
  int64_t shift;  // seconds added to the wall clock for verifying
  std::optional<VerificationError> expected;
};

TEST(ChainVerification, EachChainGivesItsVerdict) {
  TAVRIN_REQUIRE_OPENSSL_CHAINS();
  using E = VerificationError;
  const ChainCase cases[] = {
      {"valid", "chain.valid.pem", "leaf.key", 0, std::nullopt},
      {"valid as DER", "chain.valid.der", "leaf.key", 0, std::nullopt},
      {"signed by the anchor itself", "chain.direct.pem", "direct.key", 0, std::nullopt},
      {"ten certificates", "chain.ten.pem", "leaf.key", 0, std::nullopt},
      {"expired", "chain.valid.pem", "leaf.key", 31 * kDay, E::expired(0)},
      {"not yet valid", "chain.valid.pem", "leaf.key", -int64_t{kDay}, E::not_yet_valid(0)},
      {"issued under another root", "chain.wrong.pem", "wrong.key", 0, E::untrusted()},
      {"issuer named like the anchor, other key", "chain.forged.pem", "forged.key", 0,
       E::invalid_chain(ChainFault::BadSignature, 0)},
      {"no TNAuthList", "chain.notn.pem", "notn.key", 0, E::number_not_covered()},
      {"TNAuthList of another number", "chain.othertn.pem", "othertn.key", 0, E::number_not_covered()},
      {"a loop of two issuers", "chain.loop.pem", "looped.key", 0, E::untrusted()},
      {"eleven certificates", "chain.eleven.pem", "leaf.key", 0, E::bad_info(InfoFault::TooManyCertificates)},
      {"intermediate that is no CA", "chain.noca.pem", "underNoCa.key", 0, E::invalid_chain(ChainFault::NotCa, 1)},
      {"pathlen 0 above an intermediate", "chain.pathlen.pem", "deep.key", 0,
       E::invalid_chain(ChainFault::PathTooLong, 2)},
      {"end entity that may only sign certificates", "chain.certsign.pem", "certsign.key", 0,
       E::invalid_chain(ChainFault::KeyUsage, 0)},
      {"critical certificate policies", "chain.policy.pem", "policy.key", 0,
       E::invalid_chain(ChainFault::CriticalExtension, 0)},
      {"TNAuthList range of count 1", "chain.badtn.pem", "badtn.key", 0,
       E::invalid_chain(ChainFault::UnreadableExtension, 0)},
      {"issuer with an RSA key", "chain.rsa.pem", "underRsa.key", 0,
       E::invalid_chain(ChainFault::UnsupportedAlgorithm, 0)},
      {"PASSporT signed by another key", "chain.valid.pem", "inter.key", 0, E::bad_signature()},
  };
  std::vector<TrustAnchor> anchors = root_anchors();
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t now = wall_now() + static_cast<uint64_t>(c.shift);
    PendingPassport pending = signed_pending(c.key, now);
    auto verdict = verify_certificate_chain(pending, OpensslChains::read(c.chain), anchors, now);
    if (!c.expected) {
      ASSERT_TRUE(verdict.has_value()) << verdict.error().text();
      EXPECT_EQ(verdict->orig, "15551234567");
      EXPECT_EQ(verdict->dest, PassportParty::of_tn("15557654321"));
      EXPECT_EQ(verdict->certificate_url, kUrl);
      EXPECT_EQ(verdict->iat, now);
      EXPECT_EQ(verdict->attest, Attestation::A);
      EXPECT_EQ(verdict->origid, parse_uuid("de305d54-75b4-431b-adb2-eb6b9e546014"));
    } else {
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error(), *c.expected) << verdict.error().text();
    }
  }
}

std::vector<uint8_t> tlv(uint8_t tag, std::span<const uint8_t> content) {
  std::vector<uint8_t> out{tag};
  size_t n = content.size();
  if (n >= 0x100) {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else if (n >= 0x80) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The certificate with its first extension written `copies` times, signed
// again with the issuer's key. openssl refuses to write such a certificate.
std::vector<uint8_t> with_extension_copies(const std::vector<uint8_t>& der, const std::string& issuer_key, int copies) {
  std::span<const uint8_t> input(der);
  auto outer = dtls::der_read_element(input);
  std::span<const uint8_t> parts = outer->contents;
  auto tbs = dtls::der_read_element(parts);
  auto algorithm = dtls::der_read_element(parts);
  std::vector<uint8_t> fields;
  for (std::span<const uint8_t> rest = tbs->contents; !rest.empty();) {
    auto field = dtls::der_read_element(rest);
    if (field->tag != 0xA3) {
      fields.insert(fields.end(), field->whole.begin(), field->whole.end());
      continue;
    }
    std::span<const uint8_t> sequence = field->contents;
    auto list = dtls::der_read_element(sequence);
    std::span<const uint8_t> items = list->contents;
    auto first = dtls::der_read_element(items);
    std::vector<uint8_t> extensions(list->contents.begin(), list->contents.end());
    for (int i = 1; i < copies; ++i) extensions.insert(extensions.end(), first->whole.begin(), first->whole.end());
    std::vector<uint8_t> wrapped = tlv(0xA3, tlv(0x30, extensions));
    fields.insert(fields.end(), wrapped.begin(), wrapped.end());
  }
  std::vector<uint8_t> new_tbs = tlv(0x30, fields);
  auto key = load_stir_key(OpensslChains::read(issuer_key), kUrl);
  std::vector<uint8_t> signature{0};
  std::vector<uint8_t> der_signature = key->key().sign(new_tbs);
  signature.insert(signature.end(), der_signature.begin(), der_signature.end());
  std::vector<uint8_t> body = new_tbs;
  body.insert(body.end(), algorithm->whole.begin(), algorithm->whole.end());
  std::vector<uint8_t> bit_string = tlv(0x03, signature);
  body.insert(body.end(), bit_string.begin(), bit_string.end());
  return tlv(0x30, body);
}

TEST(ChainVerification, AnExtensionTwiceBreaksTheChain) {
  TAVRIN_REQUIRE_OPENSSL_CHAINS();
  uint64_t now = wall_now();
  PendingPassport pending = signed_pending("leaf.key", now);
  std::vector<TrustAnchor> anchors = root_anchors();
  std::vector<uint8_t> intermediate = OpensslChains::read("inter.der");
  for (int copies : {1, 2}) {
    SCOPED_TRACE(copies);
    std::vector<uint8_t> chain = with_extension_copies(OpensslChains::read("leaf.der"), "inter.key", copies);
    chain.insert(chain.end(), intermediate.begin(), intermediate.end());
    auto verdict = verify_certificate_chain(pending, chain, anchors, now);
    if (copies == 1) {
      EXPECT_TRUE(verdict.has_value()) << "signed again, the certificate still verifies: " << verdict.error().text();
    } else {
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error().text(), "invalid certificate chain: a duplicate extension at depth 0");
    }
  }
}

TEST(ChainVerification, WithoutAnAnchorNothingIsTrusted) {
  TAVRIN_REQUIRE_OPENSSL_CHAINS();
  uint64_t now = wall_now();
  PendingPassport pending = signed_pending("leaf.key", now);
  auto verdict = verify_certificate_chain(pending, OpensslChains::read("chain.valid.pem"), {}, now);
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().text(), "the certificate chains to no trust anchor");
}

TEST(ChainVerification, AnAnchorThatFailsDoesNotEndTheSearch) {
  TAVRIN_REQUIRE_OPENSSL_CHAINS();
  uint64_t now = wall_now();
  PendingPassport pending = signed_pending("leaf.key", now);
  std::vector<uint8_t> chain = OpensslChains::read("chain.valid.pem");
  std::vector<TrustAnchor> anchors;
  // "impostor" is named like the root and has a key of its own.
  ASSERT_EQ(load_trust_anchors(OpensslChains::read("impostor.pem"), anchors), 1u);
  auto verdict = verify_certificate_chain(pending, chain, anchors, now);
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error(), VerificationError::invalid_chain(ChainFault::BadSignature, 1));
  ASSERT_EQ(load_trust_anchors(OpensslChains::read("root.pem"), anchors), 1u);
  EXPECT_TRUE(verify_certificate_chain(pending, chain, anchors, now).has_value());
}

TEST(ChainVerification, ContainersThatHoldNoUsableCertificate) {
  TAVRIN_REQUIRE_OPENSSL_CHAINS();
  uint64_t now = wall_now();
  PendingPassport pending = signed_pending("leaf.key", now);
  std::vector<TrustAnchor> anchors = root_anchors();
  std::vector<uint8_t> large_certificate = {0x30, 0x82, 0x42, 0x68};
  large_certificate.resize(4 + 0x4268, 0x05);
  struct Case {
    const char* name;
    std::vector<uint8_t> chain;
    InfoFault fault;
  } cases[] = {
      {"a SEQUENCE that is no certificate", {0x30, 0x03, 0x02, 0x01, 0x00}, InfoFault::UnreadableCertificate},
      {"a certificate over 16384 bytes", large_certificate, InfoFault::TooLarge},
      {"over 262144 bytes", std::vector<uint8_t>(262145, ' '), InfoFault::TooLarge},
      {"only white space", std::vector<uint8_t>(3, '\n'), InfoFault::NoCertificate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = verify_certificate_chain(pending, c.chain, anchors, now);
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error(), VerificationError::bad_info(c.fault)) << verdict.error().text();
  }
}

TEST(ChainVerification, FreshnessIsJudgedFirstWithinTheWindow) {
  TAVRIN_REQUIRE_OPENSSL_CHAINS();
  uint64_t now = wall_now();
  std::vector<TrustAnchor> anchors = root_anchors();
  std::vector<uint8_t> chain = OpensslChains::read("chain.valid.pem");
  PendingPassport edge = signed_pending("leaf.key", now - 60);
  EXPECT_TRUE(verify_certificate_chain(edge, chain, anchors, now).has_value());
  PendingPassport stale = signed_pending("leaf.key", now - 61);
  // Stale whatever the chain holds.
  auto verdict = verify_certificate_chain(stale, std::vector<uint8_t>{}, anchors, now);
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error(), VerificationError::stale(IatStale{now - 61, now}));

  PendingPassport dated = signed_pending("leaf.key", now);
  dated.date = now - 61;
  verdict = verify_certificate_chain(dated, chain, anchors, now);
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().text(), "the Date " + std::to_string(now - 61) + " is stale at " + std::to_string(now));
  PendingPassport apart = signed_pending("leaf.key", now - 40);
  apart.date = now + 40;
  verdict = verify_certificate_chain(apart, chain, anchors, now);
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error(), VerificationError::stale(IatFarFromDate{now - 40, now + 40}));
}

TEST(ChainVerification, ThePassportIsRecordedAgainstReplay) {
  TAVRIN_REQUIRE_OPENSSL_CHAINS();
  uint64_t now = wall_now();
  std::vector<TrustAnchor> anchors = root_anchors();
  std::vector<uint8_t> chain = OpensslChains::read("chain.valid.pem");
  PendingPassport pending = signed_pending("leaf.key", now);
  VerdictCache cache;
  ReplayKey request{"call-1\ntag-1\n1", 1};
  ASSERT_TRUE(verify_pending_passport(pending, chain, anchors, now, cache, request).has_value());
  auto again = verify_pending_passport(pending, chain, anchors, now, cache, request);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "the PASSporT of iat " + std::to_string(now) + " was already verified");
  auto other_request = verify_pending_passport(pending, chain, anchors, now, cache, ReplayKey{"call-2\ntag\n1", 2});
  EXPECT_FALSE(other_request.has_value());
  // The same request delivered to another local account is no replay.
  EXPECT_TRUE(verify_pending_passport(pending, chain, anchors, now, cache, ReplayKey{request.text, 2}).has_value());
  EXPECT_EQ(cache.size(), 2u);
  // A failed verification leaves the record as it was.
  EXPECT_FALSE(verify_pending_passport(pending, chain, {}, now, cache, std::nullopt).has_value());
  EXPECT_EQ(cache.size(), 2u);
  // Entries leave once their window has passed.
  PendingPassport later = signed_pending("leaf.key", now + 61);
  EXPECT_TRUE(verify_pending_passport(later, chain, anchors, now + 61, cache, std::nullopt).has_value());
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ChainVerification, AFullRecordDropsItsOldestEntry) {
  TAVRIN_REQUIRE_OPENSSL_CHAINS();
  uint64_t now = wall_now();
  std::vector<TrustAnchor> anchors = root_anchors();
  std::vector<uint8_t> chain = OpensslChains::read("chain.valid.pem");
  VerdictCache cache(2);
  PendingPassport first = signed_pending("leaf.key", now);
  for (uint64_t iat : {now, now - 1, now - 2}) {
    EXPECT_TRUE(verify_pending_passport(signed_pending("leaf.key", iat), chain, anchors, now, cache, std::nullopt));
  }
  EXPECT_EQ(cache.size(), 2u);
  // The first was dropped, so it verifies again.
  EXPECT_TRUE(verify_pending_passport(first, chain, anchors, now, cache, std::nullopt).has_value());
  EXPECT_EQ(VerdictCache(0).capacity(), 1u);
}

TEST(ChainVerification, TrustAnchorsLoadAllOrNothing) {
  TAVRIN_REQUIRE_OPENSSL_CHAINS();
  std::vector<TrustAnchor> anchors;
  std::vector<uint8_t> two = OpensslChains::read("root.pem");
  std::vector<uint8_t> other = OpensslChains::read("other.pem");
  two.insert(two.end(), other.begin(), other.end());
  EXPECT_EQ(load_trust_anchors(two, anchors), 2u);
  std::vector<uint8_t> with_rsa = OpensslChains::read("root.pem");
  std::vector<uint8_t> rsa = OpensslChains::read("rsaca.pem");
  with_rsa.insert(with_rsa.end(), rsa.begin(), rsa.end());
  EXPECT_EQ(load_trust_anchors(with_rsa, anchors), std::unexpected(AnchorError::NotP256));
  EXPECT_EQ(anchors.size(), 2u);
  EXPECT_EQ(load_trust_anchors(std::vector<uint8_t>{' '}, anchors), std::unexpected(AnchorError::NoAnchor));
  EXPECT_EQ(load_trust_anchors(std::vector<uint8_t>{0x30, 0x00}, anchors), std::unexpected(AnchorError::Unreadable));
  EXPECT_EQ(anchor_error_text(AnchorError::NotP256), "trust anchor key is not P-256");
}

}  // namespace
}  // namespace tavrin::stir
