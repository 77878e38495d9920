// Logger: the queue, the rate limit, redaction on push and delivery.
#include "diag/logger.hpp"

#include <algorithm>

#include "diag/line_redaction.hpp"
#include "diag/text_scan.hpp"

namespace tavrin::diag {

namespace {
// Takes log records through a rate limit into a bounded queue and later hands them to a callback
// in batches. push_admitted admits, redacts and queues in one hold of mutex_, while flush holds it
// only to take the batch and the sink, and again to clear flushing_. The same mutex guards the
// sink, the trace flag and the counters; level_ and may_hold_records_ are atomics that can be read
// without it.
uint64_t saturating_increment(uint64_t value) { return value == UINT64_MAX ? value : value + 1; }
}  // namespace

std::string_view log_target_text(LogTarget target) {
  switch (target) {
    case LogTarget::Registration: return "registration";
    case LogTarget::Call: return "call";
    case LogTarget::Media: return "media";
    case LogTarget::Decision: return "decision";
    case LogTarget::Sip: return "sip";
    case LogTarget::Api: return "api";
    case LogTarget::Identity: return "identity";
    case LogTarget::Signalling: return "signalling";
  }
  return "api";
}

bool TokenBucket::take(util::Instant now) {
  if (!last_) {
    last_ = now;
  } else {
    double elapsed = now.saturating_since(*last_).as_secs_f64();
    // An empty bucket gains 50 tokens after 0.5 s and is full after 2 s; longer gaps add nothing.
    tokens_ = std::min(kBurst, tokens_ + kRatePerSecond * elapsed);
    // An earlier `now` must not move last_ back, or the same stretch of time would be refilled
    // twice.
    if (now > *last_) last_ = now;
  }
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  return false;
}

Logger::Logger(std::span<const uint8_t> pseudonym_key) : key_(pseudonym_key), redactor_(pseudonym_key) {}

std::shared_ptr<Logger> Logger::create(std::span<const uint8_t> pseudonym_key) {
  return std::make_shared<Logger>(pseudonym_key);
}

// A writer's bytes that are not UTF-8 never reach the callback as they are.
std::string Logger::redact_secrets_of(std::string_view message) { return utf8_lossy(redact_secrets(message)); }

void Logger::push_admitted(uint8_t record_level, LogTarget target, util::Instant now,
                           util::FunctionRef<std::string(Redactor&, bool)> make) {
  std::lock_guard lock(mutex_);
  // The bucket is asked first, so a record refused by a full queue still spends a token.
  if (!bucket_.take(now) || queue_.size() >= kQueueCapacity) {
    suppressed_since_last_ = saturating_increment(suppressed_since_last_);
    suppressed_total_ = saturating_increment(suppressed_total_);
    return;
  }
  // Record 4097 gets the new redactor and counts as its first.
  if (++records_with_redactor_ > kRecordsPerRedactor) {
    redactor_ = Redactor(key_.view());
    records_with_redactor_ = 1;
  }
  // Runs under mutex_, so `make` must not call a Logger method that locks it.
  std::string message = make(redactor_, diagnostic_trace_);
  queue_.push_back(LogRecord{std::move(message), target, suppressed_since_last_, record_level});
  may_hold_records_.store(true, std::memory_order_release);
  suppressed_since_last_ = 0;
}

size_t Logger::flush() {
  // Every export ends with a flush; most have queued nothing. A record pushed
  // on another thread after this check is delivered by that thread's flush.
  if (!may_hold_records_.load(std::memory_order_acquire)) return 0;
  LogSink sink;
  std::vector<LogRecord> records;
  {
    std::lock_guard lock(mutex_);
    // When another flush is running, may_hold_records_ stays true, so a later flush still finds
    // these records.
    if (flushing_ || queue_.empty()) return 0;
    // A push that passed its level check before clear_sink can still queue a record afterwards.
    if (!sink_) {
      queue_.clear();
      may_hold_records_.store(false, std::memory_order_release);
      return 0;
    }
    sink = sink_;
    flushing_ = true;
    records.swap(queue_);
    may_hold_records_.store(false, std::memory_order_release);
  }
  // Clears the flag however the delivery ends.
  struct FlushingFlag {
    Logger& logger;
    ~FlushingFlag() {
      std::lock_guard lock(logger.mutex_);
      logger.flushing_ = false;
    }
  } flag{*this};
  size_t delivered = 0;
  for (LogRecord& record : records) {
    (*sink)(record);
    record.message = std::string();
    ++delivered;
  }
  return delivered;
}

void Logger::set_sink(LogSink sink, uint8_t new_level) {
  // Declared outside the locked block so that the old sink's destructor runs after mutex_ is
  // released.
  LogSink old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(sink_);
    sink_ = std::move(sink);
    // A level above 5 turns logging off rather than being capped: 6 is stored as 0.
    level_.store(new_level > kLogLevelTrace ? 0 : new_level, std::memory_order_relaxed);
  }
}

void Logger::clear_sink() {
  LogSink old;
  std::vector<LogRecord> dropped;
  {
    std::lock_guard lock(mutex_);
    level_.store(0, std::memory_order_relaxed);
    // A flush already delivering holds its own reference and finishes its batch with the old sink.
    old = std::move(sink_);
    dropped.swap(queue_);
    suppressed_since_last_ = 0;
  }
}

bool Logger::diagnostic_trace() const {
  std::lock_guard lock(mutex_);
  return diagnostic_trace_;
}

void Logger::set_diagnostic_trace(bool on) {
  std::lock_guard lock(mutex_);
  diagnostic_trace_ = on;
}

uint64_t Logger::suppressed_total() const {
  std::lock_guard lock(mutex_);
  return suppressed_total_;
}

size_t Logger::queued() const {
  std::lock_guard lock(mutex_);
  // Records a running flush has already taken are not counted.
  return queue_.size();
}

}  // namespace tavrin::diag
