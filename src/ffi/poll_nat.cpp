// The NAT part's events of one poll: mappings of sockets, STUN server
// changes, TURN relays allocated or failed, and TURN stream notices.
#include <string>

#include "engine/engine.hpp"
#include "ffi/poll.hpp"
#include "ffi/stack.hpp"
#include "nat/stack_nat.hpp"
#include "ua/agent.hpp"

namespace tavrin::ffi {

namespace {

std::string text_of(const std::optional<util::SocketAddress>& address) {
  return address ? address->to_string() : std::string();
}

// Fills one mapping record from the three kinds of prober event it can take. The last branch calls
// std::get for Unanswered, which throws on any other kind, so the caller has to take out the
// server events before coming here.
void write_mapping(uint64_t stack, StackState& state, util::Instant now, const nat::ProberEvent& event,
                   EventList& out) {
  namespace pe = nat::prober_events;
  QueuedEvent entry(stack, TAVRIN_EVENT_KIND_NAT_MAPPING);
  tavrin_nat_event_t& nat = entry.record.payload.nat;
  util::SocketAddress local;
  std::optional<util::SocketAddress> mapped;
  std::optional<util::SocketAddress> previous;
  if (const auto* first = std::get_if<pe::FirstMapping>(&event)) {
    nat.mapping = TAVRIN_NAT_MAPPING_LEARNED;
    local = first->local;
    mapped = first->public_address;
  } else if (const auto* moved = std::get_if<pe::MappingMoved>(&event)) {
    nat.mapping = TAVRIN_NAT_MAPPING_MOVED;
    local = moved->local;
    mapped = moved->public_address;
    // Only a move sets previous. For the other two kinds it stays empty, which gives an empty text
    // below and makes the local address the starting point for the Contacts.
    previous = moved->previous;
  } else {
    nat.mapping = TAVRIN_NAT_MAPPING_UNANSWERED;
    local = std::get<pe::Unanswered>(event).local;
  }
  if (std::optional<uint32_t> transport = state.nat->signalling_transport(local)) {
    nat.signalling = 1;
    nat.transport = *transport;
    // An unanswered probe leaves mapped empty, so the event still names the signalling transport
    // but no account is touched.
    if (mapped && state.agent) {
      // A first mapping moves the Contacts off the socket's own address; a
      // moved one moves them on from the public address they name since.
      const util::SocketAddress& from = previous ? *previous : local;
      uint64_t moved = state.agent->readvertise_transport(*transport, *mapped, from, now);
      // The count is clamped before it is narrowed: 4294967296 would be reported as 4294967295,
      // where a bare cast would give 0.
      nat.accounts = static_cast<uint32_t>(std::min<uint64_t>(moved, UINT32_MAX));
    }
  }
  std::string local_text = local.to_string(), mapped_text = text_of(mapped), previous_text = text_of(previous);
  entry.place_texts({{&nat.local, &nat.local_len, local_text},
                     {&nat.mapped, &nat.mapped_len, mapped_text},
                     {&nat.previous, &nat.previous_len, previous_text}});
  // nat refers into entry, so every field has to be written before entry is moved into the list.
  out.push_back(std::move(entry));
}

// Serves both server notices. When all servers have failed the caller passes no previous server,
// and that text is empty.
void write_stun_server_event(uint64_t stack, uint32_t state, const util::SocketAddress& server,
                             const std::optional<util::SocketAddress>& previous, EventList& out) {
  QueuedEvent entry(stack, TAVRIN_EVENT_KIND_STUN_SERVER);
  tavrin_stun_server_event_t& event = entry.record.payload.stun_server;
  event.state = state;
  std::string server_text = server.to_string(), previous_text = text_of(previous);
  entry.place_texts({{&event.server, &event.server_len, server_text},
                     {&event.previous, &event.previous_len, previous_text}});
  out.push_back(std::move(entry));
}

// One record shape carries both outcomes: an allocation leaves reason empty, and a failure leaves
// relayed and mapped empty.
void write_nat_relay_event(uint64_t stack, const nat::RelayOutcome& outcome, EventList& out) {
  QueuedEvent entry(stack, TAVRIN_EVENT_KIND_NAT_RELAY);
  tavrin_nat_relay_event_t& relay = entry.record.payload.relay;
  std::string local, relayed, mapped, reason;
  if (const auto* allocated = std::get_if<nat::RelayAllocated>(&outcome)) {
    relay.outcome = TAVRIN_NAT_RELAY_ALLOCATED;
    local = allocated->local.to_string();
    relayed = allocated->relayed.to_string();
    mapped = text_of(allocated->mapped);
  } else {
    const auto& failed = std::get<nat::RelayFailed>(outcome);
    relay.outcome = TAVRIN_NAT_RELAY_FAILED;
    // Code 0 stands for a failure that came without a code, as with the closed connections
    // reported by gather_nat_events.
    relay.code = failed.error.code.value_or(0);
    local = failed.local.to_string();
    reason = failed.error.sentence;
  }
  entry.place_texts({{&relay.local, &relay.local_len, local},
                     {&relay.relayed, &relay.relayed_len, relayed},
                     {&relay.mapped, &relay.mapped_len, mapped},
                     {&relay.reason, &relay.reason_len, reason}});
  out.push_back(std::move(entry));
}

}  // namespace

// Empties each queue of the NAT part in turn, popping until nothing is left, so a poll reports
// whatever has gathered since the one before. state.nat is dereferenced at once and must be set,
// while the agent and the engine may be absent. Besides writing events it changes state:
// write_mapping moves the accounts' Contacts, and relays are removed on the way.
void gather_nat_events(uint64_t stack, StackState& state, util::Instant now, EventList& out) {
  namespace pe = nat::prober_events;
  nat::StackNat& nat = *state.nat;
  // 1-2: the prober's events.
  while (std::optional<nat::ProberEvent> event = nat.pop_prober_event()) {
    // The two server events are picked out first because write_mapping accepts none but the
    // mapping kinds.
    if (const auto* changed = std::get_if<pe::ServerChanged>(&*event)) {
      write_stun_server_event(stack, TAVRIN_STUN_SERVER_STATE_CHANGED, changed->server, changed->previous, out);
    } else if (const auto* failed = std::get_if<pe::AllServersFailed>(&*event)) {
      write_stun_server_event(stack, TAVRIN_STUN_SERVER_STATE_ALL_FAILED, failed->last, std::nullopt, out);
    } else {
      write_mapping(stack, state, now, *event, out);
    }
  }
  if (nat.has_relays()) {
    // 3: relays whose server connection closed.
    while (std::optional<util::SocketAddress> closed = nat.pop_closed_relay_connection()) {
      write_nat_relay_event(stack, nat::RelayFailed{*closed, {"the connection to the server closed", std::nullopt}},
                            out);
    }
    // 4: relay outcomes; a failed relay leaves the relay table first.
    while (std::optional<nat::RelayOutcome> outcome = nat.pop_relay_outcome()) {
      // failed points into outcome, which stays alive until the event below has been written from
      // it.
      if (const auto* failed = std::get_if<nat::RelayFailed>(&*outcome)) nat.remove_relay(failed->local);
      write_nat_relay_event(stack, *outcome, out);
    }
    // 5: relays of sockets no call uses any more.
    if (state.engine) {
      // Without an engine nothing can tell whether a call still uses a socket, so the relays are
      // kept.
      for (const util::SocketAddress& socket : nat.relay_sockets()) {
        // A relay dropped for want of a call goes silently; no event is written for it here.
        if (!state.engine->call_uses_socket(socket)) nat.remove_relay(socket);
      }
    }
  }
  // 6: TURN stream notices.
  while (std::optional<nat::TurnStreamNotice> notice = nat.pop_turn_stream_notice()) {
    // This queue is drained outside the has_relays block, so notices still reach the application
    // when no relay is left.
    QueuedEvent entry(stack, TAVRIN_EVENT_KIND_TURN_STREAM);
    tavrin_turn_stream_event_t& stream = entry.record.payload.turn_stream;
    stream.state = notice->state;
    // The protocol is read from the NAT part, not from the notice, so it is the one in force at
    // this poll.
    stream.protocol = nat.turn_protocol();
    std::string local = notice->local.to_string(), server = notice->server.to_string();
    entry.place_texts({{&stream.local, &stream.local_len, local}, {&stream.server, &stream.server_len, server}});
    out.push_back(std::move(entry));
  }
}

}  // namespace tavrin::ffi
