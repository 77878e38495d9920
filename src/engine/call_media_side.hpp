// CallMediaSide: where the recordings to a server meet the call events, and
// ServerRecordings, the calls recorded to a recording server (RFC 7866),
// each through an INVITE dialog of its own (itself a call of the agent). The
// engine runs dispatch_agent_event once per agent event, under the stack's
// lock, after counting and logging the event: the engine's own handling of
// the call's offer/answer and media first, then the recordings.
//
// dispatch_agent_event keeps the recordings in step with their calls: the
// recording server's answer, a changed or failed re-negotiation, the hold
// state the metadata reports, a call replaced by another (RFC 3891), and the
// end of either the recorded call (which ends its recording dialog) or the
// recording dialog (which leaves the call running).
#pragma once

#include <cstdint>
#include <optional>

#include "core/sdp/model.hpp"
#include "core/sip/raw_message.hpp"
#include "ua/agent_event.hpp"
#include "util/time.hpp"

namespace tavrin::ua {
class Agent;
}

namespace tavrin::engine {

class Engine;

// The recordings to a server, keyed by the call id of their recording dialog.
class ServerRecordings {
 public:
  virtual ~ServerRecordings() = default;
  // The recording of `call`, when the call is recorded.
  virtual std::optional<uint32_t> for_call(uint32_t call) const = 0;
  // The call a recording dialog records; none when `call` is no recording dialog.
  virtual std::optional<uint32_t> recorded_call(uint32_t recording) const = 0;
  // Applies the recording server's answer (none when none could be read)
  // and attaches the forks.
  virtual void apply_answer(uint32_t recording, const sdp::SessionDescription* answer) = 0;
  // Sends the server the current description and metadata in the recording dialog.
  virtual void send_update(uint32_t recording, ua::Agent& agent, util::Instant now) = 0;
  // When the call is recorded, sends the description of its current media.
  virtual void send_description(uint32_t call, ua::Agent& agent, util::Instant now) = 0;
  // The recorded call's hold state last sent: bit 0 held here, bit 1 held
  // there. Setting it marks the metadata changed.
  virtual uint8_t hold(uint32_t recording) const = 0;
  virtual void set_hold(uint32_t recording, uint8_t hold) = 0;
  // Moves the recording to the call that replaced its recorded call: the far
  // party takes a fresh participant id and the new call's texts, the
  // metadata is marked changed, and the forks leave the old call's media for
  // the new call's. False, changing nothing, when the new call's parties
  // are unknown.
  virtual bool move_to(uint32_t recording, uint32_t new_call, ua::Agent& agent) = 0;
  // Removes the recording, detaching its forks, and releases it.
  virtual void remove(uint32_t recording) = 0;
};

class CallMediaSide {
 public:
  virtual ~CallMediaSide() = default;
  // The recordings to a server; null when there are none to keep.
  virtual ServerRecordings* recordings() = 0;
};

// The media side of one agent event: a received DTMF digit becomes the
// call's DigitReceived media event on the engine's own queue; then the
// engine follows the call (Engine::handle_call_session_event); then the
// recordings to a server see the event, when there are any.
void dispatch_agent_event(Engine& engine, CallMediaSide* side, const ua::AgentEvent& event, ua::Agent& agent,
                          util::Instant now);

// The session description in a recording server's answer: the whole body
// when its single Content-Type is application/sdp, else the first
// application/sdp part, depth first, of a multipart body under 65536 bytes.
// None without a Content-Type or when a parse fails.
std::optional<sdp::SessionDescription> answer_description(const sip::RawMessage& response);

// The RFC 4733 event code of a DTMF digit: 0-9, * 10, # 11, A-D 12-15 (either
// case); none for anything else.
std::optional<uint8_t> dtmf_event_code(char digit);

}  // namespace tavrin::engine
