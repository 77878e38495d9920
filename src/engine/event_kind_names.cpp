// Kind names of agent and media events, in the variants' declared order.
#include "engine/event_kind_names.hpp"

#include <array>

namespace tavrin::engine {

namespace {

// Position is the only link between a name and its event, so a kind added or moved in the variant
// needs the same change here. Surplus names fail to compile, but missing ones leave empty names at
// the end, and a swapped pair goes unnoticed.
constexpr std::array<std::string_view, ua::kAgentEventVariants> kAgentKinds{
    "Registering",       "Registered",         "Refreshing",        "RegistrationFailed", "Unregistered",
    "Unverified",        "CallAnnounced",      "AnnouncedCallMissing", "IncomingCall",    "CertificateWanted",
    "ChallengeDeclined", "TokenRequired",      "CallerVerified",    "CallProgress",       "CallForked",
    "CallConfirmed",     "SessionChanged",     "Reoffer",           "SessionChangeFailed", "TransferRequested",
    "TransferProgress",  "TransferDone",       "ReferralRequested", "ReferralLapsed",     "Subscribing",
    "Subscribed",        "SubscriptionForked", "Notified",          "SubscriptionEnded",  "MessageReceived",
    "MessageSent",       "ServerProbed",       "MessagesWaiting",   "ConferenceChanged",  "PresenceChanged",
    "Publication",       "CallReplaced",       "CallEnded",         "DtmfSent",           "DtmfReceived",
    "Lifecycle",         "LookupWanted",       "Located",           "LocateFailed",       "CallAddressWanted",
    "RecoveryGaveUp",    "TransportWanted",    "ResolveNeeded",     "FlowFailed",         "Overloaded",
    "Unclaimed",
};

// Matched by position too: an event whose index() is 6 reads "DigitReceived", counting from
// "Started" at 0.
constexpr std::array<std::string_view, kMediaEventVariants> kMediaKinds{
    "Started",  "Changed", "Stalled",    "Resumed", "Ended",  "QualityReportSent", "DigitReceived",
    "Progress", "Secured", "PathChosen", "Failed",  "RecordingStopped", "Unjoined", "TextReceived",
};

}  // namespace

// The view points at a string literal, so it stays valid after the event is gone.
std::string_view agent_event_kind_name(const ua::AgentEvent& event) { return kAgentKinds[event.index()]; }

// The lookup has no bounds check; the event must hold a value, since a valueless variant's index()
// is variant_npos.
std::string_view media_event_kind_name(const MediaEvent& event) { return kMediaKinds[event.index()]; }

}  // namespace tavrin::engine
