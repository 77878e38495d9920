// The media timers: the index of the media sessions' deadlines, kept up to
// date from the sessions touched since the last pass, the timer steps of the
// due sessions and of the due ICE agents the engine holds for calls without
// media yet, and the earliest deadline over both; the ICE agents map.
//
// A session's deadline changes only while someone holds its lock. Whoever
// held it other than the timer step put the session on the retime list when
// letting go (media_session.hpp), so a pass re-reads those sessions, runs the
// due ones and reads their new deadlines, and touches nothing else: its work
// follows what changed and what is due, not how many sessions the engine
// holds. The ICE agents belong to the engine alone; their deadlines are read
// again whenever the engine runs or replaces one.
#include "engine/engine.hpp"
#include "engine/ice_agent_upkeep.hpp"
#include "engine/media_session.hpp"

namespace tavrin::engine {

// --- The session index ---

void Engine::index_attached_session(uint32_t call, MediaSession& session) {
  EngineHold hold(session, kTimerStep);
  if (!hold.usable()) {
    // Held by another thread while this one is inside a call's media: the
    // next pass joins it to the retime list and reads its deadline.
    session_deadlines_.erase(call);
    retime_list_->push(call);
    return;
  }
  session.set_retime_list(retime_list_);
  session.clear_retime_mark();
  session_deadlines_.set(call, session.next_timer());
}

void Engine::retime_touched_sessions() const {
  retime_list_->take(retimed_);
  for (uint32_t call : retimed_) {
    auto found = media_.find(call);
    if (found == media_.end()) continue;  // detached since it was touched
    MediaSession& session = *found->second;
    EngineHold hold(session, kTimerStep);
    if (!hold.usable()) {
      // Held elsewhere while this thread is inside a call's media: read at a
      // later pass (its mark stays set, so it is listed again here).
      retime_list_->push(call);
      continue;
    }
    ++timer_pass_.sessions_visited;
    if (!session.has_retime_list()) session.set_retime_list(retime_list_);
    session.clear_retime_mark();
    session_deadlines_.set(call, session.next_timer());
  }
}

// --- The passes ---

void Engine::handle_media_timers(util::Instant now) {
  timer_pass_ = {};
  retime_touched_sessions();

  session_deadlines_.due(now, due_);
  for (uint32_t call : due_) {
    auto found = media_.find(call);
    if (found == media_.end()) continue;
    MediaSession& session = *found->second;
    EngineHold hold(session, kTimerStep);
    if (!hold.usable()) continue;  // stays due for the next pass
    ++timer_pass_.sessions_visited;
    session.handle_timers(now);
    session_deadlines_.set(call, session.next_timer());
  }

  ice_deadlines_.due(now, due_);
  for (uint32_t call : due_) {
    auto found = ice_agents_.find(call);
    if (found == ice_agents_.end()) continue;
    auto* pending = std::get_if<PendingIceAgent>(&found->second);
    if (pending == nullptr || !pending->agent) continue;
    ++timer_pass_.agents_visited;
    top_up_transaction_ids(*pending->agent, pending->generator);
    pending->agent->handle_timeout(now);
    ice_deadlines_.set(call, pending->agent->poll_timeout());
    ice_output_.insert(call);
  }
}

std::optional<util::Instant> Engine::walk_media_timers() const {
  timer_pass_ = {};
  retime_touched_sessions();
  return util::earlier(session_deadlines_.earliest(), ice_deadlines_.earliest());
}

// --- The ICE agents map ---

PendingIceAgent Engine::pending_ice_agent(std::unique_ptr<nat::IceAgent> agent,
                                          const util::SocketAddress& media_address, size_t stream) {
  return PendingIceAgent{std::move(agent), endpoint::SeededRng(media_rng_.next_block(), false), media_address,
                         stream};
}

void Engine::keep_ice_slot(uint32_t call, CallIceSlot slot, util::Instant now) {
  std::optional<util::Instant> deadline;
  if (auto* pending = std::get_if<PendingIceAgent>(&slot); pending && pending->agent) {
    deadline = pending->agent->poll_timeout();
  }
  auto [entry, inserted] = ice_agents_.try_emplace(call, EmptyIceSlot{});
  CallIceSlot replaced = std::exchange(entry->second, std::move(slot));
  forget_pending_socket(call, replaced);
  if (const auto* pending = std::get_if<PendingIceAgent>(&entry->second)) {
    pending_agent_sockets_[pending->media_address].insert(call);
  }
  ice_deadlines_.set(call, deadline);
  ice_output_.insert(call);
  if (!inserted) retire_ice_agent(call, std::move(replaced), now);
}

void Engine::forget_pending_socket(uint32_t call, const CallIceSlot& slot) {
  const auto* pending = std::get_if<PendingIceAgent>(&slot);
  if (pending == nullptr) return;
  auto found = pending_agent_sockets_.find(pending->media_address);
  if (found == pending_agent_sockets_.end()) return;
  found->second.erase(call);
  if (found->second.empty()) pending_agent_sockets_.erase(found);
}

void Engine::release_call_ice(uint32_t call, util::Instant now) {
  call_relays_.erase(call);
  auto found = ice_agents_.find(call);
  if (found == ice_agents_.end()) return;
  CallIceSlot slot = std::move(found->second);
  ice_agents_.erase(found);
  forget_pending_socket(call, slot);
  ice_deadlines_.erase(call);
  ice_output_.erase(call);
  retire_ice_agent(call, std::move(slot), now);
}

const CallIceSlot* Engine::call_ice(uint32_t call) const {
  auto found = ice_agents_.find(call);
  return found == ice_agents_.end() ? nullptr : &found->second;
}

}  // namespace tavrin::engine
