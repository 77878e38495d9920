// CallTable: the agent's calls by number, the out-of-dialog referrals that
// share their counter, and every map that leads to a call: its INVITE
// client and server transactions, its dialogs, the requests it sent, the
// calls linked to it, its reliable provisional response, its digits, its
// session changes, its certificate wait, the REFERs it received and its
// arrival for announcements. Inserting a call and erasing it keep all of
// them consistent here: an erase removes every entry that names the call.
//
// The table also keeps two indexes over fields of the records, so that no
// event has to walk every call: the calls by the INVITE client transaction
// they hold (the forks of one INVITE) and the calls by the dialog they hold.
// Those fields change only through set_invite_client, bind_dialog and
// unbind_dialog. The holders of each placed call (the calls and referrals
// whose transfer subscription reports on it) are kept as a superset that is
// checked against the records when read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/dialog/dialog_handle.hpp"
#include "core/endpoint/provisional_handle.hpp"
#include "core/sip/method.hpp"
#include "core/sip/raw_message.hpp"
#include "core/transaction/transaction_id.hpp"
#include "ua/agent_event.hpp"
#include "ua/call.hpp"
#include "ua/call_arrivals.hpp"
#include "ua/incoming_call_verification.hpp"
#include "ua/info_dtmf.hpp"
#include "ua/recycling_map.hpp"
#include "ua/transfer_referral.hpp"

namespace tavrin::ua {

// A request a call sent (BYE, CANCEL, INFO, REFER, NOTIFY, PRACK).
struct CallRequest {
  CallId call = 0;
  sip::Method method = sip::Method::Bye;
};

// A session change whose request was answered 401 or 407.
struct ChallengedChange {
  CallId call = 0;
  sip::StatusCode status;
  sip::RawMessage response;
  // The resend with credentials waits for a stream transport.
  bool waiting_for_stream = false;
};

class CallTable {
 public:
  // The counter starts at `first_number`.
  explicit CallTable(CallId first_number = 0) : next_number_(first_number) {}

  // --- Records and the counter ---
  // The next number of the counter, shared by calls and referrals; it wraps at 2^32.
  CallId take_number() { return next_number_++; }
  // Where the counter goes on (a test reaches the wrap with it).
  void set_next_number(CallId next) { next_number_ = next; }
  // Stores the call under the next number that no call or referral holds
  // (after the counter wrapped, the numbers still held are passed over) and
  // indexes its INVITE client and server transactions, dialog and links.
  CallId insert(Call call);
  // A fresh record to fill in place before insert_draft stores it; no call
  // number is taken yet. A draft not inserted is reset by the next draft().
  Call& draft();
  // Stores the record draft() handed out as insert does.
  CallId insert_draft();
  const Call* find(CallId id) const;
  Call* find(CallId id);
  bool contains(CallId id) const { return calls_.contains(id); }
  size_t size() const { return calls_.size(); }
  // Every call number, ascending.
  std::vector<CallId> handles() const;
  // The lowest `limit` call numbers, ascending (what a bounded listing
  // shows, without taking every number).
  std::vector<CallId> first_handles(size_t limit) const;
  // Removes the call and every entry that names it. The INVITE client
  // transaction mapped to it passes to the lowest other call holding the
  // same transaction (a fork), if any; with the last of them goes the
  // INVITE's challenge. Nothing for an unknown call.
  void erase(CallId id);

  // --- INVITE transactions and dialogs ---
  // The INVITE client transaction the call holds (indexed by fork).
  void set_invite_client(CallId id, transaction::SlotHandle invite);
  // The calls holding the INVITE client transaction, ascending.
  std::vector<CallId> calls_of_invite(transaction::SlotHandle invite) const;
  // Some call other than `id` holds the INVITE client transaction.
  bool has_other_fork(transaction::SlotHandle invite, CallId id) const;
  // The call an INVITE client transaction leads to (one of its forks).
  void map_invite_client(transaction::SlotHandle invite, CallId id);
  std::optional<CallId> call_of_invite_client(transaction::SlotHandle invite) const;
  // Drops the transaction's entry when it leads to the call.
  void unmap_invite_client(transaction::SlotHandle invite, CallId id);
  void map_invite_server(transaction::SlotHandle invite, CallId id);
  std::optional<CallId> call_of_invite_server(transaction::SlotHandle invite) const;
  void unmap_invite_server(transaction::SlotHandle invite);
  // The call holds the dialog and the dialog leads to the call.
  void bind_dialog(CallId id, dialog::DialogHandle dialog);
  // The call lets its dialog go, and the dialog no longer leads to it.
  void unbind_dialog(CallId id);
  // The dialog leads to the call (kept until the call ends).
  void map_dialog(dialog::DialogHandle dialog, CallId id);
  std::optional<CallId> call_of_dialog(dialog::DialogHandle dialog) const;
  // The calls holding the dialog, ascending.
  std::vector<CallId> calls_holding_dialog(dialog::DialogHandle dialog) const;

  // --- Requests the calls sent, and their links ---
  void track_request(CallId id, const transaction::TransactionId& transaction, sip::Method method);
  void untrack_request(CallId id, const transaction::TransactionId& transaction);
  std::optional<CallRequest> request(const transaction::TransactionId& transaction) const;
  // `from` holds a consultation or consulting-for link to `target`.
  void note_link(CallId target, CallId from);
  // The calls that were given a link to the call (some maybe since
  // unlinked), which the call no longer keeps.
  std::vector<CallId> take_links(CallId target);
  // The calls that were given a link to the call (some maybe since unlinked).
  std::vector<CallId> links(CallId target) const;
  // The call or referral `holder` reports on the call `placed`.
  void note_placed_call(CallId holder, CallId placed);
  // The calls and referrals whose transfer reports on `placed`, ascending.
  std::vector<CallId> holders_of_placed(CallId placed) const;

  // --- Reliable provisional responses ---
  void map_provisional(const endpoint::ProvisionalHandle& handle, CallId id);
  void unmap_provisional(const endpoint::ProvisionalHandle& handle);
  std::optional<CallId> call_of_provisional(const endpoint::ProvisionalHandle& handle) const;

  // --- Answered and challenged INVITEs (by transaction) ---
  const AnsweredInvite* answered_invite(transaction::SlotHandle invite) const;
  void note_answered_invite(transaction::SlotHandle invite, AnsweredInvite answer);
  // Keeps an earlier answer of the INVITE.
  void note_first_answer(transaction::SlotHandle invite, AnsweredInvite answer);
  void forget_answered_invite(transaction::SlotHandle invite) { answered_invites_.erase(invite); }
  void note_challenged_invite(transaction::SlotHandle invite, ChallengedInvite challenge);
  ChallengedInvite* challenged_invite(transaction::SlotHandle invite);
  // Takes the record out; none when the INVITE holds none.
  std::optional<ChallengedInvite> take_challenged_invite(transaction::SlotHandle invite);
  // The challenged INVITEs whose resend waits for a stream (or the others).
  std::vector<transaction::SlotHandle> challenged_invites(bool waiting_for_stream) const;
  bool any_invite_waiting() const;
  bool any_challenged_invite() const { return !challenged_invites_.empty(); }

  // --- Digits sent by INFO ---
  std::deque<QueuedDigit>* digits(CallId id);
  // Starts the call's queue; false when the call has one.
  bool start_digits(CallId id, std::deque<QueuedDigit> digits);
  void drop_digits(CallId id) { dtmf_queues_.erase(id); }
  void note_digit_in_flight(const transaction::TransactionId& transaction, char key);
  // The key of a digit's INFO, taken out of the table.
  std::optional<char> take_digit_in_flight(const transaction::TransactionId& transaction);

  // --- Session changes ---
  void track_session_change(const transaction::TransactionId& transaction, CallId id);
  void untrack_session_change(const transaction::TransactionId& transaction);
  std::optional<CallId> call_of_session_change(const transaction::TransactionId& transaction) const;
  void note_challenged_change(const transaction::TransactionId& transaction, ChallengedChange change);
  ChallengedChange* challenged_change(const transaction::TransactionId& transaction);
  void forget_challenged_change(const transaction::TransactionId& transaction);
  // Takes out the challenged changes whose resend does not wait for a stream.
  std::vector<std::pair<transaction::TransactionId, ChallengedChange>> take_unanswered_changes();
  // The challenged changes whose resend waits for a stream, by call.
  std::vector<std::pair<transaction::TransactionId, CallId>> waiting_changes() const;
  bool any_change_waiting() const;
  bool any_challenged_change() const { return !challenged_changes_.empty(); }
  bool any_session_change() const { return !session_changes_.empty() || !challenged_changes_.empty(); }
  // The hold wish waiting for the call's running change.
  void set_waiting_hold(CallId id, bool wanted) { waiting_holds_.insert_or_assign(id, wanted); }
  bool drop_waiting_hold(CallId id) { return waiting_holds_.erase(id) > 0; }
  bool hold_waiting(CallId id) const { return waiting_holds_.contains(id); }
  bool any_waiting_hold() const { return !waiting_holds_.empty(); }
  // The waiting hold wishes, by call.
  std::vector<std::pair<CallId, bool>> waiting_holds() const;
  // Drops the call's session changes and hold wish.
  void forget_session_changes(CallId id);

  // --- Certificate waits ---
  void add_certificate_wait(CallId id, CertificateWait wait) { certificate_waits_.insert_or_assign(id, std::move(wait)); }
  const CertificateWait* certificate_wait(CallId id) const;
  std::optional<CertificateWait> take_certificate_wait(CallId id);
  size_t certificate_waits() const { return certificate_waits_.size(); }

  // --- Referrals, under numbers of the same counter ---
  CallId insert_referral(Referral referral);
  Referral* find_referral(CallId handle);
  const Referral* find_referral(CallId handle) const;
  void erase_referral(CallId handle);
  size_t referrals() const { return referrals_.size(); }
  // The referral whose subscription runs in the dialog (the highest number).
  std::optional<CallId> referral_of_dialog(dialog::DialogHandle dialog) const;
  // The call or referral a received REFER's server transaction belongs to.
  void note_received_refer(const transaction::TransactionId& transaction, CallId handle);
  std::optional<CallId> take_received_refer(const transaction::TransactionId& transaction);

  // --- Arrivals and calls not yet paired with announcements ---
  CallArrivals& arrivals() { return arrivals_; }
  const CallArrivals& arrivals() const { return arrivals_; }
  void note_unpaired(CallId id) { unpaired_.push_back(id); }
  // The calls queued since the last take, in order.
  std::vector<CallId> take_unpaired() { return std::exchange(unpaired_, {}); }
  bool any_unpaired() const { return !unpaired_.empty(); }
  // The calls queued since the last take or clear, in order; clear_unpaired
  // empties the queue and keeps its storage.
  std::span<const CallId> unpaired() const { return unpaired_; }
  void clear_unpaired() { unpaired_.clear(); }

  // Every index entry names a live record, every indexed field of a record
  // is indexed, the INVITE transactions, dialog and session change in flight
  // of each call lead back to it, every challenged INVITE and arrival
  // belongs to a live call, and the referrals stay within their limit.
  std::expected<void, std::string> check() const;

 private:
  using ProvisionalKey = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>;
  static ProvisionalKey provisional_key(const endpoint::ProvisionalHandle& handle);
  // Keys per call, so that a call's end finds its entries without a walk.
  template <class Key>
  using PerCall = RecyclingMap<std::unordered_map<CallId, std::vector<Key>>>;
  template <class Key>
  static void add_key(PerCall<Key>& per_call, CallId id, const Key& key);
  template <class Key>
  static void remove_key(PerCall<Key>& per_call, CallId id, const Key& key);
  // Hands each of the call's keys to `visit` (which leaves per_call alone),
  // then drops them.
  template <class Key, class Visit>
  static void drain_keys(PerCall<Key>& per_call, CallId id, Visit visit);
  void index_fields(CallId id, const Call& call);
  // The spare node, made when there is none; its record is as new.
  std::unordered_map<CallId, Call>::node_type& spare_node();
  // The next number of the counter that no call or referral holds.
  CallId take_free_number();
  void forget_holder(CallId holder);

  std::unordered_map<CallId, Call> calls_;
  // The node of the call erased last, emptied, for the next insert: a Call is
  // large, and reusing its node spares the allocator a large block per call.
  std::unordered_map<CallId, Call>::node_type spare_call_;
  // Makes spare nodes: a node is taken out of it as soon as it is made.
  std::unordered_map<CallId, Call> node_maker_;
  // The spare record was handed out by draft() and not inserted.
  bool draft_out_ = false;
  // The call numbers in order, for a bounded listing; the node of the
  // number erased last is kept for the next insert.
  std::set<CallId> ordered_;
  std::set<CallId>::node_type spare_number_;
  CallId next_number_ = 0;
  // INVITE transactions and dialogs that lead to calls.
  RecyclingMap<std::unordered_map<transaction::SlotHandle, CallId, SlotHandleHash>> invite_client_calls_;
  RecyclingMap<std::unordered_map<transaction::SlotHandle, CallId, SlotHandleHash>> invite_server_calls_;
  RecyclingMap<std::unordered_map<dialog::DialogHandle, CallId, DialogHandleHash>> dialog_calls_;
  PerCall<dialog::DialogHandle> dialogs_of_call_;
  // The calls by the INVITE client transaction and the dialog they hold.
  RecyclingMap<std::unordered_map<transaction::SlotHandle, std::vector<CallId>, SlotHandleHash>> forks_;
  RecyclingMap<std::unordered_map<dialog::DialogHandle, std::vector<CallId>, DialogHandleHash>> holding_dialog_;
  // Requests calls sent, by client transaction.
  RecyclingMap<std::unordered_map<transaction::TransactionId, CallRequest, transaction::TransactionIdHash>>
      call_requests_;
  PerCall<transaction::TransactionId> requests_of_call_;
  // The calls given a consultation or consulting-for link to each call.
  std::unordered_map<CallId, std::vector<CallId>> linked_calls_;
  PerCall<CallId> links_from_;
  // The call each call or referral reports on, and back.
  std::unordered_map<CallId, CallId> placed_of_holder_;
  std::unordered_map<CallId, std::vector<CallId>> holders_of_placed_;
  std::map<ProvisionalKey, CallId> provisional_calls_;
  PerCall<ProvisionalKey> provisionals_of_call_;
  RecyclingMap<std::unordered_map<transaction::SlotHandle, AnsweredInvite, SlotHandleHash>> answered_invites_;
  std::unordered_map<transaction::SlotHandle, ChallengedInvite, SlotHandleHash> challenged_invites_;
  std::unordered_map<CallId, std::deque<QueuedDigit>> dtmf_queues_;
  std::unordered_map<transaction::TransactionId, char, transaction::TransactionIdHash> dtmf_in_flight_;
  RecyclingMap<std::unordered_map<transaction::TransactionId, CallId, transaction::TransactionIdHash>> session_changes_;
  std::unordered_map<transaction::TransactionId, ChallengedChange, transaction::TransactionIdHash>
      challenged_changes_;
  PerCall<transaction::TransactionId> changes_of_call_;
  std::map<CallId, bool> waiting_holds_;
  std::map<CallId, CertificateWait> certificate_waits_;
  std::map<CallId, Referral> referrals_;
  std::unordered_map<transaction::TransactionId, CallId, transaction::TransactionIdHash> received_refers_;
  PerCall<transaction::TransactionId> refers_of_handle_;
  CallArrivals arrivals_;
  std::vector<CallId> unpaired_;
};

}  // namespace tavrin::ua
