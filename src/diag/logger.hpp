// Logger: a stack's log queue. Records are made while the stack works (inside
// exports and the poll), redacted as they are queued, and handed to the
// application's log callback only by flush(), which runs with no lock of the
// library held so that the callback may call into the library.
//
// A record of level n is made only when the logger's level is at least n; the
// check is one atomic load, and nothing is formatted for a record the level
// excludes. Admitted records pass a token bucket (100 a second, bursts of 200)
// and a queue of at most 1024; a record either refuses is counted as
// suppressed, and the next queued record carries that count. Every 4096
// records the redactor is built afresh from the kept key, which bounds its
// caches without changing a pseudonym.
//
// Lock order: the logger's mutex is taken after the stack lock, never held
// while the sink or any code outside the logger runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diag/redactor.hpp"
#include "util/function_ref.hpp"
#include "util/secret.hpp"
#include "util/time.hpp"

namespace tavrin::diag {

// What a record is about.
enum class LogTarget : uint8_t { Registration, Call, Media, Decision, Sip, Api, Identity, Signalling };
// "registration", "call", "media", "decision", "sip", "api", "identity", "signalling".
std::string_view log_target_text(LogTarget target);

inline constexpr uint8_t kLogLevelOff = 0;
inline constexpr uint8_t kLogLevelDebug = 4;
inline constexpr uint8_t kLogLevelTrace = 5;

struct LogRecord {
  // Already redacted.
  std::string message;
  LogTarget target = LogTarget::Api;
  // The records dropped just before this one.
  uint64_t suppressed = 0;
  // 1 to 5.
  uint8_t level = 1;
};

// The rate limit: 100 tokens a second, at most 200, one a record.
class TokenBucket {
 public:
  static constexpr double kRatePerSecond = 100.0;
  static constexpr double kBurst = 200.0;

  // Refills for the time since the last refill (none before the first call,
  // none when `now` is earlier), then takes a token when one is there.
  bool take(util::Instant now);

 private:
  double tokens_ = kBurst;
  std::optional<util::Instant> last_;
};

// The application's log callback as the logger calls it: once per record.
using LogSinkFunction = std::function<void(const LogRecord&)>;
using LogSink = std::shared_ptr<const LogSinkFunction>;

class Logger {
 public:
  static constexpr size_t kQueueCapacity = 1024;
  static constexpr uint32_t kRecordsPerRedactor = 4096;

  // Empty queue, a redactor over a copy of the key, a full bucket, level 0,
  // no sink.
  explicit Logger(std::span<const uint8_t> pseudonym_key);
  static std::shared_ptr<Logger> create(std::span<const uint8_t> pseudonym_key);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The level, 0 to 5 (read without the lock).
  uint8_t level() const {
    uint8_t value = level_.load(std::memory_order_relaxed);
    return value > kLogLevelTrace ? 0 : value;
  }
  // Whether a record of `record_level` (1 to 5) is made.
  bool enabled(uint8_t record_level) const { return record_level != 0 && level() >= record_level; }

  // Makes a record when the level admits it: `write` appends the message,
  // which is then redacted (secrets only while diagnostic_trace is set,
  // pseudonymised otherwise). `now` feeds the rate limit.
  void push(uint8_t record_level, LogTarget target, util::Instant now, util::FunctionRef<void(std::string&)> write) {
    if (!enabled(record_level)) return;
    push_admitted(record_level, target, now, [&](Redactor& redactor, bool diagnostic_trace) {
      std::string message;
      write(message);
      return diagnostic_trace ? redact_secrets_of(message) : redactor.redact(message);
    });
  }

  // The common steps of every writer after the level check: under the lock,
  // the token, the queue ceiling and the redactor's renewal; then `make`
  // writes the finished (already redacted) message with the redactor and the
  // diagnostic_trace flag, and the record is queued.
  void push_admitted(uint8_t record_level, LogTarget target, util::Instant now,
                     util::FunctionRef<std::string(Redactor&, bool)> make);

  // Hands every queued record to the sink, with no lock held; answers how
  // many. A flush already running (on any thread) makes this one answer 0 and
  // leave the records for later; without a sink the records are dropped.
  size_t flush();

  // Replaces the sink (the old one is released) and sets the level (0 to 5).
  void set_sink(LogSink sink, uint8_t new_level);
  // Level 0, no sink, an empty queue and no suppressed-since-last count.
  void clear_sink();

  bool diagnostic_trace() const;
  void set_diagnostic_trace(bool on);
  uint64_t suppressed_total() const;
  size_t queued() const;

 private:
  static std::string redact_secrets_of(std::string_view message);

  std::atomic<uint8_t> level_{0};
  mutable std::mutex mutex_;
  std::vector<LogRecord> queue_;
  // Whether queue_ may hold records: lets flush skip the mutex when nothing waits.
  std::atomic<bool> may_hold_records_{false};
  util::SecretBuffer key_;
  Redactor redactor_;
  uint32_t records_with_redactor_ = 0;
  TokenBucket bucket_;
  uint64_t suppressed_since_last_ = 0;
  uint64_t suppressed_total_ = 0;
  bool flushing_ = false;
  bool diagnostic_trace_ = false;
  LogSink sink_;
};

}  // namespace tavrin::diag
