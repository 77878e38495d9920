// Our DTLS-SRTP session against openssl's s_server and s_client over
// loopback UDP, both ways: the SRTP keying material openssl exports
// (EXTRACTOR-dtls_srtp) equals ours for every profile, openssl's
// certificate is checked against its fingerprint, and a wrong fingerprint or
// a peer with no common profile is refused with the right kind.
#include <gtest/gtest.h>

#include <thread>

#include "crypto/support/hex_bytes.hpp"
#include "dtls/fingerprint.hpp"
#include "openssl_peer.hpp"
#include "support/dtls_harness.hpp"
#include "support/peer_programs.hpp"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;
using dtls::DtlsConfig;
using dtls::DtlsRole;

// Runs DTLS handshakes between our session and an openssl process over loopback UDP, with our side
// as client or as server, and compares what the two ends report. Each run starts an OpensslPeer,
// builds our session, drives it with LoopbackUdp::run, and returns an Outcome that joins the
// session's events with what openssl printed. The key tests take their rows from one profile table
// and compare openssl's exported bytes with the keys in our connected event. The refusal test
// expects a failure event and no exported keys.
struct ProfileCase {
  const char* openssl_name;
  uint16_t profile;
  unsigned export_length;
};

// The export length is in bytes and covers two master keys and two salts: 2 * (16 + 14) = 60 for
// the AES-CM profiles, 2 * (16 + 12) = 56 and 2 * (32 + 12) = 88 for the GCM ones. A new row needs
// its own sum, because openssl exports as many bytes as it is told to.
const ProfileCase kProfiles[] = {
    {"SRTP_AES128_CM_SHA1_80", dtls::kSrtpAes128CmSha1_80, 60},
    {"SRTP_AES128_CM_SHA1_32", dtls::kSrtpAes128CmSha1_32, 60},
    {"SRTP_AEAD_AES_128_GCM", dtls::kSrtpAeadAes128Gcm, 56},
    {"SRTP_AEAD_AES_256_GCM", dtls::kSrtpAeadAes256Gcm, 88},
};

// Upper case matches what OpensslPeer::keying_material returns, so the two strings can be compared
// directly.
std::string upper_hex(std::span<const uint8_t> bytes) {
  std::string text = crypto::testing::hex(bytes);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Client key, server key, client salt, server salt: the exporter's order.
std::string exported_hex(const dtls::SrtpKeyMaterial& keys) {
  // With a 60-byte export the parts start at bytes 0, 16, 32 and 46; joining them in another order
  // would fail the comparison even with equal keys.
  return upper_hex(keys.client_master_key.view()) + upper_hex(keys.server_master_key.view()) +
         upper_hex(keys.client_master_salt.view()) + upper_hex(keys.server_master_salt.view());
}

// What our session expects of the peer: its fingerprint as openssl states it,
// or a stranger's.
std::vector<dtls::CertificateFingerprint> peer_fingerprints(const OpensslPeer& peer, bool wrong) {
  // A real digest of a certificate openssl does not hold, so the refusal comes from the mismatch
  // and not from a malformed fingerprint.
  if (wrong) return {dtls::fingerprint_sha256(dtls_test_identity(9).certificate)};
  auto parsed = dtls::parse_fingerprint_attribute(peer.fingerprint());
  EXPECT_TRUE(parsed.has_value()) << peer.fingerprint();
  // After a parse failure the list is empty and the run goes on, with the failure already recorded
  // by the expectation above.
  return parsed ? std::vector{*parsed} : std::vector<dtls::CertificateFingerprint>{};
}

dtls::DtlsSession our_session(DtlsRole role, std::vector<dtls::CertificateFingerprint> fingerprints,
                              std::vector<uint16_t> profiles) {
  // Our own identity differs by role, and neither is number 9, which stands in for the stranger in
  // peer_fingerprints.
  const auto identity = dtls_test_identity(role == DtlsRole::Client ? 1 : 2);
  return dtls_test_session(dtls_test_config(role, identity, identity.certificate,
                                            [&](DtlsConfig& c) {
                                              // These two fields are what the cases vary: whom the
                                              // session accepts and which SRTP profiles it allows.
                                              c.remote_fingerprints = fingerprints;
                                              c.srtp_profiles = profiles;
                                            }),
                           role == DtlsRole::Client ? 21 : 22);
}

struct Outcome {
  std::vector<dtls::DtlsEvent> events;
  std::string peer_output;
  // Empty when openssl printed no keying material, which is what the refusal cases expect.
  std::optional<std::string> peer_keys;
};

std::vector<std::string> certificate_arguments(const OpensslPeer& peer) {
  return {"-cert", (peer.dir() / "peer.crt").string(), "-key", (peer.dir() / "peer.key").string()};
}

// Our client against s_server offering `server_profile`.
Outcome against_s_server(const char* server_profile, unsigned export_length, bool wrong_fingerprint,
                         std::vector<uint16_t> our_profiles) {
  Outcome outcome;
  OpensslPeer peer;
  EXPECT_TRUE(peer.ok()) << peer.error();
  // The port is chosen before the spawn because s_server has to be told its number and our client
  // has to know where to send.
  const uint16_t port = free_udp_port();
  // The -verify option makes s_server ask for a client certificate, which it does not do by
  // default.
  std::vector<std::string> arguments = {"s_server", "-dtls1_2", "-accept", "127.0.0.1:" + std::to_string(port),
                                        "-verify", "1", "-use_srtp", server_profile, "-keymatexport",
                                        "EXTRACTOR-dtls_srtp", "-keymatexportlen", std::to_string(export_length)};
  const auto certificate = certificate_arguments(peer);
  arguments.insert(arguments.end(), certificate.begin(), certificate.end());
  EXPECT_TRUE(peer.start(arguments));
  // Up to 250 waits of 20 ms, 5 seconds in all, so that the first flight is not sent to a port
  // nobody has bound yet.
  for (int wait = 0; wait < 250 && !udp_port_listening(port); ++wait) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(udp_port_listening(port)) << peer.output();
  auto session = our_session(DtlsRole::Client, peer_fingerprints(peer, wrong_fingerprint), std::move(our_profiles));
  // The handshake is begun before run, which sends what is queued and returns once the state is no
  // longer Handshaking.
  EXPECT_TRUE(session.connect(steady_now()).has_value());
  LoopbackUdp socket;
  socket.run(session, port, 10s, outcome.events);
  // Our end can be connected before openssl has written its key line, hence the wait. A refused
  // session skips it, so the refusal cases do not spend 5 seconds here.
  if (session.state() == dtls::DtlsState::Connected) peer.wait_for_output("Keying material", 5s);
  outcome.peer_keys = peer.keying_material();
  peer.stop();
  // Read after the stop, so the text also holds what openssl wrote while ending.
  outcome.peer_output = peer.output();
  return outcome;
}

// Our server against s_client offering `client_profile`.
Outcome against_s_client(const char* client_profile, unsigned export_length, bool wrong_fingerprint,
                         std::vector<uint16_t> our_profiles) {
  Outcome outcome;
  OpensslPeer peer;
  EXPECT_TRUE(peer.ok()) << peer.error();
  // Bound before s_client starts, since its port goes into the arguments; a datagram that arrives
  // before run waits in the socket's receive buffer.
  LoopbackUdp socket;
  std::vector<std::string> arguments = {"s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(socket.port()),
                                        "-use_srtp", client_profile, "-keymatexport", "EXTRACTOR-dtls_srtp",
                                        "-keymatexportlen", std::to_string(export_length)};
  const auto certificate = certificate_arguments(peer);
  arguments.insert(arguments.end(), certificate.begin(), certificate.end());
  auto session = our_session(DtlsRole::Server, peer_fingerprints(peer, wrong_fingerprint), std::move(our_profiles));
  EXPECT_TRUE(peer.start(arguments));
  // No port is given because s_client picks its own; run learns it from the first datagram.
  socket.run(session, std::nullopt, 10s, outcome.events);
  if (session.state() == dtls::DtlsState::Connected) peer.wait_for_output("Keying material", 5s);
  outcome.peer_keys = peer.keying_material();
  peer.stop();
  outcome.peer_output = peer.output();
  return outcome;
}

#define REQUIRE_OPENSSL() TAVRIN_REQUIRE_PROGRAM("openssl", "openssl")

// A failed ASSERT leaves only this helper, so the calling loop still goes on to the next profile.
void expect_keys_match(const Outcome& outcome, const ProfileCase& c, DtlsRole role) {
  const auto* connected = connected_event(outcome.events);
  ASSERT_NE(connected, nullptr) << outcome.peer_output;
  EXPECT_EQ(connected->role, role);
  EXPECT_EQ(connected->keys.profile, c.profile);
  ASSERT_TRUE(outcome.peer_keys.has_value()) << outcome.peer_output;
  EXPECT_EQ(*outcome.peer_keys, exported_hex(connected->keys));
  // Two hex digits per byte, so 60 exported bytes must give 120 characters.
  EXPECT_EQ(outcome.peer_keys->size(), 2u * c.export_length);
}

TEST(DtlsOpensslInterop, OurClientAgreesKeysWithSServerForEveryProfile) {
  REQUIRE_OPENSSL();
  for (const auto& c : kProfiles) {
    SCOPED_TRACE(c.openssl_name);
    // Our list stays the same on each pass while openssl is given a single profile, so openssl's
    // side decides which one is agreed.
    const auto outcome = against_s_server(c.openssl_name, c.export_length, false, {8, 7, 1, 2});
    expect_keys_match(outcome, c, DtlsRole::Client);
  }
}

TEST(DtlsOpensslInterop, OurServerAgreesKeysWithSClientForEveryProfile) {
  REQUIRE_OPENSSL();
  for (const auto& c : kProfiles) {
    SCOPED_TRACE(c.openssl_name);
    const auto outcome = against_s_client(c.openssl_name, c.export_length, false, {8, 7, 1, 2});
    expect_keys_match(outcome, c, DtlsRole::Server);
  }
}

TEST(DtlsOpensslInterop, WrongFingerprintAndNoCommonProfileAreRefused) {
  REQUIRE_OPENSSL();
  struct Case {
    const char* name;
    bool we_are_client;
    bool wrong_fingerprint;
    std::vector<uint16_t> our_profiles;
    dtls::DtlsErrorKind kind;
  };
  // Each row breaks one thing only. The wrong-fingerprint rows keep the full profile list, and the
  // rows with 7 and 8 keep the true fingerprint but share nothing with the one profile openssl is
  // given below.
  const Case cases[] = {
      {"client, wrong fingerprint", true, true, {8, 7, 1, 2}, dtls::DtlsErrorKind::BadCertificate},
      {"client, no common profile", true, false, {7, 8}, dtls::DtlsErrorKind::NoSrtpProfile},
      {"server, wrong fingerprint", false, true, {8, 7, 1, 2}, dtls::DtlsErrorKind::BadCertificate},
      {"server, no common profile", false, false, {7, 8}, dtls::DtlsErrorKind::NoSrtpProfile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = c.we_are_client ? against_s_server("SRTP_AES128_CM_SHA1_80", 60, c.wrong_fingerprint, c.our_profiles)
                                         : against_s_client("SRTP_AES128_CM_SHA1_80", 60, c.wrong_fingerprint, c.our_profiles);
    EXPECT_EQ(connected_event(outcome.events), nullptr);
    // The kind is checked as well as the refusal itself, so a timeout or an unrelated error does
    // not pass for the expected one.
    const auto* failure = failure_event(outcome.events);
    ASSERT_NE(failure, nullptr) << outcome.peer_output;
    EXPECT_EQ(failure->kind, c.kind) << outcome.peer_output;
    EXPECT_FALSE(outcome.peer_keys.has_value());
  }
}

}  // namespace
}  // namespace tavrin::test
