// What arrived on the application's sockets: tavrin_stack_receive_datagram
// (a UDP datagram of a signalling socket), tavrin_stack_receive_stream (bytes
// read from a bound connection) and tavrin_stack_receive_stun (a datagram the
// application recognised as STUN). The stack's TURN relays and NAT prober
// see each datagram first; what they leave feeds the agent (which runs its
// event loop) or, for STUN, the calls on the socket. What follows comes out
// of the next poll.
#include <string>

#include "diag/sip_trace.hpp"
#include "engine/engine.hpp"
#include "ffi/config_common.hpp"
#include "ffi/frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/stack_nat_access.hpp"
#include "ffi/stack_transports.hpp"
#include "tavrin.h"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

// The largest 16-bit length. It also caps one stream read, so an application holding more must
// hand it over in pieces. The refusal in check_data spells the number out and has to change with
// it.
constexpr size_t kLargestDatagram = 65535;

// A null pointer is refused first, whatever the length. An empty input is refused too, so a length
// of 0 or 65536 fails while 1 and 65535 pass. `what` is the noun the refusal uses.
Outcome check_data(const uint8_t* data, size_t length, std::string_view what) {
  if (data == nullptr) return invalid_argument("data is null");
  if (length == 0 || length > kLargestDatagram) {
    return invalid_argument(util::format("data says it is {} bytes, and a {} is 1 to 65535", {length, what}));
  }
  return {};
}

// Having no agent is a state of the stack, not a bad argument, hence WrongState. receive_stun does
// not ask for an agent, so STUN can be taken without one.
Read<ua::UserAgent*> stack_agent(StackState& state) {
  if (state.user_agent == nullptr) {
    return refuse(TavrinStatus::WrongState, "this stack has no user agent to hand the input to");
  }
  return state.user_agent;
}

// Borrows the bytes without copying; the view must not be kept past the export call.
std::string_view text_of(const uint8_t* data, size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

uint32_t receive_datagram(uint64_t handle, uint32_t transport, const uint8_t* data, size_t length, const char* from,
                          size_t from_len, const char* to, size_t to_len, uint64_t now_ms) {
  return run_export([&]() -> Outcome {
    // What can be judged without the stack is checked before the frame is entered, so a bad buffer
    // or address is refused without touching the stack.
    TAVRIN_TRY(check_data(data, length, "datagram"));
    TAVRIN_TRY_READ(sender, read_socket_address_arg("from", from, from_len));
    std::optional<util::SocketAddress> local;
    // An empty `to` is allowed and left open here, because its default belongs to the stack's
    // state and can be read only inside the frame.
    if (to_len != 0) {
      TAVRIN_TRY_READ(read, read_socket_address_arg("to", to, to_len));
      local = *read;
    }
    return stack_frame({handle, now_ms}, [&](StackCall& call) -> Outcome {
      // Checked before the relays and prober see the bytes, so a refused transport consumes
      // nothing.
      TAVRIN_TRY(check_stack_transport(call.state, transport));
      TAVRIN_TRY_READ(agent, stack_agent(call.state));
      std::string_view bytes = text_of(data, length);
      const util::SocketAddress socket = local.value_or(call.state.main_local);
      // The stack's relays and NAT prober see every datagram first.
      if (nat::StackNatBlock* block = nat_block(call.state);
          block != nullptr && block->receive_datagram(socket, *sender, {data, length}, call.now)) {
        // The block took the datagram, so it is neither logged as signalling nor passed to the
        // agent.
        return {};
      }
      // Logged before the pump, so a datagram the agent goes on to refuse is in the trace as well.
      diag::stack_log_line(call.stack.logger(), false, *sender, bytes, call.now);
      endpoint::input::Datagram input{*sender, socket, bytes, transport};
      auto pumped = (*agent)->pump_input(input, call.now);
      if (!pumped) return std::unexpected(input_error_status(pumped.error()));
      return {};
    });
  });
}

// Takes no addresses, since the transport id alone names the connection. The NAT block is not
// consulted; the bytes go straight to the agent.
uint32_t receive_stream(uint64_t handle, uint32_t transport, const uint8_t* data, size_t length, uint64_t now_ms) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY(check_data(data, length, "read"));
    return stack_frame({handle, now_ms}, [&](StackCall& call) -> Outcome {
      TAVRIN_TRY(check_stack_transport(call.state, transport));
      TAVRIN_TRY_READ(agent, stack_agent(call.state));
      endpoint::Endpoint& endpoint = (*agent)->endpoint();
      diag::Logger& logger = call.stack.logger();
      // Set anew for each read and ahead of the pump, so that capturing follows the logger's
      // present setting.
      endpoint.set_trace_capture(logger.enabled(5));
      // The result is held and not examined yet: messages captured before an error must still be
      // traced, and an early return would leave them untaken.
      auto pumped = (*agent)->pump_input(endpoint::input::Stream{text_of(data, length), transport}, call.now);
      // Whole messages, never raw chunks of the stream, reach the trace.
      for (const endpoint::CapturedMessage& message : endpoint.take_trace()) {
        // Port 0 marks a message without a usable sender address, so it goes to the log call that
        // takes none.
        if (message.from.port != 0) {
          diag::stack_log_line(logger, false, message.from, message.bytes, call.now);
        } else {
          diag::stack_stream_line(logger, false, message.bytes, call.now);
        }
      }
      if (!pumped) {
        const endpoint::InputError& error = pumped.error();
        // Malformed input is reported twice: queued among the poll's transport failures and
        // returned as this call's status. Other errors are only returned.
        if (error.kind() == endpoint::InputError::Malformed) {
          // Looked up with find, which adds no entry for an unknown transport; the failure then
          // carries protocol 0.
          auto protocol = call.state.poll.transport_protocols.find(transport);
          call.state.poll.transport_failures.push_back(
              {transport, protocol != call.state.poll.transport_protocols.end() ? protocol->second : 0, 0, 0,
               "the stream carried something no message starts with: " + error.framing_error().text()});
        }
        return std::unexpected(input_error_status(error));
      }
      return {};
    });
  });
}

// The stack's relays and prober first, then the calls on the socket.
uint32_t receive_stun(uint64_t handle, const uint8_t* data, size_t length, const char* from, size_t from_len,
                      const char* to, size_t to_len, uint64_t now_ms) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY(check_data(data, length, "datagram"));
    TAVRIN_TRY_READ(sender, read_socket_address_arg("from", from, from_len));
    // Unlike receive_datagram, this does not fall back to main_local.
    if (to_len == 0) {
      return invalid_argument("to names the socket the datagram arrived on, and a media socket has no default");
    }
    TAVRIN_TRY_READ(local, read_socket_address_arg("to", to, to_len));
    return stack_frame({handle, now_ms}, [&](StackCall& call) -> Outcome {
      const std::span<const uint8_t> bytes(data, length);
      nat::StackNatBlock* block = nat_block(call.state);
      // Remembered because it decides two things: whether the block is offered the datagram, and
      // which refusal is given if nobody takes it.
      const bool prober = block != nullptr && block->has_prober();
      if (prober && block->receive_datagram(*local, *sender, bytes, call.now)) return {};
      // A stack without an engine skips this step. Since the calls are asked even when there is no
      // prober, their STUN does not depend on one.
      if (call.state.engine && call.state.engine->receive_stun(*local, *sender, bytes, call.now)) return {};
      // Nobody took the datagram. Without a prober that is WrongState; with one, the datagram
      // itself is at fault and the refusal below names both addresses.
      if (!prober) return refuse(TavrinStatus::WrongState, nat::kNoStunText);
      return invalid_argument(util::format("not an answer from the STUN or TURN server this stack asks, for a socket "
                                           "it asked about, nor anything the call on that socket takes: from {}, on "
                                           "{}",
                                           {sender->to_string(), local->to_string()}));
    });
  });
}

}  // namespace

}  // namespace tavrin::ffi

// `to` may be empty, which stands for the stack's main local address; `from` is always parsed.
extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_receive_datagram(tavrin_handle_t stack, uint32_t transport,
                                                                const uint8_t* data, size_t data_len,
                                                                const char* from, size_t from_len, const char* to,
                                                                size_t to_len, uint64_t now_ms) {
  return tavrin::ffi::receive_datagram(stack, transport, data, data_len, from, from_len, to, to_len, now_ms);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_receive_stream(tavrin_handle_t stack, uint32_t transport,
                                                              const uint8_t* data, size_t data_len, uint64_t now_ms) {
  return tavrin::ffi::receive_stream(stack, transport, data, data_len, now_ms);
}

// Takes no transport id: the datagram is matched by its two addresses alone, so `to` must be
// given.
extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_receive_stun(tavrin_handle_t stack, const uint8_t* data,
                                                            size_t data_len, const char* from, size_t from_len,
                                                            const char* to, size_t to_len, uint64_t now_ms) {
  return tavrin::ffi::receive_stun(stack, data, data_len, from, from_len, to, to_len, now_ms);
}
