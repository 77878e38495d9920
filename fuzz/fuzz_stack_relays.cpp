// Fuzz target for the stack's relays and NAT prober: a scenario read from
// the input maps and forgets media sockets, answers their Allocates,
// Refreshes and Binding requests (any class, attributes and integrity, from
// the right server or another address), feeds raw datagrams and stream bytes,
// hands relays to calls that permit peers and takes them back, and runs the
// timers. After every step: both event queues hold at most 256 events; every
// message goes to a server of the engines' own (the relays' server, the
// server a handed-back relay was made on, a listed STUN server) from a socket
// the scenario named; a relay that is waiting is held; the prober's mapped
// state agrees with its table; and no prober deadline is left due after its
// timer step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/endpoint/seeded_rng.hpp"
#include "engine/nat/nat_prober.hpp"
#include "engine/nat/stack_relays.hpp"
#include "fuzz_script.hpp"
#include "nat/stun_credentials.hpp"
#include "nat/stun_writer.hpp"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const util::SocketAddress kTurn = *util::SocketAddress::parse("192.0.2.50:3478");
const util::SocketAddress kOtherTurn = *util::SocketAddress::parse("192.0.2.51:3478");
const util::SocketAddress kStun[] = {*util::SocketAddress::parse("192.0.2.1:3478"),
                                     *util::SocketAddress::parse("192.0.2.2:3478"),
                                     *util::SocketAddress::parse("[2001:db8::53]:3478")};
const util::SocketAddress kSockets[] = {
    *util::SocketAddress::parse("10.0.0.1:4000"), *util::SocketAddress::parse("10.0.0.1:4002"),
    *util::SocketAddress::parse("10.0.0.2:4000"), *util::SocketAddress::parse("[2001:db8::1]:4000")};
const util::SocketAddress kPeers[] = {*util::SocketAddress::parse("198.51.100.20:7000"),
                                      *util::SocketAddress::parse("198.51.100.21:7000")};
const util::SocketAddress kMapped[] = {*util::SocketAddress::parse("203.0.113.9:6002"),
                                       *util::SocketAddress::parse("203.0.113.9:6004"),
                                       *util::SocketAddress::parse("[2001:db8::99]:6002")};

bool named_socket(const util::SocketAddress& socket) {
  for (const auto& s : kSockets) {
    if (s == socket) return true;
  }
  return false;
}

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

endpoint::SeededRng::Seed seed_of(uint8_t first) {
  endpoint::SeededRng::Seed seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(first * 31 + i);
  return seed;
}

struct Driver {
  explicit Driver(std::span<const uint8_t> input) : script{input} {}
  fuzz::Script script;
  bool over_stream = script.byte() & 1;
  endpoint::SeededRng engine_rng{seed_of(1), false};
  engine::StackRelays relays{kTurn, "u", bytes_of("p"), over_stream, seed_of(2)};
  engine::NatProber prober{kStun[0], engine_rng};
  std::vector<engine::RelayHandOver> handed{};
  // The last message sent from each socket, to the TURN server and to a STUN server.
  std::vector<uint8_t> last_turn[4];
  std::vector<uint8_t> last_stun[4];
  uint64_t now_ms = 0;

  util::Instant now() const { return util::Instant::from_offset(util::Duration::from_millis(now_ms)); }

  size_t index_of(const util::SocketAddress& socket) const {
    for (size_t i = 0; i < std::size(kSockets); ++i) {
      if (kSockets[i] == socket) return i;
    }
    return 0;
  }

  void take_output() {
    while (auto transmit = relays.pop_transmit()) {
      check(named_socket(transmit->source));
      check(transmit->destination == kTurn || transmit->destination == kOtherTurn);
      check(nat::StunMessage::parse_exact(transmit->payload).has_value());
      last_turn[index_of(transmit->source)] = std::move(transmit->payload);
    }
    while (auto datagram = prober.pop_outgoing()) {
      check(named_socket(datagram->source));
      bool listed = false;
      for (const auto& server : prober.servers()) listed = listed || server.address == datagram->destination;
      check(listed && datagram->destination.ip.family() == datagram->source.ip.family());
      check(datagram->bytes.size() == 28);
      last_stun[index_of(datagram->source)] = std::move(datagram->bytes);
    }
  }

  void check_state() {
    check(relays.queued_events() <= engine::kRelayEventLimit);
    check(prober.queued_events() <= engine::kProberEventLimit);
    for (const auto& socket : kSockets) {
      if (relays.relay_waiting(socket)) check(relays.holds_relay(socket));
      const auto state = prober.mapping_state(socket);
      const engine::ProberEntry* entry = prober.entry(socket);
      check(state.has_value() == (entry != nullptr));
      if (entry) check((state->kind == nat::MappingState::Kind::Mapped) == entry->mapped.has_value());
    }
  }

  // An answer to `request` of a class, with attributes and integrity the
  // script chooses; the raw script bytes when there is no request.
  std::vector<uint8_t> answer(const std::vector<uint8_t>& request) {
    const auto parsed = nat::StunMessage::parse_exact(request);
    const uint8_t how = script.byte();
    if (!parsed || (how & 0xC0) == 0xC0) {
      const std::string raw = script.take(script.byte());
      return {raw.begin(), raw.end()};
    }
    nat::StunTransactionId id = parsed->transaction_id();
    if (how & 0x40) id[11] ^= script.byte() | 1;
    const auto answer_class = (how & 1) ? nat::StunClass::ErrorResponse : nat::StunClass::SuccessResponse;
    const uint16_t method = (how & 2) ? static_cast<uint16_t>(script.byte() & 0x0F) : parsed->method();
    nat::StunWriter w(answer_class, method, id);
    if (answer_class == nat::StunClass::ErrorResponse) {
      static constexpr uint16_t kCodes[] = {401, 438, 400, 403, 437, 440, 300, 508, 420, 486};
      const uint16_t code = kCodes[script.byte() % std::size(kCodes)];
      (void)w.add_error_code(code, "x");
      if (code == 401 || code == 438) {
        (void)w.add_attribute(nat::stun_attr::Realm, bytes_of("r"));
        (void)w.add_attribute(nat::stun_attr::Nonce, bytes_of("n" + std::to_string(script.byte() % 3)));
      }
    } else {
      (void)w.add_xor_address(nat::stun_attr::XorRelayedAddress, kMapped[script.byte() % std::size(kMapped)]);
      (void)w.add_xor_address(nat::stun_attr::XorMappedAddress, kMapped[script.byte() % std::size(kMapped)]);
      const uint8_t lifetime[4] = {0, 0, script.byte(), script.byte()};
      (void)w.add_attribute(nat::stun_attr::Lifetime, lifetime);
    }
    if (how & 4) {
      const auto key = nat::stun_long_term_key("u", "r", bytes_of("p"), false);
      (void)w.add_message_integrity(key.bytes());
    }
    if (!(how & 8)) (void)w.add_fingerprint();
    return std::move(w).take();
  }

  void step() {
    const uint8_t op = script.byte() % 16;
    const size_t i = script.byte() % std::size(kSockets);
    const util::SocketAddress& socket = kSockets[i];
    switch (op) {
      case 0: relays.start_allocation(socket, now()); break;
      case 1: {
        const auto bytes = answer(last_turn[i]);
        const bool from_server = (script.byte() & 7) != 0;
        (void)relays.receive_datagram(socket, from_server ? kTurn : kStun[0], bytes, now());
        break;
      }
      case 2: {
        const auto bytes = answer(last_turn[i]);
        const size_t cut = script.byte() % (bytes.size() + 1);
        const std::span<const uint8_t> all(bytes);
        (void)relays.receive_stream_bytes(socket, all.first(cut), now());
        (void)relays.receive_stream_bytes(socket, all.subspan(cut), now());
        break;
      }
      case 3: relays.on_stream_closed_for_socket(socket, now()); break;
      case 4: now_ms += uint64_t{script.byte()} * 97; break;
      case 5: now_ms += uint64_t{script.byte()} * 10'000; break;
      case 6: relays.forget_socket(socket, now()); break;
      case 7:
        if (auto relay = relays.hand_over(socket)) {
          // The call permits a peer before it is done with the relay.
          const auto& peer = kPeers[script.byte() % std::size(kPeers)];
          if (script.byte() & 1) (void)relay->client.channel_for(peer, now());
          while (relay->client.pop_transmit()) {
          }
          if (script.byte() & 1) relay->server = kOtherTurn;
          handed.push_back(std::move(*relay));
        }
        break;
      case 8:
        if (!handed.empty()) {
          const size_t which = script.byte() % handed.size();
          engine::RelayHandOver relay = std::move(handed[which]);
          handed.erase(handed.begin() + static_cast<std::ptrdiff_t>(which));
          relays.take_back(std::move(relay), now());
        }
        break;
      case 9: prober.add_socket(socket, script.byte() & 1, now()); break;
      case 10: {
        const auto bytes = answer(last_stun[i]);
        (void)prober.receive_datagram(socket, kStun[script.byte() % std::size(kStun)], bytes, now());
        break;
      }
      case 11: prober.forget_socket(socket); break;
      case 12: prober.rebind(socket, now()); break;
      case 13: prober.push_server_if_new(kStun[script.byte() % std::size(kStun)]); break;
      case 14:
        for (uint8_t n = script.byte(); n > 0; --n) {
          (void)relays.pop_event();
          (void)prober.pop_event();
        }
        break;
      case 15: {
        const std::string raw = script.take(script.byte());
        (void)relays.receive_stream_bytes(socket, bytes_of(raw), now());
        (void)relays.receive_datagram(socket, kTurn, bytes_of(raw), now());
        (void)prober.receive_datagram(socket, kStun[0], bytes_of(raw), now());
        break;
      }
    }
    relays.handle_timeouts(now());
    prober.handle_timeouts(now());
    if (const auto next = prober.earliest_deadline()) check(*next > now());
    take_output();
    check_state();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Driver driver(std::span(data, size));
  for (int steps = 0; steps < 400 && !driver.script.done(); ++steps) driver.step();
  return 0;
}
