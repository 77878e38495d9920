// The engine's farewell queues: RTCP goodbyes of ended media, per-stream
// goodbyes, and the last datagrams of retired ICE agents; and the queue of
// TURN relays a call's set-up gives back to the stack. The poll and the
// exports move them on; nothing here sends.
//
// Two queues. The farewell queue (pop_farewell) holds datagrams the
// application sends from its farewell socket, at most kFarewellsKept: a new
// one beyond that drops the oldest. The outgoing media queue
// (pop_stream_farewell) holds the goodbyes of single streams and the
// datagrams a retired agent sends over the stream to a TURN server; the
// latter carry the call's media address as their source, the socket whose
// stream they travel on.
#include <utility>
#include <variant>

#include "engine/engine.hpp"
#include "engine/ice_agent_upkeep.hpp"

namespace tavrin::engine {

void Engine::queue_farewell(Farewell farewell) {
  if (farewells_.size() >= kFarewellsKept) farewells_.pop_front();
  farewells_.push_back(std::move(farewell));
}

void Engine::push_farewell(const util::SocketAddress& destination, uint32_t call, std::vector<uint8_t> bytes) {
  queue_farewell(Farewell{.call = call, .packet = std::move(bytes), .destination = destination});
}

void Engine::queue_stream_farewell(Farewell farewell) { stream_farewells_.push_back(std::move(farewell)); }

std::optional<Farewell> Engine::pop_farewell() {
  if (farewells_.empty()) return std::nullopt;
  Farewell next = std::move(farewells_.front());
  farewells_.pop_front();
  return next;
}

std::optional<Farewell> Engine::pop_stream_farewell() {
  if (stream_farewells_.empty()) return std::nullopt;
  Farewell next = std::move(stream_farewells_.front());
  stream_farewells_.pop_front();
  return next;
}

// --- Datagrams of retired agents ---

void Engine::queue_agent_farewells(uint32_t call, const util::SocketAddress& media_address,
                                   std::vector<nat::IceTransmit> datagrams) {
  for (nat::IceTransmit& datagram : datagrams) {
    if (datagram.over_stream) {
      queue_stream_farewell(Farewell{.call = call,
                                     .packet = std::move(datagram.bytes),
                                     .destination = datagram.destination,
                                     .source = media_address});
    } else {
      push_farewell(datagram.destination, call, std::move(datagram.bytes));
    }
  }
}

void Engine::queue_farewell_datagram(uint32_t call, const std::optional<util::SocketAddress>& media_address,
                                     const nat::IceTransmit& datagram) {
  if (media_address && datagram.over_stream) {
    std::vector<nat::IceTransmit> one;
    one.push_back(datagram);
    queue_agent_farewells(call, *media_address, std::move(one));
    return;
  }
  push_farewell(datagram.destination, call, datagram.bytes);
}

void Engine::retire_ice_agent(uint32_t call, CallIceSlot slot, util::Instant now) {
  // A relay set aside unused is not the call's to release: the stack keeps it.
  if (std::holds_alternative<ReturnRelaySlot>(slot)) {
    return_relays(std::move(slot), std::nullopt);
    return;
  }
  auto* pending = std::get_if<PendingIceAgent>(&slot);
  if (pending == nullptr || !pending->agent) return;  // a responder or nothing: no datagrams
  queue_agent_farewells(call, pending->media_address,
                        retiring_agent_datagrams(*pending->agent, pending->generator, now));
}

// --- Relays going back to the stack ---

void Engine::return_relays(CallIceSlot slot, std::optional<RelayHandOver> relay_handover) {
  if (relay_handover) returned_relays_.push_back(std::move(*relay_handover));
  if (auto* unused = std::get_if<ReturnRelaySlot>(&slot)) {
    returned_relays_.push_back(std::move(unused->relay));
  } else if (auto* pending = std::get_if<PendingIceAgent>(&slot); pending && pending->agent) {
    for (nat::BareRelay& relay : pending->agent->into_live_relays()) {
      returned_relays_.push_back(
          RelayHandOver{.client = std::move(relay.client), .socket = pending->media_address, .server = relay.server});
    }
  }
  while (returned_relays_.size() > kReturnedRelaysKept) returned_relays_.pop_front();
}

void Engine::return_lent_relay() {
  if (lent_relay_) return_relays(EmptyIceSlot{}, std::exchange(lent_relay_, std::nullopt));
}

void Engine::adopt_lent_relay(HandedRelay& handed, const util::SocketAddress& media_address) {
  if (!handed.relay && lent_relay_ && lent_relay_->socket == media_address) {
    handed.relay = std::exchange(lent_relay_, std::nullopt);
  }
  return_lent_relay();
}

void Engine::release_unused_relay(uint32_t call, RelayHandOver relay, util::Instant now) {
  nat::TurnClient& client = relay.client;
  // The Refresh needs one transaction id; the stack's relays hand over a
  // client with its pool filled, so a draw is rare.
  if (client.transaction_ids_wanted() == nat::kTurnTransactionIdPool) {
    client.supply_transaction_id(transaction_id_from(media_rng_.next_block(), 0));
  }
  if (!client.release(now)) return;  // nothing allocated: nothing to give up
  std::vector<nat::IceTransmit> datagrams;
  while (std::optional<std::vector<uint8_t>> bytes = client.pop_transmit()) {
    datagrams.push_back(nat::IceTransmit{relay.server, std::move(*bytes), client.over_stream()});
  }
  queue_agent_farewells(call, relay.socket, std::move(datagrams));
}

std::optional<RelayHandOver> Engine::pop_returned_relay() {
  if (returned_relays_.empty()) return std::nullopt;
  RelayHandOver next = std::move(returned_relays_.front());
  returned_relays_.pop_front();
  return next;
}

}  // namespace tavrin::engine
