// MessageTable: the MESSAGEs this end sent that wait for their final
// answer. It owns the records by number and every index over them: the
// client transaction each MESSAGE hangs on, the To value each holds (at most
// one pending MESSAGE per To), and the MESSAGEs marked as possibly holding a
// challenge or a resend waiting for a stream transport. Erasing a MESSAGE
// drops every entry that names it, so nothing walks the whole table; `visits`
// counts the records and entries operations touch, so a test can show that
// an operation touches only what changed.
//
// The fields the indexes follow (`to`, `challenge`, `resend_waiting`) are set
// through the table; `check` finds a record changed behind its back.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/transaction/transaction_id.hpp"
#include "ua/messages.hpp"
#include "ua/challenge_marks.hpp"
#include "ua/owned_transactions.hpp"

namespace tavrin::ua {

class MessageTable {
 public:
  // Files the record under the next free number (numbers wrap at 2^32 and
  // one still held is passed over). Its To value must be free.
  MessageId insert(PendingMessage record);
  PendingMessage* find(MessageId id);
  const PendingMessage* find(MessageId id) const;
  bool contains(MessageId id) const { return records_.contains(id); }
  size_t size() const { return records_.size(); }
  // Drops the MESSAGE with its transactions, its To value and its mark.
  void erase(MessageId id);

  // Whether a MESSAGE sent with this To value still waits.
  bool holds_to(std::string_view to) const;

  // The MESSAGE now also hangs on the transaction (a held MESSAGE only).
  void track(transaction::TransactionId transaction, MessageId id);
  void untrack(transaction::TransactionId transaction);
  std::optional<MessageId> of_transaction(transaction::TransactionId transaction) const;

  // Keeps the 401 or 407 (or the challenged transaction whose resend waits
  // for a stream transport) and marks the MESSAGE.
  void hold_challenge(MessageId id, sip::RawMessage response);
  void wait_for_stream(MessageId id, transaction::TransactionId challenged);
  // The marked MESSAGEs that still hold a challenge or a waiting resend, in
  // ascending order; the others lose their mark.
  std::vector<MessageId> challenged();
  // Whether any record is marked (challenged() may still prune the marks).
  bool any_marked() const { return !marks_.empty(); }
  // Whether a marked MESSAGE's resend waits for a stream transport.
  bool any_waiting() const {
    return marks_.any_waiting([this](uint32_t id) { return find(id); });
  }

  // Every index entry names a live record (a transaction, the record that
  // lists it), every record is under its To value, and every record holding a challenge or a waiting
  // resend is marked.
  std::expected<void, std::string> check() const;
  // Records and index entries touched so far by every operation.
  uint64_t visits() const { return visits_ + transactions_.visits() + marks_.visits(); }

 private:
  std::map<MessageId, PendingMessage> records_;
  OwnedTransactions transactions_;
  std::map<std::string, MessageId, std::less<>> by_to_;
  ChallengeMarks marks_;
  MessageId next_ = 0;
  mutable uint64_t visits_ = 0;
};

}  // namespace tavrin::ua
