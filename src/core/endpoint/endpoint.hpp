// Endpoint: the SIP transport and transaction layer of one stack. It does no
// input or output of its own: received bytes and transport changes come in
// through handle_input, and everything it produces waits in two first-in
// first-out queues that the user agent drains (transmits and events). It
// owns the configuration, the transport table, the timer queue, the seeded
// generators of tags and branches, the transaction tables and the index of
// pending server requests.
//
// Single-threaded: every call runs on the thread that holds the stack.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/auth/certificate_pin.hpp"
#include "core/auth/challenge_cache.hpp"
#include "core/auth/credentials.hpp"
#include "core/dialog/ack_error.hpp"
#include "core/dialog/dialog_handle.hpp"
#include "core/dialog/dialog_request.hpp"
#include "core/dialog/dialog_table.hpp"
#include "core/dialog/invite_table.hpp"
#include "core/endpoint/answer_error.hpp"
#include "core/endpoint/auth_state.hpp"
#include "core/endpoint/endpoint_config.hpp"
#include "core/endpoint/events.hpp"
#include "core/endpoint/operation_errors.hpp"
#include "core/endpoint/pending_requests.hpp"
#include "core/endpoint/reliable_provisionals.hpp"
#include "core/endpoint/request_target.hpp"
#include "core/endpoint/seeded_rng.hpp"
#include "core/endpoint/server_requests.hpp"
#include "core/endpoint/send_error.hpp"
#include "core/endpoint/stream_destinations.hpp"
#include "core/endpoint/timer_queue.hpp"
#include "core/endpoint/transaction_dialogs.hpp"
#include "core/endpoint/transmit_queue.hpp"
#include "core/endpoint/transport.hpp"
#include "core/endpoint/transport_input.hpp"
#include "core/sip/builders.hpp"
#include "core/transaction/tables.hpp"
#include "diag/diagnostic_store.hpp"

namespace tavrin::endpoint {

// A serialised request and where it goes; the branch of its top Via.
struct PreparedRequest {
  sip::RawMessage message;
  RequestTarget target;
  std::string branch;
};

class Endpoint {
 public:
  static constexpr size_t kEntropySize = SeededRng::kSeedSize;
  static constexpr size_t kTraceCapacity = 1024;

  // Refuses a zero T1 or T2, then a zero keep-alive interval; otherwise an
  // endpoint whose generator starts from the entropy itself.
  static std::expected<Endpoint, EndpointConfigError> create(const EndpointConfig& config,
                                                             std::span<const uint8_t, kEntropySize> entropy);

  Endpoint(Endpoint&&) noexcept;
  Endpoint& operator=(Endpoint&&) noexcept;
  ~Endpoint();

  const EndpointConfig& config() const { return config_; }
  std::optional<util::Instant> now() const { return now_; }

  // --- Queues ---
  void push_transmit(Transmit transmit) { transmits_.push(std::move(transmit)); }
  // A response written without a transaction: bounded, the oldest dropped first.
  void push_stateless_answer(Transmit transmit) { transmits_.push_stateless(std::move(transmit)); }
  std::optional<Transmit> poll_transmit();
  const TransmitQueue& transmits() const { return transmits_; }
  void push_event(EndpointEvent event) { events_.push_back(std::move(event)); }
  std::optional<EndpointEvent> poll_event();

  // --- Timer queue ---
  TimerKey schedule_timer(util::Instant deadline, TimerKind kind, uint32_t a, uint32_t b) {
    return timer_queue_.schedule(deadline, kind, a, b);
  }
  void cancel_timer(const TimerKey& key) { timer_queue_.cancel(key); }
  TimerQueue& timer_queue() { return timer_queue_; }
  // The earliest deadline of every live transaction's timers and of the timer queue.
  std::optional<util::Instant> poll_timeout() const;

  // --- Trace capture of stream messages ---
  void set_trace_capture(bool on);
  std::vector<CapturedMessage> take_trace();

  // --- Transports ---
  struct TransportInfo {
    sip::TransportProtocol protocol;
    util::SocketAddress local;
  };
  std::optional<TransportInfo> transport_info(TransportId transport) const;
  std::optional<util::SocketAddress> first_transport() const;
  // The lowest-numbered transport of the protocol that serves the destination
  // (one without a peer serves every destination).
  std::optional<TransportId> find_transport(sip::TransportProtocol protocol,
                                            const util::SocketAddress& destination) const;
  // Stores `host` as the transport's Via sent-by when it is 1 to 253 letters,
  // digits, '-' or '.' and the transport exists.
  bool check_transport_host(TransportId transport, std::string_view host);
  // The top Via of a request sent on the transport.
  std::string via_value(TransportId transport, sip::TransportProtocol protocol, const util::SocketAddress& fallback,
                        std::string_view branch) const;
  const std::map<TransportId, Transport>& transports() const { return transports_; }

  // --- Receive path ---
  std::expected<void, InputError> handle_input(const TransportInput& input, util::Instant now);
  // Where a response to `message` goes.
  static RequestTarget response_address(const sip::RawMessage& message, TransportId transport,
                                        const util::SocketAddress& from, std::optional<util::SocketAddress> to,
                                        sip::TransportProtocol protocol);
  // The same for a request whose top Via element was read already (top_via
  // of the request, or its error).
  static RequestTarget response_address(const sip::RawMessage& request, TransportId transport,
                                        const util::SocketAddress& from, std::optional<util::SocketAddress> to,
                                        sip::TransportProtocol protocol,
                                        const std::expected<sip::Via, sip::HeaderError>& top_via);

  // --- Identifiers ---
  std::string new_tag() { return rng_.new_tag(); }
  std::string new_branch() { return rng_.new_branch(); }
  SeededRng& rng() { return rng_; }
  // Seeds the identifier generator afresh from the reseeding generator and
  // returns the new seed (what a recording writes so a replay can start from it).
  SeededRng::Seed reseed();

  // --- Transactions ---
  transaction::TimerValues timer_values() const {
    return {config_.timers.t1, config_.timers.t2, config_.timers.t4};
  }
  // Creates, stores and indexes a client transaction; the action sends the
  // request. `written_branch`, when not empty, is the branch via_value() wrote
  // the request's top Via with.
  struct Started {
    TransactionId id;
    transaction::TransactionAction action;
  };
  std::expected<Started, sip::HeaderError> start_non_invite_client(sip::RawMessage request, RequestTarget target,
                                                                   util::Instant now,
                                                                   std::string_view written_branch = {});
  std::expected<Started, sip::HeaderError> start_invite_client(sip::RawMessage invite, RequestTarget target,
                                                               util::Instant now, std::string_view written_branch = {});
  transaction::TransactionTables& transactions() { return transactions_; }
  const transaction::TransactionTables& transactions() const { return transactions_; }

  void remember_local_tag(const TransactionId& id, std::string_view tag) { transactions_.remember_local_tag(id, tag); }
  std::optional<std::string> remembered_local_tag(const TransactionId& id) const {
    return transactions_.remembered_local_tag(id);
  }
  // The stored To tag of a server transaction, or a new one remembered for it.
  std::string local_tag_for(const TransactionId& id);
  std::optional<RequestTarget> transaction_target(const TransactionId& id) const;
  std::shared_ptr<const std::string> transaction_call_id(const TransactionId& id) const;
  bool cancel_was_sent(uint32_t index, uint32_t generation) const {
    return cancelled_invites_.contains(uint64_t{index} << 32 | generation);
  }
  uint8_t invite_client_state(uint32_t index, uint32_t generation) const {
    return transactions_.invite_client_state({index, generation});
  }
  uint8_t non_invite_server_state(uint32_t index, uint32_t generation) const {
    return transactions_.non_invite_server_state({index, generation});
  }
  std::optional<TransactionId> cancel_target(const sip::RawMessage& cancel) const {
    return transactions_.cancel_target(cancel);
  }
  void bind_transaction_to_dialog(const TransactionId& id, DialogHandle dialog) {
    transaction_dialogs_.insert_or_assign(id, dialog);
  }
  std::optional<DialogHandle> transaction_dialog(const TransactionId& id) const;
  // Counts one retransmission of a request (or a response) and of the transaction.
  void count_retransmission(bool request, const TransactionId& id);

  // --- Pending server requests (merged-request detection) ---
  void note_pending_request(const sip::RawMessage& request) { pending_requests_.note(request); }
  void forget_pending_request(const sip::RawMessage& request) { pending_requests_.forget(request); }
  // The same for a server transaction's stored request: the hash its note
  // answers is kept for the transaction, and its release finds the request
  // by it.
  void note_pending_request(const TransactionId& id);
  void forget_pending_request(const TransactionId& id, const sip::RawMessage& stored);
  const PendingRequests& pending_requests() const { return pending_requests_; }

  // --- Dialogs ---
  dialog::DialogTable& dialogs() { return dialogs_; }
  const dialog::DialogTable& dialogs() const { return dialogs_; }
  dialog::InviteTable& invite_table() { return invite_table_; }
  const dialog::InviteTable& invite_table() const { return invite_table_; }
  std::optional<dialog::DialogSnapshot> dialog_info(DialogHandle handle) const { return dialogs_.snapshot(handle); }
  // The merged-request check (RFC 3261 section 8.2.2.2): a request without a
  // To tag whose identity is under service with an equivalent Request-URI.
  bool knows_dialog(const sip::RawMessage& request) const;
  // The protocol of a live dialog's next hop, else of a live transaction's target.
  std::optional<sip::TransportProtocol> transaction_route(std::optional<DialogHandle> dialog,
                                                         std::optional<TransactionId> transaction) const;

  // --- Received requests and server transactions ---
  // The road of every received request that parsed (request_handling.cpp):
  // header check, retransmissions absorbed, ACK to its dialog, admission,
  // CANCEL, merged requests, glare and order checks, then the server
  // transaction and one event for the user agent.
  // `top_via`: the request's top Via element, read once as it arrived.
  void handle_request(const sip::RawMessage& request, const std::expected<sip::Via, sip::HeaderError>& top_via,
                      const RequestTarget& target, util::Instant now, TransportId transport);
  // Admission at the endpoint's and the dialog's limits (admission.cpp):
  // true when the request was answered 503 and goes no further. `named`
  // receives the dialog the request names, when it was looked up (any method
  // but a CANCEL of a known transaction). `method` is the request's, an
  // extension when it has none.
  bool admit_request(const sip::RawMessage& request, const sip::Method& method, const RequestTarget& target,
                     std::optional<DialogHandle>& named);
  // Runs a server transaction's send step with the response, queues what it
  // sends and retires it when the step ended it. Client or stale ids drop it.
  void send_server_response(const TransactionId& id, const sip::RawMessage& response, util::Instant now);
  // A bare response with the status and the transaction's To tag, through
  // a live server transaction.
  void answer_with_status(const TransactionId& id, uint16_t status, util::Instant now);
  // The response a builder describes, through a live server transaction.
  void answer_server_transaction(const TransactionId& id, const sip::ResponseBuilder& builder, util::Instant now);
  // The early dialog the responses of an INVITE server transaction created.
  std::optional<DialogHandle> dialog_of_server_transaction(SlotHandle invite) const;
  // An AnswerDeadline entry fired: 408 for a transaction still unanswered.
  void answer_deadline_due(SlotHandle transaction, util::Instant now);
  // Fires every due timer of a server transaction (G, H, I, L or J).
  void fire_server_timers(const TransactionId& id, util::Instant now);
  const ServerRequests& server_requests() const { return server_requests_; }
  // --- Diagnostic records (diagnostics.cpp) ---
  // Every decision is stored at the endpoint's current instant: none before
  // its first input, send or timer.
  const diag::DiagnosticStore& diagnostics() const { return diagnostics_; }
  // A decision under the Call-ID (the stack record without one).
  void record_decision(std::optional<std::string_view> call_id, diag::DiagnosticEvent event);
  // A decision about a message (direction, method or status, length) with the
  // target's address and protocol, under the message's single Call-ID.
  void record_message_decision(const sip::RawMessage& message, diag::Direction direction,
                               diag::DecisionReason reason, const RequestTarget& target);
  // "failure.timeout", "failure.transport" or "failure.refused" for a request
  // this end sent; the message is the request or the final response.
  void record_response(const sip::RawMessage& message, FailureReason failure);
  // Sets the current instant, then records the decision about a received message.
  void note_response(const sip::RawMessage& message, diag::DecisionReason reason, util::Instant now);
  // --- Send path (send.cpp, datagram_fit.cpp) ---
  // An out-of-dialog request ready for its client transaction. With
  // credentials it carries the Authorization and Proxy-Authorization fields
  // of what its To URI and destination challenged before.
  std::expected<PreparedRequest, SendError> prepare_request(const sip::OutgoingRequest& request,
                                                            const auth::Credentials* credentials = nullptr);
  // An in-dialog request for the dialog's next hop: the dialog's header list,
  // a new branch, and the DialogRequest's fields (none for an ACK, whose body
  // goes as application/sdp).
  std::expected<PreparedRequest, SendError> route_request(const dialog::DialogRequestFields& fields,
                                                          const RequestTarget& next_hop,
                                                          const sip::DialogRequest* request,
                                                          const sip::SharedBytes& body);
  // The compact-header step of the size rule for a UDP target.
  std::expected<sip::RawMessage, SendError> fit_to_datagram(const sip::RawMessage& message,
                                                            const RequestTarget& target);
  // A request that does not fit a datagram: none keeps the target, a value is
  // the target on an open TCP transport, an error leaves it unsendable.
  std::expected<std::optional<RequestTarget>, SendError> choose_transport(const RequestTarget& target, uint64_t size,
                                                                          std::optional<std::string_view> call_id);
  bool keep_datagram(const RequestTarget& target, uint64_t size, std::optional<std::string_view> call_id);
  std::expected<TransportId, SendError> stream_transport_for(const RequestTarget& target, uint64_t size,
                                                             std::optional<std::string_view> call_id);
  // The target of an existing transaction for a request built on it, moved
  // when its transport is gone; none when no transport can take it.
  std::optional<RequestTarget> reroute_for_transport(const RequestTarget& target, const sip::RawMessage& message);
  // Starts the client transaction of a prepared request (an INVITE with a
  // dialog is a re-INVITE) and queues its first transmission. `branch`,
  // when not empty, is the one via_value() wrote its top Via with.
  std::expected<TransactionId, SendError> send_request(bool non_invite, sip::RawMessage message, RequestTarget target,
                                                       std::optional<DialogHandle> dialog, util::Instant now,
                                                       std::string_view branch = {});
  void transmit_request(const sip::RawMessage& message, const RequestTarget& target);
  // Queues the action's message and reports how the action ended the transaction.
  std::optional<TransactionEnd> transmit(const transaction::TransactionAction& action, const RequestTarget& target,
                                         const TransactionId& owner, bool retransmission);
  // transmit without the retransmission mark, then the retirement of an ended transaction.
  void transmit_and_settle(const transaction::TransactionAction& action, const RequestTarget& target,
                           const TransactionId& owner);
  StreamDestinations& stream_destinations() { return stream_destinations_; }

  // --- Response path (response_routing.cpp, invite_responses.cpp) ---
  // A response this end's Via sent-by rule accepts, and the live client
  // transaction it answers when one does.
  struct ResponseMatch {
    bool for_this_end = false;
    std::optional<TransactionId> transaction;
  };
  ResponseMatch match_response(const sip::RawMessage& response, TransportId transport) const;
  void handle_response(const sip::RawMessage& response, TransportId transport);

  // Fires the due timers of client transactions (resends, timeouts, the
  // ends of Completed and Accepted) at `now` (client_timers.cpp).
  void fire_client_timers(util::Instant now);

  // --- Timer dispatch (timer_dispatch.cpp) ---
  // handle_timeout is fire_timer_queue, then the due transactions in slab
  // order until none is due; the two steps are open so that a test can run
  // the transactions' step over a plain scan of the slabs.
  // Sets `now` and fires the timer queue's due entries in (deadline, insertion) order.
  void fire_timer_queue(util::Instant now);
  // Fires a transaction's due timers, earliest first, with their follow-up.
  void fire_transaction_timers(const TransactionId& id);

  // --- Retirement ---
  // Removes an ended transaction with what depends on it and queues TransactionTerminated.
  void retire_transaction(const TransactionId& id, TransactionEnd end);
  // The failure of an ended INVITE client transaction: "failure.timeout" or
  // "failure.transport", then ReinviteFailed and the end of its dialog (Gone)
  // for a re-INVITE, else Failed.
  void end_invite_client(SlotHandle invite, std::optional<DialogHandle> dialog, FailureReason failure,
                         const std::optional<sip::RawMessage>& request);

  // --- Timers (timer_dispatch.cpp) ---
  // Fires every deadline not after `now`: the timer queue in (deadline,
  // insertion) order, then each due transaction in slab order.
  void handle_timeout(util::Instant now);

  // --- Flows and keep-alives (flows.cpp) ---
  // A transport's own keep-alive interval (none: the configured one again).
  // A zero interval is refused and changes nothing.
  std::expected<void, EndpointConfigError> set_keepalive(TransportId transport, std::optional<util::Duration> interval,
                                                         util::Instant now);
  // Moves every destination that wanted a stream into those that settled
  // without one when datagram_without_stream_bytes is configured (true);
  // otherwise only forgets them (false).
  bool settle_streamless_destinations();
  // The delay before the next ping: the interval less floor(draw * floor(interval / 5) / (2^32 - 1))
  // nanoseconds, so 80 % (draw 2^32 - 1) to 100 % (draw 0) of it.
  static util::Duration keepalive_delay(util::Duration interval, uint32_t draw);

  // --- Dialog next hops and forgetting (dialog_next_hop.cpp) ---
  // Raises ResolveNeeded unless the dialog's first route (or remote target)
  // is the literal address and port it already sends to.
  void resolve_next_hop(DialogHandle handle);
  // resolve_next_hop when the remote target differs from `previous_target`
  // (the target as it was, a copy that shares its text).
  void refresh_next_hop(DialogHandle handle, const sip::SipUri& previous_target);
  // Removes a dialog (its slot, index entry, place in its set and InviteTable
  // entries), records "dialog.destroyed" and queues DialogTerminated.
  void forget_dialog(DialogHandle handle, DialogEnd reason);
  void forget_ended_dialogs_of_set(transaction::SlotHandle set, DialogEnd reason);
  // The dialog of this end's 101-299 answer with `local_tag` to a received
  // request: the known one (confirmed by a 2xx), else a new one owned by its
  // slot with the source as next hop; none when the request makes no dialog
  // (server_dialogs.cpp).
  std::optional<DialogHandle> establish_server_dialog(const sip::RawMessage& request, std::string_view local_tag,
                                                      uint16_t status, const RequestTarget& source);
  // After `failed` (the dialog's next hop) failed: the next alternative
  // address that has a transport of the same protocol becomes the next hop.
  void target_uses_flow(DialogHandle handle, const RequestTarget& failed);
  // The application's answer to ResolveNeeded: the first address a bound
  // transport of the protocol (absent: the next hop's) serves becomes the
  // dialog's next hop, the addresses after it its alternatives. Nothing
  // changes for a dialog without a next hop, an empty list, or a list no
  // transport serves (dialog_resolved.cpp).
  void resolved(DialogHandle handle, std::span<const util::SocketAddress> addresses,
                std::optional<sip::TransportProtocol> protocol);
  // --- Challenges (challenges.cpp) ---
  // For a 401 or 407 ending a client transaction: reads its challenges into
  // the cache of the request's To URI and destination and, when one can be
  // answered and the chain has answered fewer than three, queues
  // TokenChallenged and Challenged events and keeps the request pending.
  void answer_challenge(TransactionId transaction, const sip::RawMessage& response, const sip::RawMessage& request,
                        const RequestTarget& target);
  // Resends the challenged request as a new client transaction: new CSeq
  // (from the dialog when it has one), new branch, the credential fields of
  // its target. The pending challenge is used up, except when the request
  // has to wait for a stream transport (Send with NeedsStreamTransport).
  std::expected<TransactionId, AnswerError> send_with_credentials(TransactionId transaction,
                                                                  const auth::Credentials& credentials,
                                                                  util::Instant now);
  // Marks the pending challenge's realms declined for its target; false
  // when there was no pending challenge.
  bool decline_challenge(TransactionId transaction);
  std::optional<ChallengeInfo> challenge_info(TransactionId transaction) const;
  // The Bearer challenge the application has to supply a (new) token for.
  std::optional<auth::BearerChallenge> token_challenge(TransactionId transaction,
                                                       const auth::Credentials* credentials) const;
  AuthState& auth_state() { return auth_state_; }
  const auth::ChallengeCache& challenge_cache() const { return challenge_cache_; }
  // The pinned certificate verdict; reads no endpoint state.
  static auth::PinCheck check_certificate(const auth::CertificatePin& pin, std::span<const uint8_t> der,
                                          uint64_t now_seconds) {
    return auth::check_certificate(pin, der, now_seconds);
  }

  // --- Dialog operations: sending (dialog_send.cpp) ---
  // A dialog-creating INVITE: refused with LimitReached at max_dialogs, else
  // prepared, started under an INVITE client transaction with its early
  // dialog set, and sent. Dialogs come later from its responses.
  std::expected<TransactionId, SendError> send_invite(const sip::OutgoingRequest& request, util::Instant now) {
    return send_invite_with(request, nullptr, now);
  }
  std::expected<TransactionId, SendError> send_invite_with(const sip::OutgoingRequest& request,
                                                           const auth::Credentials* credentials, util::Instant now);
  // A request outside any dialog under a non-INVITE client transaction.
  std::expected<TransactionId, SendError> send_out_of_dialog(const sip::OutgoingRequest& request, util::Instant now) {
    return send_out_of_dialog_with(request, nullptr, now);
  }
  std::expected<TransactionId, SendError> send_out_of_dialog_with(const sip::OutgoingRequest& request,
                                                                  const auth::Credentials* credentials,
                                                                  util::Instant now);
  // A request inside the dialog under a non-INVITE client transaction bound
  // to the dialog (its responses refresh or end it).
  std::expected<TransactionId, SendError> send_in_dialog(DialogHandle dialog, const sip::DialogRequest& request,
                                                         util::Instant now);
  // A BYE; once it is sent the dialog ends at once (LocalBye).
  std::expected<TransactionId, SendError> send_bye(DialogHandle dialog, const sip::DialogRequest& request,
                                                   util::Instant now);
  // A re-INVITE: needs a Contact; refused while an INVITE of either end is
  // under way in the dialog.
  std::expected<TransactionId, SendError> send_reinvite(DialogHandle dialog, const sip::DialogRequest& request,
                                                        util::Instant now);
  // The ACK of the 2xx that confirmed a dialog this end's INVITE made; a
  // body goes as application/sdp. Sent again for each retransmitted 2xx.
  std::expected<void, dialog::AckError> acknowledge(DialogHandle dialog, const sip::SharedBytes& body,
                                                    util::Instant now);
  // The ACK of the 2xx of a re-INVITE this end sent.
  std::expected<void, dialog::AckError> acknowledge_reinvite(const TransactionId& invite, const sip::SharedBytes& body,
                                                             util::Instant now);
  // Dialog slots, incoming INVITEs that may still make a dialog and the
  // reservations of INVITEs sent.
  uint64_t dialog_occupancy() const;

  // --- Dialog operations: answering and ending (dialog_answer.cpp) ---
  // Answers an INVITE. A 101-299 makes or confirms the UAS dialog once the
  // transaction took the response; a 300-699 ends the early dialog an
  // earlier 1xx made. Gives the dialog of a 101-299.
  std::expected<std::optional<DialogHandle>, dialog::RespondError> respond_invite(const TransactionId& transaction,
                                                                                 const sip::ResponseBuilder& builder,
                                                                                 util::Instant now);
  std::expected<void, dialog::RespondError> respond_non_invite(const TransactionId& transaction,
                                                               const sip::ResponseBuilder& builder, util::Instant now);
  // The subscriber's dialog a first NOTIFY makes; with a floor (not 0) the
  // dialog's next request carries a CSeq above it. Sends nothing.
  std::optional<DialogHandle> accept_subscription(const TransactionId& notify, std::optional<uint32_t> cseq_floor);
  // The dialog of the implicit subscription of a REFER outside any dialog.
  std::optional<DialogHandle> accept_refer(const TransactionId& refer);
  // Ends a dialog without sending anything (Closed).
  void drop_dialog(DialogHandle dialog);

  // --- CANCEL (cancel.cpp) ---
  // Cancels an INVITE this end sent: in Calling the CANCEL waits for the
  // first provisional response; in Proceeding it goes now; later TooLate.
  std::expected<void, CancelError> cancel(SlotHandle invite, util::Instant now);
  // The same with a Reason value; the first reason given for an INVITE
  // stays. A reason with control characters is refused (Build).
  std::expected<void, CancelError> cancel_with_reason(SlotHandle invite, std::string_view reason, util::Instant now);
  // Builds, starts and sends the CANCEL of an INVITE; nothing when one is in flight.
  std::expected<void, CancelError> build_cancel(SlotHandle invite, util::Instant now);

  // --- Reliable provisional responses (prack.cpp) ---
  // Sends a 101-199 reliably: Require 100rel and an RSeq, resent from T1
  // doubling until a PRACK comes, the INVITE answered 500 after 64 x T1.
  std::expected<ProvisionalHandle, dialog::RespondError> send_reliable_provisional(SlotHandle invite,
                                                                                   const sip::ResponseBuilder& builder,
                                                                                   util::Instant now);
  // Answers a PRACK; a non-2xx makes its provisional unacknowledged again.
  std::expected<void, dialog::RespondError> respond_prack(SlotHandle prack, ProvisionalHandle provisional,
                                                          const sip::ResponseBuilder& builder, util::Instant now);
  // Sends the PRACK of a reliable provisional this end received.
  std::expected<TransactionId, PrackError> send_prack(ProvisionalHandle provisional, const sip::SharedBytes& body,
                                                      util::Instant now);
  // A reliable 1xx to an INVITE in RSeq order queues ReliableProvisional.
  void on_reliable_provisional(SlotHandle invite, DialogHandle dialog, const sip::RawMessage& response,
                               const RequestTarget& target);
  // The RSeq check and the record of a reliable 1xx received in a dialog.
  std::optional<ProvisionalHandle> track_reliable_provisional(DialogHandle dialog, const sip::RawMessage& response,
                                                              const RequestTarget& target);
  void arm_provisional_timer(SlotHandle record, util::Instant now);
  // Removes a record and its timer.
  void retire_provisional(SlotHandle record);
  // Stops the resends of every reliable provisional of an INVITE server transaction.
  void retire_provisionals(SlotHandle invite);
  const ReliableProvisionals& reliable_provisionals() const { return provisionals_; }

  // --- Failover (failover.cpp) ---
  struct FailoverInfo {
    util::SocketAddress destination;
    TransportId transport = 0;
    bool register_request = false;
    bool invite = false;
  };
  static constexpr size_t kFailoverEntries = 32;
  // Keeps a failed out-of-dialog request for a resend to the next target.
  void failover(const TransactionId& transaction, const sip::RawMessage& request, const RequestTarget& target);
  // failover for a client transaction that still exists.
  void remember_failed_client(const TransactionId& transaction);
  // Sends the kept request again to `destination`: new branch, same CSeq.
  std::expected<TransactionId, SendError> fail_over(const TransactionId& transaction,
                                                    const util::SocketAddress& destination, util::Instant now);
  bool drop_failover(const TransactionId& transaction);
  std::optional<FailoverInfo> failover_info(const TransactionId& transaction) const;

  // --- Counters ---
  uint64_t requests_retransmitted() const { return requests_retransmitted_; }
  uint64_t responses_retransmitted() const { return responses_retransmitted_; }
  uint64_t transactions_timed_out() const { return transactions_timed_out_; }
  uint64_t requests_refused_at_limit() const { return requests_refused_at_limit_; }
  // Responses meant for this end that answer no live client transaction.
  uint64_t responses_unmatched() const { return responses_unmatched_; }
  // Bare CRs and LFs between stream messages dropped under strict line endings.
  uint64_t stray_line_endings_dropped() const { return stray_line_endings_dropped_; }

 private:
  Endpoint(const EndpointConfig& config, std::span<const uint8_t, kEntropySize> entropy);

  void bind_transport(const input::Bound& bound);
  void flow_died(TransportId transport);
  void arm_keepalives();
  std::optional<TimerKey> schedule_keepalive(TransportId transport);
  void keepalive_fired(TransportId transport);
  void pong_wait_fired(TransportId transport);
  void fire_queue_entry(const TimerEntry& entry);
  void invite_client_timer(const TransactionId& id);
  void non_invite_client_timer(const TransactionId& id);
  // The failure of a client transaction ended by its dead transport.
  void fail_client_on_transport(const TransactionId& id);
  std::expected<void, InputError> receive_datagram(const input::Datagram& datagram);
  std::expected<void, InputError> receive_stream(const input::Stream& stream);
  // A received message to its handling, with the address a request's
  // responses go to.
  void dispatch(sip::RawMessage message, TransportId transport, const util::SocketAddress& from,
                std::optional<util::SocketAddress> to, sip::TransportProtocol protocol);
  // Request handling (request_handling.cpp).
  void absorb_retransmission(const TransactionId& id, const sip::RawMessage& request, util::Instant now);
  // `key`: the request's server key, worked out once as it arrived (moved
  // into the transaction it starts); `hashes`: its hashes, worked out with it.
  void handle_cancel(const sip::RawMessage& cancel, transaction::KeyOrError&& key,
                     const transaction::ServerKeyHashes& hashes, const RequestTarget& target, util::Instant now);
  void handle_invite(const sip::RawMessage& invite, transaction::KeyOrError&& key,
                     const transaction::ServerKeyHashes& hashes, const RequestTarget& target, util::Instant now);
  // `dialog`: the dialog the request names, as admission found it.
  void handle_non_invite(const sip::RawMessage& request, transaction::KeyOrError&& key,
                         const transaction::ServerKeyHashes& hashes, const sip::Method& method,
                         const RequestTarget& target, std::optional<DialogHandle> dialog, util::Instant now);
  std::optional<TransactionId> start_invite_server(const sip::RawMessage& invite, transaction::KeyOrError&& key,
                                                   const transaction::ServerKeyHashes& hashes,
                                                   const RequestTarget& target);
  void ack_to_dialog(const sip::RawMessage& ack);
  bool check_in_dialog_request(DialogHandle dialog, const TransactionId& id, const sip::RawMessage& request,
                               util::Instant now);
  bool update_glare(DialogHandle dialog, const TransactionId& id, util::Instant now);
  void end_cancelled_dialog(SlotHandle invite, std::optional<DialogHandle> dialog);
  std::optional<DialogHandle> find_dialog(const sip::RawMessage& request) const;
  // The retirement steps of a server transaction: its early dialog, its
  // answer deadline, its count in its dialog, its merged-request entry.
  void release_server_transaction(const TransactionId& id);
  // A decision about a received request on the stack's record: its method and the peer's address.
  void record_request_decision(diag::DecisionReason reason, const sip::RawMessage& request,
                               const RequestTarget& target);
  // A response built from the request alone, with a fresh To tag, queued
  // without a transaction.
  void answer_statelessly(const sip::RawMessage& request, const RequestTarget& target, uint16_t status,
                          std::optional<std::string_view> reason, std::optional<std::string_view> retry_after);

  void handle_invite_response(const sip::RawMessage& response, const TransactionId& id, util::Instant now);
  // A response to a request sent in a dialog: target refresh, or the end of the dialog (Gone).
  void apply_to_dialog(const TransactionId& id, const sip::RawMessage& response);
  // A PRACK's match against the reliable provisionals of its dialog: IncomingPrack or 481.
  void match_prack(SlotHandle prack, std::optional<DialogHandle> dialog, const sip::RawMessage& request,
                   util::Instant now);
  void provisional_resend_due(SlotHandle record);
  // The sending of a reliable 1xx once checked, from the RSeq on (prack.cpp).
  std::expected<ProvisionalHandle, dialog::RespondError> send_checked_provisional(
      SlotHandle invite, const sip::ResponseBuilder& builder, uint32_t cseq, std::string cseq_method, util::Instant now);
  void reinvite_response(const sip::RawMessage& response, const TransactionId& id, uint16_t status,
                         const RequestTarget& target);
  void dialog_creating_response(const sip::RawMessage& response, const TransactionId& id, uint16_t status,
                                const RequestTarget& target);
  // Sends a stored 2xx ACK again for a retransmitted 2xx.
  void resend_ack(const sip::RawMessage& ack, const RequestTarget& target);
  void reject_malformed(std::string_view bytes, const sip::FramingError& error, const util::SocketAddress& from,
                        std::optional<util::SocketAddress> to, TransportId transport,
                        sip::TransportProtocol protocol);
  // The steps of send_with_credentials before and after the send path (challenges.cpp).
  std::expected<CredentialResend, AnswerError> prepare_credential_resend(TransactionId transaction,
                                                                         const auth::Credentials& credentials);
  std::expected<sip::RawMessage, SendError> write_credential_resend(const CredentialResend& resend,
                                                                   const RequestTarget& target);
  // "request.refused.unreadable" for an answered head, else "message.dropped.unreadable".
  void record_unreadable(const sip::RawMessage* head, std::optional<uint64_t> length, const sip::FramingError& error,
                         const util::SocketAddress& from, sip::TransportProtocol protocol);

  EndpointConfig config_;
  TransmitQueue transmits_;
  std::deque<EndpointEvent> events_;
  TimerQueue timer_queue_;
  std::map<TransportId, Transport> transports_;
  SeededRng rng_;
  SeededRng reseed_rng_;
  std::optional<util::Instant> now_;
  std::optional<std::deque<CapturedMessage>> trace_;
  TransactionDialogs transaction_dialogs_;
  uint64_t requests_retransmitted_ = 0;
  uint64_t responses_retransmitted_ = 0;
  uint64_t transactions_timed_out_ = 0;
  uint64_t requests_refused_at_limit_ = 0;
  uint64_t responses_unmatched_ = 0;
  uint64_t stray_line_endings_dropped_ = 0;
  std::vector<sip::HeaderField> scratch_;
  std::vector<TransactionId> due_;
  std::map<TransportId, util::Duration> keepalive_intervals_;
  transaction::TransactionTables transactions_;
  // INVITE client transactions whose CANCEL was sent, as index << 32 | generation.
  std::unordered_set<uint64_t> cancelled_invites_;
  PendingRequests pending_requests_;
  dialog::DialogTable dialogs_;
  ServerRequests server_requests_;
  diag::DiagnosticStore diagnostics_{config_.diagnostic_records, config_.diagnostic_decisions};
  dialog::InviteTable invite_table_;
  StreamDestinations stream_destinations_;
  auth::ChallengeCache challenge_cache_;
  AuthState auth_state_;
  ReliableProvisionals provisionals_;
  // The Reason value of each INVITE's CANCEL, by index << 32 | generation.
  std::unordered_map<uint64_t, std::string> cancel_reasons_;
  struct FailoverEntry {
    sip::RawMessage request;
    TransactionId transaction;
    RequestTarget target;
  };
  std::deque<FailoverEntry> failovers_;
};

}  // namespace tavrin::endpoint
