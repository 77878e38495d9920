// UserAgent: the user agent of one stack, the implementation of the Agent
// surface the poll drives. It owns the SIP endpoint and every record the user
// agent keeps (accounts and their registrations, server location, keep-alive
// schedules, WebSocket connections, announcements, the INVITE limiter's view
// of the input being handled) and the queue of AgentEvents the stack engine
// drains. It does no input or output of its own: the stack hands it inputs
// (pump_input), the time (tick) and operations; poll_transmit hands out what
// is to be sent.
//
// Every deadline lives in the record it concerns and is mirrored in a
// DeadlineIndex, so next_wakeup and an idle tick cost the same whatever the
// number of idle accounts.
//
// Single-threaded: the stack's lock serialises every call.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/endpoint/endpoint.hpp"
#include "core/endpoint/locator.hpp"
#include "diag/stack_recording.hpp"
#include "ua/account.hpp"
#include "ua/account_location.hpp"
#include "ua/agent.hpp"
#include "ua/agent_error.hpp"
#include "ua/agent_event.hpp"
#include "ua/agent_events_queue.hpp"
#include "ua/announced_call.hpp"
#include "ua/call.hpp"
#include "ua/call_arrivals.hpp"
#include "ua/call_table.hpp"
#include "ua/call_redirection.hpp"
#include "ua/deadline_index.hpp"
#include "ua/flow_table.hpp"
#include "ua/id_index.hpp"
#include "ua/incoming_call_verification.hpp"
#include "ua/invite_admission.hpp"
#include "ua/message_table.hpp"
#include "ua/messages.hpp"
#include "ua/publication.hpp"
#include "ua/publication_table.hpp"
#include "ua/quality_report_table.hpp"
#include "ua/parked_request.hpp"
#include "ua/recovery.hpp"
#include "ua/registrar_info.hpp"
#include "ua/registration.hpp"
#include "ua/registration_snapshot.hpp"
#include "ua/registration_table.hpp"
#include "ua/info_dtmf.hpp"
#include "ua/transfer_referral.hpp"
#include "ua/subscription.hpp"
#include "ua/subscription_table.hpp"
#include "ua/websocket/connection.hpp"

namespace tavrin::diag {
class Logger;
}

namespace tavrin::ua {

using endpoint::TransportId;

class Redirection;

// An announced call the application still expects.
struct Announcement {
  AnnouncementId id = 0;
  AccountId account = 0;
  std::shared_ptr<const std::string> caller;
  util::Instant arrival;
};

// Whether an account's own stream transport is there.
struct FlowReadiness {
  enum class Kind : uint8_t { Ready, Wait, GaveUp };
  Kind kind = Kind::Ready;
  util::Instant deadline;  // Wait
};

class UserAgent final : public Agent {
 public:
  static constexpr util::Duration kAnnouncementWait = util::Duration::from_secs(20);
  static constexpr util::Duration kStreamWait = util::Duration::from_secs(10);
  static constexpr util::Duration kOversizeWait = util::Duration::from_secs(10);

  // Builds the endpoint from the configuration and entropy first; its
  // refusal is the agent's.
  static std::expected<UserAgent, endpoint::EndpointConfigError> create(
      const endpoint::EndpointConfig& config, std::span<const uint8_t, endpoint::Endpoint::kEntropySize> entropy);

  UserAgent(UserAgent&&) noexcept;
  UserAgent& operator=(UserAgent&&) noexcept;
  ~UserAgent() override;

  endpoint::Endpoint& endpoint() { return endpoint_; }
  const endpoint::Endpoint& endpoint() const { return endpoint_; }
  util::Duration sixty_four_t1() const { return sixty_four_t1_; }

  // --- The Agent surface ---
  void tick(util::Instant now) override;
  std::optional<util::Instant> next_wakeup() const override;
  // Every deadline the tick fires, by kind and handle (read by tests).
  const DeadlineIndex& deadlines() const { return deadlines_; }
  uint64_t readvertise_transport(TransportNumber transport, const util::SocketAddress& public_address,
                                 const util::SocketAddress& local, util::Instant now) override;
  void hangup(CallId call, util::Instant now) override;
  uint8_t registration_state(AccountId account) const override;
  uint8_t call_state(CallId call) const override;
  uint8_t subscription_state(SubscriptionId subscription) const override;
  const ConferenceInfo* conference_of(SubscriptionId subscription) const override;
  std::optional<dialog::DialogHandle> call_dialog(CallId call) const override;
  std::optional<FlowFailure> flow_failure_reason(TransportNumber transport) const override;
  std::optional<AgentEvent> pop_event() override;
  std::vector<AccountId> account_handles() const override;
  size_t account_count() const override { return accounts_.size(); }
  std::vector<AccountId> first_account_handles(size_t limit) const override { return accounts_.first_ids(limit); }
  std::vector<CallId> call_handles() const override;
  size_t call_count() const override { return calls_.size(); }
  std::vector<CallId> first_call_handles(size_t limit) const override { return calls_.first_handles(limit); }
  std::optional<std::string> address_of_record(AccountId account) const override;
  const diag::DiagnosticStore& diagnostics() const override { return endpoint_.diagnostics(); }

  // Verifies the invariants of the agent's tables: every index entry names a
  // live record, every live record's transactions are indexed, and sizes stay
  // within their limits. Gives what is broken, for tests and fuzz targets.
  std::expected<void, std::string> check() const;

  // --- The call table (agent_calls.cpp) ---
  // The next number of the counter that calls and out-of-dialog referrals
  // share (wrapping at 2^32).
  CallId take_call_number();
  // Stores the call under the next number no call or referral holds and
  // gives the number; the caller adds the side-map entries.
  CallId insert_call(Call call);
  // Records that `from` was given a consultation or consulting-for link to `target`.
  void note_call_link(CallId target, CallId from);
  const Call* call(CallId id) const;
  Call* find_call(CallId id);
  void map_invite_client(transaction::SlotHandle invite, CallId id);
  void map_invite_server(transaction::SlotHandle invite, CallId id);
  void map_dialog(dialog::DialogHandle dialog, CallId id);
  // Enters the dialog on the call, in every index that leads to it.
  void bind_call_dialog(CallId id, dialog::DialogHandle dialog) { calls_.bind_dialog(id, dialog); }
  std::optional<CallId> call_of_invite_client(transaction::SlotHandle invite) const;
  std::optional<CallId> call_of_invite_server(transaction::SlotHandle invite) const;
  std::optional<CallId> call_of_dialog(dialog::DialogHandle dialog) const;
  // The queries answer an unknown call with none, false, or 2 for the
  // three-way answers; none changes anything.
  std::optional<AccountId> call_account(CallId id) const;
  bool call_has_local_sdp(CallId id) const;
  // 1 incoming, 0 outgoing, 2 no such call.
  uint8_t call_is_incoming(CallId id) const override;
  // An incoming call's stored presentation (else the one its INVITE gives,
  // untrusted); for an outgoing call this end's own party, the target and
  // the Call-ID.
  std::optional<CallerIdentity> caller_identity(CallId id) const override;
  // 1 over TLS or secure WebSocket, 0 over UDP, TCP or WebSocket, 2 unknown:
  // the route of the call's dialog, else of its INVITE transaction.
  uint8_t call_signalling_secure(CallId id) const;
  // The same for a call about to be placed on the account.
  uint8_t account_signalling_secure(AccountId id, const PlaceRequest& request) const;
  // The Contact of the call's requests and responses at `now`: the account's
  // (a GRUU of a binding live for the call's flow) or the call's own, then
  // the call's Contact parameters.
  std::optional<std::string> call_contact(CallId id, util::Instant now) const;
  // The call's account asks for GRUU (it has an instance id).
  bool call_uses_gruu(CallId id) const;
  // Whether the far end at the call's destination can reach the Contact's
  // address (the URI in angle brackets, else the whole text) and the
  // description's; a call without a destination, a Contact that is no URI
  // and no description (one that did not read) pass.
  std::expected<void, AgentError> check_reachable(CallId id, std::string_view contact,
                                                  const std::optional<sdp::SessionDescription>& description) const;

  // --- Ringing and answering (call_answer.cpp) ---
  // A 180, or a 183 with this end's description, to the call's INVITE; sent
  // reliably when the INVITE offers 100rel. Ringing or EarlyMedia after.
  std::expected<void, AgentError> ring(CallId id, std::optional<std::string_view> description, util::Instant now);
  // The 200 to the call's INVITE; held until the PRACK when a reliable
  // provisional with this end's description waits for one. Ringing until
  // the ACK comes. An outgoing call answers the far end's offer instead
  // (answer_far_end_offer).
  std::expected<void, AgentError> answer(CallId id, std::optional<std::string_view> description, util::Instant now);
  // Answers the PRACK of the call's reliable provisional 200 (a refusal of
  // the endpoint is dropped), then sends a 200 held for it.
  void answer_prack(CallId id, transaction::SlotHandle prack, std::optional<std::string_view> description,
                    util::Instant now);
  // Clears the call's reliable provisional and sends the 200 held for its PRACK.
  void send_deferred_answer(CallId id, util::Instant now);
  void note_reliable_provisional(CallId id, endpoint::ProvisionalHandle handle, bool with_description);
  // The call's INVITE names 100rel in Require or Supported.
  bool call_offers_100rel(CallId id) const;
  // An answered call that carried Replaces ends the call it names (CallReplaced).
  void take_replaced(CallId id, util::Instant now);

  // Queues SessionChanged with the call's hold flags and both descriptions
  // as they now stand; nothing for an unknown call (call_session.cpp).
  void queue_session_changed(CallId id);

  // --- Session changes this end starts (agent_session_change.cpp) ---
  // Hold (wish 1) or resume (0): a re-offer of this end's description with
  // the hold or resume directions, or the wish queued while a change runs.
  std::expected<void, AgentError> set_hold(CallId id, bool wanted, util::Instant now);
  std::expected<void, AgentError> hold(CallId id, util::Instant now) { return set_hold(id, true, now); }
  std::expected<void, AgentError> resume(CallId id, util::Instant now) { return set_hold(id, false, now); }
  // (held_here, held_there); the first is 2 for an unknown call.
  std::pair<uint8_t, uint8_t> call_hold_state(CallId id) const;
  // Offers a description the engine wrote, with the call's version and
  // the directions of its hold state.
  std::expected<void, AgentError> reoffer(CallId id, std::string_view description, util::Instant now) override;
  // The same with the directions as written (a recording session's media).
  std::expected<void, AgentError> update_offer(CallId id, std::string_view description, util::Instant now) override;
  // New recording metadata for a recording session, kept at once and sent
  // in a re-offer of this end's description when no change runs.
  std::expected<void, AgentError> update_recording_metadata(CallId id, const RecordingMetadata& metadata,
                                                            util::Instant now) override;
  // The engine's description parsed, the gate passed and its o= version
  // raised above the call's last (which follows it).
  std::expected<sdp::SessionDescription, AgentError> engine_description(CallId id, std::string_view description);
  // Whether a change may start now: the method (INVITE once up, UPDATE in
  // an early dialog whose far end allows it) and the call's dialog.
  std::expected<std::pair<sip::Method, dialog::DialogHandle>, AgentError> session_change_method(CallId id) const;
  // The call's own description offered again as a hold change with the
  // directions `wish` asks for (set_hold's, or the held state as it is).
  std::expected<void, AgentError> reoffer_hold_state(CallId id, Call& held, uint8_t wish, util::Instant now);
  // Writes and sends the change's request and records it in flight.
  std::expected<void, AgentError> send_session_change(CallId id, std::optional<sdp::SessionDescription> offer,
                                                      uint8_t hold_wanted, bool retried, ChangeKind kind,
                                                      const HeaderFields& fields, util::Instant now);
  // Starts the waiting hold wishes of calls that have no change under way.
  void run_waiting_holds(util::Instant now);
  // Notes what a request or response of the far end says of it (an Allow
  // that lists UPDATE).
  void note_remote_focus(CallId id, const sip::RawMessage& message);
  // The outcomes of this end's change, by its client transaction.
  void session_change_answered(CallId id, const transaction::TransactionId& transaction, std::string_view body);
  void session_change_refused(CallId id, const transaction::TransactionId& transaction,
                              std::optional<sip::StatusCode> status, std::optional<sip::RawMessage> response);
  void session_change_failed(CallId id, const transaction::TransactionId& transaction,
                             std::optional<sip::StatusCode> status, std::optional<sip::RawMessage> response);
  // A change whose failure took the confirmed call's dialog with it (a
  // time-out, 408 or 481, RFC 3261 section 14.1): the call ends Unreachable
  // with that status. Nothing when the dialog is still there.
  void end_call_if_dialog_gone(CallId id, std::optional<sip::StatusCode> status,
                               std::optional<sip::RawMessage> response);
  void session_change_glare(CallId id, const transaction::TransactionId& transaction, util::Duration retry_in,
                            sip::RawMessage response, util::Instant now);
  void session_change_finished(const transaction::TransactionId& old, CallId id,
                               const transaction::TransactionId& fresh);
  // Sends again the change the call owes (after its glare wait).
  void start_session_change(CallId id, util::Instant now);
  // The wait before a change answered 491 goes again, by who placed the call.
  util::Duration glare_delay(CallId id);
  // The call a session change's client transaction belongs to.
  std::optional<CallId> call_of_session_change(const transaction::TransactionId& transaction) const;
  bool hold_waiting(CallId id) const { return calls_.hold_waiting(id); }

  // --- Session changes the far end starts (agent_session_change_far.cpp) ---
  // Answers the far end's re-INVITE or UPDATE on the call.
  void handle_session_change(CallId id, const transaction::TransactionId& transaction, const sip::RawMessage& request,
                             util::Instant now);
  // Answers the far end's waiting offer with the application's description.
  std::expected<void, AgentError> accept_session(CallId id, std::string_view description, util::Instant now) override;
  // Refuses the far end's waiting offer with the status.
  std::expected<void, AgentError> reject_session(CallId id, uint16_t status, util::Instant now) override;
  // Sends the answer or refusal of the far end's waiting offer, already taken out.
  // A new offer in the PRACK of this end's reliable provisional: 491 while
  // this end's change is out or its offer awaits the ACK, 500 with
  // Retry-After while another offer waits, answered at once (PRACK 200 with
  // the answer, then the 200 held for the PRACK) when it describes the same
  // session, else Reoffer.
  void answer_prack_offer(CallId id, transaction::SlotHandle prack, endpoint::ProvisionalHandle provisional,
                          sdp::SessionDescription offer, const sip::RawMessage& request, util::Instant now);
  // Stores the far end's offer as the one waiting (an older one is dropped)
  // and queues Reoffer with the request that carried it.
  void queue_reoffer(CallId id, const transaction::TransactionId& transaction, sdp::SessionDescription offer,
                     std::optional<endpoint::ProvisionalHandle> prack_of, const sip::RawMessage& request);
  std::expected<void, AgentError> settle_far_end_offer(CallId id, const FarEndOffer& waiting,
                                                       sip::ResponseBuilder response, util::Instant now);
  std::expected<void, AgentError> respond_to_session_change(CallId id, const transaction::TransactionId& transaction,
                                                            sip::ResponseBuilder response, util::Instant now);
  // The session-timer refresh this end sends when its deadline passed.
  void session_timer_expired(CallId id, bool retried, util::Instant now);
  // Mirrors the call's session-timer deadline and retry instant in the index.
  void sync_call_deadlines(CallId id);

  // --- Ending calls (agent_call_end.cpp) ---
  // Ends the call the way its state asks, with the header fields and Reason
  // values: a BYE of a confirmed call (Terminating until its outcome), a
  // CANCEL of an unanswered outgoing one (Terminating, a late 2xx ended), a
  // 486 to an unanswered incoming one (only its Q.850 values; ended at once).
  // A Terminating or Terminated call succeeds with nothing sent.
  std::expected<void, AgentError> hangup_call(CallId id, const HeaderFields& fields,
                                              const std::vector<ReasonValue>& reasons, util::Instant now);
  // hangup_call with the call's own header fields.
  std::expected<void, AgentError> hangup_with_reason(CallId id, const std::vector<ReasonValue>& reasons,
                                                     util::Instant now) override;
  // Refuses an unanswered incoming call with the status and the call's header fields.
  std::expected<void, AgentError> reject_call(CallId id, uint16_t status, util::Instant now);
  // Answers the call's INVITE with the status and fields, then ends the
  // call (LocalHangup with that status).
  std::expected<void, AgentError> refuse_incoming(CallId id, uint16_t status, const HeaderFields& fields,
                                                  util::Instant now);
  // Answers an unanswered incoming call with the redirection's 3xx (its
  // Contact, this end's Diversion, the INVITE's Diversions, the call's
  // fields), then ends the call (LocalHangup with that status)
  // (call_redirection.cpp).
  std::expected<void, AgentError> redirect_call(CallId id, const Redirection& redirection, util::Instant now);
  // The stack ends a call by itself: hangup_call without fields or Reason.
  std::expected<void, AgentError> hangup_by_stack(CallId id, util::Instant now);
  // A BYE in the dialog, for no call, with one Reason value when given;
  // failures are dropped.
  void send_bye(dialog::DialogHandle dialog, std::optional<ReasonValue> reason, util::Instant now);
  // Remembers a request the call sent, so that its outcome comes back to it.
  void track_call_request(CallId id, const transaction::TransactionId& transaction, const sip::Method& method);
  // Drops a finished request of the call (or referral) from the tables.
  void untrack_call_request(CallId id, const transaction::TransactionId& transaction);
  // Records the far end's BYE or CANCEL and its Reason values on the call.
  void note_ending_request(CallId id, const sip::RawMessage& request);
  // The only way a call leaves the table: answers 487 the INVITE of an
  // incoming call that has no final response yet (whatever ended it: the
  // far end's BYE in the early dialog, the INVITE's Expires, ...), queues
  // CallEnded (with the far end's Reason values, else the response's),
  // answers a waiting far-end offer 487, keeps the parties of a reported
  // call, frees the links other calls hold to it, hands its INVITE to a
  // fork of the same INVITE, and drops every entry that names it. Nothing
  // for an unknown or Terminated call.
  void end_call(CallId id, CallEndReason reason, std::optional<sip::StatusCode> status,
                std::optional<sip::RawMessage> response);
  // Whether the call is incoming and its INVITE still waits for a final response.
  bool invite_unanswered(const Call& held) const;
  // end_call for every call of the INVITE, in ascending order.
  void end_calls_of_invite(transaction::SlotHandle invite, CallEndReason reason,
                           std::optional<sip::StatusCode> status, std::optional<sip::RawMessage> response);

  // --- Incoming calls (agent_incoming_call.cpp) ---
  // A new INVITE (refused, or made a call and shown with IncomingCall), the
  // ACK of an incoming call's dialog and the PRACK of this end's reliable
  // provisional response (true: claimed).
  bool handle_incoming_invite(const endpoint::EndpointEvent& event, util::Instant now);
  // The response refusing a new INVITE before any call exists, in the order
  // of the checks (Require, body, Accept, Replaces, Session-Expires); none
  // when it passes, with `replaces` set to the call a Replaces takes over.
  std::optional<sip::ResponseBuilder> refuse_new_invite(const sip::RawMessage& invite,
                                                        std::optional<AccountId> account,
                                                        std::optional<CallId>& replaces);
  void take_incoming_invite(const endpoint::events::IncomingInvite& incoming, util::Instant now);
  // Confirms the call of the dialog; the first ACK queues CallConfirmed, and
  // the ACK of a 200 that carried the offer brings the far end's answer. A
  // call this end is ending stays so, and a BYE held for the ACK goes.
  void take_incoming_ack(dialog::DialogHandle dialog, const sip::RawMessage& ack, util::Instant now);
  bool take_incoming_prack(const endpoint::events::IncomingPrack& prack, util::Instant now);
  // No ACK came for this end's 2xx: a BYE when the call has a dialog, and
  // the call ends Unreachable.
  void end_call_of_unacknowledged_answer(CallId id, util::Instant now);
  // The calls of this end's INVITE that no 2xx answered when its
  // transaction ended after a final response: Cancelled when hung up, else
  // Abandoned (a fork still ringing when the answer window closed).
  void end_unanswered_forks(transaction::SlotHandle invite);
  // Hang-up of an answered incoming call before its ACK: the BYE is held
  // (the call Terminating) while the INVITE's transaction waits for the ACK,
  // and goes at once when it no longer does.
  std::expected<void, AgentError> hold_bye_for_ack(CallId id, const HeaderFields& fields,
                                                   const std::vector<ReasonValue>& reasons, util::Instant now);
  // The held BYE goes. After the ACK (`acked`) it goes as a hang-up's BYE
  // and its outcome ends the call; when the INVITE's transaction ended
  // without the ACK it still goes and the call ends at once (LocalHangup).
  void send_held_bye(CallId id, bool acked, util::Instant now);
  // An incoming call whose INVITE's Expires passed before any final
  // response ends Cancelled with 487 (end_call sends the 487).
  void fire_ring_expiries(util::Instant now);

  // --- Caller verification (agent_incoming_call_verification.cpp) ---
  // Verifies the new call's caller when the account's policy and the STIR
  // settings ask for it: the call waits for its certificate
  // (CertificateWanted), or the verdict is applied at once; unverified, the
  // call is shown at once.
  void verify_caller(CallId id, PendingIncomingCall pending, util::Instant now);
  // CallerVerified, then the INVITE refused with the verdict's response
  // (Refuse policy, a verdict that is not valid) or the call shown.
  void apply_verification(CallId id, const PendingIncomingCall& pending, CallerVerification verification,
                          util::Instant now);
  // The certificate the application fetched for a waiting call; empty bytes
  // say it could not be fetched. "no such call" for a call not waiting.
  std::expected<void, AgentError> stir_certificate(CallId id, std::span<const uint8_t> certificate,
                                                   util::Instant now);
  // Waits past their deadline end as certificates that could not be fetched.
  void fire_certificate_waits(util::Instant now);
  void forget_certificate_wait(CallId id);
  bool awaiting_certificate(CallId id) const { return calls_.certificate_wait(id) != nullptr; }
  // The STIR settings and wall clock the application configures.
  StirState& stir_state() { return stir_; }

  // The parties of an ended call whose account sends quality reports.
  struct QualityReportParty {
    CallId call = 0;
    AccountId account = 0;
    bool incoming = false;
    CallerIdentity identity;
  };
  static constexpr size_t kQualityPartiesKept = 32;
  const std::deque<QualityReportParty>& quality_parties() const { return quality_parties_; }
  // Sends the call's report in a PUBLISH of the vq-rtcpxr package to its
  // account's report destination through the account's server, with the
  // account's credentials, and follows its answer for the log
  // (agent_quality_report.cpp). The parties are those of the held call, or
  // taken out of the store of ended calls. Nothing to send (no account, no
  // destination, an unlocated server, no parties, a call asked for before):
  // NowhereToSend. The endpoint's refusal: "cannot send it: " and its text.
  std::expected<QualityReportOutcome, AgentError> send_quality_report(CallId id, const QualityReport& report,
                                                                      util::Instant now) override;
  const QualityReportTable& quality_reports() const { return quality_reports_; }
  std::string new_tag() override { return endpoint_.new_tag(); }

  // --- Placing a call (agent_place_call.cpp) ---
  // Checks the request, inserts the call, sends its first INVITE and runs
  // the endpoint's events once; the first refusal leaves nothing behind.
  std::expected<CallId, AgentError> place_call(AccountId id, const PlaceRequest& request, util::Instant now);
  // Writes and sends the call's INVITE once more (CSeq: its attempt count)
  // with the From, Call-ID, Contact and signature the call was placed with.
  std::expected<void, AgentError> send_invite(AccountId id, const PlaceRequest& request, CallId handle,
                                              util::Instant now);
  // The request's destination, else the account's located address.
  std::expected<util::SocketAddress, AgentError> call_destination(const Account& account,
                                                                  const PlaceRequest& request) const;

  // --- Responses to this end's INVITE (agent_call_responses.cpp) ---
  // Stage 7b of the loop: provisional responses and 2xx of a call's INVITE.
  bool handle_invite_response(const endpoint::EndpointEvent& event, util::Instant now);
  // Takes the far end's description from a response, when it reads as one.
  void apply_response_sdp(Call& call, const sip::RawMessage& response);
  // Ringing, EarlyMedia or Calling (a Terminating call stays so); CallProgress.
  void handle_provisional(CallId id, sip::StatusCode status, const sip::RawMessage& response, bool answer_wanted);
  // The 2xx in the call's dialog: description, session timer, ACK when this
  // end described the session, Confirmed (Consulting), CallConfirmed; the
  // other forks of the INVITE end ForkLost unless the call keeps them, and a
  // call given up before the answer is hung up.
  void handle_invite_final(CallId id, const sip::RawMessage& response, util::Instant now);

  // --- Transfers and referrals (agent_refer.cpp, agent_refer_accept.cpp) ---
  // A blind transfer: a REFER on the call whose Refer-To is "<target>".
  std::expected<void, AgentError> transfer(CallId id, std::string_view target, util::Instant now);
  // An attended transfer: the REFER goes on `id` and names the far end of
  // `other` with the Replaces of its dialog.
  std::expected<void, AgentError> transfer_to(CallId id, CallId other, util::Instant now);
  // A REFER in the call's dialog with the Refer-To value and this end's
  // identity as Referred-By; one at a time, on a Confirmed or Consulting call.
  std::expected<void, AgentError> send_refer(CallId id, std::string_view refer_to, util::Instant now);
  // A NOTIFY of this end's REFER: answered 200, its sipfrag status reported
  // (TransferProgress, TransferDone) and the call hung up after a success
  // that ends the subscription.
  void handle_refer_notify(CallId id, const transaction::TransactionId& notify, const sip::RawMessage& request,
                           util::Instant now);
  // The received REFER behind a call or referral handle (the call first).
  std::optional<ReferNotify> referral_of(CallId handle) const;
  ReferNotify* referral_record(CallId handle);
  const Referral* referral(CallId handle) const;
  // Nonzero while the number names a referral the agent still holds (its
  // ReferralState); zero for a call or an unknown number.
  uint8_t referral_state(CallId handle) const;
  // Where the NOTIFYs of a handle's REFER go; none without a dialog.
  struct NotifyRoute {
    dialog::DialogHandle dialog;
    std::string contact;
  };
  std::optional<NotifyRoute> referral_dialog(CallId handle, util::Instant now) const;
  // The Contact of a referral's 202 and NOTIFYs; none when the account is gone.
  std::optional<std::string> referral_contact(AccountId id, util::Instant now) const;
  // How the call placed for a REFER is doing, told to the referrer: a
  // NOTIFY with the status below 200, the final one from 200 on.
  void report_transfer_progress(CallId placed, uint16_t status, util::Instant now);
  // The final NOTIFY of the handle's subscription (unless one went out);
  // the record is finished and a finished referral forgotten.
  void report_transfer_final(CallId handle, uint16_t status, std::string_view subscription_state, util::Instant now);
  // One NOTIFY of the handle's subscription; nothing without a dialog.
  void send_refer_notify(CallId handle, std::string_view sipfrag, std::string_view subscription_state,
                         util::Instant now);
  // Removes a referral whose subscription is finished and whose REFER is answered.
  void forget_referral(CallId handle);
  // Accepts the handle's REFER (202) and places the referred call with the
  // description and the application's settings (header fields, destination,
  // transport, forks); the new call.
  std::expected<CallId, AgentError> handle_refer_accept(CallId handle, std::shared_ptr<const std::string> description,
                                                        const PlaceRequest& settings, util::Instant now);
  // Accepts the call's REFER with a call the application placed itself.
  std::expected<void, AgentError> accept_transfer_placed(CallId id, CallId placed, util::Instant now);
  // Refuses the handle's REFER with the status.
  std::expected<void, AgentError> reject_transfer(CallId handle, uint16_t status, util::Instant now);
  // Places a consultation call on the call's account, linked to the call.
  std::expected<CallId, AgentError> consult(CallId id, const PlaceRequest& request, util::Instant now);

  // --- DTMF by INFO (info_dtmf_agent.cpp) ---
  // Queues the digits, one INFO each, the next leaving once the previous is
  // answered 2xx; a duration of 0 is 100 ms. Refuses wrong keys, durations
  // outside 40 to 10000 ms and more than 64 digits held by the call.
  std::expected<void, AgentError> send_dtmf(CallId id, std::string_view digits, DtmfBodyForm form,
                                            uint32_t duration_ms, util::Instant now);
  // Sends one digit's INFO in the call's dialog.
  std::expected<void, AgentError> send_next_dtmf_info(CallId id, const QueuedDigit& digit, util::Instant now);
  // The final status of a digit's INFO: DtmfSent, then the next digit or
  // the rest dropped.
  void dtmf_info_answered(const transaction::TransactionId& transaction, CallId id, uint16_t status,
                          util::Instant now);
  // This end's answer to the far end's offer in a response to the call's
  // INVITE (answer_wanted): in the PRACK of the reliable provisional that
  // brought it, or in the ACK of the 2xx. The description becomes the
  // call's own; an unreadable one is refused, and a call owing no answer is
  // refused with its state.
  std::expected<void, AgentError> answer_far_end_offer(CallId id, std::optional<std::string_view> description,
                                                       util::Instant now);

  // --- Forks of a call's INVITE (call_forks.cpp) ---
  // The call a response of the INVITE in the dialog belongs to: the dialog
  // is bound to a call without one, and a second dialog makes a sibling
  // call (CallForked). None for an unknown INVITE, an incoming call, or a
  // dialog other than the one that answered an INVITE whose forks are settled.
  std::optional<CallId> call_for_invite_dialog(transaction::SlotHandle invite,
                                               std::optional<dialog::DialogHandle> dialog);
  // Records the first answer of the INVITE; a fork that answered takes the
  // place of the call that sent it (INVITE, transfer and consultation links).
  void note_answered_invite(CallId id, transaction::SlotHandle invite, dialog::DialogHandle dialog, bool described);
  // A 2xx from another branch after the INVITE was answered: acknowledged
  // and ended with a BYE when the call was described (true: claimed).
  bool settle_late_fork(transaction::SlotHandle invite, dialog::DialogHandle dialog, util::Instant now);
  // Acknowledges a 2xx this end does not want and ends its dialog with a BYE
  // (RFC 3261 section 13.2.2.4).
  void acknowledge_and_end(dialog::DialogHandle dialog, std::optional<ReasonValue> reason, util::Instant now);
  const AnsweredInvite* answered_invite(transaction::SlotHandle invite) const;
  // Forgets the answer of an INVITE transaction that ended.
  void forget_answered_invite(transaction::SlotHandle invite) { calls_.forget_answered_invite(invite); }

  // --- Challenged INVITEs and redirections of a call (call_redirect.cpp, agent_call_responses.cpp) ---
  // Keeps a 401 or 407 that failed the call's INVITE for the challenge
  // event that follows (true: claimed).
  bool note_invite_challenge(transaction::SlotHandle invite, const sip::RawMessage& response);
  // Sends the challenged INVITE again with the account's credentials when
  // they may answer; the call moves to the new transaction (true: claimed).
  bool answer_invite_challenge(const transaction::TransactionId& challenged, util::Instant now);
  // The sweep's part: calls whose challenge no resend answered end with it.
  void end_unanswered_invites();
  // Challenged INVITEs whose resend waited for a stream transport go again;
  // when none can open, their calls end Unreachable with 513.
  void resend_waiting_invites(util::Instant now);
  bool any_invite_waiting() const;
  void fail_waiting_invites();
  // Sends the call's INVITE again from its place request with the next
  // CSeq, after `failure` failed the last one; a send the endpoint refuses
  // ends the call Refused with that failure.
  void send_invite_again(CallId id, const sip::RawMessage& failure, util::Instant now);
  // Before the call's INVITE goes again: the failed INVITE's records, its
  // other branches and its early dialog are let go, and the call is Calling.
  void leave_call_invite(CallId id);
  // A 3xx to the call's INVITE followed to its next target: the INVITE goes
  // again on the same call (true). False when the call may not follow it.
  bool follow_redirect(transaction::SlotHandle invite, const sip::RawMessage& response, util::Instant now);

  // --- A call's session timer and header fields ---
  // The session-timer fields of an INVITE or refresh of the call asking for
  // `interval` (those of a call's first INVITE when the call is unknown).
  std::vector<std::pair<sip::HeaderKind, std::string>> session_timer_fields(
      CallId id, std::optional<util::Duration> interval) const;
  // Appends ", gruu" to the first Supported value of an INVITE's fields when
  // the call's account has an instance id.
  void add_gruu_option(CallId id, std::vector<std::pair<sip::HeaderKind, std::string>>& fields) const;
  // Negotiates the timer of the call's incoming INVITE against its account's
  // interval and arms it; the Session-Expires value of the 200 and the
  // refresher, or none (no timer, or no such call).
  std::optional<SessionTimerAnswer> session_timer_answer(CallId id, const sip::RawMessage& invite, util::Instant now);
  // The Session-Expires value of this end's 2xx to a refresh of the far end;
  // none for a call without a timer.
  std::optional<std::string> session_expires_value(CallId id) const;
  // The session interval of the call's account; none without one.
  std::optional<util::Duration> account_session_interval(const Call& held) const;
  // Replaces the call's header fields after checking each (known kinds by
  // their canonical names, extension names as given); a refusal leaves the
  // fields as they were.
  std::expected<void, AgentError> set_headers(CallId id,
                                              const std::vector<std::pair<sip::HeaderKind, std::string>>& fields);

  // --- Events ---
  const AgentEventQueue& events() const { return events_; }
  void push_event(AgentEvent event) { events_.push_back(std::move(event)); }

  // --- Recording of the stack's inputs ---
  using RecordingOutcome = std::expected<diag::FinishedRecording, diag::RecordingError>;
  // Reseeds the endpoint and starts recording from the new seed (with the
  // note, when given), dropping a recording that ran and what was held.
  void start_recording(std::optional<std::string_view> note);
  // Finishes a running recording into the held outcome (reseeding the
  // endpoint once more) and hands out the held outcome; a second stop hands
  // out the same outcome; none when nothing ran and nothing is held.
  const RecordingOutcome* stop_recording();
  void discard_recording() { held_recording_.reset(); }
  bool recording() const { return recording_.has_value(); }

  // --- Accounts ---
  // Inserts a finished account under the next id (draws an origination id
  // for a signing account without one). Sends nothing.
  AccountId add_account(Account account);
  // Takes out the account and what hangs on it; an unknown id is ignored.
  void remove_account(AccountId id);
  const Account* account(AccountId id) const;
  const Registration* registration(AccountId id) const;
  // Replaces the account's bearer token (none removes it), keeping its user
  // name and password; refuses a token that is not an RFC 6750 b64token.
  std::expected<void, AgentError> set_access_token(AccountId id, std::optional<std::string_view> token);
  // Points the account at another server address.
  std::expected<void, AgentError> retarget_account(AccountId id, const util::SocketAddress& address,
                                                   util::Instant now);

  // Whether out-of-dialog REFERs reach the application (off by default).
  void set_referrals(bool on) { referrals_enabled_ = on; }
  bool referrals() const { return referrals_enabled_; }

  // --- Registrar keep-alives ---
  // Refuses a present value whose whole seconds are 0 or that is over 120 s;
  // otherwise stores it and schedules every account's keep-alive again.
  std::expected<void, AgentError> set_keepalive_interval(std::optional<util::Duration> interval, util::Instant now);
  std::optional<util::Duration> keepalive_interval() const { return flows_.keepalives().interval; }
  // Schedules the account's keep-alive one jittered interval from now.
  void schedule_keepalive(AccountId id, util::Duration interval, util::Instant now);
  // Between 80 % and 100 % of `interval`, drawn from the endpoint's generator.
  util::Duration keepalive_jitter(util::Duration interval);
  const KeepAliveState& keepalive() const { return flows_.keepalives(); }

  // Works every account's keep-alive out again: a double CRLF of its own
  // over UDP, the endpoint's CRLF ping on TCP and TLS (the smallest interval
  // of a transport's accounts), none over WebSocket; none while suspended,
  // without a link or given up, for an unlocated server, or for a
  // registration that is not live.
  void schedule_keepalives(util::Instant now);
  // Works out again only the keep-alives of the accounts marked since.
  void schedule_changed_keepalives(util::Instant now);
  // Marks the account: something its keep-alive rests on changed.
  void note_keepalive_change(AccountId id);
  // Marks every account (the recovery state changed).
  void note_every_keepalive_change();
  // The accounts whose Contact carries a mapped (public) address.
  const std::set<AccountId>& mapped_accounts() const { return accounts_.mapped(); }
  // The ping interval last handed to the endpoint for a stream transport.
  std::optional<util::Duration> stream_keepalive(TransportId transport) const {
    return flows_.stream_keepalive(transport);
  }

  // --- Recovery ladders ---
  // The device is about to sleep: every live registration turns unverified
  // and the keep-alives stop. Sends nothing.
  SuspendCounts suspending(util::Instant now);
  void resumed(util::Instant now) { on_network_event(NetworkEvent::Resumed, now); }
  void name_resolution_lost(util::Instant now) { on_network_event(NetworkEvent::ResolutionLost, now); }
  void interface_lost(util::Instant now) { on_network_event(NetworkEvent::InterfaceLost, now); }
  NetworkEvent network_changed(const NetworkChange& from, const NetworkChange& to, util::Instant now);
  // Replaces the ladder with the event's and starts climbing it.
  void on_network_event(NetworkEvent event, util::Instant now);
  // Runs the next rung, and the ones after it that need no wait.
  void lifecycle_step(util::Instant now);
  // A REGISTER succeeded: a recovery under way is over (Lifecycle Running).
  void recovery_registered();
  // The answers a WantAddress wait expected all came: the next rung runs now.
  void locate_rung_done(util::Instant now);
  // Moves the account to another transport, server address and Contact; a
  // wait for a transport or address ends, and a registration under way or
  // standing starts again from the new place. "no such account" for an
  // unknown account; otherwise what the new REGISTER's sending gave.
  std::expected<void, AgentError> rebind_account(AccountId id, TransportId transport,
                                                 const util::SocketAddress& address, sip::SipUri contact,
                                                 util::Instant now);
  const Recovery& recovery() const { return recovery_; }

  // --- Announcements ---
  AnnouncementId add_announcement(AccountId account, std::shared_ptr<const std::string> caller, util::Instant now);
  const std::vector<Announcement>& announcements() const { return announcements_; }
  // Announces a call on the account (agent_announced_call.cpp): pairs it
  // with a recent call from that caller, else records an announcement; the
  // account's binding is refreshed either way.
  std::expected<AnnounceOutcome, AgentError> announce_call(AccountId account, std::shared_ptr<const std::string> caller,
                                                           util::Instant now);
  // Withdraws a waiting announcement; false when none with that id waits.
  bool forget_announcement(AnnouncementId id);
  // Queues the call's IncomingCall; the next sweep pairs it with an
  // announcement or keeps its arrival.
  void queue_incoming_call(agent_events::IncomingCall event);
  const CallArrivals& call_arrivals() const { return calls_.arrivals(); }

  // --- WebSocket connections ---
  void add_websocket(TransportId transport, WebSocketConnection connection);
  const WebSocketConnection* websocket(TransportId transport) const;
  // Removes the connection, stores the failure of its flow, applies a Closed
  // input (kind 4) or a Failed one through apply_transport_outcomes and
  // queues FlowFailed for the transport.
  void fail_websocket(TransportId transport, std::string reason, uint8_t kind, util::Instant now);
  // The application is done with a closed transport number: the failure
  // kept for its "transport failed" event goes (the connection and its
  // timers went with the close).
  void forget_transport(TransportId transport);
  // Offers an input to the WebSocket layer before the endpoint sees it:
  // opens a connection on a WS or WSS bind with a peer, drops one on a
  // close, failure or new bind, and reads the stream bytes of a connection
  // (the handshake answer, then frames). None passes the input on to
  // apply_transport_outcomes; a value is the input's settled outcome.
  std::optional<std::expected<void, endpoint::InputError>> receive_input(const endpoint::TransportInput& input,
                                                                        util::Instant now);

  // --- Input and output ---
  std::expected<void, endpoint::InputError> pump_input(const endpoint::TransportInput& input, util::Instant now);
  std::expected<void, endpoint::InputError> apply_transport_outcomes(const endpoint::TransportInput& input,
                                                                     util::Instant now);
  std::optional<endpoint::Transmit> poll_transmit();
  const InviteLimiter& invite_limiter() const { return invite_limiter_; }
  InviteLimiter& invite_limiter() { return invite_limiter_; }
  // The rate incoming INVITEs are measured against from the next one on;
  // the seats and their tokens stay as they are.
  void set_invite_rate(InviteLimiter::Rate rate) { invite_limiter_.rate = rate; }
  // Installs the screening policy of incoming INVITEs (none removes it); the
  // policy installed before is released.
  void set_invite_screen(std::unique_ptr<InviteScreen> screen) { invite_limiter_.screen = std::move(screen); }
  // How many more events the application's side can take beyond those this
  // agent holds. Admission asks it for every new INVITE and refuses the
  // INVITE 503 when the events the agent holds (queued, and the IncomingCall
  // owed to each call waiting for its caller's certificate) leave no room for
  // one more: a call whose IncomingCall could be lost is never taken. None
  // (the default) bounds nothing.
  void set_event_room(std::function<size_t()> room) { event_room_ = std::move(room); }
  // The stack's logger, which the agent's own warnings go to (none: they go
  // nowhere).
  void set_logger(std::shared_ptr<diag::Logger> logger) { logger_ = std::move(logger); }
  // The IncomingCall events the agent owes: those queued, and one for each
  // call waiting for its caller's certificate.
  size_t incoming_calls_owed() const;
  std::vector<AccountId> broken_flow_accounts() const {
    return {accounts_.broken_flows().begin(), accounts_.broken_flows().end()};
  }

  // --- Registration start ---
  // Starts one REGISTER (a registration, refresh or, with `unregister`, a
  // de-registration): now, or once the account's stream transport opens or
  // its server is located.
  std::expected<void, AgentError> start_register(AccountId id, bool unregister, util::Instant now);
  // start_register, then the event loop when it succeeded.
  std::expected<void, AgentError> register_account(AccountId id, util::Instant now);
  std::expected<void, AgentError> unregister_account(AccountId id, util::Instant now);
  FlowReadiness flow_for(AccountId id, util::Instant now);
  // Whether some account waits for its own stream transport (flow_for).
  bool awaiting_stream() const { return accounts_.any_stream_wait(); }
  // The protocol and local address the account's requests would leave from.
  std::optional<std::pair<sip::TransportProtocol, util::SocketAddress>> account_transport(AccountId id) const;
  void set_register_mode(AccountId id, bool unregister);
  // Ends the registration for good: state failed, markers and bindings
  // cleared, RegistrationFailed queued without a retry time.
  void registration_failed(AccountId id, RegistrationFailure reason, std::optional<sip::StatusCode> status,
                           std::optional<sip::RawMessage> response);
  // The next attempt after the backoff of the failure count (at least the
  // Retry-After): state retrying, RegistrationFailed with the retry time.
  void schedule_register_retry(AccountId id, std::optional<sip::StatusCode> status,
                               std::optional<util::Duration> retry_after, std::optional<sip::RawMessage> response,
                               util::Instant now);
  // After a REGISTER that the tick, the pump or location started failed:
  // UnreachableAddress ends the registration, anything else retries.
  void handle_register_error(AccountId id, const AgentError& error, util::Instant now);
  // Re-registers an account whose located address changed.
  void reregister_moved(AccountId id, util::Instant now);
  // After a 503: the REGISTER goes to the next located target; false when
  // none is left (the list is emptied, so the next REGISTER locates again).
  bool fail_over_registrar(AccountId id, util::Instant now);

  // --- The network test's probe ---
  // One OPTIONS to the account's server; ServerProbed reports its end.
  std::expected<ProbeId, AgentError> probe_server(AccountId id, util::Instant now);

  // --- Server location ---
  void locate_server(AccountId id, util::Instant now);
  void apply_lookup_answer(AccountId id, util::Instant now);
  // The body of tavrin_account_looked_up.
  std::expected<void, AgentError> looked_up(AccountId id, const endpoint::Query& query,
                                            const endpoint::DnsAnswer& answer, util::Instant now);
  std::vector<util::SocketAddress> located_targets(AccountId id) const;
  const AccountLocation* location(AccountId id) const;

  // --- Oversize requests ---
  // Whether some owner has a request waiting for a stream transport.
  bool any_request_waiting() const;
  bool has_requests_in_flight() const { return any_request_waiting(); }
  // The text of every local 513 this run.
  std::string oversize_reason() const;
  void note_oversize(uint64_t request_bytes, uint32_t limit_bytes) { last_oversize_ = {request_bytes, limit_bytes}; }
  // Marks the account's REGISTER as held by the endpoint until a stream
  // transport opens (none clears the mark).
  void set_register_waiting(AccountId id, std::optional<transaction::TransactionId> transaction);
  std::optional<util::Instant> oversize_deadline() const { return oversize_deadline_; }
  // The application could not open the stream transport that waiting
  // requests needed: each fails now with 513 and the oversize reason.
  void stream_transport_failed(util::Instant now);

  // --- In-dialog requests waiting for a stream transport (agent_parking.cpp) ---
  // Keeps the request until requests may go again; a second one of the
  // same owner is dropped, except a transfer NOTIFY, which replaces.
  void park_oversize_request(ParkedRequest request);
  std::vector<ParkedRequest> parked_requests() const { return flows_.parked().list(); }
  // Whether the ACK of the dialog's 2xx waits parked.
  bool ack_parked(dialog::DialogHandle dialog) const;
  // Sends a transfer NOTIFY and tracks it for the handle, or parks it.
  void send_call_request_or_park(CallId handle, dialog::DialogHandle dialog, std::string event,
                                 sip::DialogRequest notify, util::Instant now);

  // --- Instant messages (agent_message.cpp) ---
  // Sends one MESSAGE outside any dialog from the account to the target and
  // runs the event loop; refuses, in this order: an unknown account, a body
  // over 1300 bytes from an account without a stream transport, a target
  // whose earlier MESSAGE still waits for its final answer, an unlocated
  // server, the endpoint's refusal.
  std::expected<MessageId, AgentError> send_message(AccountId id, const sip::SipUri& target,
                                                    std::string_view content_type, std::string_view body,
                                                    util::Instant now);
  // Ends a pending MESSAGE: its records go and MessageSent is queued.
  void finish_message(MessageId message, sip::StatusCode status, std::optional<sip::RawMessage> response);
  // The MESSAGE went out again as `fresh`: its map entry moves there and its
  // challenge and stream wait are cleared.
  void rekey_pending_message(MessageId message, transaction::TransactionId old, transaction::TransactionId fresh);
  // Answers a received MESSAGE (413, 415 or 200) and queues MessageReceived
  // when it is taken.
  void receive_message(std::optional<CallId> call, transaction::TransactionId transaction,
                       const sip::RawMessage& request, util::Instant now);
  const PendingMessage* pending_message(MessageId message) const;
  const MessageTable& message_table() const { return messages_; }
  // The MESSAGE a client transaction belongs to.
  std::optional<MessageId> message_of(transaction::TransactionId transaction) const;

  // --- Client subscriptions (agent_subscribe.cpp) ---
  // Makes the subscription, sends its first SUBSCRIBE and runs the event
  // loop; the id comes back even when the SUBSCRIBE could not go out (the
  // subscription has then ended Unreachable). Refuses an unknown account.
  std::expected<SubscriptionId, AgentError> subscribe(AccountId id, const SubscribeRequest& request,
                                                      util::Instant now);
  // Only makes the record (fresh Call-ID and From tag).
  std::expected<SubscriptionId, AgentError> add_subscription(AccountId id, const SubscribeRequest& request);
  // A new SUBSCRIBE outside any dialog; what fails ends the subscription.
  void send_subscribe(SubscriptionId id, util::Instant now);
  // A SUBSCRIBE asking for `expires` seconds inside the dialog.
  std::expected<void, AgentError> resubscribe_in_dialog(SubscriptionId id, dialog::DialogHandle dialog,
                                                        uint32_t expires, util::Instant now);
  // In the dialog with the requested expiry, else a new SUBSCRIBE.
  void refresh_subscription(SubscriptionId id, util::Instant now);
  // refresh_subscription unless a SUBSCRIBE awaits its NOTIFY.
  void refresh_subscription_if_idle(SubscriptionId id, util::Instant now);
  // Expires 0 in the dialog (the final NOTIFY ends it), or ended at once
  // without a dialog; runs the event loop.
  std::expected<void, AgentError> end_subscription(SubscriptionId id, util::Instant now);
  // Removes the subscription and queues SubscriptionEnded without a retry.
  void finish_subscription(SubscriptionId id, SubscriptionEnd reason, std::optional<sip::StatusCode> status,
                           std::optional<sip::RawMessage> response);
  // Keeps the subscription (Retrying, fresh Call-ID and tag) and schedules a
  // new SUBSCRIBE after the backoff or the Retry-After; SubscriptionEnded
  // carries the wait.
  void subscription_failed(SubscriptionId id, SubscriptionEnd reason, std::optional<sip::StatusCode> status,
                           std::optional<sip::RawMessage> response, std::optional<util::Duration> retry_after,
                           util::Instant now);
  // A refresh that failed without ending the subscription: refresh again
  // after the backoff or the Retry-After; no event.
  void schedule_subscription_retry(SubscriptionId id, std::optional<util::Duration> retry_after, util::Instant now);
  // A sibling for a NOTIFY from another notifier: same request, account,
  // Call-ID, tag, CSeq and grant; none when the subscription is not held.
  std::optional<SubscriptionId> clone_subscription_request(SubscriptionId id);
  // The challenged SUBSCRIBE went out again as `fresh`; gives the new CSeq.
  uint32_t rekey_pending_subscribe(SubscriptionId id, transaction::TransactionId old,
                                   transaction::TransactionId fresh);
  // The recovery ladder: the account's subscriptions turn stale (Retrying
  // with no timer) and are counted; later every stale one is subscribed
  // anew with a fresh Call-ID and tag. Whether one still stands after its
  // SUBSCRIBE.
  uint64_t mark_subscriptions_stale(AccountId account);
  bool resubscribe_stale(util::Instant now);
  const Subscription* subscription(SubscriptionId id) const;
  // The watched dialogs while Pending or Active, else null.
  const std::vector<WatchedDialog>* watched_dialogs(SubscriptionId id) const;
  std::optional<SubscriptionId> subscription_of(transaction::TransactionId transaction) const;
  const SubscriptionTable& subscription_table() const { return subscriptions_; }

  // --- Presence publication (agent_publish.cpp) ---
  // Writes the document as PIDF and publishes it on the account's presence
  // publication (made on first use), then runs the event loop; the id comes
  // back even when the PUBLISH could not go out (Failed is then queued).
  std::expected<PublicationId, AgentError> publish_presence(AccountId id, const Presence& document,
                                                            util::Instant now);
  std::optional<PublicationId> presence_publication(AccountId id) const;
  // Removes the published state (Expires 0), or the publication at once
  // when nothing is published or in flight; runs the event loop.
  std::expected<void, AgentError> unpublish_presence(PublicationId id, util::Instant now);
  // Only makes the record: the target (else the account's address of
  // record), the Event value, the expiry in seconds (0: 3600).
  std::expected<PublicationId, AgentError> add_publication(AccountId id, std::optional<sip::SipUri> target,
                                                           std::string_view event, uint32_t expires_secs,
                                                           bool presence);
  // Sends what the publication queued and hands its events to the application.
  void drive_publication(PublicationId id, util::Instant now);
  void remove_publication(PublicationId id);
  void remove_publications_of(AccountId id);
  // The PUBLISH went out again as `fresh` (a challenge answered, a resend
  // that waited, a failover): the map follows, and the challenge and stream
  // wait are cleared.
  void track_publish_transaction(PublicationId id, transaction::TransactionId old, transaction::TransactionId fresh);
  const Publication* publication(PublicationId id) const;
  std::optional<PublicationId> publication_of(transaction::TransactionId transaction) const;
  const PublicationTable& publication_table() const { return publications_; }

  // --- NOTIFY (agent_subscribe_notify.cpp) ---
  // The subscription a received NOTIFY belongs to (a sibling made for a
  // forked notifier), or none after answering it 481 or 489. `event` is the
  // NOTIFY's Event value as read once for both.
  std::optional<SubscriptionId> match_notify(transaction::TransactionId transaction, const sip::RawMessage& notify,
                                             const std::expected<sip::EventHeader, sip::HeaderError>& event,
                                             util::Instant now);
  // Answers the NOTIFY and applies its state and body to the subscription.
  void handle_notify(std::optional<SubscriptionId> id, transaction::TransactionId transaction,
                     const sip::RawMessage& notify, const std::expected<sip::EventHeader, sip::HeaderError>& event,
                     util::Instant now);
  // Whether the subscription's package and the token read as matching Event values.
  bool event_matches_package(SubscriptionId id, std::string_view token) const;

  // --- Event loop (agent_loop.cpp) ---
  // Drains the endpoint's events through the stages in order, then sweeps.
  void run_endpoint_events(util::Instant now);

  // Sends a request that failed at one located server to the account's next
  // one and moves its owner to the new transaction (true: the event is
  // claimed); a REGISTER's failure, one at the last server and one no owner
  // holds pass on (false).
  bool fail_over_request(const endpoint::EndpointEvent& event, util::Instant now);

  // --- Received requests (request_dispatch.cpp) ---
  // The account a request is for: among the accounts whose contact is the
  // Request-URI or whose address of record is the To URI, the best by
  // compare_account_matches; without one, the input account when its
  // contact has the Request-URI's user part; else none.
  std::optional<AccountId> account_for_request(const sip::RawMessage& request) const;
  // The account whose own stream connection the message being handled came
  // over: the first, in account order, whose transport is that stream.
  std::optional<AccountId> input_account() const;
  // Of `ids`, in their order, the accounts whose binding stands: the account
  // registers, and its registration is registered, refreshing or restored
  // with no REGISTER in flight and no removal under way. A new flow
  // re-registers these.
  std::vector<AccountId> accounts_present(std::span<const AccountId> ids) const;

  // --- Registration responses (registration_responses.cpp) ---
  // Takes an event of one of the accounts' REGISTER transactions (true);
  // acts on a FlowFailed and still passes it on (false).
  bool handle_register_response(const endpoint::EndpointEvent& event, util::Instant now);
  // Where a request of the account goes: its transport and server address.
  struct RequestDestination {
    TransportId transport = 0;
    util::SocketAddress address;
  };
  // Sends again, with credentials, each challenged REGISTER that waited for
  // a stream transport; one that still needs one keeps waiting.
  void resend_waiting_requests(util::Instant now);
  // What the account's live binding taught, when the binding has not run out
  // and the request (when given) goes over the account's own flow to its server.
  std::optional<RegistrarInfo> live_binding(AccountId id, std::optional<RequestDestination> destination,
                                            util::Instant now) const;

  // --- Credentials (request_context.cpp) ---
  // The account's credentials to answer the transaction's challenge with, or
  // none (then ChallengeDeclined or TokenRequired may be queued).
  std::shared_ptr<const auth::Credentials> request_context(std::optional<AccountId> id,
                                                           transaction::TransactionId transaction);
  // The challenged request sent again with the account's credentials when
  // request_context gives them (MESSAGE, SUBSCRIBE).
  struct ChallengeResend {
    enum class Kind : uint8_t { Sent, NoCredentials, WaitsForStream, Failed };
    Kind kind = Kind::Failed;
    std::optional<transaction::TransactionId> sent;  // Sent: the new transaction
  };
  ChallengeResend resend_challenged(AccountId id, transaction::TransactionId challenged, util::Instant now);

  // --- Readiness and push echo (agent_readiness.cpp) ---
  // Records the instant the process started cold; times to ready measure from it.
  void cold_start(util::Instant now);
  std::optional<util::Duration> time_to_ready(AccountId id) const;
  std::optional<PushEcho> push_echo(AccountId id) const;
  // A REGISTER now (unless one is in flight or the registration failed), backoff reset.
  std::expected<void, AgentError> refresh_binding(AccountId id, util::Instant now);

  // --- Registration snapshot (registration_snapshot.cpp) ---
  // The record of a registered, refreshing or restored binding; none otherwise.
  std::optional<util::Bytes> freeze_registration(AccountId id, util::Instant now) const;
  // Restores a binding written `age` ago (as the application measured it);
  // a refusal changes nothing.
  std::expected<void, SnapshotError> thaw_registration(AccountId id, util::ByteView record, util::Duration age,
                                                       util::Instant now);

 private:
  UserAgent(endpoint::Endpoint endpoint, const endpoint::EndpointConfig& config);

  // A "call" warning (level 2): "call {id}: {what}: {error}".
  void warn_call(CallId id, std::string_view what, std::string_view error, util::Instant now);

  // Answers a server transaction; a stale one is dropped.
  void respond(const transaction::TransactionId& transaction, sip::ResponseBuilder builder, util::Instant now);
  bool check_request(const endpoint::EndpointEvent& event, util::Instant now);
  // An INVITE outside a dialog that the rate limit or the screen refuses is
  // answered with that status here and goes no further.
  bool refuse_unadmitted_invite(const endpoint::EndpointEvent& event, util::Instant now);
  bool answer_unserved_request(const endpoint::EndpointEvent& event, util::Instant now);
  bool probe_or_declined(const endpoint::EndpointEvent& event, util::Instant now);
  // The far end's BYE and CANCEL of a call, this end's CANCEL sent and
  // answered, a failed INVITE, and the outcome of a BYE a call sent.
  bool handle_call_ending(const endpoint::EndpointEvent& event, util::Instant now);
  // The outcomes of this end's session changes; the far end's re-INVITEs,
  // UPDATEs and the ACK of a 2xx that carried this end's offer.
  bool handle_session_change_outcome(const endpoint::EndpointEvent& event, util::Instant now);
  bool handle_far_end_change(const endpoint::EndpointEvent& event, util::Instant now);
  // The sweep's part: changes whose challenge no resend answered fail.
  void fail_unanswered_session_changes();
  // Challenged changes whose resend waited for a stream transport: sent
  // again (a change that still needs one waits on), or ended with 513.
  void resend_waiting_session_changes(util::Instant now);
  bool any_session_change_waiting() const;
  // The waiting ones with their calls, by call.
  std::vector<std::pair<transaction::TransactionId, CallId>> waiting_session_changes() const;
  void fail_waiting_session_changes();
  // Drops the call's change records (the call is ending).
  void forget_session_changes(CallId id);
  void fire_session_timers(util::Instant now);
  void fire_session_retries(util::Instant now);
  // Stage 11: received MESSAGEs and the outcomes of the ones this end sent.
  bool handle_message_event(const endpoint::EndpointEvent& event, util::Instant now);
  // A failure a redirection may follow: the MESSAGE goes to its next
  // redirect target (true), or nothing is left to try (false).
  bool redirect_message(MessageId message, transaction::TransactionId failed,
                        const sip::RawMessage* response, util::Instant now);
  void answer_message_challenge(MessageId message, transaction::TransactionId challenged, util::Instant now);
  // The sweep's part: MESSAGEs whose challenge no resend answered end with it.
  void finish_unanswered_messages();
  void resend_waiting_messages(util::Instant now);
  // The stream transport waiting MESSAGEs needed never opened: 513 each.
  void fail_waiting_messages();
  bool any_message_waiting() const;
  // Sends the record's MESSAGE to its target through the account's server.
  std::expected<transaction::TransactionId, endpoint::SendError> send_pending_message(const PendingMessage& message,
                                                                                     util::Instant now);

  // Stage 12: the outcomes of PUBLISHes.
  bool handle_publication_event(const endpoint::EndpointEvent& event, util::Instant now);
  // The sweep's part: challenges no resend answered fail their PUBLISH.
  void settle_publications(util::Instant now);
  void fire_publications(util::Instant now);
  void sync_publication_deadlines(PublicationId id);
  void resend_waiting_publishes(util::Instant now);
  bool any_publish_waiting() const;
  // The stream transport waiting PUBLISHes needed never opened: Failed, 513.
  void fail_waiting_publishes(util::Instant now);

  // The stage after PUBLISHes: the outcomes of quality reports, each
  // written to the log once it is final (agent_quality_report.cpp).
  bool handle_quality_report_event(const endpoint::EndpointEvent& event, util::Instant now);
  void finish_quality_report(QualityReportId id, std::optional<uint16_t> status, std::string_view failure,
                             util::Instant now);
  // A resend with credentials went: the report follows it, and answers no
  // further challenge.
  void move_quality_report(QualityReportId id, transaction::TransactionId old, transaction::TransactionId fresh);
  // The sweep's part: a challenge no resend answered ends its report.
  void settle_quality_reports(util::Instant now);
  void resend_waiting_quality_reports(util::Instant now);
  bool any_quality_report_waiting() const;
  // The stream transport a challenged report's resend needed never opened.
  void fail_waiting_quality_reports(util::Instant now);
  void log_quality_report(CallId call, uint8_t level, std::string_view what, util::Instant now);

  // Stage 8 of the loop: REFERs in and out of dialogs, NOTIFYs of this
  // end's REFERs, SUBSCRIBEs refreshing a received REFER's subscription.
  bool handle_transfer_request(const endpoint::EndpointEvent& event, util::Instant now);
  void receive_refer(CallId id, const endpoint::events::IncomingInDialog& refer, util::Instant now);
  void receive_referral(const endpoint::events::IncomingOutOfDialog& refer, util::Instant now);
  void refresh_refer_subscription(CallId handle, const endpoint::events::IncomingInDialog& subscribe,
                                  util::Instant now);
  // Outcomes of a call's REFER and INFO (and the NOTIFYs of a received
  // REFER), before the call-ending stage takes what is left of its requests.
  bool handle_call_request_outcome(const endpoint::EndpointEvent& event, util::Instant now);
  // Stage 9: an INFO in a call's dialog.
  bool handle_info_request(const endpoint::EndpointEvent& event, util::Instant now);
  // After the 202: the first NOTIFY, or none with Refer-Sub: false.
  void start_refer_subscription(CallId handle, bool no_subscription, util::Instant now);
  std::expected<CallId, AgentError> place_referred_call(CallId handle, AccountId account, const ReferTo& refer_to,
                                                        std::shared_ptr<const std::string> description,
                                                        const PlaceRequest& settings, util::Instant now);
  void set_refer_expiry(CallId handle, std::optional<util::Instant> at);
  void remove_referral(CallId handle);
  // The tick's part: subscriptions of received REFERs that ran out, and
  // referrals the application left unanswered.
  void fire_transfers(util::Instant now);

  // Stage 10: NOTIFYs outside calls' dialogs; answers, challenges and
  // failures of SUBSCRIBEs.
  bool handle_subscription_event(const endpoint::EndpointEvent& event, util::Instant now);
  // Expires 0 in the subscription's dialog (`ending` set), or ended
  // Unsubscribed at once when there is no dialog or the send failed.
  void unsubscribe(SubscriptionId id, util::Instant now);
  void respond_status(const transaction::TransactionId& transaction, uint16_t status, util::Instant now);
  void answer_subscribe_challenge(SubscriptionId id, transaction::TransactionId challenged, util::Instant now);
  void subscribe_answered(SubscriptionId id, const sip::RawMessage& response, util::Instant now);
  // The tick's part: expiries, then timers.
  void fire_subscriptions(util::Instant now);
  void sync_subscription_deadlines(SubscriptionId id);
  // Drops the dialog at the endpoint unless another subscription holds it.
  void release_subscription_dialog(SubscriptionId id, dialog::DialogHandle dialog);
  // The sweep's part: SUBSCRIBEs whose challenge no resend answered end Refused.
  void finish_unanswered_subscribes();
  void resend_waiting_subscribes(util::Instant now);
  bool any_subscribe_waiting() const;
  // The stream transport waiting SUBSCRIBEs needed never opened: Refused, 513.
  void fail_waiting_subscribes();
  // Live subscriptions of accounts whose flow is the failed transport go again.
  void subscriptions_lost_flow(TransportId transport, util::Instant now);
  // The transport a request of the account leaves on: its open stream
  // connection to the server when there is one, else its transport.
  TransportId account_request_transport(const Account& account) const;
  void hand_over(endpoint::EndpointEvent event);
  void sweep(util::Instant now);
  void answer_register_challenge(AccountId id, transaction::TransactionId challenged, util::Instant now);
  void retry_with_min_expires(AccountId id, const sip::RawMessage& response, util::Instant now);
  void register_granted(AccountId id, const sip::RawMessage& response, util::Instant now);

  std::expected<transaction::TransactionId, endpoint::SendError> send_out_of_dialog(const sip::OutgoingRequest& request,
                                                                                    util::Instant now);
  // Ends a probe by its transaction's response or failure; false when the
  // transaction is no probe's.
  bool finish_probe(const transaction::SlotHandle& slot, std::optional<sip::StatusCode> status,
                    std::optional<endpoint::FailureReason> failure, util::Instant now);
  void fire_registrations(util::Instant now);
  void sync_registration_deadline(AccountId id);
  void set_oversize_deadline(std::optional<util::Instant> at);
  void set_websocket_deadline(TransportId transport);
  void open_websocket(const endpoint::input::Bound& bound, util::Instant now);
  std::expected<void, endpoint::InputError> read_websocket(TransportId transport, std::string_view bytes,
                                                           util::Instant now);
  // Appends a frame of the connection to the WebSocket output; fails the
  // connection when its waiting output passes the limit.
  void queue_websocket_frame(TransportId transport, std::vector<uint8_t> frame, util::Instant now);
  // Fails the connection when its waiting output passed the limit.
  void check_websocket_output(TransportId transport, util::Instant now);
  void rewrite_websocket_contacts(const endpoint::input::Bound& bound, const std::string& host);
  void expire_announcements(util::Instant now);
  // The sweep's part: each new incoming call still queued takes the oldest
  // waiting announcement of its account and caller (CallAnnounced before
  // its IncomingCall) and is kept for announcements made after it.
  void pair_announced_calls(util::Instant now);
  void fire_keepalives(util::Instant now);
  // The account's keep-alive interval as things stand; none for none.
  std::optional<util::Duration> keepalive_wanted(AccountId id, const Account& held) const;
  // Takes the account's interval off its stream transport (noted in `touched`).
  void drop_stream_keepalive(AccountId id, std::set<TransportId>& touched);
  // Hands the endpoint the new smallest interval of each touched transport.
  void apply_stream_keepalives(const std::set<TransportId>& touched, util::Instant now);
  void fire_locations(util::Instant now);
  void fire_websockets(util::Instant now);
  void fire_lifecycle(util::Instant now);
  void set_lifecycle_deadline(std::optional<util::Instant> at);
  // The Distrust rung: live registrations of the considered accounts turn
  // unverified (an Unverified event each); the counts of what stood.
  SuspendCounts count_standing();
  // Runs one rung; whether a wait follows it.
  bool run_rung(RecoveryRung rung, util::Instant now);
  void fail_oversize(util::Instant now);
  // Hands every parked request back to its sender, which parks it again
  // when it still cannot go.
  void resend_parked_requests(util::Instant now);
  void drop_parked_of_dialog(dialog::DialogHandle dialog);
  // The stream never came: what is still parked ends with a local 513.
  void fail_parked_requests();
  void apply_located(AccountId id, std::vector<util::SocketAddress> targets, std::optional<util::Instant> expires,
                     util::Instant now);
  void apply_locate_failure(AccountId id, endpoint::LocateFailure failure, util::Instant now);

  endpoint::Endpoint endpoint_;
  AgentEventQueue events_;
  std::optional<diag::StackRecording> recording_;
  std::optional<RecordingOutcome> held_recording_;
  util::Duration sixty_four_t1_;
  util::Duration announcement_wait_ = kAnnouncementWait;
  sdp::SdpLimits sdp_limits_;
  InviteLimiter invite_limiter_;
  std::function<size_t()> event_room_;
  std::shared_ptr<diag::Logger> logger_;
  std::optional<util::Instant> tick_clock_;
  // WebSocket connections and their output, host names, flow failures,
  // keep-alives and the requests parked until a stream transport opens.
  FlowTable flows_;
  Recovery recovery_;
  bool located_answer_came_ = false;
  std::vector<Announcement> announcements_;
  std::optional<util::Instant> oversize_deadline_;
  std::optional<std::pair<uint64_t, uint32_t>> last_oversize_;
  std::optional<util::Instant> lifecycle_deadline_;
  uint32_t next_account_ = 0;
  uint32_t next_announcement_ = 0;
  uint32_t next_probe_ = 0;
  bool referrals_enabled_ = false;

  // The accounts and their registrations, with every index that leads to them.
  RegistrationTable accounts_;
  // Pending MESSAGEs with the transactions they hang on.
  MessageTable messages_;

  // Calls by number with everything that leads to them, and the referrals
  // that share their counter.
  CallTable calls_;
  std::deque<QualityReportParty> quality_parties_;
  // The quality reports sent whose answer has not come.
  QualityReportTable quality_reports_;
  // Client subscriptions with the SUBSCRIBEs they have in flight.
  SubscriptionTable subscriptions_;
  // The dialog-info document the next NOTIFY is read into, its storage
  // reused while no event still shares it.
  std::shared_ptr<DialogInfo> dialog_document_;
  // Publications with the PUBLISHes they have in flight.
  PublicationTable publications_;
  StirState stir_;

  DeadlineIndex deadlines_;
  // Client transactions whose 401 or 407 is not answered with credentials;
  // lives for one run of the event loop.
  std::unordered_set<transaction::TransactionId, transaction::TransactionIdHash> declined_challenges_;
  std::optional<util::Instant> cold_start_;
  // Whether the siprec option tag is taken (no operation sets it yet).
  bool recording_sessions_ = false;
};

}  // namespace tavrin::ua
