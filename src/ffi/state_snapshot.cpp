// Filling the state-text records from a locked stack.
#include "ffi/state_snapshot.hpp"

#include "diag/state_text.hpp"
#include "engine/engine.hpp"
#include "ffi/config_common.hpp"
#include "ffi/config_stack.hpp"
#include "ffi/stack.hpp"
#include "ffi/status.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ffi {

namespace {

void fill_endpoint_part(const ua::UserAgent& agent, diag::StackSnapshot& stack) {
  const endpoint::Endpoint& endpoint = agent.endpoint();
  stack.requests_retransmitted = endpoint.requests_retransmitted();
  stack.responses_retransmitted = endpoint.responses_retransmitted();
  stack.transactions_timed_out = endpoint.transactions_timed_out();
  stack.requests_refused_at_limit = endpoint.requests_refused_at_limit();
  stack.calls_refused_for_event_room = agent.invite_limiter().event_room_refusals;
  stack.stateless_answers_dropped = endpoint.transmits().stateless_dropped();
}

}  // namespace

std::string stack_state_text_of(uint64_t handle, Stack& stack, StackState& state) {
  diag::EngineSnapshot engine;
  util::Instant now = state.creation.saturating_add(util::Duration::from_millis(state.last_reading_ms));
  if (state.engine && state.agent) engine = state.engine->state_body(*state.agent, now);
  diag::StackSnapshot lines;
  if (state.user_agent != nullptr) fill_endpoint_part(*state.user_agent, lines);
  if (state.engine) lines.rtp_pairs_reserved = state.engine->reserved_rtp_pairs();
  for (const auto& [number, protocol] : state.poll.transport_protocols) {
    if (std::optional<sip::TransportProtocol> known = transport_from_number(protocol)) {
      lines.transports.push_back({number, *known});
    }
  }
  lines.events_dropped = stack.events().dropped();
  lines.farewells_dropped = state.poll.farewells.dropped();
  lines.farewells_waiting = state.poll.farewells.size();
  if (state.config && state.config->rtp_ports) {
    lines.rtp_ports = diag::StackSnapshot::PortRange{state.config->rtp_ports->first(), state.config->rtp_ports->last()};
  }
  lines.log_level = stack.logger().level();
  lines.log_lines_suppressed = stack.logger().suppressed_total();
  diag::RecentRefusals refusals = stack.recent_refusals();
  for (const diag::RefusalEntry& entry : refusals.entries()) {
    const char* name = status_variant_name(entry.status);
    lines.refusals.push_back({entry.now_ms, name != nullptr ? name : "Unknown", entry.text});
  }
  std::span<const uint8_t> key;
  if (state.config) key = state.config->pseudonym_key.view();
  return diag::stack_state_text(handle, state.last_reading_ms, engine, lines, key);
}

}  // namespace tavrin::ffi
