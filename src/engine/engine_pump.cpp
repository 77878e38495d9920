// The engine's pump: one event per call, from the engine's own queue, then
// the woken media sessions, then the agent.
#include "engine/call_media_side.hpp"
#include "engine/engine.hpp"
#include "engine/engine_log.hpp"
#include "engine/media_session.hpp"
#include "ua/agent.hpp"

namespace tavrin::engine {

EngineEvent Engine::next_event(ua::Agent& agent, util::Instant now) {
  for (;;) {
    if (!media_events_.empty()) {
      CallMediaEvent next = std::move(media_events_.front());
      media_events_.pop_front();
      count_and_log(next.call, next.event, now);
      return next;
    }
    if (std::optional<CallMediaEvent> woken = next_woken_event()) {
      count_and_log(woken->call, woken->event, now);
      return std::move(*woken);
    }
    std::optional<ua::AgentEvent> event = agent.pop_event();
    if (!event) {
      decision_pass(agent, now);
      return std::monostate{};
    }
    count_agent_event(counters_, *event);
    if (logger_) log_agent_event(*logger_, *event, now);
    dispatch_agent_event(*this, media_side_.get(), *event, agent, now);
    // The digit went onto the engine's own queue as a media event.
    if (std::holds_alternative<ua::agent_events::DtmfReceived>(*event)) continue;
    return std::make_shared<const ua::AgentEvent>(std::move(*event));
  }
}

std::optional<CallMediaEvent> Engine::next_woken_event() {
  if (media_.empty()) {
    wake_list_->clear();
    return std::nullopt;
  }
  while (std::optional<uint32_t> call = wake_list_->pop_front()) {
    auto found = media_.find(*call);
    if (found == media_.end()) continue;
    MediaSession& session = *found->second;
    EngineHold hold(session);
    if (!hold.usable()) {
      // In use elsewhere while this thread is inside a call's media: it
      // keeps its place, and its events come at a later poll.
      wake_list_->push_front(*call);
      return std::nullopt;
    }
    std::optional<MediaEvent> event = session.pop_event();
    if (event && session.has_events()) {
      // Stays at the front until drained; its flag stays set.
      wake_list_->push_front(*call);
    } else {
      session.set_on_wake_list(false);
    }
    hold.release();
    if (event) return CallMediaEvent{*call, std::move(*event)};
  }
  return std::nullopt;
}

void Engine::count_and_log(uint32_t call, const MediaEvent& event, util::Instant now) {
  count_media_event(counters_, event);
  if (logger_) log_media_event(*logger_, call, event, now);
}

void Engine::decision_pass(const ua::Agent& agent, util::Instant now) {
  if (!logger_) return;
  log_new_decisions(*logger_, agent.diagnostics(), decision_cursors_, now);
}

}  // namespace tavrin::engine
