// The stack's event queue: converted tavrin_event_t records waiting for the
// application's callback, each with the bytes its pointers reach. A poll
// appends its batch in one step and the poll that delivers takes the whole
// queue out in one step, so the mutex is held only for moves; the callback
// runs with no lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "tavrin.h"

namespace tavrin::ffi {

inline constexpr size_t kEventQueueCapacity = 4096;

// One converted event. The record's pointers reach into `text` (whose heap
// buffer a move keeps in place), into the shared `owner` (the agent event
// whose messages it names, or the statistics record of kind 17) or into
// `second`. They stay valid while the entry lives: until the callback that
// receives it returns.
struct QueuedEvent {
  std::vector<char> text;
  tavrin_event_t record;
  std::shared_ptr<const void> owner;
  std::shared_ptr<const void> second;

  QueuedEvent();
  // A record of `kind` about `stack`: size 384, account and call none, no
  // message, every payload byte zero.
  QueuedEvent(uint64_t stack, uint32_t kind);

  // One text member of the record: where its pointer and length go (both
  // null for bytes that only separate two texts) and the text.
  struct TextMember {
    const char** pointer;
    size_t* length;
    std::string_view text;
  };
  // Places the texts one after another in `text` (reserved once, so that no
  // pointer handed out moves) and points each member at its own; an empty
  // text gets a null pointer and length 0.
  void place_texts(std::initializer_list<TextMember> members);
};

using EventList = std::vector<QueuedEvent>;

// The application's event callback and its user data, fixed at creation.
struct EventSink {
  tavrin_event_callback_t callback = nullptr;
  void* user_data = nullptr;
};

class EventQueue {
 public:
  // Appends as many of `events` as fit under the capacity, in order; drops
  // and counts the rest. Room is kept for every "incoming call": one for
  // each such record of `events`, and `calls_owed` more for the calls whose
  // records a later append brings, so that other records fill only what is
  // left and the newest of them are dropped first. The stack admits a call
  // only while its record has such room. Answers true when this caller is
  // to deliver: the delivering flag was clear, and it is now set.
  bool append(EventList& events, size_t calls_owed = 0);
  // The poll that delivers: takes every queued entry, oldest first.
  EventList take_all();
  // Clears the delivering flag; answers whether entries were queued
  // meanwhile.
  bool finish_delivery();

  uint64_t dropped() const;
  size_t queued() const;

 private:
  mutable std::mutex mutex_;
  EventList entries_;
  bool delivering_ = false;
  uint64_t dropped_ = 0;
};

// Hands each entry to the callback in order, freeing each when its callback
// returns. Answers how many were delivered. An exception from the callback
// (a C callback never throws, but a C++ one may) frees the entries left.
uint64_t deliver_events(EventList& events, const EventSink& sink);

}  // namespace tavrin::ffi
