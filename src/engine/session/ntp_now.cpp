// The session's NTP clock: the NTP timestamp its wall clock gives an instant.
#include <limits>

#include "engine/session/call_media_session.hpp"

namespace tavrin::engine {

uint64_t CallMediaSession::ntp_now(util::Instant now) const {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const util::Duration elapsed = now.saturating_since(ntp_base_at_);
  if (elapsed.secs() > std::numeric_limits<uint32_t>::max()) return kMax;
  const uint64_t fraction = (uint64_t{elapsed.subsec_nanos()} << 32) / util::Duration::kNanosPerSecond;
  const uint64_t offset = (elapsed.secs() << 32) | fraction;
  return ntp_base_ > kMax - offset ? kMax : ntp_base_ + offset;
}

}  // namespace tavrin::engine
