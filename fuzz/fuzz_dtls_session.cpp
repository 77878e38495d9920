// Fuzz target for whole DTLS sessions. The first byte picks the setup: which
// role is under test, whether the server asks for a cookie, small datagrams,
// and whether the peer is one of our own sessions whose datagrams the rest of
// the input alters (dropped, duplicated, a byte changed, cut short, replaced)
// or whether the input itself is the peer's datagrams and timer steps.
// Properties: no datagram is longer than the limit; a session ends at most
// once and says nothing after its end; Connected comes at most once, with
// keys of a configured profile; and when both ends connect their keys agree.
//
// With 0xD in the first byte's upper half the ends are two associations of a call's
// media session (DtlsSlot), and the input puts random datagrams between the
// valid flights of the two and moves time on: a slot's outcome is decided at
// most once, it holds keys only when its handshake completed, and those keys
// are the ones the other end derived when it completed too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "core/endpoint/seeded_rng.hpp"
#include "dtls/certificate.hpp"
#include "dtls/dtls_session.hpp"
#include "engine/session/dtls_slot.hpp"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const dtls::DtlsIdentity& identity(uint8_t fill) {
  static std::vector<std::unique_ptr<dtls::DtlsIdentity>> made(256);
  if (!made[fill]) {
    endpoint::SeededRng::Seed seed{};
    seed.fill(fill);
    endpoint::SeededRng media(seed, true);
    made[fill] = std::make_unique<dtls::DtlsIdentity>(*dtls::make_dtls_identity(media, 1797379200));
  }
  return *made[fill];
}

dtls::DtlsSession make_session(dtls::DtlsRole role, bool cookie, size_t max_datagram) {
  const auto& own = identity(role == dtls::DtlsRole::Client ? 1 : 2);
  const auto& peer = identity(role == dtls::DtlsRole::Client ? 2 : 1);
  dtls::DtlsConfig config(role, *crypto::P256PrivateKey::from_scalar(own.key.scalar()), own.certificate,
                          {dtls::fingerprint_sha256(peer.certificate)});
  config.require_cookie = cookie;
  config.max_datagram = max_datagram;
  auto valid = dtls::DtlsConfig::validate(std::move(config));
  check(valid.has_value());
  endpoint::SeededRng::Seed seed{};
  seed.fill(role == dtls::DtlsRole::Client ? 11 : 12);
  endpoint::SeededRng rng(seed, false);
  auto handshake = dtls::make_dtls_handshake(*valid, rng);
  check(handshake.has_value());
  return dtls::DtlsSession(std::move(*valid), std::move(*handshake));
}

// Watches one session's output.
struct Observer {
  explicit Observer(size_t limit) : max_datagram(limit) {}
  size_t max_datagram;
  bool ended = false;
  std::optional<dtls::DtlsConnected> connected;
  std::deque<std::vector<uint8_t>> out;

  void drain(dtls::DtlsSession& session) {
    const bool was_ended = ended;
    while (auto datagram = session.poll_transmit()) {
      check(datagram->size() <= max_datagram);
      check(!was_ended);
      out.push_back(std::move(*datagram));
    }
    while (auto event = session.poll_event()) {
      check(!was_ended && !ended);
      if (auto* c = std::get_if<dtls::DtlsConnected>(&*event)) {
        check(!connected.has_value());
        check(c->keys.profile == 1 || c->keys.profile == 2 || c->keys.profile == 7 || c->keys.profile == 8);
        check(!c->keys.client_master_key.empty() && !c->keys.server_master_salt.empty());
        connected = std::move(*c);
      } else if (std::holds_alternative<dtls::DtlsFailure>(*event) || std::holds_alternative<dtls::DtlsClosed>(*event)) {
        ended = true;
      }
    }
    if (session.state() == dtls::DtlsState::Failed || session.state() == dtls::DtlsState::Closed) ended = true;
  }
};

struct Input {
  std::span<const uint8_t> rest;
  std::optional<uint8_t> byte() {
    if (rest.empty()) return std::nullopt;
    const uint8_t b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
  std::span<const uint8_t> bytes(size_t n) {
    n = std::min(n, rest.size());
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
};

// What the link does with one datagram of the peer, read from the input.
std::vector<std::vector<uint8_t>> alter(std::vector<uint8_t> datagram, Input& input) {
  const auto op = input.byte();
  if (!op) return {std::move(datagram)};
  switch (*op % 8) {
    case 0:
      return {};
    case 1:
      return {datagram, datagram};
    case 2:
      if (!datagram.empty()) datagram[input.byte().value_or(0) % datagram.size()] ^= input.byte().value_or(1);
      return {std::move(datagram)};
    case 3:
      datagram.resize(datagram.size() * input.byte().value_or(0) / 256);
      return {std::move(datagram)};
    case 4: {
      const auto raw = input.bytes(input.byte().value_or(0));
      return {std::vector<uint8_t>(raw.begin(), raw.end())};
    }
    default:
      return {std::move(datagram)};
  }
}

// Two associations of a call's media session on a link where the input
// slips its own datagrams in between the valid ones.
std::unique_ptr<engine::DtlsSlot> make_slot(bool is_server, uint8_t seed_fill) {
  const auto& own = identity(is_server ? 2 : 1);
  const auto& peer = identity(is_server ? 1 : 2);
  auto shared = std::make_shared<const dtls::DtlsIdentity>(
      dtls::DtlsIdentity{own.certificate, own.fingerprint, *crypto::P256PrivateKey::from_scalar(own.key.scalar()),
                         own.not_after});
  endpoint::SeededRng::Seed seed{};
  seed.fill(seed_fill);
  auto slot = engine::start_dtls(shared, {dtls::fingerprint_sha256(peer.certificate)}, is_server, {8, 7, 1, 2},
                                 endpoint::SeededRng(seed, false), util::Instant::origin());
  check(slot.has_value());
  return std::move(*slot);
}

struct SlotWatch {
  bool was_set = false;
  // The outcome, once set, never changes.
  bool had_keys = false;
  // Called after every poll of the slot, so that the state seen with the
  // outcome is the one it was set in: a session that completed may fail
  // later (a fatal alert from a peer that did not), keeping its keys.
  void look(const engine::DtlsSlot& slot) {
    if (was_set) {
      check(slot.outcome_set() && slot.outcome->has_value() == had_keys);
      return;
    }
    if (!slot.outcome_set()) return;
    was_set = true;
    had_keys = slot.outcome->has_value();
    // Keys only from a completed handshake.
    if (had_keys) check(slot.session.state() == dtls::DtlsState::Connected);
  }
};

void run_slots(Input& input, bool our_server) {
  auto ours = make_slot(our_server, 21);
  auto peer = make_slot(!our_server, 22);
  SlotWatch watch_ours, watch_peer;
  util::Instant now = util::Instant::origin();
  for (int round = 0; round < 64 && !input.rest.empty(); ++round) {
    const uint8_t op = *input.byte();
    if (op & 0x80) {
      // Time moves on, up to 64 s.
      now = now.saturating_add(util::Duration::from_millis(static_cast<uint64_t>(op & 0x3F) * 1000));
      engine::dtls_timeout(*ours, now);
      watch_ours.look(*ours);
      engine::dtls_timeout(*peer, now);
      watch_peer.look(*peer);
    } else if (op & 0x40) {
      // A random datagram for our slot.
      ours->session.handle_datagram(input.bytes((op & 0x3F) != 0 ? static_cast<size_t>(op & 0x3F) * 4 : 13), now);
      engine::poll_dtls(*ours);
      watch_ours.look(*ours);
    }
    // The valid flights both ways; the input may drop or change the peer's.
    while (!peer->transmits.empty()) {
      auto datagram = std::move(peer->transmits.front());
      peer->transmits.pop_front();
      for (const auto& altered : alter(std::move(datagram), input)) {
        ours->session.handle_datagram(altered, now);
        engine::poll_dtls(*ours);
        watch_ours.look(*ours);
      }
    }
    while (!ours->transmits.empty()) {
      peer->session.handle_datagram(ours->transmits.front(), now);
      ours->transmits.pop_front();
      engine::poll_dtls(*peer);
      watch_peer.look(*peer);
    }
  }
  if (watch_ours.had_keys && watch_peer.had_keys) {
    const auto& a = **ours->outcome;
    const auto& b = **peer->outcome;
    check(a.suite == b.suite);
    check(a.send.same_as(b.receive) && a.receive.same_as(b.send));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Input input{std::span<const uint8_t>(data, size)};
  const uint8_t mode = *input.byte();
  if ((mode >> 4) == 0xD) {
    run_slots(input, (mode & 1) != 0);
    return 0;
  }
  const auto role = (mode & 1) ? dtls::DtlsRole::Server : dtls::DtlsRole::Client;
  const bool cookie = (mode & 2) != 0;
  const size_t max_datagram = (mode & 4) ? 200 : 1200;
  const bool with_peer = (mode & 8) != 0;

  dtls::DtlsSession session = make_session(role, cookie, max_datagram);
  Observer watched(max_datagram);
  util::Instant now = util::Instant::origin();
  if (role == dtls::DtlsRole::Client) check(session.connect(now).has_value());
  watched.drain(session);

  if (!with_peer) {
    while (!input.rest.empty()) {
      const uint8_t op = *input.byte();
      if (op & 0x80) {
        now = now.saturating_add(util::Duration::from_millis(static_cast<uint64_t>(op & 0x7F) * 500));
        session.handle_timeout(now);
      } else {
        session.handle_datagram(input.bytes(size_t{op} << 2 | input.byte().value_or(0) % 4), now);
      }
      watched.drain(session);
    }
    return 0;
  }

  const auto peer_role = role == dtls::DtlsRole::Client ? dtls::DtlsRole::Server : dtls::DtlsRole::Client;
  dtls::DtlsSession peer = make_session(peer_role, cookie, 1200);
  Observer peer_watch(1200);
  if (peer_role == dtls::DtlsRole::Client) check(peer.connect(now).has_value());
  peer_watch.drain(peer);
  for (int round = 0; round < 64; ++round) {
    if (watched.out.empty() && peer_watch.out.empty()) {
      now = now.saturating_add(util::Duration::from_secs(1));
      session.handle_timeout(now);
      peer.handle_timeout(now);
    }
    while (!peer_watch.out.empty()) {
      auto datagram = std::move(peer_watch.out.front());
      peer_watch.out.pop_front();
      for (const auto& altered : alter(std::move(datagram), input)) session.handle_datagram(altered, now);
      watched.drain(session);
    }
    while (!watched.out.empty()) {
      auto datagram = std::move(watched.out.front());
      watched.out.pop_front();
      peer.handle_datagram(datagram, now);
      peer_watch.drain(peer);
    }
    if ((watched.ended || watched.connected) && (peer_watch.ended || peer_watch.connected) && input.rest.empty()) break;
  }
  if (watched.connected && peer_watch.connected) {
    check(watched.connected->keys.profile == peer_watch.connected->keys.profile);
    check(watched.connected->keys.client_master_key.equals(peer_watch.connected->keys.client_master_key.view()));
    check(watched.connected->keys.server_master_key.equals(peer_watch.connected->keys.server_master_key.view()));
    check(watched.connected->keys.client_master_salt.equals(peer_watch.connected->keys.client_master_salt.view()));
    check(watched.connected->keys.server_master_salt.equals(peer_watch.connected->keys.server_master_salt.view()));
  }
  return 0;
}
