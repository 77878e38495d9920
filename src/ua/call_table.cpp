#include "ua/call_table.hpp"

#include <algorithm>
#include <memory>
#include <type_traits>

namespace tavrin::ua {

namespace {

using transaction::SlotHandle;
using transaction::TransactionId;

template <class Map, class Key>
std::optional<CallId> look_up(const Map& map, const Key& key) {
  auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

// Adds the call to an ascending list once.
void add_sorted(std::vector<CallId>& list, CallId id) {
  auto at = std::lower_bound(list.begin(), list.end(), id);
  if (at == list.end() || *at != id) list.insert(at, id);
}

template <class Map, class Key>
void remove_from_list(Map& map, const Key& key, CallId id) {
  // Most of these lists are empty for a plain call: no key to hash.
  if (map.empty()) return;
  auto found = map.find(key);
  if (found == map.end()) return;
  std::erase(found->second, id);
  if (found->second.empty()) map.erase(found);
}

std::string text_of(CallId id) { return std::to_string(id); }

std::unexpected<std::string> broken(std::string what, CallId id) {
  return std::unexpected("call table: " + std::move(what) + " " + text_of(id));
}

}  // namespace

template <class Key>
void CallTable::add_key(PerCall<Key>& per_call, CallId id, const Key& key) {
  std::vector<Key>& keys = per_call[id];
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

template <class Key>
void CallTable::remove_key(PerCall<Key>& per_call, CallId id, const Key& key) {
  auto found = per_call.find(id);
  if (found == per_call.end()) return;
  std::erase(found->second, key);
  if (found->second.empty()) per_call.erase(found);
}

template <class Key, class Visit>
void CallTable::drain_keys(PerCall<Key>& per_call, CallId id, Visit visit) {
  if (per_call.empty()) return;
  auto found = per_call.find(id);
  if (found == per_call.end()) return;
  for (const Key& key : found->second) visit(key);
  // The emptied list stays with its node for the next call's keys.
  per_call.erase(found);
}

CallTable::ProvisionalKey CallTable::provisional_key(const endpoint::ProvisionalHandle& handle) {
  return {handle.dialog.index, handle.dialog.generation, handle.index, handle.generation, handle.rseq};
}

// --- Records ---

void CallTable::index_fields(CallId id, const Call& call) {
  if (spare_number_.empty()) {
    ordered_.insert(ordered_.end(), id);
  } else {
    spare_number_.value() = id;
    ordered_.insert(ordered_.end(), std::move(spare_number_));
  }
  if (call.invite_client) add_sorted(forks_[*call.invite_client], id);
  if (call.invite_server) map_invite_server(*call.invite_server, id);
  if (call.dialog) {
    add_sorted(holding_dialog_[*call.dialog], id);
    map_dialog(*call.dialog, id);
  }
  if (call.consultation) note_link(*call.consultation, id);
  if (call.consulting_for) note_link(*call.consulting_for, id);
}

CallId CallTable::take_free_number() {
  // Fewer than 2^32 numbers are ever held, so a free one comes; the walk is
  // as long as the run of held numbers the counter wrapped onto.
  CallId id = take_number();
  while (calls_.contains(id) || referrals_.contains(id)) id = take_number();
  return id;
}

namespace {

// Puts a new record in place of the old one without a temporary record or a
// move of every field.
void renew(Call& record) noexcept {
  static_assert(std::is_nothrow_default_constructible_v<Call>);
  std::destroy_at(&record);
  std::construct_at(&record);
}

}  // namespace

std::unordered_map<CallId, Call>::node_type& CallTable::spare_node() {
  if (spare_call_.empty()) {
    node_maker_.try_emplace(0);
    spare_call_ = node_maker_.extract(node_maker_.begin());
  }
  return spare_call_;
}

Call& CallTable::draft() {
  auto& node = spare_node();
  if (draft_out_) renew(node.mapped());
  draft_out_ = true;
  return node.mapped();
}

CallId CallTable::insert_draft() {
  const CallId id = take_free_number();
  auto& node = spare_node();
  draft_out_ = false;
  node.key() = id;
  const Call& stored = calls_.insert(std::move(node)).position->second;
  index_fields(id, stored);
  return id;
}

CallId CallTable::insert(Call call) {
  const CallId id = take_free_number();
  const Call* stored = nullptr;
  // A draft handed out keeps the spare node.
  if (!spare_call_.empty() && !draft_out_) {
    spare_call_.key() = id;
    spare_call_.mapped() = std::move(call);
    stored = &calls_.insert(std::move(spare_call_)).position->second;
  } else {
    stored = &calls_.emplace(id, std::move(call)).first->second;
  }
  index_fields(id, *stored);
  return id;
}

const Call* CallTable::find(CallId id) const {
  auto found = calls_.find(id);
  return found == calls_.end() ? nullptr : &found->second;
}

Call* CallTable::find(CallId id) {
  auto found = calls_.find(id);
  return found == calls_.end() ? nullptr : &found->second;
}

std::vector<CallId> CallTable::handles() const { return {ordered_.begin(), ordered_.end()}; }

std::vector<CallId> CallTable::first_handles(size_t limit) const {
  std::vector<CallId> out;
  out.reserve(std::min(limit, ordered_.size()));
  for (auto id = ordered_.begin(); id != ordered_.end() && out.size() < limit; ++id) out.push_back(*id);
  return out;
}

void CallTable::erase(CallId id) {
  auto found = calls_.find(id);
  if (found == calls_.end()) return;
  const Call& ending = found->second;
  if (ending.invite_client) {
    const SlotHandle invite = *ending.invite_client;
    remove_from_list(forks_, invite, id);
    const bool last_fork = !forks_.contains(invite);
    auto mapped = invite_client_calls_.find(invite);
    if (mapped != invite_client_calls_.end() && mapped->second == id) {
      // A fork of the same INVITE takes the transaction over.
      if (!last_fork) {
        mapped->second = forks_.at(invite).front();
      } else {
        invite_client_calls_.erase(mapped);
      }
    }
    // A challenge of the INVITE waits for no call once its last one is gone.
    if (last_fork && !challenged_invites_.empty()) challenged_invites_.erase(invite);
  }
  if (ending.invite_server) {
    auto mapped = invite_server_calls_.find(*ending.invite_server);
    if (mapped != invite_server_calls_.end() && mapped->second == id) invite_server_calls_.erase(mapped);
  }
  if (ending.dialog) remove_from_list(holding_dialog_, *ending.dialog, id);
  drain_keys(dialogs_of_call_, id, [&](const dialog::DialogHandle& dialog) {
    auto entry = dialog_calls_.find(dialog);
    if (entry != dialog_calls_.end() && entry->second == id) dialog_calls_.erase(entry);
  });
  drain_keys(requests_of_call_, id, [&](const TransactionId& transaction) {
    auto tracked = call_requests_.find(transaction);
    if (tracked == call_requests_.end() || tracked->second.call != id) return;
    dtmf_in_flight_.erase(transaction);
    call_requests_.erase(tracked);
  });
  // Links both ways: the calls linked to this one, and the calls it is linked to.
  for (CallId from : take_links(id)) {
    if (from != id) remove_from_list(linked_calls_, from, id);
  }
  drain_keys(links_from_, id, [&](CallId target) { remove_from_list(linked_calls_, target, id); });
  forget_holder(id);
  drain_keys(provisionals_of_call_, id, [&](const ProvisionalKey& key) {
    auto entry = provisional_calls_.find(key);
    if (entry != provisional_calls_.end() && entry->second == id) provisional_calls_.erase(entry);
  });
  if (!dtmf_queues_.empty()) dtmf_queues_.erase(id);
  forget_session_changes(id);
  certificate_waits_.erase(id);
  drain_keys(refers_of_handle_, id, [&](const TransactionId& transaction) {
    auto entry = received_refers_.find(transaction);
    if (entry != received_refers_.end() && entry->second == id) received_refers_.erase(entry);
  });
  arrivals_.forget(id);
  std::erase(unpaired_, id);
  if (auto number = ordered_.find(id); number != ordered_.end()) spare_number_ = ordered_.extract(number);
  auto node = calls_.extract(found);
  // What the ended call held goes now; only the node is kept.
  // A draft handed out keeps the spare node: this one goes with its record.
  if (draft_out_) return;
  renew(node.mapped());
  spare_call_ = std::move(node);
}

// --- INVITE transactions and dialogs ---

void CallTable::set_invite_client(CallId id, SlotHandle invite) {
  Call* held = find(id);
  if (held == nullptr) return;
  if (held->invite_client) remove_from_list(forks_, *held->invite_client, id);
  held->invite_client = invite;
  add_sorted(forks_[invite], id);
}

std::vector<CallId> CallTable::calls_of_invite(SlotHandle invite) const {
  auto found = forks_.find(invite);
  return found == forks_.end() ? std::vector<CallId>{} : found->second;
}

bool CallTable::has_other_fork(SlotHandle invite, CallId id) const {
  auto found = forks_.find(invite);
  if (found == forks_.end()) return false;
  return std::ranges::any_of(found->second, [id](CallId held) { return held != id; });
}

void CallTable::map_invite_client(SlotHandle invite, CallId id) { invite_client_calls_[invite] = id; }

std::optional<CallId> CallTable::call_of_invite_client(SlotHandle invite) const {
  return look_up(invite_client_calls_, invite);
}

void CallTable::unmap_invite_client(SlotHandle invite, CallId id) {
  auto mapped = invite_client_calls_.find(invite);
  if (mapped != invite_client_calls_.end() && mapped->second == id) invite_client_calls_.erase(mapped);
}

void CallTable::map_invite_server(SlotHandle invite, CallId id) { invite_server_calls_[invite] = id; }

std::optional<CallId> CallTable::call_of_invite_server(SlotHandle invite) const {
  return look_up(invite_server_calls_, invite);
}

void CallTable::unmap_invite_server(SlotHandle invite) { invite_server_calls_.erase(invite); }

void CallTable::bind_dialog(CallId id, dialog::DialogHandle dialog) {
  Call* held = find(id);
  if (held == nullptr) return;
  if (held->dialog) remove_from_list(holding_dialog_, *held->dialog, id);
  held->dialog = dialog;
  add_sorted(holding_dialog_[dialog], id);
  map_dialog(dialog, id);
}

void CallTable::unbind_dialog(CallId id) {
  Call* held = find(id);
  if (held == nullptr || !held->dialog) return;
  const dialog::DialogHandle dialog = *held->dialog;
  remove_from_list(holding_dialog_, dialog, id);
  auto mapped = dialog_calls_.find(dialog);
  if (mapped != dialog_calls_.end() && mapped->second == id) dialog_calls_.erase(mapped);
  held->dialog.reset();
}

void CallTable::map_dialog(dialog::DialogHandle dialog, CallId id) {
  dialog_calls_[dialog] = id;
  add_key(dialogs_of_call_, id, dialog);
}

std::optional<CallId> CallTable::call_of_dialog(dialog::DialogHandle dialog) const {
  return look_up(dialog_calls_, dialog);
}

std::vector<CallId> CallTable::calls_holding_dialog(dialog::DialogHandle dialog) const {
  auto found = holding_dialog_.find(dialog);
  return found == holding_dialog_.end() ? std::vector<CallId>{} : found->second;
}

// --- Requests and links ---

void CallTable::track_request(CallId id, const TransactionId& transaction, sip::Method method) {
  call_requests_.insert_or_assign(transaction, CallRequest{id, method});
  add_key(requests_of_call_, id, transaction);
}

void CallTable::untrack_request(CallId id, const TransactionId& transaction) {
  call_requests_.erase(transaction);
  remove_key(requests_of_call_, id, transaction);
}

std::optional<CallRequest> CallTable::request(const TransactionId& transaction) const {
  auto found = call_requests_.find(transaction);
  if (found == call_requests_.end()) return std::nullopt;
  return found->second;
}

void CallTable::note_link(CallId target, CallId from) {
  // A link to or from a gone call is never followed.
  if (!calls_.contains(target) || !calls_.contains(from)) return;
  std::vector<CallId>& linked = linked_calls_[target];
  if (std::find(linked.begin(), linked.end(), from) == linked.end()) linked.push_back(from);
  add_key(links_from_, from, target);
}

std::vector<CallId> CallTable::take_links(CallId target) {
  if (linked_calls_.empty()) return {};
  auto found = linked_calls_.find(target);
  if (found == linked_calls_.end()) return {};
  std::vector<CallId> from = std::move(found->second);
  linked_calls_.erase(found);
  for (CallId other : from) remove_key(links_from_, other, target);
  return from;
}

std::vector<CallId> CallTable::links(CallId target) const {
  auto found = linked_calls_.find(target);
  return found == linked_calls_.end() ? std::vector<CallId>{} : found->second;
}

void CallTable::note_placed_call(CallId holder, CallId placed) {
  forget_holder(holder);
  placed_of_holder_.insert_or_assign(holder, placed);
  add_sorted(holders_of_placed_[placed], holder);
}

void CallTable::forget_holder(CallId holder) {
  if (placed_of_holder_.empty()) return;
  auto found = placed_of_holder_.find(holder);
  if (found == placed_of_holder_.end()) return;
  remove_from_list(holders_of_placed_, found->second, holder);
  placed_of_holder_.erase(found);
}

std::vector<CallId> CallTable::holders_of_placed(CallId placed) const {
  auto found = holders_of_placed_.find(placed);
  return found == holders_of_placed_.end() ? std::vector<CallId>{} : found->second;
}

// --- Reliable provisional responses ---

void CallTable::map_provisional(const endpoint::ProvisionalHandle& handle, CallId id) {
  const ProvisionalKey key = provisional_key(handle);
  if (auto old = provisional_calls_.find(key); old != provisional_calls_.end()) {
    remove_key(provisionals_of_call_, old->second, key);
  }
  provisional_calls_.insert_or_assign(key, id);
  add_key(provisionals_of_call_, id, key);
}

void CallTable::unmap_provisional(const endpoint::ProvisionalHandle& handle) {
  auto found = provisional_calls_.find(provisional_key(handle));
  if (found == provisional_calls_.end()) return;
  remove_key(provisionals_of_call_, found->second, found->first);
  provisional_calls_.erase(found);
}

std::optional<CallId> CallTable::call_of_provisional(const endpoint::ProvisionalHandle& handle) const {
  return look_up(provisional_calls_, provisional_key(handle));
}

// --- Answered and challenged INVITEs ---

const AnsweredInvite* CallTable::answered_invite(SlotHandle invite) const {
  auto found = answered_invites_.find(invite);
  return found == answered_invites_.end() ? nullptr : &found->second;
}

void CallTable::note_answered_invite(SlotHandle invite, AnsweredInvite answer) {
  answered_invites_.insert_or_assign(invite, answer);
}

void CallTable::note_first_answer(SlotHandle invite, AnsweredInvite answer) {
  answered_invites_.try_emplace(invite, answer);
}

void CallTable::note_challenged_invite(SlotHandle invite, ChallengedInvite challenge) {
  challenged_invites_.insert_or_assign(invite, std::move(challenge));
}

ChallengedInvite* CallTable::challenged_invite(SlotHandle invite) {
  auto found = challenged_invites_.find(invite);
  return found == challenged_invites_.end() ? nullptr : &found->second;
}

std::optional<ChallengedInvite> CallTable::take_challenged_invite(SlotHandle invite) {
  auto node = challenged_invites_.extract(invite);
  if (node.empty()) return std::nullopt;
  return std::optional<ChallengedInvite>(std::move(node.mapped()));
}

std::vector<SlotHandle> CallTable::challenged_invites(bool waiting_for_stream) const {
  std::vector<SlotHandle> out;
  for (const auto& [invite, record] : challenged_invites_) {
    if (record.waiting_for_stream == waiting_for_stream) out.push_back(invite);
  }
  std::sort(out.begin(), out.end(), [](const SlotHandle& a, const SlotHandle& b) {
    return a.index != b.index ? a.index < b.index : a.generation < b.generation;
  });
  return out;
}

bool CallTable::any_invite_waiting() const {
  return std::any_of(challenged_invites_.begin(), challenged_invites_.end(),
                     [](const auto& entry) { return entry.second.waiting_for_stream; });
}

// --- Digits ---

std::deque<QueuedDigit>* CallTable::digits(CallId id) {
  auto found = dtmf_queues_.find(id);
  return found == dtmf_queues_.end() ? nullptr : &found->second;
}

bool CallTable::start_digits(CallId id, std::deque<QueuedDigit> digits) {
  return dtmf_queues_.emplace(id, std::move(digits)).second;
}

void CallTable::note_digit_in_flight(const TransactionId& transaction, char key) {
  dtmf_in_flight_.insert_or_assign(transaction, key);
}

std::optional<char> CallTable::take_digit_in_flight(const TransactionId& transaction) {
  auto found = dtmf_in_flight_.find(transaction);
  if (found == dtmf_in_flight_.end()) return std::nullopt;
  const char key = found->second;
  dtmf_in_flight_.erase(found);
  return key;
}

// --- Session changes ---

void CallTable::track_session_change(const TransactionId& transaction, CallId id) {
  if (auto old = session_changes_.find(transaction); old != session_changes_.end() && old->second != id) {
    const CallId before = old->second;
    session_changes_.erase(old);
    auto challenged = challenged_changes_.find(transaction);
    if (challenged == challenged_changes_.end() || challenged->second.call != before) {
      remove_key(changes_of_call_, before, transaction);
    }
  }
  session_changes_.insert_or_assign(transaction, id);
  add_key(changes_of_call_, id, transaction);
}

void CallTable::untrack_session_change(const TransactionId& transaction) {
  auto found = session_changes_.find(transaction);
  if (found == session_changes_.end()) return;
  const CallId id = found->second;
  session_changes_.erase(found);
  auto challenged = challenged_changes_.find(transaction);
  if (challenged == challenged_changes_.end() || challenged->second.call != id) {
    remove_key(changes_of_call_, id, transaction);
  }
}

std::optional<CallId> CallTable::call_of_session_change(const TransactionId& transaction) const {
  return look_up(session_changes_, transaction);
}

void CallTable::note_challenged_change(const TransactionId& transaction, ChallengedChange change) {
  forget_challenged_change(transaction);
  add_key(changes_of_call_, change.call, transaction);
  challenged_changes_.insert_or_assign(transaction, std::move(change));
}

ChallengedChange* CallTable::challenged_change(const TransactionId& transaction) {
  auto found = challenged_changes_.find(transaction);
  return found == challenged_changes_.end() ? nullptr : &found->second;
}

void CallTable::forget_challenged_change(const TransactionId& transaction) {
  auto found = challenged_changes_.find(transaction);
  if (found == challenged_changes_.end()) return;
  const CallId id = found->second.call;
  challenged_changes_.erase(found);
  auto tracked = session_changes_.find(transaction);
  if (tracked == session_changes_.end() || tracked->second != id) remove_key(changes_of_call_, id, transaction);
}

std::vector<std::pair<TransactionId, ChallengedChange>> CallTable::take_unanswered_changes() {
  std::vector<std::pair<TransactionId, ChallengedChange>> unanswered;
  for (auto entry = challenged_changes_.begin(); entry != challenged_changes_.end();) {
    if (entry->second.waiting_for_stream) {
      ++entry;
      continue;
    }
    const TransactionId transaction = entry->first;
    const CallId id = entry->second.call;
    unanswered.emplace_back(transaction, std::move(entry->second));
    entry = challenged_changes_.erase(entry);
    auto tracked = session_changes_.find(transaction);
    if (tracked == session_changes_.end() || tracked->second != id) remove_key(changes_of_call_, id, transaction);
  }
  std::sort(unanswered.begin(), unanswered.end(),
            [](const auto& a, const auto& b) { return a.second.call < b.second.call; });
  return unanswered;
}

std::vector<std::pair<TransactionId, CallId>> CallTable::waiting_changes() const {
  std::vector<std::pair<TransactionId, CallId>> waiting;
  for (const auto& [transaction, change] : challenged_changes_) {
    if (change.waiting_for_stream) waiting.emplace_back(transaction, change.call);
  }
  std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return waiting;
}

bool CallTable::any_change_waiting() const {
  return std::any_of(challenged_changes_.begin(), challenged_changes_.end(),
                     [](const auto& entry) { return entry.second.waiting_for_stream; });
}

std::vector<std::pair<CallId, bool>> CallTable::waiting_holds() const {
  return {waiting_holds_.begin(), waiting_holds_.end()};
}

void CallTable::forget_session_changes(CallId id) {
  waiting_holds_.erase(id);
  drain_keys(changes_of_call_, id, [&](const TransactionId& transaction) {
    if (auto found = session_changes_.find(transaction); found != session_changes_.end() && found->second == id) {
      session_changes_.erase(found);
    }
    if (auto found = challenged_changes_.find(transaction);
        found != challenged_changes_.end() && found->second.call == id) {
      challenged_changes_.erase(found);
    }
  });
}

// --- Certificate waits ---

const CertificateWait* CallTable::certificate_wait(CallId id) const {
  auto found = certificate_waits_.find(id);
  return found == certificate_waits_.end() ? nullptr : &found->second;
}

std::optional<CertificateWait> CallTable::take_certificate_wait(CallId id) {
  auto found = certificate_waits_.find(id);
  if (found == certificate_waits_.end()) return std::nullopt;
  CertificateWait wait = std::move(found->second);
  certificate_waits_.erase(found);
  return wait;
}

// --- Referrals ---

CallId CallTable::insert_referral(Referral referral) {
  const CallId handle = take_free_number();
  referrals_.emplace(handle, std::move(referral));
  return handle;
}

Referral* CallTable::find_referral(CallId handle) {
  auto found = referrals_.find(handle);
  return found == referrals_.end() ? nullptr : &found->second;
}

const Referral* CallTable::find_referral(CallId handle) const {
  auto found = referrals_.find(handle);
  return found == referrals_.end() ? nullptr : &found->second;
}

void CallTable::erase_referral(CallId handle) {
  if (referrals_.erase(handle) == 0) return;
  forget_holder(handle);
  drain_keys(refers_of_handle_, handle, [&](const TransactionId& transaction) {
    auto entry = received_refers_.find(transaction);
    if (entry != received_refers_.end() && entry->second == handle) received_refers_.erase(entry);
  });
}

std::optional<CallId> CallTable::referral_of_dialog(dialog::DialogHandle dialog) const {
  std::optional<CallId> handle;
  for (const auto& [number, held] : referrals_) {
    if (held.dialog == dialog) handle = number;
  }
  return handle;
}

void CallTable::note_received_refer(const TransactionId& transaction, CallId handle) {
  if (auto old = received_refers_.find(transaction); old != received_refers_.end()) {
    remove_key(refers_of_handle_, old->second, transaction);
  }
  received_refers_.insert_or_assign(transaction, handle);
  add_key(refers_of_handle_, handle, transaction);
}

std::optional<CallId> CallTable::take_received_refer(const TransactionId& transaction) {
  auto found = received_refers_.find(transaction);
  if (found == received_refers_.end()) return std::nullopt;
  const CallId handle = found->second;
  received_refers_.erase(found);
  remove_key(refers_of_handle_, handle, transaction);
  return handle;
}

// --- Invariants ---

std::expected<void, std::string> CallTable::check() const {
  auto live = [&](CallId id) { return calls_.contains(id); };
  auto live_handle = [&](CallId id) { return calls_.contains(id) || referrals_.contains(id); };
  auto listed = [](const auto& per_call, const auto& id, const auto& key) {
    auto found = per_call.find(id);
    return found != per_call.end() && std::find(found->second.begin(), found->second.end(), key) != found->second.end();
  };
  auto leads_to = [](const auto& map, const auto& key, CallId id) {
    auto found = map.find(key);
    return found != map.end() && found->second == id;
  };
  if (ordered_.size() != calls_.size()) return std::unexpected("call table: ordered numbers differ from the calls");
  for (const auto& [id, held] : calls_) {
    if (!ordered_.contains(id)) return broken("call number not ordered:", id);
    if (held.invite_client && !listed(forks_, *held.invite_client, id)) return broken("fork not indexed:", id);
    if (held.dialog && !listed(holding_dialog_, *held.dialog, id)) return broken("dialog holder not indexed:", id);
    if (held.dialog && !leads_to(dialog_calls_, *held.dialog, id)) return broken("dialog not mapped to its call:", id);
    if (held.invite_server && !leads_to(invite_server_calls_, *held.invite_server, id)) {
      return broken("INVITE server transaction not mapped to its call:", id);
    }
    // A session change in flight is tracked, or waits for its challenge.
    if (const auto& change = held.session_change.in_flight; change && change->transaction) {
      auto challenged = challenged_changes_.find(*change->transaction);
      const bool waits = challenged != challenged_changes_.end() && challenged->second.call == id;
      if (!leads_to(session_changes_, *change->transaction, id) && !waits) {
        return broken("session change in flight not tracked:", id);
      }
    }
  }
  for (const auto& [invite, ids] : forks_) {
    for (CallId id : ids) {
      if (!live(id) || calls_.at(id).invite_client != invite) return broken("stale fork entry:", id);
    }
  }
  for (const auto& [dialog, ids] : holding_dialog_) {
    for (CallId id : ids) {
      if (!live(id) || calls_.at(id).dialog != dialog) return broken("stale dialog holder:", id);
    }
  }
  for (const auto& [invite, id] : invite_client_calls_) {
    if (!live(id)) return broken("INVITE client transaction of a gone call:", id);
    if (calls_.at(id).invite_client != invite) return broken("INVITE client transaction the call left:", id);
  }
  for (const auto& [invite, id] : invite_server_calls_) {
    if (!live(id)) return broken("INVITE server transaction of a gone call:", id);
    if (calls_.at(id).invite_server != invite) return broken("INVITE server transaction the call left:", id);
  }
  for (const auto& [invite, challenge] : challenged_invites_) {
    if (!forks_.contains(invite)) return std::unexpected("call table: challenged INVITE of no call");
  }
  for (const auto& [dialog, id] : dialog_calls_) {
    if (!live(id) || !listed(dialogs_of_call_, id, dialog)) return broken("dialog of a gone call:", id);
  }
  for (const auto& [id, dialogs] : dialogs_of_call_) {
    if (!live(id)) return broken("dialog list of a gone call:", id);
  }
  // A referral's requests stay until they are answered, also when the
  // referral is gone; a call's go with it.
  for (const auto& [transaction, request] : call_requests_) {
    if (!listed(requests_of_call_, request.call, transaction)) return broken("untracked request of", request.call);
  }
  for (const auto& [transaction, key] : dtmf_in_flight_) {
    if (!call_requests_.contains(transaction)) return std::unexpected("call table: digit of no request");
  }
  for (const auto& [target, from] : linked_calls_) {
    if (!live(target)) return broken("links to a gone call:", target);
    for (CallId other : from) {
      if (!live(other)) return broken("link from a gone call:", other);
    }
  }
  for (const auto& [holder, placed] : placed_of_holder_) {
    if (!live_handle(holder) || !listed(holders_of_placed_, placed, holder)) {
      return broken("placed call of a gone holder:", holder);
    }
  }
  for (const auto& [key, id] : provisional_calls_) {
    if (!live(id) || !listed(provisionals_of_call_, id, key)) return broken("provisional of a gone call:", id);
  }
  for (const auto& [id, queue] : dtmf_queues_) {
    if (!live(id)) return broken("digits of a gone call:", id);
    if (queue.size() > DtmfLimits::kDigitsPerCall) return broken("too many digits held by", id);
  }
  for (const auto& [transaction, id] : session_changes_) {
    if (!live(id) || !listed(changes_of_call_, id, transaction)) return broken("session change of a gone call:", id);
  }
  for (const auto& [transaction, change] : challenged_changes_) {
    if (!live(change.call) || !listed(changes_of_call_, change.call, transaction)) {
      return broken("challenged change of a gone call:", change.call);
    }
  }
  for (const auto& [id, wanted] : waiting_holds_) {
    if (!live(id)) return broken("hold wish of a gone call:", id);
  }
  for (const auto& [id, wait] : certificate_waits_) {
    if (!live(id)) return broken("certificate wait of a gone call:", id);
  }
  for (const auto& [transaction, handle] : received_refers_) {
    if (!live_handle(handle) || !listed(refers_of_handle_, handle, transaction)) {
      return broken("received REFER of a gone call:", handle);
    }
  }
  if (referrals_.size() > Referral::kMostHeld) return std::unexpected("call table: too many referrals");
  for (CallId id : unpaired_) {
    if (!live(id)) return broken("unpaired gone call:", id);
  }
  if (auto arrivals = arrivals_.check(); !arrivals) return arrivals;
  for (CallId id : arrivals_.calls()) {
    if (!live(id)) return broken("arrival of a gone call:", id);
  }
  return {};
}

}  // namespace tavrin::ua
