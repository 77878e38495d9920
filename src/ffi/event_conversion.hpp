// Event conversion: drains the stack's engine during a poll and turns every
// internal event (a call's media event or a shared agent event) into at most
// one tavrin_event_t, appended with the data it points into. Events the C
// interface has no kind for are counted instead. It also keeps what events
// imply for the stack: handles found or minted per object and retired once
// the object's final event was converted, each incoming call's caller
// presentation, the calls whose media is the stack's own, and the RTCP
// goodbyes of ended calls.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/engine_event.hpp"
#include "ffi/event_queue.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::ffi {

struct StackState;

// What one conversion run collects for the tail steps.
struct ConversionContext {
  uint64_t stack;
  StackState& state;
  util::Instant now;
  EventList& out;
  uint64_t unclaimed = 0;
  std::vector<uint32_t> ended_calls;
  std::vector<uint32_t> completed_sends;
  std::vector<uint32_t> lapsed_referrals;
  std::vector<uint32_t> settled_announcements;
  // Subscriptions the agent let go (ended with no retry to come).
  std::vector<uint32_t> ended_subscriptions;
};

// Drains the engine and runs the tail steps; adds the unclaimed count to
// `unclaimed` (saturating). A stack without an engine has nothing to drain.
void convert_events(uint64_t stack, StackState& state, util::Instant now, EventList& out, uint64_t& unclaimed);

// The converters of one internal event.
void convert_media_event(ConversionContext& context, const engine::CallMediaEvent& event);
void convert_agent_event(ConversionContext& context, const ua::SharedAgentEvent& event);

// Pushes an RTCP goodbye into the farewell queue with its call's handle.
void queue_farewell(StackState& state, uint32_t call, std::vector<uint8_t> packet,
                    const util::SocketAddress& destination, uint32_t stream);

}  // namespace tavrin::ffi
