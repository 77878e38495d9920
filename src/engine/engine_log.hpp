// The engine's log lines: one per noteworthy agent event (registration and
// call outcomes, caller verification, the kind's name for the rest), one per
// media event, the SDES and forked-INVITE warnings the media side queues,
// and the decision pass that writes each new SIP decision of the diagnostic
// records once. Every line goes through the stack's logger, which admits it
// by level, rate and room and redacts it; nothing is built for a level the
// logger does not admit. Calls and accounts are written as their decimal ids.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "diag/diagnostic_store.hpp"
#include "diag/logger.hpp"
#include "engine/engine_error.hpp"
#include "engine/media_event.hpp"
#include "ua/agent_event.hpp"
#include "util/function_ref.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

void log_agent_event(diag::Logger& logger, const ua::AgentEvent& event, util::Instant now);
void log_media_event(diag::Logger& logger, uint32_t call, const MediaEvent& event, util::Instant now);

// Queues a "media" record of `level`; `write` makes its text, and runs only
// once the logger admitted the record. The texts carry no key material.
void log_media_record(diag::Logger& logger, uint8_t level, util::Instant now,
                      util::FunctionRef<void(std::string&)> write);
// The warnings the media side queues (level 2, the re-offer that went 3):
// "call {call}: its SDES keys travel in signalling that is not encrypted, ..."
void log_sdes_in_clear(diag::Logger& logger, uint32_t call, util::Instant now);
// "recording {recording} of call {call}: its SDES keys travel in ..."
void log_recording_sdes_in_clear(diag::Logger& logger, uint32_t recording, uint32_t call, util::Instant now);
// The re-offer of a forked INVITE with a key of its own: the note that it
// went (no error), or the warning with the agent error's sentence.
void log_fork_rekey(diag::Logger& logger, const std::string* error, uint32_t call, util::Instant now);

// Per record key (none for the stack record, else the Call-ID), the decisions
// already written.
using DecisionCursors = std::map<std::optional<std::string>, uint64_t>;
// Writes one "decision" line at level 4 per decision the records gained
// since the last pass, oldest first, and moves the cursors to this pass's
// records. Below level 4 it only forgets the cursors, so that raising the
// level again writes every decision the records still hold.
void log_new_decisions(diag::Logger& logger, const diag::DiagnosticStore& store, DecisionCursors& cursors,
                       util::Instant now);
// The line of one decision: "request.sent call-id abc out INVITE 812 bytes
// 192.0.2.1:5060 UDP", with " endpoint" for the stack record.
std::string decision_line(const diag::DiagnosticEvent& decision, const std::string* call_id);

// The characters '0' to '9' of the text, in order.
std::string digits_only(std::string_view text);

}  // namespace tavrin::engine
