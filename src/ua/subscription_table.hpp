// SubscriptionTable: the agent's client subscriptions. It owns the records by
// number and every index over them: the Call-ID and local tag a NOTIFY names
// (forked siblings share them), the dialog each holds (siblings may share
// one), the siblings each one's forks made, the SUBSCRIBE client transactions each has in flight, the
// subscriptions of each account, and the subscriptions marked as possibly
// holding a challenge or a resend waiting for a stream transport. Erasing a
// subscription drops every entry that names it, so nothing walks the whole
// table per event; `visits` counts the records and entries operations touch,
// so a test can show that an operation touches only what changed.
//
// The fields the indexes follow (`account`, `call_id`, `local_tag`,
// `dialog`, `forked_from`, `challenge`, `resend_waiting`) are set through
// the table (`forked_from` only on insert);
// `check` finds a record changed behind its back.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/dialog/dialog_handle.hpp"
#include "core/transaction/transaction_id.hpp"
#include "ua/challenge_marks.hpp"
#include "ua/owned_transactions.hpp"
#include "ua/subscription.hpp"

namespace tavrin::ua {

class SubscriptionTable {
 public:
  // Files the record under the next free number (numbers wrap at 2^32 and
  // one still held is passed over), with its Call-ID, local tag and dialog.
  SubscriptionId insert(Subscription record);
  Subscription* find(SubscriptionId id);
  const Subscription* find(SubscriptionId id) const;
  bool contains(SubscriptionId id) const { return records_.contains(id); }
  size_t size() const { return records_.size(); }
  // Every subscription, ascending (a walk for the rare passes that need one).
  std::vector<SubscriptionId> ids() const;
  // Drops the subscription with every index entry that names it; the
  // siblings it made no longer count as forked from it.
  void erase(SubscriptionId id);
  // How many held subscriptions were forked from this one.
  size_t siblings_of(SubscriptionId origin) const;

  // Gives the subscription a new Call-ID and local tag.
  void set_identity(SubscriptionId id, std::shared_ptr<const std::string> call_id, std::string local_tag);
  // The subscriptions a NOTIFY with this Call-ID and To tag may belong to, ascending.
  std::vector<SubscriptionId> named_by(std::string_view call_id, std::string_view local_tag) const;
  // The same as the index's own list, valid until the table next changes.
  std::span<const SubscriptionId> named_by_view(std::string_view call_id, std::string_view local_tag) const;

  void set_dialog(SubscriptionId id, std::optional<dialog::DialogHandle> dialog);
  // Whether a subscription other than `id` holds the dialog.
  bool dialog_held_by_other(SubscriptionId id, dialog::DialogHandle dialog) const;

  // The account's subscriptions, ascending.
  std::vector<SubscriptionId> of_account(AccountId account) const;
  // The accounts that hold a subscription, ascending.
  std::vector<AccountId> accounts() const;

  // The subscription now also has the transaction in flight (a held
  // subscription only).
  void track(transaction::TransactionId transaction, SubscriptionId id);
  void untrack(transaction::TransactionId transaction);
  // Drops every transaction of the subscription.
  void untrack_all(SubscriptionId id);
  std::optional<SubscriptionId> of_transaction(transaction::TransactionId transaction) const;

  // Keeps the 401 or 407 (or the challenged transaction whose resend waits
  // for a stream transport) and marks the subscription.
  void hold_challenge(SubscriptionId id, sip::RawMessage response);
  void wait_for_stream(SubscriptionId id, transaction::TransactionId challenged);
  // The marked subscriptions that still hold a challenge or a waiting
  // resend, in ascending order; the others lose their mark.
  std::vector<SubscriptionId> challenged();
  // Whether any record is marked (challenged() may still prune the marks).
  bool any_marked() const { return !marks_.empty(); }
  // Whether a marked subscription's resend waits for a stream transport.
  bool any_waiting() const {
    return marks_.any_waiting([this](uint32_t id) { return find(id); });
  }

  // Every index entry names a live record (a transaction, the record that
  // lists it), every record is filed under its account, Call-ID and local
  // tag and dialog, and every record holding a challenge or a waiting
  // resend is marked.
  std::expected<void, std::string> check() const;
  // Records and index entries touched so far by every operation.
  uint64_t visits() const { return visits_ + transactions_.visits() + marks_.visits(); }

  // The key a Call-ID and local tag are filed under.
  static std::string notify_key(std::string_view call_id, std::string_view local_tag);

 private:
  // A Call-ID and local tag looked up as their key without building it.
  struct NotifyKeyParts {
    std::string_view call_id;
    std::string_view local_tag;
  };
  struct NotifyKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const;
    size_t operator()(const NotifyKeyParts& parts) const;
  };
  struct NotifyKeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const NotifyKeyParts& parts, std::string_view key) const;
    bool operator()(std::string_view key, const NotifyKeyParts& parts) const { return (*this)(parts, key); }
  };

  // The subscriptions filed under one Call-ID and local tag, ascending:
  // nearly always one, so up to kInline of them live in the index's own
  // node and a NOTIFY's look-up reads no second block; more move to the heap.
  class NotifyIds {
   public:
    std::span<const SubscriptionId> view() const {
      return size_ <= kInline ? std::span<const SubscriptionId>(held_.data(), size_)
                              : std::span<const SubscriptionId>(spilled_);
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool contains(SubscriptionId id) const;
    // Files the id in its place; one already held is not filed twice.
    void insert(SubscriptionId id);
    void erase(SubscriptionId id);

   private:
    static constexpr size_t kInline = 3;
    std::array<SubscriptionId, kInline> held_{};
    uint32_t size_ = 0;
    // Every id, once there are more than kInline.
    std::vector<SubscriptionId> spilled_;
  };

  // The lists by Call-ID and local tag, in an open-addressed table: a
  // look-up reads one slot, then the entry it points to and that entry's
  // key, where a node map would read a bucket, the node before, the node
  // and the key, dividing twice on the way. Slots hold the hash's high half
  // and the entry's place in a dense list (erasing moves the last entry
  // into the gap); probing is linear, and an erase shifts back the slots
  // behind it, so no slot is ever left marked as deleted.
  class NotifyIndex {
   public:
    struct Filed {
      std::string key;
      NotifyIds ids;
      uint64_t hash = 0;
    };
    // The list under the key, or null.
    const NotifyIds* find(std::string_view key) const { return find(key, hash_key(key)); }
    const NotifyIds* find(const NotifyKeyParts& parts) const;
    // Files the id under the key, which is made when new.
    void insert(const std::string& key, SubscriptionId id);
    // Takes the id from the key's list; a list left empty goes with its key.
    void erase(std::string_view key, SubscriptionId id);
    // The entries, in no order.
    std::span<const Filed> entries() const { return filed_; }

    static uint64_t hash_key(std::string_view key);

   private:
    struct Slot {
      uint32_t tag = 0;    // the hash's high half
      uint32_t place = 0;  // one past the entry's place in filed_; 0: empty
    };
    const NotifyIds* find(std::string_view key, uint64_t hash) const;
    template <class Equal>
    size_t slot_of(uint64_t hash, Equal equal) const;
    void grow();

    std::vector<Slot> slots_;  // a power of two of them, at most half used
    std::vector<Filed> filed_;
  };

  using DialogKey = std::pair<uint32_t, uint32_t>;
  // A record with what it is filed under, so that an erase finds its
  // entries even when the record was changed.
  struct Entry {
    Subscription record;
    std::string notify_key;
    std::optional<DialogKey> dialog;
  };
  static DialogKey dialog_key(dialog::DialogHandle dialog) { return {dialog.index, dialog.generation}; }
  void file(SubscriptionId id, Entry& entry);
  void unfile(SubscriptionId id, const Entry& entry);

  // Hashed: a NOTIFY looks its subscription up by Call-ID and tag, then by
  // number, several times, whatever the number held.
  std::unordered_map<SubscriptionId, Entry> records_;
  // A key names one subscription and its forked siblings: a short list, ascending.
  NotifyIndex by_notify_key_;
  std::map<DialogKey, std::set<SubscriptionId>> by_dialog_;
  std::map<AccountId, std::set<SubscriptionId>> by_account_;
  std::map<SubscriptionId, std::set<SubscriptionId>> by_origin_;
  OwnedTransactions transactions_;
  ChallengeMarks marks_;
  SubscriptionId next_ = 0;
  mutable uint64_t visits_ = 0;
};

}  // namespace tavrin::ua
