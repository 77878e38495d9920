// The stack's transports at the interface: whether a number names one,
// what the endpoint's input errors answer, and the failure of a transport
// the application reports (the agent told, a report queued for the poll).
#pragma once

#include <cstdint>
#include <string>

#include "core/endpoint/transport_input.hpp"
#include "ffi/status.hpp"
#include "util/time.hpp"

namespace tavrin::ffi {

struct StackState;

// Transport 0 or a number tavrin_stack_transport_bind added.
Outcome check_stack_transport(const StackState& state, uint32_t transport);

// "no such transport" is a retired transport (status 9); every other input
// error is status 1 with its own sentence.
Refusal input_error_status(const endpoint::InputError& error);

// A TavrinTransportError number (0 to 5) as the endpoint's failure kind.
endpoint::TransportFailure transport_failure_kind(uint32_t error);

// The body of both transport-failure exports.
Outcome stack_transport_failed(StackState& state, uint32_t transport, uint32_t error, uint32_t tls,
                               std::string detail, util::Instant now);

// The application reported the connection under `transport` closed or
// failed: the next poll forgets the number (never the main transport's).
void note_closed_transport(StackState& state, uint32_t transport);

// Run by the poll once its events are made: every number noted closed that
// no transport is bound under again leaves the stack's transport map and the
// agent forgets what it kept for it. The work is one look-up per number.
void forget_closed_transports(StackState& state);

}  // namespace tavrin::ffi
