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
#include "nat/stun_message.hpp"
#include "nat/stun_writer.hpp"

namespace tavrin::engine {
namespace {

using namespace two_ends;

// A's call described with ICE at both ends, A's agent holding `relay`; the
// call and its ICE slot are A's engine's.
void describe_with_relay(TwoEnds& ends, RelayHandOver relay, util::Instant now) {
  const auto identity_a = call_sdp::media_ids_from_tag(kTagA);
  const auto identity_b = call_sdp::media_ids_from_tag(kTagB);
  ASSERT_TRUE(identity_a && identity_b);
  MediaOptions options = catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::NotOffered);
  options.ice = IceMode::Offered;
  util::SocketAddress media_a = address_a();
  util::SocketAddress media_b = address_b();
  CallIceSlot slot;
  std::optional<RelayHandOver> handover = std::move(relay);
  auto ice_a = ends.a.prepare_ice(std::nullopt, IceMode::Offered, media_a, std::nullopt, slot, handover, true, now);
  auto ice_b = ends.b.ice_parameters(std::nullopt, IceMode::Offered, media_b, std::nullopt, false, now);
  ASSERT_TRUE(ice_a && *ice_a && ice_b && *ice_b);
  ASSERT_TRUE(std::holds_alternative<PendingIceAgent>(slot)) << "the agent took the relay";
  sdp::SessionDescription offer =
      call_sdp::write_call_offer(options, address_a(), identity_a->sdp_session_id, 1, {}, nullptr, std::nullopt);
  call_sdp::write_own_ice_attributes(offer, **ice_a);
  auto answer = call_sdp::write_call_answer(options, offer, address_b(), identity_b->sdp_session_id, 2, std::nullopt,
                                            nullptr, std::nullopt);
  ASSERT_TRUE(answer) << answer.error().text();
  call_sdp::ice_attributes_for_answer(*answer, &**ice_b, &offer);

  EngineCall call_a{.catalogue = options, .identity = *identity_a};
  call_a.local_description = std::move(offer);
  call_a.remote_description = std::move(*answer);
  call_a.media_address = address_a();
  call_a.ice = **ice_a;
  ends.a.set_call(kCallA, std::move(call_a));
  ends.a.keep_call_transport(kCallA, std::move(slot), now);
}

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
  describe_with_relay(ends, ice_test::handed_relay(address_a()), at_ms(0));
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
