// The stack's event queue.
#include "ffi/event_queue.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tavrin::ffi {

// Builds event records whose pointers reach into their own storage and moves them in batches from
// the producers to the callback. append decides what fits and tells at most one caller at a time
// to deliver. That caller takes the list with take_all, runs deliver_events outside the mutex and
// ends with finish_delivery, which lets a later append choose the next one.
QueuedEvent::QueuedEvent() { std::memset(&record, 0, sizeof record); }

QueuedEvent::QueuedEvent(uint64_t stack, uint32_t kind) : QueuedEvent() {
  record.size = sizeof(tavrin_event_t);
  record.stack = stack;
  record.kind = kind;
  record.account = TAVRIN_HANDLE_NONE;
  record.call = TAVRIN_HANDLE_NONE;
}

void QueuedEvent::place_texts(std::initializer_list<TextMember> members) {
  size_t total = 0;
  for (const TextMember& member : members) total += member.text.size();
  text.clear();
  text.reserve(total);
  for (const TextMember& member : members) {
    size_t at = text.size();
    text.insert(text.end(), member.text.begin(), member.text.end());
    // Stays valid only while text is not grown again. With "abc" and "de" the offsets are 0 and 3.
    if (member.pointer != nullptr) *member.pointer = member.text.empty() ? nullptr : text.data() + at;
    if (member.length != nullptr) *member.length = member.text.size();
  }
}

bool EventQueue::append(EventList& events, size_t calls_owed) {
  auto is_call = [](const QueuedEvent& entry) { return entry.record.kind == TAVRIN_EVENT_KIND_INCOMING_CALL; };
  std::unique_lock lock(mutex_);
  size_t room = entries_.size() >= kEventQueueCapacity ? 0 : kEventQueueCapacity - entries_.size();
  const size_t produced = events.size();
  size_t taken = produced;
  // The first test keeps room - taken from wrapping below zero.
  const bool fits = taken <= room && calls_owed <= room - taken;
  if (fits && entries_.empty()) {
    entries_.swap(events);
  } else if (fits) {
    for (QueuedEvent& entry : events) entries_.push_back(std::move(entry));
  } else {
    // Calls first: what they and the calls still owed leave goes to the rest.
    size_t calls = static_cast<size_t>(std::count_if(events.begin(), events.end(), is_call));
    // With room 6, eight events of which three are calls, and two calls owed, 5 places are kept:
    // the three calls and one other go in, four are dropped, and two places stay free.
    size_t kept_for_calls = std::min(room, calls + calls_owed);
    size_t others = room - kept_for_calls;
    size_t calls_left = std::min(room, calls);
    taken = 0;
    for (QueuedEvent& entry : events) {
      size_t& budget = is_call(entry) ? calls_left : others;
      if (budget == 0) continue;
      --budget;
      ++taken;
      entries_.push_back(std::move(entry));
    }
  }
  uint64_t refused = produced - taken;
  dropped_ = refused > UINT64_MAX - dropped_ ? UINT64_MAX : dropped_ + refused;
  bool deliver = !delivering_;
  delivering_ = true;
  lock.unlock();
  // What did not fit (and the moved-from shells) is freed with no lock held.
  events.clear();
  return deliver;
}

EventList EventQueue::take_all() {
  EventList taken;
  std::lock_guard lock(mutex_);
  taken.swap(entries_);
  return taken;
}

// The flag is clear even when this answers true, so whoever goes on must win it again through
// append.
bool EventQueue::finish_delivery() {
  std::lock_guard lock(mutex_);
  delivering_ = false;
  return !entries_.empty();
}

uint64_t EventQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

size_t EventQueue::queued() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

uint64_t deliver_events(EventList& events, const EventSink& sink) {
  uint64_t delivered = 0;
  for (QueuedEvent& entry : events) {
    if (sink.callback != nullptr) {
      sink.callback(&entry.record, sink.user_data);
      if (delivered != UINT64_MAX) ++delivered;
    }
    // Releases the entry's bytes and shared owners before the next callback, also when there is no
    // callback.
    entry = QueuedEvent();
  }
  events.clear();
  return delivered;
}

}  // namespace tavrin::ffi
