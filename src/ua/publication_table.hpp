// PublicationTable: the agent's publications. It owns the records by number
// and every index over them: the PUBLISH client transactions each has in
// flight, the publications of each account (and its presence ones), and the
// publications marked as
// possibly holding a challenge or a resend waiting for a stream transport.
// Erasing a publication drops every entry that names it, so nothing walks
// the whole table; `visits` counts the records and entries operations touch,
// so a test can show that an operation touches only what changed.
//
// The fields the indexes follow (`account`, `presence`, `challenge_status`,
// `resend_waiting`) are set through the table; `check` finds a record
// changed behind its back.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/transaction/transaction_id.hpp"
#include "ua/challenge_marks.hpp"
#include "ua/owned_transactions.hpp"
#include "ua/publication.hpp"

namespace tavrin::ua {

class PublicationTable {
 public:
  // Files the record under the next free number (numbers wrap at 2^32 and
  // one still held is passed over).
  PublicationId insert(Publication record);
  Publication* find(PublicationId id);
  const Publication* find(PublicationId id) const;
  bool contains(PublicationId id) const { return records_.contains(id); }
  size_t size() const { return records_.size(); }
  // Drops the publication with its transactions, its account entry and its
  // mark.
  void erase(PublicationId id);

  // The account's publications, ascending.
  std::vector<PublicationId> of_account(AccountId account) const;
  // The account's presence publication (the lowest numbered one).
  std::optional<PublicationId> presence_of(AccountId account) const;

  // The publication now also has the transaction in flight (a held
  // publication only).
  void track(transaction::TransactionId transaction, PublicationId id);
  void untrack(transaction::TransactionId transaction);
  // Drops every transaction of the publication.
  void untrack_all(PublicationId id);
  std::optional<PublicationId> of_transaction(transaction::TransactionId transaction) const;

  // Keeps the status of a 401 or 407 (or the challenged transaction whose
  // resend waits for a stream transport) and marks the publication.
  void hold_challenge(PublicationId id, uint16_t status);
  void wait_for_stream(PublicationId id, transaction::TransactionId challenged);
  // The marked publications that still hold a challenge or a waiting
  // resend, in ascending order; the others lose their mark.
  std::vector<PublicationId> challenged();
  // Whether any record is marked (challenged() may still prune the marks).
  bool any_marked() const { return !marks_.empty(); }
  // Whether a marked publication's resend waits for a stream transport.
  bool any_waiting() const {
    return marks_.any_waiting([this](uint32_t id) { return find(id); });
  }

  // Every index entry names a live record (a transaction, the record that
  // lists it), every record is under its account (and a presence one under
  // the account's presence publications), and every record holding a challenge or a waiting
  // resend is marked.
  std::expected<void, std::string> check() const;
  // Records and index entries touched so far by every operation.
  uint64_t visits() const { return visits_ + transactions_.visits() + marks_.visits(); }

 private:
  std::map<PublicationId, Publication> records_;
  OwnedTransactions transactions_;
  std::map<AccountId, std::set<PublicationId>> by_account_;
  std::map<AccountId, std::set<PublicationId>> presence_by_account_;
  ChallengeMarks marks_;
  PublicationId next_ = 0;
  mutable uint64_t visits_ = 0;
};

}  // namespace tavrin::ua
