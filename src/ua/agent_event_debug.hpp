// The debug texts of AgentEvent and of the records and enumerations its
// variants carry (caller identity, STIR verdicts, documents, outcomes),
// written by the shared debug writer. Every variant has one: a variant
// without it does not compile. Ids are written as their handles
// ("AccountId(3)", "CallHandle(7)"); no secret travels in an event.
#pragma once

#include <string>

#include "ua/agent_event.hpp"
#include "ua/documents/dialog_info.hpp"
#include "ua/documents/presence.hpp"

namespace tavrin::ua {

void debug_append(std::string& out, RegistrationFailure value);
void debug_append(std::string& out, ChallengeRefusal value);
void debug_append(std::string& out, SubscribeState value);
void debug_append(std::string& out, SubscriptionEnd value);
void debug_append(std::string& out, PublishFailure value);
void debug_append(std::string& out, CallEndReason value);
void debug_append(std::string& out, LifecycleState value);
void debug_append(std::string& out, RecoveryRung value);
void debug_append(std::string& out, RecoveryFailure value);
void debug_append(std::string& out, LocateFailure value);
void debug_append(std::string& out, RecordType value);
void debug_append(std::string& out, VerificationOutcome value);
void debug_append(std::string& out, VerificationFailure value);
void debug_append(std::string& out, Attestation value);
void debug_append(std::string& out, AnswerMode value);
void debug_append(std::string& out, RingSource value);
void debug_append(std::string& out, Verstat value);
void debug_append(std::string& out, ReasonProtocol value);
void debug_append(std::string& out, ConferenceUpdate value);

void debug_append(std::string& out, const CallerVerification& value);
void debug_append(std::string& out, const Party& value);
void debug_append(std::string& out, const Privacy& value);
void debug_append(std::string& out, const Diversion& value);
void debug_append(std::string& out, const HistoryTarget& value);
void debug_append(std::string& out, const HistoryEntry& value);
void debug_append(std::string& out, const RemoteParty& value);
void debug_append(std::string& out, const AnswerModeField& value);
void debug_append(std::string& out, const CallerIdentity& value);
void debug_append(std::string& out, const ReasonValue& value);
void debug_append(std::string& out, const Query& value);
void debug_append(std::string& out, const ProbeOutcome& value);
void debug_append(std::string& out, const PublicationEvent& value);
void debug_append(std::string& out, const RegistrarInfo& value);
void debug_append(std::string& out, Basic value);
void debug_append(std::string& out, const Contact& value);
void debug_append(std::string& out, const Note& value);
void debug_append(std::string& out, const Tuple& value);
void debug_append(std::string& out, const Activity& value);
void debug_append(std::string& out, const Person& value);
void debug_append(std::string& out, const Presence& value);
void debug_append(std::string& out, DialogPhase value);
void debug_append(std::string& out, DialogDirection value);
void debug_append(std::string& out, DialogEnded value);
void debug_append(std::string& out, const Participant& value);
void debug_append(std::string& out, const WatchedDialog& value);
void debug_append(std::string& out, const DialogInfo& value);

std::string debug_text(const AgentEvent& event);

}  // namespace tavrin::ua

namespace tavrin::ua::agent_events {
void debug_append(std::string& out, const Hold& value);
// Found from any namespace by argument-dependent lookup on the variants.
void debug_append(std::string& out, const AgentEvent& event);
}  // namespace tavrin::ua::agent_events
