// Two engines' calls described with ICE for the ICE tests: A offers and B
// answers, each with its engine's parameters; A's agent may be prepared
// around a TURN relay the stack lent it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <variant>

#include "engine/two_ends_fixture.hpp"

namespace tavrin::engine::two_ends {

// Offer from A, answer from B, each with its engine's ICE parameters. With
// `relay_a` A's agent takes that relay and waits in A's engine's ICE map for
// the media to start.
inline void describe_with_ice(TwoEnds& ends, IceMode policy_a, IceMode policy_b, util::Instant now,
                              std::optional<RelayHandOver> relay_a = std::nullopt) {
  const auto identity_a = call_sdp::media_ids_from_tag(kTagA);
  const auto identity_b = call_sdp::media_ids_from_tag(kTagB);
  ASSERT_TRUE(identity_a && identity_b);
  MediaOptions options_a = catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::NotOffered);
  MediaOptions options_b = options_a;
  options_a.ice = policy_a;
  options_b.ice = policy_b;
  util::SocketAddress media_a = address_a();
  util::SocketAddress media_b = address_b();
  const bool relayed = relay_a.has_value();
  CallIceSlot slot_a;
  auto ice_a = ends.a.prepare_ice(std::nullopt, policy_a, media_a, std::nullopt, slot_a, relay_a, true, now);
  auto ice_b = ends.b.ice_parameters(std::nullopt, policy_b, media_b, std::nullopt, false, now);
  ASSERT_TRUE(ice_a && *ice_a && ice_b && *ice_b);
  if (relayed) {
    ASSERT_TRUE(std::holds_alternative<PendingIceAgent>(slot_a)) << "A's agent took the relay";
  }
  sdp::SessionDescription offer =
      call_sdp::write_call_offer(options_a, address_a(), identity_a->sdp_session_id, 1, {}, nullptr, std::nullopt);
  call_sdp::write_own_ice_attributes(offer, **ice_a);
  auto answer = call_sdp::write_call_answer(options_b, offer, address_b(), identity_b->sdp_session_id, 2, std::nullopt,
                                            nullptr, std::nullopt);
  ASSERT_TRUE(answer) << answer.error().text();
  call_sdp::ice_attributes_for_answer(*answer, &**ice_b, &offer);

  EngineCall call_a{.catalogue = options_a, .identity = *identity_a};
  call_a.local_description = std::move(offer);
  call_a.remote_description = *answer;
  call_a.media_address = address_a();
  call_a.ice = **ice_a;
  EngineCall call_b{.catalogue = options_b, .identity = *identity_b};
  call_b.local_description = std::move(*answer);
  call_b.remote_description = sdp::SessionDescription(*call_a.local_description);
  call_b.local_is_answer = true;
  call_b.media_address = address_b();
  call_b.ice = **ice_b;
  ends.a.set_call(kCallA, std::move(call_a));
  ends.b.set_call(kCallB, std::move(call_b));
  ends.a.keep_call_transport(kCallA, std::move(slot_a), now);
}

}  // namespace tavrin::engine::two_ends
