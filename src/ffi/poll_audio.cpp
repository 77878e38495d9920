// The poll's audio device step and its local conference step: participant
// changes handed to the audio device engine and its notices turned into
// "audio devices changed" events; each conference's changes turned into
// "local conference changed" events.
#include <algorithm>
#include <limits>
#include <mutex>

#include "audio/audio_engine.hpp"
#include "engine/local_conference.hpp"
#include "ffi/conference_cell.hpp"
#include "ffi/handles.hpp"
#include "ffi/poll.hpp"
#include "ffi/stack.hpp"

namespace tavrin::ffi {

namespace {

uint32_t capped_count(uint64_t count) {
  return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
}

void hand_over(audio::AudioEngine& engine, std::vector<ParticipantChange>& changes) {
  HandledPrefix handled(changes);
  for (ParticipantChange& change : changes) {
    if (change.joining) {
      // A pump that cannot start keeps the participant pending; the poll
      // has nobody to tell.
      (void)engine.add_participant(change.key, std::move(*change.joining));
    } else {
      engine.remove_participant(change.key);
      engine.remove_controls(change.key);
    }
    handled.count();
  }
}

QueuedEvent conference_event(uint64_t stack, const AttachedConference& attached,
                             const engine::LocalConferenceEvent& event) {
  namespace ce = engine::conference_events;
  const ConferenceCell& cell = *attached.cell;
  const engine::LocalConference& conference = *cell.conference;
  QueuedEvent entry(stack, TAVRIN_EVENT_KIND_LOCAL_CONFERENCE_CHANGED);
  tavrin_local_conference_event_t& out = entry.record.payload.local_conference;
  out.conference = attached.handle;
  if (const auto* joined = std::get_if<ce::Joined>(&event)) {
    out.change = TAVRIN_LOCAL_CONFERENCE_CHANGE_JOINED;
    out.member = cell.handle_of(joined->member);
  } else if (const auto* left = std::get_if<ce::Left>(&event)) {
    out.change = TAVRIN_LOCAL_CONFERENCE_CHANGE_LEFT;
    out.departure = static_cast<uint32_t>(left->departure) + 1;
    out.member = cell.handle_of(engine::ConferenceMember::of_call(left->call));
  } else if (std::holds_alternative<ce::TalkersChanged>(event)) {
    out.change = TAVRIN_LOCAL_CONFERENCE_CHANGE_TALKERS_CHANGED;
  } else {
    out.change = TAVRIN_LOCAL_CONFERENCE_CHANGE_RECORDING_STOPPED;
  }
  out.members = capped_count(conference.member_count());
  std::span<const engine::ConferenceMember> talkers = conference.talkers();
  out.talkers = capped_count(talkers.size());
  out.loudest = talkers.empty() ? TAVRIN_HANDLE_NONE : cell.handle_of(talkers.front());
  return entry;
}

tavrin_audio_event_t audio_event_of(audio::AudioNotice notice) {
  tavrin_audio_event_t out{};
  uint32_t kind = notice.kind();
  uint32_t role_or_direction = notice.role_or_direction();
  out.change = kind + 1;
  out.origin = notice.from_engine() ? TAVRIN_AUDIO_ORIGIN_ENGINE : TAVRIN_AUDIO_ORIGIN_PLATFORM;
  if (kind >= 2 && kind <= 5) out.role = role_or_direction + 1;
  // A default change names its direction; 2 stands for none.
  if (kind == 1 && role_or_direction != 2) out.direction = role_or_direction + 1;
  out.device = notice.device();
  return out;
}

}  // namespace

bool run_audio_device_step(uint64_t stack, StackState& state, EventList& out) {
  audio::AudioEngine& engine = *state.audio_engine;
  std::unique_lock lock(engine.mutex(), std::try_to_lock);
  // Held elsewhere (by the pump, or an audio export): the changes wait, and
  // the engine counts as busy.
  if (!lock.owns_lock()) return true;
  hand_over(engine, state.poll.participant_changes);
  engine.service();
  while (std::optional<audio::AudioNotice> notice = engine.pop_notice()) {
    QueuedEvent entry(stack, TAVRIN_EVENT_KIND_AUDIO_DEVICES_CHANGED);
    entry.record.payload.audio = audio_event_of(*notice);
    out.push_back(std::move(entry));
  }
  return engine.has_work();
}

bool gather_conference_events(uint64_t stack, StackState& state, EventList& out) {
  bool passed_over = false;
  for (const AttachedConference& attached : state.conferences) {
    // This thread is inside the conference's own tick (a media processor
    // called from it polls the stack), so it holds the conference's lock:
    // its changes wait for a later poll.
    if (frame_list::contains(attached.handle)) {
      passed_over = true;
      continue;
    }
    ConferenceCell& cell = *attached.cell;
    std::lock_guard lock(cell.mutex);
    if (!cell.conference) continue;
    while (std::optional<engine::LocalConferenceEvent> event = cell.conference->pop_event()) {
      out.push_back(conference_event(stack, attached, *event));
    }
  }
  return passed_over;
}

}  // namespace tavrin::ffi
