// Debug texts of AgentEvent, variant by variant, and of what it carries.
// Enumerations write their names from tables in declaration order.
#include "ua/agent_event_debug.hpp"

#include <array>
#include <string_view>

#include "core/endpoint/event_debug.hpp"
#include "ua/agent_error_details.hpp"
#include "util/debug_writer.hpp"

namespace tavrin::ua {

using util::DebugRecord;
using util::debug_enum;

void debug_append(std::string& out, RegistrationFailure value) {
  static constexpr std::array<std::string_view, 5> kNames = {"Rejected", "BadCredentials", "Unreachable",
                                                             "Redirected", "UnreachableContact"};
  debug_enum(out, value, kNames);
}
void debug_append(std::string& out, ChallengeRefusal value) {
  static constexpr std::array<std::string_view, 2> kNames = {"NotTheAccountsServer", "NotTheAccountsRealm"};
  debug_enum(out, value, kNames);
}
void debug_append(std::string& out, SubscribeState value) {
  static constexpr std::array<std::string_view, 4> kNames = {"Requesting", "Pending", "Active", "Retrying"};
  debug_enum(out, value, kNames);
}
void debug_append(std::string& out, SubscriptionEnd value) {
  static constexpr std::array<std::string_view, 15> kNames = {
      "Deactivated", "Probation", "Rejected", "Timeout", "GaveUp",      "NoResource", "Invariant", "Unstated",
      "Unsubscribed", "BadEvent", "Refused",  "Redirected", "Unreachable", "NoNotify", "Expired"};
  debug_enum(out, value, kNames);
}
void debug_append(std::string& out, PublishFailure value) {
  static constexpr std::array<std::string_view, 5> kNames = {"BadEvent", "IntervalTooBrief", "NoEntityTag",
                                                             "Refused", "Unreachable"};
  debug_enum(out, value, kNames);
}
void debug_append(std::string& out, CallEndReason value) {
  static constexpr std::array<std::string_view, 8> kNames = {"LocalHangup", "RemoteHangup", "Refused",
                                                             "Cancelled",   "Unreachable",  "ForkLost",
                                                             "Abandoned",   "Expired"};
  debug_enum(out, value, kNames);
}
void debug_append(std::string& out, LifecycleState value) {
  static constexpr std::array<std::string_view, 6> kNames = {"Running",       "Suspending",     "Recovering",
                                                             "InterfaceLost", "ResolutionLost", "GaveUp"};
  debug_enum(out, value, kNames);
}
void debug_append(std::string& out, RecoveryRung value) {
  static constexpr std::array<std::string_view, 5> kNames = {"Distrust", "Reregister", "WantTransport",
                                                             "WantAddress", "GiveUp"};
  debug_enum(out, value, kNames);
}
void debug_append(std::string& out, RecoveryFailure value) {
  static constexpr std::array<std::string_view, 3> kNames = {"Unreachable", "NoTransport", "Unresolved"};
  debug_enum(out, value, kNames);
}
void debug_append(std::string& out, LocateFailure value) {
  static constexpr std::array<std::string_view, 3> kNames = {"NotFound", "Unanswered", "Unsupported"};
  debug_enum(out, value, kNames);
}
void debug_append(std::string& out, RecordType value) {
  static constexpr std::array<std::string_view, 4> kNames = {"Naptr", "Srv", "A", "Aaaa"};
  debug_enum(out, value, kNames);
}
void debug_append(std::string& out, VerificationOutcome value) {
  static constexpr std::array<std::string_view, 3> kNames = {"Valid", "Invalid", "Absent"};
  debug_enum(out, value, kNames);
}
void debug_append(std::string& out, VerificationFailure value) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "NoIdentity",   "UnsupportedPpt", "Malformed",        "UnsupportedAlgorithm", "Stale",
      "CertificateUnavailable", "CertificateUnreadable", "Untrusted", "Expired", "InvalidChain",
      "BadSignature", "NumberNotCovered", "OrigMismatch", "DestMismatch"};
  debug_enum(out, value, kNames);
}
void debug_append(std::string& out, Attestation value) {
  static constexpr std::array<std::string_view, 3> kNames = {"A", "B", "C"};
  debug_enum(out, value, kNames);
}
void debug_append(std::string& out, AnswerMode value) {
  static constexpr std::array<std::string_view, 3> kNames = {"Manual", "Auto", "Other"};
  debug_enum(out, value, kNames);
}
void debug_append(std::string& out, RingSource value) {
  static constexpr std::array<std::string_view, 3> kNames = {"None", "Internal", "External"};
  debug_enum(out, value, kNames);
}
void debug_append(std::string& out, Verstat value) {
  static constexpr std::array<std::string_view, 4> kNames = {"Passed", "Failed", "NoValidation", "Other"};
  debug_enum(out, value, kNames);
}
void debug_append(std::string& out, ReasonProtocol value) {
  static constexpr std::array<std::string_view, 3> kNames = {"Sip", "Q850", "Other"};
  debug_enum(out, value, kNames);
}
void debug_append(std::string& out, ConferenceUpdate value) {
  static constexpr std::array<std::string_view, 5> kNames = {"Applied", "Stale", "Resubscribe", "AwaitingFullState",
                                                             "Ended"};
  debug_enum(out, value, kNames);
}

void debug_append(std::string& out, const CallerVerification& value) {
  DebugRecord(out, "CallerVerification")
      .field("outcome", value.outcome)
      .field("failure", value.failure)
      .field("detail", value.detail)
      .field("attestation", value.attestation)
      .field("orig", value.orig)
      .field("origid", value.origid)
      .field("certificate_url", value.certificate_url)
      .field("response", value.response)
      .field("refused", value.refused)
      .finish();
}

void debug_append(std::string& out, const Party& value) {
  DebugRecord(out, "Party").field("uri", value.uri).field("display", value.display).finish();
}

void debug_append(std::string& out, const Privacy& value) {
  DebugRecord(out, "Privacy")
      .field("header", value.header)
      .field("session", value.session)
      .field("user", value.user)
      .field("id", value.id)
      .field("critical", value.critical)
      .field("none", value.none)
      .finish();
}

void debug_append(std::string& out, const Diversion& value) {
  DebugRecord(out, "Diversion")
      .field("party", value.party)
      .field("reason", value.reason)
      .field("counter", value.counter)
      .field("privacy", value.privacy)
      .field("screened", value.screened)
      .finish();
}

void debug_append(std::string& out, const HistoryTarget& value) {
  static constexpr std::array<std::string_view, 3> kNames = {"Rc", "Mp", "Np"};
  util::debug_enum(out, value.tag, kNames);
  out += '(';
  util::append_debug(out, value.value);
  out += ')';
}

void debug_append(std::string& out, const HistoryEntry& value) {
  DebugRecord(out, "HistoryEntry")
      .field("party", value.party)
      .field("index", value.index)
      .field("cause", value.cause)
      .field("reason", value.reason)
      .field("target", value.target)
      .finish();
}

void debug_append(std::string& out, const RemoteParty& value) {
  DebugRecord(out, "RemoteParty")
      .field("party", value.party)
      .field("calling", value.calling)
      .field("screened", value.screened)
      .field("privacy", value.privacy)
      .finish();
}

void debug_append(std::string& out, const AnswerModeField& value) {
  DebugRecord(out, "AnswerModeField").field("mode", value.mode).field("required", value.required).finish();
}

void debug_append(std::string& out, const CallerIdentity& value) {
  DebugRecord(out, "CallerIdentity")
      .field("trusted", value.trusted)
      .field("asserted", value.asserted)
      .field("remote_party", value.remote_party)
      .field("verstat", value.verstat)
      .field("privacy", value.privacy)
      .field("diversions", value.diversions)
      .field("history", value.history)
      .field("verification", value.verification)
      .field("answer_mode", value.answer_mode)
      .field("priv_answer_mode", value.priv_answer_mode)
      .field("answer_after", value.answer_after)
      .field("ring_source", value.ring_source)
      .field("alert_info", value.alert_info)
      .field("alert_info_params", value.alert_info_params)
      .field("from_uri", value.from_uri)
      .field("from_display", value.from_display)
      .field("to_uri", value.to_uri)
      .field("call_id", value.call_id)
      .finish();
}

void debug_append(std::string& out, const ReasonValue& value) {
  DebugRecord(out, "Reason")
      .field("protocol", value.protocol)
      .field("cause", value.cause)
      .field("text", value.text)
      .finish();
}

void debug_append(std::string& out, const Query& value) {
  DebugRecord(out, "Query").field("name", value.name).field("record", value.record).finish();
}

void debug_append(std::string& out, const ProbeOutcome& value) {
  switch (value.kind) {
    case ProbeOutcome::Kind::Answered:
      DebugRecord(out, "Answered").field("status", value.status).field("round_trip", value.round_trip).finish();
      return;
    case ProbeOutcome::Kind::TimedOut: out += "TimedOut"; return;
    case ProbeOutcome::Kind::TransportFailed: out += "TransportFailed"; return;
  }
}

void debug_append(std::string& out, const PublicationEvent& value) {
  using K = PublicationEvent::Kind;
  switch (value.kind) {
    case K::Published:
      DebugRecord(out, "Published")
          .field("etag", value.etag)
          .field("expires", value.expires)
          .field("refresh_in", value.refresh_in)
          .finish();
      return;
    case K::Removed: out += "Removed"; return;
    case K::Expired: out += "Expired"; return;
    case K::Challenged: DebugRecord(out, "Challenged").field("status", value.status).finish(); return;
    case K::Failed:
      DebugRecord(out, "Failed").field("reason", value.reason).field("status", value.status).finish();
      return;
  }
}

void debug_append(std::string& out, const RegistrarInfo& value) {
  DebugRecord(out, "RegistrarInfo")
      .field("service_route", value.service_route)
      .field("public_gruu", value.public_gruu)
      .field("temporary_gruu", value.temporary_gruu)
      .field("associated", value.associated)
      .finish();
}

void debug_append(std::string& out, Basic value) {
  static constexpr std::array<std::string_view, 2> kNames = {"Open", "Closed"};
  debug_enum(out, value, kNames);
}

void debug_append(std::string& out, const Contact& value) {
  DebugRecord(out, "Contact").field("uri", value.uri).field("priority", value.priority).finish();
}

void debug_append(std::string& out, const Note& value) {
  DebugRecord(out, "Note").field("text", value.text).field("lang", value.lang).finish();
}

void debug_append(std::string& out, const Tuple& value) {
  DebugRecord(out, "Tuple")
      .field("id", value.id)
      .field("basic", value.basic)
      .field("contact", value.contact)
      .field("notes", value.notes)
      .field("timestamp", value.timestamp)
      .finish();
}

void debug_append(std::string& out, const Activity& value) {
  using K = Activity::Kind;
  static constexpr std::array<std::string_view, 7> kNames = {"Away",     "Busy",     "OnThePhone", "Meeting",
                                                             "Vacation", "Unlisted", "Other"};
  if (value.kind == K::Unlisted || value.kind == K::Other) {
    util::debug_tuple(out, kNames[static_cast<size_t>(value.kind)], value.text);
  } else {
    debug_enum(out, value.kind, kNames);
  }
}

void debug_append(std::string& out, const Person& value) {
  DebugRecord(out, "Person").field("id", value.id).field("activities", value.activities).finish();
}

void debug_append(std::string& out, const Presence& value) {
  DebugRecord(out, "Presence")
      .field("entity", value.entity)
      .field("tuples", value.tuples)
      .field("notes", value.notes)
      .field("person", value.person)
      .finish();
}

void debug_append(std::string& out, DialogPhase value) {
  static constexpr std::array<std::string_view, 6> kNames = {"Trying",     "Proceeding", "Early",
                                                             "Confirmed", "Terminated", "Unknown"};
  debug_enum(out, value, kNames);
}

void debug_append(std::string& out, DialogDirection value) {
  static constexpr std::array<std::string_view, 2> kNames = {"Locally", "Remotely"};
  debug_enum(out, value, kNames);
}

void debug_append(std::string& out, DialogEnded value) {
  static constexpr std::array<std::string_view, 7> kNames = {"Cancelled", "Rejected", "Replaced", "LocalBye",
                                                             "RemoteBye", "Error",    "Timeout"};
  debug_enum(out, value, kNames);
}

void debug_append(std::string& out, const Participant& value) {
  DebugRecord(out, "Participant")
      .field("identity", value.identity)
      .field("display", value.display)
      .field("target", value.target)
      .finish();
}

void debug_append(std::string& out, const WatchedDialog& value) {
  DebugRecord(out, "WatchedDialog")
      .field("id", value.id)
      .field("call_id", value.call_id)
      .field("local_tag", value.local_tag)
      .field("remote_tag", value.remote_tag)
      .field("direction", value.direction)
      .field("phase", value.phase)
      .field("ended", value.ended)
      .field("code", value.code)
      .field("duration", value.duration)
      .field("local", value.local)
      .field("remote", value.remote)
      .finish();
}

void debug_append(std::string& out, const DialogInfo& value) {
  DebugRecord(out, "DialogInfo")
      .field("version", value.version)
      .field("full", value.full)
      .field("entity", value.entity)
      .field("dialogs", value.dialogs)
      .finish();
}

std::string debug_text(const AgentEvent& event) {
  std::string out;
  agent_events::debug_append(out, event);
  return out;
}

namespace agent_events {

void debug_append(std::string& out, const Hold& value) {
  DebugRecord(out, "Hold").field("local", value.local).field("remote", value.remote).finish();
}

namespace {

util::DebugHandle account(AccountId id) { return util::handle("AccountId", id); }
std::optional<util::DebugHandle> account(const std::optional<AccountId>& id) { return util::handle("AccountId", id); }
util::DebugHandle call(CallId id) { return util::handle("CallHandle", id); }
std::optional<util::DebugHandle> call(const std::optional<CallId>& id) { return util::handle("CallHandle", id); }
util::DebugHandle subscription(SubscriptionId id) { return util::handle("SubscriptionHandle", id); }

void write(std::string& out, const Registering& e) {
  DebugRecord(out, "Registering").field("account", account(e.account)).finish();
}
void write(std::string& out, const Registered& e) {
  DebugRecord(out, "Registered")
      .field("account", account(e.account))
      .field("expires", e.expires)
      .field("refresh_in", e.refresh_in)
      .field("response", e.response)
      .field("info", e.info)
      .finish();
}
void write(std::string& out, const Refreshing& e) {
  DebugRecord(out, "Refreshing").field("account", account(e.account)).finish();
}
void write(std::string& out, const RegistrationFailed& e) {
  DebugRecord(out, "RegistrationFailed")
      .field("account", account(e.account))
      .field("reason", e.reason)
      .field("status", e.status)
      .field("retry_in", e.retry_in)
      .field("response", e.response)
      .finish();
}
void write(std::string& out, const Unregistered& e) {
  DebugRecord(out, "Unregistered").field("account", account(e.account)).finish();
}
void write(std::string& out, const Unverified& e) {
  DebugRecord(out, "Unverified").field("account", account(e.account)).finish();
}
void write(std::string& out, const CallAnnounced& e) {
  DebugRecord(out, "CallAnnounced")
      .field("call", call(e.call))
      .field("announcement", util::handle("AnnouncementId", e.announcement))
      .finish();
}
void write(std::string& out, const AnnouncedCallMissing& e) {
  DebugRecord(out, "AnnouncedCallMissing")
      .field("announcement", util::handle("AnnouncementId", e.announcement))
      .field("waited", e.waited)
      .finish();
}
void write(std::string& out, const IncomingCall& e) {
  DebugRecord(out, "IncomingCall")
      .field("call", call(e.call))
      .field("account", account(e.account))
      .field("request", e.request)
      .field("identity", e.identity)
      .finish();
}
void write(std::string& out, const CertificateWanted& e) {
  DebugRecord(out, "CertificateWanted").field("call", call(e.call)).field("url", e.url).finish();
}
void write(std::string& out, const ChallengeDeclined& e) {
  DebugRecord(out, "ChallengeDeclined")
      .field("account", account(e.account))
      .field("from", e.from)
      .field("realms", e.realms)
      .field("why", e.why)
      .finish();
}
void write(std::string& out, const TokenRequired& e) {
  DebugRecord(out, "TokenRequired")
      .field("account", account(e.account))
      .field("from", e.from)
      .field("challenge", e.challenge)
      .finish();
}
void write(std::string& out, const CallerVerified& e) {
  DebugRecord(out, "CallerVerified")
      .field("call", call(e.call))
      .field("account", account(e.account))
      .field("verification", e.verification)
      .field("request", e.request)
      .finish();
}
void write(std::string& out, const CallProgress& e) {
  DebugRecord(out, "CallProgress")
      .field("call", call(e.call))
      .field("state", e.state)
      .field("status", e.status)
      .field("response", e.response)
      .field("answer_wanted", e.answer_wanted)
      .finish();
}
void write(std::string& out, const CallForked& e) {
  DebugRecord(out, "CallForked").field("call", call(e.call)).field("sibling", call(e.sibling)).finish();
}
void write(std::string& out, const CallConfirmed& e) {
  DebugRecord(out, "CallConfirmed")
      .field("call", call(e.call))
      .field("response", e.response)
      .field("answer_wanted", e.answer_wanted)
      .finish();
}
void write(std::string& out, const SessionChanged& e) {
  DebugRecord(out, "SessionChanged")
      .field("call", call(e.call))
      .field("hold", e.hold)
      .field("local", e.local)
      .field("remote", e.remote)
      .finish();
}
void write(std::string& out, const Reoffer& e) {
  DebugRecord(out, "Reoffer").field("call", call(e.call)).field("request", e.request).finish();
}
void write(std::string& out, const SessionChangeFailed& e) {
  DebugRecord(out, "SessionChangeFailed")
      .field("call", call(e.call))
      .field("status", e.status)
      .field("retry_in", e.retry_in)
      .field("response", e.response)
      .finish();
}
void write(std::string& out, const TransferRequested& e) {
  DebugRecord(out, "TransferRequested")
      .field("call", call(e.call))
      .field("target", e.target)
      .field("attended", e.attended)
      .field("request", e.request)
      .finish();
}
void write(std::string& out, const TransferProgress& e) {
  DebugRecord(out, "TransferProgress").field("call", call(e.call)).field("status", e.status).finish();
}
void write(std::string& out, const TransferDone& e) {
  DebugRecord(out, "TransferDone").field("call", call(e.call)).field("status", e.status).finish();
}
void write(std::string& out, const ReferralRequested& e) {
  DebugRecord(out, "ReferralRequested")
      .field("referral", call(e.referral))
      .field("account", account(e.account))
      .field("target", e.target)
      .field("attended", e.attended)
      .field("referred_by", e.referred_by)
      .field("request", e.request)
      .finish();
}
void write(std::string& out, const ReferralLapsed& e) {
  DebugRecord(out, "ReferralLapsed").field("referral", call(e.referral)).field("status", e.status).finish();
}
void write(std::string& out, const Subscribing& e) {
  DebugRecord(out, "Subscribing")
      .field("subscription", subscription(e.subscription))
      .field("account", account(e.account))
      .finish();
}
void write(std::string& out, const Subscribed& e) {
  DebugRecord(out, "Subscribed")
      .field("subscription", subscription(e.subscription))
      .field("state", e.state)
      .field("expires", e.expires)
      .field("refresh_in", e.refresh_in)
      .finish();
}
void write(std::string& out, const SubscriptionForked& e) {
  DebugRecord(out, "SubscriptionForked")
      .field("subscription", subscription(e.subscription))
      .field("sibling", subscription(e.sibling))
      .finish();
}
void write(std::string& out, const Notified& e) {
  DebugRecord(out, "Notified")
      .field("subscription", subscription(e.subscription))
      .field("request", e.request)
      .field("info", util::maybe(e.info))
      .finish();
}
void write(std::string& out, const SubscriptionEnded& e) {
  DebugRecord(out, "SubscriptionEnded")
      .field("subscription", subscription(e.subscription))
      .field("reason", e.reason)
      .field("status", e.status)
      .field("retry_in", e.retry_in)
      .field("response", e.response)
      .finish();
}
void write(std::string& out, const MessageReceived& e) {
  DebugRecord(out, "MessageReceived")
      .field("account", account(e.account))
      .field("call", call(e.call))
      .field("request", e.request)
      .finish();
}
void write(std::string& out, const MessageSent& e) {
  DebugRecord(out, "MessageSent")
      .field("message", util::handle("MessageHandle", e.message))
      .field("status", e.status)
      .field("response", e.response)
      .finish();
}
void write(std::string& out, const ServerProbed& e) {
  DebugRecord(out, "ServerProbed")
      .field("probe", util::handle("ProbeHandle", e.probe))
      .field("account", account(e.account))
      .field("outcome", e.outcome)
      .finish();
}
void write(std::string& out, const MessagesWaiting& e) {
  DebugRecord(out, "MessagesWaiting")
      .field("subscription", subscription(e.subscription))
      .field("waiting", e.waiting)
      .field("account", e.account)
      .field("new", e.new_messages)
      .field("old", e.old_messages)
      .field("urgent_new", e.urgent_new)
      .field("urgent_old", e.urgent_old)
      .finish();
}
void write(std::string& out, const ConferenceChanged& e) {
  DebugRecord(out, "ConferenceChanged")
      .field("subscription", subscription(e.subscription))
      .field("update", e.update)
      .finish();
}
void write(std::string& out, const PresenceChanged& e) {
  DebugRecord(out, "PresenceChanged")
      .field("subscription", subscription(e.subscription))
      .field("presence", e.presence)
      .finish();
}
void write(std::string& out, const Publication& e) {
  DebugRecord(out, "Publication")
      .field("publication", util::handle("PublicationHandle", e.publication))
      .field("account", account(e.account))
      .field("event", e.event)
      .finish();
}
void write(std::string& out, const CallReplaced& e) {
  DebugRecord(out, "CallReplaced").field("call", call(e.call)).field("replaced", call(e.replaced)).finish();
}
void write(std::string& out, const CallEnded& e) {
  DebugRecord(out, "CallEnded")
      .field("call", call(e.call))
      .field("reason", e.reason)
      .field("status", e.status)
      .field("response", e.response)
      .field("request", e.request)
      .field("causes", e.causes)
      .finish();
}
void write(std::string& out, const DtmfSent& e) {
  DebugRecord(out, "DtmfSent").field("call", call(e.call)).field("digit", e.digit).field("status", e.status).finish();
}
void write(std::string& out, const DtmfReceived& e) {
  DebugRecord(out, "DtmfReceived")
      .field("call", call(e.call))
      .field("digit", e.digit)
      .field("held_ms", e.held_ms)
      .finish();
}
void write(std::string& out, const Lifecycle& e) {
  DebugRecord(out, "Lifecycle").field("state", e.state).field("rung", e.rung).field("next_in", e.next_in).finish();
}
void write(std::string& out, const LookupWanted& e) {
  DebugRecord(out, "LookupWanted").field("account", account(e.account)).field("query", e.query).finish();
}
void write(std::string& out, const Located& e) {
  DebugRecord(out, "Located").field("account", account(e.account)).field("targets", e.targets).finish();
}
void write(std::string& out, const LocateFailed& e) {
  DebugRecord(out, "LocateFailed")
      .field("account", account(e.account))
      .field("reason", e.reason)
      .field("retry_in", e.retry_in)
      .finish();
}
void write(std::string& out, const CallAddressWanted& e) {
  DebugRecord(out, "CallAddressWanted").field("call", call(e.call)).finish();
}
void write(std::string& out, const RecoveryGaveUp& e) {
  DebugRecord(out, "RecoveryGaveUp")
      .field("rung", e.rung)
      .field("reason", e.reason)
      .field("unverified", e.unverified)
      .finish();
}
void write(std::string& out, const TransportWanted& e) { endpoint::debug_transport_wanted(out, e); }
void write(std::string& out, const ResolveNeeded& e) { endpoint::debug_resolve_needed(out, e); }
void write(std::string& out, const FlowFailed& e) { endpoint::debug_flow_failed(out, e); }
void write(std::string& out, const Overloaded& e) { endpoint::debug_overloaded(out, e); }
void write(std::string& out, const Unclaimed& e) {
  // The endpoint event inside is written whole, in parentheses.
  if (e.event) {
    util::debug_tuple(out, "Unclaimed", *e.event);
  } else {
    out += "Unclaimed";
  }
}

}  // namespace

void debug_append(std::string& out, const AgentEvent& event) {
  std::visit([&out](const auto& variant) { write(out, variant); }, event);
}

}  // namespace agent_events

}  // namespace tavrin::ua
