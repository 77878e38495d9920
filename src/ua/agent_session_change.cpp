// Session changes this end starts: hold and resume, a description the engine
// wrote, the gate that keeps one change per call at a time (re-INVITE once
// the call is up, UPDATE in an early dialog whose far end allows it), the
// request itself, and hold wishes that wait for a running change. Then the
// outcomes: a 2xx stores the descriptions and reports SessionChanged; a
// refusal or a lost request reports SessionChangeFailed and keeps the call;
// a challenge is answered with the account's credentials; a 491 is retried
// once after the glare wait, with the description rebuilt when the far
// end's own change was answered meanwhile.
#include <algorithm>
#include <memory>

#include "core/sdp/parser.hpp"
#include "core/sip/lexical.hpp"
#include "core/sip/params.hpp"
#include "ua/agent_errors.hpp"
#include "ua/agent_focus.hpp"
#include "ua/call_header_fields.hpp"
#include "ua/call_session.hpp"
#include "ua/documents/recording_metadata.hpp"
#include "ua/glare_delay.hpp"
#include "ua/parked_request.hpp"
#include "ua/place_request.hpp"
#include "ua/request_dispatch.hpp"
#include "ua/user_agent.hpp"
#include "util/byte_scan.hpp"

namespace tavrin::ua {

namespace {

// Whether a comma-separated list of methods holds `method` as one of its
// elements (whitespace around it aside). A list without quotes, angle
// brackets or backslashes separates its elements at every comma, so each
// occurrence of the name is checked in place; any other list is split.
bool lists_method(std::string_view list, std::string_view method) {
  // find_any_byte yields the list's length when none of the four bytes occurs, so only lists that
  // could hide a comma inside quotes or brackets take the slower split.
  const bool plain = util::find_any_byte(list, 0, '"', '<', '>', '\\') == list.size();
  if (!plain) {
    sip::CommaSplitter elements(list);
    while (auto element = elements.split_next()) {
      if (*element == method) return true;
    }
    return false;
  }
  // The search resumes one byte after a rejected hit. In "XUPDATE, UPDATE" the hit at 1 follows an
  // X and is refused; the next, at 9, has only a space between it and the comma and runs to the
  // end, so it counts.
  for (size_t at = list.find(method); at != std::string_view::npos; at = list.find(method, at + 1)) {
    size_t before = at;
    while (before > 0 && sip::is_sip_whitespace(list[before - 1])) --before;
    size_t after = at + method.size();
    while (after < list.size() && sip::is_sip_whitespace(list[after])) ++after;
    if ((before == 0 || list[before - 1] == ',') && (after == list.size() || list[after] == ',')) return true;
  }
  return false;
}


namespace ev = endpoint::events;
using transaction::TransactionId;
using transaction::TransactionKind;

// A change of either end is under way on the call.
bool change_running(const Call& call) {
  // An own change counts for as long as in_flight is set, which includes the glare wait and the
  // wait for credentials. The other two cover a far end offer not yet settled and an offer sent in
  // a 200 whose answer is due in the ACK.
  return call.session_change.in_flight || call.session_change.far_end_offer || call.offer_in_ack;
}

// Keeps the origin version rising across offers: with 7 as the last version, a written 3 becomes 8
// and a written 12 stays 12. At the top of the range the number stays put, since adding one would
// wrap to 0.
uint64_t raised_version(const Call& call, uint64_t written) {
  const uint64_t next = call.sdp_version == UINT64_MAX ? call.sdp_version : call.sdp_version + 1;
  return std::max(written, next);
}

}  // namespace

// The single gate for changes from this end. It reserves nothing: a caller that holds a change in
// in_flight must take it out before sending, because send_session_change asks here again and would
// be refused by its own change.
std::expected<std::pair<sip::Method, dialog::DialogHandle>, AgentError> UserAgent::session_change_method(
    CallId id) const {
  const Call* held = call(id);
  if (!held) return std::unexpected(agent_errors::no_such_call());
  if (change_running(*held)) return std::unexpected(agent_errors::change_in_progress());
  if (!held->dialog) return std::unexpected(agent_errors::cannot_renegotiate());
  switch (held->state) {
    case CallState::Confirmed:
    case CallState::Consulting:
      return std::pair{sip::Method(sip::Method::Invite), *held->dialog};
    case CallState::Terminating:
    case CallState::Terminated:
      return std::unexpected(agent_errors::cannot_renegotiate());
    // In any other state the call is not up yet, so a re-INVITE is no option and UPDATE needs
    // update_allowed, which note_remote_focus sets from the far end's Allow fields.
    default:
      if (!held->update_allowed) return std::unexpected(agent_errors::cannot_renegotiate());
      return std::pair{sip::Method(sip::Method::Update), *held->dialog};
  }
}

std::pair<uint8_t, uint8_t> UserAgent::call_hold_state(CallId id) const {
  const Call* held = call(id);
  // The 2 lets a caller tell an unknown call from the 0 and 1 that set_hold passes on as wishes.
  if (!held) return {2, 0};
  return {held->held_here, held->held_there};
}

// Success means the wish is met, sent or stored, not that the far end has agreed. held_here
// changes only when session_change_answered sees the 2xx.
std::expected<void, AgentError> UserAgent::set_hold(CallId id, bool wanted, util::Instant now) {
  Call* held = find_call(id);
  if (!held) return std::unexpected(agent_errors::no_such_call());
  if (!held->local) return std::unexpected(agent_errors::no_session());
  const uint8_t wish = wanted ? 1 : 0;
  if (!change_running(*held)) {
    // This wish replaces an older waiting one, which must go even when nothing needs sending;
    // otherwise run_waiting_holds would later undo the newer wish.
    calls_.drop_waiting_hold(id);
    if (wish == held->held_here) return {};
    return reoffer_hold_state(id, *held, wish, now);
  }
  // The wish is compared with the state the call will have once its change ends.
  const uint8_t coming =
      held->session_change.in_flight ? held->session_change.in_flight->hold_wanted : held->held_here;
  // With held_here 0 and a change in flight that wants 1, a wish for hold only clears the waiting
  // entry, as the running change brings it about. A wish to resume is stored and goes out after
  // that change.
  if (wish == coming) {
    calls_.drop_waiting_hold(id);
  } else {
    calls_.set_waiting_hold(id, wanted);
  }
  return {};
}

// Shared start of reoffer and update_offer. Parsing comes before the gate, so an unreadable
// description is reported as such even when a change is running.
std::expected<sdp::SessionDescription, AgentError> UserAgent::engine_description(CallId id,
                                                                                 std::string_view description) {
  auto parsed = sdp::sdp_parse(description, sdp_limits_);
  if (!parsed) return std::unexpected(agent_errors::sdp(parsed.error()));
  if (auto gate = session_change_method(id); !gate) return std::unexpected(gate.error());
  // The dereference relies on the gate above, which has already returned no_such_call for an
  // unknown id.
  Call& held = *find_call(id);
  parsed->origin.session_version = raised_version(held, parsed->origin.session_version);
  // The raised number is recorded before anything is sent. If the send then fails, that version is
  // skipped and the next offer gets a higher one.
  held.sdp_version = parsed->origin.session_version;
  return std::move(*parsed);
}

// Sends the engine's media with this end's present hold laid over it: the written directions are
// replaced line by line, and held_here is passed on unchanged as the wanted state.
std::expected<void, AgentError> UserAgent::reoffer(CallId id, std::string_view description, util::Instant now) {
  auto parsed = engine_description(id, description);
  if (!parsed) return std::unexpected(parsed.error());
  Call& held = *find_call(id);
  for (size_t i = 0; i < parsed->media.size(); ++i) {
    set_direction(parsed->media[i], hold_direction(held, i, held.held_here != 0));
  }
  HeaderFields fields = held.extra_headers;
  return send_session_change(id, std::move(*parsed), held.held_here, false, ChangeKind::Description, fields, now);
}

// Unlike reoffer, this leaves the written directions alone and derives the hold wish from them, so
// the engine can hold or resume through the description itself.
std::expected<void, AgentError> UserAgent::update_offer(CallId id, std::string_view description, util::Instant now) {
  auto parsed = engine_description(id, description);
  if (!parsed) return std::unexpected(parsed.error());
  Call& held = *find_call(id);
  // The hold wish is read from the directions written: every line that
  // sends or receives by its first direction now sends or receives no more.
  bool any = false;
  bool all_held = true;
  for (size_t i = 0; i < parsed->media.size(); ++i) {
    const sdp::MediaDescription& section = parsed->media[i];
    // Port 0 marks a stream that is switched off in SDP, so its direction says nothing about a
    // hold.
    if (section.port == 0) continue;
    auto first = hold_direction(held, i, false);
    // A line that did not receive even without a hold cannot show one, so it has no vote.
    if (first != sdp::MediaDirection::Sendrecv && first != sdp::MediaDirection::Recvonly) continue;
    any = true;
    auto now_written = section.direction(*parsed);
    // One line that still receives is enough to deny the hold. With two lines that began as
    // sendrecv, now sendonly and recvonly, the second clears all_held and the wish is 0.
    if (now_written != sdp::MediaDirection::Sendonly && now_written != sdp::MediaDirection::Inactive) all_held = false;
  }
  // Without `any`, a description in which no line had a vote would leave all_held at true and
  // count as a hold.
  const uint8_t wish = any && all_held ? 1 : 0;
  HeaderFields fields = held.extra_headers;
  return send_session_change(id, std::move(*parsed), wish, false, ChangeKind::Description, fields, now);
}

// The document is written before the call is touched, so metadata that cannot be written leaves
// the stored document as it was.
std::expected<void, AgentError> UserAgent::update_recording_metadata(CallId id, const RecordingMetadata& metadata,
                                                                     util::Instant now) {
  auto document = write_recording_metadata(metadata);
  if (!document) return std::unexpected(agent_errors::recording(document.error()));
  Call* held = find_call(id);
  if (!held) return std::unexpected(agent_errors::no_such_call());
  // Metadata can be replaced here but not introduced: a call that has none is refused.
  if (!held->recording_metadata) return std::unexpected(agent_errors::wrong_state(held->state));
  // Kept at once: a change under way now carries it in the next re-offer.
  held->recording_metadata = std::make_shared<const std::string>(std::move(*document));
  // This error means the new document is stored but not sent. Nothing is queued for it, so it
  // travels only when some later offer goes out.
  if (change_running(*held)) return std::unexpected(agent_errors::change_in_progress());
  // The hold state is passed on unchanged; the re-offer exists to carry the new document.
  return reoffer_hold_state(id, *held, held->held_here, now);
}

// Builds the offer from what the call already holds rather than from an engine description. Kind
// HoldState matters later: start_session_change can rebuild such an offer when it has gone stale,
// which it does not do for kind Description.
std::expected<void, AgentError> UserAgent::reoffer_hold_state(CallId id, Call& held, uint8_t wish, util::Instant now) {
  if (auto gate = session_change_method(id); !gate) return std::unexpected(gate.error());
  std::optional<sdp::SessionDescription> offer = reoffer_description(held, wish != 0);
  if (!offer) return std::unexpected(agent_errors::no_session());
  HeaderFields fields = held.extra_headers;
  return send_session_change(id, std::move(offer), wish, false, ChangeKind::HoldState, fields, now);
}

// The common way out for changes from this end. The call is marked as changing only after the
// endpoint took the request, so an error leaves no change in flight. The offer waits in in_flight
// and becomes the local description with the 2xx.
std::expected<void, AgentError> UserAgent::send_session_change(CallId id, std::optional<sdp::SessionDescription> offer,
                                                               uint8_t hold_wanted, bool retried, ChangeKind kind,
                                                               const HeaderFields& fields, util::Instant now) {
  auto gate = session_change_method(id);
  if (!gate) return std::unexpected(gate.error());
  const auto& [method, dialog] = *gate;
  const Call& held = *call(id);
  sip::DialogRequest request(method);
  request.with_contact(call_contact(id, now).value_or(held.contact));
  request.header(sip::HeaderKind::Allow, kAllowValue);
  add_header_fields(request, fields);
  if (offer && held.recording_metadata) {
    // A recording session's offers always carry its metadata.
    auto body = recording_offer_body(offer->to_string(), *held.recording_metadata);
    if (!body) return std::unexpected(agent_errors::recording(body.error()));
    request.with_body(body->content_type, std::make_shared<const std::string>(std::move(body->body)));
  } else if (offer) {
    request.with_body("application/sdp", std::make_shared<const std::string>(offer->to_string()));
  }
  const bool reinvite = method.is(sip::Method::Invite);
  if (reinvite && call_uses_gruu(id)) request.header(sip::HeaderKind::Supported, "gruu");
  // The endpoint has separate entries for the two methods, and their outcomes come back as
  // different events. The transaction id returned here is what ties an outcome to the call.
  auto sent = reinvite ? endpoint_.send_reinvite(dialog, request, now) : endpoint_.send_in_dialog(dialog, request, now);
  if (!sent) return std::unexpected(agent_errors::send(sent.error()));
  Call& changing = *find_call(id);
  // `retried` is kept with the change so that session_change_glare can tell a first 491 from a
  // second. The false after it is the stale mark, which a fresh offer starts without.
  changing.session_change.in_flight = InFlightChange{std::move(offer), *sent, hold_wanted, retried, false, kind};
  // Must precede run_endpoint_events: an outcome handled there finds its call through this entry
  // and would otherwise be passed over.
  calls_.track_session_change(*sent, id);
  // Handling events here can already end the change or the call, so a caller has to look the call
  // up again afterwards.
  run_endpoint_events(now);
  return {};
}

void UserAgent::run_waiting_holds(util::Instant now) {
  // The ready wishes are copied out first because set_hold drops and adds waiting entries, which
  // must not happen while that collection is being walked.
  std::vector<std::pair<CallId, bool>> idle;
  for (const auto& [id, wanted] : calls_.waiting_holds()) {
    const Call* held = call(id);
    // A wish whose call is still changing is passed over here and stays stored for a later run.
    if (held && !change_running(*held)) idle.emplace_back(id, wanted);
  }
  for (const auto& [id, wanted] : idle) {
    // A change this loop started may have run the waiting holds already.
    if (!calls_.drop_waiting_hold(id)) continue;
    // A wish that already matches held_here succeeds without a request. Only a real failure is
    // reported, without a status because no response stands behind it.
    if (!set_hold(id, wanted, now)) {
      events_.push_back(agent_events::SessionChangeFailed{id, std::nullopt, std::nullopt, std::nullopt});
    }
  }
}

void UserAgent::note_remote_focus(CallId id, const sip::RawMessage& message) {
  Call* held = find_call(id);
  if (!held) return;
  // Once the far end allowed UPDATE it stays allowed.
  sip::FindHeaders allow_fields(message, sip::HeaderKind::Allow);
  // The Allow value may be spread over several fields, so the loop reads on until one lists UPDATE
  // or none is left. A later message without UPDATE cannot clear the flag, since the loop does not
  // run once it is set.
  while (!held->update_allowed) {
    auto field = allow_fields.next();
    if (!field) break;
    held->update_allowed = lists_method(field->value, "UPDATE");
  }
  note_focus_contact(*held, message);
}

std::optional<CallId> UserAgent::call_of_session_change(const TransactionId& transaction) const {
  return calls_.call_of_session_change(transaction);
}

// A fresh tag serves as the random source. Which end placed the call is passed along because both
// ends waiting the same time would collide again; an unknown call counts as not placed here.
util::Duration UserAgent::glare_delay(CallId id) {
  const Call* held = call(id);
  const bool placed_here = held && !held->incoming;
  return glare_retry_delay(endpoint_.new_tag(), placed_here);
}

// --- Outcomes ---

void UserAgent::session_change_answered(CallId id, const TransactionId& transaction, std::string_view body) {
  calls_.untrack_session_change(transaction);
  Call* held = find_call(id);
  if (!held || !held->session_change.in_flight) return;
  InFlightChange change = std::move(*held->session_change.in_flight);
  held->session_change.in_flight.reset();
  held->session_change.retry_at.reset();
  sync_call_deadlines(id);
  // A refresh only keeps the session timer going, so descriptions and hold state stay as they are
  // and no SessionChanged is queued.
  if (change.kind == ChangeKind::Refresh) return;
  if (change.offer) set_local_description(*held, std::move(*change.offer));
  // From here on the hold counts as real. Until the 2xx, held_here keeps the old state and
  // set_hold compares with hold_wanted instead.
  held->held_here = change.hold_wanted;
  if (!body.empty()) {
    if (auto answer = sdp::sdp_parse(body, sdp_limits_)) set_remote_description(*held, std::move(*answer));
  }
  queue_session_changed(id);
}

// Splits off the challenges from the final refusals. A 401 or 407 is set aside only with its
// response at hand, as that is what gets reported if no credentials answer it.
void UserAgent::session_change_refused(CallId id, const TransactionId& transaction,
                                       std::optional<sip::StatusCode> status, std::optional<sip::RawMessage> response) {
  if (status && response && (status->value == 401 || status->value == 407)) {
    // The change stays in flight while the challenge is answered.
    calls_.untrack_session_change(transaction);
    // Filed under the refused transaction, the id by which the Challenged or TokenChallenged event
    // names it afterwards.
    calls_.note_challenged_change(transaction, ChallengedChange{id, *status, std::move(*response)});
    return;
  }
  session_change_failed(id, transaction, status, std::move(response));
}

// Drops each trace of the change: both tracking entries, the one in flight and the retry time.
// Hold state and descriptions are left alone, so the call goes on as before. The event is reported
// even when the call is gone.
void UserAgent::session_change_failed(CallId id, const TransactionId& transaction,
                                      std::optional<sip::StatusCode> status, std::optional<sip::RawMessage> response) {
  calls_.untrack_session_change(transaction);
  calls_.forget_challenged_change(transaction);
  if (Call* held = find_call(id)) {
    held->session_change.in_flight.reset();
    held->session_change.retry_at.reset();
    sync_call_deadlines(id);
  }
  // The empty third value says that no retry follows; session_change_glare puts the wait there.
  events_.push_back(agent_events::SessionChangeFailed{id, status, std::nullopt, std::move(response)});
}

void UserAgent::session_change_glare(CallId id, const TransactionId& transaction, util::Duration retry_in,
                                     sip::RawMessage response, util::Instant now) {
  calls_.untrack_session_change(transaction);
  Call* held = find_call(id);
  // A change gets one retry: a 491 to a change already marked as retried ends it like any other
  // refusal.
  if (!held || !held->session_change.in_flight || held->session_change.in_flight->retried) {
    session_change_failed(id, transaction, sip::StatusCode{491}, std::move(response));
    return;
  }
  // Without a transaction the change no longer counts as out, so the far end's own offer can be
  // answered during the wait instead of getting a 491. in_flight itself stays set and still blocks
  // new changes from this end.
  held->session_change.in_flight->transaction.reset();
  held->session_change.retry_at = now.saturating_add(retry_in);
  sync_call_deadlines(id);
  // This is an interim report: the wait in it tells the application that the change will be tried
  // again.
  events_.push_back(agent_events::SessionChangeFailed{id, sip::StatusCode{491}, retry_in, std::move(response)});
}

// The change is not over here. It moves from the challenged transaction to the one resent with
// credentials, so that the outcome of the new request finds the call.
void UserAgent::session_change_finished(const TransactionId& old, CallId id, const TransactionId& fresh) {
  calls_.untrack_session_change(old);
  calls_.forget_challenged_change(old);
  calls_.track_session_change(fresh, id);
  if (Call* held = find_call(id); held && held->session_change.in_flight) {
    held->session_change.in_flight->transaction = fresh;
  }
}

// Sends a change again after its glare wait. What goes out depends on the kind and on whether the
// descriptions moved on meanwhile; a change that cannot be sent or parked is reported as failed.
void UserAgent::start_session_change(CallId id, util::Instant now) {
  Call* held = find_call(id);
  if (!held || !held->session_change.in_flight) return;
  // The far end's change is still open, so a request now would only collide again. The own change
  // stays in flight and draws a new wait.
  if (held->session_change.far_end_offer || held->offer_in_ack) {
    held->session_change.retry_at = now.saturating_add(glare_delay(id));
    sync_call_deadlines(id);
    return;
  }
  InFlightChange change = std::move(*held->session_change.in_flight);
  // Has to happen before the send, since the gate refuses a call whose in_flight is set.
  held->session_change.in_flight.reset();
  if (change.kind == ChangeKind::Refresh) {
    session_timer_expired(id, true, now);
    return;
  }
  std::optional<sdp::SessionDescription> offer;
  // An offer that is not stale still fits the call and goes out as it was first written.
  if (change.offer && !change.stale) {
    offer = std::move(change.offer);
  } else if (change.stale && change.kind == ChangeKind::HoldState && session_change_method(id)) {
    // The far end's change altered the descriptions, so the hold is written anew on top of them
    // with the same wish. A stale change of kind Description gets no offer here and fails below.
    offer = reoffer_description(*held, change.hold_wanted != 0);
  }
  if (!offer) {
    events_.push_back(agent_events::SessionChangeFailed{id, std::nullopt, std::nullopt, std::nullopt});
    return;
  }
  HeaderFields fields = held->extra_headers;
  // The send consumes `offer`, so a copy is needed in case the request has to be parked.
  std::optional<sdp::SessionDescription> kept = offer;
  auto sent = send_session_change(id, std::move(offer), change.hold_wanted, true, change.kind, fields, now);
  if (sent) return;
  held = find_call(id);
  if (sent.error().send == endpoint::SendErrorKind::NeedsStreamTransport && held && held->dialog) {
    // Kept as it was, without a transaction, until a stream transport opens.
    held->session_change.in_flight =
        InFlightChange{std::move(kept), std::nullopt, change.hold_wanted, change.retried, false, change.kind};
    // The parked change keeps its earlier retried mark rather than true, as the request never left
    // and its one retry is not used up.
    park_oversize_request(ParkedRequest{.kind = ParkedKind::SessionChange, .dialog = *held->dialog, .call = id});
    return;
  }
  events_.push_back(agent_events::SessionChangeFailed{id, std::nullopt, std::nullopt, std::nullopt});
}

// A refused change alone does not end a call. It ends here only when the call was up and the
// endpoint no longer holds its dialog.
void UserAgent::end_call_if_dialog_gone(CallId id, std::optional<sip::StatusCode> status,
                                        std::optional<sip::RawMessage> response) {
  const Call* held = call(id);
  if (!held || !held->dialog || endpoint_.dialogs().get(*held->dialog) != nullptr) return;
  if (held->state != CallState::Confirmed && held->state != CallState::Consulting) return;
  end_call(id, CallEndReason::Unreachable, status, std::move(response));
}

// Returns true when the event belonged to a change from this end and is dealt with, false to let
// other handlers see it. Ownership is decided by looking up the transaction among the tracked
// changes.
bool UserAgent::handle_session_change_outcome(const endpoint::EndpointEvent& event, util::Instant now) {
  if (!calls_.any_session_change()) return false;
  auto of = [&](TransactionKind kind, transaction::SlotHandle slot) {
    TransactionId transaction = TransactionId::of(kind, slot);
    return std::pair{transaction, call_of_session_change(transaction)};
  };
  if (const auto* answered = std::get_if<ev::ReinviteAnswered>(&event)) {
    auto [transaction, id] = of(TransactionKind::InviteClient, answered->invite);
    if (!id) return false;
    // The 2xx to a re-INVITE needs its ACK whatever becomes of the answer, so it goes out before
    // the call is updated. An ACK that needs a stream transport is parked.
    if (auto acked = endpoint_.acknowledge_reinvite(transaction, nullptr, now); !acked && needs_stream(acked.error())) {
      park_oversize_request(
          ParkedRequest{.kind = ParkedKind::ReinviteAck, .dialog = answered->dialog, .invite = transaction});
    }
    session_change_answered(*id, transaction, answered->response.body());
    return true;
  }
  if (const auto* failed = std::get_if<ev::ReinviteFailed>(&event)) {
    auto [transaction, id] = of(TransactionKind::InviteClient, failed->invite);
    if (!id) return false;
    session_change_refused(*id, transaction, failed->status, failed->response);
    std::optional<sip::StatusCode> status = failed->status;
    // The 408 stands in for a missing response and serves only as the reason if the call ends; the
    // failure event above went out without a status.
    if (!status && failed->reason == endpoint::FailureReason::Timeout) status = sip::StatusCode{408};
    end_call_if_dialog_gone(*id, status, failed->response);
    return true;
  }
  if (const auto* glare = std::get_if<ev::ReinviteGlare>(&event)) {
    auto [transaction, id] = of(TransactionKind::InviteClient, glare->invite);
    if (!id) return false;
    session_change_glare(*id, transaction, glare->retry_in, glare->response, now);
    return true;
  }
  if (const auto* progress = std::get_if<ev::ReinviteProgress>(&event)) {
    // Progress changes nothing, but claiming it keeps it from being taken for another request's.
    return of(TransactionKind::InviteClient, progress->invite).second.has_value();
  }
  if (const auto* response = std::get_if<ev::Response>(&event)) {
    auto [transaction, id] = of(TransactionKind::NonInviteClient, response->transaction);
    if (!id) return false;
    const uint16_t status = response->status.value;
    if (status < 200) return true;
    // Done for refusals as well as for a 2xx, since any final response can carry an Allow field.
    note_remote_focus(*id, response->response);
    if (status < 300) {
      session_change_answered(*id, transaction, response->response.body());
    } else if (status == 491) {
      // For an UPDATE the 491 arrives as a plain response, so the wait is drawn here; a
      // re-INVITE's glare event brings its own.
      session_change_glare(*id, transaction, glare_delay(*id), response->response, now);
    } else {
      session_change_refused(*id, transaction, response->status, response->response);
      end_call_if_dialog_gone(*id, response->status, response->response);
    }
    return true;
  }
  if (const auto* lost = std::get_if<ev::RequestFailed>(&event)) {
    auto [transaction, id] = of(TransactionKind::NonInviteClient, lost->transaction);
    if (!id) return false;
    session_change_failed(*id, transaction, std::nullopt, std::nullopt);
    std::optional<sip::StatusCode> status;
    if (lost->reason == endpoint::FailureReason::Timeout) status = sip::StatusCode{408};
    end_call_if_dialog_gone(*id, status, std::nullopt);
    return true;
  }
  if (const auto* ended = std::get_if<ev::TransactionTerminated>(&event)) {
    // A request that ended without a final response or a failure event.
    auto id = call_of_session_change(ended->transaction);
    // A completed transaction had its outcome through another event, so only the other endings
    // count as a failure here.
    if (!id || ended->reason == transaction::TransactionEnd::Completed) return false;
    session_change_failed(*id, ended->transaction, std::nullopt, std::nullopt);
    std::optional<sip::StatusCode> status;
    if (ended->reason == transaction::TransactionEnd::TimedOut) status = sip::StatusCode{408};
    end_call_if_dialog_gone(*id, status, std::nullopt);
    return true;
  }
  std::optional<TransactionId> challenged;
  if (const auto* digest = std::get_if<ev::Challenged>(&event)) challenged = digest->transaction;
  if (const auto* token = std::get_if<ev::TokenChallenged>(&event)) challenged = token->transaction;
  if (!challenged) return false;
  ChallengedChange* kept = calls_.challenged_change(*challenged);
  // Only transactions that session_change_refused set aside are handled; a challenge to any other
  // request is left to others.
  if (kept == nullptr) return false;
  const CallId id = kept->call;
  const Call* held = call(id);
  std::shared_ptr<const auth::Credentials> credentials =
      held ? request_context(held->account, *challenged) : nullptr;
  // Without credentials that may answer, the sweep fails the change with its challenge.
  if (!credentials) return true;
  auto resent = endpoint_.send_with_credentials(*challenged, *credentials, now);
  if (resent) {
    // This forgets the challenged entry, so `kept` must not be used after the call.
    session_change_finished(*challenged, id, *resent);
  } else if (const auto& send = resent.error().send_error(); send && needs_stream(*send)) {
    // The mark puts the change among those that resend_waiting_session_changes tries again,
    // instead of leaving it to be failed.
    kept->waiting_for_stream = true;
  }
  return true;
}

// Must run after the challenge events had their turn, or it would fail changes that are about to
// be resent. Each one is reported with the status and response kept from its challenge.
void UserAgent::fail_unanswered_session_changes() {
  for (auto& [transaction, change] : calls_.take_unanswered_changes()) {
    session_change_failed(change.call, transaction, change.status, std::move(change.response));
  }
}

std::vector<std::pair<TransactionId, CallId>> UserAgent::waiting_session_changes() const {
  return calls_.waiting_changes();
}

void UserAgent::resend_waiting_session_changes(util::Instant now) {
  // The loop walks the returned list, so the entries that session_change_finished removes do not
  // disturb it.
  for (const auto& [transaction, id] : waiting_session_changes()) {
    const Call* held = call(id);
    ChallengeResend resend;
    if (held && held->account) resend = resend_challenged(*held->account, transaction, now);
    if (resend.kind == ChallengeResend::Kind::Sent) {
      session_change_finished(transaction, id, *resend.sent);
    } else if (resend.kind != ChallengeResend::Kind::WaitsForStream) {
      // Left to the sweep, which fails it with its challenge.
      if (ChallengedChange* change = calls_.challenged_change(transaction)) change->waiting_for_stream = false;
    }
  }
}

bool UserAgent::any_session_change_waiting() const {
  return calls_.any_change_waiting();
}

// Gives up on the changes still waiting for a stream transport. Each is reported as 513, the
// status for a message that is too large, and its authentication state is dropped first.
void UserAgent::fail_waiting_session_changes() {
  for (const auto& [transaction, id] : waiting_session_changes()) {
    endpoint_.auth_state().remove(transaction);
    session_change_failed(id, transaction, sip::StatusCode{513}, std::nullopt);
  }
}

// Both deadlines go with the tracking entries, so no timer comes due for a call that has been
// forgotten.
void UserAgent::forget_session_changes(CallId id) {
  calls_.forget_session_changes(id);
  deadlines_.clear(DeadlineKind::SessionTimer, id);
  deadlines_.clear(DeadlineKind::Renegotiation, id);
}

// Copies the session timer and the retry time from the call into the deadline table. Code that
// changes either on the call must call this afterwards, or the old deadline stays in force.
void UserAgent::sync_call_deadlines(CallId id) {
  const Call* held = call(id);
  if (!held) {
    deadlines_.clear(DeadlineKind::SessionTimer, id);
    deadlines_.clear(DeadlineKind::Renegotiation, id);
    return;
  }
  std::optional<util::Instant> timer;
  if (held->session_timer.on()) timer = held->session_timer.deadline;
  deadlines_.set(DeadlineKind::SessionTimer, id, timer);
  deadlines_.set(DeadlineKind::Renegotiation, id, held->session_change.retry_at);
}

void UserAgent::fire_session_retries(util::Instant now) {
  for (CallId id : deadlines_.due(DeadlineKind::Renegotiation, now)) {
    deadlines_.clear(DeadlineKind::Renegotiation, id);
    Call* held = find_call(id);
    // The due list was drawn up before the loop, and an earlier turn may have ended this call or
    // moved its retry, so the call's own time decides.
    if (!held || !held->session_change.retry_at || *held->session_change.retry_at > now) continue;
    // Cleared before the start, because start_session_change may set a new time when it has to
    // wait again.
    held->session_change.retry_at.reset();
    start_session_change(id, now);
  }
}

}  // namespace tavrin::ua
