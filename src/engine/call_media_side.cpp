// The media side of call events.
#include "engine/call_media_side.hpp"

#include "core/sdp/parser.hpp"
#include "core/sip/multipart.hpp"
#include "engine/engine.hpp"
#include "ua/agent.hpp"

namespace tavrin::engine {

// Each agent event passes through dispatch_agent_event in a fixed order: a DTMF digit is mapped to
// its code and queued, the engine updates its own state of the call, and recording_side then
// brings the recordings into line. A recording dialog is itself a call of the agent, so
// recording_side looks up which role an event's call id has before acting on it. The SDP of a
// confirmation comes from answer_description, while a session change carries its SDP as text that
// is parsed in place.
std::optional<uint8_t> dtmf_event_code(char digit) {
  if (digit >= '0' && digit <= '9') return static_cast<uint8_t>(digit - '0');
  if (digit == '*') return 10;
  if (digit == '#') return 11;
  // Both cases share one code: 'C' and 'c' each give 12 + 2 = 14.
  if (digit >= 'A' && digit <= 'D') return static_cast<uint8_t>(12 + (digit - 'A'));
  if (digit >= 'a' && digit <= 'd') return static_cast<uint8_t>(12 + (digit - 'a'));
  return std::nullopt;
}

std::optional<sdp::SessionDescription> answer_description(const sip::RawMessage& response) {
  auto type = response.content_type();
  if (!type) return std::nullopt;
  std::string_view body = response.body();
  std::string_view text = body;
  // Declared outside the block because the part found below points into it, and the text taken
  // from that part is still read by the parse at the end.
  std::optional<sip::Multipart> multipart;
  if (!type->matches("application", "sdp")) {
    auto parsed = sip::parse_multipart_body(*type, body);
    if (!parsed) return std::nullopt;
    multipart = std::move(*parsed);
    const sip::BodyPart* part = sip::BodyPart::find(*multipart, "application", "sdp");
    if (!part) return std::nullopt;
    text = part->body;
  }
  auto description = sdp::sdp_parse_default(text);
  if (!description) return std::nullopt;
  return std::move(*description);
}

namespace {

namespace ae = ua::agent_events;

void recording_side(ServerRecordings& recordings, const ua::AgentEvent& event, ua::Agent& agent, util::Instant now) {
  if (const auto* confirmed = std::get_if<ae::CallConfirmed>(&event)) {
    if (!confirmed->response || !recordings.recorded_call(confirmed->call)) return;
    std::optional<sdp::SessionDescription> answer = answer_description(*confirmed->response);
    // An unreadable answer is passed on as null rather than skipped, so the recording still learns
    // that its dialog was confirmed.
    recordings.apply_answer(confirmed->call, answer ? &*answer : nullptr);
  } else if (const auto* changed = std::get_if<ae::SessionChanged>(&event)) {
    if (std::optional<uint32_t> recorded = recordings.recorded_call(changed->call)) {
      std::optional<sdp::SessionDescription> answer;
      if (changed->remote) {
        if (auto parsed = sdp::sdp_parse_default(*changed->remote)) answer = std::move(*parsed);
      }
      recordings.apply_answer(changed->call, answer ? &*answer : nullptr);
      recordings.send_update(changed->call, agent, now);
      recordings.send_description(*recorded, agent, now);
      return;
    }
    // From here the id is no recording dialog. A call that is not recorded passes through
    // harmlessly, since send_description acts only on recorded calls.
    recordings.send_description(changed->call, agent, now);
    if (std::optional<uint32_t> recording = recordings.for_call(changed->call)) {
      // Held here only gives 1, held there only 2, both 3. Releasing the local side of a double
      // hold therefore changes 3 to 2 and sends an update.
      uint8_t hold = static_cast<uint8_t>((changed->hold.local ? 1 : 0) | (changed->hold.remote ? 2 : 0));
      if (hold != recordings.hold(*recording)) {
        // Set before the update is sent, so that the metadata going out is already marked changed.
        recordings.set_hold(*recording, hold);
        recordings.send_update(*recording, agent, now);
      }
    }
  } else if (const auto* failed = std::get_if<ae::SessionChangeFailed>(&event)) {
    if (std::optional<uint32_t> recorded = recordings.recorded_call(failed->call)) {
      recordings.send_update(failed->call, agent, now);
      recordings.send_description(*recorded, agent, now);
    }
  } else if (const auto* replaced = std::get_if<ae::CallReplaced>(&event)) {
    std::optional<uint32_t> recording = recordings.for_call(replaced->replaced);
    // The move has to come first: the description below is sent under the new call's id, which
    // belongs to no recording until then. A refused move sends nothing.
    if (!recording || !recordings.move_to(*recording, replaced->call, agent)) return;
    recordings.send_update(*recording, agent, now);
    recordings.send_description(replaced->call, agent, now);
  } else if (const auto* ended = std::get_if<ae::CallEnded>(&event)) {
    if (recordings.recorded_call(ended->call)) {
      recordings.remove(ended->call);
    } else if (std::optional<uint32_t> recording = recordings.for_call(ended->call)) {
      // Removed before the hangup, so the CallEnded that follows for the recording dialog finds no
      // recording left to remove.
      recordings.remove(*recording);
      agent.hangup(*recording, now);
    }
  }
}

}  // namespace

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
  // Runs before the recordings so that they see the call's media as this event left it; for an
  // ended call that media is already torn down.
  engine.handle_call_session_event(event, agent, now);
  if (!side) return;
  if (ServerRecordings* recordings = side->recordings()) recording_side(*recordings, event, agent, now);
}

}  // namespace tavrin::engine
