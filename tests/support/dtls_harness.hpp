// DTLS test helpers: identities made from a fixed generator, validated
// configurations and sessions of either role, and a virtual link that runs a
// client and a server session against each other on virtual time, with a
// script of lost, duplicated and delayed datagrams.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "dtls/certificate.hpp"
#include "dtls/dtls_session.hpp"

namespace tavrin::test {

inline constexpr uint64_t kDtlsTestNow = 1797379200;  // 2026-12-16 00:00:00 UTC

dtls::DtlsIdentity dtls_test_identity(uint8_t fill);

// A configuration of `role` for `identity` expecting the peer whose
// certificate is `peer_certificate`; `edit` may change it before validation.
dtls::DtlsConfig dtls_test_config(dtls::DtlsRole role, const dtls::DtlsIdentity& identity,
                                  std::span<const uint8_t> peer_certificate,
                                  const std::function<void(dtls::DtlsConfig&)>& edit = {});
// A session of that configuration, its handshake drawn from a generator
// seeded with `seed_fill`.
dtls::DtlsSession dtls_test_session(dtls::DtlsConfig config, uint8_t seed_fill);

util::Instant at_millis(uint64_t ms);

// What the link does with one datagram.
struct LinkFate {
  bool drop = false;
  unsigned copies = 1;          // more than 1 duplicates it
  uint64_t extra_delay_ms = 0;  // beyond the link's own delay; reorders
};

// Which way a datagram travels and its number in that direction (from 0).
struct LinkDatagram {
  bool from_client = true;
  size_t index = 0;
  util::Instant sent;
  const std::vector<uint8_t>* bytes = nullptr;
};

struct DtlsLinkRun {
  std::vector<dtls::DtlsEvent> client_events;
  std::vector<dtls::DtlsEvent> server_events;
  std::vector<LinkDatagram> sent;  // every datagram put on the link (bytes not kept)
  util::Instant end;
};

// Runs client and server (the client connected at time 0) from deadline to
// deadline until nothing is due, or `limit` passes. Every datagram takes
// `delay_ms` plus what `fate` adds.
DtlsLinkRun run_dtls_link(dtls::DtlsSession& client, dtls::DtlsSession& server,
                          const std::function<LinkFate(const LinkDatagram&)>& fate = {}, uint64_t delay_ms = 10,
                          uint64_t limit_ms = 200'000);

const dtls::DtlsConnected* connected_event(const std::vector<dtls::DtlsEvent>& events);
const dtls::DtlsFailure* failure_event(const std::vector<dtls::DtlsEvent>& events);

}  // namespace tavrin::test
