// The ring of a stack's eight most recent refused calls, which the state text
// shows: each with the stack's last now_ms reading, the status and the text.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace tavrin::diag {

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

}  // namespace tavrin::diag
