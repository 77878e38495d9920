// RtpPortRange: the stack's range of RTP ports, first and last, from which
// port pairs (an even port for RTP with the odd port above it for RTCP) are
// handed out. make() accepts a range only when it holds at least one such
// pair.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace tavrin::engine {

struct RtpPortRangeError {
  enum class Kind : uint8_t { StartsAtZero, EndsBeforeStart, NoPair };
  Kind kind;
  uint16_t first;
  uint16_t last;
  // "the RTP port range {}..{} ends before it starts", and the like.
  std::string text() const;
};

class RtpPortRange {
 public:
  // Accepted when `first` rounded up to even is below `last`.
  static std::expected<RtpPortRange, RtpPortRangeError> make(uint16_t first, uint16_t last);

  uint16_t first() const { return first_; }
  uint16_t last() const { return last_; }
  // The first even port at or above first(); pair i is (first_even() + 2i,
  // first_even() + 2i + 1).
  uint32_t first_even() const { return (uint32_t{first_} + 1) & ~uint32_t{1}; }
  // The pairs whose both ports lie inside.
  uint32_t pair_count() const;

  friend bool operator==(const RtpPortRange&, const RtpPortRange&) = default;

 private:
  RtpPortRange(uint16_t first, uint16_t last) : first_(first), last_(last) {}
  uint16_t first_;
  uint16_t last_;
};

}  // namespace tavrin::engine
