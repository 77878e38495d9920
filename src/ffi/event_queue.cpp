// The stack's event queue.
#include "ffi/event_queue.hpp"

#include <cstring>
#include <string_view>

namespace tavrin::ffi {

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
    if (member.pointer != nullptr) *member.pointer = member.text.empty() ? nullptr : text.data() + at;
    if (member.length != nullptr) *member.length = member.text.size();
  }
}

bool EventQueue::append(EventList& events) {
  std::unique_lock lock(mutex_);
  size_t room = entries_.size() >= kEventQueueCapacity ? 0 : kEventQueueCapacity - entries_.size();
  size_t taken = std::min(room, events.size());
  uint64_t refused = events.size() - taken;
  if (taken == events.size() && entries_.empty()) {
    entries_.swap(events);
  } else {
    for (size_t i = 0; i < taken; ++i) entries_.push_back(std::move(events[i]));
  }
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
    entry = QueuedEvent();
  }
  events.clear();
  return delivered;
}

}  // namespace tavrin::ffi
