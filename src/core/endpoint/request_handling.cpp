// The road of a received request: the header check, retransmissions absorbed
// by their server transaction, ACKs handed to their dialog, admission,
// CANCEL, merged requests, the Contact check of an INVITE, the order and
// glare checks inside a dialog, then the server transaction and one event
// for the user agent.
#include "core/endpoint/request_handling.hpp"

#include "core/endpoint/endpoint.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/request_check.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/sip/serialiser.hpp"
#include "core/sip/via.hpp"
#include "util/text.hpp"

namespace tavrin::endpoint {

using transaction::InviteServerTransaction;
using transaction::NonInviteServerTransaction;
using transaction::TransactionKind;

// Decides what becomes of each received request and keeps the transaction, dialog and INVITE
// tables in agreement while doing so. A request that matches a server transaction is replayed
// there; otherwise handle_request passes it by method to a handler that starts a transaction, ties
// it to its dialog if there is one, and then either refuses it or pushes an event. The order
// inside the handlers matters: the transaction exists and has its To tag before an ordinary answer
// is sent, and glare entries are set only after the glare checks have passed.
sip::ResponseBuilder answer_glare(SeededRng& rng) {
  SeededRng::Block block = rng.next_block();
  uint32_t n = uint32_t{block[0]} << 24 | uint32_t{block[1]} << 16 | uint32_t{block[2]} << 8 | uint32_t{block[3]};
  std::string seconds;
  // The remainder lies between 0 and 10 inclusive, so two ends that collide are likely to retry at
  // different times. Bytes 0, 0, 0, 25 give n = 25 and a Retry-After of 3.
  util::append_decimal(seconds, uint64_t{n % 11});
  sip::ResponseBuilder builder;
  builder.status = 500;
  return std::move(builder).header(sip::HeaderKind::RetryAfter, seconds);
}

// An unreadable To and a To without a tag both give an empty string, so a caller cannot tell the
// two apart.
std::string request_to_tag(const sip::RawMessage& request) {
  // Owns the parsed header when the request carries no noted addresses. The reference below then
  // points into it, so it must stay in scope as long as that reference is used.
  std::optional<std::expected<sip::NameAddr, sip::HeaderError>> read;
  const sip::NotedAddresses* noted = request.noted_addresses();
  const auto& to = noted != nullptr ? noted->to : read.emplace(request.to_header());
  if (!to) return {};
  auto tag = to->tag();
  return tag ? tag->into_string() : std::string();
}

namespace {

// Remembers the To tag of a request for its server transaction, read in
// place (nothing is remembered when it has none).
void remember_request_to_tag(transaction::TransactionTables& transactions, const TransactionId& id,
                             const sip::RawMessage& request) {
  std::optional<std::expected<sip::NameAddr, sip::HeaderError>> read;
  const sip::NotedAddresses* noted = request.noted_addresses();
  const auto& to = noted != nullptr ? noted->to : read.emplace(request.to_header());
  if (!to) return;
  if (auto tag = to->tag()) transactions.remember_local_tag(id, tag->view());
}

}  // namespace

// Only the first Contact is parsed, but the loop visits the rest because a "*" in any position
// refuses the INVITE. With no Contact at all, first stays empty and the result is false.
bool has_usable_contact(const sip::RawMessage& invite) {
  sip::HeaderElements elements(invite, sip::HeaderKind::Contact);
  std::optional<std::string_view> first;
  while (auto element = elements.next()) {
    std::string_view trimmed = sip::trim(*element);
    if (trimmed == "*") return false;
    if (!first) first = trimmed;
  }
  return first && sip::parse_name_addr(*first).has_value();
}

// Matching comes before admission, so a retransmission is answered by its transaction and is not
// admitted a second time. An ACK that matches nothing leaves before admission too, since SIP never
// answers an ACK.
void Endpoint::handle_request(const sip::RawMessage& request, const std::expected<sip::Via, sip::HeaderError>& top_via,
                              const RequestTarget& target, util::Instant now, TransportId transport) {
  (void)transport;  // the target carries it
  // A method that cannot be read counts as an extension, which would take the non-INVITE path if
  // the header check let it through.
  auto method = request.request_method().value_or(sip::Method(sip::Method::Extension));
  if (auto checked = sip::validate_request_headers(request, top_via); !checked) [[unlikely]] {
    // The refusal of a malformed request, out of the common road's way.
    [&]() __attribute__((cold, noinline)) {
      record_request_decision(diag::DecisionReason::RequestRefusedMalformed, request, target);
      // The refusal is recorded even for an ACK, but no response may be sent to one.
      if (method.is(sip::Method::Ack)) return;
      std::string reason = "Bad " + std::string(checked.error().header);
      answer_statelessly(request, target, 400, reason, std::nullopt);
    }();
    return;
  }
  // What keying_method gives, from the method read above: INVITE for an ACK.
  const sip::Method keyed = method.is(sip::Method::Ack) ? sip::Method(sip::Method::Invite) : method;
  // Keyed as an INVITE, the ACK for a non-2xx final response finds the very transaction it
  // acknowledges. A failed key is not refused here: the handlers check it themselves and return
  // without starting a transaction.
  transaction::KeyOrError key = transaction::TransactionKey::for_request(request, keyed, top_via);
  // The key is hashed once: the look-up and the index entry of the
  // transaction it may start share the hashes.
  const transaction::ServerKeyHashes hashes =
      key ? transaction::ServerKeyHashes::of(*key) : transaction::ServerKeyHashes{};
  if (auto hit = transactions_.match_request(request, key, hashes.key)) {
    absorb_retransmission(*hit, request, now);
    return;
  }
  if (method.is(sip::Method::Ack)) {
    ack_to_dialog(request);
    return;
  }
  std::optional<DialogHandle> dialog;
  // A true result ends the handling here. The dialog is an out parameter, used below only by the
  // non-INVITE path; the other two look theirs up again.
  if (admit_request(request, method, target, dialog)) return;
  if (method.is(sip::Method::Cancel)) {
    handle_cancel(request, std::move(key), hashes, target, now);
  } else if (method.is(sip::Method::Invite)) {
    handle_invite(request, std::move(key), hashes, target, now);
  } else {
    // Admission looked the dialog up, and nothing has changed the dialogs since.
    handle_non_invite(request, std::move(key), hashes, method, target, dialog, now);
  }
}

// Lets the matched transaction decide what to send again, so the user agent sees no second event
// for the same request. An ACK matched to an INVITE arrives here as well and advances the
// transaction instead of repeating a response.
void Endpoint::absorb_retransmission(const TransactionId& id, const sip::RawMessage& request, util::Instant now) {
  if (id.kind == TransactionKind::InviteServer) {
    InviteServerTransaction* invite = transactions_.invite_server(id.slot());
    if (invite == nullptr) return;
    auto method = request.request_method();
    if (method && method->is(sip::Method::Ack)) {
      auto step = invite->on_ack(now);
      // When transmit returns an end, the transaction is retired at once. The step is held by
      // value, so its to_dialog flag can still be read afterwards, whereas the invite pointer must
      // not be used again.
      if (auto end = transmit(step.action, invite->target(), id, false)) retire_transaction(id, *end);
      if (step.to_dialog) ack_to_dialog(request);
      return;
    }
    if (auto end = transmit(invite->on_retransmission(), invite->target(), id, true)) retire_transaction(id, *end);
  } else if (id.kind == TransactionKind::NonInviteServer) {
    NonInviteServerTransaction* server = transactions_.non_invite_server(id.slot());
    if (server == nullptr) return;
    if (auto end = transmit(server->on_retransmission(), server->target(), id, true)) retire_transaction(id, *end);
  }
}

// Notes the copy held by the transaction, not the caller's message, and keeps the resulting hash
// with the transaction so that forget_pending_request can find the same entry later.
void Endpoint::note_pending_request(const TransactionId& id) {
  const sip::RawMessage* stored = transactions_.request(id);
  if (stored == nullptr) return;
  if (auto hash = pending_requests_.note(*stored)) server_requests_.set_pending_hash(id, *hash);
}

void Endpoint::forget_pending_request(const TransactionId& id, const sip::RawMessage& stored) {
  // With a kept hash the entry is removed by that hash; without one, the removal has to work from
  // the stored message alone.
  if (auto hash = server_requests_.take_pending_hash(id)) {
    pending_requests_.forget_noted(stored, *hash);
  } else {
    pending_requests_.forget(stored);
  }
}

std::optional<DialogHandle> Endpoint::find_dialog(const sip::RawMessage& request) const {
  return dialogs_.find_for_request(request);
}

// Deals with two transactions: the CANCEL gets its own, answered 481 or 200, and the INVITE it
// names is then ended with a 487 if it can still take one.
void Endpoint::handle_cancel(const sip::RawMessage& cancel, transaction::KeyOrError&& key,
                             const transaction::ServerKeyHashes& hashes, const RequestTarget& target,
                             util::Instant now) {
  if (!key) return;
  TransactionId id = transactions_.insert_non_invite_server(std::move(*key), cancel, target, timer_values(), hashes);
  note_pending_request(id);
  if (auto dialog = find_dialog(cancel)) {
    // Counted for the dialog like other in-dialog requests, and bound to it in the next step.
    if (dialog::DialogSlot* slot = dialogs_.slot_mut(*dialog)) ++slot->pending_requests;
    bind_transaction_to_dialog(id, *dialog);
  }
  auto cancelled = cancel_target(cancel);
  if (!cancelled) {
    answer_with_status(id, 481, now);
    return;
  }
  // The CANCEL takes over the tag of the transaction it cancels, so the 200 and the later 487
  // carry the same To tag. It has to be remembered before the answer is built.
  remember_local_tag(id, local_tag_for(*cancelled));
  answer_with_status(id, 200, now);
  // A CANCEL that names a non-INVITE transaction still got its 200, but it has no further effect.
  if (cancelled->kind != TransactionKind::InviteServer) return;
  InviteServerTransaction* invite = transactions_.invite_server(cancelled->slot());
  if (invite == nullptr) return;
  sip::RawMessage request = invite->request();
  auto tag = remembered_local_tag(*cancelled);
  // The early dialog is looked up before the 487 is sent, because the look-up needs the INVITE
  // transaction and its remembered tag, and settling the answer may retire them.
  auto early = dialog_of_server_transaction(cancelled->slot());
  sip::ResponseDraft draft = sip::response_from_request(request, 487);
  if (tag) draft = sip::add_to_tag(std::move(draft), *tag);
  auto terminated = sip::write_response_checked(std::move(draft));
  if (!terminated) return;
  auto action = invite->send_response(*terminated, now);
  // No message means the transaction has no 487 to send, so the INVITE table, the provisionals and
  // the user agent are left as they were.
  if (!action.message) return;
  invite_table_.remove_transaction(*cancelled);
  transmit_and_settle(action, invite->target(), *cancelled);
  retire_provisionals(cancelled->slot());
  push_event(events::IncomingCancel{cancelled->slot(), cancel.detach()});
  server_requests_.remove_pending_invite(cancelled->slot());
  // Runs after retire_provisionals because it consults the provisional records to decide whether
  // the dialog may go, and uses the handle found before the 487.
  end_cancelled_dialog(cancelled->slot(), early);
}

// Takes the key by move, so each path through handle_invite may call this only once. Without a
// usable key nothing is started, and the callers return without answering.
std::optional<TransactionId> Endpoint::start_invite_server(const sip::RawMessage& invite,
                                                           transaction::KeyOrError&& key,
                                                           const transaction::ServerKeyHashes& hashes,
                                                           const RequestTarget& target) {
  if (!key) return std::nullopt;
  TransactionId id = transactions_.insert_invite_server(std::move(*key), invite, target, timer_values(), hashes);
  auto action = transactions_.invite_servers().get(id.slot())->initial_action();
  note_pending_request(id);
  transmit(action, target, id, false);
  return id;
}

// Sorts an INVITE into three cases: inside a known dialog, a merged copy of a request already
// known, or a new call. Even the refusals start a transaction first, so a retransmitted INVITE is
// matched to it and gets the same answer again.
void Endpoint::handle_invite(const sip::RawMessage& invite, transaction::KeyOrError&& key,
                             const transaction::ServerKeyHashes& hashes, const RequestTarget& target,
                             util::Instant now) {
  if (auto dialog = find_dialog(invite)) {
    auto id = start_invite_server(invite, std::move(key), hashes, target);
    if (!id) return;
    // Inside a dialog this end's tag is already fixed and stands in the request's To, so it is
    // reused; a fresh tag would put the answer outside the dialog.
    remember_request_to_tag(transactions_, *id, invite);
    // A re-INVITE counts against its dialog's limit like any in-dialog request.
    if (dialog::DialogSlot* slot = dialogs_.slot_mut(*dialog)) ++slot->pending_requests;
    bind_transaction_to_dialog(*id, *dialog);
    // The order check comes before the glare checks, so an out-of-order re-INVITE gets its 500
    // without touching the INVITE table.
    if (check_in_dialog_request(*dialog, *id, invite, now)) return;
    // 491 is SIP's answer to an INVITE that crosses one already under way. It is tested first, so
    // it wins when the check below would hold as well.
    if (invite_table_.in_progress(*dialog, dialogs_)) {
      sip::ResponseBuilder pending;
      pending.status = 491;
      answer_server_transaction(*id, pending, now);
      return;
    }
    if (invite_table_.server_invite(*dialog)) {
      answer_server_transaction(*id, answer_glare(rng_), now);
      return;
    }
    // Set only once both glare checks have passed. While this entry stands, another re-INVITE in
    // the dialog gets the 500 with Retry-After above.
    invite_table_.set_server_invite(*dialog, id->slot());
    push_event(events::IncomingReinvite{id->slot(), *dialog, invite.detach()});
    return;
  }
  // No dialog was found for the INVITE, yet it is recognised, so it is taken as a copy that came
  // by another path and answered 482.
  if (knows_dialog(invite)) {
    auto id = start_invite_server(invite, std::move(key), hashes, target);
    if (!id) return;
    remember_local_tag(*id, rng_.new_tag());
    answer_with_status(*id, 482, now);
    return;
  }
  if (!has_usable_contact(invite)) {
    auto id = start_invite_server(invite, std::move(key), hashes, target);
    if (!id) return;
    remember_local_tag(*id, rng_.new_tag());
    record_request_decision(diag::DecisionReason::RequestRefusedMalformed, invite, target);
    sip::ResponseBuilder missing;
    missing.status = 400;
    answer_server_transaction(*id, std::move(missing).with_reason("Missing Contact"), now);
    return;
  }
  auto id = start_invite_server(invite, std::move(key), hashes, target);
  if (!id) return;
  remember_local_tag(*id, rng_.new_tag());
  // Registered before the event goes out; handle_cancel takes the entry away again when it ends
  // the INVITE with a 487.
  server_requests_.add_pending_invite(id->slot());
  push_event(events::IncomingInvite{id->slot(), invite.detach()});
}

void Endpoint::handle_non_invite(const sip::RawMessage& request, transaction::KeyOrError&& key,
                                 const transaction::ServerKeyHashes& hashes, const sip::Method& method,
                                 const RequestTarget& target, std::optional<DialogHandle> dialog,
                                 util::Instant now) {
  // Asked before this request is inserted and noted, so its own entry cannot make it look like a
  // merged copy.
  bool merged = !dialog && knows_dialog(request);
  if (!key) return;
  TransactionId id = transactions_.insert_non_invite_server(std::move(*key), request, target, timer_values(), hashes);
  note_pending_request(id);
  // With T1 at 500 ms the deadline falls 32 s from now. The timer carries the generation as well
  // as the index, so a late firing can be told apart from a newer transaction in the same slot.
  TimerKey deadline = schedule_timer(now.saturating_add(sixty_four_t1(config_.timers.t1)), TimerKind::AnswerDeadline,
                                     id.index, id.generation);
  server_requests_.set_answer_deadline(id.slot(), deadline);

  if (dialog) {
    if (dialog::DialogSlot* slot = dialogs_.slot_mut(*dialog)) ++slot->pending_requests;
    bind_transaction_to_dialog(id, *dialog);
    remember_request_to_tag(transactions_, id, request);
    if (check_in_dialog_request(*dialog, id, request, now)) return;
    switch (method.known()) {
      case sip::Method::Prack:
        // An in-dialog PRACK is left wholly to match_prack, so it does not reach the general
        // in-dialog event below.
        match_prack(id.slot(), *dialog, request, now);
        return;
      case sip::Method::Update:
        if (update_glare(*dialog, id, now)) return;
        // Replaces the previous UPDATE entry, which update_glare has just found to be absent or
        // finished.
        invite_table_.set_update_transaction(*dialog, id.index, id.generation);
        break;
      case sip::Method::Bye:
        // The dialog is marked ended and the event pushed before forget_dialog runs, because the
        // event and the state change both need the handle.
        if (dialog::Dialog* ended = dialogs_.get_mut(*dialog)) ended->state = dialog::DialogState::Ended;
        push_event(events::IncomingBye{id.slot(), *dialog, request.detach()});
        forget_dialog(*dialog, DialogEnd::RemoteBye);
        return;
      default:
        break;
    }
    push_event(events::IncomingInDialog{id.slot(), *dialog, request.detach()});
    return;
  }
  if (merged) {
    answer_with_status(id, 482, now);
    return;
  }
  remember_local_tag(id, rng_.new_tag());
  if (method.is(sip::Method::Prack)) {
    // Without a dialog the PRACK is still offered for matching, after its transaction has been
    // given a tag.
    match_prack(id.slot(), std::nullopt, request, now);
    return;
  }
  push_event(events::IncomingOutOfDialog{id.slot(), request.detach()});
}

// Passes on at most one ACK for each expected CSeq, and only in a confirmed dialog. If ack_cseq is
// 7, the first ACK with CSeq 7 raises the event, a repeated 7 stops at last_ack_cseq, and a 6
// fails the comparison before that.
void Endpoint::ack_to_dialog(const sip::RawMessage& ack) {
  auto handle = find_dialog(ack);
  if (!handle) return;
  dialog::DialogSlot* slot = dialogs_.slot_mut(*handle);
  const dialog::Dialog* dialog = dialogs_.get(*handle);
  if (slot == nullptr || dialog == nullptr || dialog->state != dialog::DialogState::Confirmed) return;
  auto cseq = ack.cseq();
  if (!cseq || slot->ack_cseq != cseq->number) return;
  if (slot->last_ack_cseq == cseq->number) return;
  slot->last_ack_cseq = cseq->number;
  if (slot->ack_transaction) {
    // The INVITE transaction may already be gone, in which case only the event is raised.
    if (InviteServerTransaction* invite = transactions_.invite_server(*slot->ack_transaction)) {
      invite->acknowledge_2xx();
    }
  }
  push_event(events::IncomingAck{*handle, ack.detach()});
}

// True means the request has been refused and the caller must stop. False covers a request in
// order, but also a dialog that no longer exists or a check that failed with an error.
bool Endpoint::check_in_dialog_request(DialogHandle handle, const TransactionId& id, const sip::RawMessage& request,
                                       util::Instant now) {
  dialog::Dialog* dialog = dialogs_.get_mut(handle);
  if (dialog == nullptr) return false;
  // Kept because check_request may change the remote target; refresh_next_hop needs the earlier
  // one to compare with. The refresh comes before the verdict is examined.
  const sip::SipUri previous = dialog->remote_target;  // shares the text, copies no bytes
  auto checked = dialog->check_request(request);
  refresh_next_hop(handle, previous);
  if (!checked || *checked != dialog::RequestCheck::OutOfOrder) return false;
  sip::ResponseDraft draft = sip::response_from_request(request, 500);
  auto tag = remembered_local_tag(id);
  if (tag) draft = sip::add_to_tag(std::move(draft), *tag);
  auto refused = sip::write_response_checked(std::move(draft));
  if (refused) send_server_response(id, *refused, now);
  // Returned even if the 500 could not be written, so an out-of-order request never goes on to the
  // user agent.
  return true;
}

bool Endpoint::update_glare(DialogHandle dialog, const TransactionId& id, util::Instant now) {
  auto earlier = invite_table_.update_transaction(dialog);
  // An entry blocks a new UPDATE only while its transaction still exists, so an entry left by a
  // finished UPDATE does no harm and need not be cleared first.
  if (!earlier || transactions_.non_invite_server(*earlier) == nullptr) return false;
  answer_server_transaction(id, answer_glare(rng_), now);
  return true;
}

// Finds the early dialog that an INVITE set up by rebuilding its identity from the Call-ID, the
// tag this end gave the transaction and the caller's From tag.
std::optional<DialogHandle> Endpoint::dialog_of_server_transaction(SlotHandle invite) const {
  const InviteServerTransaction* transaction = transactions_.invite_servers().get(invite);
  if (transaction == nullptr) return std::nullopt;
  const std::string* tag = transactions_.local_tag(TransactionId::of(TransactionKind::InviteServer, invite));
  if (tag == nullptr) return std::nullopt;
  const sip::RawMessage& request = transaction->request();
  // A received request noted its From and To as it was parsed: read them
  // there rather than parsing the fields again.
  std::optional<std::expected<sip::NameAddr, sip::HeaderError>> read_to;
  std::optional<std::expected<sip::NameAddr, sip::HeaderError>> read_from;
  const sip::NotedAddresses* noted = request.noted_addresses();
  const auto& to = noted != nullptr ? noted->to : read_to.emplace(request.to_header());
  if (to) {
    auto own = to->tag();
    // If the request's To already carried this end's tag, it was a re-INVITE. Its dialog existed
    // beforehand, so it must not be reported as one that ends with the INVITE.
    if (own && sip::eq_ignore_ascii_case(own->view(), *tag)) return std::nullopt;
  }
  auto call_id = request.call_id();
  if (!call_id) return std::nullopt;
  const auto& from = noted != nullptr ? noted->from : read_from.emplace(request.from_header());
  if (!from) return std::nullopt;
  auto remote = from->tag();
  auto handle = dialogs_.find(dialog::DialogIdView{
      *call_id, *tag, remote ? std::optional<std::string_view>(remote->view()) : std::nullopt});
  if (!handle) return std::nullopt;
  const dialog::Dialog* dialog = dialogs_.get(*handle);
  // A confirmed dialog is not returned either, so a cancellation cannot tear down an established
  // call.
  if (dialog == nullptr || dialog->state != dialog::DialogState::Early) return std::nullopt;
  return handle;
}

void Endpoint::end_cancelled_dialog(SlotHandle invite, std::optional<DialogHandle> handle) {
  // While a sent reliable provisional still waits for its PRACK, the dialog is kept, so that the
  // PRACK can find it.
  if (!handle || provisionals_.has_unacknowledged(invite)) return;
  if (dialog::Dialog* dialog = dialogs_.get_mut(*handle)) dialog->state = dialog::DialogState::Ended;
  forget_dialog(*handle, DialogEnd::Refused);
}

void Endpoint::answer_statelessly(const sip::RawMessage& request, const RequestTarget& target, uint16_t status,
                                  std::optional<std::string_view> reason, std::optional<std::string_view> retry_after) {
  // Nothing is remembered about this answer, so a retransmitted request goes through the same
  // refusal again and draws a new tag.
  std::string tag = rng_.new_tag();
  sip::ResponseDraft draft = sip::add_to_tag(sip::response_from_request(request, status), tag);
  draft.reason = reason;
  if (retry_after) draft.message.push_text(sip::HeaderKind::RetryAfter, *retry_after);
  auto written = sip::write_response(std::move(draft));
  // If the response cannot be written, the request simply goes unanswered.
  if (!written) return;
  push_stateless_answer(
      Transmit{target.destination, target.source, written->shared_bytes(), target.transport, target.protocol});
}

void Endpoint::record_request_decision(diag::DecisionReason reason, const sip::RawMessage& request,
                                       const RequestTarget& target) {
  diag::DiagnosticEvent event = diag::DiagnosticEvent::of(reason);
  event.message = diag::MessagePart::of(request, diag::Direction::In);
  // This is the address the answers are sent to, so the record names the peer and not the local
  // end.
  event.address = target.destination;
  event.protocol = target.protocol;
  record_decision(std::nullopt, std::move(event));
}

}  // namespace tavrin::endpoint
