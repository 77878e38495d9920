// The media side of call events.
#include "engine/call_media_side.hpp"

#include "engine/engine.hpp"

namespace tavrin::engine {

std::optional<uint8_t> dtmf_event_code(char digit) {
  if (digit >= '0' && digit <= '9') return static_cast<uint8_t>(digit - '0');
  if (digit == '*') return 10;
  if (digit == '#') return 11;
  if (digit >= 'A' && digit <= 'D') return static_cast<uint8_t>(12 + (digit - 'A'));
  if (digit >= 'a' && digit <= 'd') return static_cast<uint8_t>(12 + (digit - 'a'));
  return std::nullopt;
}

void dispatch_agent_event(Engine& engine, CallMediaSide* side, const ua::AgentEvent& event, ua::Agent& agent,
                          util::Instant now) {
  if (const auto* dtmf = std::get_if<ua::agent_events::DtmfReceived>(&event)) {
    // A digit that is no DTMF event has no media event to become.
    if (std::optional<uint8_t> code = dtmf_event_code(dtmf->digit)) {
      std::optional<util::Duration> held;
      if (dtmf->held_ms) held = util::Duration::from_millis(*dtmf->held_ms);
      engine.queue_media_event(dtmf->call, media_events::DigitReceived{dtmf->digit, *code, held, DigitSource::Info});
    }
  }
  if (side) side->handle_call_session_event(engine, event, agent, now);
}

}  // namespace tavrin::engine
