// The ring of a stack's eight most recent refused calls, which the state text
// shows: each with the stack's last now_ms reading, the status and the text.
// log_refusal is the end of every export frame: it remembers a refusal in the
// ring, writes the level-4 "api" record about it, and flushes the log queue.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace tavrin::diag {

class Logger;

struct RefusalEntry {
  uint64_t now_ms;
  uint32_t status;
  std::string text;
};

class RecentRefusals {
 public:
  static constexpr size_t kCapacity = 8;

  // Drops the oldest entry when eight are held.
  void push(uint64_t now_ms, uint32_t status, std::string text);
  const std::deque<RefusalEntry>& entries() const { return entries_; }

 private:
  std::deque<RefusalEntry> entries_;
};

// A refused call as the frame reports it: the status, its variant name
// ("StaleHandle") and the last-error text.
struct RefusedCall {
  uint32_t status;
  std::string_view variant_name;
  std::string_view text;
};

// The message of the "api" record: "refused, " + variant name + ": " + text.
std::string refusal_record_text(const RefusedCall& refusal);

// With a refusal: pushes it on the ring under `ring_mutex`, then, when the
// level is at least 4, makes the level-4 "api" record at `now`. In every case
// ends with Logger::flush. Call it with no lock of the stack held.
void log_refusal(std::mutex& ring_mutex, RecentRefusals& ring, Logger& logger,
                 const std::optional<RefusedCall>& refusal, uint64_t now_ms, util::Instant now);

}  // namespace tavrin::diag
