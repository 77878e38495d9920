// The table of joined pairs and the entry into two sessions at once.
#include "engine/joined_pairs.hpp"

#include <utility>

namespace tavrin::engine {

std::optional<uint32_t> JoinedPairs::partner(uint32_t call) const {
  auto found = partners_.find(call);
  if (found == partners_.end()) return std::nullopt;
  return found->second;
}

// All three checks come before the first insertion, so a refusal leaves the table as it was. After
// join(5, 9) the table holds 5 -> 9 and 9 -> 5, and join(5, 7) is false.
bool JoinedPairs::join(uint32_t a, uint32_t b) {
  if (a == b || partners_.contains(a) || partners_.contains(b)) return false;
  partners_.emplace(a, b);
  partners_.emplace(b, a);
  return true;
}

std::optional<uint32_t> JoinedPairs::leave(uint32_t call) {
  auto found = partners_.find(call);
  if (found == partners_.end()) return std::nullopt;
  // Copied out first, since erasing the entry invalidates `found`.
  const uint32_t other = found->second;
  partners_.erase(found);
  partners_.erase(other);
  return other;
}

bool JoinedPairs::consistent() const {
  for (const auto& [call, other] : partners_) {
    if (call == other) return false;
    // One direction is enough to check, because the mirror is an entry too and has its own turn in
    // the loop.
    auto mirror = partners_.find(other);
    if (mirror == partners_.end() || mirror->second != call) return false;
  }
  return true;
}

std::expected<MediaPairEntry, MediaRefusal> enter_media_pair(const std::weak_ptr<MediaSession>& first,
                                                             const std::weak_ptr<MediaSession>& second) {
  // The order is read from the sessions themselves; one that is gone is
  // refused as Ended by its entry whatever the order.
  bool first_leads = true;
  {
    // These strong references end with the block, so they do not keep a session alive during the
    // entries below.
    const std::shared_ptr<MediaSession> x = first.lock();
    const std::shared_ptr<MediaSession> y = second.lock();
    if (x && y) first_leads = x->creation_number() <= y->creation_number();
  }
  const std::weak_ptr<MediaSession>& lead = first_leads ? first : second;
  const std::weak_ptr<MediaSession>& follow = first_leads ? second : first;
  auto led = enter_media(lead);
  if (!led) return std::unexpected(led.error());
  auto followed = enter_media(follow);
  if (!followed) return std::unexpected(followed.error());
  // The result follows the order of naming, not of locking: with creation numbers 7 and 3,
  // `second` is entered first but still comes back as `second`.
  if (first_leads) return MediaPairEntry{std::move(*led), std::move(*followed)};
  return MediaPairEntry{std::move(*followed), std::move(*led)};
}

}  // namespace tavrin::engine
