// The client subscriptions and their indexes.
#include "ua/subscription_table.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tavrin::ua {

using transaction::TransactionId;

namespace {

// The list forms of an index's entry: a set, or the short ascending list
// of a Call-ID and local tag.
void remove_from(std::set<SubscriptionId>& ids, SubscriptionId id) { ids.erase(id); }
bool holds(const std::set<SubscriptionId>& ids, SubscriptionId id) { return ids.contains(id); }
// The view() requirement confines this pair to the short lists. A std::set has no such member and
// takes the plain functions.
template <class Ids>
  requires requires(const Ids& ids) { ids.view(); }
void remove_from(Ids& ids, SubscriptionId id) { ids.erase(id); }
template <class Ids>
  requires requires(const Ids& ids) { ids.view(); }
bool holds(const Ids& ids, SubscriptionId id) { return ids.contains(id); }

// Takes the id out of one index and removes the key with its last id. A key found in an index
// therefore has at least one subscription, which accounts() and dialog_held_by_other() rely on. An
// absent key is left alone.
template <class Key, class Index>
void drop_from(Index& index, const Key& key, SubscriptionId id) {
  auto held = index.find(key);
  if (held == index.end()) return;
  remove_from(held->second, id);
  if (held->second.empty()) index.erase(held);
}

constexpr char kNotifyKeySeparator = '\n';

// One step of the key hash: a word folded in by a multiply whose high bits
// are folded back.
uint64_t mix_word(uint64_t hash, uint64_t word) {
  hash = (hash ^ word) * 0x9E3779B97F4A7C15ull;
  // The low bits of a product depend only on the low bits of its factors, so without this shift
  // the upper half of a word would never reach the low bits of the hash.
  return hash ^ (hash >> 32);
}

// The text's length and bytes folded in eight at a time (the last word of a
// text of eight bytes or more overlapping the one before). The keys are the
// agent's own Call-IDs and tags: a NOTIFY only looks one up, so no input
// can crowd a bucket, and a short inline hash serves.
uint64_t mix_text(uint64_t hash, std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  // The length tells apart texts whose padded words are equal, such as "a" and "a" followed by a
  // zero byte.
  hash = mix_word(hash, n);
  uint64_t word = 0;
  if (n >= 8) {
    // The loop stops with one to eight bytes left, and the read after it ends exactly at the
    // text's end. Twelve bytes fold as bytes 0-7 and then 4-11; exactly eight skip the loop and
    // are read once.
    for (; n > 8; p += 8, n -= 8) {
      std::memcpy(&word, p, 8);
      hash = mix_word(hash, word);
    }
    std::memcpy(&word, p + n - 8, 8);
    return mix_word(hash, word);
  }
  // A short text is packed with its first byte lowest, so "AB" becomes 0x4241. The cast through
  // uint8_t keeps a byte of 0x80 or more from being sign-extended over the others. An empty text
  // leaves the word zero.
  for (size_t k = 0; k < n; ++k) word |= static_cast<uint64_t>(static_cast<uint8_t>(p[k])) << (8 * k);
  return mix_word(hash, word);
}

// The Call-ID's hash seeds the tag's. As each part folds in its own length, moving a character
// from one part to the other changes what is hashed.
size_t hash_parts(std::string_view call_id, std::string_view local_tag) {
  return static_cast<size_t>(mix_text(mix_text(0, call_id), local_tag));
}

}  // namespace

// The binary search holds only while the ids stay ascending, which insert and erase preserve.
bool SubscriptionTable::NotifyIds::contains(SubscriptionId id) const {
  return std::ranges::binary_search(view(), id);
}

void SubscriptionTable::NotifyIds::insert(SubscriptionId id) {
  if (contains(id)) return;
  if (size_ < kInline) {
    auto at = std::ranges::upper_bound(held_.begin(), held_.begin() + size_, id);
    // Opens a gap by shifting the larger ids up one, from the back so that none is overwritten.
    // With 3 and 7 held, inserting 5 moves 7 to the third place and writes 5 in the second.
    std::move_backward(at, held_.begin() + size_, held_.begin() + size_ + 1);
    *at = id;
  } else {
    // The fourth id moves the whole list to the heap. From then on held_ is stale, and view()
    // reads spilled_ because size_ exceeds kInline.
    if (size_ == kInline) spilled_.assign(held_.begin(), held_.end());
    spilled_.insert(std::ranges::upper_bound(spilled_, id), id);
  }
  ++size_;
}

void SubscriptionTable::NotifyIds::erase(SubscriptionId id) {
  if (!contains(id)) return;
  if (size_ <= kInline) {
    auto at = std::ranges::lower_bound(held_.begin(), held_.begin() + size_, id);
    std::move(at + 1, held_.begin() + size_, at);
  } else {
    spilled_.erase(std::ranges::lower_bound(spilled_, id));
    // Back within the node once few enough remain.
    if (spilled_.size() == kInline) {
      // Going from four ids to three, the survivors must be back in held_ before size_ drops,
      // since view() reads held_ again at kInline. Shrinking then asks for the heap block to be
      // released.
      std::ranges::copy(spilled_, held_.begin());
      spilled_.clear();
      spilled_.shrink_to_fit();
    }
  }
  --size_;
}

std::string SubscriptionTable::notify_key(std::string_view call_id, std::string_view local_tag) {
  std::string key;
  key.reserve(call_id.size() + 1 + local_tag.size());
  key += call_id;
  key += kNotifyKeySeparator;
  key += local_tag;
  return key;
}

// A tag holds no line feed, so a key's last one ends its Call-ID.
size_t SubscriptionTable::NotifyKeyHash::operator()(std::string_view key) const {
  const size_t separator = key.rfind(kNotifyKeySeparator);
  if (separator == std::string_view::npos) return hash_parts(key, {});
  return hash_parts(key.substr(0, separator), key.substr(separator + 1));
}

// This must give the same hash as the key built from the same parts, or a look-up by parts would
// miss a filed key. Both overloads end in hash_parts for that reason.
size_t SubscriptionTable::NotifyKeyHash::operator()(const NotifyKeyParts& parts) const {
  return hash_parts(parts.call_id, parts.local_tag);
}

bool SubscriptionTable::NotifyKeyEqual::operator()(const NotifyKeyParts& parts, std::string_view key) const {
  // The size is compared first, which keeps the index of the separator within the key. With the
  // sizes equal, the prefix, the separator and the suffix cover the key exactly, with no byte
  // unchecked.
  return key.size() == parts.call_id.size() + 1 + parts.local_tag.size() && key.starts_with(parts.call_id) &&
         key[parts.call_id.size()] == kNotifyKeySeparator && key.ends_with(parts.local_tag);
}

// Saves the keys in the entry as it files them, so unfile can later find the same places without
// deriving them from the record. A record with no Call-ID is filed under an empty one. An entry
// already filed must be unfiled first, since its saved keys are overwritten here.
void SubscriptionTable::file(SubscriptionId id, Entry& entry) {
  ++visits_;
  const Subscription& record = entry.record;
  entry.notify_key = notify_key(record.call_id ? std::string_view(*record.call_id) : std::string_view(),
                                record.local_tag);
  by_notify_key_[entry.notify_key].insert(id);
  entry.dialog.reset();
  if (record.dialog) {
    entry.dialog = dialog_key(*record.dialog);
    by_dialog_[*entry.dialog].insert(id);
  }
}

// Works from the saved keys, not the record's present fields, and leaves the account, origin,
// transaction and mark entries to erase.
void SubscriptionTable::unfile(SubscriptionId id, const Entry& entry) {
  ++visits_;
  drop_from(by_notify_key_, entry.notify_key, id);
  if (entry.dialog) drop_from(by_dialog_, *entry.dialog, id);
}

SubscriptionId SubscriptionTable::insert(Subscription record) {
  // A number still held is skipped. If next_ is 4 and records 4 and 5 are held, the new record
  // gets 6 and next_ becomes 7.
  while (records_.contains(next_)) {
    ++visits_;
    ++next_;
  }
  const SubscriptionId id = next_++;
  by_account_[record.account].insert(id);
  // An origin that is no longer held is forgotten, so by_origin_ has keys for live subscriptions
  // only. The new record is not in the table yet, so it cannot count as its own origin either.
  if (record.forked_from && !records_.contains(*record.forked_from)) record.forked_from.reset();
  if (record.forked_from) by_origin_[*record.forked_from].insert(id);
  // The account and origin are read above because the record is moved from here. Filing follows
  // the emplace because it writes the keys into the stored entry.
  auto [at, inserted] = records_.emplace(id, Entry{std::move(record), {}, {}});
  file(id, at->second);
  return id;
}

// The pointer stays good while other records come and go, as the map keeps each element in its own
// node. It dies with the erase of this record.
Subscription* SubscriptionTable::find(SubscriptionId id) {
  auto found = records_.find(id);
  return found == records_.end() ? nullptr : &found->second.record;
}

const Subscription* SubscriptionTable::find(SubscriptionId id) const {
  auto found = records_.find(id);
  return found == records_.end() ? nullptr : &found->second.record;
}

std::vector<SubscriptionId> SubscriptionTable::ids() const {
  std::vector<SubscriptionId> out;
  out.reserve(records_.size());
  for (const auto& [id, entry] : records_) out.push_back(id);
  // The hash map yields its records in no useful order, so the ascending order is made here.
  std::ranges::sort(out);
  visits_ += out.size();
  return out;
}

void SubscriptionTable::erase(SubscriptionId id) {
  auto found = records_.find(id);
  if (found == records_.end()) return;
  // Every step up to the last reads the entry through found, so the record itself goes last.
  unfile(id, found->second);
  drop_from(by_account_, found->second.record.account, id);
  if (auto origin = found->second.record.forked_from) drop_from(by_origin_, *origin, id);
  if (auto made = by_origin_.find(id); made != by_origin_.end()) {
    // Each sibling listed here is still held, because erasing a sibling takes it off its origin's
    // list; at() would throw otherwise. Clearing the field keeps a sibling from naming a number
    // that may later be given to another subscription.
    for (SubscriptionId sibling : made->second) {
      ++visits_;
      records_.at(sibling).record.forked_from.reset();
    }
    by_origin_.erase(made);
  }
  // Numbers are reused after a wrap, so a transaction or mark left behind would pass to whichever
  // subscription gets this number next.
  transactions_.remove_owner(id);
  marks_.unmark(id);
  records_.erase(found);
}

size_t SubscriptionTable::siblings_of(SubscriptionId origin) const {
  auto made = by_origin_.find(origin);
  return made == by_origin_.end() ? 0 : made->second.size();
}

void SubscriptionTable::set_identity(SubscriptionId id, std::shared_ptr<const std::string> call_id,
                                     std::string local_tag) {
  auto found = records_.find(id);
  if (found == records_.end()) return;
  // The old entries must go first, since file overwrites the saved keys that unfile needs. The
  // dialog entry is taken out and put back unchanged along the way.
  unfile(id, found->second);
  found->second.record.call_id = std::move(call_id);
  found->second.record.local_tag = std::move(local_tag);
  file(id, found->second);
}

// The copy lets a caller change the table while going through the result, which the view does not
// allow.
std::vector<SubscriptionId> SubscriptionTable::named_by(std::string_view call_id, std::string_view local_tag) const {
  const std::span<const SubscriptionId> held = named_by_view(call_id, local_tag);
  return {held.begin(), held.end()};
}

std::span<const SubscriptionId> SubscriptionTable::named_by_view(std::string_view call_id,
                                                                 std::string_view local_tag) const {
  auto held = by_notify_key_.find(NotifyKeyParts{call_id, local_tag});
  if (held == by_notify_key_.end()) return {};
  visits_ += held->second.size();
  return held->second.view();
}

void SubscriptionTable::set_dialog(SubscriptionId id, std::optional<dialog::DialogHandle> dialog) {
  auto found = records_.find(id);
  if (found == records_.end()) return;
  unfile(id, found->second);
  found->second.record.dialog = dialog;
  file(id, found->second);
}

bool SubscriptionTable::dialog_held_by_other(SubscriptionId id, dialog::DialogHandle dialog) const {
  auto held = by_dialog_.find(dialog_key(dialog));
  if (held == by_dialog_.end()) return false;
  ++visits_;
  // Ids are unique within the set, so two or more always include another holder. A single one is
  // another holder only when it is not this id: {4} asked for 4 gives false, asked for 9 gives
  // true.
  return held->second.size() > 1 || !held->second.contains(id);
}

std::vector<SubscriptionId> SubscriptionTable::of_account(AccountId account) const {
  auto held = by_account_.find(account);
  if (held == by_account_.end()) return {};
  visits_ += held->second.size();
  return {held->second.begin(), held->second.end()};
}

std::vector<AccountId> SubscriptionTable::accounts() const {
  std::vector<AccountId> out;
  out.reserve(by_account_.size());
  for (const auto& [account, ids] : by_account_) out.push_back(account);
  visits_ += out.size();
  return out;
}

void SubscriptionTable::track(TransactionId transaction, SubscriptionId id) {
  // An unknown id is ignored, so no transaction is recorded for a subscription that is not held,
  // which check() also demands.
  if (records_.contains(id)) transactions_.add(transaction, id);
}

void SubscriptionTable::untrack(TransactionId transaction) { transactions_.remove(transaction); }

void SubscriptionTable::untrack_all(SubscriptionId id) { transactions_.remove_owner(id); }

std::optional<SubscriptionId> SubscriptionTable::of_transaction(TransactionId transaction) const {
  return transactions_.owner_of(transaction);
}

void SubscriptionTable::hold_challenge(SubscriptionId id, sip::RawMessage response) {
  Subscription* record = find(id);
  if (record == nullptr) return;
  record->challenge = std::move(response);
  // The mark goes with the field: challenged() looks only at marked records, so an unmarked
  // challenge would be passed over.
  marks_.mark(id);
}

void SubscriptionTable::wait_for_stream(SubscriptionId id, TransactionId challenged) {
  Subscription* record = find(id);
  if (record == nullptr) return;
  record->resend_waiting = challenged;
  marks_.mark(id);
}

std::vector<SubscriptionId> SubscriptionTable::challenged() {
  return marks_.still_challenged([this](uint32_t id) { return find(id); });
}

std::expected<void, std::string> SubscriptionTable::check() const {
  auto fault = [](std::string text, SubscriptionId id) {
    return std::unexpected("subscriptions: " + std::move(text) + " (subscription " + std::to_string(id) + ")");
  };
  auto filed = [&](const auto& index, const auto& key, SubscriptionId id) {
    auto held = index.find(key);
    return held != index.end() && holds(held->second, id);
  };
  for (const auto& [id, entry] : records_) {
    const Subscription& record = entry.record;
    const std::string key =
        notify_key(record.call_id ? std::string_view(*record.call_id) : std::string_view(), record.local_tag);
    if (entry.notify_key != key || !filed(by_notify_key_, key, id)) {
      return fault("the record is not under its Call-ID and local tag", id);
    }
    const std::optional<DialogKey> dialog =
        record.dialog ? std::optional(dialog_key(*record.dialog)) : std::optional<DialogKey>();
    if (entry.dialog != dialog || (dialog && !filed(by_dialog_, *dialog, id))) {
      return fault("the record is not under its dialog", id);
    }
    if (!filed(by_account_, record.account, id)) return fault("the record is not under its account", id);
    if (record.forked_from && (!records_.contains(*record.forked_from) || !filed(by_origin_, *record.forked_from, id))) {
      return fault("a sibling is not under the subscription it was forked from", id);
    }
    // The rule runs one way only. A mark may outlive its challenge until challenged() prunes it,
    // but a challenge without a mark is a fault.
    if ((holds_challenge(record) || record.resend_waiting) && !marks_.contains(id)) {
      return fault("a challenged record is not marked", id);
    }
  }
  // With every record under its own keys, equal sizes leave no entry for a
  // record that is gone or filed twice.
  size_t dialogs = 0;
  size_t siblings = 0;
  for (const auto& [id, entry] : records_) {
    dialogs += entry.dialog ? 1 : 0;
    siblings += entry.record.forked_from ? 1 : 0;
  }
  // Counts ids across all the lists, not keys. Three records filed under two Call-ID keys count as
  // three; a fourth id there would belong to no record or sit under a second key.
  auto count = [](const auto& index) {
    size_t total = 0;
    for (const auto& [key, ids] : index) total += ids.size();
    return total;
  };
  if (count(by_notify_key_) != records_.size() || count(by_account_) != records_.size() ||
      count(by_dialog_) != dialogs || count(by_origin_) != siblings) {
    return std::unexpected(std::string("subscriptions: an index holds an entry for no record"));
  }
  // Marks are not counted like the indexes, since extra ones are allowed; each need only name a
  // held record.
  for (SubscriptionId id : marks_.ids()) {
    if (!records_.contains(id)) return fault("a mark names no record", id);
  }
  if (auto owned = transactions_.check([&](uint32_t id) { return records_.contains(id); }); !owned) {
    return std::unexpected("subscriptions: " + owned.error());
  }
  return {};
}

}  // namespace tavrin::ua
