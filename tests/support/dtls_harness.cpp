// DTLS identities, sessions and the virtual link of the session tests.
#include "support/dtls_harness.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/endpoint/seeded_rng.hpp"
#include "dtls/fingerprint.hpp"

namespace tavrin::test {

dtls::DtlsIdentity dtls_test_identity(uint8_t fill) {
  endpoint::SeededRng::Seed seed{};
  seed.fill(fill);
  endpoint::SeededRng media(seed, true);
  auto identity = dtls::make_dtls_identity(media, kDtlsTestNow);
  if (!identity) throw std::runtime_error("no DTLS identity");
  return std::move(*identity);
}

dtls::DtlsConfig dtls_test_config(dtls::DtlsRole role, const dtls::DtlsIdentity& identity,
                                  std::span<const uint8_t> peer_certificate,
                                  const std::function<void(dtls::DtlsConfig&)>& edit) {
  auto key = crypto::P256PrivateKey::from_scalar(identity.key.scalar());
  dtls::DtlsConfig config(role, std::move(*key), identity.certificate, {dtls::fingerprint_sha256(peer_certificate)});
  if (edit) edit(config);
  auto valid = dtls::DtlsConfig::validate(std::move(config));
  if (!valid) throw std::runtime_error("DTLS test configuration refused");
  return std::move(*valid);
}

dtls::DtlsSession dtls_test_session(dtls::DtlsConfig config, uint8_t seed_fill) {
  endpoint::SeededRng::Seed seed{};
  seed.fill(seed_fill);
  endpoint::SeededRng rng(seed, false);
  auto handshake = dtls::make_dtls_handshake(config, rng);
  if (!handshake) throw std::runtime_error("no DTLS handshake state");
  return dtls::DtlsSession(std::move(config), std::move(*handshake));
}

util::Instant at_millis(uint64_t ms) { return util::Instant::from_offset(util::Duration::from_millis(ms)); }

DtlsLinkRun run_dtls_link(dtls::DtlsSession& client, dtls::DtlsSession& server,
                          const std::function<LinkFate(const LinkDatagram&)>& fate, uint64_t delay_ms,
                          uint64_t limit_ms) {
  DtlsLinkRun run;
  struct InFlight {
    bool to_server;
    std::vector<uint8_t> bytes;
  };
  std::multimap<util::Instant, InFlight> link;
  size_t counts[2] = {0, 0};
  util::Instant now = at_millis(0);
  if (client.role() == dtls::DtlsRole::Client && client.state() == dtls::DtlsState::Handshaking) {
    EXPECT_TRUE(client.connect(now).has_value());
  }
  auto drain = [&](dtls::DtlsSession& session, bool from_client) {
    while (auto datagram = session.poll_transmit()) {
      LinkDatagram sent{from_client, counts[from_client ? 0 : 1]++, now, &*datagram};
      const LinkFate decided = fate ? fate(sent) : LinkFate{};
      sent.bytes = nullptr;
      run.sent.push_back(sent);
      if (decided.drop) continue;
      for (unsigned copy = 0; copy < decided.copies; ++copy) {
        link.emplace(now.saturating_add(util::Duration::from_millis(delay_ms + decided.extra_delay_ms)),
                     InFlight{from_client, *datagram});
      }
    }
    while (auto event = session.poll_event()) (from_client ? run.client_events : run.server_events).push_back(std::move(*event));
  };
  const util::Instant limit = at_millis(limit_ms);
  for (;;) {
    drain(client, true);
    drain(server, false);
    std::optional<util::Instant> next;
    auto consider = [&](std::optional<util::Instant> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    if (!link.empty()) consider(link.begin()->first);
    consider(client.deadline());
    consider(server.deadline());
    if (!next || *next > limit) break;
    now = std::max(now, *next);
    while (!link.empty() && link.begin()->first <= now) {
      InFlight item = std::move(link.begin()->second);
      link.erase(link.begin());
      (item.to_server ? server : client).handle_datagram(item.bytes, now);
      drain(client, true);
      drain(server, false);
    }
    client.handle_timeout(now);
    server.handle_timeout(now);
  }
  run.end = now;
  return run;
}

const dtls::DtlsConnected* connected_event(const std::vector<dtls::DtlsEvent>& events) {
  for (const auto& event : events) {
    if (const auto* connected = std::get_if<dtls::DtlsConnected>(&event)) return connected;
  }
  return nullptr;
}

const dtls::DtlsFailure* failure_event(const std::vector<dtls::DtlsEvent>& events) {
  for (const auto& event : events) {
    if (const auto* failure = std::get_if<dtls::DtlsFailure>(&event)) return failure;
  }
  return nullptr;
}

}  // namespace tavrin::test
