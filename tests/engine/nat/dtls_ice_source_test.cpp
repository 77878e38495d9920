// Who may speak DTLS to a session that runs a full ICE agent: before a path
// is chosen the first ClientHello names the peer, from any source; once the
// agent has a selected pair only its far address is heard, whoever spoke
// first and whether or not the session has drained the agent's report of
// the path. The session is this end's DTLS server; the ClientHellos come
// from a real client association.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "dtls/certificate.hpp"
#include "dtls/fingerprint.hpp"
#include "dtls/key_schedule.hpp"
#include "engine/session/dtls_slot.hpp"
#include "engine/session/ice_agent_double.hpp"
#include "engine/session/session_fixture.hpp"

namespace tavrin::engine {
namespace {

using session_test::at_ms;
using session_test::IceAgentDouble;
using session_test::IceAgentLog;
using test::addr;

const auto kSocket = addr("192.0.2.10:4000");
const auto kFar = addr("198.51.100.7:6000");
const auto kEarly = addr("198.51.100.8:6000");  // answered checks before the path was chosen
const auto kStranger = addr("203.0.113.9:6000");

std::shared_ptr<const dtls::DtlsIdentity> identity(uint8_t seed) {
  endpoint::SeededRng rng(std::array<uint8_t, 32>{seed}, false);
  auto made = dtls::make_dtls_identity(rng, 1'800'000'000);
  EXPECT_TRUE(made);
  return std::make_shared<const dtls::DtlsIdentity>(std::move(*made));
}

// The certificate fingerprint of an identity, as the far end's a=fingerprint gives it.
std::vector<dtls::CertificateFingerprint> fingerprints_of(const dtls::DtlsIdentity& identity) {
  auto parsed = dtls::parse_fingerprint_attribute(identity.fingerprint);
  EXPECT_TRUE(parsed);
  return parsed ? std::vector{*parsed} : std::vector<dtls::CertificateFingerprint>{};
}

// The far end's first flight: a ClientHello.
std::vector<uint8_t> client_hello() {
  auto client = start_dtls(identity(2), fingerprints_of(*identity(1)), false, {dtls::kSrtpAeadAes128Gcm},
                           endpoint::SeededRng(std::array<uint8_t, 32>{3}, false), at_ms(0));
  EXPECT_TRUE(client) << client.error().text();
  if (!client || (*client)->transmits.empty()) return {};
  EXPECT_TRUE(is_fresh_client_hello((*client)->transmits.front()));
  return (*client)->transmits.front();
}

TEST(DtlsIceSource, AClientHelloIsHeardFromTheSelectedPairsFarAddressOnceOneIsChosen) {
  struct Step {
    bool path_chosen;  // the agent has a selected pair to kFar by now
    util::SocketAddress source;
    MediaInput expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"before a path, the first ClientHello names the peer",
       {{false, kEarly, MediaInput::DtlsTaken}, {false, kStranger, MediaInput::WrongSource}}},
      {"the chosen path's far end replaces an earlier peer",
       {{false, kEarly, MediaInput::DtlsTaken},
        {true, kFar, MediaInput::DtlsTaken},
        {true, kEarly, MediaInput::WrongSource}}},
      {"with a path chosen first, only its far end is heard",
       {{true, kStranger, MediaInput::WrongSource}, {true, kFar, MediaInput::DtlsTaken}}},
  };
  const std::vector<uint8_t> hello = client_hello();
  ASSERT_FALSE(hello.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<IceAgentLog>();
    // The agent hands every non-STUN datagram back as media.
    log->answer = nat::IceReceive{.kind = nat::IceReceive::Kind::Data, .start = 0, .end = hello.size()};
    auto session = session_test::make_session(
        CallMediaSetup{.codec = media::CodecKind::Pcmu}, session_test::plain_stream(media::CodecKind::Pcmu),
        FullSessionIce{std::make_unique<IceAgentDouble>(log), endpoint::SeededRng(std::array<uint8_t, 32>{4}, false),
                       0});
    ASSERT_TRUE(session);
    session->set_media_socket(kSocket);
    auto server = start_dtls(identity(1), fingerprints_of(*identity(2)), true, {dtls::kSrtpAeadAes128Gcm},
                             endpoint::SeededRng(std::array<uint8_t, 32>{5}, false), at_ms(0));
    ASSERT_TRUE(server);
    session->set_dtls(std::move(*server));

    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      // No Selected event: the session learns the path from the agent itself.
      if (step.path_chosen) log->path = nat::IcePath{kSocket, kFar};
      EXPECT_EQ(session->receive_datagram(hello, step.source, at_ms(10 + i)), step.expected);
    }
  }
}

}  // namespace
}  // namespace tavrin::engine
