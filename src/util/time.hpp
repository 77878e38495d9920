// Monotonic instants and durations: unsigned seconds and nanoseconds,
// saturating arithmetic, and a "never" value that compares above every other.
// No component reads a clock except through monotonic_now(), which only the
// stack's creation and the poll's clock record call.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::util {

class Duration {
 public:
  static constexpr uint32_t kNanosPerSecond = 1'000'000'000;

  constexpr Duration() = default;
  static constexpr Duration zero() { return Duration(); }
  // The duration that never elapses; arithmetic keeps it never.
  static constexpr Duration never() { return Duration(UINT64_MAX, kNanosPerSecond - 1); }
  static constexpr Duration from_secs(uint64_t secs) { return Duration(secs, 0); }
  static constexpr Duration from_millis(uint64_t ms) {
    return Duration(ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000);
  }
  static constexpr Duration from_micros(uint64_t us) {
    return Duration(us / 1'000'000, static_cast<uint32_t>(us % 1'000'000) * 1000);
  }
  static constexpr Duration from_nanos(uint64_t ns) {
    return Duration(ns / kNanosPerSecond, static_cast<uint32_t>(ns % kNanosPerSecond));
  }
  // Normalises nanos of one second or more into the seconds, saturating.
  static Duration from_parts(uint64_t secs, uint64_t nanos);

  constexpr uint64_t secs() const { return secs_; }
  constexpr uint32_t subsec_nanos() const { return nanos_; }
  constexpr bool is_never() const { return *this == never(); }
  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }

  // Whole milliseconds, nanoseconds and microseconds, saturating at UINT64_MAX.
  uint64_t as_millis() const;
  uint64_t as_micros() const;
  uint64_t as_nanos_saturating() const;
  double as_secs_f64() const { return static_cast<double>(secs_) + nanos_ / 1e9; }

  std::optional<Duration> checked_add(Duration other) const;
  std::optional<Duration> checked_sub(Duration other) const;
  Duration saturating_add(Duration other) const;
  Duration saturating_sub(Duration other) const;  // floor zero
  // Multiplication and division by integers with 128-bit intermediates.
  Duration saturating_mul(uint64_t factor) const;
  Duration div(uint64_t divisor) const;  // divisor 0 gives never

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
  friend constexpr bool operator==(const Duration&, const Duration&) = default;

  // Debug text in the form "2.5s", "1.5ms", "250µs", "40ns", "0ns".
  std::string debug_text() const;

 private:
  constexpr Duration(uint64_t secs, uint32_t nanos) : secs_(secs), nanos_(nanos) {}
  uint64_t secs_ = 0;
  uint32_t nanos_ = 0;
};

// A point on the monotonic clock, counted from an arbitrary origin.
class Instant {
 public:
  constexpr Instant() = default;
  static constexpr Instant origin() { return Instant(); }
  static constexpr Instant never() { return Instant(Duration::never()); }
  static constexpr Instant from_offset(Duration since_origin) { return Instant(since_origin); }

  constexpr Duration since_origin() const { return offset_; }
  constexpr bool is_never() const { return offset_.is_never(); }

  std::optional<Instant> checked_add(Duration d) const;
  Instant saturating_add(Duration d) const;
  Instant saturating_sub(Duration d) const;
  // Time from `earlier` to this instant, zero when `earlier` is later.
  Duration saturating_since(Instant earlier) const { return offset_.saturating_sub(earlier.offset_); }

  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
  friend constexpr bool operator==(const Instant&, const Instant&) = default;

  std::string debug_text() const { return offset_.debug_text(); }

 private:
  constexpr explicit Instant(Duration offset) : offset_(offset) {}
  Duration offset_;
};

// The earlier of two deadlines, either of which may be absent.
inline std::optional<Instant> earlier(std::optional<Instant> a, std::optional<Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return *b < *a ? b : a;
}

// The platform's monotonic clock. Called by stack creation and the poll's
// clock record only.
Instant monotonic_now();

}  // namespace tavrin::util
