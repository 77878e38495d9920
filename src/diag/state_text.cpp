// The state text's writers.
#include "diag/state_text.hpp"

#include <algorithm>
#include <array>

#include "diag/redactor.hpp"
#include "util/text.hpp"

namespace tavrin::diag {

namespace {

constexpr std::string_view kTruncated = "\n[truncated]\n";

std::string_view registration_state_text(uint8_t state) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "idle",   "registering",  "registered", "refreshing", "unverified",
      "retrying", "unregistered", "failed",   "restored",   "not registering"};
  return state < kNames.size() ? kNames[state] : "unknown";
}

std::string_view log_level_text(uint8_t level) {
  static constexpr std::array<std::string_view, 6> kNames = {"off", "error", "warn", "info", "debug", "trace"};
  return level < kNames.size() ? kNames[level] : "unknown";
}

void add(std::string& out, uint64_t value) { util::append_decimal(out, value); }

// "  ... and {} more\n" after the first 32 lines of a longer list.
void add_more_line(std::string& out, size_t count) {
  if (count <= kStateTextListLines) return;
  out += "  ... and ";
  add(out, count - kStateTextListLines);
  out += " more\n";
}

}  // namespace

std::string_view call_state_text(uint8_t state) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "calling", "incoming", "ringing", "early media", "confirmed", "consulting", "terminating", "terminated"};
  return state < kNames.size() ? kNames[state] : "unknown";
}

uint64_t rtp_port_pairs(uint16_t first, uint16_t last) {
  uint32_t even = uint32_t{first} + (first & 1u);
  if (even >= last) return 0;
  return (last - even) / 2 + (last & 1u);
}

std::string stack_lines(const StackSnapshot& stack) {
  std::string out;
  std::vector<StackSnapshot::Transport> transports = stack.transports;
  std::sort(transports.begin(), transports.end(),
            [](const auto& a, const auto& b) { return a.number < b.number; });
  out += "transports: ";
  add(out, transports.size());
  out += '\n';
  for (const auto& transport : transports) {
    out += "  transport ";
    add(out, transport.number);
    out += ": ";
    out += sip::transport_name(transport.protocol);
    out += '\n';
  }
  out += "queues: events dropped ";
  add(out, stack.events_dropped);
  out += ", farewells dropped ";
  add(out, stack.farewells_dropped);
  out += ", farewells waiting ";
  add(out, stack.farewells_waiting);
  out += ", calls refused with no event room ";
  add(out, stack.calls_refused_for_event_room);
  out += ", stateless answers dropped ";
  add(out, stack.stateless_answers_dropped);
  out += "\nsignalling: requests retransmitted ";
  add(out, stack.requests_retransmitted);
  out += ", responses retransmitted ";
  add(out, stack.responses_retransmitted);
  out += ", transactions timed out ";
  add(out, stack.transactions_timed_out);
  out += ", refused at a limit ";
  add(out, stack.requests_refused_at_limit);
  out += '\n';
  if (stack.rtp_ports) {
    out += "rtp ports: ";
    add(out, stack.rtp_ports->first);
    out += "..";
    add(out, stack.rtp_ports->last);
    out += ", ";
    add(out, rtp_port_pairs(stack.rtp_ports->first, stack.rtp_ports->last));
    out += " pairs, ";
    add(out, stack.rtp_pairs_reserved);
    out += " reserved\n";
  } else {
    out += "rtp ports: any, chosen by the application\n";
  }
  out += "log: ";
  out += log_level_text(stack.log_level);
  out += ", ";
  add(out, stack.log_lines_suppressed);
  out += " lines suppressed\nlast errors: ";
  add(out, stack.refusals.size());
  out += '\n';
  for (const auto& refusal : stack.refusals) {
    out += "  at ";
    add(out, refusal.now_ms);
    out += " ms, ";
    out += refusal.status;
    out += ": ";
    out += refusal.text;
    out += '\n';
  }
  return out;
}

std::string cut_to_budget(std::string text, size_t budget) {
  if (text.size() <= budget) return text;
  if (budget < kTruncated.size()) return {};
  size_t cut = budget - kTruncated.size();
  // Back off to the start of the character the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += kTruncated;
  return text;
}

std::string engine_state_text(const EngineSnapshot& engine, std::string_view stack_lines, Redactor& redactor,
                              size_t budget) {
  std::string out = "tavrin engine state\naccounts: ";
  add(out, engine.accounts.size() + engine.accounts_not_listed);
  out += '\n';
  for (size_t i = 0; i < engine.accounts.size() && i < kStateTextListLines; ++i) {
    const auto& account = engine.accounts[i];
    out += "  account ";
    add(out, account.account);
    out += ": ";
    out += registration_state_text(account.registration_state);
    out += ", ";
    out += account.aor;
    out += '\n';
  }
  add_more_line(out, engine.accounts.size() + engine.accounts_not_listed);

  out += "calls: ";
  add(out, engine.calls.size() + engine.calls_not_listed);
  out += '\n';
  for (size_t i = 0; i < engine.calls.size() && i < kStateTextListLines; ++i) {
    const auto& call = engine.calls[i];
    out += "  call ";
    add(out, call.call);
    out += ": ";
    out += call_state_text(call.state);
    if (call.media) {
      out += ", media at ";
      out += call.media->to_string();
    }
    out += '\n';
  }
  add_more_line(out, engine.calls.size() + engine.calls_not_listed);

  out += "media sessions: ";
  add(out, engine.media_sessions.size() + engine.media_sessions_not_listed);
  out += '\n';
  for (size_t i = 0; i < engine.media_sessions.size() && i < kStateTextListLines; ++i) {
    const auto& session = engine.media_sessions[i];
    out += "  call ";
    add(out, session.call);
    out += ": ";
    if (session.busy) {
      out += "busy on another thread, not waited for";
    } else {
      out += media::codec_kind_text(session.codec);
      out += " to ";
      out += session.far_end.to_string();
      out += ", sent ";
      add(out, session.packets_sent);
      out += ", received ";
      add(out, session.packets_received);
      out += ", lost ";
      add(out, session.packets_lost);
    }
    out += '\n';
  }
  add_more_line(out, engine.media_sessions.size() + engine.media_sessions_not_listed);

  const auto& c = engine.counters;
  auto saturating_sum = [](std::initializer_list<uint64_t> values) {
    uint64_t sum = 0;
    for (uint64_t v : values) sum = v > UINT64_MAX - sum ? UINT64_MAX : sum + v;
    return sum;
  };
  out += "counters: registrations attempted ";
  add(out, c.registrations_attempted);
  out += ", succeeded ";
  add(out, c.registrations_succeeded);
  out += ", failed ";
  add(out, saturating_sum({c.registrations_failed_rejected, c.registrations_failed_bad_credentials,
                           c.registrations_failed_unreachable, c.registrations_failed_redirected}));
  out += " (rejected ";
  add(out, c.registrations_failed_rejected);
  out += ", bad credentials ";
  add(out, c.registrations_failed_bad_credentials);
  out += ", unreachable ";
  add(out, c.registrations_failed_unreachable);
  out += ", redirected ";
  add(out, c.registrations_failed_redirected);
  out += "); calls ended ";
  add(out, saturating_sum({c.calls_ended_local_hangup, c.calls_ended_remote_hangup, c.calls_ended_refused,
                           c.calls_ended_cancelled, c.calls_ended_unreachable, c.calls_ended_fork_lost,
                           c.calls_ended_abandoned, c.calls_ended_expired}));
  out += " (local hangup ";
  add(out, c.calls_ended_local_hangup);
  out += ", remote hangup ";
  add(out, c.calls_ended_remote_hangup);
  out += ", refused ";
  add(out, c.calls_ended_refused);
  out += ", cancelled ";
  add(out, c.calls_ended_cancelled);
  out += ", unreachable ";
  add(out, c.calls_ended_unreachable);
  out += ", fork lost ";
  add(out, c.calls_ended_fork_lost);
  out += ", abandoned ";
  add(out, c.calls_ended_abandoned);
  out += ", expired ";
  add(out, c.calls_ended_expired);
  out += "); media gaps ";
  add(out, c.media_gaps);
  out += "; jitter buffer events ";
  add(out, c.jitter_buffer_events);
  out += "; stream transport wanted ";
  add(out, c.stream_transport_wanted);
  out += "; active calls ";
  add(out, c.active_calls);
  out += '\n';

  out += stack_lines;
  // Redacted line by line: every line of the text stands alone, and the
  // redactor would otherwise take the indented list lines after a line with
  // a credential for that header's continuation lines and drop them.
  std::string redacted;
  redacted.reserve(out.size() + 64);
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    end = end == std::string::npos ? out.size() : end + 1;
    redacted += redactor.redact(std::string_view(out).substr(pos, end - pos));
    pos = end;
  }
  return cut_to_budget(std::move(redacted), budget);
}

std::string stack_state_text(uint64_t handle, uint64_t last_reading_ms, const EngineSnapshot& engine,
                             const StackSnapshot& stack, std::span<const uint8_t> pseudonym_key) {
  std::string lines = stack_lines(stack);
  Redactor redactor(pseudonym_key);
  std::string header = "stack ";
  add(header, handle);
  header += ", taken at ";
  add(header, last_reading_ms);
  header += " ms with the stack held\n";
  size_t budget = header.size() >= kStateTextMaxBytes + 1 ? 0 : kStateTextMaxBytes - header.size();
  return header + engine_state_text(engine, lines, redactor, budget);
}

std::string busy_state_text(uint64_t handle, const std::optional<KeptStateText>& kept) {
  std::string out = "stack ";
  add(out, handle);
  if (!kept) {
    out += " was in use when asked, and no poll has kept a snapshot yet\n";
    return out;
  }
  out += " was in use when asked; this is the snapshot the last poll kept at ";
  add(out, kept->now_ms);
  out += " ms\n";
  size_t first_line_end = kept->text.find('\n');
  if (first_line_end != std::string::npos) out.append(kept->text, first_line_end + 1);
  return out;
}

}  // namespace tavrin::diag
