// The application's connections as the stack learns of them:
// tavrin_stack_transport_bind (a number now stands for a socket or a
// connection, or transport 0 moved), tavrin_stack_stream_closed and the two
// transport-failure exports. Closes and failures become "transport failed"
// events at the next poll.
#include <string>

#include "ffi/config_common.hpp"
#include "ffi/frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/records_versioned.hpp"
#include "ffi/stack_nat_access.hpp"
#include "ffi/stack_transports.hpp"
#include "tavrin.h"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

std::string_view protocol_name(uint32_t protocol) {
  std::optional<sip::TransportProtocol> known = transport_from_number(protocol);
  return known ? sip::transport_name(*known) : std::string_view("?");
}

// The protocol a bind speaks, settled against what the number spoke before.
Read<uint32_t> settle_protocol(const StackState& state, uint32_t transport, uint32_t protocol) {
  if (protocol > TAVRIN_TRANSPORT_WSS) {
    return invalid_argument(util::format("{} is not a transport this library speaks", {protocol}));
  }
  auto known = state.poll.transport_protocols.find(transport);
  if (known == state.poll.transport_protocols.end()) {
    if (protocol == 0) {
      return invalid_argument(util::format(
          "transport {} is not one this stack has yet, and opening one needs a protocol to speak", {transport}));
    }
    return protocol;
  }
  if (protocol == 0 || protocol == known->second) return known->second;
  return invalid_argument(util::format("transport {} already speaks {}, and this call named {}; a transport does not "
                                       "change protocol underneath the timers it was opened with",
                                       {transport, protocol_name(known->second), protocol_name(protocol)}));
}

uint32_t transport_bind(uint64_t handle, uint32_t transport, uint32_t protocol, const char* local, size_t local_len,
                        const char* remote, size_t remote_len, uint64_t now_ms, uint32_t* out_transport) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(local_address, read_socket_address_arg("local", local, local_len));
    std::optional<util::SocketAddress> far;
    if (remote_len != 0) {
      TAVRIN_TRY_READ(read, read_socket_address_arg("remote", remote, remote_len));
      far = *read;
    }
    return stack_frame({handle, now_ms}, [&](StackCall& call) -> Outcome {
      TAVRIN_TRY_READ(settled, settle_protocol(call.state, transport, protocol));
      if (far && *settled == TAVRIN_TRANSPORT_UDP) {
        return invalid_argument("remote names one far end and UDP has many");
      }
      if (call.state.user_agent == nullptr) {
        return refuse(TavrinStatus::WrongState, "this stack has no user agent to bind a transport for");
      }
      endpoint::input::Bound bound{*local_address, far, transport, *transport_from_number(*settled)};
      auto pumped = call.state.user_agent->pump_input(bound, call.now);
      if (!pumped) return std::unexpected(input_error_status(pumped.error()));
      call.state.poll.transport_protocols.try_emplace(transport, *settled);
      if (transport == TAVRIN_TRANSPORT_MAIN) call.state.main_local = *local_address;
      // A UDP signalling socket stays mapped by the NAT prober while bound.
      if (nat::StackNatBlock* block = nat_block(call.state)) {
        block->track_signalling_socket(transport, *transport_from_number(*settled), *local_address, call.now);
      }
      if (out_transport != nullptr) *out_transport = transport;
      return {};
    });
  });
}

uint32_t stream_closed(uint64_t handle, uint32_t transport, uint64_t now_ms) {
  return run_export([&]() -> Outcome {
    return stack_frame({handle, now_ms}, [&](StackCall& call) -> Outcome {
      TAVRIN_TRY(check_stack_transport(call.state, transport));
      if (call.state.user_agent != nullptr) {
        auto pumped = call.state.user_agent->pump_input(endpoint::input::Closed{transport}, call.now);
        if (!pumped) return std::unexpected(input_error_status(pumped.error()));
      }
      auto protocol = call.state.poll.transport_protocols.find(transport);
      call.state.poll.transport_failures.push_back(
          {transport, protocol != call.state.poll.transport_protocols.end() ? protocol->second : 0,
           TAVRIN_TRANSPORT_ERROR_CLOSED, TAVRIN_TLS_FAILURE_NONE, std::string()});
      note_closed_transport(call.state, transport);
      return {};
    });
  });
}

Outcome check_transport_error(uint32_t error) {
  if (error > TAVRIN_TRANSPORT_ERROR_CLOSED) {
    return invalid_argument(util::format("{} is not a transport error this library names", {error}));
  }
  return {};
}

uint32_t transport_failed(uint64_t handle, uint32_t transport, uint32_t error, uint64_t now_ms) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY(check_transport_error(error));
    return stack_frame({handle, now_ms}, [&](StackCall& call) -> Outcome {
      return stack_transport_failed(call.state, transport, error, TAVRIN_TLS_FAILURE_NONE, std::string(), call.now);
    });
  });
}

uint32_t transport_failed_with(uint64_t handle, const tavrin_transport_failure_t* failure, uint64_t now_ms) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(read, read_input(failure));
    const tavrin_transport_failure_t& f = *read;
    TAVRIN_TRY(check_transport_error(f.error));
    if (f.tls > TAVRIN_TLS_FAILURE_HANDSHAKE) {
      return invalid_argument(util::format("{} is not a TLS failure this library names", {f.tls}));
    }
    if (f.detail_len > TAVRIN_TRANSPORT_DETAIL_BYTES) {
      return invalid_argument(
          util::format("detail is {} bytes, and a transport failure's is at most 1024", {f.detail_len}));
    }
    TAVRIN_TRY_READ(detail, read_text_arg("detail", f.detail, f.detail_len));
    std::string owned = *detail ? std::string(**detail) : std::string();
    return stack_frame({handle, now_ms}, [&](StackCall& call) -> Outcome {
      if (f.tls != TAVRIN_TLS_FAILURE_NONE) {
        auto known = call.state.poll.transport_protocols.find(f.transport);
        if (known != call.state.poll.transport_protocols.end() && known->second != TAVRIN_TRANSPORT_TLS &&
            known->second != TAVRIN_TRANSPORT_WSS) {
          return invalid_argument(util::format("transport {} speaks {}, and a TLS reason is for one that speaks TLS",
                                               {f.transport, protocol_name(known->second)}));
        }
      }
      return stack_transport_failed(call.state, f.transport, f.error, f.tls, std::move(owned), call.now);
    });
  });
}

}  // namespace

}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_transport_bind(tavrin_handle_t stack, uint32_t transport,
                                                              uint32_t protocol, const char* local, size_t local_len,
                                                              const char* remote, size_t remote_len, uint64_t now_ms,
                                                              uint32_t* out_transport) {
  return tavrin::ffi::transport_bind(stack, transport, protocol, local, local_len, remote, remote_len, now_ms,
                                     out_transport);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_stream_closed(tavrin_handle_t stack, uint32_t transport,
                                                             uint64_t now_ms) {
  return tavrin::ffi::stream_closed(stack, transport, now_ms);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_transport_failed(tavrin_handle_t stack, uint32_t transport,
                                                                uint32_t error, uint64_t now_ms) {
  return tavrin::ffi::transport_failed(stack, transport, error, now_ms);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_transport_failed_with(tavrin_handle_t stack,
                                                                     const tavrin_transport_failure_t* failure,
                                                                     uint64_t now_ms) {
  return tavrin::ffi::transport_failed_with(stack, failure, now_ms);
}
