// A small script runner for playout buffer scenarios. A script is a list of
// space-separated steps:
//   i<seq>[m][:<ts>]@<ms>  insert (m: marker; ts defaults to seq x frame_ticks)
//   p / q                  pull after a speech / a pause frame
//   f                      flush
// and the trace answers one token per step: ok, ok! (packets pushed out), dup,
// late, P<seq>, lost, stretch, empty, flush.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "rtp/playout_buffer.hpp"

namespace tavrin::rtp::test {

inline std::string run_script(PlayoutBuffer& buffer, const std::string& script) {
  std::istringstream steps(script);
  std::string step, trace;
  while (steps >> step) {
    std::string token;
    if (step == "p" || step == "q") {
      const PlayoutDecision d = buffer.next(step == "q");
      switch (d.kind) {
        case PlayoutDecisionKind::Packet:
          token = "P" + std::to_string(d.packet.sequence);
          break;
        case PlayoutDecisionKind::Lost:
          token = "lost";
          break;
        case PlayoutDecisionKind::Stretch:
          token = "stretch";
          break;
        case PlayoutDecisionKind::Empty:
          token = "empty";
          break;
      }
    } else if (step == "f") {
      buffer.flush();
      token = "flush";
    } else {
      size_t used = 0;
      const auto seq = static_cast<uint16_t>(std::stoul(step.substr(1), &used));
      size_t at = 1 + used;
      bool marker = false;
      if (at < step.size() && step[at] == 'm') {
        marker = true;
        ++at;
      }
      uint32_t ts = static_cast<uint32_t>(seq) * buffer.frame_ticks();
      if (at < step.size() && step[at] == ':') {
        size_t used = 0;
        ts = static_cast<uint32_t>(std::stoul(step.substr(at + 1), &used));
        at += 1 + used;
      }
      const uint64_t ms = std::stoull(step.substr(at + 1));
      const uint8_t payload[4] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0xd5, 0xd5};
      const InsertOutcome r = buffer.insert(seq, ts, marker, 0, payload, util::Duration::from_millis(ms));
      switch (r.result) {
        case InsertResult::Inserted:
          token = r.pushed_out ? "ok!" : "ok";
          break;
        case InsertResult::Duplicate:
          token = "dup";
          break;
        case InsertResult::Late:
          token = "late";
          break;
      }
    }
    if (!trace.empty()) trace += ' ';
    trace += token;
  }
  return trace;
}

// The non-zero counters (run_lost when not 1), in a fixed order.
inline std::string counts_text(const PlayoutBuffer& buffer) {
  const Quality q = buffer.quality();
  const Rfc3611Counts r = buffer.rfc3611_counts();
  std::string out;
  auto put = [&](const char* name, uint64_t v, uint64_t quiet = 0) {
    if (v == quiet) return;
    if (!out.empty()) out += ' ';
    out += std::string(name) + "=" + std::to_string(v);
  };
  put("received", q.received);
  put("lost", q.lost);
  put("discarded_late", q.discarded_late);
  put("discarded_overflow", q.discarded_overflow);
  put("duplicates", q.duplicates);
  put("reordered", q.reordered);
  put("shrunk", q.shrunk);
  put("stretched", q.stretched);
  put("underruns", q.underruns);
  put("silenced", q.silenced);
  put("rfc_lost", r.rfc_lost);
  put("rfc_discarded", r.rfc_discarded);
  put("expected", r.expected);
  put("c11", r.burst_gap.c11);
  put("c13", r.burst_gap.c13);
  put("c14", r.burst_gap.c14);
  put("c22", r.burst_gap.c22);
  put("c23", r.burst_gap.c23);
  put("c33", r.burst_gap.c33);
  put("run_lost", r.burst_gap.run_lost, 1);
  put("run_received", r.burst_gap.run_received);
  return out;
}

}  // namespace tavrin::rtp::test
