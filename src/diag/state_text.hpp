// The state text: a plain-text picture of one stack for a person reading a
// support report. The engine's half (accounts, calls, media sessions, the
// engine counters) comes first, then the stack's own lines (transports,
// queues, signalling counters, RTP ports, the log, the last refused calls);
// the whole passes through the redactor and is cut to its budget, and the
// header line, written in clear, goes in front. The finished text is at most
// 16383 bytes, every list shows at most 32 lines, and a cut never splits a
// UTF-8 character.
//
// The writers read plain snapshot records, which the stack fills while it
// holds its lock (and the refusals mutex): nothing here reaches into the
// engine or the agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/transport.hpp"
#include "media/codec_kind.hpp"
#include "util/ip_address.hpp"

namespace tavrin::diag {

class Redactor;

inline constexpr size_t kStateTextMaxBytes = 16383;
inline constexpr size_t kStateTextListLines = 32;
// A registration or call state the agent cannot give.
inline constexpr uint8_t kUnknownState = 255;

// What the engine reports, gathered at the instant of the text (the stack's
// clock origin plus its last reading, or the origin when that leaves the
// clock's range).
struct EngineSnapshot {
  // The accounts beyond those listed in `accounts` (a listing longer than
  // the text shows is not taken).
  size_t accounts_not_listed = 0;
  struct Account {
    uint32_t account = 0;
    // The agent's registration state byte; kUnknownState without a registration record.
    uint8_t registration_state = kUnknownState;
    // The address of record's text; empty when the account record is missing.
    std::string aor;
  };
  // The calls and media sessions beyond those listed in `calls` and
  // `media_sessions`, counted the same way.
  size_t calls_not_listed = 0;
  size_t media_sessions_not_listed = 0;
  struct Call {
    uint32_t call = 0;
    // The agent's call state byte; kUnknownState when the agent holds no such call.
    uint8_t state = kUnknownState;
    std::optional<util::SocketAddress> media;
  };
  struct MediaSession {
    uint32_t call = 0;
    // Its lock was held by another thread (or poisoned): not waited for.
    bool busy = false;
    media::CodecKind codec = media::CodecKind::Pcmu;
    util::SocketAddress far_end;
    uint64_t packets_sent = 0;
    uint64_t packets_received = 0;
    uint64_t packets_lost = 0;
  };
  // The engine counters of tavrin_counters_t, registrations_attempted to active_calls.
  struct Counters {
    uint64_t registrations_attempted = 0;
    uint64_t registrations_succeeded = 0;
    uint64_t registrations_failed_rejected = 0;
    uint64_t registrations_failed_bad_credentials = 0;
    uint64_t registrations_failed_unreachable = 0;
    uint64_t registrations_failed_redirected = 0;
    uint64_t calls_ended_local_hangup = 0;
    uint64_t calls_ended_remote_hangup = 0;
    uint64_t calls_ended_refused = 0;
    uint64_t calls_ended_cancelled = 0;
    uint64_t calls_ended_unreachable = 0;
    uint64_t calls_ended_fork_lost = 0;
    uint64_t calls_ended_abandoned = 0;
    uint64_t calls_ended_expired = 0;
    uint64_t media_gaps = 0;
    uint64_t jitter_buffer_events = 0;
    uint64_t stream_transport_wanted = 0;
    uint64_t active_calls = 0;
  };

  // Accounts in ascending number, calls in ascending handle, media sessions
  // in ascending call number.
  std::vector<Account> accounts;
  std::vector<Call> calls;
  std::vector<MediaSession> media_sessions;
  Counters counters;
};

// The stack's own part.
struct StackSnapshot {
  struct Transport {
    uint32_t number = 0;
    sip::TransportProtocol protocol = sip::TransportProtocol::Udp;
  };
  struct PortRange {
    uint16_t first = 0;
    uint16_t last = 0;
  };
  struct Refusal {
    uint64_t now_ms = 0;
    // The status's variant name ("InvalidArgument", "Busy").
    std::string_view status;
    std::string text;
  };

  // In any order; listed by number.
  std::vector<Transport> transports;
  uint64_t events_dropped = 0;
  uint64_t farewells_dropped = 0;
  uint64_t farewells_waiting = 0;
  // New INVITEs answered 503 because the event queue had no room for their
  // "incoming call".
  uint64_t calls_refused_for_event_room = 0;
  // Responses written without a transaction, dropped unsent because the
  // application let too many wait.
  uint64_t stateless_answers_dropped = 0;
  uint64_t requests_retransmitted = 0;
  uint64_t responses_retransmitted = 0;
  uint64_t transactions_timed_out = 0;
  uint64_t requests_refused_at_limit = 0;
  std::optional<PortRange> rtp_ports;
  uint64_t rtp_pairs_reserved = 0;
  // 0 off to 5 trace.
  uint8_t log_level = 0;
  uint64_t log_lines_suppressed = 0;
  // The last refused calls, oldest first (at most eight).
  std::vector<Refusal> refusals;
};

// A call's state as the state text and error texts show it: "calling",
// "incoming", "ringing", "early media", "confirmed", "consulting",
// "terminating", "terminated"; "unknown" outside those.
std::string_view call_state_text(uint8_t state);

// The stack's lines, in clear.
std::string stack_lines(const StackSnapshot& stack);

// The engine's lines followed by the stack's, redacted, cut to `budget` bytes.
std::string engine_state_text(const EngineSnapshot& engine, std::string_view stack_lines, Redactor& redactor,
                              size_t budget);

// The whole text: "stack {handle}, taken at {last_reading_ms} ms with the
// stack held" in clear, then the redacted rest, with a redactor made for it
// over the stack's pseudonym key.
std::string stack_state_text(uint64_t handle, uint64_t last_reading_ms, const EngineSnapshot& engine,
                             const StackSnapshot& stack, std::span<const uint8_t> pseudonym_key);

// What the application gets when the stack was in use: the snapshot the last
// poll kept (stamped with its now_ms), its header replaced by a line saying
// so; or a line saying no poll kept one yet.
struct KeptStateText {
  uint64_t now_ms = 0;
  std::string text;
};
std::string busy_state_text(uint64_t handle, const std::optional<KeptStateText>& kept);

// The RTP port pairs a range holds: even ports p with first <= p and p + 1 <= last.
uint64_t rtp_port_pairs(uint16_t first, uint16_t last);

// Cuts a text to at most `budget` bytes: unchanged when it fits; otherwise its
// longest prefix of at most budget - 13 bytes ending on a character boundary,
// then "\n[truncated]\n"; just that mark when the budget is 13, nothing below.
std::string cut_to_budget(std::string text, size_t budget);

}  // namespace tavrin::diag
