// Helpers of the transaction machine tests: a message parsed from text, an
// instant in milliseconds, and a run that steps a machine from deadline to
// deadline, recording when it sent and when (and how) it ended.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sip/raw_message.hpp"
#include "core/transaction/action.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::transaction::testing_support {

inline sip::RawMessage message(const std::string& text) {
  std::vector<sip::HeaderField> scratch;
  auto parsed = sip::RawMessage::parse_default(text, scratch);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

using ::tavrin::test::at_ms;

struct Run {
  std::vector<uint64_t> sends_ms;
  std::optional<uint64_t> ended_ms;
  TransactionFailure failure = TransactionFailure::None;
};

// Fires the machine's timers until it ends or its next deadline passes
// `until_ms`; every message sent must be a retransmission. `sends_ms` starts
// with what the caller already sent.
template <class Machine>
Run run_timers(Machine& machine, uint64_t until_ms, std::vector<uint64_t> sends_ms = {}) {
  Run out{std::move(sends_ms), std::nullopt, TransactionFailure::None};
  while (auto deadline = machine.next_deadline()) {
    uint64_t ms = deadline->since_origin().as_millis();
    if (ms > until_ms) break;
    auto action = machine.on_timer(*deadline);
    if (action.message) {
      EXPECT_TRUE(action.retransmission);
      out.sends_ms.push_back(ms);
    }
    if (action.ended) {
      out.ended_ms = ms;
      out.failure = action.failure;
      break;
    }
  }
  return out;
}

}  // namespace tavrin::transaction::testing_support
