// Joined calls: JoinedPairs, the engine's table of calls paired so that each
// hears the other, and what entering two calls' media at once takes.
//
// A thread that holds two sessions locked at once takes them in ascending
// order of their creation numbers (MediaSession::creation_number), a key
// fixed for each session's life, whatever order the two were named in and
// whichever handles named them. Joining two calls and mixing two calls both
// enter this way, so two threads naming the same two calls in opposite
// orders cannot each hold one and wait on the other.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>

#include "engine/media_session.hpp"
#include "engine/session/session_outputs.hpp"

namespace tavrin::engine {

// Every pair in both directions (a -> b and b -> a); a call is in at most
// one pair. Used under the stack's lock.
class JoinedPairs {
 public:
  // The call's partner; none when it is in no pair.
  std::optional<uint32_t> partner(uint32_t call) const;
  bool contains(uint32_t call) const { return partners_.contains(call); }
  // Pairs a with b. False, and nothing changes, when a = b or either is in a
  // pair already.
  bool join(uint32_t a, uint32_t b);
  // Dissolves the call's pair (both entries); the partner, or none when the
  // call was in no pair.
  std::optional<uint32_t> leave(uint32_t call);
  // Calls in a pair (twice the number of pairs).
  size_t size() const { return partners_.size(); }
  // Every entry has its mirror and no call is paired with itself.
  bool consistent() const;

 private:
  std::map<uint32_t, uint32_t> partners_;
};

// Two calls' media entered together: each in this thread's held set and
// locked, `first` and `second` as they were named.
struct MediaPairEntry {
  MediaEntry first;
  MediaEntry second;
};

// Enters both sessions in ascending order of creation number, each with the
// refusals of enter_media. The same session named twice is refused
// AlreadyInside at its second entry; the entry taken first is left again.
std::expected<MediaPairEntry, MediaRefusal> enter_media_pair(const std::weak_ptr<MediaSession>& first,
                                                             const std::weak_ptr<MediaSession>& second);

// What mixing two calls sent: each call's packet (none when its capture path
// made nothing to send). The payloads are borrowed from the two sessions and
// stay valid while both stay locked and nothing else runs on them.
struct MixOutcome {
  std::optional<MediaTransmit> a;
  std::optional<MediaTransmit> b;
};

}  // namespace tavrin::engine
