// Reliable provisional responses (RFC 3262) at both ends of an INVITE. As
// UAS: a 101-199 sent with Require 100rel and an RSeq, resent at T1, 2 T1,
// 4 T1 ... until a PRACK matches it by RAck, the INVITE answered 500 when
// none came within 64 x T1. As UAC: reliable 1xx taken only in RSeq order,
// each remembered until this end's PRACK for it has gone out.
#include "core/endpoint/endpoint.hpp"
#include "core/endpoint/request_handling.hpp"
#include "core/sip/sequence_values.hpp"

namespace tavrin::endpoint {

using dialog::RespondError;
using transaction::TransactionKind;

namespace {

// Reads the first four bytes with the most significant first: 0, 0, 1, 2 gives 258. Each byte is
// widened before its shift, since a plain int could overflow at 24 bits.
uint32_t first_word(const SeededRng::Block& block) {
  return uint32_t{block[0]} << 24 | uint32_t{block[1]} << 16 | uint32_t{block[2]} << 8 | uint32_t{block[3]};
}

// No CSeq field, several of them, or one that does not parse all give nothing, so callers never
// match on an ambiguous number.
std::optional<sip::CSeq> single_cseq(const sip::RawMessage& message) {
  if (message.count_headers(sip::HeaderKind::CSeq) != 1) return std::nullopt;
  auto cseq = message.cseq();
  if (!cseq) return std::nullopt;
  return *cseq;
}

}  // namespace

// The checks run before anything is built or stored, so a refusal changes only now_.
// send_checked_provisional relies on them: it dereferences the transaction without testing it
// first.
std::expected<ProvisionalHandle, RespondError> Endpoint::send_reliable_provisional(SlotHandle invite,
                                                                                   const sip::ResponseBuilder& builder,
                                                                                   util::Instant now) {
  now_ = now;
  const transaction::InviteServerTransaction* server = transactions_.invite_server(invite);
  if (server == nullptr) return std::unexpected(RespondError::NoSuchTransaction);
  // 100 is excluded because it is a hop-by-hop answer and is never sent reliably.
  if (builder.status < 101 || builder.status > 199) return std::unexpected(RespondError::NotProvisional);
  if (!sip::offers_100rel(server->request())) return std::unexpected(RespondError::NotOffered);
  // A further reliable response waits until the previous one for this INVITE has been
  // acknowledged.
  if (provisionals_.has_unacknowledged(invite)) return std::unexpected(RespondError::StillUnacknowledged);
  // The CSeq is read up front because the record needs its number and method to recognise the RAck
  // of the PRACK later.
  auto cseq = single_cseq(server->request());
  if (!cseq) return std::unexpected(RespondError::build(sip::BuildError::missing_field("CSeq")));
  return send_checked_provisional(invite, builder, cseq->number, std::string(cseq->method.text()), now);
}

// The steps depend on their order: the RSeq goes into the response, the dialog exists before the
// response leaves, and the record is stored only once the transaction has agreed to send. A
// refusal on the way therefore leaves no record and no timer.
std::expected<ProvisionalHandle, RespondError> Endpoint::send_checked_provisional(SlotHandle invite,
                                                                                  const sip::ResponseBuilder& builder,
                                                                                  uint32_t cseq,
                                                                                  std::string cseq_method,
                                                                                  util::Instant now) {
  const TransactionId id = TransactionId::of(TransactionKind::InviteServer, invite);
  const std::string tag = local_tag_for(id);
  const SeededRng::Block block = rng_.next_block();
  // The first RSeq falls in 1 to 2147483647: a word of 0 gives 1, 2147483646 gives 2147483647, and
  // 2147483647 wraps to 1 again. Later responses to the same INVITE take the stored next value
  // instead.
  const uint32_t rseq = provisionals_.next_rseq(invite).value_or(first_word(block) % 2147483647u + 1);
  // At the largest value the sequence stays where it is, because adding one would wrap to 0.
  provisionals_.set_next_rseq(invite, rseq == UINT32_MAX ? UINT32_MAX : rseq + 1);

  // The request and target are held as local values, so the steps below do not lean on a pointer
  // into the transaction table. The transaction itself is looked up again just before sending.
  const sip::RawMessage request = transactions_.invite_server(invite)->request();
  const RequestTarget target = transactions_.invite_server(invite)->target();
  // The caller's builder stays untouched: Require and RSeq are added to a copy.
  sip::ResponseBuilder reliable = builder;
  reliable = std::move(reliable).header(sip::HeaderKind::Require, "100rel");
  reliable = std::move(reliable).header(sip::HeaderKind::RSeq, std::to_string(rseq));
  auto response = build_response(request, reliable, tag);
  if (!response) return std::unexpected(RespondError::build(response.error()));
  auto dialog = establish_server_dialog(request, tag, builder.status, target);
  if (!dialog) return std::unexpected(RespondError::build(sip::BuildError::missing_field("Contact")));
  server_requests_.remove_pending_invite(invite);

  transaction::InviteServerTransaction* live = transactions_.invite_server(invite);
  if (live == nullptr) return std::unexpected(RespondError::NoSuchTransaction);
  auto action = live->send_response(*response, now);
  // An action without a message means the transaction no longer takes a provisional response, and
  // the caller learns that it came too late.
  if (!action.message) return std::unexpected(RespondError::TooLate);
  transmit_and_settle(action, target, id);

  ProvisionalRecord record;
  // The limit is fixed once, from the first sending; neither a resend nor a refused PRACK moves
  // it.
  record.give_up = now.saturating_add(sixty_four_t1(config_.timers.t1));
  record.response = std::move(*response);
  record.target = target;
  record.transaction = invite;
  record.cseq_method = std::move(cseq_method);
  record.dialog = *dialog;
  record.rseq = rseq;
  record.cseq = cseq;
  SlotHandle stored = provisionals_.insert(std::move(record));
  // The timer names the record by slot index and generation, so it can be armed only after the
  // insert.
  arm_provisional_timer(stored, now);
  return ProvisionalHandle{*dialog, stored.index, stored.generation, rseq};
}

// The interval is T1 times two to the number of resends so far: with T1 at 500 ms, counts of 0, 1
// and 2 give 500 ms, 1 s and 2 s. The doubling is not capped at T2. Records that were received
// rather than sent get no timer.
void Endpoint::arm_provisional_timer(SlotHandle handle, util::Instant now) {
  ProvisionalRecord* record = provisionals_.get(handle);
  if (record == nullptr || !record->sent()) return;
  // From 32 resends on a fixed large factor replaces the shift, which would be undefined from 64
  // on; the saturating arithmetic takes care of the rest.
  const uint64_t multiplier = record->retransmissions >= 32 ? uint64_t{UINT32_MAX} : uint64_t{1} << record->retransmissions;
  const util::Duration interval = config_.timers.t1.saturating_mul(multiplier);
  record->timer = schedule_timer(now.saturating_add(interval), TimerKind::ProvisionalResend, handle.index,
                                 handle.generation);
}

void Endpoint::provisional_resend_due(SlotHandle handle) {
  ProvisionalRecord* record = provisionals_.get(handle);
  if (record == nullptr || !record->sent()) return;
  // This timer has just fired, so its handle is dropped before anyone can try to cancel it.
  record->timer.reset();
  // now_ must have been set before timers run, as it is dereferenced without a test.
  const util::Instant now = *now_;
  // The transaction is copied out of the record because it is still needed after the record has
  // been removed below.
  const TransactionId invite = TransactionId::of(TransactionKind::InviteServer, record->transaction);
  // Before the limit the stored bytes go out again as they are, with the same RSeq, and the timer
  // is armed with the next, doubled interval.
  if (now < *record->give_up) {
    const sip::RawMessage& response = *record->response;
    record_message_decision(response, diag::Direction::Out, diag::DecisionReason::ResponseRetransmitted,
                            record->target);
    count_retransmission(false, invite);
    push_transmit(Transmit{record->target.destination, record->target.source, response.shared_bytes(),
                           record->target.transport, record->target.protocol});
    if (record->retransmissions != UINT32_MAX) ++record->retransmissions;
    arm_provisional_timer(handle, now);
    return;
  }
  provisionals_.remove(handle);
  if (transactions_timed_out_ != UINT64_MAX) ++transactions_timed_out_;
  // The INVITE may have ended in the meantime. The timeout has been counted all the same, but
  // there is nothing left to answer with a 500.
  if (transactions_.invite_server(invite.slot()) == nullptr) return;
  sip::ResponseBuilder refusal;
  refusal.status = 500;
  (void)respond_invite(invite, refusal, now);
}

// Looks for the provisional response that a PRACK acknowledges. A match is handed to the
// application, which answers through respond_prack; nothing is sent from here. A missing, repeated
// or unreadable RAck, an unknown dialog and a RAck without a record all end in the same 481.
void Endpoint::match_prack(SlotHandle prack, std::optional<DialogHandle> dialog, const sip::RawMessage& request,
                           util::Instant now) {
  std::optional<sip::RAck> rack;
  if (request.count_headers(sip::HeaderKind::RAck) == 1) {
    if (auto value = sip::first_header_value(request, sip::HeaderKind::RAck)) {
      if (auto parsed = sip::parse_rack(*value)) rack = *parsed;
    }
  }
  if (rack && dialog) {
    const std::string_view method = rack->method.text();
    for (SlotHandle handle : provisionals_.of_dialog(*dialog)) {
      ProvisionalRecord* record = provisionals_.get(handle);
      // A sent response that is already acknowledged is passed over, so another PRACK with the
      // same RAck gets the 481.
      if (record == nullptr || (record->sent() && record->acknowledged)) continue;
      // All three parts must agree: a RAck of "12 3 INVITE" fits only a record with RSeq 12, CSeq
      // number 3 and method INVITE.
      if (record->rseq != rack->rseq || record->cseq != rack->cseq || record->cseq_method != method) continue;
      if (record->sent()) {
        // Resending stops now, but the record stays, because respond_prack may have to take the
        // acknowledgement back.
        record->acknowledged = true;
        if (record->timer) cancel_timer(*record->timer);
        record->timer.reset();
      }
      push_event(events::IncomingPrack{prack, ProvisionalHandle{*dialog, handle.index, handle.generation, record->rseq},
                                       request.detach()});
      return;
    }
  }
  sip::ResponseBuilder unknown;
  unknown.status = 481;
  (void)respond_non_invite(TransactionId::of(TransactionKind::NonInviteServer, prack), unknown, now);
}

std::expected<void, RespondError> Endpoint::respond_prack(SlotHandle prack, ProvisionalHandle provisional,
                                                          const sip::ResponseBuilder& builder, util::Instant now) {
  auto answered = respond_non_invite(TransactionId::of(TransactionKind::NonInviteServer, prack), builder, now);
  if (!answered) return answered;
  // A 2xx settles the matter and the record stays acknowledged. With any other status the PRACK
  // did not count, and the code below makes the response wait for a new one.
  if (builder.status >= 200 && builder.status < 300) return {};
  const SlotHandle handle{provisional.index, provisional.generation};
  ProvisionalRecord* record = provisionals_.get(handle);
  if (record == nullptr || !record->sent() || !record->acknowledged) return {};
  record->acknowledged = false;
  // Resending goes on from the interval it had reached, since the count of resends is kept. A
  // record that retire_provisionals has stopped stays silent.
  if (!record->retired) arm_provisional_timer(handle, now);
  return {};
}

std::optional<ProvisionalHandle> Endpoint::track_reliable_provisional(DialogHandle dialog,
                                                                      const sip::RawMessage& response,
                                                                      const RequestTarget& target) {
  auto rseq = response.rseq();
  auto cseq = single_cseq(response);
  if (!rseq || !rseq->fits || !cseq) return std::nullopt;
  // Once a value is known, only its successor is taken: after 7 an 8 passes, while a repeated 7 or
  // an early 9 is dropped. The first reliable response of a dialog may carry any value.
  if (auto last = provisionals_.last_rseq(dialog); last && rseq->value != *last + 1) return std::nullopt;
  // The last value moves only for an accepted response, so a 9 dropped for coming early is taken
  // when it is resent after the 8.
  provisionals_.set_last_rseq(dialog, rseq->value);
  // The record gets no response, limit or timer, as this end has nothing to resend. RSeq, CSeq
  // number and method are kept for the RAck that send_prack writes.
  ProvisionalRecord record;
  record.target = target;
  record.cseq_method = std::string(cseq->method.text());
  record.dialog = dialog;
  record.rseq = rseq->value;
  record.cseq = cseq->number;
  SlotHandle stored = provisionals_.insert(std::move(record));
  return ProvisionalHandle{dialog, stored.index, stored.generation, rseq->value};
}

void Endpoint::on_reliable_provisional(SlotHandle invite, DialogHandle dialog, const sip::RawMessage& response,
                                       const RequestTarget& target) {
  auto tracked = track_reliable_provisional(dialog, response, target);
  // Repeated and out-of-order responses end here without an event.
  if (!tracked) return;
  push_event(events::ReliableProvisional{invite, dialog, *tracked, *response.status(), response.detach()});
}

std::expected<TransactionId, PrackError> Endpoint::send_prack(ProvisionalHandle provisional,
                                                              const sip::SharedBytes& body, util::Instant now) {
  const SlotHandle handle{provisional.index, provisional.generation};
  const ProvisionalRecord* record = provisionals_.get(handle);
  if (record == nullptr) return std::unexpected(PrackError::NoSuchProvisional);
  // The RAck lists RSeq, CSeq number and method in that order, such as "8 1 INVITE". The last two
  // come from the provisional response, not from the PRACK's own CSeq.
  std::string rack = std::to_string(record->rseq) + " " + std::to_string(record->cseq) + " " + record->cseq_method;
  sip::DialogRequest request = sip::DialogRequest(sip::Method::Prack).header(sip::HeaderKind::RAck, rack);
  if (body) request = std::move(request).with_body("application/sdp", body);
  auto sent = send_in_dialog(record->dialog, request, now);
  // On a failure the record is kept, so the caller can try again with the same handle.
  if (!sent) {
    if (sent.error().kind() == SendErrorKind::NoSuchDialog) return std::unexpected(PrackError::NoSuchDialog);
    return std::unexpected(PrackError::send(sent.error()));
  }
  // Once the PRACK is out the record goes, and a second call with this handle answers
  // NoSuchProvisional.
  retire_provisional(handle);
  return *sent;
}

void Endpoint::retire_provisional(SlotHandle handle) {
  auto record = provisionals_.remove(handle);
  if (record && record->timer) cancel_timer(*record->timer);
}

// Stops the resending of every provisional response sent for this INVITE but keeps the records, so
// that a PRACK still under way finds its match. The retired mark keeps respond_prack from arming
// the timer again.
void Endpoint::retire_provisionals(SlotHandle invite) {
  for (SlotHandle handle : provisionals_.of_transaction(invite)) {
    ProvisionalRecord* record = provisionals_.get(handle);
    if (record == nullptr || !record->sent()) continue;
    record->retired = true;
    if (record->timer) cancel_timer(*record->timer);
    record->timer.reset();
  }
}

}  // namespace tavrin::endpoint
