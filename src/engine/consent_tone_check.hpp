// The bounds of a recording consent tone, checked the same way wherever a
// tone is set: by the engine for a call, and by a call's media session.
#pragma once

#include <expected>

#include "engine/engine_error.hpp"
#include "engine/session/session_outputs.hpp"

namespace tavrin::engine {

// In this order, the first failing test refusing with ConsentTone and its
// sentence: a frequency of 300 to 3400 Hz, a level of -40 to -3 dBm0, a
// length of 50 ms to 2 s (both included), an interval longer than the
// length and at most 600 s.
std::expected<void, EngineError> check_consent_tone(const ConsentToneSettings& tone);

}  // namespace tavrin::engine
