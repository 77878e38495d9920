// Session changes the far end starts: its re-INVITEs and UPDATEs on a call,
// and a new offer in the PRACK of this end's reliable provisional, are
// answered 491 while this end's own change is out, 500 with Retry-After
// while its previous offer still waits, 488 when the description cannot be
// read (a re-INVITE or UPDATE); an offer of the same session is answered at
// once from this end's description, any other waits for the application
// (Reoffer), which accepts or refuses it. An offerless re-INVITE gets this
// end's offer in the 200 and the answer comes in the ACK.
#include <memory>

#include "core/sdp/parser.hpp"
#include "core/sip/media_type.hpp"
#include "ua/account_location.hpp"
#include "ua/agent_errors.hpp"
#include "ua/call_session.hpp"
#include "ua/incoming_checks.hpp"
#include "ua/request_dispatch.hpp"
#include "ua/session_change.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

namespace {

namespace ev = endpoint::events;
using transaction::TransactionId;
using transaction::TransactionKind;

constexpr std::string_view kSdp = "application/sdp";

// The offer a request carries: none, or its description, or an unreadable one.
struct ReceivedOffer {
  // Together the two fields tell three cases apart: false means no offer, true with a description
  // a readable one, and true without it an offer that is answered 488.
  bool present = false;
  std::optional<sdp::SessionDescription> description;
};

// An empty body, a missing content type or a type other than SDP counts as no offer. An UPDATE
// like that gets a plain 200, and a re-INVITE gets this end's own offer.
ReceivedOffer offer_of(const sip::RawMessage& request, const sdp::SdpLimits& limits) {
  if (request.body().empty()) return {};
  auto type = request.content_type();
  if (!type || !type->matches("application", "sdp")) return {};
  ReceivedOffer offer{true, std::nullopt};
  if (auto parsed = sdp::sdp_parse(request.body(), limits)) offer.description = std::move(*parsed);
  return offer;
}

// Called after the descriptions changed through the far end. An own change waiting out its glare
// was written against the old ones, and this mark keeps start_session_change from sending it
// unaltered.
void mark_stale(Call& call) {
  if (call.session_change.in_flight) call.session_change.in_flight->stale = true;
}

}  // namespace

sip::ResponseBuilder retry_later_response(endpoint::Endpoint& endpoint) {
  const uint32_t draw = parse_hex_u32(endpoint.new_tag());
  // The remainder spreads the wait over 0 to 10 seconds; a draw of 25, for instance, gives 3.
  return sip::ResponseBuilder::with_status(500).header(sip::HeaderKind::RetryAfter, std::to_string(draw % 11));
}

sip::ResponseBuilder unreadable_description_response() {
  return sip::ResponseBuilder::with_status(488).header(sip::HeaderKind::Warning, kUnreadableDescriptionWarning);
}

// Picks the endpoint call by transaction kind, so handle_session_change need not care whether it
// answers a re-INVITE or an UPDATE.
std::expected<void, AgentError> UserAgent::respond_to_session_change(CallId id, const TransactionId& transaction,
                                                                     sip::ResponseBuilder response, util::Instant now) {
  const bool success = response.status >= 200 && response.status < 300;
  if (transaction.kind == TransactionKind::InviteServer) {
    if (success && call_uses_gruu(id)) response.header(sip::HeaderKind::Supported, "gruu");
    auto sent = endpoint_.respond_invite(transaction, response, now);
    if (!sent) return std::unexpected(agent_errors::respond(sent.error()));
    if (success) {
      // Only a 2xx is noted: its ACK comes up as an event of its own, and handle_far_end_change
      // uses this mark to recognise it.
      if (Call* held = find_call(id)) held->awaiting_ack = transaction.slot();
    }
    return {};
  }
  auto sent = endpoint_.respond_non_invite(transaction, response, now);
  if (!sent) return std::unexpected(agent_errors::respond(sent.error()));
  return {};
}

// The checks run in a fixed order: disposition, missing offer, own change out, earlier offer
// waiting, unreadable offer. The first that applies decides the response, so an unreadable offer
// during an own change gets 491 and not 488.
void UserAgent::handle_session_change(CallId id, const TransactionId& transaction, const sip::RawMessage& request,
                                      util::Instant now) {
  if (!call(id)) return;
  if (auto refusal = check_body_disposition(request)) {
    (void)respond_to_session_change(id, transaction, std::move(*refusal), now);
    return;
  }
  note_remote_focus(id, request);
  Call* held = find_call(id);
  if (held->session_timer.on()) {
    take_far_end_refresh(request, !held->incoming, now, held->session_timer);
    sync_call_deadlines(id);
  }
  const bool invite = transaction.kind == TransactionKind::InviteServer;
  ReceivedOffer offer = offer_of(request, sdp_limits_);

  // The 200 of a change: Contact, Allow, Session-Expires when the call has a timer.
  auto ok = [&] {
    sip::ResponseBuilder response = sip::ResponseBuilder::with_status(200);
    response.with_contact(call_contact(id, now).value_or(held->contact));
    response.header(sip::HeaderKind::Allow, kAllowValue);
    if (auto expires = session_expires_value(id)) {
      response.header(sip::HeaderKind::SessionExpires, *expires);
    }
    return response;
  };

  // An UPDATE without an offer cannot collide with anything, so it gets its 200 even while a
  // change is running.
  if (!offer.present && !invite) {
    (void)respond_to_session_change(id, transaction, ok(), now);
    return;
  }
  // A change waiting out its glare has no transaction and does not count as out, which lets the
  // far end's retry through.
  const bool own_change_out = held->session_change.in_flight && held->session_change.in_flight->transaction;
  if (held->offer_in_ack || own_change_out) {
    (void)respond_to_session_change(id, transaction, sip::ResponseBuilder::with_status(491), now);
    return;
  }
  if (held->session_change.far_end_offer) {
    (void)respond_to_session_change(id, transaction, retry_later_response(endpoint_), now);
    return;
  }
  if (offer.present && !offer.description) {
    (void)respond_to_session_change(id, transaction, unreadable_description_response(), now);
    return;
  }
  if (offer.description) {
    // Answered here only if an answer can be built as well; otherwise the offer goes to the
    // application like one of a different session.
    if (same_session(*held, *offer.description)) {
      if (auto answer = answer_description(*held, *offer.description, held->held_here != 0)) {
        auto text = std::make_shared<const std::string>(answer->to_string());
        // The descriptions are stored only once the 200 went out. If it could not be sent, the
        // call keeps its old ones and nothing is reported.
        if (respond_to_session_change(id, transaction, ok().with_body(kSdp, text), now)) {
          held = find_call(id);
          set_remote_description(*held, std::move(*offer.description));
          set_local_description(*held, std::move(*answer));
          mark_stale(*held);
          queue_session_changed(id);
        }
        return;
      }
    }
    // No response is sent yet. The transaction is stored with the offer and stays open until
    // accept_session or reject_session settles it.
    queue_reoffer(id, transaction, std::move(*offer.description), std::nullopt, request);
    return;
  }
  // An offerless re-INVITE: this end offers in the 200, the answer comes in the ACK.
  std::optional<sdp::SessionDescription> own = reoffer_description(*held, held->held_here != 0);
  sip::ResponseBuilder response = ok();
  if (own) response.with_body(kSdp, std::make_shared<const std::string>(own->to_string()));
  // With no description of its own this end sends a bare 200, and as nothing was offered no answer
  // is awaited in the ACK.
  if (!respond_to_session_change(id, transaction, std::move(response), now) || !own) return;
  held = find_call(id);
  set_local_description(*held, std::move(*own));
  // Blocks changes from both ends until the ACK arrives, because the offer just sent has no answer
  // yet.
  held->offer_in_ack = true;
  mark_stale(*held);
}

// Applies the same collision rules as handle_session_change, but the offer comes in already
// parsed, and the response has to name the provisional that the PRACK belongs to.
void UserAgent::answer_prack_offer(CallId id, transaction::SlotHandle prack, endpoint::ProvisionalHandle provisional,
                                   sdp::SessionDescription offer, const sip::RawMessage& request, util::Instant now) {
  Call* held = find_call(id);
  if (!held) return;
  const bool own_change_out = held->session_change.in_flight && held->session_change.in_flight->transaction;
  std::optional<sip::ResponseBuilder> refusal;
  if (held->offer_in_ack || own_change_out) {
    refusal = sip::ResponseBuilder::with_status(491);
  } else if (held->session_change.far_end_offer) {
    refusal = retry_later_response(endpoint_);
  }
  if (refusal) {
    // Not a 2xx: the provisional stays unacknowledged.
    (void)endpoint_.respond_prack(prack, provisional, *refusal, now);
    return;
  }
  if (same_session(*held, offer)) {
    if (auto answer = answer_description(*held, offer, held->held_here != 0)) {
      // The text is taken first because the answer is moved into the call below.
      const std::string text = answer->to_string();
      set_remote_description(*held, std::move(offer));
      set_local_description(*held, std::move(*answer));
      mark_stale(*held);
      queue_session_changed(id);
      answer_prack(id, prack, text, now);
      return;
    }
  }
  queue_reoffer(id, TransactionId::of(TransactionKind::NonInviteServer, prack), std::move(offer), provisional, request);
}

// Overwrites whatever offer is stored, so callers first make sure that none is waiting. The offer
// is in place before the event is queued, ready for the application's decision.
void UserAgent::queue_reoffer(CallId id, const TransactionId& transaction, sdp::SessionDescription offer,
                              std::optional<endpoint::ProvisionalHandle> prack_of, const sip::RawMessage& request) {
  Call* held = find_call(id);
  if (!held) return;
  held->session_change.far_end_offer = FarEndOffer{std::move(offer), prack_of, transaction};
  events_.push_back(agent_events::Reoffer{id, request});
}

// The caller has already taken the offer off the call, so a response that cannot be sent does not
// bring it back. An offer from a PRACK is answered through its provisional, any other through
// respond_to_session_change.
std::expected<void, AgentError> UserAgent::settle_far_end_offer(CallId id, const FarEndOffer& waiting,
                                                                sip::ResponseBuilder response, util::Instant now) {
  std::expected<void, AgentError> sent;
  if (waiting.prack_of && waiting.server_transaction.kind == TransactionKind::NonInviteServer) {
    auto answered = endpoint_.respond_prack(waiting.server_transaction.slot(), *waiting.prack_of, response, now);
    if (!answered) sent = std::unexpected(agent_errors::respond(answered.error()));
  } else {
    sent = respond_to_session_change(id, waiting.server_transaction, std::move(response), now);
  }
  // Refused: the offer is gone all the same, and a hold that waited for it may go.
  if (!sent) run_waiting_holds(now);
  return sent;
}

std::expected<void, AgentError> UserAgent::accept_session(CallId id, std::string_view description,
                                                          util::Instant now) {
  // Parsed before the offer is taken, so an unreadable description leaves the offer waiting and
  // the application can try again.
  auto parsed = sdp::sdp_parse(description, sdp_limits_);
  if (!parsed) return std::unexpected(agent_errors::sdp(parsed.error()));
  Call* held = find_call(id);
  if (!held) return std::unexpected(agent_errors::no_such_call());
  if (!held->session_change.far_end_offer) return std::unexpected(agent_errors::wrong_state(held->state));
  FarEndOffer waiting = std::move(*held->session_change.far_end_offer);
  held->session_change.far_end_offer.reset();

  // This end's hold stays in its answer.
  std::string text(description);
  // The application may write its answer without regard to a hold. While this end holds, each
  // active line is brought down to a direction that fits, so accepting an offer does not resume
  // the call.
  if (held->held_here) {
    bool changed = false;
    for (size_t i = 0; i < parsed->media.size(); ++i) {
      sdp::MediaDescription& section = parsed->media[i];
      if (section.port == 0) continue;
      const sdp::MediaDirection written = section.direction(*parsed);
      sdp::MediaDirection kept = written;
      if (written == sdp::MediaDirection::Sendrecv || written == sdp::MediaDirection::Sendonly) {
        kept = hold_direction(*held, i, true);
      } else if (written == sdp::MediaDirection::Recvonly) {
        // A hold stops receiving, and a line written as recvonly does nothing else, so inactive is
        // what remains of it.
        kept = sdp::MediaDirection::Inactive;
      }
      if (kept != written) {
        set_direction(section, kept);
        changed = true;
      }
    }
    // Without a change the application's own text is sent as written; it is written out anew only
    // when a direction was altered.
    if (changed) text = parsed->to_string();
  }

  sip::ResponseBuilder response = sip::ResponseBuilder::with_status(200).header(sip::HeaderKind::Allow, kAllowValue);
  // The 200 to a PRACK goes without Contact and Session-Expires; those belong to the answers to a
  // re-INVITE or UPDATE.
  if (!waiting.prack_of) {
    response.with_contact(call_contact(id, now).value_or(held->contact));
    if (auto expires = session_expires_value(id)) {
      response.header(sip::HeaderKind::SessionExpires, *expires);
    }
  }
  response.with_body(kSdp, std::make_shared<const std::string>(text));
  // On failure this returns before either description is stored, so the call keeps the session it
  // had.
  if (auto sent = settle_far_end_offer(id, waiting, std::move(response), now); !sent) return sent;
  held = find_call(id);
  set_remote_description(*held, std::move(waiting.offer));
  set_local_description(*held, std::move(*parsed));
  mark_stale(*held);
  queue_session_changed(id);
  // An offer in a PRACK comes while the call is still being set up, so a final answer that was
  // held back for it can go now.
  if (waiting.prack_of) send_deferred_answer(id, now);
  run_endpoint_events(now);
  return {};
}

// Takes the waiting offer off the call and refuses it. The stored descriptions stay as they are,
// so the session goes on unchanged.
std::expected<void, AgentError> UserAgent::reject_session(CallId id, uint16_t status, util::Instant now) {
  Call* held = find_call(id);
  if (!held) return std::unexpected(agent_errors::no_such_call());
  if (!held->session_change.far_end_offer) return std::unexpected(agent_errors::wrong_state(held->state));
  FarEndOffer waiting = std::move(*held->session_change.far_end_offer);
  held->session_change.far_end_offer.reset();
  sip::ResponseBuilder response = status == 488 ? unreadable_description_response() : sip::ResponseBuilder::with_status(status);
  if (auto sent = settle_far_end_offer(id, waiting, std::move(response), now); !sent) return sent;
  run_endpoint_events(now);
  return {};
}

// Returns true for events that concern a far end change on a known call. Anything else, such as
// another in-dialog method or a dialog without a call, is left to other handlers.
bool UserAgent::handle_far_end_change(const endpoint::EndpointEvent& event, util::Instant now) {
  if (const auto* reinvite = std::get_if<ev::IncomingReinvite>(&event)) {
    auto id = call_of_dialog(reinvite->dialog);
    if (!id) return false;
    handle_session_change(*id, TransactionId::of(TransactionKind::InviteServer, reinvite->transaction),
                          reinvite->request, now);
    return true;
  }
  if (const auto* update = std::get_if<ev::IncomingInDialog>(&event)) {
    auto method = update->request.request_method();
    if (!method || !method->is(sip::Method::Update)) return false;
    auto id = call_of_dialog(update->dialog);
    if (!id) return false;
    handle_session_change(*id, TransactionId::of(TransactionKind::NonInviteServer, update->transaction),
                          update->request, now);
    return true;
  }
  if (const auto* ack = std::get_if<ev::IncomingAck>(&event)) {
    // The ACK of a 2xx this end sent to a re-INVITE of a confirmed call.
    auto id = call_of_dialog(ack->dialog);
    Call* held = id ? find_call(*id) : nullptr;
    if (!held || (held->state != CallState::Confirmed && held->state != CallState::Consulting)) return false;
    // With neither mark set, the ACK does not belong to a re-INVITE answered here and is passed
    // on.
    if (!held->offer_in_ack && !held->awaiting_ack) return false;
    held->awaiting_ack.reset();
    // The 200 carried an answer and not an offer, so the ACK completes the exchange and its body
    // is not read.
    if (!held->offer_in_ack) return true;
    // Cleared before the body is read, so the call is free for the next change even if the answer
    // cannot be parsed. In that case the remote description stays as it was and no change is
    // reported.
    held->offer_in_ack = false;
    if (auto answer = sdp::sdp_parse(ack->request.body(), sdp_limits_)) {
      set_remote_description(*held, std::move(*answer));
      queue_session_changed(*id);
    }
    return true;
  }
  return false;
}

}  // namespace tavrin::ua
