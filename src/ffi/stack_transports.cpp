// Transport numbers, input errors and reported transport failures.
#include "ffi/stack_transports.hpp"

#include "ffi/config_common.hpp"
#include "ffi/stack.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ffi {

Outcome check_stack_transport(const StackState& state, uint32_t transport) {
  return check_transport_number(transport,
                                [&](uint32_t number) { return state.poll.transport_protocols.contains(number); });
}

Refusal input_error_status(const endpoint::InputError& error) {
  if (error.kind() == endpoint::InputError::NoSuchTransport) {
    return Refusal{TavrinStatus::WrongState,
                   "this stack's transport has been retired, and nothing arrives on it until "
                   "tavrin_stack_transport_bind brings one back"};
  }
  return Refusal{TavrinStatus::InvalidArgument, error.text()};
}

endpoint::TransportFailure transport_failure_kind(uint32_t error) {
  // Interface values 1 to 5 are the endpoint's kinds 0 to 4; 0 is "other".
  return error == 0 ? endpoint::TransportFailure::Other : static_cast<endpoint::TransportFailure>(error - 1);
}

Outcome stack_transport_failed(StackState& state, uint32_t transport, uint32_t error, uint32_t tls,
                               std::string detail, util::Instant now) {
  ua::UserAgent* agent = state.user_agent;
  auto known = state.poll.transport_protocols.find(transport);
  if (known != state.poll.transport_protocols.end()) {
    if (agent != nullptr) {
      auto pumped = agent->pump_input(endpoint::input::Failed{transport, transport_failure_kind(error)}, now);
      if (!pumped) return std::unexpected(input_error_status(pumped.error()));
      // Requests too large for a datagram that waited for this stream end now.
      if (agent->any_request_waiting() && !agent->endpoint().transport_info(transport)) {
        agent->stream_transport_failed(now);
      }
    }
    state.poll.transport_failures.push_back({transport, known->second, error, tls, std::move(detail)});
    note_closed_transport(state, transport);
    return {};
  }
  // A number never bound: accepted while the agent waits for a stream
  // transport (the answer to a "transport wanted" that cannot be met).
  if (agent != nullptr && (agent->any_request_waiting() || agent->awaiting_stream())) {
    if (agent->any_request_waiting()) agent->stream_transport_failed(now);
    state.poll.transport_failures.push_back({transport, 0, error, tls, std::move(detail)});
    return {};
  }
  return check_stack_transport(state, transport);
}

void note_closed_transport(StackState& state, uint32_t transport) {
  if (transport != TAVRIN_TRANSPORT_MAIN) state.poll.closed_transports.push_back(transport);
}

void forget_closed_transports(StackState& state) {
  for (uint32_t transport : state.poll.closed_transports) {
    if (state.user_agent != nullptr) {
      // Bound again since it closed: the number stands for the new connection.
      if (state.user_agent->endpoint().transport_info(transport)) continue;
      state.user_agent->forget_transport(transport);
    }
    state.poll.transport_protocols.erase(transport);
  }
  state.poll.closed_transports.clear();
}

}  // namespace tavrin::ffi
