// EndpointEvent: what the endpoint reports to the user agent, queued first in
// first out and drained by the agent's event loop, with the reasons the
// events carry. Every RawMessage in an event shares the received or sent
// buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "core/auth/challenge.hpp"
#include "core/dialog/dialog_handle.hpp"
#include "core/endpoint/provisional_handle.hpp"
#include "core/endpoint/request_target.hpp"
#include "core/sip/host.hpp"
#include "core/sip/method.hpp"
#include "core/sip/raw_message.hpp"
#include "core/transaction/action.hpp"
#include "core/transaction/transaction_id.hpp"
#include "util/time.hpp"

namespace tavrin::endpoint {

using transaction::SlotHandle;
using transaction::TransactionEnd;
using transaction::TransactionId;
using dialog::DialogHandle;

enum class FailureReason : uint8_t { Timeout = 0, TransportFailed = 1, Refused = 2 };
enum class DialogEnd : uint8_t { LocalBye = 0, RemoteBye = 1, Refused = 2, Abandoned = 3, Failed = 4, Gone = 5, Closed = 6 };

namespace events {
struct Provisional { SlotHandle invite; std::optional<DialogHandle> dialog; sip::StatusCode status; sip::RawMessage response; };
struct ReliableProvisional { SlotHandle invite; DialogHandle dialog; ProvisionalHandle provisional; sip::StatusCode status; sip::RawMessage response; };
struct Established { SlotHandle invite; DialogHandle dialog; sip::StatusCode status; sip::RawMessage response; };
struct Failed { SlotHandle invite; std::optional<sip::StatusCode> status; FailureReason reason; std::optional<sip::RawMessage> response; };
struct ReinviteProgress { SlotHandle invite; DialogHandle dialog; sip::StatusCode status; std::optional<ProvisionalHandle> provisional; sip::RawMessage response; };
struct ReinviteAnswered { SlotHandle invite; DialogHandle dialog; sip::StatusCode status; sip::RawMessage response; };
struct ReinviteFailed { SlotHandle invite; DialogHandle dialog; std::optional<sip::StatusCode> status; FailureReason reason; std::optional<sip::RawMessage> response; };
struct ReinviteGlare { SlotHandle invite; DialogHandle dialog; util::Duration retry_in; sip::RawMessage response; };
struct CancelSent { SlotHandle invite; SlotHandle cancel; };
struct Cancelled { SlotHandle invite; };
struct CancelLostRace { SlotHandle invite; DialogHandle dialog; };
struct IncomingInvite { SlotHandle transaction; sip::RawMessage request; };
struct IncomingReinvite { SlotHandle transaction; DialogHandle dialog; sip::RawMessage request; };
struct IncomingCancel { SlotHandle invite; sip::RawMessage request; };
struct IncomingAck { DialogHandle dialog; sip::RawMessage request; };
struct IncomingPrack { SlotHandle transaction; ProvisionalHandle provisional; sip::RawMessage request; };
struct IncomingBye { SlotHandle transaction; DialogHandle dialog; sip::RawMessage request; };
struct IncomingInDialog { SlotHandle transaction; DialogHandle dialog; sip::RawMessage request; };
struct DialogTerminated { DialogHandle dialog; DialogEnd reason; };
struct Response { SlotHandle transaction; sip::StatusCode status; sip::RawMessage response; };
struct RequestFailed { SlotHandle transaction; FailureReason reason; };
struct IncomingOutOfDialog { SlotHandle transaction; sip::RawMessage request; };
struct TransactionTerminated { TransactionId transaction; TransactionEnd reason; };
struct ResolveNeeded { DialogHandle dialog; sip::Host host; std::optional<uint16_t> port; std::optional<sip::TransportProtocol> protocol; };
struct FlowFailed { TransportId transport; };
struct Overloaded { uint64_t refused; };
struct TransportWanted { sip::TransportProtocol protocol; util::SocketAddress destination; uint64_t request_bytes; uint32_t limit_bytes; };
// One cached Digest challenge of a challenged request's target (no password or HA1 travels here).
struct Challenged { TransactionId transaction; auth::SharedText realm; bool proxy; auth::DigestAlgorithm algorithm; bool stale; };
// One cached Bearer challenge of the target, for which the application may supply a token.
struct TokenChallenged { TransactionId transaction; auth::BearerChallenge challenge; };
}  // namespace events

using EndpointEvent =
    std::variant<events::Provisional, events::ReliableProvisional, events::Established, events::Failed,
                 events::ReinviteProgress, events::ReinviteAnswered, events::ReinviteFailed, events::ReinviteGlare,
                 events::CancelSent, events::Cancelled, events::CancelLostRace, events::IncomingInvite,
                 events::IncomingReinvite, events::IncomingCancel, events::IncomingAck, events::IncomingPrack,
                 events::IncomingBye, events::IncomingInDialog, events::DialogTerminated, events::Response,
                 events::RequestFailed, events::IncomingOutOfDialog, events::TransactionTerminated,
                 events::ResolveNeeded, events::FlowFailed, events::Overloaded, events::TransportWanted,
                 events::Challenged, events::TokenChallenged>;

}  // namespace tavrin::endpoint
