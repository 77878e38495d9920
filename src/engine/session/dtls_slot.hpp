// DtlsSlot: one DTLS-SRTP association of a call's media session, from its
// first flight to its keys. It holds the DTLS session, this end's role, the
// outcome (the SRTP keys or the failure, decided once), whether the media
// session has acted on it, the 123-second deadline for the handshake, the
// datagrams waiting to be sent, what it was started with (identity, the far
// end's fingerprints, the profiles offered) and its own generator, from which
// its randoms and keys come and the seed of the association a fresh
// ClientHello starts.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/endpoint/seeded_rng.hpp"
#include "dtls/certificate.hpp"
#include "dtls/dtls_session.hpp"
#include "dtls/fingerprint.hpp"
#include "dtls/srtp_keying.hpp"
#include "engine/engine_error.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

// How long a handshake may run before it counts as failed.
inline constexpr util::Duration kDtlsHandshakeLimit = util::Duration::from_secs(123);

struct DtlsSlot {
  DtlsSlot(dtls::DtlsSession session, bool is_server, util::Instant deadline,
           std::shared_ptr<const dtls::DtlsIdentity> identity,
           std::vector<dtls::CertificateFingerprint> fingerprints, std::vector<uint16_t> profiles,
           endpoint::SeededRng rng)
      : session(std::move(session)), is_server(is_server), deadline(deadline), identity(std::move(identity)),
        fingerprints(std::move(fingerprints)), profiles(std::move(profiles)), rng(std::move(rng)) {}

  dtls::DtlsSession session;
  bool is_server = false;
  // Set once: the keys, or DtlsHandshake, DtlsClosed or DtlsProfile.
  std::optional<std::expected<dtls::DtlsSrtpKeys, EngineError>> outcome;
  // The media session has acted on the outcome.
  bool taken = false;
  util::Instant deadline;
  std::deque<std::vector<uint8_t>> transmits;
  std::shared_ptr<const dtls::DtlsIdentity> identity;
  std::vector<dtls::CertificateFingerprint> fingerprints;
  std::vector<uint16_t> profiles;
  endpoint::SeededRng rng;

  bool outcome_set() const { return outcome.has_value(); }
};

// An association: the DTLS configuration (the identity's certificate and
// key, the role, the profiles, 1 s first retransmission doubling to 60 s, 6
// retransmissions), the handshake's randoms and keys drawn from `rng` (which
// the slot keeps), the client's first flight queued, the deadline 123 s
// from now. DtlsHandshake when any step refuses.
std::expected<std::unique_ptr<DtlsSlot>, EngineError> start_dtls(
    std::shared_ptr<const dtls::DtlsIdentity> identity, std::vector<dtls::CertificateFingerprint> fingerprints,
    bool is_server, std::vector<uint16_t> profiles, endpoint::SeededRng rng, util::Instant now);

// Moves the session's datagrams into the slot's queue, and decides the
// outcome from the first Connected (keys of profiles 1, 2, 7 and 8, else
// DtlsProfile), Failed (DtlsHandshake) or Closed (DtlsClosed) event.
void poll_dtls(DtlsSlot& slot);

// The retransmission timer, then the deadline: a handshake still running at
// it fails with DtlsHandshake; then poll_dtls.
void dtls_timeout(DtlsSlot& slot, util::Instant now);

// When the slot's session next wants the timer: its retransmission, or the
// deadline while the outcome is open.
std::optional<util::Instant> dtls_next_timer(const DtlsSlot& slot);

// A fresh ClientHello: a handshake record of epoch 0 whose first message is
// a ClientHello with message_seq 0.
bool is_fresh_client_hello(std::span<const uint8_t> datagram);

// The generator of an association: seeded with one block of `source`,
// counter 0.
endpoint::SeededRng association_rng(endpoint::SeededRng& source);

}  // namespace tavrin::engine
