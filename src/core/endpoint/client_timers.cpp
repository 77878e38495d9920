// The timers of client transactions: each due one fires in slot order, its
// resend is queued (counted as a retransmission) and an ended transaction is
// retired.
#include "core/endpoint/endpoint.hpp"

namespace tavrin::endpoint {

namespace {

template <class Slab, class Get>
void fire_due(Endpoint& endpoint, const Slab& slab, transaction::TransactionKind kind, Get get, util::Instant now) {
  for (uint32_t index = 0; index < slab.slots().size(); ++index) {
    const auto& slot = slab.slots()[index];
    if (!slot.value || !transaction::due(slot.value->next_deadline(), now)) continue;
    const transaction::TransactionId id{kind, index, slot.generation};
    auto* record = get(id.slot());
    auto action = record->on_timer(now);
    const RequestTarget target = record->target();
    if (auto end = endpoint.transmit(action, target, id, action.retransmission)) endpoint.retire_transaction(id, *end);
  }
}

}  // namespace

void Endpoint::fire_client_timers(util::Instant now) {
  now_ = now;
  fire_due(*this, transactions_.invite_clients(), transaction::TransactionKind::InviteClient,
           [this](transaction::SlotHandle slot) { return transactions_.invite_client(slot); }, now);
  fire_due(*this, transactions_.non_invite_clients(), transaction::TransactionKind::NonInviteClient,
           [this](transaction::SlotHandle slot) { return transactions_.non_invite_client(slot); }, now);
}

}  // namespace tavrin::endpoint
