// The engine's side of the stack's STUN switch: the calls on a media socket,
// their running sessions and their ICE map slots, asked in call id order.
#include <memory>
#include <set>
#include <variant>

#include "engine/engine.hpp"
#include "engine/media_session.hpp"

namespace tavrin::engine {

namespace {

// A running session asked and fed under its lock, one test or delivery at a
// time; a session held elsewhere claims nothing and takes nothing.
class LockedSession final : public SessionStunPort {
 public:
  LockedSession(MediaSession& session, SessionStunPort& port) : session_(&session), port_(&port) {}
  StunClaim claim_datagram(const util::SocketAddress& source, std::span<const uint8_t> bytes) override {
    EngineHold hold(*session_);
    return hold.usable() ? port_->claim_datagram(source, bytes) : StunClaim::NotOurs;
  }
  bool take_datagram(std::span<const uint8_t> bytes, const util::SocketAddress& source, util::Instant now) override {
    EngineHold hold(*session_);
    return hold.usable() && port_->take_datagram(bytes, source, now);
  }

 private:
  MediaSession* session_;
  SessionStunPort* port_;
};

// A slot's media socket: the agent's own, else the call's.
std::optional<util::SocketAddress> slot_address(const CallIceSlot& slot, const EngineCall* record) {
  if (const auto* pending = std::get_if<PendingIceAgent>(&slot)) return pending->media_address;
  return record != nullptr ? record->media_address : std::nullopt;
}

}  // namespace

bool Engine::receive_stun(const util::SocketAddress& socket, const util::SocketAddress& source,
                          std::span<const uint8_t> bytes, util::Instant now) {
  static const std::set<uint32_t> kNone;
  const auto users = media_address_users_.find(socket);
  const std::set<uint32_t>& on_socket = users == media_address_users_.end() ? kNone : users->second;
  std::vector<LockedSession> locked;
  std::vector<uint32_t> waiting;  // calls on the socket without a session yet
  for (uint32_t id : on_socket) {
    auto session = media_.find(id);
    if (session == media_.end()) {
      waiting.push_back(id);
      continue;
    }
    // Sessions that answer the switch; the others are fed through the
    // media exports only.
    if (auto* port = dynamic_cast<SessionStunPort*>(session->second.get())) locked.emplace_back(*session->second, *port);
  }
  std::vector<SessionStunPort*> sessions;
  sessions.reserve(locked.size());
  for (LockedSession& session : locked) sessions.push_back(&session);

  // The slots on the socket, in call id order: pending agents by their own
  // socket, the others by their call's.
  const auto pending = pending_agent_sockets_.find(socket);
  std::set<uint32_t> slot_calls = pending == pending_agent_sockets_.end() ? std::set<uint32_t>{} : pending->second;
  for (uint32_t id : on_socket) {
    auto slot = ice_agents_.find(id);
    if (slot != ice_agents_.end() && !std::holds_alternative<PendingIceAgent>(slot->second)) slot_calls.insert(id);
  }
  std::vector<IceSlotRef> slots;
  slots.reserve(slot_calls.size());
  for (uint32_t id : slot_calls) slots.push_back({id, &ice_agents_.at(id), socket});

  const StunTarget target = classify_stun(sessions, slots, source, bytes);
  switch (target.kind) {
    case StunTarget::Kind::Session: return target.session->take_datagram(bytes, source, now);
    case StunTarget::Kind::IceMap: {
      const bool taken = offer_stun_to_ice_slots(slots, source, bytes, now);
      for (const IceSlotRef& slot : slots) {
        ice_output_.insert(slot.call);
        if (const auto* agent = std::get_if<PendingIceAgent>(slot.slot); agent && agent->agent) {
          ice_deadlines_.set(slot.call, agent->agent->poll_timeout());
        }
      }
      return taken;
    }
    case StunTarget::Kind::Nobody: break;
  }
  for (uint32_t id : waiting) {
    const EngineCall& record = calls_.at(id);
    if (record.ice && stun_request_for_credentials(bytes, record.ice->ufrag, record.ice->password)) {
      held_stun_.hold(socket, bytes, source, now);
      return true;
    }
  }
  return false;
}

std::optional<CallStunDatagram> Engine::poll_stun(util::Instant now) {
  // Only the slots kept, fed or timed since they were last polled empty.
  for (auto it = ice_output_.begin(); it != ice_output_.end();) {
    const uint32_t id = *it;
    auto slot = ice_agents_.find(id);
    const std::optional<util::SocketAddress> address =
        slot == ice_agents_.end() ? std::nullopt : slot_address(slot->second, call(id));
    if (!address) {
      it = ice_output_.erase(it);
      continue;
    }
    const IceSlotRef ref{id, &slot->second, *address};
    std::optional<CallStunDatagram> datagram = poll_ice_slots({&ref, 1}, now);
    if (const auto* pending = std::get_if<PendingIceAgent>(&slot->second); pending && pending->agent) {
      ice_deadlines_.set(id, pending->agent->poll_timeout());
    }
    if (datagram) return datagram;
    it = ice_output_.erase(it);
  }
  return std::nullopt;
}

}  // namespace tavrin::engine
