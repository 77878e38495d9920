// Fuzz target for the TURN client: a scenario read from the input drives one
// client through allocation, challenges, answers of a hostile server (any
// class, any attributes, with or without the right integrity), raw
// datagrams, ChannelData, stream bytes, permissions, channels, data and
// timers. After every step: the state only moves forward (Idle, Allocating,
// Allocated, Closed); the lists keep their bounds (one permission per peer
// IP, one channel per peer transport address with a number in 0x4000 to
// 0x4FFF used once, withdrawn peers once each, at most 8 transaction ids);
// a Closed client holds no permission, channel or transaction; relayed data
// lies within the message and comes from a peer the client asked for; and
// what wrap_data writes parses back to the peer and payload it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "fuzz_script.hpp"
#include "nat/stun_credentials.hpp"
#include "nat/stun_writer.hpp"
#include "nat/turn_client.hpp"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const util::SocketAddress kPeers[] = {
    *util::SocketAddress::parse("192.0.2.10:4000"), *util::SocketAddress::parse("192.0.2.10:4001"),
    *util::SocketAddress::parse("192.0.2.11:5000"), *util::SocketAddress::parse("[2001:db8::1]:6000"),
};

bool asked(const util::IpAddress& ip) {
  for (const auto& peer : kPeers) {
    if (peer.ip == ip) return true;
  }
  return false;
}

void check_invariants(const nat::TurnClient& client) {
  std::set<std::vector<uint8_t>> ips;
  for (const auto& p : client.permissions()) {
    check(asked(p.peer));
    check(ips.insert(std::vector<uint8_t>(p.peer.octets(), p.peer.octets() + p.peer.size())).second);
  }
  std::set<uint16_t> numbers;
  for (size_t i = 0; i < client.channels().size(); ++i) {
    const auto& c = client.channels()[i];
    check(c.number >= 0x4000 && c.number <= 0x4FFF && numbers.insert(c.number).second);
    for (size_t j = 0; j < i; ++j) check(!(client.channels()[j].peer == c.peer));
  }
  for (size_t i = 0; i < client.withdrawn_peers().size(); ++i) {
    for (size_t j = 0; j < i; ++j) check(!(client.withdrawn_peers()[j] == client.withdrawn_peers()[i]));
  }
  check(client.transaction_ids_wanted() <= 8);
  if (client.state() == nat::TurnClientState::Closed) {
    check(client.permissions().empty() && client.channels().empty() && client.released_channels().empty());
    check(client.transactions_in_progress() == 0 && !client.refresh_at());
  }
  check(client.relayed().size() <= 64);
}

void check_received(const nat::TurnReceived& r, std::span<const uint8_t> message) {
  if (r.kind == nat::TurnReceived::Kind::Data) {
    check(r.data.start <= r.data.end && r.data.end <= message.size());
    check(asked(r.data.peer.ip));
  }
  if (r.kind == nat::TurnReceived::Kind::Icmp) check(asked(r.data.peer.ip));
}

struct Driver {
  fuzz::Script script;
  nat::TurnClient client;
  uint32_t next_id = 1;
  uint64_t now_ms = 0;
  std::vector<uint8_t> last_request;

  util::Instant now() const { return util::Instant::from_offset(util::Duration::from_millis(now_ms)); }

  void top_up() {
    while (client.transaction_ids_wanted() > 0) {
      const uint32_t n = next_id++;
      client.supply_transaction_id({0, 1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                    static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
  }

  void take_transmits() {
    while (auto bytes = client.pop_transmit()) {
      // Requests the client sends are well-formed STUN.
      check(nat::StunMessage::parse_exact(*bytes).has_value());
      last_request = std::move(*bytes);
    }
    while (auto event = client.pop_event()) {
      if (const auto* e = std::get_if<nat::turn_events::PermissionCreated>(&*event)) check(asked(e->peer));
      if (const auto* e = std::get_if<nat::turn_events::ChannelBound>(&*event)) check(asked(e->peer.ip));
    }
  }

  // An answer to the last request the client sent, of a class, with
  // attributes and integrity the script chooses.
  std::vector<uint8_t> answer() {
    const auto request = nat::StunMessage::parse_exact(last_request);
    if (!request) return {};
    const uint8_t how = script.byte();
    const auto answer_class = (how & 1) ? nat::StunClass::ErrorResponse : nat::StunClass::SuccessResponse;
    const uint16_t method = (how & 2) ? static_cast<uint16_t>(script.byte() & 0x0F) : request->method();
    nat::StunWriter w(answer_class, method, request->transaction_id());
    if (answer_class == nat::StunClass::ErrorResponse) {
      static constexpr uint16_t kCodes[] = {401, 438, 400, 403, 437, 440, 300, 508, 420, 441, 599};
      (void)w.add_error_code(kCodes[script.byte() % std::size(kCodes)], "x");
    }
    for (uint8_t count = script.byte() % 6; count > 0; --count) {
      static constexpr uint16_t kTypes[] = {nat::stun_attr::XorRelayedAddress, nat::stun_attr::XorMappedAddress,
                                            nat::stun_attr::Lifetime, nat::stun_attr::Realm, nat::stun_attr::Nonce,
                                            nat::stun_attr::PasswordAlgorithms, nat::stun_attr::AlternateServer,
                                            nat::stun_attr::AddressErrorCode, nat::stun_attr::XorPeerAddress};
      const uint8_t pick = script.byte();
      const uint16_t type = pick < 200 ? kTypes[pick % std::size(kTypes)] : static_cast<uint16_t>(script.byte() << 8 | pick);
      if (type == nat::stun_attr::XorRelayedAddress || type == nat::stun_attr::XorMappedAddress ||
          type == nat::stun_attr::XorPeerAddress) {
        const auto& peer = kPeers[script.byte() % std::size(kPeers)];
        (void)w.add_xor_address(type, peer);
      } else {
        const std::string value = script.take(script.byte() % 24);
        (void)w.add_attribute(type, std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
      }
    }
    if (how & 4) {
      // Integrity under the key the client would hold for realm "r".
      const auto key = nat::stun_long_term_key("u", "r", std::span(reinterpret_cast<const uint8_t*>("p"), 1), how & 8);
      if (how & 16) {
        (void)w.add_message_integrity_sha256(key.bytes());
      } else {
        (void)w.add_message_integrity(key.bytes());
      }
    }
    if (how & 32) (void)w.add_fingerprint();
    return std::move(w).take();
  }

  void step() {
    top_up();
    const uint8_t op = script.byte() % 14;
    const auto& peer = kPeers[script.byte() % std::size(kPeers)];
    switch (op) {
      case 0: (void)client.allocate(now()); break;
      case 1:
      case 2: {
        const auto bytes = answer();
        check_received(client.receive(bytes, now()), bytes);
        break;
      }
      case 3: {
        const std::string raw = script.take(script.byte());
        const std::span bytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
        check_received(client.receive(bytes, now()), bytes);
        if (const auto data = client.unwrap_datagram(bytes)) {
          check(data->end <= bytes.size() && asked(data->peer.ip));
        }
        break;
      }
      case 4: now_ms += uint64_t{script.byte()} * 97; client.handle_timeout(now()); break;
      case 5: now_ms += uint64_t{script.byte()} * 60'000; client.handle_timeout(now()); break;
      case 6: client.add_permission(peer.ip, now()); break;
      case 7: (void)client.channel_for(peer, now()); break;
      case 8: client.forget_peer(peer.ip, now()); break;
      case 9: {
        const std::string text = script.take(script.byte());
        const std::vector<uint8_t> payload(text.begin(), text.end());
        std::vector<uint8_t> out{0xEE};
        const auto written = client.wrap_data(peer, payload, out);
        if (!written) {
          check(out.size() == 1);
          break;
        }
        check(out.size() == 1 + *written);
        const std::span<const uint8_t> message = std::span<const uint8_t>(out).subspan(1);
        if (message[0] >= 0x40) {
          check((static_cast<size_t>(message[2]) << 8 | message[3]) == payload.size());
          check(std::equal(payload.begin(), payload.end(), message.begin() + 4));
        } else {
          const auto send = nat::StunMessage::parse_exact(message);
          check(send && send->method() == nat::stun_method::Send && !send->has_integrity());
          check(send->xor_addresses(nat::stun_attr::XorPeerAddress) == std::vector<util::SocketAddress>{peer});
          const auto data = send->attribute(nat::stun_attr::Data);
          check(data && std::equal(data->begin(), data->end(), payload.begin(), payload.end()));
        }
        break;
      }
      case 10: (void)client.release(now()); break;
      case 11: {
        const std::string raw = script.take(script.byte());
        client.push_stream_bytes(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
        for (int i = 0; i < 8; ++i) {
          const auto received = client.receive_stream(now());
          if (!received || !*received) break;
          check_received(**received, client.stream_frame());
        }
        break;
      }
      case 12: client.connection_lost(); break;
      case 13: (void)client.next_deadline(); break;
    }
    take_transmits();
    check_invariants(client);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Script script{std::span<const uint8_t>(data, size)};
  const uint8_t setup = script.byte();
  nat::TurnClientConfig config;
  if (setup & 1) config.credentials = nat::TurnCredentials{"u", util::SecretBuffer(std::string_view("p"))};
  config.over_stream = (setup & 2) != 0;
  config.fingerprint = (setup & 4) == 0;
  Driver driver{script, nat::TurnClient(std::move(config)), 1, 0, {}};
  auto rank = [](nat::TurnClientState s) { return static_cast<int>(s); };
  int last = rank(driver.client.state());
  for (int steps = 0; steps < 200 && !driver.script.done(); ++steps) {
    driver.step();
    const int now = rank(driver.client.state());
    check(now >= last);
    last = now;
  }
  return 0;
}
