// Responses to INVITE client transactions: the machine's step with the ACK
// of a non-2xx final, then what the response does to the INVITE's dialogs.
#include "core/endpoint/endpoint.hpp"
#include "core/transaction/non_2xx_ack.hpp"

namespace tavrin::endpoint {

void Endpoint::handle_invite_response(const sip::RawMessage& response, const TransactionId& id, util::Instant now) {
  auto* ict = transactions_.invite_client(id.slot());
  if (ict == nullptr) return;
  const sip::RawMessage invite = ict->request();
  auto step = ict->on_response(response, now, [&] { return transaction::build_non_2xx_ack(invite, response); });
  const RequestTarget target = ict->target();
  auto end = transmit(step.action, target, id, false);
  if (end) retire_transaction(id, *end);
}

}  // namespace tavrin::endpoint
