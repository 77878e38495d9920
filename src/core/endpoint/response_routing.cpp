// The response path: whether a received response is meant for this end
// (RFC 3261 section 18.1.2: the top Via names the arrival transport and this
// end's sent-by), the client transaction it answers (branch and CSeq
// method), the step of that transaction's machine, and for a non-INVITE the
// Response event, what the response does to the request's dialog and the
// failover entry of a 503. Every refusal is a silent drop; a response that matches no
// transaction is counted.
#include "core/endpoint/endpoint.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/transaction/client_key.hpp"
#include "util/text.hpp"

namespace tavrin::endpoint {

namespace {

bool sent_by_is_ours(const sip::Via& via, const Transport& transport, sip::TransportProtocol protocol) {
  if (transport.sent_by) {
    return via.host.kind == sip::HostKind::Name && util::equals_ignore_case(via.host.name, *transport.sent_by) &&
           !via.port;
  }
  const util::IpAddress& local = transport.local.ip;
  if (via.host.kind == sip::HostKind::Ipv4) {
    if (!local.is_v4() || !std::equal(local.octets(), local.octets() + 4, via.host.address.begin())) return false;
  } else if (via.host.kind == sip::HostKind::Ipv6) {
    if (!local.is_v6() || !std::equal(local.octets(), local.octets() + 16, via.host.address.begin())) return false;
  } else {
    return false;
  }
  uint16_t port = via.port.value_or(protocol == sip::TransportProtocol::Tls ? 5061 : 5060);
  return port == transport.local.port;
}

}  // namespace

Endpoint::ResponseMatch Endpoint::match_response(const sip::RawMessage& response, TransportId transport) const {
  auto arrival = transports_.find(transport);
  if (arrival == transports_.end()) return {};
  auto via = transaction::top_via(response);
  if (!via) return {};
  auto named = sip::parse_transport_token(via->transport);
  if (!named || *named != arrival->second.protocol) return {};
  if (!sent_by_is_ours(*via, arrival->second, arrival->second.protocol)) return {};
  // The branch and CSeq method are looked up as they stand in the response.
  auto branch = via->branch();
  if (!branch) return {};
  auto cseq = response.cseq();
  if (!cseq) return {};
  auto id = transactions_.find_client(branch->view(), cseq->method.text());
  if (id && !transactions_.is_live(*id)) id.reset();
  return {true, id};
}

void Endpoint::handle_response(const sip::RawMessage& response, TransportId transport) {
  ResponseMatch match = match_response(response, transport);
  if (!match.transaction) {
    if (match.for_this_end && responses_unmatched_ != UINT64_MAX) ++responses_unmatched_;
    return;
  }
  const TransactionId* id = &*match.transaction;
  const util::Instant now = now_.value_or(util::Instant::origin());
  if (id->kind == transaction::TransactionKind::InviteClient) {
    handle_invite_response(response, *id, now);
    return;
  }
  auto* nict = transactions_.non_invite_client(id->slot());
  if (nict == nullptr) return;
  auto step = nict->on_response(response, now);
  const RequestTarget target = nict->target();
  const sip::RawMessage request = nict->request();
  auto end = transmit(step.action, target, *id, false);
  if (step.passed_up) {
    const uint16_t status = response.status()->value;
    if (status == 503) failover(*id, request, target);
    push_event(events::Response{id->slot(), *response.status(), response.detach()});
    if (status >= 300 && status != 401 && status != 407) record_response(response, FailureReason::Refused);
    apply_to_dialog(*id, response);
    answer_challenge(*id, response, request, target);
  }
  if (end) retire_transaction(*id, *end);
}

void Endpoint::apply_to_dialog(const TransactionId& id, const sip::RawMessage& response) {
  auto handle = transaction_dialog(id);
  if (!handle) return;
  dialog::Dialog* dialog = dialogs_.get_mut(*handle);
  if (dialog == nullptr) return;
  const sip::SipUri previous = dialog->remote_target;  // shares the text, copies no bytes
  auto state = dialog->apply_response(response);
  if (state && *state == dialog::DialogState::Ended) {
    forget_dialog(*handle, DialogEnd::Gone);
    return;
  }
  refresh_next_hop(*handle, previous);
}

}  // namespace tavrin::endpoint
