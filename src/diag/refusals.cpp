// RecentRefusals and the refusal log.
#include "diag/refusals.hpp"

#include "diag/logger.hpp"

namespace tavrin::diag {

void RecentRefusals::push(uint64_t now_ms, uint32_t status, std::string text) {
  if (entries_.size() == kCapacity) entries_.pop_front();
  entries_.push_back(RefusalEntry{now_ms, status, std::move(text)});
}

std::string refusal_record_text(const RefusedCall& refusal) {
  std::string text = "refused, ";
  text.append(refusal.variant_name);
  text.append(": ");
  text.append(refusal.text);
  return text;
}

void log_refusal(std::mutex& ring_mutex, RecentRefusals& ring, Logger& logger,
                 const std::optional<RefusedCall>& refusal, uint64_t now_ms, util::Instant now) {
  if (refusal) {
    {
      std::lock_guard lock(ring_mutex);
      ring.push(now_ms, refusal->status, std::string(refusal->text));
    }
    logger.push(kLogLevelDebug, LogTarget::Api, now,
                [&](std::string& message) { message = refusal_record_text(*refusal); });
  }
  logger.flush();
}

}  // namespace tavrin::diag
