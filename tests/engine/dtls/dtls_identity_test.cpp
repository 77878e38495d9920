// The stack's DTLS-SRTP identity (made at the wall clock's second, renewed a
// day before its end, pinned per call) and the a=setup roles of this end's
// offers and answers, first and during a call, with the role table at media
// start. Certificates are read back with libcrypto.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>

#include "dtls/certificate.hpp"
#include "engine/dtls/dtls_ends.hpp"
#include "engine/engine_errors.hpp"

namespace tavrin::engine {
namespace {

using namespace dtls_ends;

util::Instant at_s(uint64_t seconds) { return util::Instant::from_offset(util::Duration::from_secs(seconds)); }

// "sha-256 " and libcrypto's SHA-256 of the DER in upper-case hex pairs.
std::string libcrypto_fingerprint(const std::vector<uint8_t>& der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string out = "sha-256 ";
  const char* hex = "0123456789ABCDEF";
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) out += ':';
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The certificate's notAfter as libcrypto reads it, in seconds since 1970.
int64_t libcrypto_not_after(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(x509, nullptr);
  if (x509 == nullptr) return -1;
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x509), &tm), 1);
  X509_free(x509);
  return static_cast<int64_t>(timegm(&tm));
}

// Same generator state, same second: the same certificate byte for byte; its
// fingerprint is libcrypto's SHA-256 of it and it ends 30 days after now
// (2023-11-14 22:13:20 + 30 days = 1702592000).
TEST(DtlsIdentity, SameSeedAndSecondGiveTheSameCertificate) {
  Engine one{dtls_settings(0x5a)};
  Engine two{dtls_settings(0x5a)};
  auto first = one.dtls_identity(std::nullopt, at_s(0));
  auto second = two.dtls_identity(std::nullopt, at_s(0));
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->certificate, (*second)->certificate);
  EXPECT_EQ((*first)->fingerprint, (*second)->fingerprint);
  EXPECT_EQ((*first)->fingerprint, libcrypto_fingerprint((*first)->certificate));
  EXPECT_EQ((*first)->fingerprint.size(), 103u);
  EXPECT_EQ((*first)->not_after, 1702592000);
  EXPECT_EQ(libcrypto_not_after((*first)->certificate), 1702592000);
  // One second later on the wall clock (same generator state): another certificate.
  Engine three{dtls_settings(0x5a)};
  auto later = three.dtls_identity(std::nullopt, at_s(1));
  ASSERT_TRUE(later);
  EXPECT_NE((*later)->certificate, (*first)->certificate);
  EXPECT_EQ(libcrypto_not_after((*later)->certificate), 1702592001);
}

// Requests at 86401 s, 86400 s and 0 s before the end of a certificate made
// at second 0: the first keeps it, the second renews, and the renewed one
// serves the third request too.
TEST(DtlsIdentity, RenewsExactlyOneDayBeforeItsEnd) {
  Engine engine{dtls_settings(0x11)};
  auto made = engine.dtls_identity(std::nullopt, at_s(0));
  ASSERT_TRUE(made);
  auto kept = engine.dtls_identity(std::nullopt, at_s(2592000 - 86401));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get(), made->get());
  auto renewed = engine.dtls_identity(std::nullopt, at_s(2592000 - 86400));
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->get(), made->get());
  EXPECT_NE((*renewed)->fingerprint, (*made)->fingerprint);
  EXPECT_EQ((*renewed)->not_after, int64_t{1700000000} + 2592000 - 86400 + 2592000);
  EXPECT_EQ(engine.current_dtls_identity().get(), renewed->get());
}

// A call placed before a renewal keeps presenting the certificate it
// offered, in its answers and its DTLS association alike; a call set up
// after the renewal gets the new fingerprint.
TEST(DtlsIdentity, ACallKeepsItsPinnedCertificateAcrossARenewal) {
  DtlsEnds ends;
  ends.connect(dtls_catalogue(), at_s(0));
  if (HasFatalFailure()) return;
  const std::string pinned = ends.a.call(kCallA)->dtls_identity->fingerprint;
  EXPECT_EQ(ends.session_a->dtls()->identity->fingerprint, pinned);
  // A re-offer from B after A's identity was renewed.
  const util::Instant late = at_s(2592000);
  auto reanswer = ends.a.local_dtls_attributes(dtls_catalogue(), &*ends.a.call(kCallA)->remote_description, true,
                                               kCallA, late);
  ASSERT_TRUE(reanswer && *reanswer) << (reanswer ? "none" : reanswer.error().text());
  EXPECT_EQ((*reanswer)->fingerprint, pinned);
  auto fresh = ends.a.local_dtls_attributes(dtls_catalogue(), nullptr, false, std::nullopt, late);
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_NE((*fresh)->fingerprint, pinned);
  EXPECT_EQ((*fresh)->fingerprint, ends.a.current_dtls_identity()->fingerprint);
}

// The a=setup this end writes, from the policy, the far end's offer and the
// role of the call's running association; and the errors.
TEST(DtlsRoles, SetupOfOffersAndAnswers) {
  // A running call: A offered actpass, B answered active, so A runs the
  // server (Passive) and B the client (Active).
  DtlsEnds ends;
  ends.connect(dtls_catalogue(), at_s(0));
  if (HasFatalFailure()) return;
  ASSERT_EQ(ends.session_a->dtls_role(), dtls::DtlsRole::Server);
  ASSERT_EQ(ends.session_b->dtls_role(), dtls::DtlsRole::Client);
  struct Row {
    const char* name;
    Engine* engine;
    bool answering;
    std::optional<uint32_t> call;  // a call with a running association
    std::optional<std::string> offered_setup;  // none: no a=setup in the offer
    MediaOptions options;
    const char* setup;  // the expected a=setup, or the expected sentence
    std::optional<EngineErrorKind> error;
  };
  const char* changed = "the far end asked to swap the DTLS client and server part-way through the call";
  const Row rows[] = {
      {"offer", &ends.a, false, std::nullopt, std::nullopt, dtls_catalogue(), "actpass", std::nullopt},
      {"re-offer while running as server", &ends.a, false, kCallA, std::nullopt, dtls_catalogue(), "actpass",
       std::nullopt},
      {"re-offer while running as client", &ends.b, false, kCallB, std::nullopt, dtls_catalogue(), "actpass",
       std::nullopt},
      {"answer, no a=setup", &ends.a, true, std::nullopt, std::nullopt, dtls_catalogue(), "passive", std::nullopt},
      {"answer, ACTPASS", &ends.a, true, std::nullopt, "ACTPASS", dtls_catalogue(), "active", std::nullopt},
      {"answer, active", &ends.a, true, std::nullopt, "active", dtls_catalogue(), "passive", std::nullopt},
      {"answer, passive", &ends.a, true, std::nullopt, "passive", dtls_catalogue(), "active", std::nullopt},
      {"answer, holdconn", &ends.a, true, std::nullopt, "holdconn", dtls_catalogue(), "holdconn", std::nullopt},
      {"answer, unknown word", &ends.a, true, std::nullopt, "sideways", dtls_catalogue(),
       "the two a=setup values do not say which end starts the handshake", EngineErrorKind::DtlsRole},
      {"re-answer as server, active", &ends.a, true, kCallA, "active", dtls_catalogue(), "passive", std::nullopt},
      {"re-answer as server, actpass", &ends.a, true, kCallA, "actpass", dtls_catalogue(), "passive", std::nullopt},
      {"re-answer as server, passive", &ends.a, true, kCallA, "passive", dtls_catalogue(), changed,
       EngineErrorKind::DtlsRoleChanged},
      {"re-answer as client, active", &ends.b, true, kCallB, "active", dtls_catalogue(), changed,
       EngineErrorKind::DtlsRoleChanged},
      {"re-answer as client, no a=setup", &ends.b, true, kCallB, std::nullopt, dtls_catalogue(), changed,
       EngineErrorKind::DtlsRoleChanged},
      {"re-answer as client, passive", &ends.b, true, kCallB, "passive", dtls_catalogue(), "active", std::nullopt},
      {"re-answer, holdconn", &ends.b, true, kCallB, "holdconn", dtls_catalogue(), "holdconn", std::nullopt},
      {"suites without a profile", &ends.a, false, std::nullopt, std::nullopt,
       dtls_catalogue(SrtpPolicy::DtlsOffered, std::vector{sdp::CryptoSuite::F8_128HmacSha1_80}),
       "the handshake agreed an SRTP profile this build cannot open", EngineErrorKind::DtlsProfile},
  };
  size_t passed = 0, refused = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sdp::SessionDescription offer = *ends.a.call(kCallA)->local_description;
    auto& attributes = offer.media.front().attributes;
    std::erase_if(attributes, [](const sdp::SdpAttribute& a) { return a.name == "setup"; });
    if (row.offered_setup) attributes.emplace_back("setup", *row.offered_setup);
    auto terms = row.engine->local_dtls_attributes(row.options, row.answering ? &offer : nullptr, row.answering,
                                                   row.call, at_s(1));
    if (row.error) {
      ASSERT_FALSE(terms);
      EXPECT_EQ(terms.error().kind, *row.error);
      EXPECT_EQ(terms.error().text(), row.setup);
      ++refused;
    } else {
      ASSERT_TRUE(terms && *terms) << (terms ? "none" : terms.error().text());
      EXPECT_EQ((*terms)->setup, row.setup);
      ++passed;
    }
  }
  EXPECT_EQ(passed, 12u);
  EXPECT_EQ(refused, 5u);
  // A policy without DTLS-SRTP writes no terms.
  auto none = ends.a.local_dtls_attributes(catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::Required), nullptr,
                                           false, std::nullopt, at_s(1));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// At media start: the two a=setup values and the far end's fingerprints.
TEST(DtlsRoles, MediaStartRefusesBothPassiveAndUnreadableFingerprints) {
  struct Row {
    const char* name;
    const char* our_setup;
    const char* far_setup;
    const char* fingerprint;  // none: keep the far end's
    std::optional<EngineErrorKind> error;
    const char* sentence;
    std::optional<bool> is_server;
  };
  const Row rows[] = {
      {"active answer to our actpass: server", "actpass", "active", nullptr, std::nullopt, "", true},
      {"our passive answer, no a=setup: server", "passive", nullptr, nullptr, std::nullopt, "", true},
      {"passive answer to our actpass: client", "actpass", "passive", nullptr, std::nullopt, "", false},
      {"both passive", "passive", "passive", nullptr, EngineErrorKind::DtlsRole,
       "the two a=setup values do not say which end starts the handshake", std::nullopt},
      {"unreadable fingerprint", "actpass", "active", "sha-256 not:hex", EngineErrorKind::DtlsFingerprint,
       "the peer's a=fingerprint could not be read", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DtlsEnds ends;
    ends.describe(dtls_catalogue(), dtls_catalogue(), at_s(0));
    if (HasFatalFailure()) return;
    EngineCall record = *ends.a.call(kCallA);
    record.local_setup = row.our_setup;
    auto& attributes = record.remote_description->media.front().attributes;
    std::erase_if(attributes, [&](const sdp::SdpAttribute& a) {
      return a.name == "setup" || (row.fingerprint != nullptr && a.name == "fingerprint");
    });
    if (row.far_setup != nullptr) attributes.emplace_back("setup", row.far_setup);
    if (row.fingerprint != nullptr) attributes.emplace_back("fingerprint", row.fingerprint);
    ends.a.set_call(kCallA, std::move(record));
    ends.a.apply_agreed_description(kCallA, at_s(0));
    const auto events = drain_media_events(ends.a, at_s(0));
    const auto session = call_session(ends.a, kCallA);
    if (row.error) {
      EXPECT_FALSE(session);
      const auto failed = events_of<media_events::Failed>(events);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].error.kind, *row.error);
      EXPECT_EQ(failed[0].error.text(), row.sentence);
    } else {
      ASSERT_TRUE(session && session->dtls());
      EXPECT_EQ(session->dtls()->is_server, *row.is_server);
      // A client's first flight waits; a server sends nothing first.
      EXPECT_EQ(session->dtls()->transmits.size(), *row.is_server ? 0u : 1u);
    }
  }
}

}  // namespace
}  // namespace tavrin::engine
