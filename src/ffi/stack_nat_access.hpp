// The stack's NAT part as the exports reach it: the block itself, the
// refusal of a stack that asks no STUN server, and the hand-over of learned
// public addresses to the accounts' Contacts.
#pragma once

#include <optional>

#include "ffi/stack.hpp"
#include "ffi/status.hpp"
#include "nat/stack_nat_block.hpp"
#include "util/time.hpp"

namespace tavrin::ffi {

// The stack's NAT block; null on a stack whose NAT part is something else
// (a stand-in in tests) or that has none.
nat::StackNatBlock* nat_block(StackState& state);
// The block with its prober, else status 9 with the no-STUN text.
std::expected<nat::StackNatBlock*, Refusal> stun_block(StackState& state);
Outcome nat_outcome(const std::optional<nat::NatRefusal>& refusal);

// The application mapped `socket` with tavrin_stack_nat_map: no running
// network test unmaps it when it ends.
void claim_probe_socket(StackState& state, const util::SocketAddress& socket);

// Each bound signalling socket whose public address the prober knows moves
// the Contacts of the accounts on its transport there.
void forward_nat_mappings(StackState& state, util::Instant now);

// Lends the engine the stack's relay for the media socket of the call the
// next set-up describes (after the socket's readiness was checked).
void lend_socket_relay(StackState& state, const util::SocketAddress& socket);
// Hands the relays the engine gave back (a call's set-up that did not use
// them, or failed after taking them) to the stack's relays, oldest first.
void take_back_returned_relays(StackState& state, util::Instant now);

}  // namespace tavrin::ffi
