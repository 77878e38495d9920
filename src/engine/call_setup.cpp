// The set-up of a call whose media the stack runs: placing it with this end's
// offer, answering it in a 200 and ringing it with early media in a 183, and
// the small operations these paths share (the DTLS terms of a description,
// the warning about SDES keys in clear signalling, keeping the call's ICE
// state, the keying-kind check of a new agreed pair, the processor buffers).
#include "engine/call_setup.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/sdp/answered_media.hpp"
#include "engine/engine.hpp"
#include "engine/engine_errors.hpp"
#include "engine/engine_log.hpp"
#include "engine/media_session.hpp"
#include "engine/sdp/call_answer.hpp"
#include "engine/sdp/call_keys.hpp"
#include "engine/sdp/call_offer.hpp"
#include "engine/sdp/far_end.hpp"
#include "engine/session/call_media_session.hpp"
#include "engine/session/codec_state.hpp"
#include "ua/agent_errors.hpp"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::engine {

namespace {

// The address a description carries in place of the media address: the
// options' advertised address, else the mapped address a handed-over relay
// over UDP learnt from its allocation.
std::optional<util::SocketAddress> chosen_address(const CallMediaOptions& options) {
  // The advertised address wins even when a relay was handed over. A relay whose client runs over
  // a stream falls through to none, and the description then carries the media address.
  if (options.advertised_address) return options.advertised_address;
  const std::optional<RelayHandOver>& relay = options.relay_handover.relay;
  if (relay && !relay->client.over_stream()) return relay->client.mapped();
  return std::nullopt;
}

// The options are only read, so the catalogue is copied and the hand-over keeps its relay for
// prepare_ice. It has to run after adopt_lent_relay and before prepare_ice, since the relay's
// mapped address is looked up here.
Described describe(const CallMediaOptions& options, const util::SocketAddress& media_address) {
  return describe(options.catalogue, media_address, chosen_address(options));
}

std::expected<void, EngineError> agent_outcome(std::expected<void, ua::AgentError> done) {
  if (!done) return std::unexpected(engine_errors::signalling(std::move(done.error())));
  return {};
}

// Some media section carries an a=crypto (name compared ignoring case).
bool carries_sdes_keys(const sdp::SessionDescription& description) {
  return std::any_of(description.media.begin(), description.media.end(), [](const sdp::MediaDescription& section) {
    return std::any_of(section.attributes.begin(), section.attributes.end(),
                       [](const sdp::SdpAttribute& a) { return util::equals_ignore_case(a.name, "crypto"); });
  });
}

// The keys of a description against the signalling it leaves in (1 secure,
// 0 not, 2 not known yet): refused when the call takes SDES over TLS only
// and the signalling is not known to be secure; otherwise whether the
// warning about keys in clear signalling is due once the description went.
std::expected<bool, EngineError> check_keys_in_signalling(const MediaOptions& catalogue,
                                                          const sdp::SessionDescription& description,
                                                          uint8_t secure) {
  // A secure value of 2 counts as not secure in both tests. With 2, SDES not limited to TLS and
  // one a=crypto line, the result is true: the description may go and the warning follows it. The
  // callers run this before sending, so a refusal keeps the keys off the wire.
  auto allowed = call_sdp::check_sdes_transport(catalogue.sdes_over_tls_only, description.media, secure == 1);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  return secure != 1 && carries_sdes_keys(description);
}

// The SRTP policy against the far end's offer; the call is rejected with 488
// when the policy cannot take it.
std::expected<void, EngineError> check_offer_keying(ua::UserAgent& agent, uint32_t call, const MediaOptions& catalogue,
                                                    const sdp::SessionDescription& offer, util::Instant now) {
  std::optional<EngineError> refusal = offer_keying_refusal(catalogue, offer);
  if (!refusal) return {};
  // The refusal is the outcome whether or not the 488 could be sent.
  (void)agent.reject_call(call, 488, now);
  return std::unexpected(std::move(*refusal));
}

// This end's answer to the offer, keyed with a fresh SDES key when the
// policy offers SRTP or the offer is on a secure protocol.
std::expected<sdp::SessionDescription, EngineError> write_answer(Engine& engine, const Described& described,
                                                                 const sdp::SessionDescription& offer,
                                                                 const EngineCall& record, uint64_t version,
                                                                 const std::optional<call_sdp::DtlsTerms>& dtls,
                                                                 const std::optional<util::SocketAddress>& text,
                                                                 const std::optional<call_sdp::CallIceParams>& ice) {
  std::optional<call_sdp::SdesKeyEntry> key =
      call_sdp::answer_sdes_key(described.catalogue, offer.media, std::nullopt, engine.media_rng());
  std::optional<sdp::KeySalt> sdes;
  if (key) sdes = std::move(key->key);
  auto answer = call_sdp::write_call_answer(described.catalogue, offer, described.address,
                                            record.identity.sdp_session_id, version, sdes,
                                            dtls ? &*dtls : nullptr, text);
  if (!answer) return answer;
  // This step runs even without ICE parameters, passing null with the offer, whereas write_offer
  // leaves its description alone in that case. It needs a written answer, so the error return
  // comes first.
  call_sdp::ice_attributes_for_answer(*answer, ice ? &*ice : nullptr, &offer);
  return answer;
}

// The keys of an offer: one fresh SDES key per suite when the policy offers SRTP.
std::vector<call_sdp::SdesKeyEntry> offer_keys(Engine& engine, const MediaOptions& catalogue) {
  if (catalogue.srtp == SrtpPolicy::NotOffered) return {};
  return call_sdp::offer_sdes_keys(catalogue, engine.media_rng());
}

sdp::SessionDescription write_offer(const Described& described, std::span<const call_sdp::SdesKeyEntry> keys,
                                    uint64_t session_id, uint64_t version,
                                    const std::optional<call_sdp::DtlsTerms>& dtls,
                                    const std::optional<util::SocketAddress>& text,
                                    const std::optional<call_sdp::CallIceParams>& ice) {
  sdp::SessionDescription offer = call_sdp::write_call_offer(described.catalogue, described.address, session_id,
                                                             version, keys, dtls ? &*dtls : nullptr, text);
  if (ice) call_sdp::write_own_ice_attributes(offer, *ice);
  return offer;
}

// What answering and ringing store once the agent sent the description.
void store_description(EngineCall& record, Described described, sdp::SessionDescription description,
                       const CallMediaOptions& options, uint64_t version,
                       const std::optional<call_sdp::DtlsTerms>& dtls, bool is_answer,
                       std::optional<call_sdp::CallIceParams> ice) {
  // Called only after the agent accepted the description, so a failed send leaves the record as it
  // was. The media address is not written here: it has to go through set_media_address, which
  // compares it with the old one and moves the user counts.
  record.local_description = std::move(description);
  record.advertised_address = described.advertised;
  record.sdp_version = version;
  record.catalogue = std::move(described.catalogue);
  record.media_settings = options.media_settings;
  record.text_address = options.text_address;
  // A pinned DTLS identity stays: the terms came from it.
  if (dtls && !record.dtls_identity) record.dtls_identity = dtls->identity;
  record.local_is_answer = is_answer;
  record.local_setup = dtls ? std::optional<std::string>(dtls->setup) : std::nullopt;
  record.ice = std::move(ice);
}

// Gives back, when a set-up returns, the relay it took and did not come to
// use: a refusal before its ICE preparation leaves the relay in the options.
class UnusedRelayReturn {
 public:
  // Both arguments are kept by reference. The relay's holder must outlive this object, which the
  // set-up paths meet by guarding their own options parameter.
  UnusedRelayReturn(Engine& engine, HandedRelay& handed) : engine_(engine), handed_(handed) {}
  ~UnusedRelayReturn() {
    // Runs on every way out, success included, and does nothing when the relay is no longer in the
    // holder. The exchange empties the holder as the relay leaves it.
    if (handed_.relay) engine_.return_relays(EmptyIceSlot{}, std::exchange(handed_.relay, std::nullopt));
  }
  UnusedRelayReturn(const UnusedRelayReturn&) = delete;
  UnusedRelayReturn& operator=(const UnusedRelayReturn&) = delete;

 private:
  Engine& engine_;
  HandedRelay& handed_;
};

// The options of a call answered or rung without its own: the catalogue of
// the call's record and the engine's media settings.
std::expected<CallMediaOptions, EngineError> options_from_record(const Engine& engine, uint32_t call) {
  const EngineCall* record = engine.call(call);
  if (record == nullptr) return std::unexpected(engine_errors::no_such_call());
  return CallMediaOptions{.media_settings = engine.media_defaults(),
                          .catalogue = record->catalogue,
                          .relay_handover = {},
                          .advertised_address = std::nullopt,
                          .text_address = std::nullopt};
}

}  // namespace

Described describe(MediaOptions catalogue, const util::SocketAddress& media_address,
                   const std::optional<util::SocketAddress>& advertised) {
  // The address starts as the media address and is replaced below if another is advertised;
  // advertised is kept apart so that the record can store it beside the media address. With media
  // port 4000 and advertised port 62000, address ends with 62000 and offer_rtcp_mux is true,
  // whatever the catalogue said.
  Described out{std::move(catalogue), media_address, advertised};
  if (advertised) {
    out.address = *advertised;
    out.catalogue.offer_rtcp_mux = true;
  }
  return out;
}

std::optional<EngineError> offer_keying_refusal(const MediaOptions& catalogue, const sdp::SessionDescription& offer) {
  const bool needs_srtp = catalogue.srtp == SrtpPolicy::Required || catalogue.srtp == SrtpPolicy::DtlsRequired ||
                          catalogue.srtp == SrtpPolicy::DtlsOrSdes;
  // One secure section in use is enough for the whole offer. Port 0 marks a section as not in use,
  // so an offer with a secure section at port 0 and a plain one at port 4000 gives false here, and
  // srtp_required under a requiring policy.
  const bool secure_offered = std::any_of(offer.media.begin(), offer.media.end(), [](const sdp::MediaDescription& m) {
    return m.port != 0 && call_sdp::is_secure_profile(m.proto);
  });
  if (needs_srtp && !secure_offered) return engine_errors::srtp_required();
  if (call_sdp::best_effort_crypto_unusable(catalogue, offer)) return engine_errors::unusable_keying();
  return std::nullopt;
}

// --- Placing ---

std::expected<uint32_t, EngineError> Engine::place_call_defaults(ua::UserAgent& agent, uint32_t account,
                                                                 const ua::PlaceRequest& request,
                                                                 const util::SocketAddress& media_address,
                                                                 util::Instant now) {
  CallMediaOptions options{.media_settings = media_defaults_,
                           .catalogue = account_media_settings(account),
                           .relay_handover = {},
                           .advertised_address = std::nullopt,
                           .text_address = std::nullopt};
  return place_call_media(agent, account, request, media_address, std::move(options), now);
}

std::expected<uint32_t, EngineError> Engine::place_call_media(ua::UserAgent& agent, uint32_t account,
                                                              const ua::PlaceRequest& request,
                                                              const util::SocketAddress& media_address,
                                                              CallMediaOptions options, util::Instant now) {
  const uint8_t secure = agent.account_signalling_secure(account, request);
  // The lambda captures by reference, which holds because place_with_offer calls it at most once
  // and before returning. It copies the request to add the offer, leaving the caller's unchanged.
  return place_with_offer(
      agent, secure,
      [&](std::shared_ptr<const std::string> offer) {
        return agent.place_call(account, ua::PlaceRequest(request).with_sdp(std::move(offer)), now);
      },
      media_address, std::move(options), now);
}

std::expected<uint32_t, EngineError> Engine::place_with_offer(ua::UserAgent& agent, uint8_t secure, OfferSender send,
                                                              const util::SocketAddress& media_address,
                                                              CallMediaOptions options, util::Instant now) {
  // The relay must be in the options before describe looks for its mapped address, and the guard
  // comes right after so that each early return below hands back a relay still there.
  adopt_lent_relay(options.relay_handover, media_address);
  const UnusedRelayReturn unused_relay(*this, options.relay_handover);
  Described described = describe(options, media_address);
  // The endpoint's tags are 32 hexadecimal digits, which always read.
  const call_sdp::RtpIdentity identity =
      call_sdp::media_ids_from_token([&] { return agent.endpoint().new_tag(); }).value();
  const std::vector<call_sdp::SdesKeyEntry> keys = offer_keys(*this, described.catalogue);
  // Null and false mark this end as the offerer, where answering passes the far end's offer and
  // true. The result has two layers: an error ends the set-up, while an empty value inside means a
  // description without DTLS.
  auto dtls = local_dtls_attributes(described.catalogue, nullptr, false, std::nullopt, now);
  if (!dtls) return std::unexpected(std::move(dtls.error()));
  // The slot keeps what the agent's preparation made; the media address the
  // call's record keeps is the socket the application named.
  CallIceSlot slot = EmptyIceSlot{};
  util::SocketAddress ice_address = media_address;
  // No call id exists yet, so none is passed; true says that this end makes the offer. Answering
  // passes true here only for a late offer.
  auto ice = prepare_ice(std::nullopt, described.catalogue.ice, ice_address, described.advertised, slot,
                         options.relay_handover.relay, true, now);
  if (!ice) return std::unexpected(std::move(ice.error()));
  // Version 1 has to match the sdp_version stored below, from which next_sdp_version would give 2
  // for the next description.
  sdp::SessionDescription offer =
      write_offer(described, keys, identity.sdp_session_id, 1, *dtls, options.text_address, *ice);

  auto warn = check_keys_in_signalling(described.catalogue, offer, secure);
  if (!warn) return std::unexpected(std::move(warn.error()));
  // Nothing has been stored under a call so far, as the id exists only once the agent has placed
  // it. A failed send therefore leaves no record behind.
  auto placed = send(std::make_shared<const std::string>(offer.to_string()));
  if (!placed) return std::unexpected(engine_errors::signalling(std::move(placed.error())));

  const uint32_t id = *placed;
  keep_call_transport(id, std::move(slot), now);
  EngineCall record;
  record.media_settings = std::move(options.media_settings);
  record.local_description = std::move(offer);
  record.local_is_answer = false;
  record.local_setup = *dtls ? std::optional<std::string>((*dtls)->setup) : std::nullopt;
  record.media_address = media_address;
  record.advertised_address = described.advertised;
  record.text_address = options.text_address;
  record.catalogue = std::move(described.catalogue);
  record.identity = identity;
  record.sdp_version = 1;
  record.ice = std::move(*ice);
  if (*dtls) record.dtls_identity = (*dtls)->identity;
  // The record must be stored before the warning: warn_sdes_in_clear looks the call up and returns
  // silently when it finds none. Storing it also counts the call as a user of the media address.
  set_call(id, std::move(record));
  if (*warn) warn_sdes_in_clear(id, now);
  return id;
}

// --- Answering and ringing ---

std::expected<void, EngineError> Engine::answer_media_defaults(ua::UserAgent& agent, uint32_t call_id,
                                                               const util::SocketAddress& media_address,
                                                               util::Instant now) {
  auto options = options_from_record(*this, call_id);
  if (!options) return std::unexpected(std::move(options.error()));
  return answer_with_media(agent, call_id, media_address, *std::move(options), now);
}

std::expected<void, EngineError> Engine::ring_with_defaults(ua::UserAgent& agent, uint32_t call_id,
                                                            const util::SocketAddress& media_address,
                                                            util::Instant now) {
  auto options = options_from_record(*this, call_id);
  if (!options) return std::unexpected(std::move(options.error()));
  return ring_with_media(agent, call_id, media_address, *std::move(options), now);
}

std::expected<void, EngineError> Engine::answer_with_media(ua::UserAgent& agent, uint32_t call_id,
                                                           const util::SocketAddress& media_address,
                                                           CallMediaOptions options, util::Instant now) {
  adopt_lent_relay(options.relay_handover, media_address);
  const UnusedRelayReturn unused_relay(*this, options.relay_handover);
  EngineCall* record = call(call_id);
  if (record == nullptr) return std::unexpected(engine_errors::no_such_call());
  // The description went out in a provisional response already: a reliable
  // one is agreed, so the 200 carries none; otherwise it carries it again.
  if (record->rung_with_media) {
    if (agent.call_offers_100rel(call_id) || !record->local_description) {
      return agent_outcome(agent.answer(call_id, std::nullopt, now));
    }
    // The stored description is written out unchanged, with the same version and keys, so the far
    // end sees a repeat and not a new offer or answer.
    const std::string again = record->local_description->to_string();
    return agent_outcome(agent.answer(call_id, again, now));
  }

  Described described = describe(options, media_address);
  const uint64_t version = next_sdp_version(record->sdp_version);
  // Points into the record, so the record must not be replaced before write_answer has used it.
  // Null selects the late offer in the choices below.
  const sdp::SessionDescription* offer = record->remote_description ? &*record->remote_description : nullptr;
  if (offer != nullptr) {
    if (auto keying = check_offer_keying(agent, call_id, described.catalogue, *offer, now); !keying) return keying;
  }
  // Without the far end's offer this end offers in the 200 (late offer).
  auto dtls = local_dtls_attributes(described.catalogue, offer, offer != nullptr, std::nullopt, now);
  if (!dtls) return std::unexpected(std::move(dtls.error()));
  CallIceSlot slot = EmptyIceSlot{};
  util::SocketAddress ice_address = media_address;
  auto ice = prepare_ice(call_id, described.catalogue.ice, ice_address, described.advertised, slot,
                         options.relay_handover.relay, offer == nullptr, now);
  if (!ice) return std::unexpected(std::move(ice.error()));
  std::expected<sdp::SessionDescription, EngineError> description;
  // A late offer carries one key per suite for the far end to choose from, while an answer carries
  // a single key at most. Both take the record's session id and the stepped version, so a record
  // at 1 sends 2.
  if (offer == nullptr) {
    description = write_offer(described, offer_keys(*this, described.catalogue), record->identity.sdp_session_id,
                              version, *dtls, options.text_address, *ice);
  } else {
    description = write_answer(*this, described, *offer, *record, version, *dtls, options.text_address, *ice);
  }
  if (!description) return std::unexpected(std::move(description.error()));

  auto warn = check_keys_in_signalling(described.catalogue, *description, agent.call_signalling_secure(call_id));
  if (!warn) return std::unexpected(std::move(warn.error()));
  const std::string text = description->to_string();
  if (auto answered = agent_outcome(agent.answer(call_id, text, now)); !answered) return answered;

  keep_call_transport(call_id, std::move(slot), now);
  if (*warn) warn_sdes_in_clear(call_id, now);
  store_description(*call(call_id), std::move(described), std::move(*description), options, version, *dtls,
                    offer != nullptr, std::move(*ice));
  set_media_address(call_id, media_address);
  return {};
}

std::expected<void, EngineError> Engine::ring_with_media(ua::UserAgent& agent, uint32_t call_id,
                                                         const util::SocketAddress& media_address,
                                                         CallMediaOptions options, util::Instant now) {
  adopt_lent_relay(options.relay_handover, media_address);
  const UnusedRelayReturn unused_relay(*this, options.relay_handover);
  EngineCall* record = call(call_id);
  if (record == nullptr) return std::unexpected(engine_errors::no_such_call());
  // Early media may be described once per call: a second ring, or one after the agent already
  // holds a local description, is refused with an error built from the call's present state. This
  // comes before the keying check, so such a refusal does not reject the call.
  if (record->rung_with_media || agent.call_has_local_sdp(call_id)) {
    return std::unexpected(
        engine_errors::signalling(ua::agent_errors::wrong_state(static_cast<ua::CallState>(agent.call_state(call_id)))));
  }
  // Ringing can only answer. Without an offer it is refused, whereas answer_with_media would make
  // a late offer.
  if (!record->remote_description) return std::unexpected(engine_errors::no_description());
  const sdp::SessionDescription& offer = *record->remote_description;

  Described described = describe(options, media_address);
  if (auto keying = check_offer_keying(agent, call_id, described.catalogue, offer, now); !keying) return keying;
  auto dtls = local_dtls_attributes(described.catalogue, &offer, true, std::nullopt, now);
  if (!dtls) return std::unexpected(std::move(dtls.error()));
  CallIceSlot slot = EmptyIceSlot{};
  util::SocketAddress ice_address = media_address;
  auto ice = prepare_ice(call_id, described.catalogue.ice, ice_address, described.advertised, slot,
                         options.relay_handover.relay, false, now);
  if (!ice) return std::unexpected(std::move(ice.error()));
  // The record's version is used as it stands, where answer_with_media steps it on. The 200 that
  // follows a ring repeats this description or carries none, so the number does not move between
  // them.
  const uint64_t version = record->sdp_version;
  auto description = write_answer(*this, described, offer, *record, version, *dtls, options.text_address, *ice);
  if (!description) return std::unexpected(std::move(description.error()));

  auto warn = check_keys_in_signalling(described.catalogue, *description, agent.call_signalling_secure(call_id));
  if (!warn) return std::unexpected(std::move(warn.error()));
  const std::string text = description->to_string();
  if (auto rung = agent_outcome(agent.ring(call_id, text, now)); !rung) return rung;

  keep_call_transport(call_id, std::move(slot), now);
  if (*warn) warn_sdes_in_clear(call_id, now);
  record = call(call_id);
  store_description(*record, std::move(described), std::move(*description), options, version, *dtls, true,
                    std::move(*ice));
  // Set only after the agent accepted the response. From here answer_with_media takes its short
  // branch and another ring is refused.
  record->rung_with_media = true;
  set_media_address(call_id, media_address);
  // Must come last: it finds the call by id alone, so both descriptions and the media address have
  // to be in the record already. The offer was there before and store_description added the
  // answer, which completes the pair ahead of the 200.
  apply_agreed_description(call_id, now);
  return {};
}

// --- What the paths share ---

void Engine::keep_call_transport(uint32_t call, CallIceSlot slot, util::Instant now) {
  if (auto* unused = std::get_if<ReturnRelaySlot>(&slot)) {
    release_unused_relay(call, std::move(unused->relay), now);
    return;
  }
  // An empty slot leaves nothing to keep.
  if (std::holds_alternative<EmptyIceSlot>(slot)) return;
  // The relay must be noted before the slot is moved, since pending points into it. An agent
  // without live relays clears the call's entry, so that one from an earlier set-up does not
  // linger; with several, the first is kept. Other kinds of slot pass straight on to
  // keep_ice_slot.
  if (const auto* pending = std::get_if<PendingIceAgent>(&slot); pending && pending->agent) {
    auto relays = pending->agent->live_relays();
    if (relays.empty()) {
      call_relays_.erase(call);
    } else {
      call_relays_[call] = std::move(relays.front());
    }
  }
  keep_ice_slot(call, std::move(slot), now);
}

void Engine::warn_sdes_in_clear(uint32_t call_id, util::Instant now) {
  EngineCall* record = call(call_id);
  // One warning per call: a later description sent in the clear finds the flag set. The flag is
  // raised even when no logger is attached.
  if (record == nullptr || record->sdes_warned) return;
  record->sdes_warned = true;
  if (logger_) log_sdes_in_clear(*logger_, call_id, now);
}

// Only the kind counts: SDES with new keys is index 1 against 1 and gives false, SDES to DTLS-SRTP
// is 1 against 2 and gives true.
bool Engine::keying_kind_changes(uint32_t call_id, const sdp::SessionDescription& local,
                                 const sdp::SessionDescription& remote) {
  const std::optional<size_t> stream = sdp::first_audio_stream(local, remote);
  if (!stream) return false;
  // Every undecided case gives false: no common audio stream, an unreadable or unsettled pair, no
  // session of the expected kind, or nothing agreed yet. True therefore means that both keyings
  // were known and differ in kind.
  auto settled = sdp::read_answered_media(local, remote, *stream);
  if (!settled || !*settled) return false;
  auto found = media_.find(call_id);
  if (found == media_.end()) return false;
  auto* session = dynamic_cast<CallMediaSession*>(found->second.get());
  if (session == nullptr) return false;
  // The hold must be taken and found usable before agreed_stream is read. It lasts until the
  // return, so the comparison below still runs under it.
  EngineHold hold(*session);
  if (!hold.usable() || !session->agreed_stream()) return false;
  // The alternatives of the keying are its kinds: none, SDES, DTLS-SRTP.
  return session->agreed_stream()->keying.index() != (*settled)->keying.index();
}

// --- Processor buffers ---

uint64_t render_delay_samples(util::Duration render_delay, uint32_t rate) {
  // The bound is tested by division before multiplying, so the product never wraps; the max with 1
  // keeps a rate of 0 from dividing by zero and yields 0 samples. A delay of 20 ms at 8000 Hz is
  // 20000 times 8000, or 160000000, and gives 160 samples.
  const uint64_t micros = render_delay.as_micros();
  const uint64_t product =
      micros > std::numeric_limits<uint64_t>::max() / std::max<uint64_t>(rate, 1) ? std::numeric_limits<uint64_t>::max()
                                                                                  : micros * rate;
  // Division comes after the multiplication, so short delays keep their fraction: 125 microseconds
  // at 8000 Hz make 1000000 and give 1 sample, 124 give 0. A saturated product gives
  // 18446744073709.
  return product / 1000000;
}

ProcessorSlot processor_buffers(std::unique_ptr<FrameProcessor> processor, media::CodecKind codec,
                                size_t frame_samples, util::Duration render_delay) {
  // One decode rate serves both the slot and the delay, so the buffers and the delay are counted
  // in the same samples; a different rate for either would put them out of step.
  const uint32_t rate = codec_decode_rate(codec);
  return processor_slot(std::move(processor), rate, frame_samples, render_delay_samples(render_delay, rate));
}

}  // namespace tavrin::engine
