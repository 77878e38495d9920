// Responses to INVITE client transactions: the machine's step with the ACK
// of a non-2xx final, then what the response does to the INVITE's dialogs.
// A dialog-creating INVITE keeps one early dialog per To tag (forks) within
// the dialog limit and reports Provisional, Established, Failed, Cancelled
// and CancelLostRace; a re-INVITE reports its progress, answer, failure or
// glare (491, with the retry delay of RFC 3261 section 14.1). A 2xx already
// acknowledged gets the same ACK bytes again (RFC 6026).
#include "core/endpoint/endpoint.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/raw_message.hpp"
#include "core/transaction/non_2xx_ack.hpp"

namespace tavrin::endpoint {

namespace {

// Feeds a response to an INVITE client transaction through that transaction's state machine, then
// sends what the machine passes up down one of two paths: re-INVITE when invite_table_ holds an
// entry for the slot, dialog-creating otherwise. Both paths work on the shared dialogs_ store,
// queue events and repeat an ACK that has already gone out. Retiring the transaction is the last
// step, so the steps before it can still refer to it by its id.
bool has_to_tag(const sip::RawMessage& response) {
  auto to = response.to_header();
  return to && to->tag();
}

// A 101-199 sent reliably: Require lists 100rel and it carries an RSeq.
bool reliable(const sip::RawMessage& response) {
  auto rseq = response.rseq();
  // A response that lists 100rel but has no RSeq that fits is handled as an ordinary provisional
  // one.
  return sip::has_option_tag(sip::HeaderElements(response, sip::HeaderKind::Require), "100rel") && rseq && rseq->fits;
}

}  // namespace

// When the machine does not pass the response up, no dialog changes and no response event is
// queued here, though the machine's own action and a waiting CANCEL are still carried out.
void Endpoint::handle_invite_response(const sip::RawMessage& response, const TransactionId& id, util::Instant now) {
  auto* ict = transactions_.invite_client(id.slot());
  if (ict == nullptr) return;
  // The request and, below, the target are copied out of the transaction, so the later steps do
  // not depend on ict staying valid; the CANCEL step looks the transaction up again.
  const sip::RawMessage invite = ict->request();
  auto step = ict->on_response(response, now, [&] { return transaction::build_non_2xx_ack(invite, response); });
  const RequestTarget target = ict->target();
  // An end reported here is kept until the last line, because the calls in between still use the
  // transaction's id.
  auto end = transmit(step.action, target, id, false);
  if (step.passed_up) {
    const uint16_t status = response.status()->value;
    if (status == 503) failover(id, invite, target);
    if (invite_table_.entry(id.slot()) != nullptr) {
      reinvite_response(response, id, status, target);
    } else {
      dialog_creating_response(response, id, status, target);
    }
    answer_challenge(id, response, invite, target);
  }
  // A CANCEL asked for in Calling goes once the first provisional response arrived.
  if (auto* machine = transactions_.invite_client(id.slot()); machine != nullptr && machine->take_cancel_if_proceeding()) {
    (void)build_cancel(id.slot(), now);
  }
  if (end) retire_transaction(id, *end);
}

// If no route is found for the stored target, nothing is sent, recorded or counted. The
// retransmission counter stops at its maximum instead of wrapping to 0.
void Endpoint::resend_ack(const sip::RawMessage& ack, const RequestTarget& target) {
  auto rerouted = reroute_for_transport(target, ack);
  if (!rerouted) return;
  record_message_decision(ack, diag::Direction::Out, diag::DecisionReason::RequestRetransmitted, *rerouted);
  if (requests_retransmitted_ != UINT64_MAX) ++requests_retransmitted_;
  push_transmit(Transmit{rerouted->destination, rerouted->source, ack.shared_bytes(), rerouted->transport,
                         rerouted->protocol});
}

// The caller has already found an entry for this slot, so the pointer is used without a null test.
void Endpoint::reinvite_response(const sip::RawMessage& response, const TransactionId& id, uint16_t status,
                                 const RequestTarget& target) {
  dialog::InviteEntry* entry = invite_table_.entry(id.slot());
  if (status == 100) return;
  // Tested before the dialog is touched: a 2xx whose ACK is stored is a repeat, and must neither
  // be applied to the dialog nor reported again.
  if (status >= 200 && status < 300 && entry->ack) {
    resend_ack(entry->ack->first, entry->ack->second);
    return;
  }
  const DialogHandle handle = entry->dialog;
  bool ended = false;
  // The dialog may be gone by now; the response is then still reported under the old handle.
  if (dialog::Dialog* dialog = dialogs_.get_mut(handle)) {
    const sip::SipUri previous = dialog->remote_target;  // shares the text, copies no bytes
    auto state = dialog->apply_response(response);
    ended = state && *state == dialog::DialogState::Ended;
    refresh_next_hop(handle, previous);
  }
  const sip::StatusCode code = *response.status();
  if (status < 200) {
    std::optional<ProvisionalHandle> provisional;
    if (reliable(response)) provisional = track_reliable_provisional(handle, response, target);
    push_event(events::ReinviteProgress{id.slot(), handle, code, provisional, response.detach()});
  } else if (status < 300) {
    // A 2xx repeated before its ACK is stored gets past the earlier test, and this flag keeps it
    // from raising a second event.
    if (!entry->answered) {
      entry->answered = true;
      entry->final_response = true;
      push_event(events::ReinviteAnswered{id.slot(), handle, code, response.detach()});
    }
  } else {
    entry->final_response = true;
    if (status == 491) {
      // 2.10 to 4.00 s when this end chose the Call-ID (the dialog's UAC), else 0 to 2.00 s.
      const dialog::DialogSlot* slot = dialogs_.slot(handle);
      const bool made_as_uac = slot != nullptr && std::holds_alternative<dialog::InSet>(slot->place);
      // Counted in steps of 10 ms. With r = 1000 the UAC side gets 210 + 1000 % 191 = 255, so 2550
      // ms, and the other side gets 1000 % 201 = 196, so 1960 ms.
      const uint32_t base = made_as_uac ? 210 : 0;
      const uint32_t span = made_as_uac ? 191 : 201;
      auto block = rng_.next_block();
      uint32_t r = uint32_t{block[0]} << 24 | uint32_t{block[1]} << 16 | uint32_t{block[2]} << 8 | block[3];
      util::Duration retry_in = util::Duration::from_millis(uint64_t{base + r % span} * 10);
      push_event(events::ReinviteGlare{id.slot(), handle, retry_in, response.detach()});
    } else {
      push_event(events::ReinviteFailed{id.slot(), handle, code, FailureReason::Refused, response.detach()});
    }
    // Forgetting the dialog waits until here because the glare branch still reads its slot.
    if (ended) forget_dialog(handle, DialogEnd::Gone);
  }
}

void Endpoint::dialog_creating_response(const sip::RawMessage& response, const TransactionId& id, uint16_t status,
                                        const RequestTarget& target) {
  auto set_handle = dialogs_.set_of_invite(id.slot());
  if (!set_handle) return;
  dialog::DialogSet* set = dialogs_.set_mut(*set_handle);
  if (set == nullptr) return;
  const bool success = status >= 200 && status < 300;
  // The first dialog of a set is let in without looking at the limit. A 2xx is also let in while
  // no member is confirmed, so a full endpoint can still take the call's first answer. Any other
  // case needs room: with max_dialogs 10 and an occupancy of 10, a 180 from a second fork is
  // refused, but a 200 from it passes if nobody has answered yet.
  bool allowed = set->dialogs.empty();
  if (!allowed && success) {
    allowed = std::none_of(set->dialogs.begin(), set->dialogs.end(), [](const dialog::SetDialog& member) {
      return member.dialog.state == dialog::DialogState::Confirmed;
    });
  }
  if (!allowed) {
    allowed = dialog::dialog_occupancy(dialogs_, transactions_.invite_servers().live()) < config_.max_dialogs;
  }
  auto outcome = set->on_response(response, allowed);
  if (!outcome) return;
  const sip::StatusCode code = *response.status();

  switch (outcome->kind) {
    case dialog::DialogSetOutcome::Created:
    case dialog::DialogSetOutcome::Updated: {
      std::optional<DialogHandle> handle = dialogs_.find(outcome->id);
      if (!handle) {
        dialog::DialogSlot slot{{}, dialog::InSet{set_handle->index, set_handle->generation}, std::nullopt,
                                std::nullopt, target, std::nullopt, outcome->id, 0, std::nullopt};
        handle = dialogs_.insert_slot(std::move(slot));
        dialogs_.index_dialog(outcome->id, *handle);
        // Looked up again because insert_slot has just changed the store the earlier pointer came
        // from.
        set = dialogs_.set_mut(*set_handle);
        if (set->dialogs_held != UINT64_MAX) ++set->dialogs_held;
        // The set's reservation is given back once a real dialog stands in the store.
        dialogs_.release_reservation(*set_handle);
        record_message_decision(response, diag::Direction::In, diag::DecisionReason::DialogCreated, target);
        resolve_next_hop(*handle);
      }
      if (status < 200) {
        if (reliable(response)) {
          on_reliable_provisional(id.slot(), *handle, response, target);
        } else {
          push_event(events::Provisional{id.slot(), *handle, code, response.detach()});
        }
        return;
      }
      set = dialogs_.set_mut(*set_handle);
      set->answered = true;
      const dialog::DialogSlot* slot = dialogs_.slot(*handle);
      for (const auto& member : set->dialogs) {
        // A member with a sent ACK marks this 2xx as a repeat for that dialog, so the ACK goes out
        // again and no second Established is queued. Without a stored ack_target the loop finds
        // nothing to resend.
        if (member.dialog.id == outcome->id && member.sent_ack && slot->ack_target) {
          resend_ack(*member.sent_ack, *slot->ack_target);
          return;
        }
      }
      // Queued ahead of Established, so a reader of the events learns that the CANCEL came too
      // late before it sees the answered call.
      if (cancel_was_sent(id.index, id.generation)) push_event(events::CancelLostRace{id.slot(), *handle});
      push_event(events::Established{id.slot(), *handle, code, response.detach()});
      return;
    }
    case dialog::DialogSetOutcome::Failed:
      set->final_seen = true;
      dialogs_.release_reservation(*set_handle);
      forget_ended_dialogs_of_set(*set_handle, DialogEnd::Refused);
      // A 401 or 407 is left out of the failure record, but the Failed event below is still queued
      // for it; the caller then runs answer_challenge.
      if (status != 401 && status != 407) record_response(response, FailureReason::Refused);
      // A 487 counts as a cancellation when this side sent a CANCEL; without one it is reported as
      // a plain failure.
      if (status == 487 && cancel_was_sent(id.index, id.generation)) {
        push_event(events::Cancelled{id.slot()});
      } else {
        push_event(events::Failed{id.slot(), code, FailureReason::Refused, response.detach()});
      }
      return;
    case dialog::DialogSetOutcome::Ignored:
      // A 2xx refused for lack of room leaves a diagnostic if it has a To tag. An ignored
      // provisional is still reported, without a dialog handle. Other ignored responses leave no
      // trace here.
      if (success) {
        if (!allowed && has_to_tag(response)) {
          diag::DiagnosticEvent dropped = diag::DiagnosticEvent::of(diag::DecisionReason::DialogForkDropped);
          dropped.message = diag::MessagePart::of(response, diag::Direction::In);
          record_decision(diag::decision_call_id(response), std::move(dropped));
        }
      } else if (status < 200) {
        push_event(events::Provisional{id.slot(), std::nullopt, code, response.detach()});
      }
      return;
  }
}

}  // namespace tavrin::endpoint
