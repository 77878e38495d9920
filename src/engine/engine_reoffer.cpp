// The far end's re-offer on a call whose media the stack runs, answered at
// once or refused with 488: the offer read, the call's SRTP policy and the
// running session's keying held against it (a reused SDES master key may not
// change cipher family, a DTLS session keeps its certificate), then this
// end's answer written with the call's catalogue, its SDES key (the running
// one when the suite stays), its DTLS terms, address and ICE parameters, and
// handed to the agent. What makes the answer fail becomes a Failed media
// event beside the 488; the descriptions reach the call's record with the
// SessionChanged that completes the change.
#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "core/sdp/parser.hpp"
#include "core/sip/raw_message.hpp"
#include "engine/call_setup.hpp"
#include "engine/engine.hpp"
#include "engine/engine_errors.hpp"
#include "engine/media_session.hpp"
#include "engine/sdp/call_answer.hpp"
#include "engine/sdp/call_keys.hpp"
#include "engine/sdp/far_end.hpp"
#include "engine/sdp/session_change.hpp"
#include "engine/session/call_media_session.hpp"
#include "nat/ice_sdp.hpp"
#include "ua/agent.hpp"

namespace tavrin::engine {

struct Engine::AnswerTransport {
  // The catalogue and the address the answer is written with.
  Described described;
  std::optional<call_sdp::OwnIceParameters> ice;
};

namespace {

bool has_active_section(const sdp::SessionDescription& description) {
  return std::any_of(description.media.begin(), description.media.end(),
                     [](const sdp::MediaDescription& m) { return m.port != 0; });
}

// What the running session's keying says about a re-offer: this end's
// current SDES key (the answer keeps it when the suite stays), the far end's
// keys it runs on, or the fingerprints its DTLS association was keyed against.
struct RunningKeying {
  std::optional<call_sdp::SdesKeyEntry> own_key;
  std::optional<sdp::CryptoKeys> far_keys;
  std::optional<std::vector<std::string>> fingerprints;
};

RunningKeying running_keying(const std::shared_ptr<MediaSession>& shared) {
  RunningKeying out;
  auto* session = dynamic_cast<CallMediaSession*>(shared.get());
  if (session == nullptr) return out;
  EngineHold hold(*session);
  if (!hold.usable() || !session->agreed_stream()) return out;
  const sdp::AnsweredKeying& keying = session->agreed_stream()->keying;
  if (const auto* sdes = std::get_if<sdp::SdesKeyed>(&keying)) {
    if (!sdes->local.keys.empty()) out.own_key = call_sdp::SdesKeyEntry{sdes->local.suite, sdes->local.keys[0].key.clone()};
    out.far_keys = sdes->remote.clone();
  } else if (const auto* dtls = std::get_if<sdp::DtlsKeyed>(&keying)) {
    out.fingerprints = dtls->fingerprints;
  }
  return out;
}

}  // namespace

void Engine::answer_reoffer(const ua::agent_events::Reoffer& event, ua::Agent& agent, util::Instant now) {
  const uint32_t id = event.call;
  std::optional<sdp::SessionDescription> offer;
  if (const std::string_view body = event.request.body(); !body.empty()) {
    if (auto parsed = sdp::sdp_parse_default(body)) offer = std::move(*parsed);
  }
  EngineCall* record = call(id);
  // A call without media of the stack's own leaves its changes to the application.
  if (record == nullptr || !record->media_address) return;
  // What the refusal's sending gives is not looked at.
  const auto refuse = [&] { (void)agent.reject_session(id, 488, now); };
  const auto fail = [&](EngineError error) {
    queue_media_failure(id, std::move(error));
    refuse();
  };
  if (!offer) return refuse();

  call_sdp::note_payload_types(record->payload_types, offer->media);
  const uint64_t version = next_sdp_version(record->sdp_version);
  const MediaOptions catalogue = record->catalogue;
  RunningKeying running;
  if (auto found = media_.find(id); found != media_.end()) running = running_keying(found->second);

  if (auto refusal = offer_keying_refusal(catalogue, *offer)) return fail(std::move(*refusal));
  // The far end may keep its master key, but not move it to another kind of cipher.
  if (running.far_keys) {
    const auto audio = std::find_if(offer->media.begin(), offer->media.end(),
                                    [](const sdp::MediaDescription& m) { return m.media == "audio" && m.port != 0; });
    if (audio != offer->media.end()) {
      const auto chosen = call_sdp::choose_crypto_line(audio->attributes, catalogue.suite_order);
      if (chosen && call_sdp::reuses_keys_across_families(*running.far_keys, *chosen)) {
        return fail(engine_errors::unusable_keying());
      }
    }
  }
  if (running.fingerprints) {
    const std::vector<std::string> named = call_sdp::offered_fingerprints(*offer);
    if (!named.empty() && !call_sdp::same_fingerprints(named, *running.fingerprints)) {
      return fail(engine_errors::dtls_fingerprint_changed());
    }
  }

  std::optional<call_sdp::SdesKeyEntry> key =
      call_sdp::answer_sdes_key(catalogue, offer->media, std::move(running.own_key), media_rng_);
  auto dtls = local_dtls_attributes(catalogue, &*offer, true, id, now);
  if (!dtls) return fail(std::move(dtls.error()));
  auto transport = answer_transport(id, *record, *offer, now);
  if (!transport) return fail(std::move(transport.error()));
  std::optional<sdp::KeySalt> sdes;
  if (key) sdes = std::move(key->key);
  auto answer = call_sdp::write_call_answer(transport->described.catalogue, *offer, transport->described.address,
                                            record->identity.sdp_session_id, version, sdes,
                                            *dtls ? &**dtls : nullptr, record->text_address);
  if (!answer) return fail(std::move(answer.error()));
  if (has_active_section(*offer) && !has_active_section(*answer)) return refuse();
  call_sdp::ice_attributes_for_answer(*answer, transport->ice ? &*transport->ice : nullptr, &*offer);
  if (keying_kind_changes(id, *answer, *offer)) return fail(engine_errors::keying_changed());

  // A refusal of the agent leaves the record as it was.
  if (!agent.accept_session(id, answer->to_string(), now)) return;
  record = call(id);
  if (record == nullptr) return;
  record->sdp_version = version;
  // The identity the answer's fingerprint names stays pinned; an answer
  // without DTLS terms pins none.
  if (*dtls) {
    if (!record->dtls_identity) record->dtls_identity = (*dtls)->identity;
  } else {
    record->dtls_identity.reset();
  }
  set_call_ice(id, std::move(transport->ice));
}

std::expected<Engine::AnswerTransport, EngineError> Engine::answer_transport(uint32_t id, const EngineCall& record,
                                                                             const sdp::SessionDescription& offer,
                                                                             util::Instant now) {
  AnswerTransport out{describe(record.catalogue, *record.media_address, record.advertised_address), record.ice};
  if (!record.ice) return out;
  // The far end restarted ICE: so does this end, with the running agent's
  // candidates.
  const std::optional<util::SocketAddress> mapped = record.ice->mapped_address;
  auto parameters = ice_parameters_for_reanswer(id, record.catalogue.ice, *record.media_address, mapped, offer, now);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  out.ice = std::move(*parameters);
  return out;
}

}  // namespace tavrin::engine
