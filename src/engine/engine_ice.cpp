// ICE preparation of calls: this end's parameters (credentials, candidates,
// tie-breaker, role) made with a short-lived agent, the call's agent built
// around a relay the stack handed over or the relay set aside for the stack,
// the agent rebuilt around the call's kept relay, the answer to a far end
// that restarts, the credentials announced to a running session, and the
// session's ICE as the call's media starts.
#include <algorithm>
#include <utility>

#include "engine/engine.hpp"
#include "engine/engine_errors.hpp"
#include "engine/ice_agent_upkeep.hpp"
#include "engine/sdp/call_keys.hpp"
#include "engine/sdp/far_end.hpp"
#include "engine/sdp/session_change.hpp"
#include "engine/session/call_media_session.hpp"
#include "nat/ice/call_ice_agent.hpp"
#include "nat/ice/full_agent.hpp"
#include "nat/ice_lite.hpp"
#include "nat/ice_sdp.hpp"
#include "nat/shared_relay.hpp"

namespace tavrin::engine {
namespace {

using call_sdp::CallIceParams;

// The big-endian number of the first 8 bytes of a block.
uint64_t tie_breaker_of(const endpoint::SeededRng::Block& block) {
  uint64_t value = 0;
  // Each round shifts the earlier bytes up by one place and puts the next into the low byte, so
  // block[0] ends as the most significant. A block that begins with six zero bytes, then 1 and 2,
  // gives 1 * 256 + 2 = 258.
  for (size_t i = 0; i < 8; ++i) value = value << 8 | block[i];
  return value;
}

nat::IceRole role_of(bool controlling) { return controlling ? nat::IceRole::Controlling : nat::IceRole::Controlled; }

// Builds an agent from credentials that already exist, so the same ufrag, password, role and
// tie-breaker can be given to a throwaway agent first and to the call's real agent later. A
// failure of the agent comes back as an EngineError.
std::expected<ice::IceAgent::ForCall, EngineError> agent_for_call(const std::string& ufrag,
                                                                  const std::string& password, nat::IceRole role,
                                                                  uint64_t tie_breaker,
                                                                  const util::SocketAddress& media_address,
                                                                  const std::optional<util::SocketAddress>& mapped,
                                                                  util::Instant now) {
  auto made = ice::IceAgent::for_call(ice::IceCredentials::prepared(ufrag, password), role, tie_breaker,
                                      media_address, mapped, now);
  if (!made) return std::unexpected(engine_errors::ice(made.error()));
  return std::move(*made);
}

// A slot for an agent the engine built: its own generator from one block of
// the media generator, its pool of transaction ids filled from it.
PendingIceAgent agent_slot(ice::IceAgent::ForCall made, endpoint::SeededRng& media_rng,
                           const util::SocketAddress& media_address, std::optional<util::SocketAddress> stream_server) {
  // The single block drawn here seeds the slot's own generator, so later draws for this agent do
  // not advance the media generator.
  PendingIceAgent slot{nat::make_call_ice_agent(std::move(made.agent)),
                       endpoint::SeededRng(media_rng.next_block(), false), media_address, made.stream,
                       std::move(stream_server)};
  // The pool is filled before the slot leaves this function, from the slot's generator and not
  // from the media generator.
  top_up_transaction_ids(*slot.agent, slot.generator);
  return slot;
}

}  // namespace

// Yields the call's stored parameters if it has some, or makes new ones. An empty optional is a
// success and means that the call runs without ICE. media_address is also an output: a new set of
// lite parameters replaces it with the mapped address, while stored parameters leave it untouched.
std::expected<std::optional<CallIceParams>, EngineError> Engine::ice_parameters(
    std::optional<uint32_t> call_id, IceMode policy, util::SocketAddress& media_address,
    const std::optional<util::SocketAddress>& mapped, bool offering, util::Instant now) {
  if (policy == IceMode::Off) return std::optional<CallIceParams>{};
  if (call_id) {
    // Stored parameters win over the policy, mapping and role passed in. Making new credentials on
    // each pass would look like an ICE restart to the far end.
    if (const EngineCall* record = call(*call_id); record != nullptr && record->ice) return record->ice;
  }
  auto credentials = call_sdp::new_local_ice_credentials(media_rng_);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  const uint64_t tie_breaker = tie_breaker_of(media_rng_.next_block());
  const bool lite = policy == IceMode::Lite;
  // A full agent controls when this end makes the offer; a lite end is controlled even then.
  const bool controlling = !lite && offering;
  std::optional<util::SocketAddress> agent_mapped = mapped;
  if (lite) {
    // The lite agent is built directly on the mapped address, so it gets no separate mapping
    // below. The returned parameters still record the mapping.
    if (mapped) media_address = *mapped;
    agent_mapped.reset();
  }
  auto made = agent_for_call(credentials->ufrag, credentials->password, role_of(controlling), tie_breaker,
                             media_address, agent_mapped, now);
  if (!made) return std::unexpected(std::move(made.error()));
  // The agent only names its candidates: it is dropped before anything is sent.
  CallIceParams out{std::move(credentials->ufrag), std::move(credentials->password),
                    made->agent.local_candidates(made->stream), mapped, lite, tie_breaker, controlling};
  return std::optional<CallIceParams>{std::move(out)};
}

// Makes the parameters when the stack may have handed over a relay. A usable relay goes into a new
// agent left in slot; an unusable one is set aside there for its return to the stack.
// relay_handover is emptied once the relay is taken, so if it still holds a value after an error,
// the relay is still the caller's.
std::expected<std::optional<CallIceParams>, EngineError> Engine::prepare_ice(
    std::optional<uint32_t> call_id, IceMode policy, util::SocketAddress& media_address,
    const std::optional<util::SocketAddress>& mapped, CallIceSlot& slot, std::optional<RelayHandOver>& relay_handover,
    bool offering, util::Instant now) {
  if (!relay_handover) return ice_parameters(call_id, policy, media_address, mapped, offering, now);
  const EngineCall* record = call_id ? call(*call_id) : nullptr;
  const auto& relayed = relay_handover->client.relayed();
  // Only a full agent can carry the relay, and only while the call has no parameters yet, since
  // stored ones are reused and no new candidate list would be made. The first relayed address must
  // also share the media address's family: an IPv6 relay is no use to IPv4 media.
  const bool usable = policy != IceMode::Off && policy != IceMode::Lite && (record == nullptr || !record->ice) &&
                      !relayed.empty() && relayed.front().ip.family() == media_address.ip.family();
  if (!usable) {
    // The parameters come first, so that a failure returns before the relay has been moved out of
    // relay_handover.
    auto parameters = ice_parameters(call_id, policy, media_address, mapped, offering, now);
    if (!parameters) return parameters;
    slot = ReturnRelaySlot{std::move(*relay_handover)};
    // Moving from an optional leaves it engaged, so it has to be reset for the caller to see that
    // the relay is gone.
    relay_handover.reset();
    return parameters;
  }

  auto credentials = call_sdp::new_local_ice_credentials(media_rng_);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  const uint64_t tie_breaker = tie_breaker_of(media_rng_.next_block());
  auto made = agent_for_call(credentials->ufrag, credentials->password, role_of(offering), tie_breaker, media_address,
                             mapped, now);
  if (!made) return std::unexpected(std::move(made.error()));
  // Nothing before this point touches the relay, so the earlier error returns leave it with the
  // caller.
  RelayHandOver relay = std::move(*relay_handover);
  relay_handover.reset();
  // Server and transport are noted before the client is moved into the agent, because both are
  // needed again for the slot.
  const util::SocketAddress server = relay.server;
  const bool over_stream = relay.client.over_stream();
  // A refused relay leaves with the agent that refused it.
  if (auto added = made->agent.add_relay(made->stream, 1, media_address, server, std::move(relay.client), now);
      !added) {
    return std::unexpected(engine_errors::ice(added.error()));
  }
  // The slot is made after the relay was added, and it names a stream server only when the relay
  // is reached over a stream.
  PendingIceAgent agent = agent_slot(std::move(*made), media_rng_, media_address,
                                     over_stream ? std::optional(server) : std::nullopt);
  // The candidates are read from the agent that stays with the call, after its relay was added and
  // before it is moved into slot.
  CallIceParams out{std::move(credentials->ufrag), std::move(credentials->password),
                    agent.agent->local_candidates(agent.stream), mapped, false, tie_breaker, offering};
  slot = std::move(agent);
  return std::optional<CallIceParams>{std::move(out)};
}

// Rebuilds the call's agent around the relay kept in call_relays_. An empty result is no error: it
// means there is no relay to use, and session_ice_for_start then builds an agent without one. An
// error means that the agent itself could not be made.
std::expected<std::optional<CallIceSlot>, EngineError> Engine::agent_with_shared_relay(uint32_t call_id,
                                                                                       util::Instant now) {
  const auto kept = call_relays_.find(call_id);
  // An entry may be present and still hold a null pointer, which counts as no relay.
  if (kept == call_relays_.end() || !kept->second) return std::optional<CallIceSlot>{};
  const EngineCall* record = call(call_id);
  if (record == nullptr || !record->ice || record->ice->lite || !record->media_address) {
    return std::optional<CallIceSlot>{};
  }
  // A copy of the shared pointer keeps the relay alive here whatever happens to the map entry.
  const std::shared_ptr<nat::SharedRelay> relay = kept->second;
  const util::SocketAddress media_address = *record->media_address;
  if (!relay->relayed_address(media_address.ip.family())) return std::optional<CallIceSlot>{};
  const CallIceParams& parameters = *record->ice;
  // The stored credentials, role and tie-breaker are used again, so the rebuilt agent matches the
  // parameters the call already has.
  auto made = agent_for_call(parameters.ufrag, parameters.password, role_of(parameters.controlling),
                             parameters.tie_breaker, media_address, parameters.mapped_address, now);
  if (!made) return std::unexpected(std::move(made.error()));
  // The media then runs without the relay.
  if (!made->agent.add_shared_relay(made->stream, 1, media_address, relay, now)) return std::optional<CallIceSlot>{};
  std::optional<util::SocketAddress> stream_server;
  if (relay->over_stream()) stream_server = relay->server_address();
  return std::optional<CallIceSlot>{agent_slot(std::move(*made), media_rng_, media_address, stream_server)};
}

// Gives the parameters for answering a re-offer: those in force, or restarted ones when the far
// end restarts ICE. Nothing is stored here; the record keeps its old parameters until set_call_ice
// replaces them.
std::expected<std::optional<CallIceParams>, EngineError> Engine::ice_parameters_for_reanswer(
    uint32_t call_id, IceMode policy, const util::SocketAddress& media_address,
    const std::optional<util::SocketAddress>& mapped, const sdp::SessionDescription& reoffer, util::Instant now) {
  // ice_parameters may rewrite the address for a lite end; the copy keeps that change from the
  // caller.
  util::SocketAddress address = media_address;
  auto parameters = ice_parameters(call_id, policy, address, mapped, false, now);
  if (!parameters || !*parameters) return parameters;
  const EngineCall* record = call(call_id);
  if (record == nullptr || !record->remote_description) return parameters;
  const auto before = call_sdp::described_ice_attributes(*record->remote_description);
  const auto after = call_sdp::described_ice_attributes(reoffer);
  if (!before || !after) return parameters;
  // Only a change of both is the far end's restart.
  if (before->ufrag == after->ufrag || before->password == after->password) return parameters;

  // Stays empty unless the call has a running session whose hold is usable and which owns a full
  // agent. The restart is then made without a live candidate list.
  std::optional<std::vector<nat::SdpCandidate>> live;
  if (auto found = media_.find(call_id); found != media_.end()) {
    if (auto* session = dynamic_cast<CallMediaSession*>(found->second.get())) {
      // The hold covers the reading of the session's agent. The candidates are copied into live,
      // so they can be used after the hold ends.
      EngineHold hold(*session);
      if (hold.usable()) {
        if (auto* full = std::get_if<FullSessionIce>(&session->ice()); full && full->agent) {
          live = full->agent->local_candidates(full->stream);
        }
      }
    }
  }
  std::optional<std::span<const nat::SdpCandidate>> candidates;
  if (live) candidates = std::span<const nat::SdpCandidate>(*live);
  auto restarted = call_sdp::restarted_ice_parameters(**parameters, media_rng_, candidates);
  if (!restarted) return std::unexpected(std::move(restarted.error()));
  return std::optional<CallIceParams>{std::move(*restarted)};
}

// Replaces the call's parameters and tells a running session about changed credentials. Setting
// them for the first time or clearing them leaves the session alone.
void Engine::set_call_ice(uint32_t call_id, std::optional<CallIceParams> ice) {
  EngineCall* record = call(call_id);
  if (record == nullptr) return;
  std::optional<CallIceParams> old = std::exchange(record->ice, std::move(ice));
  const std::optional<CallIceParams>& now_in_force = record->ice;
  if (!old || !now_in_force) return;
  // A change of either value is enough here, unlike the restart test in
  // ice_parameters_for_reanswer, which needs both.
  if (old->ufrag == now_in_force->ufrag && old->password == now_in_force->password) return;
  auto found = media_.find(call_id);
  if (found == media_.end()) return;
  if (auto* session = dynamic_cast<CallMediaSession*>(found->second.get())) {
    EngineHold hold(*session);
    if (hold.usable()) {
      session->set_alternate_ice_credentials(std::pair(now_in_force->ufrag, now_in_force->password));
    }
  }
}

// The pointer leads into the call's record, so it must not be kept beyond the record's life. It is
// null for an unknown call.
const MediaOptions* Engine::call_media_options(uint32_t call_id) const {
  const EngineCall* record = call(call_id);
  return record == nullptr ? nullptr : &record->catalogue;
}

// Hands the slot to the caller and drops the socket, deadline and output entries that went with
// it, so that no upkeep remains for an agent the engine no longer holds. A call without a slot
// yields an empty one.
CallIceSlot Engine::take_call_ice(uint32_t call_id) {
  auto found = ice_agents_.find(call_id);
  if (found == ice_agents_.end()) return EmptyIceSlot{};
  CallIceSlot slot = std::move(found->second);
  ice_agents_.erase(found);
  forget_pending_socket(call_id, slot);
  ice_deadlines_.erase(call_id);
  ice_output_.erase(call_id);
  return slot;
}

// Chooses the ICE a starting session gets: none, a lite responder or a full agent. What set-up
// left in the slot is taken out first and reused if it fits, otherwise it is retired and a
// replacement is made from the stored parameters.
std::expected<SessionIce, EngineError> Engine::session_ice_for_start(uint32_t call_id, util::Instant now) {
  const EngineCall* record = call(call_id);
  if (record == nullptr || !record->ice || !record->media_address || !record->remote_description) {
    return SessionIce{NoSessionIce{}};
  }
  // A far end that answered (or offered) without ICE, or whose default
  // destination is not among its candidates (a middlebox rewrote the
  // description, RFC 8839 section 5.4): the call runs without, and what
  // set-up prepared for it goes. This end's agent runs one component, so
  // only the RTP destination is compared.
  const auto far = call_sdp::described_ice_attributes(*record->remote_description);
  bool mismatch = !far;
  // The default destination is checked only between two full ends, when the far end listed
  // candidates and did not itself report a mismatch.
  if (far && !record->ice->lite && !far->lite && !far->mismatch && !far->candidates.empty()) {
    const auto& media = record->remote_description->media;
    // Port 0 marks a rejected section in SDP, so the first section in use is compared. With none
    // in use, mismatch stays false.
    const auto section =
        std::find_if(media.begin(), media.end(), [](const sdp::MediaDescription& m) { return m.port != 0; });
    mismatch = section != media.end() &&
               nat::ice_default_destination_missing(*record->remote_description, *section, far->candidates, true);
  }
  if (mismatch) {
    release_call_ice(call_id, now);
    return SessionIce{NoSessionIce{}};
  }
  const CallIceParams parameters = *record->ice;
  CallIceSlot slot = take_call_ice(call_id);
  if (parameters.lite) {
    auto* kept = std::get_if<LiteIceSlot>(&slot);
    if (kept != nullptr && kept->responder) return SessionIce{LiteSessionIce{std::move(kept->responder)}};
    // Retiring queues the goodbyes of a leftover agent, or returns a relay that was set aside,
    // before the responder takes over.
    if (!std::holds_alternative<EmptyIceSlot>(slot)) retire_ice_agent(call_id, std::move(slot), now);
    auto responder = std::make_unique<nat::IceLite>(parameters.ufrag, parameters.password, parameters.tie_breaker);
    return SessionIce{LiteSessionIce{std::move(responder)}};
  }
  if (!std::holds_alternative<PendingIceAgent>(slot)) {
    // A slot of another kind is retired as any replaced one is.
    if (!std::holds_alternative<EmptyIceSlot>(slot)) retire_ice_agent(call_id, std::move(slot), now);
    // The kept relay is tried first; without a usable one the agent is built with no relay and no
    // stream server.
    auto shared = agent_with_shared_relay(call_id, now);
    if (!shared) return std::unexpected(std::move(shared.error()));
    if (*shared) {
      slot = std::move(**shared);
    } else {
      auto made = agent_for_call(parameters.ufrag, parameters.password, role_of(parameters.controlling),
                                 parameters.tie_breaker, *record->media_address, parameters.mapped_address, now);
      if (!made) return std::unexpected(std::move(made.error()));
      slot = agent_slot(std::move(*made), media_rng_, *record->media_address, std::nullopt);
    }
  }
  // This get cannot fail: the slot either held a PendingIceAgent already or was given one by a
  // branch above.
  auto& pending = std::get<PendingIceAgent>(slot);
  if (!pending.agent) return SessionIce{NoSessionIce{}};
  // Agent and generator move into the session together, so the session goes on drawing from the
  // generator that filled the agent's pool.
  return SessionIce{FullSessionIce{.agent = std::move(pending.agent),
                                    .generator = std::move(pending.generator),
                                    .stream = pending.stream,
                                    .relay_stream_server = pending.relay_stream_server}};
}

}  // namespace tavrin::engine
