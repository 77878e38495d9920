// The challenge cache: how challenged responses update it, which credential
// fields it writes, how nonce counts advance, and its bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/auth/challenge_cache.hpp"
#include "core/sip/raw_message.hpp"
#include "support/sip_text.hpp"

namespace tavrin::auth {
namespace {

sip::RawMessage parse(const std::string& text) { return test::parse_message(text); }

sip::RawMessage request(std::string_view call_id = "call-1", std::string_view credentials = "") {
  return parse("REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
               "From: <sip:alice@example.com>;tag=1\r\nTo: <sip:alice@example.com>\r\nCall-ID: " +
               std::string(call_id) + "\r\nCSeq: 1 REGISTER\r\n" + std::string(credentials) + "\r\n");
}

sip::RawMessage challenged(std::string_view fields, int status = 401) {
  return parse("SIP/2.0 " + std::to_string(status) +
               " Unauthorized\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:alice@example.com>;tag=1\r\n"
               "To: <sip:alice@example.com>;tag=2\r\nCall-ID: call-1\r\nCSeq: 1 REGISTER\r\n" +
               std::string(fields) + "\r\n");
}

std::string www(std::string_view realm, std::string_view nonce, std::string_view extra = ", qop=\"auth\"") {
  return "WWW-Authenticate: Digest realm=\"" + std::string(realm) + "\", nonce=\"" + std::string(nonce) + "\"" +
         std::string(extra) + "\r\n";
}

const Credentials kAlice = Credentials::create("alice", std::string_view("pw"));

struct Written {
  std::vector<std::string> values;  // "Authorization: ..." per field
  AuthorizationValues raw;
};

Written write(const ChallengeTarget& target, const Credentials& credentials, std::string_view call_id = "call-1",
              bool secure = true) {
  Written out;
  out.raw = authorization_values(target, credentials, sip::Method::Register, "sip:example.com", call_id, secure);
  for (const CredentialField& field : out.raw.fields) {
    out.values.push_back(std::string(field.kind.name()) + ": " + std::string(field.value.text()));
  }
  return out;
}

// The request that carried the fields just written, as the resend would.
sip::RawMessage answered(const Written& written, std::string_view call_id = "call-1") {
  std::string fields;
  for (const std::string& value : written.values) fields += value + "\r\n";
  return request(call_id, fields);
}

const util::SocketAddress kServer = *util::SocketAddress::parse("192.0.2.1:5060");
const util::SocketAddress kOther = *util::SocketAddress::parse("192.0.2.2:5060");

TEST(ChallengeCache, DigestRecordLifecycle) {
  ChallengeCache cache;
  ChallengeTarget& target = cache.find_or_add("sip:alice@example.com", kServer);
  EXPECT_EQ(update_challenge_cache(target, challenged(www("r", "n1")), request(), "c1"), ChallengeUpdate::Answerable);
  ASSERT_EQ(target.digests.size(), 1u);

  // Three answers with one nonce count 1, 2, 3; the fourth carries 4.
  for (const char* nc : {"nc=00000001", "nc=00000002", "nc=00000003", "nc=00000004"}) {
    Written written = write(target, kAlice);
    ASSERT_EQ(written.values.size(), 1u);
    EXPECT_NE(written.values[0].find(nc), std::string::npos) << written.values[0];
    EXPECT_NE(written.values[0].find("cnonce=\"c1\""), std::string::npos);
    cache.note_digest_answers("sip:alice@example.com", kServer, written.raw.answers);
  }

  // The server refuses the answer computed for exactly this nonce: declined, Rejected.
  Written last = write(target, kAlice);
  EXPECT_EQ(update_challenge_cache(target, challenged(www("r", "n1")), answered(last), "c2"), ChallengeUpdate::Rejected);
  EXPECT_TRUE(target.digests[0].declined);
  EXPECT_TRUE(write(target, kAlice).values.empty());
  // Declined stays declined for the same nonce even without a carried answer.
  EXPECT_EQ(update_challenge_cache(target, challenged(www("r", "n1")), request(), "c3"), ChallengeUpdate::Rejected);

  // stale=true with a new nonce: the new nonce and client nonce, the count restarts.
  EXPECT_EQ(update_challenge_cache(target, challenged(www("r", "n2", ", qop=auth, stale=TRUE")), answered(last), "c4"),
            ChallengeUpdate::Answerable);
  Written fresh = write(target, kAlice);
  ASSERT_EQ(fresh.values.size(), 1u);
  EXPECT_NE(fresh.values[0].find("nonce=\"n2\""), std::string::npos);
  EXPECT_NE(fresh.values[0].find("nc=00000001"), std::string::npos);
  EXPECT_NE(fresh.values[0].find("cnonce=\"c4\""), std::string::npos);
  cache.note_digest_answers("sip:alice@example.com", kServer, fresh.raw.answers);

  // stale=true with the same nonce: answered again, keeping client nonce and count.
  EXPECT_EQ(update_challenge_cache(target, challenged(www("r", "n2", ", qop=auth, stale=true")), answered(fresh), "c5"),
            ChallengeUpdate::Answerable);
  Written again = write(target, kAlice);
  ASSERT_EQ(again.values.size(), 1u);
  EXPECT_NE(again.values[0].find("nc=00000002"), std::string::npos) << again.values[0];
  EXPECT_NE(again.values[0].find("cnonce=\"c4\""), std::string::npos);
}

TEST(ChallengeCache, WhatAResponseAdds) {
  ChallengeCache cache;
  ChallengeTarget& target = cache.find_or_add("sip:alice@example.com", kServer);
  // Only the first of two challenges for one realm is read.
  EXPECT_EQ(update_challenge_cache(target, challenged(www("r", "first") + www("r", "second")), request(), "c"),
            ChallengeUpdate::Answerable);
  ASSERT_EQ(target.digests.size(), 1u);
  EXPECT_EQ(*target.digests[0].challenge.nonce, "first");

  // A challenge with an unknown algorithm, or of another scheme, changes nothing.
  EXPECT_EQ(update_challenge_cache(target, challenged(www("r", "x", ", algorithm=SHA-1, qop=auth")), request(), "c"),
            ChallengeUpdate::Nothing);
  EXPECT_EQ(update_challenge_cache(target, challenged("WWW-Authenticate: Basic realm=\"r\"\r\n"), request(), "c"),
            ChallengeUpdate::Nothing);
  EXPECT_EQ(*target.digests[0].challenge.nonce, "first");

  // Credentials without a password write no Digest field.
  EXPECT_TRUE(write(target, *AccessToken::create("tok")).values.empty());
}

TEST(ChallengeCache, BearerAndDigestForOneRealm) {
  ChallengeCache cache;
  ChallengeTarget& target = cache.find_or_add("sip:alice@example.com", kServer);
  auto response = challenged("WWW-Authenticate: Bearer realm=\"r\", authz_server=\"https://as.example\"\r\n" +
                             www("r", "n"));
  EXPECT_EQ(update_challenge_cache(target, response, request(), "c"), ChallengeUpdate::Answerable);
  const Credentials with_token = *AccessToken::replace(kAlice, "tok1");

  // With a token over TLS only the Bearer field; without a token only the Digest field.
  Written bearer = write(target, with_token);
  ASSERT_EQ(bearer.values.size(), 1u);
  EXPECT_EQ(bearer.values[0], "Authorization: Bearer tok1");
  EXPECT_TRUE(bearer.raw.answers.empty());
  Written digest = write(target, kAlice);
  ASSERT_EQ(digest.values.size(), 1u);
  EXPECT_TRUE(digest.values[0].starts_with("Authorization: Digest username=\"alice\""));

  // A token is never written into a request that goes without TLS: the Digest field instead.
  Written plain = write(target, with_token, "call-1", false);
  ASSERT_EQ(plain.values.size(), 1u);
  EXPECT_TRUE(plain.values[0].starts_with("Authorization: Digest")) << plain.values[0];

  // The server refuses tok1: no Bearer field from that record until the token changes.
  EXPECT_EQ(update_challenge_cache(target, challenged("WWW-Authenticate: Bearer realm=\"r\", error=invalid_token\r\n"),
                                   answered(bearer), "c"),
            ChallengeUpdate::Answerable);
  ASSERT_TRUE(target.bearers[0].rejected_token);
  Written refused = write(target, with_token);
  ASSERT_EQ(refused.values.size(), 1u);
  EXPECT_TRUE(refused.values[0].starts_with("Authorization: Digest"));
  EXPECT_EQ(write(target, *AccessToken::replace(kAlice, "tok2")).values[0], "Authorization: Bearer tok2");
  EXPECT_EQ(bearer_token_of("  bEaReR\t abc \f"), "abc");
  EXPECT_FALSE(bearer_token_of("Bearer   "));
  EXPECT_FALSE(bearer_token_of("Bearerabc"));
}

TEST(ChallengeCache, ProxyChallengesStayWithTheirCallId) {
  ChallengeCache cache;
  ChallengeTarget& target = cache.find_or_add("sip:alice@example.com", kServer);
  auto response = challenged(www("www", "n1") + "Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"n2\"\r\n", 407);
  EXPECT_EQ(update_challenge_cache(target, response, request("call-1"), "c"), ChallengeUpdate::Answerable);
  Written same = write(target, kAlice, "call-1");
  ASSERT_EQ(same.values.size(), 2u);
  EXPECT_TRUE(same.values[0].starts_with("Authorization: "));
  EXPECT_TRUE(same.values[1].starts_with("Proxy-Authorization: "));
  EXPECT_NE(same.values[1].find("algorithm=MD5"), std::string::npos);
  EXPECT_EQ(same.values[1].find("qop"), std::string::npos) << "RFC 2069 form";
  Written other = write(target, kAlice, "call-2");
  ASSERT_EQ(other.values.size(), 1u);
  EXPECT_TRUE(other.values[0].starts_with("Authorization: "));

  // At the answer limit a response declines the realms it names.
  decline_cached_realms(target, challenged("Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"n3\"\r\n", 407));
  EXPECT_TRUE(target.digests[1].declined);
  EXPECT_FALSE(target.digests[0].declined);
  EXPECT_EQ(write(target, kAlice, "call-1").values.size(), 1u);
}

TEST(ChallengeCache, TargetsAreKeyedOnToUriAndDestination) {
  ChallengeCache cache;
  ChallengeTarget& first = cache.find_or_add("sip:alice@example.com", kServer);
  update_challenge_cache(first, challenged(www("r", "n")), request(), "c");
  EXPECT_EQ(cache.find("sip:alice@example.com", kOther), nullptr) << "another server gets no credentials";
  EXPECT_EQ(&cache.find_or_add("sip:alice@example.com", kServer), &first);
  for (int i = 1; i < 32; ++i) cache.find_or_add("sip:u" + std::to_string(i) + "@example.com", kServer);
  EXPECT_EQ(cache.size(), 32u);
  ASSERT_NE(cache.find("sip:alice@example.com", kServer), nullptr);
  cache.find_or_add("sip:thirty-third@example.com", kServer);
  EXPECT_EQ(cache.size(), 32u);
  EXPECT_EQ(cache.find("sip:alice@example.com", kServer), nullptr) << "the oldest target went with its records";
  EXPECT_NE(cache.find("sip:u1@example.com", kServer), nullptr);
}

}  // namespace
}  // namespace tavrin::auth
