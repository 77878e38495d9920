/*
 * Decides which call on a shared media socket gets a STUN datagram, and runs the ICE state of
 * calls that have no media session yet. classify_stun only asks for claims and names a target;
 * offer_stun_to_ice_slots then feeds the slots, and poll_ice_slots later collects what they want
 * sent. Requests for a call still waiting for media pass through HeldStunMap instead: hold, then
 * take, then hand_held_stun. The credential check in stun_request_for_credentials serves both the
 * held requests and the claims of lite responders.
 */
#include "engine/nat/call_stun.hpp"

#include <algorithm>

#include "engine/ice_agent_upkeep.hpp"
#include "nat/ice/ice_records.hpp"
#include "nat/ice_sdp.hpp"
#include "nat/stun_message.hpp"

namespace tavrin::engine {

namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// agent_claim casts between the two enums by value, so the build must stop if either one is
// renumbered.
static_assert(static_cast<uint8_t>(StunClaim::Ours) == static_cast<uint8_t>(ice::IceClaim::Ours));
static_assert(static_cast<uint8_t>(StunClaim::RelayControl) == static_cast<uint8_t>(ice::IceClaim::RelayControl));
static_assert(static_cast<uint8_t>(StunClaim::NotOurs) == static_cast<uint8_t>(ice::IceClaim::NotOurs));

// Compares bytes 8 to 19, the 12-byte transaction id that ends the 20-byte STUN header. Input
// shorter than a header matches nothing.
bool same_transaction(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() >= 20 && b.size() >= 20 && std::equal(a.begin() + 8, a.begin() + 20, b.begin() + 8);
}

}  // namespace

// --- Held requests ---

void HeldStunMap::hold(const util::SocketAddress& socket, std::span<const uint8_t> bytes,
                       const util::SocketAddress& source, util::Instant now) {
  std::deque<HeldStun>& queue = held_[socket];
  // Runs before the size limit: with 16 held, a retransmission leaves 15, so no other request is
  // evicted. The new copy joins the back with a new arrival time, which keeps the queue in arrival
  // order.
  std::erase_if(queue, [&](const HeldStun& held) { return same_transaction(held.bytes, bytes); });
  while (queue.size() >= kHeldStunPerSocket) queue.pop_front();
  queue.push_back({{bytes.begin(), bytes.end()}, now, source});
}

std::vector<HeldStun> HeldStunMap::take(const util::SocketAddress& socket, util::Instant now) {
  std::vector<HeldStun> fresh;
  auto found = held_.find(socket);
  if (found == held_.end()) return fresh;
  for (HeldStun& held : found->second) {
    // The limit is strict: a request 39,499 ms old is returned, one of 39,500 ms is dropped.
    // Moving from the queue is fine because its entry is erased below.
    if (now.saturating_since(held.received_at) < kHeldStunLife) fresh.push_back(std::move(held));
  }
  held_.erase(found);
  return fresh;
}

// Counts stale requests too, since age is tested only in take.
size_t HeldStunMap::held(const util::SocketAddress& socket) const {
  auto found = held_.find(socket);
  return found == held_.end() ? 0 : found->second.size();
}

void hand_held_stun(std::span<const HeldStun> held, std::string_view ufrag, std::string_view password,
                    SessionStunPort& session, util::Instant now) {
  for (const HeldStun& request : held) {
    // Requests that fail the check are skipped, not put back in the map.
    if (stun_request_for_credentials(request.bytes, ufrag, password)) {
      (void)session.take_datagram(request.bytes, request.source, now);
    }
  }
}

// --- Claims ---

bool stun_request_for_credentials(std::span<const uint8_t> bytes, std::string_view ufrag,
                                  std::string_view password) {
  const auto message = nat::StunMessage::parse_exact(bytes);
  if (!message || message->method() != nat::stun_method::Binding ||
      message->stun_class() != nat::StunClass::Request) {
    return false;
  }
  const auto username = message->username();
  // For the ufrag "abcd", "abcd:" (5 characters) is refused and "abcd:x" (6) goes on. The length
  // test also keeps the prefix comparison and the index of the colon in bounds.
  if (!username || username->size() <= ufrag.size() + 1) return false;
  if (!std::equal(ufrag.begin(), ufrag.end(), username->begin()) || (*username)[ufrag.size()] != ':') return false;
  const nat::IntegrityCheck sha256 = message->verify_message_integrity_sha256(bytes_of(password));
  // A SHA-256 integrity that is present but wrong fails here, without falling back to the older
  // attribute.
  if (sha256 != nat::IntegrityCheck::Absent) return sha256 == nat::IntegrityCheck::Valid;
  return message->verify_message_integrity(bytes_of(password)) == nat::IntegrityCheck::Valid;
}

StunClaim lite_claim(const nat::IceLite& responder, const std::optional<nat::IceLitePath>& path,
                     const util::SocketAddress& source, std::span<const uint8_t> bytes) {
  // Tested before the path, because a request for the restart's credentials may come from an
  // address other than the selected remote.
  if (const auto& pending = responder.pending();
      pending && stun_request_for_credentials(bytes, pending->first, pending->second)) {
    return StunClaim::Ours;
  }
  // Goes by the source address alone, whatever the datagram holds; without a selected path nothing
  // matches.
  return path && path->remote == source ? StunClaim::Ours : StunClaim::NotOurs;
}

StunClaim slot_claim(const IceSlotRef& slot, const util::SocketAddress& source, std::span<const uint8_t> bytes) {
  if (const auto* lite = std::get_if<LiteIceSlot>(slot.slot); lite && lite->responder) {
    return lite_claim(*lite->responder, lite->responder->selected_path(1), source, bytes);
  }
  if (const auto* pending = std::get_if<PendingIceAgent>(slot.slot); pending && pending->agent) {
    return agent_claim(*pending->agent, slot.media_address, source, bytes);
  }
  return StunClaim::NotOurs;
}

StunClaim agent_claim(const nat::IceAgent& agent, const util::SocketAddress& local, const util::SocketAddress& source,
                      std::span<const uint8_t> bytes) {
  return static_cast<StunClaim>(agent.claims_datagram(local, source, bytes));
}

SessionStunPort* route_stun_to_media_session(std::span<SessionStunPort* const> sessions, StunClaim level,
                                             const util::SocketAddress& source, std::span<const uint8_t> bytes) {
  // The claim must equal the level exactly, so a search for RelayControl passes over a session
  // that answers Ours.
  for (SessionStunPort* session : sessions) {
    if (session->claim_datagram(source, bytes) == level) return session;
  }
  return nullptr;
}

// Claims of Ours outrank RelayControl across both groups: if a session says RelayControl and a
// slot says Ours, the ICE map gets the datagram.
StunTarget classify_stun(std::span<SessionStunPort* const> sessions, std::span<const IceSlotRef> slots,
                         const util::SocketAddress& source, std::span<const uint8_t> bytes) {
  using K = StunTarget::Kind;
  if (SessionStunPort* ours = route_stun_to_media_session(sessions, StunClaim::Ours, source, bytes)) {
    return {K::Session, ours};
  }
  for (const IceSlotRef& slot : slots) {
    if (slot_claim(slot, source, bytes) == StunClaim::Ours) return {K::IceMap, nullptr};
  }
  if (SessionStunPort* relay = route_stun_to_media_session(sessions, StunClaim::RelayControl, source, bytes)) {
    return {K::Session, relay};
  }
  // With no claim that decided it, slots come before sessions. Nobody results only when both spans
  // are empty, and only then does Engine::receive_stun try the calls waiting for media.
  if (!slots.empty()) return {K::IceMap, nullptr};
  if (!sessions.empty()) return {K::Session, sessions.front()};
  return {};
}

// --- The ICE map ---

bool offer_stun_to_ice_slots(std::span<const IceSlotRef> slots, const util::SocketAddress& source,
                             std::span<const uint8_t> bytes, util::Instant now) {
  for (const IceSlotRef& ref : slots) {
    if (auto* lite = std::get_if<LiteIceSlot>(ref.slot); lite && lite->responder) {
      // Only STUN is the responder's; media waits for the session.
      if (nat::ice_demux_first_byte(bytes) != nat::DatagramKind::Stun) continue;
      nat::IceLite& responder = *lite->responder;
      // Only the ufrag is compared here, not the integrity. The request is kept with its source
      // and arrival time instead of being served under the current credentials.
      if (responder.pending() && nat::stun_request_matches_ufrag(bytes, responder.pending()->first)) {
        responder.hold_early_request(nat::EarlyRequest{{bytes.begin(), bytes.end()}, source, now});
      } else {
        // The outcome is queued for the request's source; poll_ice_slots sends it by popping the
        // responder's queue.
        responder.queue_outcome(responder.serve_request(1, ref.media_address, source, bytes), source);
      }
      return true;
    }
    if (auto* pending = std::get_if<PendingIceAgent>(ref.slot); pending && pending->agent) {
      top_up_transaction_ids(*pending->agent, pending->generator);
      // Any result other than Consumed lets the next slot try the datagram.
      if (pending->agent->receive(ref.media_address, source, bytes, now).kind == nat::IceReceive::Kind::Consumed) {
        return true;
      }
    }
  }
  return false;
}

// Yields one datagram per call, so the caller repeats until it gets nullopt. Engine::poll_stun
// passes a single slot each time and forgets that slot once it comes up empty.
std::optional<CallStunDatagram> poll_ice_slots(std::span<const IceSlotRef> slots, util::Instant now) {
  for (const IceSlotRef& ref : slots) {
    if (auto* lite = std::get_if<LiteIceSlot>(ref.slot); lite && lite->responder) {
      if (std::optional<nat::QueuedDatagram> answer = lite->responder->pop_response()) {
        return CallStunDatagram{ref.call, std::move(answer->bytes), ref.media_address, answer->destination, false};
      }
    } else if (auto* pending = std::get_if<PendingIceAgent>(ref.slot); pending && pending->agent) {
      top_up_transaction_ids(*pending->agent, pending->generator);
      // Engine::poll_stun reads the agent's next timeout again after this poll, whether or not a
      // datagram came out.
      if (std::optional<nat::IceTransmit> transmit = pending->agent->poll_transmit(now)) {
        return CallStunDatagram{ref.call, std::move(transmit->bytes), ref.media_address, transmit->destination,
                                transmit->over_stream};
      }
    }
  }
  return std::nullopt;
}

}  // namespace tavrin::engine
