// AgentEventQueue: the agent's events in the order they happened, waiting
// for the application. The events live in one vector whose front part holds
// the events already taken: taking one only moves the front on, and the
// storage is kept for the next events, so a queue that empties and fills
// again, as it does on every poll, allocates nothing. Once the taken part is
// at least as long as what is left it is dropped in one move of the rest, so
// the slots in use stay below twice what is queued.
#pragma once

#include <cstddef>
#include <iterator>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ua/agent_event.hpp"

namespace tavrin::ua {

class AgentEventQueue {
 public:
  using iterator = std::vector<AgentEvent>::iterator;
  using const_iterator = std::vector<AgentEvent>::const_iterator;

  bool empty() const { return taken_ == events_.size(); }
  // The events queued and not yet taken.
  size_t size() const { return events_.size() - taken_; }

  void push_back(AgentEvent event) { events_.push_back(std::move(event)); }
  // An event of one kind goes straight into its slot, with no AgentEvent
  // made on the way (which would be moved and destroyed once more).
  template <class Event>
    requires(!std::is_same_v<std::remove_cvref_t<Event>, AgentEvent> &&
             std::is_constructible_v<AgentEvent, std::in_place_type_t<std::remove_cvref_t<Event>>, Event &&>)
  void push_back(Event&& event) {
    events_.emplace_back(std::in_place_type<std::remove_cvref_t<Event>>, std::forward<Event>(event));
  }
  // An event of that kind made in its slot from its fields, in order.
  template <class Event, class... Fields>
  void emplace_back(Fields&&... fields) {
    events_.emplace_back(std::in_place_type<Event>, std::forward<Fields>(fields)...);
  }
  // Puts the event before `position` (an iterator of this queue).
  void insert(const_iterator position, AgentEvent event) { events_.insert(position, std::move(event)); }

  AgentEvent& front() { return events_[taken_]; }
  const AgentEvent& front() const { return events_[taken_]; }
  // Drops the first event (left moved from by the caller, as a rule).
  void pop_front() {
    ++taken_;
    if (taken_ == events_.size()) {
      events_.clear();
      taken_ = 0;
    } else if (taken_ >= events_.size() - taken_) {
      events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(taken_));
      taken_ = 0;
    }
  }

  AgentEvent& operator[](size_t index) { return events_[taken_ + index]; }
  const AgentEvent& operator[](size_t index) const { return events_[taken_ + index]; }
  iterator begin() { return events_.begin() + static_cast<std::ptrdiff_t>(taken_); }
  iterator end() { return events_.end(); }
  const_iterator begin() const { return events_.begin() + static_cast<std::ptrdiff_t>(taken_); }
  const_iterator end() const { return events_.end(); }
  // The queued events, first to last.
  std::span<const AgentEvent> view() const { return std::span<const AgentEvent>(events_).subspan(taken_); }
  // The slots in use: the queued events and the taken ones not yet dropped.
  size_t storage_used() const { return events_.size(); }

 private:
  std::vector<AgentEvent> events_;
  // How many events at the front were taken.
  size_t taken_ = 0;
};

}  // namespace tavrin::ua
