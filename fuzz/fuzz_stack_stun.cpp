// Fuzz target for a stack's NAT block through the C interface: a stack with
// a STUN server and a TURN server (over UDP or TCP, as the first byte says)
// and a call whose ICE-lite responder waits on one of the media sockets. A
// scenario read from the input maps and unmaps sockets, hands in datagrams
// (raw, or answers built from what the stack last sent) and TURN stream
// bytes, reports connections opened and closed, polls and drains both
// output queues (sometimes into a buffer too small), and moves the clock.
// After every step: each refusal has a known status and a text; the media
// queue holds at most one Binding request per socket; the relay queue, the
// prober's events and the held requests stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "ffi/stack.hpp"
#include "ffi/stack_nat_access.hpp"
#include "fuzz_script.hpp"
#include "nat/ice_lite.hpp"
#include "nat/stun_message.hpp"
#include "nat/stun_writer.hpp"
#include "tavrin.h"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const char* const kSockets[] = {"127.0.0.1:40000", "127.0.0.1:40002", "127.0.0.1:5070", "[::1]:40000"};
const char* const kSources[] = {"192.0.2.1:3478", "192.0.2.50:3478", "198.51.100.7:5000", "[2001:db8::9]:1"};
constexpr size_t kSocketCount = 4;
constexpr size_t kRelayOutBound = 1 << 14;

void on_event(const tavrin_event_t*, void*) {}

std::string last_error() {
  char text[1024];
  size_t len = 0;
  if (tavrin_last_error_message(text, sizeof text, &len) != TAVRIN_STATUS_OK) return {};
  return std::string(text, std::min(len, sizeof text));
}

// A refusal names what went wrong; only the statuses these exports give.
void check_status(uint32_t status) {
  if (status == TAVRIN_STATUS_OK) return;
  check(status == TAVRIN_STATUS_INVALID_ARGUMENT || status == TAVRIN_STATUS_WRONG_STATE ||
        status == TAVRIN_STATUS_STREAM_BROKEN || status == TAVRIN_STATUS_BUFFER_TOO_SMALL);
  check(!last_error().empty());
}

struct Driver {
  explicit Driver(std::span<const uint8_t> input) : script{input} {}
  fuzz::Script script;
  tavrin_handle_t stack = TAVRIN_HANDLE_NONE;
  uint64_t now_ms = 0;
  std::vector<uint8_t> last_sent;  // the last item either poll handed out
  std::string last_from;           // where it went

  bool create() {
    const bool tcp = script.byte() & 1;
    static const uint8_t entropy[32] = {1}, media_seed[32] = {2};
    tavrin_stack_config_t c{};
    c.size = sizeof c;
    c.event_callback = on_event;
    c.transport = TAVRIN_TRANSPORT_UDP;
    c.bind_address = kSockets[2];
    c.bind_address_len = std::strlen(kSockets[2]);
    c.entropy = entropy;
    c.entropy_len = 32;
    c.media_seed = media_seed;
    c.media_seed_len = 32;
    c.nat = TAVRIN_NAT_STUN;
    c.stun_server = kSources[0];
    c.stun_server_len = std::strlen(kSources[0]);
    c.turn_server = kSources[1];
    c.turn_server_len = std::strlen(kSources[1]);
    c.turn_username = "u";
    c.turn_username_len = 1;
    c.turn_password = "p";
    c.turn_password_len = 1;
    c.turn_transport = tcp ? TAVRIN_TRANSPORT_TCP : TAVRIN_TRANSPORT_UDP;
    if (tavrin_stack_create(&c, &stack) != TAVRIN_STATUS_OK) return false;
    // A call answered on the first media socket, its ICE-lite responder
    // waiting for its media.
    with_state([](ffi::StackState& state) {
      engine::EngineCall record;
      record.media_address = *util::SocketAddress::parse(kSockets[0]);
      state.engine->set_call(3, std::move(record));
      state.engine->keep_call_transport(3, engine::LiteIceSlot{std::make_unique<nat::IceLite>("lite", "pw", 5)},
                                        state.creation);
    });
    return true;
  }

  template <typename F>
  void with_state(F f) {
    auto held = ffi::stack_registry().resolve(stack);
    check(held.has_value());
    check((*held)->try_lock());
    f((*held)->state());
    (*held)->unlock(false);
  }

  void check_bounds() {
    with_state([](ffi::StackState& state) {
      nat::StackNatBlock* block = ffi::nat_block(state);
      check(block != nullptr);
      check(block->queued_media_stun() <= kSocketCount);
      check(block->queued_relay_out() <= kRelayOutBound);
      check(block->prober() == nullptr || block->prober()->queued_events() <= engine::kProberEventLimit);
      check(block->relays() == nullptr || block->relays()->queued_events() <= engine::kRelayEventLimit);
      for (const char* socket : kSockets) {
        check(state.engine->held_stun().held(*util::SocketAddress::parse(socket)) <= engine::kHeldStunPerSocket);
      }
    });
  }

  // A STUN answer to what the stack last sent: success or error, with the
  // sent transaction id, and a mapped address.
  std::vector<uint8_t> answer() {
    const auto parsed = nat::StunMessage::parse(last_sent);
    nat::StunTransactionId id{};
    uint16_t method = nat::stun_method::Binding;
    if (parsed) {
      id = parsed->transaction_id();
      method = parsed->method();
    }
    const uint8_t shape = script.byte();
    nat::StunWriter writer((shape & 1) ? nat::StunClass::ErrorResponse : nat::StunClass::SuccessResponse, method, id);
    if (shape & 1) {
      (void)writer.add_error_code(shape & 2 ? 401 : 438, "x");
      (void)writer.add_attribute(nat::stun_attr::Realm, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("r"), 1));
      (void)writer.add_attribute(nat::stun_attr::Nonce, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("n"), 1));
    } else {
      (void)writer.add_xor_address(nat::stun_attr::XorMappedAddress,
                                   *util::SocketAddress::parse(shape & 4 ? "203.0.113.9:6002" : "203.0.113.9:6004"));
      if (shape & 8) {
        (void)writer.add_xor_address(nat::stun_attr::XorRelayedAddress,
                                     *util::SocketAddress::parse("198.51.100.7:50000"));
      }
    }
    return std::move(writer).take();
  }

  void drain(bool stun) {
    for (int i = 0; i < 64; ++i) {
      std::vector<uint8_t> buffer(script.byte() == 0xff ? 4 : 2048);
      char destination[TAVRIN_ADDRESS_BYTES];
      tavrin_transmit_t t{};
      t.size = sizeof t;
      t.data = buffer.data();
      t.capacity = buffer.size();
      t.destination = destination;
      t.destination_capacity = sizeof destination;
      const uint32_t status = stun ? tavrin_stack_poll_stun(stack, &t) : tavrin_stack_poll_transmit(stack, &t);
      check_status(status);
      if (status != TAVRIN_STATUS_OK || t.len == 0) return;
      last_sent.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(t.len));
      last_from.assign(destination, t.destination_len);
    }
  }

  void step() {
    const uint8_t op = script.byte();
    const char* socket = kSockets[script.byte() % kSocketCount];
    const char* source = kSources[script.byte() % kSocketCount];
    const size_t socket_len = std::strlen(socket);
    switch (op % 11) {
      case 0: check_status(tavrin_stack_nat_map(stack, socket, socket_len, now_ms)); break;
      case 1: check_status(tavrin_stack_nat_unmap(stack, socket, socket_len, now_ms)); break;
      case 2: {
        const std::string raw = script.take(script.byte());
        check_status(tavrin_stack_receive_stun(stack, reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), source,
                                               std::strlen(source), socket, socket_len, now_ms));
        break;
      }
      case 3: {
        const std::vector<uint8_t> bytes = answer();
        const char* from = last_from.empty() ? source : last_from.c_str();
        check_status(tavrin_stack_receive_stun(stack, bytes.data(), bytes.size(), from, std::strlen(from), socket,
                                               socket_len, now_ms));
        break;
      }
      case 4: check_status(tavrin_stack_turn_connected(stack, socket, socket_len, now_ms)); break;
      case 5: {
        const std::string raw = script.take(script.byte());
        check_status(tavrin_stack_turn_receive(stack, reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), socket,
                                               socket_len, now_ms));
        break;
      }
      case 6: {
        // An answer framed for the connection: a STUN message is its own frame.
        const std::vector<uint8_t> bytes = answer();
        check_status(tavrin_stack_turn_receive(stack, bytes.data(), bytes.size(), socket, socket_len, now_ms));
        break;
      }
      case 7: check_status(tavrin_stack_turn_closed(stack, socket, socket_len, now_ms)); break;
      case 8: {
        const std::vector<uint8_t> bytes = answer();
        check_status(tavrin_stack_receive_datagram(stack, 0, bytes.data(), bytes.size(), source, std::strlen(source),
                                                   nullptr, 0, now_ms));
        break;
      }
      case 9: check_status(tavrin_stack_poll(stack, now_ms, nullptr)); break;
      case 10: drain(script.byte() & 1); break;
    }
    now_ms += script.byte() * 97u;
    check_bounds();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Driver driver({data, size});
  if (!driver.create()) std::abort();
  for (int steps = 0; steps < 256 && !driver.script.done(); ++steps) driver.step();
  tavrin_stack_destroy(driver.stack);
  return 0;
}
