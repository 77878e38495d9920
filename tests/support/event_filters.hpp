// The agent and media events of one kind out of what a test collected, in
// order: the agent's of any call, the engine's of one call.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "engine/engine_event.hpp"
#include "ua/agent_event.hpp"

namespace tavrin::test {

template <typename T>
std::vector<T> agent_events_of(const std::vector<ua::SharedAgentEvent>& events) {
  std::vector<T> out;
  for (const auto& event : events) {
    if (const auto* one = std::get_if<T>(event.get())) out.push_back(*one);
  }
  return out;
}

template <typename T>
std::vector<T> media_events_of(const std::vector<engine::CallMediaEvent>& events, uint32_t call) {
  std::vector<T> out;
  for (const engine::CallMediaEvent& event : events) {
    if (const auto* one = std::get_if<T>(&event.event); one && event.call == call) out.push_back(*one);
  }
  return out;
}

}  // namespace tavrin::test
