// Running call media sessions behind the stack's STUN switch: whose a
// datagram is by each ICE arm of a real session (none, ICE-lite, a real
// full agent, an agent stand-in for relay control), the engine's
// receive_stun handing datagrams to the sessions of two calls on one media
// socket in the order their claims give, and the requests held for a call
// before its media started: handed to its session, and gone from the engine
// once the media starts.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/nat/stun_routing_fixture.hpp"
#include "engine/session/ice_agent_double.hpp"
#include "engine/session/session_fixture.hpp"
#include "engine/two_ends_fixture.hpp"
#include "nat/stun_message.hpp"
#include "rtp/rtp_header.hpp"

namespace tavrin::engine {
namespace {

using session_test::at_ms;
using test::addr;

// The fixture's stream sends to 192.0.2.20:5004.
const auto kFarRtp = addr("192.0.2.20:5004");
const auto kFarRtcp = addr("192.0.2.20:5005");
const auto kSocket = addr("192.0.2.10:4000");
const auto kFarIce = addr("198.51.100.7:6000");
const auto kStranger = addr("198.51.100.9:7000");

using routing_test::check_to;

std::shared_ptr<CallMediaSession> session_with(SessionIce ice, RtcpTarget rtcp = RtcpToRtpAddress{}) {
  const CallMediaSetup setup{.codec = media::CodecKind::Pcmu, .rtcp_target = rtcp};
  auto session = session_test::make_session(setup, session_test::plain_stream(media::CodecKind::Pcmu), std::move(ice));
  if (session) session->set_media_socket(kSocket);
  return session;
}

SessionIce lite() { return LiteSessionIce{std::make_unique<nat::IceLite>("lite", "lite-password", 5)}; }

SessionIce full(std::unique_ptr<nat::IceAgent> agent) {
  return FullSessionIce{std::move(agent), endpoint::SeededRng(std::array<uint8_t, 32>{4}, false), 0};
}

// An ICE-lite session the far end nominated from kFarIce.
std::shared_ptr<CallMediaSession> nominated_lite() {
  auto session = session_with(lite());
  EXPECT_EQ(session->receive_datagram(check_to("lite", "lite-password", 1, true), kFarIce, at_ms(0)),
            MediaInput::StunTaken);
  EXPECT_TRUE(session->lite_path());
  while (session->poll_transmit(at_ms(0))) {
  }
  return session;
}

TEST(StunRoutingSessions, ASessionsClaimFollowsItsIce) {
  using C = StunClaim;
  const std::vector<uint8_t> rtp = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    const char* name;
    std::function<std::shared_ptr<CallMediaSession>()> make;
    util::SocketAddress source;
    std::vector<uint8_t> bytes;
    C claim;
  };
  const std::vector<Case> cases = {
      {"no ICE: from the far end's RTP address", [] { return session_with(NoSessionIce{}); }, kFarRtp, rtp, C::Ours},
      {"no ICE: from the far end's own RTCP address", [] { return session_with(NoSessionIce{}, kFarRtcp); }, kFarRtcp,
       rtp, C::Ours},
      {"no ICE: RTCP multiplexed, from the next port", [] { return session_with(NoSessionIce{}); }, kFarRtcp, rtp,
       C::NotOurs},
      {"no ICE: no RTCP, from elsewhere", [] { return session_with(NoSessionIce{}, NoRtcp{}); }, kStranger, rtp,
       C::NotOurs},
      {"ICE-lite: from the far end of its path", nominated_lite, kFarIce, rtp, C::Ours},
      {"ICE-lite: from elsewhere", nominated_lite, kStranger, check_to("lite", "lite-password", 2), C::NotOurs},
      {"ICE-lite: before any nomination", [] { return session_with(lite()); }, kFarIce,
       check_to("lite", "lite-password", 2), C::NotOurs},
      {"ICE-lite: a check to the credentials of a restart not applied",
       [] {
         auto session = session_with(lite());
         session->set_alternate_ice_credentials(std::pair<std::string, std::string>{"next", "next-password"});
         return session;
       },
       kStranger, check_to("next", "next-password", 3), C::Ours},
      {"ICE-lite: the restart's ufrag with another password",
       [] {
         auto session = session_with(lite());
         session->set_alternate_ice_credentials(std::pair<std::string, std::string>{"next", "next-password"});
         return session;
       },
       kStranger, check_to("next", "wrong-password", 3), C::NotOurs},
      {"full agent: a check to it on its socket",
       [] { return session_with(full(routing_test::controlled_agent(kSocket, kFarIce, at_ms(0)))); }, kStranger,
       routing_test::check_to_agent(4), C::Ours},
      {"full agent: the same check with the session on a socket the agent has no host on",
       [] {
         auto session = session_with(full(routing_test::controlled_agent(kSocket, kFarIce, at_ms(0))));
         session->set_media_socket(addr("192.0.2.10:4002"));
         return session;
       },
       kStranger, routing_test::check_to_agent(4), C::NotOurs},
      {"full agent: its TURN server's own traffic",
       [] {
         auto log = std::make_shared<session_test::IceAgentLog>();
         log->claim = ice::IceClaim::RelayControl;
         return session_with(full(std::make_unique<session_test::IceAgentDouble>(log)));
       },
       addr("192.0.2.50:3478"), rtp, C::RelayControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<CallMediaSession> session = c.make();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->claim_datagram(c.source, c.bytes), c.claim);
  }
}

// What the session's answer to a check is: its destination and transaction
// id; none when it sends nothing.
std::optional<std::pair<util::SocketAddress, uint8_t>> answer_of(CallMediaSession& session) {
  const std::optional<MediaTransmit> sent = session.poll_transmit(at_ms(20));
  if (!sent) return std::nullopt;
  const auto message = nat::StunMessage::parse_exact(sent->payload);
  EXPECT_TRUE(message && message->stun_class() == nat::StunClass::SuccessResponse);
  if (!message) return std::nullopt;
  return std::pair{sent->destination, message->transaction_id()[0]};
}

// Two calls on one media socket, both running ICE-lite: the far end of the
// second call's path reaches the second session; a check nobody claims goes
// to the first; a socket no call has takes nothing.
TEST(StunRoutingSessions, TheEngineHandsDatagramsToTheSessionTheirClaimsName) {
  Engine engine;
  const std::shared_ptr<CallMediaSession> first = session_with(lite());
  const std::shared_ptr<CallMediaSession> second = nominated_lite();
  for (const auto& [id, session] : {std::pair{1u, first}, std::pair{2u, second}}) {
    EngineCall record;
    record.media_address = kSocket;
    engine.set_call(id, std::move(record));
    engine.attach_media(id, session);
  }

  EXPECT_TRUE(engine.receive_stun(kSocket, kFarIce, check_to("lite", "lite-password", 5), at_ms(10)));
  EXPECT_EQ(answer_of(*second), (std::pair{kFarIce, uint8_t{5}}));
  EXPECT_FALSE(answer_of(*first));

  EXPECT_TRUE(engine.receive_stun(kSocket, kStranger, check_to("lite", "lite-password", 6), at_ms(11)));
  EXPECT_EQ(answer_of(*first), (std::pair{kStranger, uint8_t{6}}));
  EXPECT_FALSE(answer_of(*second));

  EXPECT_FALSE(engine.receive_stun(addr("192.0.2.10:4002"), kFarIce, check_to("lite", "lite-password", 7), at_ms(12)));
  EXPECT_FALSE(answer_of(*first));
  EXPECT_FALSE(answer_of(*second));
}

// An ICE-lite call and, after it, a call whose session runs a real full
// agent, on one socket: the agent's check from an address neither knows goes
// to the agent's session, whose agent answers it there.
TEST(StunRoutingSessions, ARunningAgentGetsTheCheckItClaimsBeforeAnEarlierCall) {
  Engine engine;
  const std::shared_ptr<CallMediaSession> lite_session = nominated_lite();
  const std::shared_ptr<CallMediaSession> agent_session =
      session_with(full(routing_test::controlled_agent(kSocket, kFarIce, at_ms(0))));
  for (const auto& [id, session] : {std::pair{4u, lite_session}, std::pair{5u, agent_session}}) {
    EngineCall record;
    record.media_address = kSocket;
    engine.set_call(id, std::move(record));
    engine.attach_media(id, session);
  }
  EXPECT_TRUE(engine.receive_stun(kSocket, kStranger, routing_test::check_to_agent(9), at_ms(10)));
  EXPECT_FALSE(lite_session->poll_transmit(at_ms(10)));
  std::optional<std::pair<util::SocketAddress, uint8_t>> answer;
  while (const std::optional<MediaTransmit> sent = agent_session->poll_transmit(at_ms(10))) {
    const auto message = nat::StunMessage::parse_exact(sent->payload);
    if (message && message->stun_class() == nat::StunClass::SuccessResponse) {
      answer = std::pair{sent->destination, message->transaction_id()[0]};
    }
  }
  EXPECT_EQ(answer, (std::pair{kStranger, uint8_t{9}}));
}

// A session without ICE takes its far end's RTP through the switch, and
// refuses a check: the exported call then reports the datagram as nobody's.
TEST(StunRoutingSessions, ASessionWithoutIceTakesItsMediaAndRefusesChecks) {
  Engine engine;
  const std::shared_ptr<CallMediaSession> session = session_with(NoSessionIce{});
  EngineCall record;
  record.media_address = kSocket;
  engine.set_call(3, std::move(record));
  engine.attach_media(3, session);

  // Packets in sequence: past the new source's probation the stream plays them.
  const std::vector<uint8_t> silence(160, 0xff);
  bool taken = false;
  for (uint16_t n = 0; n < 3; ++n) {
    rtp::RtpHeader header;
    header.payload = silence;
    header.sequence = static_cast<uint16_t>(9 + n);
    header.timestamp = 160u * n;
    header.ssrc = 0xfeed;
    std::vector<uint8_t> packet(header.encoded_len());
    ASSERT_TRUE(header.write(packet));
    taken = engine.receive_stun(kSocket, kFarRtp, packet, at_ms(10 + 20 * n));
  }
  EXPECT_TRUE(taken);
  EXPECT_EQ(session->rtp().remote_ssrc(), 0xfeedu);
  EXPECT_FALSE(engine.receive_stun(kSocket, kFarRtp, check_to("lite", "lite-password", 8), at_ms(11)));
}

// Held for the call's socket: a request that is 39.6 s old when the media
// starts, two for the call 0.2 s apart with another call's between them.
// The session answers the call's two, oldest first, and nothing else.
TEST(StunRoutingHeld, ASessionAnswersTheYoungRequestsHeldForItsCall) {
  HeldStunMap held;
  held.hold(kSocket, check_to("lite", "lite-password", 1), kFarIce, at_ms(0));
  held.hold(kSocket, check_to("lite", "lite-password", 2), kFarIce, at_ms(1000));
  held.hold(kSocket, check_to("other", "other-password", 3), kStranger, at_ms(1100));
  held.hold(kSocket, check_to("lite", "lite-password", 4), kStranger, at_ms(1200));
  const std::shared_ptr<CallMediaSession> session = session_with(lite());
  hand_held_stun(held.take(kSocket, at_ms(39'600)), "lite", "lite-password", *session, at_ms(39'600));
  EXPECT_EQ(answer_of(*session), (std::pair{kFarIce, uint8_t{2}}));
  EXPECT_EQ(answer_of(*session), (std::pair{kStranger, uint8_t{4}}));
  EXPECT_FALSE(answer_of(*session)) << "neither the stale request nor the other call's is answered";
}

// A request held for a call answered with ICE credentials leaves the engine
// when the call's media starts, whatever the session runs.
TEST(StunRoutingHeld, TheSocketsRequestsLeaveTheEngineAsTheMediaStarts) {
  using namespace two_ends;
  TwoEnds ends;
  ends.describe(catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::NotOffered),
                catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::NotOffered));
  EngineCall* record = ends.b.call(kCallB);
  ASSERT_NE(record, nullptr);
  record->ice = call_sdp::OwnIceParameters{};
  record->ice->ufrag = "lite";
  record->ice->password = "lite-password";
  ASSERT_TRUE(ends.b.receive_stun(address_b(), kFarIce, check_to("lite", "lite-password", 1), at_ms(0)));
  ASSERT_EQ(ends.b.held_stun().held(address_b()), 1u);
  TwoEnds::start(ends.b, kCallB, at_ms(10));
  EXPECT_EQ(ends.b.held_stun().sockets(), 0u);
}

}  // namespace
}  // namespace tavrin::engine
