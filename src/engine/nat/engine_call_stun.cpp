// The engine's side of the stack's STUN switch: the calls on a media socket,
// their running sessions and their ICE map slots, asked in call id order,
// for datagrams and for the bytes of a connection to a TURN server that one
// of their relays talks over.
#include <memory>
#include <set>
#include <variant>

#include "engine/engine.hpp"
#include "engine/ice_agent_upkeep.hpp"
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
  std::optional<util::SocketAddress> relay_stream_server() override {
    EngineHold hold(*session_);
    return hold.usable() ? port_->relay_stream_server() : std::nullopt;
  }
  RelayStreamRead read_relay_stream(std::span<const uint8_t> bytes, std::vector<uint8_t>& frame,
                                    util::Instant now) override {
    EngineHold hold(*session_);
    if (!hold.usable()) return {};
    return port_->read_relay_stream(bytes, frame, now);
  }
  void relay_stream_closed(util::Instant now) override {
    EngineHold hold(*session_);
    if (hold.usable()) port_->relay_stream_closed(now);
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

// The calls on one media socket, in call id order: their running sessions
// that answer the switch (each locked only while asked or fed), the calls
// without a session yet, and the ICE map's slots (pending agents by their own
// socket, the others by their call's).
struct Engine::SocketCalls {
  std::vector<LockedSession> locked;
  std::vector<SessionStunPort*> sessions;
  std::vector<uint32_t> waiting;
  std::vector<IceSlotRef> slots;
};

Engine::SocketCalls Engine::calls_on_socket(const util::SocketAddress& socket) {
  static const std::set<uint32_t> kNone;
  const auto users = media_address_users_.find(socket);
  const std::set<uint32_t>& on_socket = users == media_address_users_.end() ? kNone : users->second;
  SocketCalls calls;
  for (uint32_t id : on_socket) {
    auto session = media_.find(id);
    if (session == media_.end()) {
      calls.waiting.push_back(id);
      continue;
    }
    // Sessions that answer the switch; the others are fed through the
    // media exports only.
    if (auto* port = dynamic_cast<SessionStunPort*>(session->second.get())) {
      calls.locked.emplace_back(*session->second, *port);
    }
  }
  calls.sessions.reserve(calls.locked.size());
  for (LockedSession& session : calls.locked) calls.sessions.push_back(&session);

  const auto pending = pending_agent_sockets_.find(socket);
  std::set<uint32_t> slot_calls = pending == pending_agent_sockets_.end() ? std::set<uint32_t>{} : pending->second;
  for (uint32_t id : on_socket) {
    auto slot = ice_agents_.find(id);
    if (slot != ice_agents_.end() && !std::holds_alternative<PendingIceAgent>(slot->second)) slot_calls.insert(id);
  }
  calls.slots.reserve(slot_calls.size());
  for (uint32_t id : slot_calls) calls.slots.push_back({id, &ice_agents_.at(id), socket});
  return calls;
}

void Engine::slots_fed(std::span<const IceSlotRef> slots) {
  for (const IceSlotRef& slot : slots) {
    ice_output_.insert(slot.call);
    if (const auto* agent = std::get_if<PendingIceAgent>(slot.slot); agent && agent->agent) {
      ice_deadlines_.set(slot.call, agent->agent->poll_timeout());
    }
  }
}

bool Engine::receive_stun(const util::SocketAddress& socket, const util::SocketAddress& source,
                          std::span<const uint8_t> bytes, util::Instant now) {
  SocketCalls calls = calls_on_socket(socket);
  const StunTarget target = classify_stun(calls.sessions, calls.slots, source, bytes);
  switch (target.kind) {
    case StunTarget::Kind::Session: return target.session->take_datagram(bytes, source, now);
    case StunTarget::Kind::IceMap: {
      const bool taken = offer_stun_to_ice_slots(calls.slots, source, bytes, now);
      slots_fed(calls.slots);
      return taken;
    }
    case StunTarget::Kind::Nobody: break;
  }
  for (uint32_t id : calls.waiting) {
    const EngineCall& record = calls_.at(id);
    if (record.ice && stun_request_for_credentials(bytes, record.ice->ufrag, record.ice->password)) {
      held_stun_.hold(socket, bytes, source, now);
      return true;
    }
  }
  return false;
}

// --- The calls' relays over a stream ---

namespace {

// The slot's agent when it reaches a TURN server over the socket's stream.
PendingIceAgent* stream_agent(const IceSlotRef& ref) {
  auto* pending = std::get_if<PendingIceAgent>(ref.slot);
  return pending != nullptr && pending->agent && pending->relay_stream_server ? pending : nullptr;
}

RelayStreamRead slot_stream_read(PendingIceAgent& pending, const util::SocketAddress& socket,
                                 std::span<const uint8_t> bytes, std::vector<uint8_t>& frame, util::Instant now) {
  using K = RelayStreamRead::Kind;
  top_up_transaction_ids(*pending.agent, pending.generator);
  if (!bytes.empty() && !pending.agent->append_relay_stream(socket, *pending.relay_stream_server, bytes)) {
    return {K::NotTaken};
  }
  // The agent reads each whole frame as it takes it out.
  const auto next = pending.agent->receive_relay_stream(socket, *pending.relay_stream_server, frame, now);
  if (!next) return {K::FramingError, next.error()};
  return {*next ? K::Frame : K::Nothing};
}

}  // namespace

std::optional<nat::TurnFramingError> Engine::receive_turn_data(const util::SocketAddress& socket,
                                                               std::span<const uint8_t> bytes, util::Instant now) {
  using K = RelayStreamRead::Kind;
  SocketCalls calls = calls_on_socket(socket);
  // The owner of the stream: the first slot, then the first session, whose
  // agent reads the bytes; it is asked again, without bytes, for each
  // further frame.
  std::vector<uint8_t> frame;
  PendingIceAgent* owner_slot = nullptr;
  SessionStunPort* owner_session = nullptr;
  RelayStreamRead read;
  for (const IceSlotRef& ref : calls.slots) {
    PendingIceAgent* pending = stream_agent(ref);
    if (pending == nullptr) continue;
    read = slot_stream_read(*pending, socket, bytes, frame, now);
    if (read.kind == K::NotTaken) continue;
    owner_slot = pending;
    break;
  }
  if (owner_slot == nullptr) {
    for (SessionStunPort* session : calls.sessions) {
      const std::optional<util::SocketAddress> relay = session->relay_stream_server();
      if (!relay) continue;
      read = session->read_relay_stream(bytes, frame, now);
      if (read.kind == K::NotTaken) continue;
      owner_session = session;
      break;
    }
  }
  // No call's relay uses the connection: the bytes are dropped.
  if (owner_slot == nullptr && owner_session == nullptr) {
    slots_fed(calls.slots);
    return std::nullopt;
  }

  // The owner's agent read each frame as it took it out (a TCP or TLS
  // connection to the TURN server carries one relay's allocation); it is
  // asked again until no frame is whole.
  while (read.kind == K::Frame) {
    read = owner_slot != nullptr ? slot_stream_read(*owner_slot, socket, {}, frame, now)
                                 : owner_session->read_relay_stream({}, frame, now);
  }
  slots_fed(calls.slots);
  if (read.kind != K::FramingError) return std::nullopt;
  // An owner that cannot say why still lost the connection.
  return read.failure.value_or(nat::TurnFramingError{});
}

void Engine::relay_stream_closed(const util::SocketAddress& socket, util::Instant now) {
  SocketCalls calls = calls_on_socket(socket);
  for (const IceSlotRef& ref : calls.slots) {
    if (PendingIceAgent* pending = stream_agent(ref)) {
      pending->agent->relay_stream_closed(ref.media_address, *pending->relay_stream_server, now);
    }
  }
  slots_fed(calls.slots);
  for (SessionStunPort* session : calls.sessions) session->relay_stream_closed(now);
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
