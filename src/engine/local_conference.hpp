// LocalConference: several calls of one stack, and optionally this end's own
// audio, mixed on this machine. Here is what the stack's poll reads of one:
// its queue of membership and talker changes, its member count (this end
// included) and its talkers, loudest first; and whether a call is a member. The conference is used only
// under the lock of the record that holds it.
//
// MixingConference (engine/local_conference_mixer.hpp) is the conference
// that mixes; the poll's tests use doubles.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "engine/engine_error.hpp"

namespace tavrin::engine {

// A member of a conference: this end, or a call by its id.
struct ConferenceMember {
  std::optional<uint32_t> call;  // none: this end

  static ConferenceMember this_end() { return {}; }
  static ConferenceMember of_call(uint32_t id) { return {id}; }
  bool is_this_end() const { return !call.has_value(); }
  friend bool operator==(const ConferenceMember&, const ConferenceMember&) = default;
};

// How a call left a conference.
enum class Departure : uint8_t {
  Removed = 0,       // the application removed it
  MediaEnded = 1,    // its media session is gone or closed
  MediaChanged = 2,  // its media changed to a format the mixer cannot take
};

namespace conference_events {
struct Joined { ConferenceMember member; };
struct Left { uint32_t call; Departure departure; };
struct TalkersChanged {};
struct RecordingStopped { EngineError error; };
}  // namespace conference_events
using LocalConferenceEvent = std::variant<conference_events::Joined, conference_events::Left,
                                          conference_events::TalkersChanged, conference_events::RecordingStopped>;

class LocalConference {
 public:
  virtual ~LocalConference() = default;

  // Removes and answers the oldest queued event.
  virtual std::optional<LocalConferenceEvent> pop_event() = 0;
  // The members now, this end included when it takes part.
  virtual uint64_t member_count() const = 0;
  // The members talking after the last step, loudest first.
  virtual std::span<const ConferenceMember> talkers() const = 0;
  // Whether the call is a member now (a call is in at most one conference
  // or joined pair of its stack at a time).
  virtual bool contains_call(uint32_t call) const = 0;
};

}  // namespace tavrin::engine
