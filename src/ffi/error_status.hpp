// The two tables that turn the user agent's and the engine's errors into
// interface statuses; the error's sentence becomes the last-error text.
#pragma once

#include <expected>

#include "ffi/status.hpp"

namespace tavrin::ua {
struct AgentError;
}
namespace tavrin::engine {
struct EngineError;
}

namespace tavrin::ffi {

TavrinStatus agent_error_code(const ua::AgentError& error);
TavrinStatus engine_error_code(const engine::EngineError& error);

Refusal agent_error_status(const ua::AgentError& error);
Refusal engine_error_status(const engine::EngineError& error);

// An agent operation's result as an export's outcome.
Outcome agent_outcome(const std::expected<void, ua::AgentError>& done);
// An engine operation's result the same way.
Outcome engine_outcome(const std::expected<void, engine::EngineError>& done);

}  // namespace tavrin::ffi
