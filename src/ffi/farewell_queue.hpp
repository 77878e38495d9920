// The stack's queue of RTCP goodbyes of ended calls, which the application
// takes out one at a time and sends: at most 256 wait, and a 257th pushes the
// oldest out and counts it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "util/ip_address.hpp"

namespace tavrin::ffi {

inline constexpr size_t kFarewellQueueCapacity = 256;

struct FarewellEntry {
  std::vector<uint8_t> packet;
  util::SocketAddress destination;
  uint64_t call = 0;  // the call's handle, or none
  // 1 for the goodbye of a call's media; a stream's number + 1 for one that
  // stream queued.
  uint32_t stream = 0;
};

class FarewellQueue {
 public:
  void push(FarewellEntry entry);
  std::optional<FarewellEntry> pop();
  size_t size() const { return entries_.size(); }
  uint64_t dropped() const { return dropped_; }

 private:
  std::deque<FarewellEntry> entries_;
  uint64_t dropped_ = 0;
};

}  // namespace tavrin::ffi
