// A new INVITE becoming an incoming call (stage 8 of the loop): the checks
// that refuse it before any call exists, the call record, the far end's
// offer, and the caller's verification that ends in IncomingCall. Also
// the ACK that confirms an answered call and may carry the far end's answer,
// and the PRACK of a reliable provisional response this end sent, and the
// INVITE's Expires, which ends a call still ringing when it passes.
#include "core/sdp/parser.hpp"
#include "core/sip/name_addr.hpp"
#include "ua/call_session.hpp"
#include "ua/caller_presentation.hpp"
#include "ua/incoming_call.hpp"
#include "ua/incoming_checks.hpp"
#include "ua/request_dispatch.hpp"
#include "ua/session_timer.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

namespace {

namespace ev = endpoint::events;
using transaction::TransactionId;
using transaction::TransactionKind;

}  // namespace

bool UserAgent::handle_incoming_invite(const endpoint::EndpointEvent& event, util::Instant now) {
  if (const auto* invite = std::get_if<ev::IncomingInvite>(&event)) {
    take_incoming_invite(*invite, now);
    return true;
  }
  if (const auto* ack = std::get_if<ev::IncomingAck>(&event)) {
    take_incoming_ack(ack->dialog, ack->request, now);
    return true;
  }
  if (const auto* prack = std::get_if<ev::IncomingPrack>(&event)) return take_incoming_prack(*prack, now);
  return false;
}

std::optional<sip::ResponseBuilder> UserAgent::refuse_new_invite(const sip::RawMessage& invite,
                                                                 std::optional<AccountId> account,
                                                                 std::optional<CallId>& replaces) {
  const Account* owner = account ? this->account(*account) : nullptr;
  std::vector<std::string> unsupported =
      unsupported_option_tags(invite, owner && owner->instance_id.has_value(), recording_sessions_);
  if (!unsupported.empty()) {
    return sip::ResponseBuilder::with_status(420).header(sip::HeaderKind::Unsupported, join_with_comma(unsupported));
  }
  if (!(recording_sessions_ && recording_offer_sdp(invite))) {
    if (auto media = check_body_disposition(invite)) return media;
    if (!accepts_sdp(invite)) return sip::ResponseBuilder::with_status(406);
  }

  auto named = read_replaces(invite);
  if (!named) return sip::ResponseBuilder::with_status(named.error());
  if (*named) {
    const ReplacesTarget& target = **named;
    // The dialog the Replaces names (its tags compared byte for byte), and
    // the one call holding it.
    std::optional<CallId> matched;
    const dialog::DialogId named = dialog::DialogId::of(target.call_id, target.to_tag, target.from_tag);
    if (std::optional<dialog::DialogHandle> handle = endpoint_.dialogs().find(named)) {
      const dialog::Dialog* dialog = endpoint_.dialogs().get(*handle);
      if (dialog && dialog->id.remote_tag && dialog->id.call_id && dialog->id.local_tag &&
          *dialog->id.call_id == target.call_id && *dialog->id.local_tag == target.to_tag &&
          *dialog->id.remote_tag == target.from_tag) {
        const std::vector<CallId> holding = calls_.calls_holding_dialog(*handle);
        if (holding.size() > 1) return sip::ResponseBuilder::with_status(481);
        if (!holding.empty()) matched = holding.front();
      }
    }
    if (!matched) return sip::ResponseBuilder::with_status(481);
    const Call* old = call(*matched);
    // Without an address on either side the input stream tells the sources
    // apart: another stream is another source.
    const std::optional<util::SocketAddress>& source = invite_limiter_.current_source;
    bool same_source = old->destination || source ? old->destination == source
                                                  : old->source_stream == invite_limiter_.current_stream;
    InviteVerdict verdict = invite_limiter_.authorise_replaces(invite, *matched, same_source);
    uint16_t status = 0;
    if (verdict.refusal) {
      status = *verdict.refusal;
    } else if (old->state == CallState::Terminating || old->state == CallState::Terminated) {
      status = 603;
    } else if (old->state == CallState::Confirmed || old->state == CallState::Consulting) {
      if (target.early_only) status = 486;
    } else if (old->incoming) {
      // An early dialog this end did not start.
      status = 481;
    }
    if (status != 0) return sip::ResponseBuilder::with_status(status);
    replaces = *matched;
  }

  if (auto min_se = session_interval_too_small(invite)) {
    return sip::ResponseBuilder::with_status(422).header(sip::HeaderKind::MinSe, *min_se);
  }
  return std::nullopt;
}

void UserAgent::take_incoming_invite(const ev::IncomingInvite& incoming, util::Instant now) {
  const sip::RawMessage& invite = incoming.request;
  const TransactionId transaction = TransactionId::of(TransactionKind::InviteServer, incoming.transaction);
  const std::optional<AccountId> account = account_for_request(invite);
  std::optional<CallId> replaces;
  if (auto refusal = refuse_new_invite(invite, account, replaces)) {
    respond(transaction, std::move(*refusal), now);
    return;
  }

  const Account* owner = account ? this->account(*account) : nullptr;
  const std::optional<util::SocketAddress> source = invite_limiter_.current_source;
  Call& record = calls_.draft();
  if (auto to = invite.to_header()) {
    // The URI's text becomes the name-addr in its own buffer.
    std::string from = to->uri.text();
    from.insert(from.begin(), '<');
    from += '>';
    record.from = std::move(from);
  }
  if (owner) {
    record.contact = owner->contact_value(owner->push ? &*owner->push : nullptr, false);
  } else if (auto main = invite_limiter_.bound_transports.find(0); main != invite_limiter_.bound_transports.end()) {
    record.contact = own_address_contact(main->second.local, main->second.protocol);
  }
  bool trusted = false;
  if (owner && source) {
    for (const util::IpAddress& peer : owner->trusted_peers) trusted = trusted || peer == source->ip;
  }
  // Read where it is kept: the record is never moved.
  std::shared_ptr<const CallerIdentity> identity;
  if (auto presented = std::make_shared<CallerIdentity>(); caller_presentation_into(invite, trusted, *presented)) {
    identity = std::move(presented);
  }
  record.state = CallState::Incoming;
  record.incoming = true;
  record.account = account;
  record.invite_server = incoming.transaction;
  record.invite_attempts = 1;
  const CallId id = calls_.insert_draft();

  Call* held = find_call(id);
  held->request = invite;
  held->replaces = replaces;
  held->identity = identity;
  held->destination = source;
  held->source_stream = invite_limiter_.current_stream;
  map_invite_server(incoming.transaction, id);
  note_remote_focus(id, invite);
  // An INVITE that says how long it may ring is answered 487 once that
  // passes without a final response (end_call clears the deadline).
  if (auto expires = invite.expires(); expires && expires->fits) {
    deadlines_.set(DeadlineKind::RingExpiry, id, now.saturating_add(util::Duration::from_secs(expires->value)));
  }

  std::string_view offer = invite.body();
  if (recording_sessions_) {
    if (auto recorded = recording_offer_sdp(invite)) offer = *recorded;
  }
  if (read_description_into(held->remote, offer, sdp_limits_)) note_remote_description(*held);

  PendingIncomingCall pending{account, invite, std::move(identity),
                              owner ? owner->stir_verification : VerificationPolicy::Report,
                              std::nullopt, {}};
  verify_caller(id, std::move(pending), now);
}

void UserAgent::take_incoming_ack(dialog::DialogHandle dialog, const sip::RawMessage& ack, util::Instant now) {
  std::optional<CallId> id = call_of_dialog(dialog);
  Call* held = id ? find_call(*id) : nullptr;
  if (!held) return;
  // A call this end is ending stays so: a late ACK only stops the wait for
  // it, and lets go the BYE a hang-up held back for it.
  if (held->state == CallState::Terminating || held->state == CallState::Terminated) {
    held->awaiting_ack.reset();
    if (held->bye_when_acked) {
      held->acked = true;
      send_held_bye(*id, true, now);
    }
    return;
  }
  const bool acked_before = held->acked;
  held->state = held->consulting_for ? CallState::Consulting : CallState::Confirmed;
  held->acked = true;
  held->awaiting_ack.reset();
  if (!acked_before) events_.push_back(agent_events::CallConfirmed{*id, std::nullopt, false});
  if (!held->offer_in_ack) return;
  // This end's 200 carried the offer: the ACK carries the answer.
  held->offer_in_ack = false;
  if (ack.body().empty()) return;
  if (auto parsed = sdp::sdp_parse(ack.body(), sdp_limits_)) {
    set_remote_description(*held, std::move(*parsed));
    queue_session_changed(*id);
  }
}

bool UserAgent::take_incoming_prack(const ev::IncomingPrack& prack, util::Instant now) {
  std::optional<CallId> id;
  if (std::optional<CallId> sent = calls_.call_of_provisional(prack.provisional)) {
    const Call* candidate = call(*sent);
    if (candidate && candidate->reliable_provisional && candidate->reliable_provisional->handle == prack.provisional) {
      id = *sent;
    }
  }
  if (!id) return false;
  Call* held = find_call(*id);
  const std::string_view body = prack.request.body();
  if (!body.empty()) {
    auto parsed = sdp::sdp_parse(body, sdp_limits_);
    if (!parsed) {
      sip::ResponseBuilder unreadable = sip::ResponseBuilder::with_status(488).header(sip::HeaderKind::Warning, kUnreadableSdpWarning);
      respond(TransactionId::of(TransactionKind::NonInviteServer, prack.transaction), std::move(unreadable), now);
      return true;
    }
    // While this end's offer (in its provisional response) waits, the
    // description is its answer; otherwise it is a new offer of the far end.
    const bool own_offer_waits = held->local && !held->remote;
    if (!own_offer_waits) {
      answer_prack_offer(*id, prack.transaction, prack.provisional, std::move(*parsed), prack.request, now);
      return true;
    }
    set_remote_description(*held, std::move(*parsed));
    queue_session_changed(*id);
  }
  answer_prack(*id, prack.transaction, std::nullopt, now);
  return true;
}

void UserAgent::end_call_of_unacknowledged_answer(CallId id, util::Instant now) {
  const Call* held = call(id);
  if (!held) return;
  if (held->dialog) send_bye(*held->dialog, std::nullopt, now);
  end_call(id, CallEndReason::Unreachable, std::nullopt, std::nullopt);
}

void UserAgent::fire_ring_expiries(util::Instant now) {
  for (CallId id : deadlines_.due(DeadlineKind::RingExpiry, now)) {
    deadlines_.clear(DeadlineKind::RingExpiry, id);
    const Call* held = call(id);
    if (held && invite_unanswered(*held)) end_call(id, CallEndReason::Cancelled, sip::StatusCode{487}, std::nullopt);
  }
}

}  // namespace tavrin::ua
