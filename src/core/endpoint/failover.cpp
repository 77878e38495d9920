// Failover to the next target: an out-of-dialog request that failed in a
// way another server of the same name might not (503, a timeout, a dead
// flow) is kept, at most 32 of them, oldest dropped first, until the user
// agent sends it to the next located destination or forgets it. The resend
// is a new client transaction: the same request with a new top Via and the
// same CSeq number; stored credentials are not carried over.
#include "core/endpoint/endpoint.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/endpoint/rebuild_request.hpp"

namespace tavrin::endpoint {

void Endpoint::failover(const TransactionId& transaction, const sip::RawMessage& request, const RequestTarget& target) {
  if (transaction_dialogs_.contains(transaction)) return;
  if (transaction.kind == transaction::TransactionKind::InviteClient && invite_table_.entry(transaction.slot())) return;
  std::erase_if(failovers_, [&](const FailoverEntry& entry) { return entry.transaction == transaction; });
  while (failovers_.size() >= kFailoverEntries) failovers_.pop_front();
  failovers_.push_back(FailoverEntry{request, transaction, target});
}

void Endpoint::remember_failed_client(const TransactionId& transaction) {
  if (transaction.kind == transaction::TransactionKind::InviteClient) {
    if (const auto* ict = transactions_.invite_client(transaction.slot())) failover(transaction, ict->request(), ict->target());
  } else if (transaction.kind == transaction::TransactionKind::NonInviteClient) {
    if (const auto* nict = transactions_.non_invite_client(transaction.slot())) {
      failover(transaction, nict->request(), nict->target());
    }
  }
}

std::expected<TransactionId, SendError> Endpoint::fail_over(const TransactionId& transaction,
                                                            const util::SocketAddress& destination, util::Instant now) {
  now_ = now;
  auto found = std::find_if(failovers_.begin(), failovers_.end(),
                            [&](const FailoverEntry& entry) { return entry.transaction == transaction; });
  if (found == failovers_.end()) return std::unexpected(SendErrorKind::UnknownTransport);
  const FailoverEntry entry = std::move(*found);
  failovers_.erase(found);
  if (!entry.request.is_request()) return std::unexpected(SendError::missing_field("method"));
  const auto method = entry.request.request_method();
  const bool invite = method && method->is(sip::Method::Invite);
  if (invite && dialog_occupancy() >= config_.max_dialogs) {
    return std::unexpected(SendError::limit_reached(config_.max_dialogs));
  }
  std::optional<TransportId> transport;
  auto stored = transports_.find(entry.target.transport);
  if (stored != transports_.end() && stored->second.protocol == entry.target.protocol && stored->second.peer &&
      *stored->second.peer == destination) {
    transport = entry.target.transport;
  } else {
    transport = find_transport(entry.target.protocol, destination);
  }
  if (!transport) return std::unexpected(SendErrorKind::UnknownTransport);
  auto info = transports_.find(*transport);
  if (entry.request.count_headers(sip::HeaderKind::CSeq) != 1) return std::unexpected(SendError::missing_field("CSeq"));
  auto cseq = entry.request.cseq();
  if (!cseq) return std::unexpected(SendError::missing_field("CSeq"));
  const std::string branch = rng_.new_branch();
  const std::string via = via_value(*transport, info->second.protocol, info->second.local, branch);
  auto rebuilt = rebuild_request_slice(entry.request, via, cseq->number, {});
  if (!rebuilt) return std::unexpected(SendError::build(rebuilt.error()));
  const RequestTarget target{destination, std::nullopt, *transport, info->second.protocol};
  auto fitted = fit_to_datagram(*rebuilt, target);
  if (!fitted) return std::unexpected(fitted.error());
  return send_request(!invite, std::move(*fitted), target, std::nullopt, now, branch);
}

bool Endpoint::drop_failover(const TransactionId& transaction) {
  auto found = std::find_if(failovers_.begin(), failovers_.end(),
                            [&](const FailoverEntry& entry) { return entry.transaction == transaction; });
  if (found == failovers_.end()) return false;
  const bool request = found->request.is_request();
  failovers_.erase(found);
  return request;
}

std::optional<Endpoint::FailoverInfo> Endpoint::failover_info(const TransactionId& transaction) const {
  auto found = std::find_if(failovers_.begin(), failovers_.end(),
                            [&](const FailoverEntry& entry) { return entry.transaction == transaction; });
  if (found == failovers_.end()) return std::nullopt;
  FailoverInfo info{found->target.destination, found->target.transport, false, false};
  if (auto method = found->request.request_method()) {
    info.register_request = method->is(sip::Method::Register);
    info.invite = method->is(sip::Method::Invite);
  }
  return info;
}

}  // namespace tavrin::endpoint
