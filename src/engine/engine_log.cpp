// The engine's log lines and the decision pass.
#include "engine/engine_log.hpp"

#include <algorithm>
#include <array>

#include "core/sip/transport.hpp"
#include "diag/decision_reason.hpp"
#include "engine/event_kind_names.hpp"
#include "engine/media_options.hpp"
#include "util/text.hpp"

namespace tavrin::engine {

namespace {

namespace ae = ua::agent_events;
namespace me = media_events;
using diag::LogTarget;

// A higher number means a chattier level. The early returns below rely on this: with warnings off,
// the levels above are off too.
constexpr uint8_t kWarning = 2;
constexpr uint8_t kInformation = 3;
constexpr uint8_t kDebug = 4;

// Starts with a colon because it directly follows a prefix such as "call 7".
constexpr std::string_view kSdesInClear =
    ": its SDES keys travel in signalling that is not encrypted, readable on every hop that carries it (RFC 4568 8.3)";

void append(std::string& out, uint64_t value) { util::append_decimal(out, value); }

// Adds no punctuation after the number, so a caller can go on with ": " or with other text.
void append_call(std::string& out, uint32_t call) {
  out += "call ";
  append(out, call);
}

void append_account(std::string& out, uint32_t account) {
  out += "account ";
  append(out, account);
}

// The enum's value is the index into the names, so they must stand in the enum's order, and an
// added enumerator needs its name here. The same holds for the three functions that follow.
std::string_view failure_name(ua::RegistrationFailure reason) {
  static constexpr std::array<std::string_view, 5> kNames{"Rejected", "BadCredentials", "Unreachable", "Redirected",
                                                          "UnreachableContact"};
  return kNames[static_cast<size_t>(reason)];
}

std::string_view end_name(ua::CallEndReason reason) {
  static constexpr std::array<std::string_view, 8> kNames{"LocalHangup", "RemoteHangup", "Refused",  "Cancelled",
                                                          "Unreachable", "ForkLost",     "Abandoned", "Expired"};
  return kNames[static_cast<size_t>(reason)];
}

std::string_view outcome_name(ua::VerificationOutcome outcome) {
  static constexpr std::array<std::string_view, 3> kNames{"Valid", "Invalid", "Absent"};
  return kNames[static_cast<size_t>(outcome)];
}

std::string_view attestation_name(ua::Attestation attestation) {
  static constexpr std::array<std::string_view, 3> kNames{"A", "B", "C"};
  return kNames[static_cast<size_t>(attestation)];
}

// Builds the line from the parts the verdict has, for example "call 7: caller Invalid, attestation
// B, refused 403".
void write_caller_verified(std::string& out, const ae::CallerVerified& event) {
  const ua::CallerVerification& verdict = event.verification;
  append_call(out, event.call);
  out += ": caller ";
  out += outcome_name(verdict.outcome);
  if (verdict.attestation) {
    out += ", attestation ";
    out += attestation_name(*verdict.attestation);
  }
  // The detail is written only beside a failure; a detail on its own is left out.
  if (verdict.failure && verdict.detail) {
    out += ", ";
    out += *verdict.detail;
  }
  if (verdict.refused) {
    out += ", refused ";
    // A refusal that carries no response code is written as 0.
    append(out, verdict.response.value_or(0));
  }
}

}  // namespace

// Keeps the ASCII digits in their order and drops everything else, a leading plus included: "+44
// 20-7" becomes "44207". Text without digits gives an empty string.
std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

void log_agent_event(diag::Logger& logger, const ua::AgentEvent& event, util::Instant now) {
  // Warning is the most severe level used below, so when it is off no branch could produce a
  // wanted line and the type tests are skipped.
  if (!logger.enabled(kWarning)) return;
  if (const auto* registered = std::get_if<ae::Registered>(&event)) {
    logger.push(kInformation, LogTarget::Registration, now, [&](std::string& out) {
      append_account(out, registered->account);
      out += ": registered for ";
      append(out, registered->expires.secs());
      out += " s, refreshing in ";
      append(out, registered->refresh_in.secs());
      out += " s";
    });
  } else if (const auto* failed = std::get_if<ae::RegistrationFailed>(&event)) {
    logger.push(kWarning, LogTarget::Registration, now, [&](std::string& out) {
      append_account(out, failed->account);
      out += ": registration failed, ";
      out += failure_name(failed->reason);
      // Status and retry time are both optional. With both set a line reads "account 2:
      // registration failed, Rejected, status 403, retrying in 30 s"; without a retry time it ends
      // in "not retrying".
      if (failed->status) {
        out += ", status ";
        append(out, failed->status->value);
      }
      if (failed->retry_in) {
        out += ", retrying in ";
        append(out, failed->retry_in->secs());
        out += " s";
      } else {
        out += ", not retrying";
      }
    });
  } else if (const auto* unregistered = std::get_if<ae::Unregistered>(&event)) {
    logger.push(kInformation, LogTarget::Registration, now, [&](std::string& out) {
      append_account(out, unregistered->account);
      out += ": unregistered";
    });
  } else if (const auto* incoming = std::get_if<ae::IncomingCall>(&event)) {
    logger.push(kInformation, LogTarget::Call, now, [&](std::string& out) {
      append_call(out, incoming->call);
      out += ": incoming";
      if (incoming->account) {
        out += " on account ";
        append(out, *incoming->account);
      }
    });
  } else if (const auto* confirmed = std::get_if<ae::CallConfirmed>(&event)) {
    logger.push(kInformation, LogTarget::Call, now, [&](std::string& out) {
      append_call(out, confirmed->call);
      out += ": confirmed";
    });
  } else if (const auto* ended = std::get_if<ae::CallEnded>(&event)) {
    logger.push(kInformation, LogTarget::Call, now, [&](std::string& out) {
      append_call(out, ended->call);
      out += ": ended, ";
      out += end_name(ended->reason);
      if (ended->status) {
        out += ", status ";
        append(out, ended->status->value);
      }
    });
  } else if (const auto* verified = std::get_if<ae::CallerVerified>(&event)) {
    // A refused caller raises the line to a warning; an invalid verdict alone stays at
    // information.
    uint8_t level = verified->verification.refused ? kWarning : kInformation;
    logger.push(level, LogTarget::Identity, now, [&](std::string& out) { write_caller_verified(out, *verified); });
  } else {
    // Events without a branch of their own leave just their kind name at debug level, with no call
    // or account number.
    logger.push(kDebug, LogTarget::Signalling, now, [&](std::string& out) { out += agent_event_kind_name(event); });
  }
}

void log_media_event(diag::Logger& logger, uint32_t call, const MediaEvent& event, util::Instant now) {
  if (!logger.enabled(kWarning)) return;
  // Puts the call prefix before each media line, so the writers passed in start with ": ". The
  // closures capture by reference and are valid only while the push runs.
  auto line = [&](uint8_t level, auto&& write) {
    logger.push(level, LogTarget::Media, now, [&](std::string& out) {
      append_call(out, call);
      write(out);
    });
  };
  if (std::holds_alternative<me::Started>(event)) {
    line(kInformation, [](std::string& out) { out += ": media started"; });
  } else if (std::holds_alternative<me::Stalled>(event)) {
    line(kWarning, [](std::string& out) { out += ": inbound audio stopped arriving"; });
  } else if (std::holds_alternative<me::Resumed>(event)) {
    line(kInformation, [](std::string& out) { out += ": inbound audio resumed"; });
  } else if (const auto* ended = std::get_if<me::Ended>(&event)) {
    // The counters come from the event itself, so the line does not need the session to be there
    // still. Its tail reads, for example, "sent 1500, received 1490, lost 10".
    const StreamStatistics& statistics = ended->statistics;
    line(kInformation, [&](std::string& out) {
      out += ": media ended, ";
      out += codec_name(statistics.codec);
      out += ", sent ";
      append(out, statistics.packets_sent);
      out += ", received ";
      append(out, statistics.quality.received);
      out += ", lost ";
      append(out, statistics.quality.lost);
    });
  } else {
    line(kDebug, [&](std::string& out) {
      out += ": ";
      out += media_event_kind_name(event);
    });
  }
}

// Adds no prefix of its own: write has to name the call or recording the line is about.
void log_media_record(diag::Logger& logger, uint8_t level, util::Instant now,
                      util::FunctionRef<void(std::string&)> write) {
  logger.push(level, LogTarget::Media, now, write);
}

void log_sdes_in_clear(diag::Logger& logger, uint32_t call, util::Instant now) {
  log_media_record(logger, kWarning, now, [&](std::string& out) {
    append_call(out, call);
    out += kSdesInClear;
  });
}

// The line opens with "recording 3 of call 7" and then shares its ending with the warning for the
// call's own media.
void log_recording_sdes_in_clear(diag::Logger& logger, uint32_t recording, uint32_t call, util::Instant now) {
  log_media_record(logger, kWarning, now, [&](std::string& out) {
    out += "recording ";
    append(out, recording);
    out += " of ";
    append_call(out, call);
    out += kSdesInClear;
  });
}

// The error pointer settles both level and text: null reports the re-offer at information level,
// anything else warns and appends the error.
void log_fork_rekey(diag::Logger& logger, const std::string* error, uint32_t call, util::Instant now) {
  log_media_record(logger, error ? kWarning : kInformation, now, [&](std::string& out) {
    append_call(out, call);
    if (error) {
      out += ": its INVITE forked, and the re-offer with a key of its own did not go: ";
      out += *error;
    } else {
      out += ": its INVITE forked; offering the branch that answered a key of its own (RFC 4568 7.3)";
    }
  });
}

// Builds one line from the parts the decision has, always in the same order, so lines can be
// compared. After the reason's name comes, for example, " call-id abc in 200 512 bytes size 1500
// limit 1300". A null call_id gives "endpoint" instead.
std::string decision_line(const diag::DiagnosticEvent& decision, const std::string* call_id) {
  std::string out(diag::decision_reason_name(decision.reason));
  if (call_id) {
    out += " call-id ";
    out += *call_id;
  } else {
    out += " endpoint";
  }
  if (decision.message) {
    out += decision.message->direction == diag::Direction::In ? " in " : " out ";
    // A message with a status is shown by that number, one without by its method.
    if (decision.message->status) {
      append(out, *decision.message->status);
    } else {
      out += decision.message->method;
    }
    out += ' ';
    append(out, decision.message->bytes);
    out += " bytes";
  }
  if (decision.address) {
    out += ' ';
    out += decision.address->to_string();
  }
  if (decision.protocol) {
    out += ' ';
    out += sip::transport_name(*decision.protocol);
  }
  if (decision.size) {
    out += " size ";
    append(out, decision.size->size);
    out += " limit ";
    append(out, decision.size->limit);
  }
  return out;
}

// Logs the decisions added since the last pass. A cursor holds how many decisions a record had
// ever taken, held and dropped together, so it stays right when old ones are dropped from the
// front.
void log_new_decisions(diag::Logger& logger, const diag::DiagnosticStore& store, DecisionCursors& cursors,
                       util::Instant now) {
  // Forgetting the cursors means that once debug is enabled again, the first pass logs everything
  // the store still holds.
  if (!logger.enabled(kDebug)) {
    cursors.clear();
    return;
  }
  // Filled only from records seen in this pass, so cursors of calls that have left the store
  // disappear with them.
  DecisionCursors next;
  auto pass = [&](const diag::DiagnosticRecord& record) {
    const std::string* call_id = record.call_id();
    // The empty key belongs to the stack's record. Call records without an id are skipped below,
    // as they would overwrite its cursor.
    std::optional<std::string> key;
    if (call_id) key = *call_id;
    const auto& held = record.decisions();
    uint64_t dropped = record.dropped();
    // The sum stops at the largest value instead of wrapping to a small one, which would make old
    // decisions look already logged.
    uint64_t total = held.size() > UINT64_MAX - dropped ? UINT64_MAX : held.size() + dropped;
    uint64_t fresh = held.size();
    if (auto found = cursors.find(key); found != cursors.end()) {
      // With 10 dropped and 5 held the total is 15. A cursor of 12 leaves 3 fresh; a cursor of 8
      // leaves 7, cut to the 5 still held. A cursor at or beyond the total gives 0, which keeps
      // the unsigned subtraction from wrapping.
      fresh = found->second >= total ? 0 : std::min<uint64_t>(held.size(), total - found->second);
    }
    // New decisions stand at the end, so with 5 held and 3 fresh the loop runs over indices 2 to
    // 4. As fresh never exceeds the held count, the start cannot go below zero.
    for (size_t i = held.size() - fresh; i < held.size(); ++i) {
      logger.push(kDebug, LogTarget::Decision, now, [&](std::string& out) { out = decision_line(held[i], call_id); });
    }
    next[std::move(key)] = total;
  };
  pass(store.stack_record());
  for (const diag::DiagnosticRecord& record : store.call_records()) {
    if (record.call_id()) pass(record);
  }
  // The old cursors are read during every pass, so they are replaced only after the last one.
  cursors = std::move(next);
}

}  // namespace tavrin::engine
