// Event conversion of the user agent's events: the first pass that keeps the
// stack's bookkeeping (caller presentations, own-media calls, finished
// objects, server probes, failed flows), then one record per event whose
// kind the C interface has, its pointers reaching into the shared agent
// event, the call's presentation or the entry's own formatted text.
#include <string>
#include <string_view>

#include "core/sip/header_kind.hpp"
#include "engine/engine.hpp"
#include "ffi/event_conversion.hpp"
#include "ffi/event_fields.hpp"
#include "ffi/stack.hpp"
#include "ua/agent.hpp"
#include "ua/caller_presentation.hpp"
#include "ua/documents/conference_info.hpp"
#include "ua/documents/presence.hpp"

namespace tavrin::ffi {

namespace {

namespace ae = ua::agent_events;

// Turns each agent event into at most one record in two steps: the stack's bookkeeping is updated
// first, then a writer fills the record. The order matters, because the call fields are read from
// presentations that the first step stores. Most texts are not copied: the record points into the
// shared event or the presentation, and the entry holds references that keep both alive. Texts
// built here are placed in the entry instead. An event that leaves the kind at 0 is counted as
// unclaimed, except for those dropped on purpose before writing.
constexpr std::string_view kKeepaliveTimeout =
    "no answer to a keep-alive ping within ten seconds (RFC 5626 section 4.4.1)";

// The interface's registration states number differently from the agent's.
uint32_t registration_state_number(uint8_t internal) {
  // Indexed by the agent's own state number, so the order of the entries is the mapping. A new
  // agent state needs its entry at the matching position.
  constexpr uint32_t kTable[] = {
      TAVRIN_REGISTRATION_STATE_IDLE,         TAVRIN_REGISTRATION_STATE_REGISTERING,
      TAVRIN_REGISTRATION_STATE_REGISTERED,   TAVRIN_REGISTRATION_STATE_REFRESHING,
      TAVRIN_REGISTRATION_STATE_UNVERIFIED,   TAVRIN_REGISTRATION_STATE_RETRYING,
      TAVRIN_REGISTRATION_STATE_UNREGISTERED, TAVRIN_REGISTRATION_STATE_FAILED,
      TAVRIN_REGISTRATION_STATE_RESTORED,     TAVRIN_REGISTRATION_STATE_NOT_REGISTERING,
  };
  // The table has ten entries, so 0 to 9 are mapped and 10 or more, including a marker for a
  // missing record, gives NONE.
  return internal < std::size(kTable) ? kTable[internal] : TAVRIN_REGISTRATION_STATE_NONE;
}

// An internal state byte + 1; 0 for "no such record".
uint32_t plus_one(uint8_t state) { return state == ua::kNoSuchRecord ? 0 : uint32_t{state} + 1; }

// Shifts an enum by one so that 0 stays free for an absent value: the enumerator with value 0 is
// written as 1.
template <class E>
uint32_t number(E value) {
  return static_cast<uint32_t>(value) + 1;
}
// The overload for optionals is the more specialised one, so callers can pass either form. An
// empty optional gives 0, which no present value from zero upwards can produce.
template <class E>
uint32_t number(const std::optional<E>& value) {
  return value ? number(*value) : 0;
}

// An absent status is written as 0, which is not a SIP status code.
uint32_t status_of(const std::optional<sip::StatusCode>& status) { return status ? status->value : 0; }

std::string host_port(const util::SocketAddress& address) { return address.to_string(); }

// One record being filled, with the context it is filled in.
struct Writer {
  ConversionContext& context;
  QueuedEvent entry;
  const ua::SharedAgentEvent& event;

  // The entry takes a share of the event, so the views that set_text writes into the record stay
  // valid after the engine's loop has moved on.
  Writer(ConversionContext& c, const ua::SharedAgentEvent& e) : context(c), entry(c.stack, 0), event(e) {
    entry.owner = e;
  }
  StackState& state() { return context.state; }
  ua::Agent& agent() { return *context.state.agent; }
  tavrin_event_t& record() { return entry.record; }

  void kind(uint32_t k) { entry.record.kind = k; }
  void account(ua::AccountId id) { entry.record.account = handle_of(state().accounts, id); }
  // An absent account leaves the record's field as it was constructed.
  void account(const std::optional<ua::AccountId>& id) {
    if (id) account(*id);
  }
  void call(ua::CallId id) { entry.record.call = handle_of(state().calls, id); }
  // Points at the message's raw bytes instead of copying them, which is sound because the message
  // is part of the event the entry owns.
  void message(const sip::RawMessage& message) {
    std::string_view bytes = message.bytes();
    set_text(entry.record.message, entry.record.message_len, bytes);
  }
  void message(const std::optional<sip::RawMessage>& message) {
    if (message) this->message(*message);
  }
  uint64_t subscription(ua::SubscriptionId id) { return handle_of(state().subscriptions, id); }

  // The call arm: the call's state and, for an incoming call and its forks,
  // its presentation.
  tavrin_call_event_t& call_arm(ua::CallId id);
};

// Fills the call fields from the agent's present state and the stored presentation, and returns
// them so that callers can add or override what their event knows better.
tavrin_call_event_t& Writer::call_arm(ua::CallId id) {
  tavrin_call_event_t& out = entry.record.payload.call;
  // The state is the one at conversion, which may be later than the event. If the agent no longer
  // has the call, this writes 0.
  out.state = plus_one(agent().call_state(id));
  auto found = state().poll.presentations.find(id);
  // A call without a stored presentation, such as an outgoing one, gets its state and nothing
  // more.
  if (found == state().poll.presentations.end() || !found->second) return out;
  const std::shared_ptr<const ua::CallerIdentity>& presentation = found->second;
  // The presentation is separate from the event, so it needs a second owner. Without it the texts
  // below would dangle once the tail steps erase the ended call's presentation.
  entry.second = presentation;
  const ua::CallerIdentity& caller = *presentation;
  set_text(out.from_uri, out.from_uri_len, caller.from_uri);
  set_text(out.from_display, out.from_display_len, caller.from_display);
  set_text(out.to_uri, out.to_uri_len, caller.to_uri);
  set_text(out.call_id, out.call_id_len, caller.call_id);
  out.identity_trusted = caller.trusted ? 1 : 0;
  if (const ua::Party* asserted = caller.asserted_party()) {
    set_text(out.asserted_uri, out.asserted_uri_len, asserted->uri);
    set_text(out.asserted_display, out.asserted_display_len, asserted->display);
  }
  out.verstat = number(caller.verstat);
  const ua::Privacy& privacy = caller.privacy;
  // Each flag adds its own bit, so a caller that asked for id and critical gets both bits set. No
  // flags at all gives 0, which differs from the explicit none bit.
  out.privacy = (privacy.header ? TAVRIN_PRIVACY_HEADER : 0) | (privacy.session ? TAVRIN_PRIVACY_SESSION : 0) |
                (privacy.user ? TAVRIN_PRIVACY_USER : 0) | (privacy.id ? TAVRIN_PRIVACY_ID : 0) |
                (privacy.critical ? TAVRIN_PRIVACY_CRITICAL : 0) | (privacy.none ? TAVRIN_PRIVACY_NONE : 0);
  // Only the first diversion is written out. The counts below tell the application whether there
  // is more to read in the message itself.
  if (!caller.diversions.empty()) {
    const ua::Diversion& top = caller.diversions.front();
    set_text(out.diverted_from, out.diverted_from_len, top.party.uri);
    if (top.reason) set_text(out.diversion_reason, out.diversion_reason_len, *top.reason);
  }
  out.diversion_count = clamp32(caller.diversions.size());
  out.history_count = clamp32(caller.history.size());
  // The mode is 0 when the caller sent none, and the required flag has a meaning only beside a
  // mode.
  if (caller.answer_mode) {
    out.answer_mode = number(caller.answer_mode->mode);
    out.answer_mode_required = caller.answer_mode->required ? 1 : 0;
  }
  if (caller.priv_answer_mode) {
    out.priv_answer_mode = number(caller.priv_answer_mode->mode);
    out.priv_answer_mode_required = caller.priv_answer_mode->required ? 1 : 0;
  }
  // A separate flag is needed because a delay of 0 ms is a real value and could not be told from
  // no delay.
  if (caller.answer_after) {
    out.has_answer_after = 1;
    out.answer_after_ms = millis(*caller.answer_after);
  }
  // The ring source is cast without the usual shift by one, so the two enums must agree. The build
  // stops here if either is renumbered.
  static_assert(static_cast<uint32_t>(ua::RingSource::Internal) == TAVRIN_RING_SOURCE_INTERNAL &&
                static_cast<uint32_t>(ua::RingSource::External) == TAVRIN_RING_SOURCE_EXTERNAL);
  out.ring_source = static_cast<uint32_t>(caller.ring_source);
  // Several values may be present, and only the first is passed on.
  if (!caller.alert_info.empty()) set_text(out.alert_info, out.alert_info_len, caller.alert_info.front());
  // Without a verification result these three fields stay untouched. A presentation built straight
  // from the INVITE is one such case.
  if (caller.verification) {
    out.verification = number(caller.verification->outcome);
    out.attestation = number(caller.verification->attestation);
    out.verification_failure = number(caller.verification->failure);
  }
  return out;
}

// Fills the record for a finished verification. The texts point into the verdict, which belongs to
// the event the entry owns, so it must not be called with a temporary.
void write_verification(Writer& w, const ua::CallerVerification& verdict) {
  tavrin_verification_event_t& out = w.record().payload.verification;
  out.stage = TAVRIN_VERIFICATION_STAGE_VERDICT;
  out.outcome = number(verdict.outcome);
  // The verdict's outcome serves both fields, so they agree in this event.
  out.verstat = out.outcome;
  out.failure = number(verdict.failure);
  out.attestation = number(verdict.attestation);
  // 0 stands for a verdict that came without a response code.
  out.response_code = verdict.response.value_or(0);
  out.refused = verdict.refused ? 1 : 0;
  if (verdict.certificate_url) set_text(out.certificate_url, out.certificate_url_len, *verdict.certificate_url);
  if (verdict.orig) set_text(out.orig, out.orig_len, *verdict.orig);
  if (verdict.origid) set_text(out.origid, out.origid_len, *verdict.origid);
  if (verdict.detail) set_text(out.detail, out.detail_len, *verdict.detail);
}

// Mixes the two ways of storing text: the server address and error code are placed in the entry,
// while realm, scope and authorization server point into the event.
void write_token(Writer& w, const ae::TokenRequired& token) {
  tavrin_token_event_t& out = w.record().payload.token;
  const auth::BearerChallenge& challenge = token.challenge;
  // Stays empty when the challenge names no error, and the error number then stays untouched as
  // well.
  std::string_view code;
  if (challenge.error) {
    out.error = static_cast<uint32_t>(challenge.error->kind()) + 1;
    code = challenge.error->code();
  }
  out.proxy = challenge.proxy ? TAVRIN_TOGGLE_ON : TAVRIN_TOGGLE_OFF;
  std::string server = host_port(token.from);
  // The address is a local string, so pointing at it would leave the record dangling when this
  // function returns. Both texts go in one call.
  w.entry.place_texts({{&out.server, &out.server_len, server}, {&out.error_code, &out.error_code_len, code}});
  if (challenge.realm) set_text(out.realm, out.realm_len, *challenge.realm);
  if (challenge.scope) set_text(out.scope, out.scope_len, *challenge.scope);
  if (challenge.authz_server) set_text(out.authz_server, out.authz_server_len, *challenge.authz_server);
}

// Condenses a presence document into one basic state, one activity and one note.
void write_presence(Writer& w, const ae::PresenceChanged& changed) {
  tavrin_presence_event_t& out = w.record().payload.presence;
  out.kind = TAVRIN_PRESENCE_KIND_WATCHED;
  out.subscription = w.subscription(changed.subscription);
  // An event may come without a document. The application then gets the subscription's handle with
  // no presence data.
  if (!changed.presence) return;
  const ua::Presence& presence = *changed.presence;
  // One open tuple is enough for 1. Otherwise any tuple that states a basic value gives 2, and the
  // field stays untouched when no tuple says anything. Example: closed and open give 1, closed and
  // unstated give 2.
  if (presence.any_tuple_open()) {
    out.basic = 1;
  } else {
    for (const ua::Tuple& tuple : presence.tuples) {
      if (tuple.basic) out.basic = 2;
    }
  }
  const std::vector<ua::Activity>& activities = presence.activities();
  if (!activities.empty()) {
    ua::Activity::Kind first = activities.front().kind;
    // Kinds up to Vacation keep their own number plus one, and all later ones share 6. The
    // comparison relies on the order of the enumerators.
    out.activity = first <= ua::Activity::Kind::Vacation ? static_cast<uint32_t>(first) + 1 : 6;
  }
  set_text(out.entity, out.entity_len, presence.entity);
  // A note on the whole document is preferred. If there is none, the tuples are searched in order
  // and the first one that has a note supplies it.
  const ua::Note* note = presence.notes.empty() ? nullptr : &presence.notes.front();
  for (const ua::Tuple& tuple : presence.tuples) {
    if (note != nullptr) break;
    if (!tuple.notes.empty()) note = &tuple.notes.front();
  }
  if (note != nullptr) set_text(out.note, out.note_len, note->text);
}

// Shares the presence payload with watched presence, and the kind field tells the application
// which of the two it reads.
void write_publication(Writer& w, const ae::Publication& publication) {
  tavrin_presence_event_t& out = w.record().payload.presence;
  out.kind = TAVRIN_PRESENCE_KIND_PUBLICATION;
  const ua::PublicationEvent& event = publication.event;
  using K = ua::PublicationEvent::Kind;
  // Only a published state carries times, and only a failure carries a reason and a status. A
  // challenge leaves the state at 0 but is still delivered.
  switch (event.kind) {
    case K::Published:
      out.publication_state = TAVRIN_PUBLICATION_STATE_PUBLISHED;
      out.expires_ms = millis(event.expires);
      out.refresh_in_ms = millis(event.refresh_in);
      break;
    case K::Removed: out.publication_state = TAVRIN_PUBLICATION_STATE_REMOVED; break;
    case K::Expired: out.publication_state = TAVRIN_PUBLICATION_STATE_EXPIRED; break;
    case K::Challenged: out.publication_state = 0; break;
    case K::Failed:
      out.publication_state = 4;
      out.failure = number(event.reason);
      out.status_code = status_of(event.status);
      break;
  }
}

// Builds the final record of a call. The handle is still live, since the first pass merely notes
// the call for retirement in the tail steps.
void write_call_ended(Writer& w, const ae::CallEnded& ended) {
  w.kind(TAVRIN_EVENT_KIND_CALL_ENDED);
  w.call(ended.call);
  // The request that ended the call is preferred, and the response is used when there is no
  // request.
  if (ended.request) {
    w.message(*ended.request);
  } else {
    w.message(ended.response);
  }
  tavrin_call_event_t& out = w.call_arm(ended.call);
  // Has to follow call_arm, which writes the state the agent reports. That may be something else
  // by now, or 0 if the agent has dropped the call.
  out.state = TAVRIN_CALL_STATE_TERMINATED;
  out.end_reason = number(ended.reason);
  out.status_code = status_of(ended.status);
  // Causes without a number are skipped, and a later one of the same protocol overwrites an
  // earlier one: Q.850 causes 16 and then 31 leave 31.
  for (const ua::ReasonValue& cause : ended.causes) {
    if (!cause.cause) continue;
    if (cause.protocol == ua::ReasonProtocol::Sip) out.cause_sip = *cause.cause;
    if (cause.protocol == ua::ReasonProtocol::Q850) out.cause_q850 = *cause.cause;
  }
  // The text comes from the first cause in the list, which need not be the one whose number was
  // kept.
  if (!ended.causes.empty() && ended.causes.front().text) {
    set_text(out.cause_text, out.cause_text_len, *ended.causes.front().text);
  }
}

// Reports a failed flow, with the agent's reason when it has one and the keep-alive sentence when
// it has none.
void write_flow_failed(Writer& w, const ae::FlowFailed& failed) {
  w.kind(TAVRIN_EVENT_KIND_TRANSPORT_FAILED);
  tavrin_transport_failed_event_t& out = w.record().payload.transport_failed;
  out.transport = failed.transport;
  // The protocol is looked up in the poll state, as the event carries only the transport's number.
  // An unknown transport gives 0.
  auto protocol = w.state().poll.transport_protocols.find(failed.transport);
  out.protocol = protocol != w.state().poll.transport_protocols.end() ? protocol->second : 0;
  out.tls = 0;
  std::optional<ua::FlowFailure> reason = w.agent().flow_failure_reason(failed.transport);
  std::string_view text = reason ? std::string_view(reason->text) : kKeepaliveTimeout;
  // A known reason is written as its kind plus one. With none recorded, 4 goes together with the
  // keep-alive text chosen above.
  out.error = reason ? uint32_t{reason->kind} + 1 : 4;
  // The reason is a local copy, so its text is placed in the entry.
  w.entry.place_texts({{&out.detail, &out.detail_len, text}});
}

// Hands a probe's result to the network test that waits for it.
void note_probe(StackState& state, const ae::ServerProbed& probed) {
  for (NetworkTest& test : state.poll.network_tests) {
    // A test takes only one answer: once it has left Waiting, a repeated result for the same probe
    // no longer matches and changes nothing.
    if (!test.probe_sent || test.probe != probed.probe || test.probe_answer != NetworkTest::ProbeAnswer::Waiting) {
      continue;
    }
    switch (probed.outcome.kind) {
      case ua::ProbeOutcome::Kind::Answered:
        // The status and round trip are stored only for an answer. A test that timed out or failed
        // keeps whatever it had in these fields.
        test.probe_answer = NetworkTest::ProbeAnswer::Answered;
        test.probe_status = probed.outcome.status.value;
        test.probe_round_trip = probed.outcome.round_trip;
        break;
      case ua::ProbeOutcome::Kind::TimedOut: test.probe_answer = NetworkTest::ProbeAnswer::NoAnswer; break;
      case ua::ProbeOutcome::Kind::TransportFailed: test.probe_answer = NetworkTest::ProbeAnswer::Failed; break;
    }
    // One probe belongs to one test, so the search stops at the first match.
    return;
  }
}

// The first pass: what the event means for the stack's bookkeeping.
void first_pass(ConversionContext& context, const ua::AgentEvent& event) {
  PollState& poll = context.state.poll;
  if (const auto* incoming = std::get_if<ae::IncomingCall>(&event)) {
    // The identity that came with the event is shared, not copied. Without one the presentation is
    // read from the request, and if that yields nothing the call has no entry.
    if (incoming->identity) {
      poll.presentations[incoming->call] = incoming->identity;
    } else if (auto unverified = ua::caller_presentation_unverified(incoming->request)) {
      // The INVITE's own presentation, without a verdict.
      poll.presentations[incoming->call] = std::make_shared<const ua::CallerIdentity>(*std::move(unverified));
    }
  } else if (const auto* forked = std::get_if<ae::CallForked>(&event)) {
    auto found = poll.presentations.find(forked->call);
    // The forked call shares the original's presentation, so its events show the same caller. This
    // happens before the fork's own record is written.
    if (found != poll.presentations.end()) poll.presentations[forked->sibling] = found->second;
    // Ownership of the media passes to the sibling too. Otherwise its offers from the far end
    // would be put to the application while the original's are not.
    if (poll.owns_media(forked->call)) poll.own_media_calls.insert(forked->sibling);
  } else if (const auto* ended = std::get_if<ae::CallEnded>(&event)) {
    context.ended_calls.push_back(ended->call);
  } else if (const auto* sent = std::get_if<ae::MessageSent>(&event)) {
    context.completed_sends.push_back(sent->message);
  } else if (const auto* finished = std::get_if<ae::SubscriptionEnded>(&event)) {
    // A subscription that will be retried keeps its handle, so the application can follow it
    // through the retry.
    if (!finished->retry_in) context.ended_subscriptions.push_back(finished->subscription);
  } else if (const auto* lapsed = std::get_if<ae::ReferralLapsed>(&event)) {
    context.lapsed_referrals.push_back(lapsed->referral);
  } else if (const auto* announced = std::get_if<ae::CallAnnounced>(&event)) {
    context.settled_announcements.push_back(announced->announcement);
  } else if (const auto* missing = std::get_if<ae::AnnouncedCallMissing>(&event)) {
    context.settled_announcements.push_back(missing->announcement);
  } else if (const auto* probed = std::get_if<ae::ServerProbed>(&event)) {
    note_probe(context.state, *probed);
  }
}

// Writes the record of one event; leaves the kind 0 when the interface has
// none for it.
void write_record(Writer& w, const ua::AgentEvent& event) {
  tavrin_event_payload_t& payload = w.record().payload;
  // Starts a registration record with the state the agent holds now, not one derived from the
  // event, and returns it for the details that some events add.
  auto registration = [&](ua::AccountId account) -> tavrin_registration_event_t& {
    w.kind(TAVRIN_EVENT_KIND_REGISTRATION_CHANGED);
    w.account(account);
    payload.registration.state = registration_state_number(w.agent().registration_state(account));
    return payload.registration;
  };
  // Sets kind, handle and call fields in one step. It returns a reference, so a case can add a
  // single field in the same statement.
  auto simple_call = [&](uint32_t kind, ua::CallId call) -> tavrin_call_event_t& {
    w.kind(kind);
    w.call(call);
    return w.call_arm(call);
  };

  // The case numbers are positions in the AgentEvent variant. Adding or moving an alternative
  // there shifts them, and std::get then throws bad_variant_access, as index and type no longer
  // match. Numbers without a case fall to the default.
  switch (event.index()) {
    case 0: registration(std::get<ae::Registering>(event).account); return;
    case 1: {
      const auto& e = std::get<ae::Registered>(event);
      tavrin_registration_event_t& out = registration(e.account);
      w.message(e.response);
      out.expires_ms = millis(e.expires);
      out.refresh_in_ms = millis(e.refresh_in);
      return;
    }
    case 2: registration(std::get<ae::Refreshing>(event).account); return;
    case 3: {
      const auto& e = std::get<ae::RegistrationFailed>(event);
      tavrin_registration_event_t& out = registration(e.account);
      w.message(e.response);
      out.failure = number(e.reason);
      out.status_code = status_of(e.status);
      // 0 means that no retry is planned.
      out.retry_in_ms = e.retry_in ? millis(*e.retry_in) : 0;
      return;
    }
    case 4: registration(std::get<ae::Unregistered>(event).account); return;
    case 5: registration(std::get<ae::Unverified>(event).account); return;
    case 6: {
      const auto& e = std::get<ae::CallAnnounced>(event);
      w.kind(TAVRIN_EVENT_KIND_CALL_ANNOUNCED);
      w.call(e.call);
      // The first pass has already listed this announcement as settled, but its handle is retired
      // only in the tail steps, so this lookup still finds it.
      payload.announce.announcement = handle_of(w.state().announcements, e.announcement);
      return;
    }
    case 7: {
      const auto& e = std::get<ae::AnnouncedCallMissing>(event);
      w.kind(TAVRIN_EVENT_KIND_ANNOUNCED_CALL_MISSING);
      payload.announce.announcement = handle_of(w.state().announcements, e.announcement);
      payload.announce.waited_ms = millis(e.waited);
      return;
    }
    case 8: {
      const auto& e = std::get<ae::IncomingCall>(event);
      w.account(e.account);
      w.message(e.request);
      // The caller fields come from the presentation that the first pass stored for this same
      // event.
      simple_call(TAVRIN_EVENT_KIND_INCOMING_CALL, e.call);
      return;
    }
    case 9: {
      const auto& e = std::get<ae::CertificateWanted>(event);
      w.kind(TAVRIN_EVENT_KIND_CALLER_VERIFICATION);
      w.call(e.call);
      // Shares its event kind with the finished verdict, and the stage field tells the two apart.
      payload.verification.stage = TAVRIN_VERIFICATION_STAGE_CERTIFICATE_WANTED;
      set_text(payload.verification.certificate_url, payload.verification.certificate_url_len, e.url);
      return;
    }
    case 10: {
      const auto& e = std::get<ae::ChallengeDeclined>(event);
      w.kind(TAVRIN_EVENT_KIND_CHALLENGE_DECLINED);
      w.account(e.account);
      payload.challenge.refusal = number(e.why);
      std::string server = host_port(e.from);
      std::string realms;
      // The realms are joined with newlines and none at the end, so a and b become a, newline, b.
      // A single realm stands alone.
      for (size_t i = 0; i < e.realms.size(); ++i) {
        if (i > 0) realms.push_back('\n');
        realms += e.realms[i];
      }
      tavrin_challenge_event_t& out = payload.challenge;
      // The middle piece has null in place of its fields, so nothing in the record points to it.
      // It serves as the separator between the server and the realms. All three go in one call
      // because the strings are locals.
      w.entry.place_texts(
          {{&out.server, &out.server_len, server}, {nullptr, nullptr, "\n"}, {&out.realms, &out.realms_len, realms}});
      return;
    }
    case 11: {
      const auto& e = std::get<ae::TokenRequired>(event);
      w.kind(TAVRIN_EVENT_KIND_TOKEN_REQUIRED);
      w.account(e.account);
      write_token(w, e);
      return;
    }
    case 12: {
      const auto& e = std::get<ae::CallerVerified>(event);
      w.kind(TAVRIN_EVENT_KIND_CALLER_VERIFICATION);
      w.account(e.account);
      w.call(e.call);
      w.message(e.request);
      write_verification(w, e.verification);
      return;
    }
    case 13: {
      const auto& e = std::get<ae::CallProgress>(event);
      w.message(e.response);
      // The status goes through the reference that simple_call returns, after the call fields have
      // been filled.
      simple_call(TAVRIN_EVENT_KIND_CALL_PROGRESS, e.call).status_code = e.status.value;
      return;
    }
    case 14: {
      const auto& e = std::get<ae::CallForked>(event);
      // The record is about the original call, and other leads to the new one, whose presentation
      // the first pass has already set up.
      simple_call(TAVRIN_EVENT_KIND_CALL_FORKED, e.call).other = handle_of(w.state().calls, e.sibling);
      return;
    }
    case 15: {
      const auto& e = std::get<ae::CallConfirmed>(event);
      w.message(e.response);
      simple_call(TAVRIN_EVENT_KIND_CALL_CONFIRMED, e.call);
      return;
    }
    case 16: {
      const auto& e = std::get<ae::SessionChanged>(event);
      tavrin_call_event_t& out = simple_call(TAVRIN_EVENT_KIND_SESSION_CHANGED, e.call);
      out.held_here = e.hold.local ? 1 : 0;
      out.held_there = e.hold.remote ? 1 : 0;
      // A side without a description leaves its text untouched, so the application must be ready
      // for either one to be missing.
      if (e.local) set_text(out.local_sdp, out.local_sdp_len, *e.local);
      if (e.remote) set_text(out.remote_sdp, out.remote_sdp_len, *e.remote);
      return;
    }
    case 17: {
      const auto& e = std::get<ae::Reoffer>(event);
      w.message(e.request);
      simple_call(TAVRIN_EVENT_KIND_SESSION_OFFERED, e.call);
      return;
    }
    case 18: {
      const auto& e = std::get<ae::SessionChangeFailed>(event);
      w.message(e.response);
      tavrin_call_event_t& out = simple_call(TAVRIN_EVENT_KIND_SESSION_CHANGE_FAILED, e.call);
      out.status_code = status_of(e.status);
      // 0 stands for no planned retry, as it does for registrations.
      out.retry_in_ms = e.retry_in ? millis(*e.retry_in) : 0;
      return;
    }
    case 19: {
      const auto& e = std::get<ae::TransferRequested>(event);
      w.kind(TAVRIN_EVENT_KIND_TRANSFER_REQUESTED);
      w.call(e.call);
      w.message(e.request);
      payload.transfer.attended = e.attended ? 1 : 0;
      set_text(payload.transfer.target, payload.transfer.target_len, e.target);
      return;
    }
    case 20: {
      const auto& e = std::get<ae::TransferProgress>(event);
      w.kind(TAVRIN_EVENT_KIND_TRANSFER_PROGRESS);
      w.call(e.call);
      payload.transfer.status_code = e.status.value;
      return;
    }
    case 21: {
      const auto& e = std::get<ae::TransferDone>(event);
      w.kind(TAVRIN_EVENT_KIND_TRANSFER_DONE);
      w.call(e.call);
      payload.transfer.status_code = e.status.value;
      return;
    }
    case 22: {
      const auto& e = std::get<ae::ReferralRequested>(event);
      w.kind(TAVRIN_EVENT_KIND_REFERRAL);
      w.account(e.account);
      // The referral's handle is put in the call field and comes from the calls table, so the
      // application answers it through the same kind of handle.
      w.call(e.referral);
      w.message(e.request);
      payload.referral.attended = e.attended ? 1 : 0;
      set_text(payload.referral.target, payload.referral.target_len, e.target);
      if (e.referred_by) set_text(payload.referral.referred_by, payload.referral.referred_by_len, *e.referred_by);
      return;
    }
    case 23: {
      const auto& e = std::get<ae::ReferralLapsed>(event);
      // Uses the same event kind as the request. It carries only the handle and a final status,
      // and the tail steps then retire the handle.
      w.kind(TAVRIN_EVENT_KIND_REFERRAL);
      w.call(e.referral);
      payload.referral.status_code = e.status.value;
      return;
    }
    case 24: {
      const auto& e = std::get<ae::Subscribing>(event);
      w.kind(TAVRIN_EVENT_KIND_SUBSCRIPTION_CHANGED);
      payload.subscription.subscription = w.subscription(e.subscription);
      // The state is fixed by the event itself, so the agent is not asked.
      payload.subscription.state = TAVRIN_SUBSCRIPTION_STATE_REQUESTING;
      return;
    }
    case 25: {
      const auto& e = std::get<ae::Subscribed>(event);
      w.kind(TAVRIN_EVENT_KIND_SUBSCRIPTION_CHANGED);
      payload.subscription.subscription = w.subscription(e.subscription);
      payload.subscription.state = number(e.state);
      payload.subscription.expires_ms = millis(e.expires);
      payload.subscription.refresh_in_ms = millis(e.refresh_in);
      return;
    }
    case 26: {
      const auto& e = std::get<ae::SubscriptionForked>(event);
      w.kind(TAVRIN_EVENT_KIND_SUBSCRIPTION_CHANGED);
      // The record is about the new subscription, and forked_from leads back to the original. This
      // is the reverse of a forked call, where the record is about the original.
      payload.subscription.subscription = w.subscription(e.sibling);
      payload.subscription.state = plus_one(w.agent().subscription_state(e.sibling));
      payload.subscription.forked_from = w.subscription(e.subscription);
      return;
    }
    case 27: {
      const auto& e = std::get<ae::Notified>(event);
      w.kind(TAVRIN_EVENT_KIND_NOTIFIED);
      w.message(e.request);
      payload.subscription.subscription = w.subscription(e.subscription);
      // Read from the agent at conversion, and 0 when it no longer has the subscription.
      payload.subscription.state = plus_one(w.agent().subscription_state(e.subscription));
      payload.subscription.has_dialog_info = e.info ? 1 : 0;
      return;
    }
    case 28: {
      const auto& e = std::get<ae::SubscriptionEnded>(event);
      w.kind(TAVRIN_EVENT_KIND_SUBSCRIPTION_CHANGED);
      w.message(e.response);
      payload.subscription.subscription = w.subscription(e.subscription);
      // Follows the same test as the first pass: with a retry the handle lives on, and without one
      // this is the last state before the handle is retired.
      payload.subscription.state = e.retry_in ? TAVRIN_SUBSCRIPTION_STATE_RETRYING : TAVRIN_SUBSCRIPTION_STATE_ENDED;
      payload.subscription.reason = number(e.reason);
      payload.subscription.status_code = status_of(e.status);
      payload.subscription.retry_in_ms = e.retry_in ? millis(*e.retry_in) : 0;
      return;
    }
    case 29: {
      const auto& e = std::get<ae::MessageReceived>(event);
      w.kind(TAVRIN_EVENT_KIND_MESSAGE_RECEIVED);
      w.account(e.account);
      // A message outside a call has no call id, and its call field stays unset.
      if (e.call) w.call(*e.call);
      w.message(e.request);
      // The header may be missing, in which case the content type stays untouched. Both it and the
      // body point into the request that the event holds.
      if (auto type = e.request.header(sip::HeaderKind(sip::HeaderKind::ContentType))) {
        set_text(payload.message.content_type, payload.message.content_type_len, *type);
      }
      set_text(payload.message.body, payload.message.body_len, e.request.body());
      return;
    }
    case 30: {
      const auto& e = std::get<ae::MessageSent>(event);
      w.kind(TAVRIN_EVENT_KIND_MESSAGE_SENT);
      w.message(e.response);
      // The handle comes from the table of sends, not from the calls table. It is retired after
      // this event, as one send has one final result.
      payload.message.message = handle_of(w.state().message_sends, e.message);
      payload.message.status_code = e.status.value;
      return;
    }
    case 31: return;  // ServerProbed: recorded by the first pass, never delivered
    case 32: {
      const auto& e = std::get<ae::MessagesWaiting>(event);
      w.kind(TAVRIN_EVENT_KIND_MESSAGES_WAITING);
      tavrin_message_event_t& out = payload.message;
      out.subscription = w.subscription(e.subscription);
      out.waiting = e.waiting ? 1 : 0;
      out.new_messages = e.new_messages;
      out.old_messages = e.old_messages;
      out.urgent_new_messages = e.urgent_new;
      out.urgent_old_messages = e.urgent_old;
      // This account is text from the notification, so it goes in a field of its own and not in
      // the record's account handle.
      if (e.account) set_text(out.message_account, out.message_account_len, *e.account);
      return;
    }
    case 33: {
      const auto& e = std::get<ae::ConferenceChanged>(event);
      w.kind(TAVRIN_EVENT_KIND_CONFERENCE_CHANGED);
      payload.conference.subscription = w.subscription(e.subscription);
      // Applied gives 1, ended gives 2 and any other update 0.
      payload.conference.update = e.update == ua::ConferenceUpdate::Applied ? 1
                                  : e.update == ua::ConferenceUpdate::Ended ? 2
                                                                            : 0;
      // The agent may hold no conference for the subscription. Version and user count then stay
      // untouched, and a conference without a version writes 0.
      if (const ua::ConferenceInfo* conference = w.agent().conference_of(e.subscription)) {
        payload.conference.version = conference->version.value_or(0);
        payload.conference.users = clamp32(conference->users.size());
      }
      return;
    }
    case 34:
      w.kind(TAVRIN_EVENT_KIND_PRESENCE_CHANGED);
      write_presence(w, std::get<ae::PresenceChanged>(event));
      return;
    case 35: {
      const auto& e = std::get<ae::Publication>(event);
      w.kind(TAVRIN_EVENT_KIND_PRESENCE_CHANGED);
      w.account(e.account);
      write_publication(w, e);
      return;
    }
    case 36: {
      const auto& e = std::get<ae::CallReplaced>(event);
      // The record is about the new call, and other names the one it replaced.
      simple_call(TAVRIN_EVENT_KIND_CALL_REPLACED, e.call).other = handle_of(w.state().calls, e.replaced);
      return;
    }
    case 37: write_call_ended(w, std::get<ae::CallEnded>(event)); return;
    case 38: {
      const auto& e = std::get<ae::DtmfSent>(event);
      tavrin_call_event_t& out = simple_call(TAVRIN_EVENT_KIND_DTMF_SENT, e.call);
      out.digit = static_cast<uint8_t>(e.digit);
      out.status_code = e.status.value;
      return;
    }
    case 40: {
      const auto& e = std::get<ae::Lifecycle>(event);
      // Only a running state with no recovery rung and no next step pending means that recovery is
      // over. Other lifecycle events keep kind 0 and so add to the unclaimed count.
      if (e.state != ua::LifecycleState::Running || e.rung || e.next_in) return;
      w.kind(TAVRIN_EVENT_KIND_RECOVERY);
      payload.recovery.state = TAVRIN_RECOVERY_OUTCOME_RECOVERED;
      return;
    }
    case 41: {
      const auto& e = std::get<ae::LookupWanted>(event);
      w.kind(TAVRIN_EVENT_KIND_LOOKUP_WANTED);
      w.account(e.account);
      payload.locate.record = number(e.query.record);
      set_text(payload.locate.name, payload.locate.name_len, e.query.name);
      return;
    }
    case 42: {
      const auto& e = std::get<ae::Located>(event);
      w.kind(TAVRIN_EVENT_KIND_LOCATED);
      w.account(e.account);
      // Addresses are joined with commas and no spaces, in the agent's order. An empty list gives
      // an empty text.
      std::string targets;
      for (size_t i = 0; i < e.targets.size(); ++i) {
        if (i > 0) targets.push_back(',');
        targets += host_port(e.targets[i]);
      }
      w.entry.place_texts({{&payload.locate.targets, &payload.locate.targets_len, targets}});
      return;
    }
    case 43: {
      const auto& e = std::get<ae::LocateFailed>(event);
      w.kind(TAVRIN_EVENT_KIND_LOCATE_FAILED);
      w.account(e.account);
      payload.locate.failure = number(e.reason);
      payload.locate.retry_in_ms = millis(e.retry_in);
      return;
    }
    case 44: simple_call(TAVRIN_EVENT_KIND_CALL_ADDRESS_WANTED, std::get<ae::CallAddressWanted>(event).call); return;
    case 45: {
      const auto& e = std::get<ae::RecoveryGaveUp>(event);
      w.kind(TAVRIN_EVENT_KIND_RECOVERY);
      // Shares its event kind with a successful recovery. The outcome field separates them, and
      // the details below are written only for giving up.
      payload.recovery.state = TAVRIN_RECOVERY_OUTCOME_GAVE_UP;
      payload.recovery.rung = number(e.rung);
      payload.recovery.reason = number(e.reason);
      payload.recovery.unverified = clamp32(e.unverified);
      return;
    }
    case 46: {
      const auto& e = std::get<ae::TransportWanted>(event);
      w.kind(TAVRIN_EVENT_KIND_TRANSPORT_WANTED);
      tavrin_transport_wanted_event_t& out = payload.transport_wanted;
      out.protocol = number(e.protocol);
      // No destination becomes an empty text, not a missing event.
      std::string destination = e.destination ? host_port(*e.destination) : std::string();
      w.entry.place_texts({{&out.destination, &out.destination_len, destination}});
      out.request_bytes = e.request_bytes;
      out.limit_bytes = e.limit_bytes;
      return;
    }
    case 47: {
      const auto& e = std::get<ae::ResolveNeeded>(event);
      w.kind(TAVRIN_EVENT_KIND_RESOLVE_NEEDED);
      // The same index and generation find the same handle again, so repeated requests for one
      // dialog do not use up new ones. The tail steps retire it when the call ends.
      auto dialog = w.state().resolve_dialogs.find_or_mint_pair(e.dialog.index, e.dialog.generation);
      payload.resolve.dialog = dialog ? *dialog : TAVRIN_HANDLE_NONE;
      // The host is a newly built string, so it is placed in the entry. A port of 0 means that
      // none was given.
      std::string host = e.host.text();
      w.entry.place_texts({{&payload.resolve.host, &payload.resolve.host_len, host}});
      payload.resolve.port = e.port.value_or(0);
      payload.resolve.protocol = number(e.protocol);
      return;
    }
    case 48: write_flow_failed(w, std::get<ae::FlowFailed>(event)); return;
    default: return;  // DtmfReceived, Overloaded, Unclaimed
  }
}

}  // namespace

// True for calls whose descriptions the stack writes itself, including forks that inherited this
// in the first pass.
bool PollState::owns_media(uint32_t call) const {
  return own_media_calls.contains(call);
}

// Requires a non-null event. The bookkeeping comes first and is kept even when no record follows.
void convert_agent_event(ConversionContext& context, const ua::SharedAgentEvent& event) {
  first_pass(context, *event);
  // Returns before the unclaimed count, since the probe's result has been used by the first pass.
  if (std::holds_alternative<ae::ServerProbed>(*event)) return;
  // The engine answers the far end's offers of a call whose descriptions
  // the stack writes: the application is not asked.
  if (const auto* reoffer = std::get_if<ae::Reoffer>(&*event)) {
    // Dropped without being counted as unclaimed, because the stack's own engine deals with the
    // offer.
    if (context.state.poll.owns_media(reoffer->call)) return;
  }
  Writer writer(context, event);
  write_record(writer, *event);
  // The kind is the sole sign that a record was written, so each case that delivers an event must
  // set it.
  if (writer.entry.record.kind == 0) {
    // Stops at the largest value instead of wrapping to 0.
    if (context.unclaimed != UINT64_MAX) ++context.unclaimed;
    return;
  }
  // The move takes the owners along with the record, so its pointers into the event and the
  // presentation stay good in the list.
  context.out.push_back(std::move(writer.entry));
}

}  // namespace tavrin::ffi
