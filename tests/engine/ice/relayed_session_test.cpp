// A call whose agent holds a TURN relay over UDP that the stack lent it,
// once its media runs, fed through the engine's STUN switch on virtual time
// (the session's timers every 5 ms for 3 s): the scripted TURN server's
// answer to the one CreatePermission for the far end's candidate reaches the
// relay, which then does not ask again; and the far end's RTP in Data
// indications is the call's, the first packet too, which the stream holds in
// probation, while a Data indication from a peer the relay never permitted
// is nobody's.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "../session/receive_fixture.hpp"
#include "engine/two_ends_fixture.hpp"
#include "handed_relay.hpp"
#include "ice_ends_fixture.hpp"
#include "nat/stun_message.hpp"
#include "nat/stun_writer.hpp"

namespace tavrin::engine {
namespace {

using namespace two_ends;

bool is_create_permission(const MediaTransmit& sent) {
  const auto message = nat::StunMessage::parse_exact(sent.payload);
  return message && message->method() == nat::stun_method::CreatePermission &&
         message->stun_class() == nat::StunClass::Request;
}

// What the TURN server sends when `peer` sends `payload` to the relayed address.
std::vector<uint8_t> data_indication(const util::SocketAddress& peer, std::span<const uint8_t> payload, uint8_t id) {
  nat::StunTransactionId tid{};
  tid[0] = id;
  nat::StunWriter writer(nat::StunClass::Indication, nat::stun_method::Data, tid);
  EXPECT_TRUE(writer.add_xor_address(nat::stun_attr::XorPeerAddress, peer));
  EXPECT_TRUE(writer.add_attribute(nat::stun_attr::Data, payload));
  return std::move(writer).take();
}

TEST(RelayedSession, TheTurnServersDatagramsReachTheRelayOfARunningCall) {
  TwoEnds ends;
  describe_with_ice(ends, IceMode::Offered, IceMode::Offered, at_ms(0), ice_test::handed_relay(address_a()));
  if (HasFatalFailure()) return;
  TwoEnds::start(ends.a, kCallA, at_ms(0));
  const auto session = call_session(ends.a, kCallA);
  ASSERT_TRUE(session);
  ASSERT_TRUE(std::holds_alternative<FullSessionIce>(session->ice()));

  const nat::testing::TestServer server;
  size_t permissions_asked = 0;
  for (uint64_t ms = 0; ms <= 3000; ms += 5) {
    const util::Instant now = at_ms(ms);
    if (auto due = session->next_timer(); due && *due <= now) session->handle_timers(now);
    while (const std::optional<MediaTransmit> sent = session->poll_transmit(now)) {
      if (sent->destination != ice_test::kTurnServer || !is_create_permission(*sent)) continue;
      const std::vector<uint8_t> request(sent->payload.begin(), sent->payload.end());
      // Answered at once, the first time only.
      if (permissions_asked++ == 0) {
        EXPECT_TRUE(ends.a.receive_stun(address_a(), ice_test::kTurnServer, server.success(request), now));
      }
    }
  }
  EXPECT_EQ(permissions_asked, 1u) << "the relay heard the answer and did not ask again";

  // B's RTP as its relay delivers it: both packets are the call's, and the
  // second plays (the first opened the stream's probation).
  const std::vector<uint8_t> silence(160, 0xff);
  for (uint16_t sequence : {uint16_t{1}, uint16_t{2}}) {
    SCOPED_TRACE(sequence);
    const auto packet = session_test::rtp_packet(sequence, sequence * 160u, 0, silence);
    EXPECT_TRUE(ends.a.receive_stun(address_a(), ice_test::kTurnServer,
                                    data_indication(address_b(), packet, static_cast<uint8_t>(sequence)),
                                    at_ms(3000 + 20 * sequence)));
  }
  EXPECT_EQ(session->rtp().received(), 1u);
  const auto stray = session_test::rtp_packet(3, 480, 0, silence);
  EXPECT_FALSE(ends.a.receive_stun(address_a(), ice_test::kTurnServer,
                                   data_indication(::tavrin::test::addr("198.51.100.99:9000"), stray, 3),
                                   at_ms(3060)));
  EXPECT_EQ(session->rtp().received(), 1u);
}

}  // namespace
}  // namespace tavrin::engine
