// The changes this end offers on a running call whose media the stack runs:
// another codec order, an ICE restart, a move to another media address. Each
// starts from the description this end last sent, rewrites it
// (session_change.hpp), raises its o= version, asks for a=setup:actpass where
// a fingerprint stands and hands it to the agent as a re-offer. What the call
// keeps of the change (pending codecs, pending ICE parameters, the new
// addresses) is stored only once the agent took the offer; the answer's
// SessionChanged applies it.
#include <string>
#include <utility>
#include <variant>

#include "engine/engine.hpp"
#include "engine/engine_errors.hpp"
#include "engine/media_session.hpp"
#include "engine/sdp/call_offer.hpp"
#include "engine/sdp/session_change.hpp"
#include "engine/session/call_media_session.hpp"
#include "ua/agent.hpp"

namespace tavrin::engine {

namespace {

// The common end of the three: actpass, the version, the text, the agent.
std::expected<void, EngineError> send_reoffer(ua::Agent& agent, uint32_t id, sdp::SessionDescription& offer,
                                              uint64_t sdp_version, util::Instant now) {
  call_sdp::finish_reoffer(offer, sdp_version);
  auto sent = agent.reoffer(id, offer.to_string(), now);
  if (!sent) return std::unexpected(engine_errors::signalling(std::move(sent.error())));
  return {};
}

}  // namespace

std::expected<void, EngineError> Engine::change_codecs(ua::Agent& agent, uint32_t id,
                                                       std::span<const std::string_view> names, util::Instant now) {
  const EngineCall* record = call(id);
  if (record == nullptr) return std::unexpected(engine_errors::no_such_call());
  MediaOptions catalogue = record->catalogue;
  if (auto applied = catalogue.codecs.apply_names(names); !applied) return std::unexpected(std::move(applied.error()));
  if (!record->local_description) return std::unexpected(engine_errors::no_description());
  sdp::SessionDescription offer = *record->local_description;

  call_sdp::PayloadTypeMap in_use = record->payload_types;
  if (record->remote_description) call_sdp::note_payload_types(in_use, record->remote_description->media);
  call_sdp::note_payload_types(in_use, offer.media);
  auto formats = call_sdp::change_codecs_description(offer, catalogue, in_use);
  if (!formats) return std::unexpected(std::move(formats.error()));

  if (auto sent = send_reoffer(agent, id, offer, record->sdp_version, now); !sent) return sent;
  EngineCall* after = call(id);
  if (after == nullptr) return {};
  call_sdp::note_payload_types(in_use, offer.media);
  after->payload_types = std::move(in_use);
  after->pending_codecs = PendingCodecs{std::move(catalogue), std::move(*formats)};
  return {};
}

std::expected<void, EngineError> Engine::restart_ice(ua::Agent& agent, uint32_t id, util::Instant now) {
  const EngineCall* record = call(id);
  if (record == nullptr) return std::unexpected(engine_errors::no_such_call());
  auto found = media_.find(id);
  auto* session = found == media_.end() ? nullptr : dynamic_cast<CallMediaSession*>(found->second.get());
  if (session == nullptr || !record->ice) return std::unexpected(engine_errors::no_ice());
  // A full agent's candidates are the ones it has now; a lite responder
  // keeps those it described.
  std::optional<std::vector<nat::SdpCandidate>> live;
  {
    EngineHold hold(*session);
    if (!hold.usable() || std::holds_alternative<NoSessionIce>(session->ice())) {
      return std::unexpected(engine_errors::no_ice());
    }
    if (auto* full = std::get_if<FullSessionIce>(&session->ice()); full && full->agent) {
      live = full->agent->local_candidates(full->stream);
    }
  }
  if (!record->local_description) return std::unexpected(engine_errors::no_description());
  std::optional<std::span<const nat::SdpCandidate>> candidates;
  if (live) candidates = std::span<const nat::SdpCandidate>(*live);
  auto parameters = call_sdp::restarted_ice_parameters(*record->ice, media_rng_, candidates);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  sdp::SessionDescription offer = *record->local_description;
  call_sdp::restart_ice_description(offer, *parameters);

  if (auto sent = send_reoffer(agent, id, offer, record->sdp_version, now); !sent) return sent;
  // The far end's checks for the new credentials are answered from now on.
  if (found = media_.find(id); found != media_.end()) {
    if (auto* running = dynamic_cast<CallMediaSession*>(found->second.get())) {
      EngineHold hold(*running);
      if (hold.usable()) running->set_alternate_ice_credentials(std::pair(parameters->ufrag, parameters->password));
    }
  }
  if (EngineCall* after = call(id)) after->pending_ice = std::move(*parameters);
  return {};
}

std::expected<void, EngineError> Engine::readdress_media(ua::Agent& agent, uint32_t id,
                                                         const util::SocketAddress& media_address,
                                                         const std::optional<util::SocketAddress>& public_address,
                                                         util::Instant now) {
  const EngineCall* record = call(id);
  if (record == nullptr) return std::unexpected(engine_errors::no_such_call());
  if (!record->media_address) return std::unexpected(engine_errors::no_description());
  if (auto found = media_.find(id); found != media_.end()) {
    if (auto* session = dynamic_cast<CallMediaSession*>(found->second.get())) {
      EngineHold hold(*session);
      // ICE moves media only by a restart.
      if (hold.usable() && !std::holds_alternative<NoSessionIce>(session->ice())) {
        return std::unexpected(engine_errors::moves_with_ice());
      }
    }
  }
  if (!record->local_description) return std::unexpected(engine_errors::no_description());
  sdp::SessionDescription offer = *record->local_description;

  const util::SocketAddress& effective = public_address ? *public_address : media_address;
  const util::SocketAddress& previous = record->advertised_address ? *record->advertised_address : *record->media_address;
  if (effective != previous) (void)call_sdp::rekey_audio_crypto(session_sdes(id), media_rng_, offer.media);
  call_sdp::readdress_description(offer, effective, record->ice.has_value());

  if (auto sent = send_reoffer(agent, id, offer, record->sdp_version, now); !sent) return sent;
  set_media_address(id, media_address);
  if (EngineCall* after = call(id)) {
    after->advertised_address = public_address;
    after->ice.reset();
    after->pending_ice.reset();
  }
  return {};
}

}  // namespace tavrin::engine
