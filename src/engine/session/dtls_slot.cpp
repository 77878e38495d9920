// One DTLS-SRTP association of a media session: starting it, draining it
// into its transmit queue and outcome, its timer and deadline.
#include "engine/session/dtls_slot.hpp"

#include <variant>

#include "dtls/dtls_config.hpp"
#include "engine/engine_errors.hpp"
#include "util/secret.hpp"

namespace tavrin::engine {

endpoint::SeededRng association_rng(endpoint::SeededRng& source) {
  endpoint::SeededRng::Block block = source.next_block();
  endpoint::SeededRng rng(block, false);
  util::wipe(block.data(), block.size());
  return rng;
}

std::expected<std::unique_ptr<DtlsSlot>, EngineError> start_dtls(
    std::shared_ptr<const dtls::DtlsIdentity> identity, std::vector<dtls::CertificateFingerprint> fingerprints,
    bool is_server, std::vector<uint16_t> profiles, endpoint::SeededRng rng, util::Instant now) {
  if (!identity) return std::unexpected(engine_errors::dtls_handshake());
  auto key = crypto::P256PrivateKey::from_scalar(identity->key.scalar());
  if (!key) return std::unexpected(engine_errors::dtls_handshake());
  dtls::DtlsConfig config(is_server ? dtls::DtlsRole::Server : dtls::DtlsRole::Client, std::move(*key),
                          identity->certificate, fingerprints);
  config.srtp_profiles = profiles;
  config.initial_timeout = util::Duration::from_secs(1);
  config.max_timeout = util::Duration::from_secs(60);
  config.max_retransmissions = 6;
  auto valid = dtls::DtlsConfig::validate(std::move(config));
  if (!valid) return std::unexpected(engine_errors::dtls_handshake());
  // The random, then the ephemeral key's candidates, then (as server) the
  // cookie secret, all from the association's own generator.
  auto handshake = dtls::make_dtls_handshake(*valid, rng);
  if (!handshake) return std::unexpected(engine_errors::dtls_handshake());
  const auto deadline = now.checked_add(kDtlsHandshakeLimit);
  if (!deadline) return std::unexpected(engine_errors::dtls_handshake());
  dtls::DtlsSession session(std::move(*valid), std::move(*handshake));
  if (!is_server && !session.connect(now)) return std::unexpected(engine_errors::dtls_handshake());
  auto slot = std::make_unique<DtlsSlot>(std::move(session), is_server, *deadline, std::move(identity),
                                         std::move(fingerprints), std::move(profiles), std::move(rng));
  poll_dtls(*slot);
  return slot;
}

void poll_dtls(DtlsSlot& slot) {
  while (auto datagram = slot.session.poll_transmit()) slot.transmits.push_back(std::move(*datagram));
  while (auto event = slot.session.poll_event()) {
    if (slot.outcome_set()) continue;
    if (const auto* connected = std::get_if<dtls::DtlsConnected>(&*event)) {
      if (auto keys = dtls::dtls_srtp_keys(*connected)) {
        slot.outcome.emplace(std::move(*keys));
      } else {
        slot.outcome.emplace(std::unexpected(engine_errors::dtls_profile()));
      }
    } else if (std::holds_alternative<dtls::DtlsFailure>(*event)) {
      slot.outcome.emplace(std::unexpected(engine_errors::dtls_handshake()));
    } else if (std::holds_alternative<dtls::DtlsClosed>(*event)) {
      slot.outcome.emplace(std::unexpected(engine_errors::dtls_closed()));
    }
  }
}

void dtls_timeout(DtlsSlot& slot, util::Instant now) {
  slot.session.handle_timeout(now);
  if (now >= slot.deadline && !slot.outcome_set() && slot.session.state() == dtls::DtlsState::Handshaking) {
    slot.outcome.emplace(std::unexpected(engine_errors::dtls_handshake()));
  }
  poll_dtls(slot);
}

std::optional<util::Instant> dtls_next_timer(const DtlsSlot& slot) {
  std::optional<util::Instant> next = slot.session.deadline();
  if (!slot.outcome_set() && slot.session.state() == dtls::DtlsState::Handshaking &&
      (!next || slot.deadline < *next)) {
    next = slot.deadline;
  }
  return next;
}

bool is_fresh_client_hello(std::span<const uint8_t> datagram) {
  return datagram.size() >= 19 && datagram[0] == 22 && datagram[3] == 0 && datagram[4] == 0 && datagram[13] == 1 &&
         datagram[17] == 0 && datagram[18] == 0;
}

}  // namespace tavrin::engine
