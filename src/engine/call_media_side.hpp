// CallMediaSide: what the call media sessions do with a call event before it
// leaves the engine: offer/answer, SRTP keying, and starting, changing and
// ending the call's media session. The engine runs it once per agent event,
// under the stack's lock, after counting and logging the event; the media
// sessions install it.
#pragma once

#include <cstdint>
#include <optional>

#include "ua/agent_event.hpp"
#include "util/time.hpp"

namespace tavrin::ua {
class Agent;
}

namespace tavrin::engine {

class Engine;

class CallMediaSide {
 public:
  virtual ~CallMediaSide() = default;
  // Acts on IncomingCall, CallProgress, CallForked, CallConfirmed,
  // SessionChanged, Reoffer, SessionChangeFailed and CallEnded; ignores the rest.
  virtual void handle_call_session_event(Engine& engine, const ua::AgentEvent& event, ua::Agent& agent,
                                         util::Instant now) = 0;
};

// The media side of one agent event: a received DTMF digit becomes the
// call's DigitReceived media event on the engine's own queue; then the call
// media sessions' side, when installed.
void dispatch_agent_event(Engine& engine, CallMediaSide* side, const ua::AgentEvent& event, ua::Agent& agent,
                          util::Instant now);

// The RFC 4733 event code of a DTMF digit: 0-9, * 10, # 11, A-D 12-15 (either
// case); none for anything else.
std::optional<uint8_t> dtmf_event_code(char digit);

}  // namespace tavrin::engine
