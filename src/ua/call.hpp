// Call: the record of one call the agent knows, kept in the agent's call
// table under its CallId, with the groups of fields that placing, answering,
// session changes, redirections, transfers and session timers keep in it.
// The operations that change a call live with the agent; the record only
// holds what they agree on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/dialog/dialog_handle.hpp"
#include "core/endpoint/provisional_handle.hpp"
#include "core/sdp/model.hpp"
#include "core/sip/raw_message.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/sip/uri.hpp"
#include "core/transaction/transaction_id.hpp"
#include "ua/agent_event.hpp"
#include "ua/place_request.hpp"
#include "ua/reason.hpp"
#include "ua/redirect_targets.hpp"
#include "ua/session_timer.hpp"
#include "ua/transfer.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

// What a session change of this end is.
enum class ChangeKind : uint8_t { Description = 0, HoldState = 1, Refresh = 2 };

// This end's session change: sent and waiting for its outcome, or owed and
// waiting for its retry or for a stream transport.
struct InFlightChange {
  // Absent only for a refresh of a call with no description of its own.
  std::optional<sdp::SessionDescription> offer;
  // Absent while the change waits for its retry or a stream transport.
  std::optional<transaction::TransactionId> transaction;
  // The held_here value the call takes when the change is answered.
  uint8_t hold_wanted = 0;
  // A repeat after a glare; a second 491 is not retried.
  bool retried = false;
  // The far end's own change was answered after this one was stored.
  bool stale = false;
  ChangeKind kind = ChangeKind::Description;
};

// The far end's offer waiting for this end's answer.
struct FarEndOffer {
  sdp::SessionDescription offer;
  // None: it came in a re-INVITE or an UPDATE; else in the PRACK of this
  // reliable provisional response.
  std::optional<endpoint::ProvisionalHandle> prack_of;
  // The server transaction to answer.
  transaction::TransactionId server_transaction;
};

struct SessionChange {
  std::optional<InFlightChange> in_flight;
  std::optional<FarEndOffer> far_end_offer;
  // When the owed change goes out again.
  std::optional<util::Instant> retry_at;
};

// Following 3xx answers to this end's INVITE.
struct CallRedirects {
  RedirectTargets targets;
  // The target of the INVITE now out, when a redirection chose it.
  std::optional<sip::SipUri> current;
};

// A REFER this end received (in the call's dialog, or outside any dialog as
// a referral) and the implicit subscription it opened toward the referrer.
struct ReferNotify {
  // The call placed for the REFER.
  std::optional<CallId> placed_call;
  // The REFER's CSeq number, written as the id of the NOTIFYs' Event.
  std::optional<uint32_t> event_id;
  // The end of the implicit subscription.
  std::optional<util::Instant> expires_at;
  // The REFER's server transaction while the REFER awaits its final response.
  std::optional<transaction::TransactionId> refer_transaction;
  // The status the last NOTIFY reported.
  uint16_t last_status = 100;
  // The final NOTIFY went out, or there is no subscription: nothing more is sent.
  bool finished = false;
};

// The far end is a conference focus (its Contact carried isfocus).
struct RemoteFocus {
  std::optional<std::string> conference_uri;
};

// The reliable provisional response this end sent whose PRACK has not come.
struct ReliableProvisionalSent {
  endpoint::ProvisionalHandle handle;
  // It carried this end's description.
  bool with_description = false;
  // The description (possibly empty) of a 200 held until the PRACK.
  std::optional<std::string> deferred_answer;
};

// The REFER this end sent on the call and the subscription it opened.
struct OutgoingRefer {
  // The REFER's client transaction, from its sending until a NOTIFY reports
  // a final status or ends the subscription; no other REFER goes out meanwhile.
  std::optional<transaction::TransactionId> transaction;
  // Set when the REFER goes out: its CSeq number as the dialog read back
  // (none when the dialog could not be read), which the NOTIFYs' Event id names.
  std::optional<std::optional<uint32_t>> event_id;
};

// The transport the call's signalling uses and, for a call placed with one,
// its explicit destination.
struct CallFlow {
  TransportNumber transport = 0;
  std::optional<util::SocketAddress> destination;
};

// The first 2xx that answered an INVITE of this end whose forks are
// settled: later 2xx from other branches are acknowledged and ended.
struct AnsweredInvite {
  dialog::DialogHandle dialog;
  // The call had its own description when the answer came.
  bool described = false;
};

// A 401 or 407 to a call's INVITE waiting for the challenge event that
// resends it; unanswered, it ends the call the way it failed.
struct ChallengedInvite {
  sip::StatusCode status;
  std::optional<sip::RawMessage> response;
  CallEndReason reason = CallEndReason::Refused;
  // The resend with credentials waits for a stream transport.
  bool waiting_for_stream = false;
};

struct SlotHandleHash {
  size_t operator()(const transaction::SlotHandle& slot) const {
    return std::hash<uint64_t>()((uint64_t{slot.index} << 32) | slot.generation);
  }
};

struct DialogHandleHash {
  size_t operator()(const dialog::DialogHandle& dialog) const {
    return std::hash<uint64_t>()((uint64_t{dialog.index} << 32) | dialog.generation);
  }
};

// The header fields and Reason values of a BYE held back until the 2xx it
// follows is acknowledged.
struct HeldBye {
  HeaderFields fields;
  std::vector<ReasonValue> reasons;
};

struct Call {
  // The direction this end gave each m= line of its first description.
  std::vector<uint8_t> saved_directions;
  std::optional<sdp::SessionDescription> local;
  std::optional<sdp::SessionDescription> remote;
  // The o= version this end last wrote; never lowered.
  uint64_t sdp_version = 0;
  uint8_t held_here = 0;
  uint8_t held_there = 0;
  // The 200 this end sent carried the offer: the answer comes in the ACK.
  bool offer_in_ack = false;
  // The far end listed UPDATE in an Allow field.
  bool update_allowed = false;
  SessionChange session_change;
  CallRedirects redirects;
  // The application's header fields, added in order to later requests.
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::optional<PlaceRequest> place_request;
  std::optional<AccountId> account;
  std::optional<CallId> fork_of;
  std::optional<CallId> transfer_of;
  std::optional<CallId> replaces;
  std::optional<CallId> consulting_for;
  std::optional<CallId> consultation;
  // The RAck of a reliable provisional whose offer this end still answers,
  // and the response's handle its PRACK names.
  std::optional<sip::RAck> pending_prack;
  std::optional<endpoint::ProvisionalHandle> pending_prack_of;
  std::optional<ReferNotify> refer_notify;
  // The REFER received in the call's dialog, until the application answers it.
  std::optional<ReferTo> pending_refer;
  RemoteFocus remote_focus;
  SessionTimer session_timer;
  // Where this end's INVITE went, or where the far end's came from.
  std::optional<util::SocketAddress> destination;
  // The stream connection an incoming call's INVITE came over; none for a
  // datagram. It tells two far ends apart whose streams name no address.
  std::optional<TransportNumber> source_stream;
  // The Contact written when no registration binding applies.
  std::string contact;
  // Appended to every Contact of the call (";isfocus", ";+sip.src").
  std::string contact_params;
  CallFlow flow;
  bool private_call = false;
  // The INVITE that created an incoming call.
  std::optional<sip::RawMessage> request;
  // The far end's BYE or CANCEL that ended the call, and its Reason values.
  std::optional<sip::RawMessage> ending_request;
  std::vector<ReasonValue> reasons;
  // This end's own party as name-addr text.
  std::string from;
  std::shared_ptr<const std::string> call_id;
  // An incoming call's presentation, shared with its IncomingCall event.
  std::shared_ptr<const CallerIdentity> identity;
  // The Identity and Date values an outgoing call was signed with; the Date
  // is empty when the application writes its own.
  std::optional<std::pair<std::string, std::string>> stir_headers;
  std::shared_ptr<const std::string> recording_metadata;
  std::optional<ReliableProvisionalSent> reliable_provisional;
  // The INVITE server transaction whose 2xx waits for its ACK.
  std::optional<transaction::SlotHandle> awaiting_ack;
  std::optional<transaction::SlotHandle> invite_client;
  std::optional<transaction::SlotHandle> invite_server;
  std::optional<dialog::DialogHandle> dialog;
  OutgoingRefer outgoing_refer;
  uint32_t invite_attempts = 1;
  bool incoming = false;
  bool keep_all_forks = false;
  // Its quality report was handed to the agent while the call was held: the
  // call's end keeps no parties for a second one.
  bool quality_reported = false;
  // The 2xx of the call's INVITE was acknowledged.
  bool acked = false;
  // A 2xx of the call's INVITE confirmed the call (CallConfirmed went out);
  // the same 2xx again only retries an ACK the endpoint refused.
  bool answer_taken = false;
  // This end gave the call up before an answer: a late 2xx is acknowledged
  // and the call ended.
  bool hangup_when_answered = false;
  // A hang-up of an incoming call answered but not yet acknowledged: its
  // BYE waits for the ACK, or for the end of the INVITE's transaction.
  std::optional<HeldBye> bye_when_acked;
  CallState state = CallState::Calling;
};

}  // namespace tavrin::ua
